// The onboarding, health, policy-review and transfer-policy bindings through the page's calls:
// what they forward comes back as the backend writes it, the backend-side setters merge back into
// the editable configuration, and the health report's export goes through the save dialog.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/desktop/desktop_test_util.h"

namespace brennix::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Runs the bindings against a real backend with a fixed clock and a test shell. Each test calls
// Configure first, because the app is built there and not in SetUp.
class OnboardingBindingsTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // Set before Configure builds the app, so the app starts with the fixed clock, and reports and
    // file names become predictable.
    hooks_.clock = &clock_;
  }
  // A configuration with one SQL Server source and the onboarding lines given.
  void Configure(const std::string& onboarding) {
    // The text is pasted between two top-level YAML keys, so each line given must be indented by
    // two spaces and end with a newline. A failed ASSERT leaves only this helper, not the test
    // that called it.
    WriteConfig(Head() + "onboarding:\n" + onboarding +
                "source:\n  items:\n    - {type: sqlserver, name: db, databases: [sales], "
                "schedule: \"0 4 * * *\", incr_schedule: \"0 12 * * *\"}\n");
    ASSERT_TRUE(Build());
    // Hands over the shell; before this the dialog bindings would answer that the window is not
    // ready.
    ui_->startup(&shell_);
  }
  // An unsaved edit of the page.
  void EditCompressOff() {
    // Compression is now off in the editable copy and still on in the file. The merge tests rely
    // on this difference to see whether a merge-back overwrites the edit or saves it by accident.
    ASSERT_TRUE(Call("SetBackupCompress", "[false]").has_value());
    ASSERT_FALSE(ui_->cfg().Backup.Compress);
    ASSERT_TRUE(FileConfig().Backup.Compress);
  }
  // Onboarding lines with one suggestion that is not resolved yet. Its schedules differ from those
  // in Configure, so applying and dismissing leave visibly different sources.
  static std::string Pending() {
    return "  status: completed\n  first_backup_verified_at: \"2027-01-15T04:00:00Z\"\n"
           "  policy_review:\n    suggested_at: \"2027-01-15T06:00:00Z\"\n"
           "    size_bytes: 1536\n    full_schedule: \"0 19 */3 * *\"\n"
           "    incremental_schedules: [\"30 10 * * *\", \"0 16 * * *\"]\n"
           "    summary: 建议\n";
  }
  // Returns the call's answer as JSON text. A failed call is recorded and gives "", which also
  // fails the comparison it is used in; the error is read only when the expectation fails.
  std::string Dump(const std::string& method, const std::string& args = "[]") {
    auto r = Call(method, args);
    EXPECT_TRUE(r.has_value()) << method << ": " << r.error().message();
    return r ? shell::DumpJSON(*r) : "";
  }

  base::FakeClock clock_{base::Time::FromUnix(1'800'000'000)};  // 2027-01-15 08:00:00 UTC
  shell::TestShell shell_;
};

TEST_F(OnboardingBindingsTest, ForwardedCallsComeBackAsTheBackendWritesThem) {
  Configure("  status: pending\n");
  app::App& backend = ui_->Backend();
  // These comparisons are made on text, so a changed key order or number format fails as well as a
  // changed value. The fixed clock lets two separate calls agree on the time.
  EXPECT_EQ(Dump("GetOnboardingState"), shell::DumpJSON(app::ToJSON(backend.GetOnboardingState())));
  EXPECT_EQ(Dump("GetTransferPolicy"), shell::DumpJSON(app::ToJSON(backend.GetTransferPolicy())));
  EXPECT_EQ(Dump("GetPolicyReview"), shell::DumpJSON(app::ToJSON(backend.GetPolicyReview())));
  EXPECT_EQ(Dump("GetHealthOverview"), shell::DumpJSON(app::ToJSON(backend.GetHealthOverview())));
  EXPECT_EQ(Dump("GetHealthReport", R"(["weekly"])"),
            shell::DumpJSON(app::ToJSON(backend.GenerateHealthReport("weekly"))));

  // Milliseconds from the page; negative figures unknown.
  shell::Json want;
  // The same figures as in the call below: 5 << 30 is 5368709120 bytes and 20 minutes are 1200000
  // ms. The int64_t is needed because 5 << 30 does not fit a 32-bit int.
  want = onboarding::RecommendPolicy(int64_t{5} << 30, std::chrono::minutes(20), -1);
  EXPECT_EQ(Dump("RecommendBackupPolicy", R"([5368709120, 1200000, -1])"), shell::DumpJSON(want));
  // Durations past what nanoseconds hold saturate instead of wrapping (1e13 ms wrapped to a
  // negative figure, which reads as unknown and recommended daily full backups).
  const struct {
    // With 1 GiB of data, 1e13 ms are 1e19 ns, above the int64 limit of about 9.22e18. Saturated,
    // it is still a very long backup, hence "weekly"; the negative counterpart must stay negative,
    // hence unknown and "daily".
    const char* args;
    const char* mode;
  } durations[] = {
      {"[1073741824, 10000000000000, -1]", "weekly"},
      {"[1073741824, 9223372036854775807, -1]", "weekly"},
      {"[1073741824, -10000000000000, -1]", "daily"},
  };
  for (const auto& d : durations) {
    auto got = Call("RecommendBackupPolicy", d.args);
    ASSERT_TRUE(got.has_value()) << d.args << ": " << got.error().message();
    EXPECT_EQ((*got)["fullMode"], d.mode) << d.args;
  }
  auto schedule = onboarding::BuildSchedule("daily", "02:30", {"12:00", "18:00"});
  ASSERT_TRUE(schedule.has_value());
  want = *schedule;
  EXPECT_EQ(Dump("BuildBackupSchedule", R"(["daily", "02:30", ["12:00", "18:00"]])"),
            shell::DumpJSON(want));
  // "2:30" lacks the leading zero and is refused, while "02:30" above passes. The page must get
  // the builder's own message.
  auto bad = Call("BuildBackupSchedule", R"(["daily", "2:30", []])");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            onboarding::BuildSchedule("daily", "2:30", {}).error().message());

  // Only success and the number of instances are compared with a direct call, so the test passes
  // whether or not the machine has a SQL Server.
  auto discovered = Call("DiscoverSQLInstances");
  auto direct = backend.DiscoverSQLInstances();
  ASSERT_EQ(discovered.has_value(), direct.has_value());
  if (direct) {
    EXPECT_EQ(discovered->size(), direct->size());
  }

  shell::Json preflight = *Call("RunOnboardingPreflight");
  EXPECT_TRUE(preflight.is_object());
  // Compares the number of top-level keys, not their values.
  EXPECT_EQ(preflight.size(),
            shell::Json(backend.RunOnboardingPreflight(base::Context::Background())).size());

  // Comes last because it changes the onboarding state that the comparisons above read. The file
  // shows that the backend saves the change itself.
  ASSERT_TRUE(Call("SkipOnboarding").has_value());
  EXPECT_EQ((*Call("GetOnboardingState"))["status"], "skipped");
  EXPECT_EQ(FileConfig().Onboarding.Status, "skipped");
}

TEST_F(OnboardingBindingsTest, TransferPolicyMergesBackAndKeepsUnsavedEdits) {
  Configure("  status: completed\n");
  EditCompressOff();

  // Refused by the backend: nothing moves.
  auto refused = Call("SetTransferPolicy", R"([50, "25:00", "06:00", true])");
  // The hour 25 is invalid, but the limit of 50 is not. Neither may be taken over: a refusal
  // applies to the whole policy.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(ui_->cfg().Backup.BandwidthLimitMbps, 0);
  EXPECT_EQ(ui_->cfg().Backup.BackupWindowStart, "");
  EXPECT_FALSE(ui_->cfg().Backup.Compress);

  // The window runs over midnight, and the end "6:00" is accepted without a leading zero and kept
  // as typed.
  ASSERT_TRUE(Call("SetTransferPolicy", R"([50, "22:00", "6:00", true])").has_value());
  shell::Json policy = *Call("GetTransferPolicy");
  EXPECT_EQ(policy["bandwidthLimitMbps"], 50);
  EXPECT_EQ(policy["windowStart"], "22:00");
  EXPECT_EQ(policy["windowEnforced"], true);
  config::Config editable = ui_->cfg();
  EXPECT_EQ(editable.Backup.BandwidthLimitMbps, 50);
  EXPECT_EQ(editable.Backup.BackupWindowStart, "22:00");
  EXPECT_EQ(editable.Backup.BackupWindowEnd, "6:00");
  EXPECT_TRUE(editable.Backup.BackupWindowEnforced);
  // The page's edit is still there, and still unsaved.
  EXPECT_FALSE(editable.Backup.Compress);
  EXPECT_TRUE(FileConfig().Backup.Compress);
  // The limit is in the file before SaveConfig is called, since the backend saves its own setters.
  // Only the page's edit is still waiting.
  EXPECT_EQ(FileConfig().Backup.BandwidthLimitMbps, 50);

  // Saving the editable copy must write the edit and keep the limit. Without the merge-back it
  // would still hold the old limit of 0.
  ASSERT_TRUE(Call("SaveConfig").has_value());
  EXPECT_FALSE(FileConfig().Backup.Compress);
  EXPECT_EQ(FileConfig().Backup.BandwidthLimitMbps, 50);
}

TEST_F(OnboardingBindingsTest, PolicyReviewMergesBackAndKeepsUnsavedEdits) {
  Configure(Pending());
  EditCompressOff();
  shell::Json view = *Call("ApplyPolicyReview");
  EXPECT_EQ(view["resolvedAs"], "applied");
  // The view returned by the apply call must be the same as what a later GetPolicyReview reports.
  EXPECT_EQ(shell::DumpJSON(view), shell::DumpJSON(app::ToJSON(ui_->Backend().GetPolicyReview())));
  config::Config editable = ui_->cfg();
  ASSERT_EQ(editable.Source.Items.size(), 1u);
  // Both values come from the suggestion in Pending and replace "0 4 * * *" and "0 12 * * *" from
  // Configure.
  EXPECT_EQ(editable.Source.Items[0].Schedule, "0 19 */3 * *");
  EXPECT_THAT(editable.Source.Items[0].IncrSchedules, ElementsAre("30 10 * * *", "0 16 * * *"));
  EXPECT_FALSE(editable.Backup.Compress);
  EXPECT_TRUE(FileConfig().Backup.Compress);

  // A backend change without a merge-back of its own (skipping the wizard) shows only with the
  // next merge-back: a refused apply makes none, a dismissal does.
  ASSERT_TRUE(Call("SkipOnboarding").has_value());
  auto again = Call("ApplyPolicyReview");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "当前没有待处理的策略建议");
  // The file already says "skipped" here; the editable copy still says "completed" because the
  // refused apply returned before refreshing.
  EXPECT_EQ(ui_->cfg().Onboarding.Status, "completed");
  // Dismissing what is resolved already changes nothing and is no error.
  EXPECT_EQ((*Call("DismissPolicyReview"))["resolvedAs"], "applied");
  // The dismissal changed nothing itself, yet its merge-back brought in the status set by the
  // earlier skip.
  EXPECT_EQ(ui_->cfg().Onboarding.Status, "skipped");
  ASSERT_TRUE(Call("SaveConfig").has_value());
  EXPECT_FALSE(FileConfig().Backup.Compress);
  EXPECT_EQ(FileConfig().Source.Items[0].Schedule, "0 19 */3 * *");
}

// Dismissing resolves the review but leaves the source on its own schedule; both the new state and
// the unsaved edit must be in the editable copy.
TEST_F(OnboardingBindingsTest, DismissMergesBack) {
  Configure(Pending());
  EditCompressOff();
  shell::Json view = *Call("DismissPolicyReview");
  EXPECT_EQ(view["resolvedAs"], "dismissed");
  EXPECT_EQ(ui_->cfg().Onboarding.PolicyReview.ResolvedAs, "dismissed");
  EXPECT_EQ(ui_->cfg().Source.Items[0].Schedule, "0 4 * * *");
  EXPECT_FALSE(ui_->cfg().Backup.Compress);
}

TEST_F(OnboardingBindingsTest, HealthReportExportThroughTheSaveDialog) {
  Configure("  status: completed\n");
  // Counts the audited report exports among up to 100 maintenance operations; the comparison adds
  // 1 or 0 for each entry.
  auto exports = [&] {
    int n = 0;
    for (const auto& e : ui_->Backend().ListOperations("maintenance", 100)) {
      n += e.Target == "health-report";
    }
    return n;
  };

  // Cancelled: an empty result, nothing written or audited.
  EXPECT_EQ(Dump("ExportHealthReportDialog", R"(["daily"])"),
            R"({"path":"","count":0,"format":"","message":""})");
  EXPECT_EQ(exports(), 0);

  const fs::path out = dir_ / "reports" / "week.md";
  shell_.QueueDialogAnswer({.Value = out.string(), .Error = ""});
  // The spaces and the capital letter check that the period is normalized before it is used.
  shell::Json done = *Call("ExportHealthReportDialog", R"([" Weekly "])");
  EXPECT_EQ(done["path"], out.string());
  EXPECT_EQ(done["format"], "markdown");
  // The clock stands still, so a report generated now has the same text as the one written before.
  EXPECT_EQ(testutil::ReadFile(out), ui_->Backend().GenerateHealthReport("weekly").Content);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The report must be readable and writable by its owner only; the mask drops the file type bits
  // from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(exports(), 1);

  const auto dialogs = shell_.FileDialogs();
  // The shell records each dialog shown, so the cancelled daily one comes first and the weekly one
  // second.
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].Title, "导出数据保护日报");
  // The stamp is the fixed clock's 08:00:00 UTC put into local time, so the expected names need a
  // local zone equal to UTC.
  EXPECT_EQ(dialogs[0].DefaultFilename, "Brennix-数据保护日报-20270115-080000.md");
  EXPECT_EQ(dialogs[1].Title, "导出数据保护周报");
  EXPECT_EQ(dialogs[1].DefaultFilename, "Brennix-数据保护周报-20270115-080000.md");
  EXPECT_EQ(dialogs[1].DefaultDirectory, "");
  ASSERT_EQ(dialogs[1].Filters.size(), 1u);
  EXPECT_EQ(dialogs[1].Filters[0].DisplayName, "Markdown 文件 (*.md)");
  EXPECT_EQ(dialogs[1].Filters[0].Pattern, "*.md");

  // A dialog that fails is not a cancelled one: its message must reach the page unchanged. The
  // unknown period "monthly" still opens the dialog with the daily title.
  shell_.QueueDialogAnswer({.Value = "", .Error = "no display"});
  auto failed = Call("ExportHealthReportDialog", R"(["monthly"])");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "no display");
  EXPECT_EQ(shell_.FileDialogs().back().Title, "导出数据保护日报");
}

}  // namespace
}  // namespace brennix::desktop
