#include "internal/platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>

namespace brennix::platform {
namespace {

TEST(StopSignalWaiterTest, InterruptAndTerminationEndTheWaitInsteadOfTheProcess) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    StopSignalWaiter waiter;
    // Sent before the wait begins: still seen.
    ASSERT_EQ(::raise(sig), 0);
    auto done = std::async(std::launch::async, [&] { return waiter.Wait(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(done.get());
  }
}

TEST(StopSignalWaiterTest, ReleaseEndsTheWaitWithoutAStop) {
  StopSignalWaiter waiter;
  auto done = std::async(std::launch::async, [&] { return waiter.Wait(); });
  waiter.Release();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

}  // namespace
}  // namespace brennix::platform
