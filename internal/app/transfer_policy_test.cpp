// The transfer policy's record and summary at the window edges, and its save with the clamps and
// the refusals, on an injected clock with TZ pinned.
#include <stdlib.h>
#include <time.h>

#include <memory>

#include "internal/app/app_test_util.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"

namespace brennix::app {
namespace {

// Gives each test a clock it can set and a short way to write the backup section of the
// configuration.
class TransferPolicyTest : public AppTest {
 protected:
  // POSIX zone strings count hours west of UTC, so "CST-8" means UTC+8. The zone must be in force
  // before LocalDate turns the wall-clock time into an instant.
  void SetUp() override {
    AppTest::SetUp();
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    clock_ = std::make_unique<base::FakeClock>(base::LocalDate(2026, 3, 1, 12, 0));
    // The hook holds a plain pointer; clock_ owns the clock and has to outlive the apps that read
    // it.
    hooks_.clock = clock_.get();
  }
  // The lines land inside the backup section, so each needs two leading blanks and a closing
  // newline, or the storage key after them would be misread.
  void Configure(const std::string& backup_lines) {
    WriteConfig("app:\n  data_dir: data\nbackup:\n  cache_dir: cache\n  encrypt: false\n" +
                backup_lines + "storage:\n  mode: self\n");
  }
  std::unique_ptr<base::FakeClock> clock_;
};

TEST_F(TransferPolicyTest, RecordAndSummaryAtTheWindowEdges) {
  const std::string unlimited = "未限制备份带宽，备份会使用可用带宽。";
  // next is empty both inside the window and for an enforced window, since the record names an
  // opening only when a run is put off until then.
  struct Case {
    std::string backup_lines;
    int hour, minute;
    bool in_window;
    std::string next;
    std::string summary;
  } cases[] = {
      {"  backup_window_start: \"22:00\"\n  backup_window_end: \"06:00\"\n", 23, 30, true, "",
       unlimited + " 定时备份只在 22:00-06:00 内执行（当前在窗口内）。"},
      {"  backup_window_start: \"22:00\"\n  backup_window_end: \"06:00\"\n", 12, 0, false,
       "2026-03-01 22:00",
       unlimited + " 定时备份只在 22:00-06:00 内执行（窗口外，下次 2026-03-01 22:00 执行）。"},
      {"  backup_window_start: \"22:00\"\n  backup_window_end: \"06:00\"\n"
       "  backup_window_enforced: true\n",
       12, 0, false, "",
       unlimited + " 定时备份只在 22:00-06:00 内执行（窗口外直接跳过，不补跑）。"},
      // The end minute lies outside; the window opens again the same evening.
      {"  backup_window_start: \"22:00\"\n  backup_window_end: \"06:00\"\n", 6, 0, false,
       "2026-03-01 22:00",
       unlimited + " 定时备份只在 22:00-06:00 内执行（窗口外，下次 2026-03-01 22:00 执行）。"},
      // After the start of a same-day window: next opening tomorrow; stored text shown as typed.
      {"  bandwidth_limit_mbps: 50\n  backup_window_start: \"9:05\"\n"
       "  backup_window_end: \"10:00\"\n",
       11, 0, false, "2026-03-02 09:05",
       "备份传输限制为 50 Mbps。 定时备份只在 9:05-10:00 内执行（窗口外，下次 2026-03-02 09:05 "
       "执行）。"},
      {"  bandwidth_limit_mbps: 20000\n  backup_window_start: \"08:00\"\n"
       "  backup_window_end: \"08:00\"\n",
       3, 0, true, "", "备份传输限制为 10000 Mbps。"},
      {"  bandwidth_limit_mbps: -3\n  backup_window_enforced: true\n", 3, 0, true, "", unlimited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backup_lines + std::to_string(c.hour));
    Configure(c.backup_lines);
    // The clock is set before the app is made, so start-up and the policy see the same time. At
    // 12:00 a 22:00-06:00 window is closed and opens the same day at 22:00.
    clock_->Set(base::LocalDate(2026, 3, 1, c.hour, c.minute));
    auto app = MustNew();
    ASSERT_TRUE(app);
    const TransferPolicy p = app->GetTransferPolicy();
    EXPECT_EQ(p.InWindow, c.in_window);
    EXPECT_EQ(p.NextWindowAt, c.next);
    EXPECT_EQ(p.Summary, c.summary);
    // These bounds matter for the cases that store 20000 and -3, which have to come back as 10000
    // and 0.
    EXPECT_GE(p.BandwidthLimitMbps, 0);
    EXPECT_LE(p.BandwidthLimitMbps, 10000);
  }
}

// Compares the dumped text and not a parsed object, so a changed key order fails too. Fields left
// unset show their defaults, with inWindow true.
TEST_F(TransferPolicyTest, JSONKeysInOrder) {
  TransferPolicy p;
  p.BandwidthLimitMbps = 5;
  p.WindowStart = "22:00";
  EXPECT_EQ(
      ToJSON(p).dump(),
      R"({"bandwidthLimitMbps":5,"windowStart":"22:00","windowEnd":"","windowEnforced":false,)"
      R"("inWindow":true,"nextWindowAt":"","summary":""})");
}

// The cases run one after another on the same app, so each save starts from what the one before it
// left.
TEST_F(TransferPolicyTest, SaveClampsTrimsAndReloads) {
  Configure("  bandwidth_limit_mbps: 7\n");
  auto app = MustNew();
  ASSERT_TRUE(app);
  struct Case {
    int64_t limit;
    std::string start, end;
    bool enforced;
    int64_t stored;
  } cases[] = {
      {-5, " 22:00 ", "06:00\t", false, 0},
      {20000, "9:05", "10:00", true, 10000},
      {10000, "", "", true, 10000},
      {0, "", "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    // An Error converts to true when it holds a failure, so false here means the save went
    // through.
    ASSERT_FALSE(app->SetTransferPolicy(c.limit, c.start, c.end, c.enforced));
    // Reads the file afresh, which proves the values reached the disk and not just the app's
    // memory.
    auto file = config::Load(ConfigPath());
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->Backup.BandwidthLimitMbps, c.stored);
    EXPECT_EQ(file->Backup.BackupWindowStart, base::TrimSpace(c.start));
    EXPECT_EQ(file->Backup.BackupWindowEnd, base::TrimSpace(c.end));
    EXPECT_EQ(file->Backup.BackupWindowEnforced, c.enforced);
    // The running backend took the new values.
    EXPECT_EQ(app->Cfg().Backup.BandwidthLimitMbps, c.stored);
  }
  // The last case left limit 0 and no window, so only the bandwidth sentence remains.
  const TransferPolicy p = app->GetTransferPolicy();
  EXPECT_EQ(p.Summary, "未限制备份带宽，备份会使用可用带宽。");
}

// Starts from a valid window and limit, so that a refused save which still wrote something would
// show.
TEST_F(TransferPolicyTest, BadTimesAreRefusedAndLeaveTheFile) {
  Configure(
      "  bandwidth_limit_mbps: 7\n  backup_window_start: \"01:00\"\n"
      "  backup_window_end: \"02:00\"\n");
  auto app = MustNew();
  ASSERT_TRUE(app);
  const std::string both = "备份时间窗口需要同时填写开始和结束时间，或都留空表示不限制";
  const std::string bad_start = "备份窗口开始时间格式不正确，请使用 HH:MM，例如 22:00";
  const std::string bad_end = "备份窗口结束时间格式不正确，请使用 HH:MM，例如 06:00";
  struct Case {
    // A start of two blanks is trimmed to nothing and counts as missing. With "25:00" on both
    // sides the start is reported, because it is checked first.
    std::string start, end, error;
  } cases[] = {
      {"22:00", "", both},
      {"  ", "06:00", both},
      {"24:00", "06:00", bad_start},
      {"25:00", "25:00", bad_start},
      {"22:00", "6", bad_end},
      {"22:00", "06:60", bad_end},
      {"22:00:00", "06:00", bad_start},
  };
  // Read after the app is made, so only the refused saves lie between the two readings.
  const std::string before = testutil::ReadFile(ConfigPath());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + "|" + c.end);
    // The limit of 100 is valid in itself, so the times alone cause the refusal.
    base::Error err = app->SetTransferPolicy(100, c.start, c.end, true);
    EXPECT_EQ(err.message(), c.error);
  }
  EXPECT_EQ(testutil::ReadFile(ConfigPath()), before);
  // Still 7 and not 100: a refusal over the times must not let the limit through.
  EXPECT_EQ(app->Cfg().Backup.BandwidthLimitMbps, 7);
}

}  // namespace
}  // namespace brennix::app
