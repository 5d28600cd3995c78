// Test main shared by every test program: pins the time zone so that local-time results are the
// same on every machine (UTC+8 with no daylight saving, the zone our users run in).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
  setenv("TZ", "CST-8", 1);
  tzset();
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
