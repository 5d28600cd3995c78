#include "internal/platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>

#ifdef _WIN32
#include <windows.h>
#endif

#include "internal/testutil/testutil.h"

namespace brennix::platform {
namespace {

#ifdef _WIN32
// Console control events go to every process on the console: they are raised in a child, which
// has a console of its own. The C runtime's raise(SIGINT) is no console event at all (its default
// action ends the process with status 3), so it is not what a stop request looks like here.
TEST(StopSignalWaiterTest, InterruptAndBreakEndTheWaitInsteadOfTheProcess) {
  BRENNIX_SKIP_UNDER_WINE("console control events cannot be raised");
  auto child = testutil::ChildProcess::Start([] {
    ::SetConsoleCtrlHandler(nullptr, FALSE);  // Ctrl+C may come disabled from the parent
    for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
      StopSignalWaiter waiter;
      // Sent before the wait begins: still seen.
      if (!::GenerateConsoleCtrlEvent(event, 0)) return 10 + static_cast<int>(event);
      auto done = std::async(std::launch::async, [&] { return waiter.Wait(); });
      if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::_Exit(20);
      if (!done.get()) return 30 + static_cast<int>(event);
    }
    return 0;
  });
  EXPECT_EQ(child.Wait(), 0) << child.output();
}
#else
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
#endif

TEST(StopSignalWaiterTest, ReleaseEndsTheWaitWithoutAStop) {
  StopSignalWaiter waiter;
  auto done = std::async(std::launch::async, [&] { return waiter.Wait(); });
  waiter.Release();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

}  // namespace
}  // namespace brennix::platform
