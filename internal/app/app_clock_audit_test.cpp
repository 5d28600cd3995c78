// The trusted clock, the alert centre and the audit log as the App runs them: on an injected
// local clock, a real configuration file and a real data directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/app/app.h"
#include "internal/config/store.h"
#include "internal/platform/dataprotect.h"
#include "internal/testutil/testutil.h"

namespace brennix::app {
namespace {

namespace fs = std::filesystem;
using base::Time;
using std::chrono::hours;
using std::chrono::minutes;
using ::testing::HasSubstr;

// Each test gets its own temporary directory with a configuration file and a machine key below it.
// The relative data_dir is resolved against the directory of that file, which is why AuditDir()
// can look under dir_ / "data". With encrypt: false the App needs no encryption key.
class AppClockAuditTest : public ::testing::Test {
 protected:
  // The key path is set before anything loads or saves a configuration, so the tests use a key of
  // their own.
  void SetUp() override {
    platform::SetMachineKeyPath((dir_ / "key" / "machine.key").string());
    testutil::WriteFile(
        dir_ / "config.yaml",
        "app:\n  data_dir: data\nbackup:\n  cache_dir: cache\n  encrypt: false\n"
        "storage:\n  mode: self\n  targets:\n    - type: local\n      path: store\n");
  }
  // The key path is state of the whole process, so it is reset before the next test.
  void TearDown() override { platform::SetMachineKeyPath(""); }

  // The App gets the clock by pointer: declare the clock before the App, so that it outlives it. A
  // failed start is reported here and gives null, so callers assert on the result before using it.
  std::unique_ptr<App> MustNew(const base::Clock& clock) {
    Hooks hooks = DefaultHooks();
    // A fixed identity, which the audit records must later carry as their MachineID.
    hooks.machineFingerprintHook = [] { return base::Result<std::string>(std::string(64, 'a')); };
    hooks.clock = &clock;
    auto app = New(ConfigPath(), hooks);
    EXPECT_TRUE(app.has_value()) << app.error().message();
    return app ? std::move(*app) : nullptr;
  }
  std::string ConfigPath() const { return (dir_ / "config.yaml").string(); }
  // Loads the file again on each call, so a check on it proves that a value was saved and not
  // merely changed in memory.
  config::LicenseConfig FileLicense() const {
    auto cfg = config::Load(ConfigPath());
    EXPECT_TRUE(cfg.has_value());
    return cfg ? cfg->License : config::LicenseConfig{};
  }
  fs::path AuditDir() const { return dir_ / "data" / "audit"; }

  testutil::TempDir dir_;
};

// The trusted time is the local clock plus the stored offset, but never earlier than the last
// synchronisation. Each step below moves one of these parts.
TEST_F(AppClockAuditTest, ServerTimesMoveTheTrustedClock) {
  const Time t0 = base::LocalDate(2026, 3, 1, 10, 0, 0);
  base::FakeClock clock(t0);
  auto app = MustNew(clock);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->trustedNow(), t0) << "the local clock before any synchronisation";

  // Local 10:00 against a server time of 13:00 gives an offset of 3 * 3600 = 10800 seconds. The
  // stored synchronisation time is the server's, 13:00 at +08:00, so 05:00 UTC.
  app->RecordServerTime((t0 + hours(3)).UTC().FormatRFC3339());
  EXPECT_EQ(app->trustedNow(), t0 + hours(3));
  EXPECT_EQ(FileLicense().ServerTimeOffsetSeconds, 10800);
  EXPECT_EQ(app->Cfg().License.ServerTimeSyncedAt, "2026-03-01T05:00:00Z");

  // Texts without a time of day or zone, and times too far away, change nothing.
  const std::string before = testutil::ReadFile(ConfigPath());
  // The third text is well formed and has a zone, so only its distance can rule it out: it lies 49
  // hours behind the local clock.
  for (const std::string& text : {std::string("2026-03-02"), std::string("2026-03-02 05:00:00"),
                                  (t0 - hours(49)).UTC().FormatRFC3339()}) {
    app->RecordServerTime(text);
    EXPECT_EQ(app->trustedNow(), t0 + hours(3)) << text;
  }
  EXPECT_EQ(testutil::ReadFile(ConfigPath()), before) << "nothing written";

  // The local clock is set back a day: the trusted clock holds at the last synchronisation.
  clock.Set(t0 - hours(24));
  // Local clock plus offset is now t0 - 21h, which is before the synchronisation at t0 + 3h, so
  // the latter is returned. Reading the time does not set the rollback flag.
  EXPECT_EQ(app->trustedNow(), t0 + hours(3));
  EXPECT_FALSE(app->Cfg().License.ClockRollbackDetected);
  // The next server time notices the rollback, and the flag stays through later ones.
  app->RecordServerTime((t0 - hours(24) + hours(1)).UTC().FormatRFC3339());
  EXPECT_TRUE(app->Cfg().License.ClockRollbackDetected);
  EXPECT_TRUE(FileLicense().ClockRollbackDetected);
  // The server is one hour ahead of the clock that was set back, so the new offset is 3600. The
  // sum, t0 - 23h, is still behind the old synchronisation time.
  EXPECT_EQ(FileLicense().ServerTimeOffsetSeconds, 3600);
  EXPECT_EQ(app->trustedNow(), t0 + hours(3)) << "the synchronisation time did not move back";
  clock.Set(t0 + hours(3));
  app->RecordServerTime((t0 + hours(3)).UTC().FormatRFC3339());
  EXPECT_EQ(app->trustedNow(), t0 + hours(3));
  EXPECT_TRUE(FileLicense().ClockRollbackDetected);
  // Both clocks agree again, so the offset returns to zero while the flag stays set.
  EXPECT_EQ(FileLicense().ServerTimeOffsetSeconds, 0);
  app->Shutdown();
}

TEST_F(AppClockAuditTest, AlertsAndRecordsCarryTheTrustedTime) {
  // Local time is still February; the server's time is already March.
  base::FakeClock clock(base::LocalDate(2026, 2, 28, 23, 59, 0));
  auto app = MustNew(clock);
  ASSERT_TRUE(app);
  // 16:01 UTC is 00:01 on 1 March at +08:00, two minutes ahead of the local clock and across the
  // month's end.
  app->RecordServerTime("2026-02-28T16:01:00Z");

  app->RecordOperation("  backup ", "erp", "done", "success");
  // A blank action leaves no record, as the export count of 2 further down confirms.
  app->RecordOperation("   ", "x", "", "");
  EXPECT_TRUE(fs::exists(AuditDir() / "operations-202603.jsonl"));
  EXPECT_FALSE(fs::exists(AuditDir() / "operations-202602.jsonl"));
  // The action was stored from a padded lower-case word and is found by an upper-case one. A limit
  // of 0 still returns records.
  auto records = app->ListOperations("BACKUP", 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Time, "2026-03-01T00:01:00+08:00");
  EXPECT_EQ(records[0].MachineID, std::string(64, 'a'));

  // A configuration edit leaves one record naming the watched changes.
  config::Config before = app->Cfg();
  // Edits go to a clone, so that before keeps the old values the audit text is made from.
  config::Config after = config::Clone(before);
  after.Storage.Targets.push_back(config::StorageTarget{.Type = "local", .Path = "store2"});
  after.Backup.BandwidthLimitMbps = 20;
  // An Error is true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(app->ApplyConfigEdit(&before, &after));
  records = app->ListOperations("config", 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Target, "settings");
  EXPECT_EQ(records[0].Detail, "存储目标数量 1 → 2；备份带宽上限 " +
                                   bandwidthAuditText(before.Backup.BandwidthLimitMbps) +
                                   " → 20 Mbps");
  // The first edit is now in force, so the next one must start from the current configuration.
  before = app->Cfg();
  after = config::Clone(before);
  after.Retain.FullBackups = before.Retain.FullBackups + 1;  // not watched
  ASSERT_FALSE(app->ApplyConfigEdit(&before, &after));
  EXPECT_EQ(app->ListOperations("config", 0).size(), 1u);

  auto exported = app->ExportOperations(dir_.str(), "json");
  ASSERT_TRUE(exported.has_value()) << exported.error().message();
  // One backup record and one from the watched edit; the blank action and the retention edit added
  // none.
  EXPECT_EQ(exported->Count, 2);
  EXPECT_EQ(fs::path(exported->Path).filename().string(), "Brennix-操作审计-20260228-235900.json")
      << "named by the local wall clock";

  ClientAlert a = app->RaiseAlert("critical", "backup", "备份失败", "m", "erp");
  // The ID holds the trusted time to the second, not the local one, which is still in February.
  EXPECT_EQ(a.ID, "alert-20260301000100-0");
  EXPECT_EQ(a.Time, "2026-03-01T00:01:00+08:00");
  EXPECT_EQ(app->UnacknowledgedAlertCount(), 1);
  EXPECT_EQ(app->GetAlertCenterSummary(300).TopIssue, "备份失败，请优先处理");
  ASSERT_FALSE(app->AcknowledgeAlert(a.ID));
  // Acknowledging keeps the alert in the list and only takes it out of the unacknowledged count.
  EXPECT_EQ(app->ListAlerts("critical", 20).size(), 1u);
  EXPECT_EQ(app->AcknowledgeAlert("nope").message(), "未找到该告警");
  // The only alert is already acknowledged, and the call still succeeds.
  ASSERT_FALSE(app->AcknowledgeAllAlerts());
  EXPECT_EQ(app->UnacknowledgedAlertCount(), 0);
  EXPECT_THAT(testutil::ReadFile(dir_ / "data" / "alert-center.json"), HasSubstr("\"erp\""));
  app->Shutdown();
}

// The clock stands in March 2026, so March 2024, 24 months back, is the oldest month kept, and
// February 2024 goes.
TEST_F(AppClockAuditTest, RunPrunesOldAuditMonths) {
  base::FakeClock clock(base::LocalDate(2026, 3, 15, 9, 0, 0));
  fs::create_directories(AuditDir());
  for (const char* name : {"operations-202402.jsonl", "operations-202403.jsonl"}) {
    testutil::WriteFile(AuditDir() / name, "{}\n");
  }
  {
    auto app = MustNew(clock);
    ASSERT_TRUE(app);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before the run starts, so RunContext returns without waiting for anything, yet the
    // pruning must still take place.
    cancel();
    ASSERT_FALSE(app->RunContext(ctx));
  }  // the pruning task is joined by now
  EXPECT_FALSE(fs::exists(AuditDir() / "operations-202402.jsonl"));
  EXPECT_TRUE(fs::exists(AuditDir() / "operations-202403.jsonl"));
}

}  // namespace
}  // namespace brennix::app
