// Test main shared by every test program: pins the time zone so that local-time results are the
// same on every machine (UTC+8 with no daylight saving, the zone our users run in).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "internal/testutil/testutil.h"

namespace {

bool run_ended = false;

// A program that ends in the middle of its run (code under test calling exit) would report
// success with the cases after it never run: make that a failure.
void CheckRunEnded() {
  if (run_ended || brennix::testutil::InChildProcess()) return;
  std::fprintf(stderr, "the test program ended before its run did\n");
  std::fflush(stderr);
  std::_Exit(98);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = brennix::testutil::RunEchoIfAsked()) return *code;
  brennix::testutil::SetTimeZone("CST-8");
  testing::InitGoogleMock(&argc, argv);
  std::atexit(CheckRunEnded);
  int rc = RUN_ALL_TESTS();
  run_ended = true;
  // A child process ends inside the case, where its part ran; getting here means it never did.
  if (brennix::testutil::InChildProcess()) {
    std::fprintf(stderr, "child process: the case never reached its part\n");
    return 99;
  }
  return rc;
}
