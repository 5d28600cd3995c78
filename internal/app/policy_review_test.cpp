// The schedule review: when a suggestion is made, what it holds, and how applying and dismissing
// change the configuration file and the audit log.
#include <gmock/gmock.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <memory>

#include "internal/app/app_test_util.h"
#include "internal/config/store.h"
#include "internal/onboarding/onboarding.h"

namespace brennix::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

TEST(PolicyReviewText, HumanizeAndSplit) {
  // Values on both sides of each unit limit. 1073741823 is one byte short of a GB, so it stays in
  // MB and rounds up to "1024.0 MB".
  const std::pair<int64_t, std::string> bytes[] = {
      {0, "-"},
      {-1, "-"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"},
      {32212254720, "30.00 GB"},
  };
  for (const auto& [n, text] : bytes) EXPECT_EQ(humanizeBytes(n), text) << n;
  // 3599999 ms is just under an hour: 59.99998 minutes, rounded to "60.0 分钟". 999 ms shows that
  // seconds are cut, not rounded.
  const std::pair<int64_t, std::string> durations[] = {
      {0, "-"},
      {-5, "-"},
      {999, "0 秒"},
      {59999, "59 秒"},
      {60000, "1.0 分钟"},
      {3599999, "60.0 分钟"},
      {3600000, "1.0 小时"},
      {9000000, "2.5 小时"},
  };
  for (const auto& [n, text] : durations) EXPECT_EQ(humanizeDurationMS(n), text) << n;

  // Spaces inside an expression stay; only those around a piece go, and the empty pieces between
  // and after the separators vanish.
  EXPECT_THAT(splitScheduleExpression("  0 1 * * * ; ;0 2 * * *;  "),
              ElementsAre("0 1 * * *", "0 2 * * *"));
  EXPECT_TRUE(splitScheduleExpression(" ; ").empty());
}

class PolicyReviewTest : public AppTest {
 protected:
  // POSIX time zone strings count westward, so "CST-8" is eight hours ahead of UTC, which gives
  // the "+08:00" in the expected timestamps whatever zone the machine has.
  void SetUp() override {
    AppTest::SetUp();
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    // The hooks get a plain pointer, so clock_ keeps ownership and has to outlive the App that a
    // test builds with them.
    clock_ = std::make_unique<base::FakeClock>(base::LocalDate(2026, 3, 1, 12, 0));
    hooks_.clock = clock_.get();
  }
  // A configuration with the onboarding lines and source items given.
  void Configure(const std::string& onboarding, const std::string& items,
                 const std::string& storage_lines = "") {
    // storage_lines follow Head() directly and carry an indent, so they continue the storage
    // section Head() ends with.
    WriteConfig(Head() + storage_lines + "onboarding:\n" + onboarding + "source:\n  items:\n" +
                items);
  }
  // Uses the single schedule and incr_schedule fields, so a test can tell whether ScheduleItems
  // was filled by applying.
  static std::string SQLItem(const std::string& name) {
    return "    - {type: sqlserver, name: " + name +
           ", databases: [sales], schedule: \"0 4 * * *\", incr_schedule: \"0 12 * * *\"}\n";
  }
  std::string FileItem() const {
    return "    - {type: file, name: docs, paths: [" + (dir_ / "docs").string() +
           "], schedule: \"0 5 * * *\"}\n";
  }
  // A pending suggestion with a blank entry among the differentials.
  static std::string Pending() {
    // The spaces around the full schedule make the trimming in ApplyPolicyReview visible.
    return "  status: completed\n  first_backup_verified_at: \"2026-03-01T04:00:00Z\"\n"
           "  policy_review:\n    suggested_at: \"2026-03-01T12:00:00+08:00\"\n"
           "    size_bytes: 1536\n    full_schedule: \" 0 19 */3 * * \"\n"
           "    incremental_schedules: [\"30 10 * * *\", \"  \", \"0 16 * * *\"]\n"
           "    summary: 建议\n";
  }
  // A result that passes the checks on the backup itself when bytes is positive; tests spoil one
  // field to see it refused. The fixed 90 s of upload appear as 90000 ms and "1.5 分钟".
  static backup::BackupResult FullResult(int64_t bytes, base::Duration took) {
    backup::BackupResult r;
    r.SourceType = "sqlserver";
    r.Type = "full";
    r.Status = "success";
    r.TotalBytes = bytes;
    r.StartedAt = base::LocalDate(2026, 3, 1, 10, 0);
    r.CompletedAt = r.StartedAt + took;
    r.UploadDuration = 90s;
    return r;
  }
  // ApplyConfigEdit records a configuration audit of its own, so the target is needed to single
  // out the review's entries.
  std::vector<AuditEntry> PolicyAudits(App& app) {
    std::vector<AuditEntry> out;
    for (auto& e : app.ListOperations("config", 100)) {
      if (e.Target == "policy-review") out.push_back(e);
    }
    return out;
  }
  std::unique_ptr<base::FakeClock> clock_;
};

// Cases spoil the size, the wizard status, the source type, the backup type or the result status;
// the one without a database source fails on two counts.
TEST_F(PolicyReviewTest, SuggestionOnlyFromASuccessfulFullBackupAfterTheWizard) {
  const auto directory = [] {
    auto r = FullResult(1000, 1h);
    r.SourceType = "file";
    return r;
  };
  struct Case {
    std::string name, status;
    backup::BackupResult result;
    std::string items = SQLItem("db");
  } cases[] = {
      {"zero bytes", "completed", FullResult(0, 1h)},
      {"wizard pending", "pending", FullResult(1000, 1h)},
      {"only directory sources", "completed", directory(), FileItem()},
      {"a directory's backup beside a database source", "completed", directory(),
       FileItem() + SQLItem("db")},
      {"differential", "completed",
       [] {
         auto r = FullResult(1000, 1h);
         r.Type = "incremental";
         return r;
       }()},
      {"failed", "skipped",
       [] {
         auto r = FullResult(1000, 1h);
         r.Status = "failed";
         return r;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure("  status: " + c.status + "\n", c.items);
    auto app = MustNew();
    ASSERT_TRUE(app);
    const std::string before = testutil::ReadFile(ConfigPath());
    AppTestPeer::SuggestPolicy(*app, c.result);
    // The whole file is compared because the view alone is not enough: without a database source
    // it reports Pending as false even for a stored suggestion.
    EXPECT_EQ(testutil::ReadFile(ConfigPath()), before);
    EXPECT_FALSE(app->GetPolicyReview().Pending);
  }
}

// Follows one suggestion from the backup result into the file, the view and the audit log, then
// shows that further full backups leave it alone.
TEST_F(PolicyReviewTest, MeasuredFullBackupGivesOneSuggestion) {
  Configure("  status: skipped\n", SQLItem("db"));
  auto app = MustNew();
  ASSERT_TRUE(app);
  constexpr int64_t k30GiB = int64_t{30} << 30;
  AppTestPeer::SuggestPolicy(*app, FullResult(k30GiB, 2h));

  // No quota_mb is configured, so the App passes -1 too; duration and size are the same, which
  // makes this the expected recommendation.
  const auto rec = onboarding::RecommendPolicy(k30GiB, 2h, -1);
  ASSERT_EQ(rec.FullMode, onboarding::kModeEvery3Days);
  auto file = config::Load(ConfigPath());
  ASSERT_TRUE(file.has_value());
  const config::PolicyReviewConfig& r = file->Onboarding.PolicyReview;
  EXPECT_TRUE(r.Pending());
  EXPECT_EQ(r.SuggestedAt, "2026-03-01T12:00:00+08:00");
  EXPECT_EQ(r.SizeBytes, 32212254720);
  EXPECT_EQ(r.FullDurationMs, 7200000);
  EXPECT_EQ(r.UploadDurationMs, 90000);
  EXPECT_EQ(r.FullSchedule, rec.FullSchedule);
  EXPECT_EQ(r.IncrementalSchedules, rec.IncrementalSchedules);
  // 2 h is 7200000 ms, shown as "2.0 小时"; 30 << 30 is 32212254720 bytes, shown as "30.00 GB".
  EXPECT_EQ(r.Summary,
            rec.Summary + " 本次全量包 30.00 GB，全量耗时 2.0 小时，其中传输耗时 1.5 分钟。");

  const PolicyReviewView v = app->GetPolicyReview();
  EXPECT_TRUE(v.Pending);
  EXPECT_EQ(v.SizeText, "30.00 GB");
  EXPECT_EQ(v.FullDurationText, "2.0 小时");
  // Suggesting leaves the source's plan alone, so the current schedule is still the configured
  // one.
  EXPECT_EQ(v.CurrentFullSchedule, "0 4 * * *");
  EXPECT_THAT(v.CurrentIncrSchedules, ElementsAre("0 12 * * *"));
  EXPECT_EQ(v.SuggestedFullSchedule, rec.FullSchedule);
  auto audits = PolicyAudits(*app);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Detail, "按首次全量实测数据生成策略建议: " + r.Summary);

  // Another full backup, pending or resolved, changes nothing.
  const std::string before = testutil::ReadFile(ConfigPath());
  AppTestPeer::SuggestPolicy(*app, FullResult(1000, 1min));
  EXPECT_EQ(testutil::ReadFile(ConfigPath()), before);
  // Dismissing keeps SuggestedAt, and this alone stops the next backup from suggesting again.
  ASSERT_FALSE(app->DismissPolicyReview().second);
  const std::string dismissed = testutil::ReadFile(ConfigPath());
  AppTestPeer::SuggestPolicy(*app, FullResult(1000, 1min));
  EXPECT_EQ(testutil::ReadFile(ConfigPath()), dismissed);
}

TEST_F(PolicyReviewTest, QuotaLeftFeedsTheRecommendation) {
  // 11000 MB of quota, none used: a 10 GiB backup is past the 90 % mark, so weekly.
  Configure("  status: completed\n", SQLItem("db"), "  quota_mb: 11000\n");
  auto app = MustNew();
  ASSERT_TRUE(app);
  // 10 GiB is 10240 MB, while 90 % of 11000 MB is 9900.
  AppTestPeer::SuggestPolicy(*app, FullResult(int64_t{10} << 30, 30min));
  EXPECT_EQ(app->Cfg().Onboarding.PolicyReview.FullSchedule,
            onboarding::RecommendPolicy(int64_t{10} << 30, 30min, 11000).FullSchedule);
  // Without this the test would pass even if the quota were ignored and both recommendations
  // agreed.
  EXPECT_NE(app->Cfg().Onboarding.PolicyReview.FullSchedule,
            onboarding::RecommendPolicy(int64_t{10} << 30, 30min, -1).FullSchedule);
}

// The file source sits between the two database sources, so the loop in ApplyPolicyReview must
// skip it and still reach db2.
TEST_F(PolicyReviewTest, ApplyRewritesEverySQLSourceOnce) {
  Configure(Pending(), SQLItem("db1") + FileItem() + SQLItem("db2"));
  auto app = MustNew();
  ASSERT_TRUE(app);
  auto [view, err] = app->ApplyPolicyReview();
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(view.Pending);
  EXPECT_TRUE(view.Resolved);
  EXPECT_EQ(view.ResolvedAs, "applied");
  // The view is built after the reload, so it already shows the applied plan as the current one,
  // without the blank differential.
  EXPECT_EQ(view.CurrentFullSchedule, "0 19 */3 * *");
  EXPECT_THAT(view.CurrentIncrSchedules, ElementsAre("30 10 * * *", "0 16 * * *"));

  auto file = config::Load(ConfigPath());
  ASSERT_TRUE(file.has_value());
  for (int i : {0, 2}) {
    const config::SourceItem& s = file->Source.Items[i];
    SCOPED_TRACE(s.Name);
    EXPECT_EQ(s.Schedule, "0 19 */3 * *");
    // The blank entry stays in IncrSchedules but not in ScheduleItems, hence three items there:
    // one full and two differentials.
    EXPECT_THAT(s.IncrSchedules, ElementsAre("30 10 * * *", "  ", "0 16 * * *"));
    EXPECT_EQ(s.IncrSchedule, "30 10 * * *");
    ASSERT_EQ(s.ScheduleItems.size(), 3u);
    EXPECT_EQ(s.ScheduleItems[0].Time, "0 19 */3 * *");
    EXPECT_EQ(s.ScheduleItems[0].Type, "full");
    EXPECT_EQ(s.ScheduleItems[1].Time, "30 10 * * *");
    EXPECT_EQ(s.ScheduleItems[2].Time, "0 16 * * *");
    EXPECT_EQ(s.ScheduleItems[2].Type, "incremental");
  }
  EXPECT_EQ(file->Source.Items[1].Schedule, "0 5 * * *");
  EXPECT_TRUE(file->Source.Items[1].ScheduleItems.empty());
  auto audits = PolicyAudits(*app);
  ASSERT_FALSE(audits.empty());
  EXPECT_EQ(audits[0].Detail, "应用首次全量后的策略建议，更新 2 个数据源的计划");

  // Applied is final: apply fails, dismiss is a quiet no-op.
  const std::string after = testutil::ReadFile(ConfigPath());
  // The refusal still returns the view, here with the earlier outcome.
  auto again = app->ApplyPolicyReview();
  EXPECT_EQ(again.second.message(), "当前没有待处理的策略建议");
  EXPECT_EQ(again.first.ResolvedAs, "applied");
  auto dismiss = app->DismissPolicyReview();
  EXPECT_FALSE(dismiss.second);
  EXPECT_EQ(dismiss.first.ResolvedAs, "applied");
  EXPECT_EQ(testutil::ReadFile(ConfigPath()), after);
}

// The three refusals of ApplyPolicyReview return before ApplyConfigEdit, so neither the file nor
// the audit log changes.
TEST_F(PolicyReviewTest, RefusalsLeaveTheSuggestionPending) {
  // offered: the view shows the suggestion as pending.
  struct Case {
    std::string name, onboarding, items, error;
    bool offered;
  } cases[] = {
      {"no SQL Server source", Pending(), FileItem(), "没有可应用建议的数据库数据源", false},
      {"blank full schedule",
       "  status: completed\n  policy_review:\n    suggested_at: \"2026-03-01T12:00:00+08:00\"\n"
       "    full_schedule: \"  \"\n",
       SQLItem("db"), "策略建议缺少全量备份时间", true},
      {"nothing suggested", "  status: completed\n", SQLItem("db"), "当前没有待处理的策略建议",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.onboarding, c.items);
    auto app = MustNew();
    ASSERT_TRUE(app);
    const std::string before = testutil::ReadFile(ConfigPath());
    auto [view, err] = app->ApplyPolicyReview();
    EXPECT_EQ(err.message(), c.error);
    EXPECT_FALSE(view.Resolved);
    // With file sources only, the suggestion stays stored as pending while the view doesn't offer
    // it.
    EXPECT_EQ(view.Pending, c.offered);
    EXPECT_EQ(testutil::ReadFile(ConfigPath()), before);
    EXPECT_TRUE(PolicyAudits(*app).empty());
  }
}

// Dismissing changes the review's state and no source, so the view still shows the plan from
// SQLItem.
TEST_F(PolicyReviewTest, DismissKeepsThePlans) {
  Configure(Pending(), SQLItem("db"));
  auto app = MustNew();
  ASSERT_TRUE(app);
  auto [view, err] = app->DismissPolicyReview();
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(view.Resolved);
  EXPECT_EQ(view.ResolvedAs, "dismissed");
  EXPECT_EQ(view.CurrentFullSchedule, "0 4 * * *");
  auto file = config::Load(ConfigPath());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->Source.Items[0].Schedule, "0 4 * * *");
  EXPECT_EQ(file->Onboarding.PolicyReview.ResolvedAs, "dismissed");
  auto audits = PolicyAudits(*app);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Detail, "忽略首次全量后的策略建议，保留现有计划");
  // A dismissed suggestion can't be applied later.
  EXPECT_EQ(app->ApplyPolicyReview().second.message(), "当前没有待处理的策略建议");
}

}  // namespace
}  // namespace brennix::app
