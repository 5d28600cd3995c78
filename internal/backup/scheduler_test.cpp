/*
 * Drives Scheduler on a fake clock and checks when jobs fire, what is logged and how stopping
 * works. The fixture opens the logger in a temporary directory, and Runs hands out jobs that count
 * their own runs under a mutex. A typical test adds schedules, starts the scheduler, moves the
 * clock once the runner sleeps, and then waits for a count, because jobs run on other threads.
 * Exact totals are read after Stop, when no job can still add to them. The table test at the end
 * needs neither clock nor fixture.
 */
#include "internal/backup/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "internal/logger/logger.h"
#include "internal/testutil/testutil.h"

namespace brennix::backup {
namespace {

using base::Time;
using std::chrono::hours;
using std::chrono::minutes;
using testing::HasSubstr;
using testing::Not;

// Counts runs per job name; tests wait for a count with a real-time bound.
class Runs {
 public:
  // The job captures this, so the Runs object must outlive each scheduler holding the job. In the
  // fixture runs_ is a member while schedulers are locals of the test body, so they go first.
  JobFunc Job(const std::string& name) {
    return [this, name](const base::Context& ctx) {
      std::lock_guard lock(mu_);
      ++counts_[name];
      // Recorded under the same lock as the count, so a test that has seen run n through WaitFor
      // also finds its deadline.
      deadlines_.push_back(ctx.Deadline());
      cv_.notify_all();
    };
  }
  // False after ten real seconds without n runs. A name that has not run yet is created with count
  // 0 by the lookup.
  bool WaitFor(const std::string& name, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return counts_[name] >= n; });
  }
  int Count(const std::string& name) {
    std::lock_guard lock(mu_);
    return counts_[name];
  }
  std::vector<std::optional<base::Context::Clock::time_point>> Deadlines() {
    std::lock_guard lock(mu_);
    return deadlines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> counts_;
  std::vector<std::optional<base::Context::Clock::time_point>> deadlines_;
};

class SchedulerTest : public testing::Test {
 protected:
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here and around Add means
  // success.
  void SetUp() override { ASSERT_FALSE(logger::Init(dir_.str(), logger::Level::kInfo)); }
  void TearDown() override { logger::Close(); }
  std::string Log() { return testutil::ReadFile(dir_ / "logs" / "brennix.log"); }

  // Moves the clock to t once the runner waits for it.
  void AdvanceTo(const std::string& rfc3339) {
    // The runner must already be sleeping towards its next run when the clock jumps. A failed
    // assertion leaves only this helper, and the test body goes on.
    ASSERT_TRUE(sleeper_.WaitForSleepers(1));
    clock_.Set(*base::ParseRFC3339(rfc3339));
  }

  testutil::TempDir dir_;
  // Wednesday 2024-05-15 10:00 in the pinned zone (UTC+8).
  base::FakeClock clock_{*base::ParseRFC3339("2024-05-15T10:00:00+08:00")};
  // Built on clock_, so it must be declared after it; clock_.Set is what moves both.
  base::FakeSleeper sleeper_{clock_};
  Runs runs_;
};

TEST_F(SchedulerTest, JoinedExpressionsFireOnTheClockAndAddReplaces) {
  Scheduler s(Location::Local(), &clock_, &sleeper_);
  ASSERT_FALSE(s.Add("db/full", "0 2 * * *; 0 14 * * *", runs_.Job("db/full")));
  // At 10:00 the 02:00 part is next due tomorrow and the 14:00 part today, so the name shows the
  // earlier one, 14:00.
  EXPECT_EQ(s.Entries(), (std::map<std::string, std::string>{{"db/full", "2024-05-15 14:00:00"}}));
  s.Start();

  AdvanceTo("2024-05-15T14:00:00+08:00");
  ASSERT_TRUE(runs_.WaitFor("db/full", 1));
  // The count rises inside the job, perhaps before the runner has settled again. Waiting for it to
  // sleep makes the next Entries call see the state after the 14:00 run.
  ASSERT_TRUE(sleeper_.WaitForSleepers(1));
  EXPECT_EQ(s.Entries().at("db/full"), "2024-05-16 02:00:00");

  // A second Add for the name leaves only the new expression.
  ASSERT_FALSE(s.Add("db/full", "0 3 * * *", runs_.Job("db/full")));
  EXPECT_EQ(s.Entries().at("db/full"), "2024-05-16 03:00:00");
  AdvanceTo("2024-05-16T02:00:00+08:00");  // the old 02:00 entry is gone
  AdvanceTo("2024-05-16T03:00:00+08:00");
  ASSERT_TRUE(runs_.WaitFor("db/full", 2));

  s.Stop();  // joins the job threads, so the counts are final
  // The runs at 14:00 and 03:00 make 2. WaitFor accepts any count from 2 up, so only this exact
  // check would catch an extra run from the replaced 02:00 part.
  EXPECT_EQ(runs_.Count("db/full"), 2);
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("INFO 已注册定时任务: db/full [0 2 * * *; 0 14 * * *]\n"));
  EXPECT_THAT(log, HasSubstr("INFO 定时调度器已启动\n"));
  EXPECT_THAT(log, HasSubstr("INFO 定时任务触发: db/full\n"));
  EXPECT_THAT(log, HasSubstr("INFO 定时调度器已停止\n"));
}

TEST_F(SchedulerTest, JobsGetADayLongDeadline) {
  Scheduler s(Location::Local(), &clock_, &sleeper_);
  ASSERT_FALSE(s.Add("drill", "@hourly", runs_.Job("drill")));
  s.Start();
  // Taken from the context's clock, not the fake one, and before the job can start, so the
  // deadline cannot lie below before + 24 h. The five minutes allow for a slow start of the job.
  auto before = base::Context::Clock::now();
  AdvanceTo("2024-05-15T11:00:00+08:00");
  ASSERT_TRUE(runs_.WaitFor("drill", 1));
  s.Stop();
  auto deadline = runs_.Deadlines().at(0);
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(*deadline, before + hours(24));
  EXPECT_LT(*deadline, before + hours(24) + minutes(5));
}

TEST_F(SchedulerTest, BadPartIsLoggedAndSkipped) {
  Scheduler s(Location::Local(), &clock_, &sleeper_);
  // "daily" lacks the "@" and does not parse, yet Add still reports success. The half-hourly part
  // stays, hence 10:30 as the next run after 10:00.
  EXPECT_FALSE(s.Add("db/log", "*/30 * * * *;daily", runs_.Job("db/log")));
  EXPECT_EQ(s.Entries().at("db/log"), "2024-05-15 10:30:00");
  // Nothing parses: nothing is recorded and only the failures are logged.
  EXPECT_FALSE(s.Add("bad", "0 0 0 * * *", runs_.Job("bad")));
  EXPECT_EQ(s.Entries().count("bad"), 0u);

  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("ERROR 注册定时任务失败: db/log [daily]: cron: "));
  // The success line quotes the text as given, including the skipped part.
  EXPECT_THAT(log, HasSubstr("INFO 已注册定时任务: db/log [*/30 * * * *;daily]\n"));
  EXPECT_THAT(log, HasSubstr("ERROR 注册定时任务失败: bad [0 0 0 * * *]: cron: want 5 fields"));
  EXPECT_THAT(log, Not(HasSubstr("已注册定时任务: bad")));
}

TEST_F(SchedulerTest, RemoveAndAddWhileRunning) {
  Scheduler s(Location::Local(), &clock_, &sleeper_);
  ASSERT_FALSE(s.Add("a", "0 11 * * *", runs_.Job("a")));
  s.Start();
  ASSERT_TRUE(sleeper_.WaitForSleepers(1));
  // Removed while the runner already sleeps towards its 11:00 run, which must then not fire.
  s.Remove("a");
  EXPECT_TRUE(s.Entries().empty());
  // An entry added to the running runner is picked up at once.
  ASSERT_FALSE(s.Add("b", "30 10 * * *", runs_.Job("b")));
  AdvanceTo("2024-05-15T10:30:00+08:00");
  ASSERT_TRUE(runs_.WaitFor("b", 1));
  // Passes the time at which "a" would have run. The runner still sleeps here because "b" is due
  // again the next day.
  AdvanceTo("2024-05-15T11:00:00+08:00");
  s.Stop();
  EXPECT_EQ(runs_.Count("a"), 0);
  EXPECT_EQ(runs_.Count("b"), 1);
}

TEST_F(SchedulerTest, EntriesSayNeverWithoutAFutureRun) {
  Scheduler s(Location::Local(), &clock_, &sleeper_);
  // The expression parses, but February 30 does not exist, so there is no next run to show.
  ASSERT_FALSE(s.Add("feb30", "0 0 30 2 *", runs_.Job("feb30")));
  ASSERT_FALSE(s.Add("soon", "0 11 * * *", runs_.Job("soon")));
  // Not started, so the 11:00 run stays due in the past once the clock passes it.
  clock_.Set(*base::ParseRFC3339("2024-05-15T12:00:00+08:00"));
  EXPECT_EQ(s.Entries(),
            (std::map<std::string, std::string>{{"feb30", "never"}, {"soon", "never"}}));
}

TEST_F(SchedulerTest, StartAndStopWithoutARunnerDoNothing) {
  {
    // The inner block destroys the scheduler before the log is read, so messages from its
    // destructor would be caught too.
    Scheduler s(Location::Local(), &clock_, &sleeper_);
    s.Start();
    s.Stop();
    EXPECT_TRUE(s.Entries().empty());
  }
  EXPECT_THAT(Log(), Not(HasSubstr("定时调度器")));
}

TEST_F(SchedulerTest, StopWaitsForRunningJobs) {
  // Declared before the scheduler and so destroyed after it: its destructor waits for the job,
  // which uses these by reference.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  Scheduler s(Location::Local(), &clock_, &sleeper_);
  ASSERT_FALSE(s.Add("slow", "@hourly", [&](const base::Context&) {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  }));
  s.Start();
  AdvanceTo("2024-05-15T11:00:00+08:00");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return started; }));
  }
  auto stopped = std::async(std::launch::async, [&] { s.Stop(); });
  // A timeout is the expected result, as Stop must still be waiting for the job. A slow machine
  // cannot fail this check, because a late Stop also times out.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A job that waits for something besides its context ends that wait when its own scheduler is
// halted, also once the scheduler replacing it has started; Start renews the token.
TEST_F(SchedulerTest, HaltEndsTheWaitsOfItsOwnJobsOnly) {
  // A promise can be set only once; the clock stays at 11:00 after the first run, so the hourly
  // job runs just once.
  std::promise<void> waiting;
  std::promise<bool> ended;
  Scheduler old_sched(Location::Local(), &clock_, &sleeper_);
  ASSERT_FALSE(old_sched.Add("waits", "@hourly", [&](const base::Context&) {
    // Taken at the start of the job, as a token fetched after a later Start would belong to the
    // renewed source.
    std::stop_token stop = old_sched.StopToken();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    waiting.set_value();
    (void)cv.wait_for(lock, stop, std::chrono::seconds(10), [] { return false; });
    // Tells the two ways out apart: true after Halt, false when the ten seconds simply ran out.
    ended.set_value(stop.stop_requested());
  }));
  old_sched.Start();
  AdvanceTo("2024-05-15T11:00:00+08:00");
  ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Scheduler new_sched(Location::Local(), &clock_, &sleeper_);
  new_sched.Start();
  old_sched.Halt();
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(result.get());
  // Each scheduler has its own stop source, so halting the old one leaves the token of its
  // replacement alone.
  EXPECT_FALSE(new_sched.StopToken().stop_requested());
  old_sched.Start();
  EXPECT_FALSE(old_sched.StopToken().stop_requested());
  new_sched.Stop();
  EXPECT_TRUE(new_sched.StopToken().stop_requested());
}

TEST(IsValidScheduleExpressionTest, Table) {
  struct Case {
    const char* expr;
    bool valid;
  } cases[] = {
      {"@daily", true},
      {"0 3 * * 1", true},
      {"0 2 * * *;0 14 * * *", true},
      {" ; ;  ", true},  // only empty parts: nothing to reject
      {"@every 1h", true},
      {"", false},
      {"   ", false},
      {"0 0 0 * * *", false},
      {"0 2 * * *;daily", false},
      {"0 2 * * *;;60 * * * *", false},
  };
  // Prints the expression on a mismatch, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(IsValidScheduleExpression(c.expr), c.valid) << c.expr;
}

}  // namespace
}  // namespace brennix::backup
