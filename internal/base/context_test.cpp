/*
 * Exercises cancellation contexts with GoogleTest. Each test starts from Context::Background(),
 * derives contexts with WithCancel, WithTimeout, WithDeadline or WithValue, ends some of them and
 * checks which others end and with what reason. An Error that converts to false means "still
 * running", so EXPECT_FALSE on Err() or WaitFor() asserts that no reason has been set. The later
 * tests cover OnDone callbacks, whose registration object must stay alive for the callback to run,
 * and the threads that race with them.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace brennix::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
  bool ran = false;
  auto reg = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancelWakesWaiters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto waiter = std::async(std::launch::async, [c = ctx] {
    c.Wait();
    return c.Err();
  });
  // The hour is far beyond any test run, so a prompt return proves that cancel() cut the wait
  // short.
  auto sleeper = std::async(std::launch::async, [c = ctx] { return c.WaitFor(1h); });
  // Gives both threads time to block first. A thread that comes late still passes, because waiting
  // on an ended context returns its reason at once.
  std::this_thread::sleep_for(10ms);
  cancel();
  cancel();  // a second call changes nothing
  EXPECT_TRUE(waiter.get().SameAs(Canceled));
  Error slept = sleeper.get();
  EXPECT_TRUE(slept.SameAs(Canceled));
  EXPECT_EQ(slept.message(), "context canceled");
  EXPECT_TRUE(ctx.Done());
}

TEST(ContextTest, DeadlineWakesWaiterWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline());
  Error err = ctx.WaitFor(1h);
  // Deadline() is a point on Context::Clock, not a duration, so this checks that the wait did not
  // return early.
  EXPECT_GE(Context::Clock::now(), *ctx.Deadline());
  EXPECT_TRUE(err.SameAs(DeadlineExceeded));
  EXPECT_EQ(err.message(), "context deadline exceeded");
  ctx.Wait();  // returns at once now
  // A later cancel does not overwrite the first reason.
  cancel();
  EXPECT_TRUE(ctx.Err().SameAs(DeadlineExceeded));
}

TEST(ContextTest, DeadlineInThePastEndsAtOnce) {
  auto [ctx, cancel] =
      WithDeadline(Context::Background(), Context::Clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(ctx.Err().SameAs(DeadlineExceeded));
}

TEST(ContextTest, WaitForReturnsSuccessWhenTimePasses) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(5ms));
  // A negative time counts as already passed: the call returns without a reason and does not
  // block.
  EXPECT_FALSE(ctx.WaitFor(-1s));
  cancel();
  // Zero time still reports the reason of a context that has ended, so WaitFor(0s) works as a
  // poll.
  EXPECT_TRUE(ctx.WaitFor(0s).SameAs(Canceled));
}

TEST(ContextTest, ChildEndsWithParentButNotViceVersa) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The address of parent serves only as a unique key. This context has no cancel function of its
  // own and must pass on the end of child.
  Context valued = WithValue(child, &parent, 1);
  // With an hour to run, the grandchild's own timer cannot be what ends it below, so Canceled has
  // to come from child.
  auto [grandchild, cancel_grandchild] = WithTimeout(valued, 1h);

  cancel_child();
  EXPECT_TRUE(child.Err().SameAs(Canceled));
  EXPECT_TRUE(valued.Err().SameAs(Canceled));
  EXPECT_TRUE(grandchild.Err().SameAs(Canceled));
  EXPECT_FALSE(parent.Err());

  auto [sibling, cancel_sibling] = WithCancel(parent);
  auto [late_child, cancel_late] = WithCancel(child);  // derived from an ended context
  EXPECT_TRUE(late_child.Err().SameAs(Canceled));
  cancel_parent();
  EXPECT_TRUE(sibling.Err().SameAs(Canceled));
}

TEST(ContextTest, ChildTakesParentsReasonAndEarlierDeadline) {
  // The margin between the two deadlines outlasts a stall of a loaded machine, so the child's
  // own deadline is still the earlier one and the parent is still running when the child ends.
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 1500ms);
  auto [later, cancel_later] = WithTimeout(parent, 1h);
  auto [earlier, cancel_earlier] = WithTimeout(parent, 20ms);
  // A child cannot outlast its parent: the hour asked for is cut to the parent's 1500ms, and the
  // two deadlines are equal.
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_LT(*earlier.Deadline(), *parent.Deadline());
  EXPECT_EQ(WithValue(parent, &parent, 0).Deadline(), parent.Deadline());

  EXPECT_TRUE(earlier.WaitFor(1h).SameAs(DeadlineExceeded));
  EXPECT_FALSE(parent.Err());
  // Blocks until the parent's deadline passes, about 1.5 seconds after the start of the test.
  later.Wait();
  EXPECT_TRUE(later.Err().SameAs(DeadlineExceeded));
  EXPECT_TRUE(parent.Err().SameAs(DeadlineExceeded));
}

TEST(ContextTest, ValuesThroughDerivation) {
  // Keys are told apart by address, not by content: both ints hold 0, yet a value stored under one
  // is not found under the other.
  static const int key_a = 0, key_b = 0;
  Context a = WithValue(Context::Background(), &key_a, std::string("outer"));
  auto [c, cancel] = WithCancel(a);
  Context b = WithValue(c, &key_b, 7);
  Context shadow = WithValue(b, &key_a, std::string("inner"));

  EXPECT_EQ(std::any_cast<std::string>(b.Value(&key_a)), "outer");
  EXPECT_EQ(std::any_cast<int>(b.Value(&key_b)), 7);
  // The lookup takes the nearest value for a key, so "inner" hides "outer" here while b still sees
  // "outer".
  EXPECT_EQ(std::any_cast<std::string>(shadow.Value(&key_a)), "inner");
  EXPECT_FALSE(a.Value(&key_b).has_value());  // values never flow upwards
  EXPECT_FALSE(Context::Background().Value(&key_a).has_value());
}

TEST(ContextTest, OnDoneRunsOnceOnEndOrAtOnceAfterEnd) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int before = 0;
  // The callback is registered through a temporary context that is gone after this statement, and
  // it must still run when ctx ends.
  auto reg = WithValue(ctx, &before, 0).OnDone([&] { ++before; });
  EXPECT_EQ(before, 0);
  cancel();
  cancel();
  EXPECT_EQ(before, 1);

  std::thread::id ran_on;
  // On an ended context the callback runs inside OnDone itself, on the calling thread. A default
  // thread id equals no running thread, so the check fails if it has not run by then.
  auto late = ctx.OnDone([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(ContextTest, ReleasedRegistrationNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool released_ran = false, dropped_ran = false, kept_ran = false;
  auto released = ctx.OnDone([&] { released_ran = true; });
  {
    auto dropped = ctx.OnDone([&] { dropped_ran = true; });
  }
  auto kept = ctx.OnDone([&] { kept_ran = true; });
  // Moving hands the registration over, so the callback stays registered although kept no longer
  // holds it.
  CallbackRegistration moved_to = std::move(kept);
  released.Release();
  cancel();
  EXPECT_FALSE(released_ran);
  EXPECT_FALSE(dropped_ran);
  EXPECT_TRUE(kept_ran);
}

TEST(ContextTest, ReleaseWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> started;
  std::atomic<bool> finished{false};
  auto reg = ctx.OnDone([&] {
    started.set_value();
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  // Cancelling on a second thread leaves this one free to call Release() while the callback is
  // still asleep.
  std::thread canceller([c = cancel] { c(); });
  // Without this wait Release() could come before the callback starts and simply remove it, and
  // finished would stay false.
  started.get_future().wait();
  reg.Release();
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(ContextTest, CallbackMayReleaseItsOwnRegistration) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Declared before the callback so that the lambda can refer to it; it is assigned before
  // cancel() runs the callback.
  CallbackRegistration reg;
  bool ran = false;
  reg = ctx.OnDone([&] {
    ran = true;
    reg.Release();  // must not wait for itself
  });
  cancel();
  EXPECT_TRUE(ran);
}

TEST(ContextTest, ConcurrentDeriveAndCancel) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  std::atomic<int> ended{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, r = root] {
      for (int i = 0; i < 200; ++i) {
        // The timeouts cycle through 0, 1 and 2 ms, so some contexts have ended at birth while
        // others race with cancel() and cancel_root().
        auto [c, cancel] = WithTimeout(r, (i % 3) * 1ms);
        auto reg = c.OnDone([&] { ended++; });
        if (i % 2) cancel();
      }
    });
  }
  std::this_thread::sleep_for(1ms);
  cancel_root();
  for (auto& t : threads) t.join();
  // The total depends on timing, since a registration dropped at the end of its iteration may
  // never have run. Iterations with a zero timeout do count, so it is above 0.
  EXPECT_GT(ended.load(), 0);
}

}  // namespace
}  // namespace brennix::base
