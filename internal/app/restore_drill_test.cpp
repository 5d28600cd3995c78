// Light restore drills over real backups on local targets, the drill history, settings, the
// scheduled job on an injected clock and the drill report read back by an independent reader.
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "internal/app/app_test_util.h"
#include "internal/base/sleep.h"
#include "internal/config/store.h"
#include "internal/testutil/run_tool.h"

namespace brennix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exercises the light drill end to end: one App makes real backups, the test changes the target or
// its sidecars on disk, and a second App drills them and is judged by the returned entry, the
// history file, the audit, the alerts and the log. Configure writes the configuration that the
// next MustNew reads, so it has to come first. A fake clock and sleeper, owned by the fixture and
// lent out through hooks_, fix ids and dates and let the scheduler tests jump to a due time. Real
// waits serve only to observe work on other threads.
class DrillTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The zone is set to UTC before this local date is made, so 11:59:30 local time is also the
    // 2026-12-16T11:59:30Z and the drill-20261216-115930 that the tests expect.
    clock_ = std::make_unique<base::FakeClock>(base::LocalDate(2026, 12, 16, 11, 59, 30));
    sleeper_ = std::make_unique<base::FakeSleeper>(*clock_);
    // Plain pointers: the fixture keeps ownership, so an App has to be gone before clock_ and
    // sleeper_ are.
    hooks_.clock = clock_.get();
    hooks_.sleeper = sleeper_.get();
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // A configuration with local targets (paths below the temp folder), file sources and extra
  // backup lines.
  void Configure(const std::vector<std::string>& targets,
                 const std::vector<std::string>& sources = {},
                 const std::string& backup_lines = "") {
    // Head() ends inside the storage section, which the targets key and its list continue. With no
    // targets the key is dropped again rather than left without a value.
    std::string yaml = Head() + "  targets:\n";
    if (targets.empty()) yaml = Head();
    for (const auto& t : targets) yaml += "    - {type: local, path: " + Path(t) + "}\n";
    // backup_lines need an indent of two spaces and a closing line end, because they are put
    // directly in front of the storage section. Head() has to contain "storage:", or insert would
    // throw on npos.
    yaml.insert(yaml.find("storage:"), backup_lines);
    if (!sources.empty()) {
      yaml += "source:\n  items:\n";
      for (const auto& s : sources) {
        fs::create_directories(dir_ / s);
        // Each source is a folder of its own with one file whose text names the source, so the
        // backups differ in content.
        testutil::WriteFile(dir_ / s / "a.txt", "contents of " + s);
        yaml += "    - {type: file, name: " + s + ", paths: [" + Path(s) + "]}\n";
      }
    }
    WriteConfig(yaml);
  }

  // One real full backup of each source, stored on target by an App of its own.
  void MakeBackups(const std::string& target, const std::vector<std::string>& sources) {
    Configure({target}, sources);
    auto maker = MustNew();
    // A fatal check in a helper ends only the helper and the calling test goes on, hence the
    // checks of the number of stored backups in the tests that damage one.
    ASSERT_TRUE(maker);
    for (const auto& r : maker->BackupNowDetailed(base::Context::Background())) {
      ASSERT_EQ(r.Status, "success") << r.SourceName << ": " << r.Error;
    }
    // Ended here so that the App the test builds next works on the data folder alone.
    maker->Shutdown();
  }

  // The stored backups of a target (not their sidecars), by path.
  std::vector<fs::path> StoredBackups(const std::string& target) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / target)) {
      if (e.is_regular_file() && e.path().extension() != ".sha256") out.push_back(e.path());
    }
    // A directory iterator promises no order; sorting makes stored[0] a predictable file.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Parses the file itself instead of going through loadDrillHistory, so the stored field names
  // and layout are tested too.
  nlohmann::json History() const {
    return nlohmann::json::parse(
        testutil::ReadFile(dir_ / "data" / "restore-drills" / "history.json"));
  }

  static RestoreDrillEntry Entry(const std::string& id, const std::string& status,
                                 const std::string& completed, const std::string& message = "m") {
    RestoreDrillEntry e;
    e.ID = id;
    e.Mode = "light";
    e.StorageType = "local";
    e.Status = status;
    e.Message = message;
    // The text is stored as given, without parsing, so a test can pass an empty or unreadable time
    // as well as a proper one.
    e.StartedAt = e.CompletedAt = completed;
    e.Trigger = "manual";
    e.BackupVersion = "1.0.61";
    return e;
  }

  // Declared before sleeper_, which is built on *clock_: members are destroyed in reverse order,
  // so the sleeper goes first.
  std::unique_ptr<base::FakeClock> clock_;
  std::unique_ptr<base::FakeSleeper> sleeper_;
};

TEST_F(DrillTest, DrillsTheNewestBackupsOfEveryStorage) {
  MakeBackups("first", {"docs", "mail", "photos"});
  fs::create_directories(dir_ / "second");
  // The second target is empty and no sources are configured, so the three samples can come only
  // from the backups that MakeBackups left in first.
  Configure({"first", "second"}, {}, "  drill_sample_size: 3\n");
  auto app = MustNew();
  ASSERT_TRUE(app);

  auto entry = app->RunRestoreDrillNow();
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->ID, "drill-20261216-115930");
  EXPECT_EQ(entry->Mode, "light");
  EXPECT_EQ(entry->Status, "passed");
  EXPECT_EQ(entry->StorageType, "local");
  EXPECT_EQ(entry->Trigger, "manual");
  EXPECT_EQ(entry->Message, "恢复演练通过：3 个样本均可下载并校验通过");
  EXPECT_EQ(entry->SampleCount, 3);
  EXPECT_EQ(entry->PassedCount, 3);
  EXPECT_EQ(entry->FailedCount, 0);
  EXPECT_EQ(entry->StartedAt, "2026-12-16T11:59:30Z");
  EXPECT_EQ(entry->BackupVersion, "1.0.61");
  int64_t total = 0;
  // TotalBytes counts the stored objects without their sidecars, which StoredBackups leaves out.
  for (const auto& p : StoredBackups("first")) total += static_cast<int64_t>(fs::file_size(p));
  EXPECT_EQ(entry->TotalBytes, total);
  for (const auto& s : entry->Results) {
    EXPECT_EQ(s.Status, "passed") << s.Key;
    EXPECT_TRUE(s.ChecksumVerified) << s.Key;
    EXPECT_TRUE(s.Error.empty()) << s.Error;
  }
  // The downloads are removed again; the cache keeps nothing of the drill.
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "cache")) {
    // Empty folders may remain, but a regular file at any depth of the cache fails the test.
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  }

  const auto history = History();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["id"], "drill-20261216-115930");
  EXPECT_EQ(history[0]["results"].size(), 3u);
  EXPECT_EQ((fs::status(dir_ / "data" / "restore-drills" / "history.json").permissions() &
             fs::perms::all),
            fs::perms(0640));
  auto audit = app->ListOperations("drill", 10);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Target, "local");
  // The audit repeats the entry's message word for word, while a passed drill is recorded there as
  // success.
  EXPECT_EQ(audit[0].Detail, entry->Message);
  EXPECT_EQ(audit[0].Result, "success");
  EXPECT_TRUE(app->ListAlerts("", 100).empty());
  app->Shutdown();
}

// A backup whose sidecar is gone downloads, but its bytes cannot be checked: the drill says so
// rather than call it verified, also when the object is damaged as well.
TEST_F(DrillTest, SamplesWithoutASidecarAreNotCalledVerified) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "intact");
    // Each pass starts without the backups and the data folder of the one before, so the count of
    // two stored backups below holds in both.
    fs::remove_all(dir_ / "first");
    fs::remove_all(dir_ / "data");
    MakeBackups("first", {"docs", "mail"});
    const auto stored = StoredBackups("first");
    ASSERT_EQ(stored.size(), 2u);
    fs::remove(stored[0].string() + ".sha256");
    // Without a sidecar there is no digest to compare, so the changed object downloads like an
    // intact one and both passes expect the same message.
    if (damaged) testutil::WriteFile(stored[0], "tampered bytes");
    Configure({"first"}, {}, "  drill_sample_size: 2\n");
    auto app = MustNew();
    ASSERT_TRUE(app);
    auto entry = app->RunRestoreDrillNow();
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(entry->Message,
              "恢复演练完成：2 个样本均可下载，其中 1 个缺少 SHA256 校验文件，无法校验完整性");
    int verified = 0;
    for (const auto& s : entry->Results) verified += s.ChecksumVerified ? 1 : 0;
    // Two samples less the one without a sidecar leave one verified.
    EXPECT_EQ(verified, 1);
    app->Shutdown();
  }
}

// A damaged object or sidecar fails its sample, the drill, the audit and raises the alert.
TEST_F(DrillTest, DamagedBackupFailsTheDrill) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& backup)> damage;
  };
  // The two cases break the same match from either side: new bytes under the old digest, or
  // another digest beside the old bytes. Only stored[0] is touched, so exactly one of the two
  // samples has to fail.
  const Case cases[] = {
      {"object", [](const fs::path& p) { testutil::WriteFile(p, "tampered bytes"); }},
      {"sidecar",
       [](const fs::path& p) {
         testutil::WriteFile(p.string() + ".sha256", std::string(64, '0') + "\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "first");
    fs::remove_all(dir_ / "data");
    MakeBackups("first", {"docs", "mail"});
    const auto stored = StoredBackups("first");
    ASSERT_EQ(stored.size(), 2u);
    c.damage(stored[0]);
    // The sample size covers both backups; a smaller one could pass over the damaged backup.
    Configure({"first"}, {}, "  drill_sample_size: 2\n");
    auto app = MustNew();
    ASSERT_TRUE(app);

    auto entry = app->RunRestoreDrillNow();
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(entry->Status, "failed");
    EXPECT_EQ(entry->SampleCount, 2);
    EXPECT_EQ(entry->FailedCount, 1);
    EXPECT_EQ(entry->PassedCount, 1);
    for (const auto& r : entry->Results) {
      EXPECT_EQ(r.Status == "failed", !r.Error.empty()) << r.Key;
      // Key is the object's path within the storage and stored[0] a path on disk, so only the file
      // names are compared.
      EXPECT_EQ(r.Status == "failed", fs::path(r.Key).filename() == stored[0].filename()) << r.Key;
    }
    EXPECT_EQ(entry->Message, "恢复演练未通过：1 个样本失败，请检查备份完整性和存储可用性");
    auto alerts = app->ListAlerts("", 100);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].Severity, "critical");
    EXPECT_EQ(alerts[0].Category, "drill");
    EXPECT_EQ(alerts[0].Source, "restore_drill_failed");
    EXPECT_EQ(alerts[0].Title, "恢复演练未通过");
    // The alert carries the entry's own figures, two samples and one failure, followed by its
    // message.
    EXPECT_EQ(alerts[0].Message, "存储: local\n样本: 2\n失败: 1\n说明: " + entry->Message);
    auto audit = app->ListOperations("drill", 10);
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].Result, "failed");
    app->Shutdown();
  }
}

TEST_F(DrillTest, ADrillCutShortByShutdownIsNeitherRecordedNorAlerted) {
  MakeBackups("first", {"docs"});
  Configure({"first"});
  auto app = MustNew();
  ASSERT_TRUE(app);
  // Shutting down before the drill gives a cancelled one without any timing. The call then returns
  // Canceled in place of an entry, while alerts, audit and summary can still be read from the App.
  app->Shutdown();
  auto entry = app->RunRestoreDrillNow();
  ASSERT_FALSE(entry);
  EXPECT_TRUE(base::Is(entry.error(), base::Canceled)) << entry.error().message();
  EXPECT_TRUE(app->ListAlerts("", 100).empty());
  EXPECT_TRUE(app->ListOperations("drill", 10).empty());
  EXPECT_TRUE(app->GetRestoreDrillSummary().History.empty());
}

TEST_F(DrillTest, StorageThatCannotBeListedFailsBesideAHealthyOne) {
  MakeBackups("good", {"docs"});
  // A target below a regular file cannot be listed.
  testutil::WriteFile(dir_ / "plain", "not a directory");
  // Results follow the order of the targets, so the one that cannot be listed comes first. The
  // sample size of 5 exceeds the single backup in good, which therefore gives one sample.
  Configure({"plain/sub", "good"}, {}, "  drill_sample_size: 5\n");
  auto app = MustNew();
  ASSERT_TRUE(app);

  auto entry = app->RunRestoreDrillNow();
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->Status, "failed");
  ASSERT_EQ(entry->Results.size(), 2u);
  EXPECT_EQ(entry->Results[0].Key, "local") << "the storage's type stands for its samples";
  EXPECT_EQ(entry->Results[0].Status, "failed");
  EXPECT_EQ(entry->Results[0].Size, 0);
  EXPECT_FALSE(entry->Results[0].Error.empty());
  EXPECT_EQ(entry->Results[1].Status, "passed");
  // The placeholder for the unlisted storage counts as a failed sample. That makes 1 failed and 1
  // passed, and one failure is enough to fail the whole drill.
  EXPECT_EQ(entry->FailedCount, 1);
  EXPECT_EQ(entry->PassedCount, 1);
  EXPECT_EQ(entry->Message, "恢复演练未通过：1 个样本失败，请检查备份完整性和存储可用性");
  EXPECT_EQ(app->ListAlerts("critical", 100).size(), 1u);
  EXPECT_NE(LogText().find("恢复演练失败 [local]: "), std::string::npos);
  app->Shutdown();
}

TEST_F(DrillTest, NoBackupsIsSkipped) {
  fs::create_directories(dir_ / "empty");
  Configure({"empty"}, {}, "  drill_enabled: true\n");
  auto app = MustNew();
  ASSERT_TRUE(app);
  auto entry = app->RunRestoreDrillNow();
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->Status, "skipped");
  EXPECT_EQ(entry->Message, "暂无可用于演练的备份文件");
  // No sample was taken, so there is no storage type to name.
  EXPECT_EQ(entry->StorageType, "");
  EXPECT_EQ(entry->SampleCount, 0);
  EXPECT_TRUE(app->ListAlerts("", 100).empty());
  auto audit = app->ListOperations("drill", 10);
  ASSERT_EQ(audit.size(), 1u);
  // A drill that checked nothing is no pass: the audit, the summary and the score say skipped.
  EXPECT_EQ(audit[0].Result, "skipped");
  EXPECT_EQ(app->GetRestoreDrillSummary().RecommendedMsg,
            "最近一次恢复演练已跳过：暂无可用于演练的备份文件，备份可用性尚未验证。");
  // The drill's factor is the second in the list; at() throws if the list is shorter.
  const auto drill_factor = app->GetHealthOverview().Factors.at(1);
  EXPECT_EQ(drill_factor.Status, "warning");
  EXPECT_EQ(drill_factor.Score, 5);
  EXPECT_EQ(drill_factor.Detail, "最近一次恢复演练已跳过：暂无可用于演练的备份文件");
  app->Shutdown();
}

TEST_F(DrillTest, HistoryKeepsTheNewestSixtyAndSetsAsideWhatItCannotRead) {
  Configure({});
  auto app = MustNew();
  ASSERT_TRUE(app);
  const fs::path file = dir_ / "data" / "restore-drills" / "history.json";
  fs::create_directories(file.parent_path());
  testutil::WriteFile(file, "{ not json");
  // A base::Error is true when it holds an error, so ASSERT_FALSE demands that the append succeeds
  // although the existing history cannot be decoded.
  ASSERT_FALSE(app->appendDrillHistory(Entry("drill-0", "passed", "")));
  bool set_aside = false;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().starts_with("history.json.broken-")) {
      // The unreadable bytes have to survive unchanged under the new name.
      set_aside = testutil::ReadFile(e.path()) == "{ not json";
    }
  }
  EXPECT_TRUE(set_aside);
  // The history starts over with drill-0 as its only entry.
  EXPECT_EQ(app->loadDrillHistory().size(), 1u);

  // With drill-0 already stored, 60 more make 61. The limit kMaxDrillHistory is 60, so drill-0
  // goes and drill-1 becomes the last.
  for (int i = 1; i <= 60; ++i) {
    ASSERT_FALSE(app->appendDrillHistory(Entry("drill-" + std::to_string(i), "passed", "")));
  }
  auto history = app->loadDrillHistory();
  ASSERT_EQ(history.size(), 60u);
  EXPECT_EQ(history.front().ID, "drill-60");
  EXPECT_EQ(history.back().ID, "drill-1") << "the 61st entry drops the oldest";
  app->Shutdown();
}

TEST_F(DrillTest, Recommendation) {
  const base::Time now = base::LocalDate(2026, 12, 16, 12, 0, 0);
  auto with_last = [&](const std::string& status, const std::string& completed) {
    RestoreDrillSummary s;
    s.Enabled = true;
    s.LastRun = Entry("d", status, completed);
    return s;
  };
  RestoreDrillSummary disabled;
  RestoreDrillSummary never;
  never.Enabled = true;
  // Ages count back from now, 2026-12-16 12:00. A drill completed on 2026-11-16 at 12:00 is
  // exactly 30 days old and still fine; one from 2026-11-15 is 31 days old and draws the warning.
  // A completion time that cannot be parsed gives a sentence without any claim about age. The m in
  // the skipped case is the default message of Entry.
  const struct {
    RestoreDrillSummary summary;
    std::string want;
  } cases[] = {
      {disabled, "尚未开设定时恢复演练，建议开启以便定期确认备份真的可以恢复。"},
      {never, "已开启恢复演练，尚未执行过，可点击“立即抽检”先验证一次。"},
      {with_last("failed", "2026-12-16T11:00:00Z"),
       "最近一次恢复演练未通过，请检查备份完整性和存储可用性。"},
      {with_last("passed", "yesterday"), "最近一次恢复演练已通过。"},
      {with_last("passed", "2026-11-16T12:00:00Z"), "最近一次恢复演练已通过，备份可用性正常。"},
      {with_last("passed", "2026-11-15T12:00:00Z"),
       "最近一次恢复演练距今已 31 天，建议确认演练计划是否正常执行。"},
      {with_last("skipped", "2026-12-16T11:00:00Z"),
       "最近一次恢复演练已跳过：m，备份可用性尚未验证。"},
  };
  for (const auto& c : cases) EXPECT_EQ(drillRecommendation(c.summary, now), c.want);
}

TEST_F(DrillTest, SettingsAndTheScheduledJob) {
  Configure({"t"});
  fs::create_directories(dir_ / "t");
  auto app = MustNew();
  ASSERT_TRUE(app);
  // Takes app by reference and asks for the scheduler on each call, so it stays right after a save
  // that replaces the scheduler and after app is assigned a new App.
  auto jobs = [&] { return AppTestPeer::Scheduler(*app)->Entries(); };

  // Enabled with no schedule and sample size 0: the weekly default and one sample.
  ASSERT_FALSE(app->SetRestoreDrillConfig(true, "  ", 0));
  auto c = app->Cfg();
  EXPECT_TRUE(c.Backup.DrillEnabled);
  EXPECT_EQ(c.Backup.DrillSchedule, "0 3 * * 1");
  EXPECT_EQ(c.Backup.DrillSampleSize, 1);
  // The default means 03:00 on Mondays. The clock stands at Wednesday 2026-12-16, so the next run
  // falls on 2026-12-21.
  EXPECT_EQ(jobs()["restore-drill"], "2026-12-21 03:00:00");

  // A schedule that does not parse is refused while enabled, and nothing changes.
  auto err = app->SetRestoreDrillConfig(true, "every monday", 5);
  EXPECT_EQ(err.message(), "恢复演练计划格式不正确，请使用“分 时 日 月 周”格式，例如 0 3 * * 1");
  EXPECT_EQ(app->Cfg().Backup.DrillSchedule, "0 3 * * 1");
  // The refused call asked for 5 samples; the size stays 1 because settings are taken over
  // together or not at all.
  EXPECT_EQ(app->Cfg().Backup.DrillSampleSize, 1);

  // Disabled, it is stored as given and no job is registered.
  ASSERT_FALSE(app->SetRestoreDrillConfig(false, " every monday ", 20));
  // Read again, since c still holds the settings of the first save.
  c = app->Cfg();
  EXPECT_FALSE(c.Backup.DrillEnabled);
  EXPECT_EQ(c.Backup.DrillSchedule, "every monday");
  // Sizes are held between 1 and 10: 20 is stored as 10, just as 0 became 1 above.
  EXPECT_EQ(c.Backup.DrillSampleSize, 10);
  EXPECT_EQ(jobs().count("restore-drill"), 0u);
  auto summary = app->GetRestoreDrillSummary();
  EXPECT_EQ(summary.SampleSize, 10);
  EXPECT_EQ(summary.Schedule, "every monday");
  app->Shutdown();

  // Switched on by hand in the file, the bad schedule is logged at every rebuild, never run.
  Configure({"t"}, {}, "  drill_enabled: true\n  drill_schedule: \"every \\\"monday\\\"\"\n");
  // The App still starts with the bad schedule. Once C++ and YAML have removed their escapes the
  // value is every "monday", and the log line below escapes its quotes again.
  app = MustNew();
  ASSERT_TRUE(app);
  EXPECT_EQ(jobs().count("restore-drill"), 0u);
  ASSERT_FALSE(app->Reload());
  const std::string line = "恢复演练计划 \"every \\\"monday\\\"\" 无效，已跳过注册";
  const std::string log = LogText();
  size_t n = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
  // One line comes from building the App and one from Reload.
  EXPECT_EQ(n, 2u) << log;
  app->Shutdown();
}

TEST_F(DrillTest, ScheduledDrillRunsWhenDue) {
  MakeBackups("t", {"docs"});
  Configure({"t"}, {}, "  drill_enabled: true\n");
  auto app = MustNew();
  ASSERT_TRUE(app);
  AppTestPeer::Scheduler(*app)->Start();
  // The clock may move only once the scheduler waits on the fake sleeper; an earlier jump could
  // pass the due time before the scheduler has begun to wait for it.
  ASSERT_TRUE(sleeper_->WaitForSleepers(1));
  clock_->Set(base::LocalDate(2026, 12, 21, 3, 0, 0));
  std::vector<RestoreDrillEntry> history;
  // The drill runs on another thread in real time, so the history is polled for at most 3000
  // rounds of 10 ms, about 30 seconds, and the loop ends at the first entry.
  for (int i = 0; i < 3000 && history.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    history = app->loadDrillHistory();
  }
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Trigger, "schedule");
  // The id takes the moved clock's time, the due time itself.
  EXPECT_EQ(history[0].ID, "drill-20261221-030000");
  EXPECT_EQ(history[0].Status, "passed");
  app->Shutdown();
}

// A save while a scheduled drill runs (here: waits for the drill lock) hands over to a new
// scheduler at once; the drill then ends well on the old one.
TEST_F(DrillTest, SaveDuringAScheduledDrillReturnsAtOnceAndTheDrillEndsWell) {
  MakeBackups("t", {"docs"});
  Configure({"t"}, {}, "  drill_enabled: true\n");
  auto app = MustNew();
  ASSERT_TRUE(app);
  AppTestPeer::Scheduler(*app)->Start();
  ASSERT_TRUE(sleeper_->WaitForSleepers(1));
  // Taken before the clock moves, so the scheduled drill has to stop at the lock however early it
  // starts.
  auto held = app->acquireDrillLock();
  clock_->Set(base::LocalDate(2026, 12, 21, 3, 0, 0));
  // The save must meet a job that is already under way, and the trigger line in the log is the
  // sign of that.
  ASSERT_TRUE(testutil::Eventually(
      [&] { return LogText().find("定时任务触发: restore-drill") != std::string::npos; }));

  config::Config base_cfg = app->Cfg();
  // A clone keeps the change out of base_cfg, which is passed along as the state the edit started
  // from.
  config::Config edited = config::Clone(base_cfg);
  edited.Backup.DrillSampleSize = 2;
  // Run on a thread of its own, so that a save which waits for the drill shows up as a missed
  // deadline below.
  auto save =
      std::async(std::launch::async, [&] { return app->ApplyConfigEdit(&base_cfg, &edited); });
  // The drill lock is still held here, so a save that is ready now cannot have waited for the
  // drill.
  ASSERT_EQ(save.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(save.get());
  EXPECT_NE(AppTestPeer::Scheduler(*app), nullptr);

  // Only from here on can the drill proceed. Its entry must still reach the history that the App
  // reads after the change of scheduler.
  held.unlock();
  std::vector<RestoreDrillEntry> history;
  for (int i = 0; i < 3000 && history.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    history = app->loadDrillHistory();
  }
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Trigger, "schedule");
  EXPECT_EQ(history[0].Status, "passed");
  app->Shutdown();
}

// A second drill waits for the one holding the drill lock, then runs.
TEST_F(DrillTest, DrillWaitsForTheDrillLock) {
  MakeBackups("t", {"docs"});
  Configure({"t"});
  auto app = MustNew();
  ASSERT_TRUE(app);
  auto held = app->acquireDrillLock();
  auto second = std::async(std::launch::async, [&] { return app->RunRestoreDrillNow(); });
  // The lock was taken before the second drill started, so 300 ms without a result and an empty
  // history show it waiting.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(app->loadDrillHistory().empty());
  // Has to come before get(), which would otherwise wait for a drill that itself waits for this
  // lock.
  held.unlock();
  auto entry = second.get();
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->Status, "passed");
  app->Shutdown();
}

TEST_F(DrillTest, ExportReport) {
  ::setenv("HOME", Path("home").c_str(), 1);
  Configure({});
  auto app = MustNew();
  ASSERT_TRUE(app);
  auto empty = app->ExportRestoreDrillReport(Path("r.csv"), "csv");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "暂无恢复演练记录，请先执行一次演练");

  // The comma and the double quotes in the message force CSV quoting, and the reader below has to
  // give them back unchanged.
  RestoreDrillEntry failed =
      Entry("drill-1", "failed", "2026-12-14T03:00:00Z", "说明, 带逗号和 \"引号\"");
  failed.Trigger = "schedule";
  failed.SampleCount = 2;
  failed.PassedCount = 1;
  failed.FailedCount = 1;
  // This is 3,670,016 bytes, which the report shows as 3.50 MB.
  failed.TotalBytes = 3 * 1048576 + 524288;
  ASSERT_FALSE(app->appendDrillHistory(failed));
  RestoreDrillEntry skipped = Entry("drill-2", "skipped", "2026-12-15T03:00:00Z");
  // The CSV has no column for the mode, so deep can be checked only in the JSON report.
  skipped.Mode = "deep";
  ASSERT_FALSE(app->appendDrillHistory(skipped));

  // The format is trimmed and matched without regard to case, and the missing folder out is
  // created by the export.
  auto csv = app->ExportRestoreDrillReport(Path("out/report.csv"), " CSV ");
  ASSERT_TRUE(csv) << csv.error().message();
  EXPECT_EQ(csv->Path, Path("out/report.csv"));
  EXPECT_EQ(csv->Count, 2);
  EXPECT_EQ(csv->Format, "csv");
  EXPECT_EQ(csv->Message, "已导出 2 次恢复演练记录");
  const std::string bytes = testutil::ReadFile(csv->Path);
  EXPECT_TRUE(bytes.starts_with(
      "\xEF\xBB\xBF演练时间,触发方式,存储,结果,样本数,通过,失败,数据量(MB),说明\r\n"));
  EXPECT_TRUE(bytes.ends_with("\r\n"));
  EXPECT_EQ(fs::status(csv->Path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Python's csv module as the independent reader.
  const std::string rows =
      testutil::RunTool({"python3", "-c",
                         "import csv,json,sys\n"
                         "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
                         "  print(json.dumps(list(csv.reader(f)), ensure_ascii=False))\n",
                         csv->Path});
  // The newest entry comes first, so drill-2 stands above drill-1. The utf-8-sig decoding removes
  // the byte order mark, which would otherwise become part of the first header field.
  EXPECT_EQ(nlohmann::json::parse(rows), nlohmann::json::parse(R"j([
      ["演练时间","触发方式","存储","结果","样本数","通过","失败","数据量(MB)","说明"],
      ["2026-12-15T03:00:00Z","手动","local","已跳过","0","0","0","0.00","m"],
      ["2026-12-14T03:00:00Z","定时","local","未通过","2","1","1","3.50","说明, 带逗号和 \"引号\""]
    ])j"));

  auto json = app->ExportRestoreDrillReport(Path("out/report.json"), "JSON");
  ASSERT_TRUE(json) << json.error().message();
  auto doc = nlohmann::json::parse(testutil::ReadFile(json->Path));
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["mode"], "deep");
  EXPECT_EQ(doc[1]["message"], "说明, 带逗号和 \"引号\"");

  auto xml = app->ExportRestoreDrillReport(Path("out/report.xml"), "xml");
  ASSERT_FALSE(xml);
  EXPECT_EQ(xml.error().message(), "报告格式只支持 csv 或 json");
  // A refused format leaves no file behind.
  EXPECT_FALSE(fs::exists(dir_ / "out" / "report.xml"));

  // A directory, and no path at all: the dated name inside it, or in the home's Documents.
  fs::create_directories(dir_ / "reports");
  // A blank format means CSV. The time in the file name is that of the fake clock.
  auto in_dir = app->ExportRestoreDrillReport(Path("reports"), "");
  ASSERT_TRUE(in_dir) << in_dir.error().message();
  EXPECT_EQ(in_dir->Path, Path("reports/Brennix-恢复演练报告-20261216-115930.csv"));
  EXPECT_TRUE(fs::is_regular_file(in_dir->Path));
  // HOME points into the test's own folder, so the export without a path stays inside it, and the
  // folders that are missing there are created.
  auto home = app->ExportRestoreDrillReport("", "json");
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_EQ(home->Path, Path("home/Documents/Brennix-恢复演练报告-20261216-115930.json"));
  EXPECT_TRUE(fs::is_regular_file(home->Path));

  // A parent that cannot be made.
  auto blocked = app->ExportRestoreDrillReport(Path("out/report.csv/x.csv"), "csv");
  // out/report.csv is the file exported above, so no folder can be made in its place.
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("创建报告目录失败: "))
      << blocked.error().message();
  app->Shutdown();
}

}  // namespace
}  // namespace brennix::app
