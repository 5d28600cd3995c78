// Test main shared by every test program: pins the time zone so that local-time results are the
// same on every machine (UTC+8 with no daylight saving, the zone our users run in).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "internal/testutil/testutil.h"

int main(int argc, char** argv) {
  if (auto code = brennix::testutil::RunEchoIfAsked()) return *code;
  brennix::testutil::SetTimeZone("CST-8");
  testing::InitGoogleMock(&argc, argv);
  int rc = RUN_ALL_TESTS();
  // A child process ends inside the case, where its part ran; getting here means it never did.
  if (brennix::testutil::InChildProcess()) {
    std::fprintf(stderr, "child process: the case never reached its part\n");
    return 99;
  }
  return rc;
}
