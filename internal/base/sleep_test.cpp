#include "internal/base/sleep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace brennix::base {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const Time kStart = Time::FromUnix(1735984800);

TEST(FakeSleeper, SleepPassesAtOnceAndStopsForAnEndedContext) {
  FakeClock clock(kStart);
  FakeSleeper moving(clock);
  EXPECT_FALSE(moving.Sleep(Context::Background(), 10s));
  EXPECT_EQ(clock.Now(), kStart + 10s);

  FakeSleeper still(clock, FakeSleeper::OnSleep::kKeepClock);
  EXPECT_FALSE(still.Sleep(Context::Background(), 5s));
  EXPECT_EQ(clock.Now(), kStart + 10s);
  EXPECT_THAT(still.Sleeps(), ElementsAre(5s));

  // The hook runs first, so a test can end the context from inside the wait.
  auto [ctx, cancel] = WithCancel(Context::Background());
  moving.BeforeSleep(cancel);
  EXPECT_TRUE(Is(moving.Sleep(ctx, 20s), Canceled));
  EXPECT_THAT(moving.Sleeps(), ElementsAre(10s));
  EXPECT_EQ(clock.Now(), kStart + 10s);
  moving.ClearSleeps();
  EXPECT_TRUE(moving.Sleeps().empty());
}

TEST(FakeSleeper, SleepUntilWaitsForTheClockOrAStop) {
  FakeClock clock(kStart);
  FakeSleeper sleeper(clock);
  auto woke = std::async(std::launch::async,
                         [&] { return sleeper.SleepUntil(kStart + 1min, std::stop_token()); });
  ASSERT_TRUE(sleeper.WaitForSleepers(1));
  clock.Advance(30s);
  EXPECT_EQ(woke.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(sleeper.Sleepers(), 1);
  clock.Set(kStart + 1min);
  EXPECT_TRUE(woke.get());
  EXPECT_EQ(sleeper.Sleepers(), 0);

  std::stop_source stop;
  auto stopped = std::async(std::launch::async,
                            [&] { return sleeper.SleepUntil(kStart + 1h, stop.get_token()); });
  ASSERT_TRUE(sleeper.WaitForSleepers(1));
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
  // A time already reached does not block.
  EXPECT_TRUE(sleeper.SleepUntil(kStart, std::stop_token()));
}

TEST(SystemSleeper, EndsWithTheContextOrTheTime) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(SystemSleeper().Sleep(ctx, 1h), Canceled));
  EXPECT_FALSE(SystemSleeper().Sleep(Context::Background(), 1ms));
  EXPECT_TRUE(SystemSleeper().SleepUntil(Time::Now() - 1s, std::stop_token()));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(SystemSleeper().SleepUntil(Time::Now() + 1h, stop.get_token()));
}

}  // namespace
}  // namespace brennix::base
