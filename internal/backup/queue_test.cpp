#include "internal/backup/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/backup/queue_snapshot.h"
#include "internal/logger/logger.h"
#include "internal/testutil/testutil.h"

namespace brennix::backup {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ElementsAre;
using testing::HasSubstr;

// Records the order of runs and the largest number of jobs running at once; jobs marked as
// gated wait until the test opens their gate.
class Recorder {
 public:
  Task Make(const std::string& name, bool gated = false, base::Error result = {}) {
    Task t;
    t.ID = name;
    t.SourceName = name;
    t.BackupType = "full";
    t.CreatedAt = base::Time::FromUnix(1715738400);  // 2024-05-15 10:00 +08:00
    t.Execute = [this, name, gated, result](const base::Context& ctx) {
      std::unique_lock lock(mu_);
      started_.push_back(name);
      ++active_;
      max_active_ = std::max(max_active_, active_);
      cv_.notify_all();
      if (gated) cv_.wait(lock, [&] { return open_.count(name) > 0; });
      contexts_.emplace(name, ctx);
      --active_;
      done_.push_back(name);
      cv_.notify_all();
      return result;
    };
    return t;
  }
  void Open(const std::string& name) {
    std::lock_guard lock(mu_);
    open_.insert(name);
    cv_.notify_all();
  }
  bool WaitStarted(const std::string& name) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] {
      return std::find(started_.begin(), started_.end(), name) != started_.end();
    });
  }
  bool WaitDone(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return done_.size() >= n; });
  }
  std::vector<std::string> Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  int MaxActive() {
    std::lock_guard lock(mu_);
    return max_active_;
  }
  base::Context ContextOf(const std::string& name) {
    std::lock_guard lock(mu_);
    return contexts_.at(name);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_, done_;
  std::set<std::string> open_;
  std::map<std::string, base::Context> contexts_;
  int active_ = 0;
  int max_active_ = 0;
};

bool WaitIdle(const Queue& q) {
  for (int i = 0; i < 2000 && q.IsRunning(); ++i) std::this_thread::sleep_for(milliseconds(5));
  return !q.IsRunning();
}

class QueueTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(logger::Init(dir_.str(), logger::Level::kInfo)); }
  void TearDown() override { logger::Close(); }
  std::string Log() { return testutil::ReadFile(dir_ / "logs" / "brennix.log"); }

  testutil::TempDir dir_;
  base::FakeClock clock_{base::Time::FromUnix(1715738400)};
  base::FakeSleeper sleeper_{clock_};
  Recorder rec_;
};

TEST_F(QueueTest, RunsTasksOneAtATimeInPushOrder) {
  Queue q(seconds(60), &clock_, &sleeper_);
  EXPECT_FALSE(q.IsRunning());
  q.Push(rec_.Make("first", /*gated=*/true));
  ASSERT_TRUE(rec_.WaitStarted("first"));
  EXPECT_TRUE(q.IsRunning());
  q.Push(rec_.Make("a"));
  q.Push(rec_.Make("b", false, base::Error::New("disk full")));
  q.Push(rec_.Make("c"));
  EXPECT_EQ(q.PendingCount(), 3);

  rec_.Open("first");
  ASSERT_TRUE(rec_.WaitDone(4));
  ASSERT_TRUE(WaitIdle(q));
  EXPECT_THAT(rec_.Done(), ElementsAre("first", "a", "b", "c"));
  EXPECT_EQ(rec_.MaxActive(), 1);
  EXPECT_EQ(q.PendingCount(), 0);

  // Each job's context is released once its Execute has returned.
  EXPECT_TRUE(base::Is(rec_.ContextOf("a").Err(), base::Canceled));

  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("INFO 执行备份任务: first (full)\n"));
  EXPECT_THAT(log, HasSubstr("ERROR 备份任务失败 b: disk full\n"));

  // An idle queue starts a new worker for the next push.
  q.Push(rec_.Make("later"));
  ASSERT_TRUE(rec_.WaitDone(5));
  EXPECT_EQ(rec_.Done().back(), "later");
}

TEST_F(QueueTest, PushesWhileRunningKeepOneDebounceTimer) {
  Queue q(seconds(60), &clock_, &sleeper_);
  q.Push(rec_.Make("first", true));
  ASSERT_TRUE(rec_.WaitStarted("first"));
  EXPECT_EQ(sleeper_.Sleepers(), 0);  // an idle queue starts at once, no timer

  q.Push(rec_.Make("a"));
  ASSERT_TRUE(sleeper_.WaitForSleepers(1));
  q.Push(rec_.Make("b"));
  q.Push(rec_.Make("c"));
  ASSERT_TRUE(sleeper_.WaitForSleepers(1));
  EXPECT_EQ(sleeper_.Sleepers(), 1);  // each push replaced the pending timer

  // The timer expires while the worker still runs: it must not start a second worker.
  clock_.Advance(seconds(60));
  rec_.Open("first");
  ASSERT_TRUE(rec_.WaitDone(4));
  ASSERT_TRUE(WaitIdle(q));
  EXPECT_THAT(rec_.Done(), ElementsAre("first", "a", "b", "c"));
  EXPECT_EQ(rec_.MaxActive(), 1);
}

TEST_F(QueueTest, TaskDeadlineIsADayAhead) {
  Queue q(seconds(60), &clock_, &sleeper_);
  std::promise<std::optional<base::Context::Clock::time_point>> deadline;
  auto before = base::Context::Clock::now();
  Task t = rec_.Make("x");
  t.Execute = [&](const base::Context& ctx) {
    deadline.set_value(ctx.Deadline());
    return base::Error();
  };
  q.Push(std::move(t));
  auto d = deadline.get_future().get();
  ASSERT_TRUE(d.has_value());
  EXPECT_GE(*d, before + std::chrono::hours(24));
  EXPECT_LT(*d, before + std::chrono::hours(24) + std::chrono::minutes(5));
}

TEST_F(QueueTest, ReplacedQueueFinishesItsTasksWhileTheNewOneRuns) {
  std::shared_ptr<Queue> current = NewQueue(seconds(60), &clock_, &sleeper_);
  current->Push(rec_.Make("old-1", true));
  ASSERT_TRUE(rec_.WaitStarted("old-1"));
  current->Push(rec_.Make("old-2"));

  // A reload: the old queue is kept aside until it is idle, the new one takes the pushes.
  std::shared_ptr<Queue> retired =
      std::exchange(current, NewQueue(seconds(60), &clock_, &sleeper_));
  current->Push(rec_.Make("new-1"));
  ASSERT_TRUE(rec_.WaitDone(1));
  EXPECT_THAT(rec_.Done(), ElementsAre("new-1"));
  EXPECT_TRUE(retired->IsRunning());

  rec_.Open("old-1");
  ASSERT_TRUE(rec_.WaitDone(3));
  ASSERT_TRUE(WaitIdle(*retired));
  EXPECT_THAT(rec_.Done(), ElementsAre("new-1", "old-1", "old-2"));
  EXPECT_FALSE(base::Is(rec_.ContextOf("old-1").Err(), base::DeadlineExceeded));
  retired.reset();  // idle: returns at once
}

TEST_F(QueueTest, ShutdownCancelsTheRunningTaskAndDropsTheRest) {
  auto q = NewQueue(seconds(60), &clock_, &sleeper_);
  std::promise<void> started;
  std::promise<base::Error> seen;
  Task waits = rec_.Make("waits");
  waits.Execute = [&](const base::Context& ctx) {
    started.set_value();
    ctx.Wait();
    seen.set_value(ctx.Err());
    return ctx.Err();
  };
  q->Push(std::move(waits));
  started.get_future().wait();
  q->Push(rec_.Make("never"));

  EXPECT_TRUE(q->Shutdown(seconds(10)));
  EXPECT_TRUE(base::Is(seen.get_future().get(), base::Canceled));
  EXPECT_FALSE(q->IsRunning());
  q->Push(rec_.Make("after"));  // ignored
  EXPECT_EQ(q->PendingCount(), 0);
  q.reset();
  EXPECT_TRUE(rec_.Done().empty());
}

TEST_F(QueueTest, ShutdownGivesUpAfterItsBoundAndTheDestructorJoins) {
  auto q = NewQueue(seconds(60), &clock_, &sleeper_);
  q->Push(rec_.Make("stubborn", true));  // ignores its context
  ASSERT_TRUE(rec_.WaitStarted("stubborn"));
  EXPECT_FALSE(q->Shutdown(milliseconds(20)));
  EXPECT_TRUE(q->IsRunning());

  auto destroyed = std::async(std::launch::async, [&] { q.reset(); });
  EXPECT_EQ(destroyed.wait_for(milliseconds(50)), std::future_status::timeout);
  rec_.Open("stubborn");
  EXPECT_EQ(destroyed.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_THAT(rec_.Done(), ElementsAre("stubborn"));
}

TEST_F(QueueTest, SnapshotOfALiveQueue) {
  Queue q(seconds(60), &clock_, &sleeper_);
  q.Push(rec_.Make("running", true));
  ASSERT_TRUE(rec_.WaitStarted("running"));
  Task a = rec_.Make("a");
  a.ID = "a_full_1715738460000";
  a.CreatedAt = base::Time::FromUnix(1715738460);
  Task b = rec_.Make("b");
  b.ID = "b_log_1715738520000";
  b.BackupType = "log";
  b.CreatedAt = base::Time::FromUnix(1715738520);
  q.Push(std::move(a));
  q.Push(std::move(b));

  QueueSnapshot snap = NewQueueSnapshotFromQueue(base::Time::FromUnix(1715738580), &q);
  rec_.Open("running");
  EXPECT_EQ(ToJSON(snap).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
            R"({
  "generatedAt": "2024-05-15T10:03:00+08:00",
  "tasks": [
    {
      "id": "a_full_1715738460000",
      "sourceName": "a",
      "backupType": "full",
      "status": "queued",
      "queuePosition": 1,
      "attempt": 0,
      "maxAttempts": 0,
      "createdAt": "2024-05-15T10:01:00+08:00",
      "startedAt": "0001-01-01T00:00:00Z",
      "completedAt": "0001-01-01T00:00:00Z",
      "nextRunAt": "0001-01-01T00:00:00Z",
      "duration": 0
    },
    {
      "id": "b_log_1715738520000",
      "sourceName": "b",
      "backupType": "log",
      "status": "queued",
      "queuePosition": 2,
      "attempt": 0,
      "maxAttempts": 0,
      "createdAt": "2024-05-15T10:02:00+08:00",
      "startedAt": "0001-01-01T00:00:00Z",
      "completedAt": "0001-01-01T00:00:00Z",
      "nextRunAt": "0001-01-01T00:00:00Z",
      "duration": 0
    }
  ],
  "summary": {
    "total": 3,
    "queued": 2,
    "running": 1,
    "retrying": 0,
    "succeeded": 0,
    "failed": 0,
    "canceled": 0,
    "oldestQueuedAt": "2024-05-15T10:01:00+08:00",
    "nextRunAt": "0001-01-01T00:00:00Z",
    "longestRunning": 0
  }
})");
}

}  // namespace
}  // namespace brennix::backup
