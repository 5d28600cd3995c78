// Scheduled, queued and manual runs through the real engine with directory sources and local
// targets, on an injected clock: nothing here waits for a schedule, a window or a retry.
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/app/app_test_util.h"
#include "internal/base/error_cause.h"
#include "internal/base/sleep.h"
#include "internal/platform/files.h"

namespace brennix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the App told the tray and the status receiver, in order.
struct Recorder {
  // Guards all three lists, because the hooks are called from the queue's worker as well as from
  // the test's own thread.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> statuses;
  std::vector<std::pair<std::string, std::string>> toasts;
  std::vector<std::string> tray;

  // The predicate runs with mu held, so it must not lock it again. Only a status wakes the wait; a
  // predicate on toasts or tray would be looked at again only at the next status or the timeout.
  template <typename Pred>
  bool WaitUntil(Pred pred, std::chrono::seconds timeout = 60s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return pred(); });
  }
  // Counts since the start of the test, so a status seen earlier satisfies the wait at once. To
  // wait for a second one, pass a count of 2.
  bool WaitForStatus(const std::string& status, size_t count = 1) {
    return WaitUntil([&] {
      size_t n = 0;
      for (const auto& s : statuses) n += s.first == status ? 1 : 0;
      return n >= count;
    });
  }
  // Returns a copy made under the lock, which can be compared while the worker still reports.
  std::vector<std::string> StatusWords() {
    std::lock_guard lock(mu);
    std::vector<std::string> words;
    for (const auto& s : statuses) words.push_back(s.first);
    return words;
  }
};

// Gives each test a real App on a fake clock and a fake sleeper, with one source folder and one
// local target. The usual path is Configure, Start, a run, a wait for its status, WaitQueueIdle
// and then the checks.
class RunsTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Thirty seconds before noon, so a job at 12:00 is the next to fire and needs only a small
    // move of the clock. The time zone is set first because LocalDate depends on it.
    clock_ = std::make_unique<base::FakeClock>(base::LocalDate(2026, 12, 16, 11, 59, 30));
    sleeper_ = std::make_unique<base::FakeSleeper>(*clock_);
    // The App gets bare pointers; the fixture's members own both fakes and have to outlive it.
    hooks_.clock = clock_.get();
    hooks_.sleeper = sleeper_.get();
    hooks_.notifyHook = [this](const std::string& title, const std::string& message) {
      std::lock_guard lock(rec_.mu);
      rec_.toasts.emplace_back(title, message);
    };
    hooks_.trayStatusHook = [this](const std::string& status) {
      std::lock_guard lock(rec_.mu);
      rec_.tray.push_back(status);
    };
    fs::create_directories(dir_ / "target");
    MakeSource("docs");
  }

  // One small file for each source, with its name in the contents so that the sources differ.
  void MakeSource(const std::string& name) {
    fs::create_directories(dir_ / name);
    testutil::WriteFile(dir_ / name / "a.txt", "contents of " + name);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // A configuration with the given backup lines, source items and local targets.
  void Configure(const std::string& backup_lines, const std::string& items,
                 const std::vector<std::string>& targets = {"target"}) {
    // The backup lines go into the middle of the backup section, so each needs two spaces of
    // indent and a line break at its end.
    std::string yaml =
        "app:\n  data_dir: data\nbackup:\n  cache_dir: cache\n  encrypt: false\n"
        "  retry_count: 0\n" +
        backup_lines + "storage:\n  mode: self\n  targets:\n";
    // The order of the targets matters: the first is the primary storage and the next takes over
    // if it fails.
    for (const auto& t : targets) yaml += "    - {type: local, path: " + Path(t) + "}\n";
    yaml += "source:\n  items:\n" + items;
    WriteConfig(yaml);
  }
  // The extra text goes inside the braces of the item, so it has to begin with a comma.
  std::string FileItem(const std::string& name, const std::string& extra = "") const {
    return "    - {type: file, name: " + name + ", paths: [" + Path(name) + "]" + extra + "}\n";
  }

  // Registers the status receiver before handing out the App, so no status of a run started by the
  // test is missed.
  std::unique_ptr<App> Start() {
    auto app = MustNew();
    if (app) {
      app->SetOnBackupStatus([this](const std::string& status, const std::string& message) {
        {
          std::lock_guard lock(rec_.mu);
          rec_.statuses.emplace_back(status, message);
        }
        // Called after the lock is released, because a test may block here while another thread
        // reports a status. The waiters are woken only once it returns.
        if (on_status_) on_status_(status, message);
        rec_.cv.notify_all();
      });
    }
    return app;
  }

  // A run sends its last status before it writes the report, the audit and the history, so tests
  // wait here before they read those. The limit is 6000 polls of 10 ms, one minute.
  static void WaitQueueIdle(App& app) {
    auto q = AppTestPeer::Queue(app);
    for (int i = 0; i < 6000 && (q->IsRunning() || q->PendingCount() > 0); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(q->IsRunning());
  }

  bool LogHas(const std::string& text) const { return LogText().find(text) != std::string::npos; }
  // Counts occurrences, not lines. The open prefix "备份失败（第" matches every failed attempt whatever
  // its number.
  int LogCount(const std::string& text) const {
    const std::string log = LogText();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<base::FakeClock> clock_;
  std::unique_ptr<base::FakeSleeper> sleeper_;
  Recorder rec_;
  BackupStatusCallback on_status_;
};

// ---- Plans and the backup window ----------------------------------------------------------------

TEST_F(RunsTest, JobsFollowEachSourcesPlan) {
  // Covers the odd plans in one go: an incremental time on a file source, a time with outer
  // blanks, and a database with two log times but no full one.
  Configure("  full_schedule: \"0 3 * * *\"\n",
            FileItem("docs",
                     ", schedule_items: [{time: \"0 1 * * *\", type: incremental},"
                     " {time: \" 0 2 * * * \", type: full}]") +
                "    - {type: sqlserver, name: db, databases: [sales], schedule_items: "
                "[{time: \"*/15 * * * *\", type: log}, {time: \"0 4 * * *\", type: log}]}\n");
  auto app = Start();
  ASSERT_TRUE(app);
  auto sched = AppTestPeer::Scheduler(*app);
  // The scheduler is started so that each entry has a next time to compare.
  sched->Start();
  auto entries = sched->Entries();
  std::vector<std::string> names;
  for (const auto& [name, next] : entries) names.push_back(name);
  // The file source gets its full job only; the log-only plan also gets full_schedule.
  EXPECT_EQ(names, (std::vector<std::string>{"db/full", "db/log", "docs/full"}));
  // The blanks around "0 2 * * *" were trimmed, and 02:00 has passed at 11:59:30, so the job is
  // due the next day.
  EXPECT_EQ(entries["docs/full"], "2026-12-17 02:00:00");
  EXPECT_EQ(entries["db/full"], "2026-12-17 03:00:00");
  // The two log times form one job, and the earlier next time counts: 12:00 from every quarter of
  // an hour, against 04:00 the next day.
  EXPECT_EQ(entries["db/log"], "2026-12-16 12:00:00");
  app->Shutdown();
}

// A job at 12:00 against a window of 22:00-06:00 (or one open all day).
class WindowTest : public RunsTest {
 protected:
  // Takes the job just to its firing. The schedule item names no type, so it becomes the full job.
  std::unique_ptr<App> StartAtNoon(const std::string& window_lines) {
    Configure(window_lines, FileItem("docs", ", schedule_items: [{time: \"0 12 * * *\"}]"));
    auto app = Start();
    if (!app) return app;
    AppTestPeer::Scheduler(*app)->Start();
    // The scheduler has to be asleep before the clock moves, or it might work out its next time
    // from noon and miss this firing.
    EXPECT_TRUE(sleeper_->WaitForSleepers(1));
    clock_->Set(base::LocalDate(2026, 12, 16, 12, 0, 0));
    return app;
  }
  // Waits until the log shows the line (the job's decision).
  void WaitForLog(const std::string& line) {
    // Polls real time for up to 30 seconds, because the decision is made on the scheduler's
    // thread.
    for (int i = 0; i < 3000 && !LogHas(line); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(LogHas(line)) << LogText();
  }
};

// From 12:00 to 22:00 is ten hours, which is the wait in the log. Setting the clock to 22:00 ends
// it, and only then is the run queued.
TEST_F(WindowTest, OutsideTheWindowWaitsUntilItOpens) {
  auto app = StartAtNoon("  backup_window_start: \"22:00\"\n  backup_window_end: \"06:00\"\n");
  ASSERT_TRUE(app);
  WaitForLog("当前不在备份时间窗口内，10h0m0s 后执行: docs (full)");
  // The runner's next firing and the window wait.
  ASSERT_TRUE(sleeper_->WaitForSleepers(2));
  // Nothing has been queued yet, so not even "running" was told.
  EXPECT_TRUE(rec_.StatusWords().empty());
  clock_->Set(base::LocalDate(2026, 12, 16, 22, 0, 0));
  ASSERT_TRUE(rec_.WaitForStatus("done"));
  EXPECT_EQ(rec_.StatusWords(), (std::vector<std::string>{"running", "done"}));
  WaitQueueIdle(*app);
  app->Shutdown();
}

// The same hours as above but enforced: the job is dropped instead of waiting. The decision is
// logged before the queue is looked at, so an idle queue and no status prove that no run followed.
TEST_F(WindowTest, EnforcedWindowSkipsTheRun) {
  auto app = StartAtNoon(
      "  backup_window_start: \"22:00\"\n  backup_window_end: \"06:00\"\n"
      "  backup_window_enforced: true\n");
  ASSERT_TRUE(app);
  WaitForLog("当前不在备份时间窗口内，本次定时备份跳过: docs (full)");
  WaitQueueIdle(*app);
  EXPECT_TRUE(rec_.StatusWords().empty());
  app->Shutdown();
}

// Equal times mean all day, which is tested before the enforced flag, so the run at noon starts at
// once even though the window is enforced.
TEST_F(WindowTest, StartEqualToEndIsOpenAllDay) {
  auto app = StartAtNoon(
      "  backup_window_start: \"08:00\"\n  backup_window_end: \"08:00\"\n"
      "  backup_window_enforced: true\n");
  ASSERT_TRUE(app);
  ASSERT_TRUE(rec_.WaitForStatus("done"));
  EXPECT_FALSE(LogHas("当前不在备份时间窗口内"));
  WaitQueueIdle(*app);
  app->Shutdown();
}

TEST_F(WindowTest, ReloadEndsAWindowWaitWithoutARun) {
  auto app = StartAtNoon("  backup_window_start: \"22:00\"\n  backup_window_end: \"06:00\"\n");
  ASSERT_TRUE(app);
  WaitForLog("后执行: docs (full)");
  // The second sleeper is the window wait; without it the reload could come before there is a wait
  // to end.
  ASSERT_TRUE(sleeper_->WaitForSleepers(2));
  // Runs on its own thread so that the limit below can tell a reload that waits for the window
  // from one that ends the wait.
  auto reload = std::async(std::launch::async, [&] { return app->Reload(); });
  ASSERT_EQ(reload.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(reload.get());
  // The window opens after the reload: the ended wait queues nothing.
  clock_->Set(base::LocalDate(2026, 12, 16, 22, 0, 0));
  // A short real pause gives a wrongly queued run the time to show itself; otherwise the check
  // could pass too early.
  std::this_thread::sleep_for(200ms);
  WaitQueueIdle(*app);
  EXPECT_TRUE(rec_.StatusWords().empty());
  app->Shutdown();
}

// ---- Queued runs --------------------------------------------------------------------------------

TEST_F(RunsTest, FailedAttemptIsRetriedOnce) {
  // The folder of this source does not exist yet, so the first attempt has to fail.
  Configure("", FileItem("late"));
  // The source appears during the wait before the second attempt.
  sleeper_->BeforeSleep([this] { MakeSource("late"); });
  auto app = Start();
  ASSERT_TRUE(app);
  app->BackupNow();
  ASSERT_TRUE(rec_.WaitForStatus("done"));
  WaitQueueIdle(*app);
  EXPECT_EQ(rec_.StatusWords(), (std::vector<std::string>{"running", "done"}));
  // Exactly one wait of 30 seconds: the second attempt succeeded, so the wait of 60 never came.
  EXPECT_EQ(sleeper_->Sleeps(), (std::vector<base::Duration>{30s}));
  EXPECT_EQ(LogCount("备份失败（第"), 1);
  EXPECT_EQ(LogCount("备份失败（第1次）"), 1);
  EXPECT_TRUE(LogHas("备份重试 1/2（等待 30s）: late"));
  // A failure that a retry makes good raises no alert, and the audit below holds only the success.
  EXPECT_TRUE(app->ListAlerts("", 10).empty());
  // A plain success is audited here because BackupNow counts as a manual start.
  auto ops = app->ListOperations("backup", 10);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Detail, "全量备份成功，共 1 个文件");
  EXPECT_EQ(ops[0].Result, "success");
  EXPECT_EQ(rec_.tray, (std::vector<std::string>{"running", "idle"}));
  ASSERT_EQ(rec_.toasts.size(), 1u);
  EXPECT_EQ(rec_.toasts[0],
            std::make_pair(std::string("备份完成"), std::string("late 备份成功，共 1 个文件")));
  ASSERT_EQ(app->KnownBackupFiles().size(), 1u);
  EXPECT_EQ(app->KnownBackupFiles()[0].Source, "manual");
  app->Shutdown();
}

// Three attempts with two waits end in one status, one toast, one alert and one audit entry. Only
// the log names each attempt.
TEST_F(RunsTest, ThreeFailuresReportOnce) {
  Configure("", FileItem("missing"));
  auto app = Start();
  ASSERT_TRUE(app);
  // An automatic run on purpose: unlike a success, its failure is audited whatever the trigger.
  AppTestPeer::QueueRun(*app, "missing", "full", false, "auto");
  ASSERT_TRUE(rec_.WaitForStatus("error"));
  WaitQueueIdle(*app);
  EXPECT_EQ(sleeper_->Sleeps(), (std::vector<base::Duration>{30s, 60s}));
  EXPECT_EQ(LogCount("备份失败（第"), 3);
  EXPECT_TRUE(LogHas("备份重试 2/2（等待 1m0s）: missing"));
  ASSERT_EQ(rec_.statuses.size(), 2u);
  // What a person reads names the missing folder as the cause, without the chain; the log keeps it.
  const std::string cause(base::ErrorCauseText(base::ErrorCause::kSourceMissing));
  EXPECT_EQ(rec_.statuses[1].second, "missing 备份失败: " + cause);
  EXPECT_TRUE(LogHas("no such file or directory"));
  EXPECT_EQ(rec_.tray, (std::vector<std::string>{"running", "error"}));
  ASSERT_EQ(rec_.toasts.size(), 1u);
  EXPECT_EQ(rec_.toasts[0].first, "备份失败");
  EXPECT_EQ(rec_.toasts[0].second, "missing 备份出错（已重试2次）: " + cause);
  auto alerts = app->ListAlerts("", 10);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Category, "backup");
  EXPECT_EQ(alerts[0].Source, "missing");
  EXPECT_EQ(alerts[0].Message, "数据源: missing\n备份类型: full\n错误: " + cause);
  auto ops = app->ListOperations("backup", 10);
  ASSERT_EQ(ops.size(), 1u);
  // Only the beginning is compared, since the rest is the full error chain with system text and
  // paths.
  EXPECT_EQ(ops[0].Detail.rfind("全量备份失败（已重试2次）: ", 0), 0u);
  EXPECT_EQ(ops[0].Result, "failed");
  app->Shutdown();
}

TEST_F(RunsTest, FailoverIsToldAndAuditedForAnAutomaticRun) {
  // The primary is a plain file, so nothing can be written below it.
  testutil::WriteFile(dir_ / "blocked", "not a directory");
  // The blocked target comes first, so it is the primary and the run has to move to the second
  // one.
  Configure("", FileItem("docs"), {"blocked", "target"});
  auto app = Start();
  ASSERT_TRUE(app);
  // An automatic success is normally not audited, so the entry checked below is there because of
  // the failover alone.
  AppTestPeer::QueueRun(*app, "docs", "full", true, "auto");
  ASSERT_TRUE(rec_.WaitForStatus("done"));
  WaitQueueIdle(*app);
  const std::string done = rec_.statuses.back().second;
  EXPECT_NE(done.find("；主存储写入失败，已切换到 "), std::string::npos) << done;
  EXPECT_TRUE(done.ends_with("，请尽快检查主存储")) << done;
  // The failover is told before the success, so the person sees first that the primary needs
  // attention.
  ASSERT_EQ(rec_.toasts.size(), 2u);
  EXPECT_EQ(rec_.toasts[0].first, "主存储写入失败");
  EXPECT_EQ(rec_.toasts[0].second.rfind("docs：主存储写入失败，已使用备用存储 ", 0), 0u);
  EXPECT_EQ(rec_.toasts[1].first, "备份完成");
  auto ops = app->ListOperations("backup", 10);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Detail.rfind("全量备份成功，共 1 个文件；主存储写入失败", 0), 0u);
  // The trigger word reaches the catalogue, where the stored file is known as made automatically.
  EXPECT_EQ(app->BackupSourceForKey(app->KnownBackupFiles().at(0).Key), "auto");
  app->Shutdown();
}

TEST_F(RunsTest, PauseHoldsBackQueuedWork) {
  MakeSource("docs2");
  Configure("", FileItem("docs") + FileItem("docs2"));
  auto app = Start();
  ASSERT_TRUE(app);
  // The first run holds the worker until both runs are queued and backups are paused.
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  // The flag is the lambda's own state, so only the first "running" blocks and later runs pass.
  // The future is shared because a std::function can hold only what can be copied, and a plain
  // future cannot be.
  on_status_ = [&started, released, first = true](const std::string& status,
                                                  const std::string&) mutable {
    if (status != "running" || !first) return;
    first = false;
    started.set_value();
    released.wait();
  };
  app->BackupNow();
  // Once this returns, the worker is inside the run of docs and docs2 is still waiting in the
  // queue, which is the moment the pause has to hit.
  started.get_future().wait();
  // Reports "paused" on this thread while the worker stands in the same callback; this works
  // because the recorder's lock is not held there.
  app->Pause();
  release.set_value();
  ASSERT_TRUE(rec_.WaitForStatus("done"));
  WaitQueueIdle(*app);
  // The pause is told at once; the running run ends as it would.
  EXPECT_EQ(rec_.StatusWords(), (std::vector<std::string>{"running", "paused", "done"}));
  EXPECT_TRUE(LogHas("备份已暂停（可能检测到安全威胁），跳过: docs2"));
  // Only docs was stored; the task of docs2 was taken from the queue and ended at its first check.
  EXPECT_EQ(app->KnownBackupFiles().size(), 1u);

  // A pause during the wait before a retry ends the run there.
  app->Resume();
  // The pause is set as the wait before the second attempt begins, so the check right after the
  // wait finds it.
  sleeper_->BeforeSleep([&] { app->Pause(); });
  Configure("", FileItem("gone"));
  ASSERT_FALSE(app->Reload());
  AppTestPeer::QueueRun(*app, "gone", "full", false, "auto");
  ASSERT_TRUE(rec_.WaitForStatus("skipped"));
  WaitQueueIdle(*app);
  // One failed attempt and no second. The run ends as skipped, so no alert follows either.
  EXPECT_EQ(LogCount("备份失败（第"), 1);
  EXPECT_TRUE(LogHas("备份已暂停（可能检测到安全威胁），跳过: gone"));
  EXPECT_TRUE(app->ListAlerts("", 10).empty());

  // Paused: nothing is queued at all.
  app->BackupNow();
  WaitQueueIdle(*app);
  // The last BackupNow adds nothing here, since a paused App drops the run before it is queued.
  EXPECT_EQ(rec_.StatusWords(), (std::vector<std::string>{"running", "paused", "done", "resumed",
                                                          "running", "paused", "skipped"}));
  app->Shutdown();
}

// Two directory sources on one target, each with its own count: alpha's scheduled run prunes
// alpha's backups to its two, and leaves beta's four to beta's ten.
TEST_F(RunsTest, AScheduledRunKeepsOtherSourcesBackupsByTheirOwnCounts) {
  MakeSource("alpha");
  MakeSource("beta");
  // Only alpha has a job at noon; the plan of beta is empty and there is no common schedule, so no
  // scheduled run of beta can disturb the counts.
  Configure("", FileItem("alpha", ", retain: 2, schedule_items: [{time: \"0 12 * * *\"}]") +
                    FileItem("beta", ", retain: 10"));
  auto app = Start();
  ASSERT_TRUE(app);
  // One real backup of each, then three older copies of it, as earlier runs leave them.
  auto results = app->BackupNowDetailed(base::Context::Background());
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) ASSERT_EQ(r.Status, "success") << r.Error;
  // Counts the backups of a source by file name at any depth, leaving out the checksum files
  // beside them.
  auto stored = [&](const std::string& source) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "target")) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.starts_with(source + "_") && !name.ends_with(".sha256")) {
        out.push_back(e.path());
      }
    }
    return out;
  };
  for (const std::string source : {"alpha", "beta"}) {
    auto made = stored(source);
    ASSERT_EQ(made.size(), 1u) << source;
    const std::string name = made[0].filename().string();
    // Finds where the time stamp starts: the position of "_full_" plus its 6 characters. The stamp
    // has 15 characters, so 20261216_115930 gives way to 20261201_100000 and the rest of the name
    // stays.
    const size_t stamp = name.find("_full_") + 6;
    for (int day = 1; day <= 3; ++day) {
      // The single digit is enough for days 1 to 9; a later day would make the date one character
      // too long.
      const std::string date = fmt::format("2026120{}", day);
      const fs::path copy = made[0].parent_path().parent_path() / date /
                            (name.substr(0, stamp) + date + "_100000" + name.substr(stamp + 15));
      fs::create_directories(copy.parent_path());
      fs::copy_file(made[0], copy);
      // The checksum file is copied too, so the copy looks like a complete backup.
      fs::copy_file(made[0].string() + ".sha256", copy.string() + ".sha256");
      // The file time has to agree with the date in the name, or the copy would look as new as the
      // backup it was made from.
      ASSERT_FALSE(
          platform::SetFileTimes(copy.string(), base::LocalDate(2026, 12, day, 10, 0, 0).Unix()));
    }
    ASSERT_EQ(stored(source).size(), 4u) << source;
  }

  // alpha changes, and its job fires at noon.
  testutil::WriteFile(dir_ / "alpha" / "a.txt", "changed contents of alpha");
  AppTestPeer::Scheduler(*app)->Start();
  // As in StartAtNoon, the scheduler must be asleep before the clock is set to noon.
  ASSERT_TRUE(sleeper_->WaitForSleepers(1));
  clock_->Set(base::LocalDate(2026, 12, 16, 12, 0, 0));
  ASSERT_TRUE(rec_.WaitForStatus("done"));
  WaitQueueIdle(*app);
  // Alpha had four backups and the run adds a fifth, of which its count of 2 leaves two. Beta
  // stays at four, below its own count of 10.
  EXPECT_EQ(stored("alpha").size(), 2u);
  EXPECT_EQ(stored("beta").size(), 4u);
  std::istringstream log(LogText());
  int removed = 0;
  // The files alone do not show which source was pruned by which step, so the log is read as well:
  // no removal line may name a file of beta.
  for (std::string line; std::getline(log, line);) {
    if (line.find("已清理旧备份 [local]: ") == std::string::npos) continue;
    ++removed;
    EXPECT_EQ(line.find("/beta_"), std::string::npos) << line;
  }
  EXPECT_GE(removed, 2);
  app->Shutdown();
}

// ---- Manual runs, deletion and the catalogue
// -----------------------------------------------------

TEST_F(RunsTest, SyncRunReturnsTheLastFailure) {
  // A good source between two bad ones shows that a failure does not end the loop and that a later
  // success does not hide it.
  Configure("", FileItem("gone1") + FileItem("docs") + FileItem("gone2"));
  auto app = Start();
  ASSERT_TRUE(app);
  base::Error err = app->BackupNowSync(base::Context::Background());
  ASSERT_TRUE(err);
  // The folder's path in the message tells which of the two failures came back.
  EXPECT_NE(err.message().find(Path("gone2")), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find(Path("gone1")), std::string::npos) << err.message();
  EXPECT_EQ(rec_.tray.back(), "error");
  // Each run is audited; a synchronous run raises no alert (its caller shows the results).
  std::vector<std::string> results;
  for (const auto& op : app->ListOperations("backup", 10)) results.push_back(op.Result);
  EXPECT_EQ(results, (std::vector<std::string>{"failed", "success", "failed"}));
  EXPECT_TRUE(app->ListAlerts("", 10).empty());
  app->Shutdown();
}

// Runs a person starts outside the queue (the page, the wizard with its own report, the command
// line) are in the run history and the audit like queued ones, and the catalogue knows their files.
TEST_F(RunsTest, SyncRunsAreInTheHistoryAndTheAudit) {
  // Two sources in two runs make four entries, one success and one failure in each run.
  Configure("", FileItem("docs") + FileItem("gone"));
  auto app = Start();
  ASSERT_TRUE(app);
  // The value has to be a real bool; the App ignores any other type under this key and would
  // report the run itself.
  const base::Context wizard =
      base::WithValue(base::Context::Background(), backupReportContextKey, true);
  auto results = app->BackupNowDetailed(wizard);
  ASSERT_EQ(results.size(), 2u);
  // The wizard's run reports itself, yet its files are known as made by hand.
  auto known = app->KnownBackupFiles();
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].Source, "manual");
  // Moves the clock on so that the entries of the two runs carry different times.
  clock_->Advance(1min);
  ASSERT_FALSE(app->BackupNowSync(base::Context::Background()).message().empty());

  auto runs = app->ListBackupRuns(10);
  ASSERT_EQ(runs.size(), 4u);
  // The newest comes first: within each run gone follows docs, so it stands before it here.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"gone", "failed"}, {"docs", "success"}, {"gone", "failed"}, {"docs", "success"}};
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i].SourceName, want[i].first);
    EXPECT_EQ(runs[i].Status, want[i].second);
    EXPECT_EQ(runs[i].Trigger, "manual");
    EXPECT_EQ(runs[i].BackupType, "full");
    // An error text is present exactly when the run failed.
    EXPECT_EQ(runs[i].Error.empty(), want[i].second == "success");
  }
  EXPECT_EQ(runs[1].FileCopies, 1);
  EXPECT_EQ(runs[1].StorageTypes, (std::vector<std::string>{"local"}));

  auto ops = app->ListOperations("backup", 10);
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0].Target, "gone");
  EXPECT_EQ(ops[0].Result, "failed");
  EXPECT_TRUE(ops[0].Detail.starts_with("全量备份失败: ")) << ops[0].Detail;
  EXPECT_EQ(ops[1].Target, "docs");
  EXPECT_EQ(ops[1].Detail, "全量备份成功，共 1 个文件");
  EXPECT_EQ(ops[1].Result, "success");

  const auto health = app->GetHealthOverview();
  // Two of the four runs succeeded, hence a rate of 50.
  EXPECT_EQ(health.BackupSucceeded, 2);
  EXPECT_EQ(health.SuccessRate, 50);
  EXPECT_EQ(health.Factors.at(0).Status, "ok");
  app->Shutdown();
}

// Neither kind of skip counts as a failure: the results say why nothing ran and the returned error
// is empty.
TEST_F(RunsTest, PausedOrUnsupportedSyncRunsAreSkipped) {
  Configure("", FileItem("docs"));
  auto app = Start();
  ASSERT_TRUE(app);
  auto incr = app->BackupIncrementalDetailed(base::Context::Background());
  ASSERT_EQ(incr.size(), 1u);
  EXPECT_EQ(incr[0].Status, "skipped");
  EXPECT_EQ(incr[0].SkipReason, "文件目录暂不支持增量备份，请使用完整目录备份。");
  EXPECT_EQ(incr[0].BackupType, "incremental");

  // Paused twice, and below resumed twice, to show that only a real change is told.
  app->Pause();
  app->Pause();
  EXPECT_TRUE(app->IsPaused());
  // The pause is checked before the type of the source, so the incremental run now gives the pause
  // as its reason and no longer the missing support for folders.
  for (bool incremental : {false, true}) {
    auto results = incremental ? app->BackupIncrementalDetailed(base::Context::Background())
                               : app->BackupNowDetailed(base::Context::Background());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Status, "skipped");
    EXPECT_EQ(results[0].SkipReason, "检测到安全风险，备份已暂停。请先确认文件安全后再恢复备份。");
    EXPECT_EQ(results[0].BackupType, incremental ? "incremental" : "full");
    EXPECT_EQ(results[0].SourceType, "file");
  }
  EXPECT_FALSE(app->BackupNowSync(base::Context::Background()));
  EXPECT_TRUE(app->KnownBackupFiles().empty());
  EXPECT_TRUE(LogHas("备份已暂停"));
  app->Resume();
  app->Resume();
  EXPECT_FALSE(app->IsPaused());
  EXPECT_TRUE(LogHas("备份已恢复"));
  // Each change of the pause is told once, as the window's status bar follows it.
  {
    std::lock_guard lock(rec_.mu);
    EXPECT_EQ(rec_.statuses, (std::vector<std::pair<std::string, std::string>>{
                                 {"paused", "备份已暂停"}, {"resumed", "备份已恢复"}}));
  }
  app->Shutdown();
}

TEST_F(RunsTest, ManualRunIsCataloguedAndDeletionForgetsIt) {
  Configure("", FileItem("docs"));
  auto app = Start();
  ASSERT_TRUE(app);
  auto results = app->BackupNowDetailed(base::Context::Background());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Status, "success");
  EXPECT_EQ(results[0].FileCopies, 1);
  EXPECT_EQ(results[0].StorageTypes, (std::vector<std::string>{"local"}));
  EXPECT_TRUE(results[0].raw.has_value());
  // The synchronous road sets the tray like the queued one, though it sends no status.
  EXPECT_EQ(rec_.tray, (std::vector<std::string>{"running", "idle"}));

  auto known = app->KnownBackupFiles();
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].Source, "manual");
  const fs::path file = dir_ / "data" / "backup_sources.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(nlohmann::json::parse(testutil::ReadFile(file)),
            nlohmann::json({{known[0].Key, "manual"}}));

  // The key is given with a leading slash, which the catalogue does not store; the entry is still
  // found and removed.
  EXPECT_TRUE(app->DeleteBackup(base::Context::Background(), "/" + known[0].Key));
  EXPECT_TRUE(app->KnownBackupFiles().empty());
  EXPECT_EQ(nlohmann::json::parse(testutil::ReadFile(file)), nlohmann::json::object());
  EXPECT_TRUE(LogHas("备份已删除: /" + known[0].Key));

  // A failed deletion returns false but is audited as well, so two entries follow.
  EXPECT_FALSE(app->DeleteBackup(base::Context::Background(), "notes/readme.txt"));
  auto ops = app->ListOperations("delete", 10);
  ASSERT_EQ(ops.size(), 2u);
  // Tells the entries apart by target, so the check does not depend on their order.
  for (const auto& op : ops) {
    if (op.Target == "notes/readme.txt") {
      EXPECT_EQ(op.Result, "failed");
      EXPECT_EQ(op.Detail.rfind("删除备份失败: ", 0), 0u);
    } else {
      EXPECT_EQ(op.Result, "success");
      EXPECT_EQ(op.Detail, "删除备份对象");
    }
  }
  app->Shutdown();
}

TEST_F(RunsTest, CatalogueLoadsLenientlyAndKeepsACorruptFileAside) {
  // The first case has three untidy keys: backslashes become slashes, outer slashes and blanks go,
  // and the result is sorted by key. Of the words, "hand" and "MANUAL " become manual and
  // "schedule" becomes auto. The second is no JSON at all and gives an empty catalogue.
  struct Case {
    std::string file;
    std::vector<KnownBackupFile> want;
  } cases[] = {
      {R"({"\\docs\\2026\\a.zip": "hand", "/b.zip/": "schedule", " c.zip ": "MANUAL "})",
       {{"b.zip", "auto"}, {"c.zip", "manual"}, {"docs/2026/a.zip", "manual"}}},
      {"{not json", {}},
  };
  for (const auto& c : cases) {
    // Each case starts with a new data folder, or a file kept aside by an earlier case could be
    // counted again.
    fs::remove_all(dir_ / "data");
    fs::create_directories(dir_ / "data");
    testutil::WriteFile(dir_ / "data" / "backup_sources.json", c.file);
    Configure("", FileItem("docs"));
    auto app = Start();
    ASSERT_TRUE(app);
    auto known = app->KnownBackupFiles();
    ASSERT_EQ(known.size(), c.want.size()) << c.file;
    for (size_t i = 0; i < known.size(); ++i) {
      EXPECT_EQ(known[i].Key, c.want[i].Key);
      EXPECT_EQ(known[i].Source, c.want[i].Source);
    }
    // Only the start of the name is compared, because what follows the prefix is not fixed here.
    bool kept_aside = false;
    for (const auto& e : fs::directory_iterator(dir_ / "data")) {
      kept_aside =
          kept_aside || e.path().filename().string().starts_with("backup_sources.json.broken-");
    }
    // An empty expectation marks the corrupt case, the only one in which a file may be kept aside.
    EXPECT_EQ(kept_aside, c.want.empty()) << c.file;
    if (!c.want.empty()) {
      // The lookup cleans its key the same way as the loading does, so mixed slashes find the
      // entry; an unknown key gives an empty word and not auto.
      EXPECT_EQ(app->BackupSourceForKey("\\docs/2026\\a.zip"), "manual");
      EXPECT_EQ(app->BackupSourceForKey("nothing"), "");
    }
    app->Shutdown();
  }
}

}  // namespace
}  // namespace brennix::app
