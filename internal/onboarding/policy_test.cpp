/*
 * Pins the policy choice, the preflight summary and the redaction with tables of inputs and
 * expected results. The policy rows sit on and just beside each limit, so a changed comparison or
 * constant shows up as a single named row. Whole JSON texts are compared as strings, which also
 * fixes the order of the keys and the Chinese wording. The tests share no state; each builds its
 * own input, with the Check helper supplying the preflight checks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "internal/onboarding/onboarding.h"

namespace brennix::onboarding {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Declared again because the constant in policy.cpp has internal linkage.
constexpr int64_t kGiB = int64_t{1} << 30;
// Any negative value would do; it turns off both quota tests.
constexpr int64_t kNoQuota = -1;

// Compares only the chosen mode; the contents of the three policies are covered by the next test.
TEST(RecommendPolicy, Boundaries) {
  struct Case {
    const char* name;
    int64_t size;
    // Rows such as 1h + 1ns convert implicitly, which std::chrono allows only if base::Duration
    // can hold them without loss.
    base::Duration duration;
    int64_t quota_mb;
    std::string_view mode;
  };
  // 10 GiB, which is also exactly the 80 % limit of a 12,800 MB quota: 12,800 × 83,886,080 ÷ 100.
  constexpr int64_t k10GiB = 10'737'418'240;
  // Limits are inclusive, so each exact value is paired with one just above it: 20 GiB at one hour
  // is daily, while one more byte or one more nanosecond gives every three days. The quota rows
  // keep size and duration fixed at 10 GiB and 30 minutes, so only the quota decides the mode.
  const std::vector<Case> cases = {
      {"small and quick", 10 * kGiB, 30min, kNoQuota, kModeDaily},
      {"exactly 20 GiB is not large", 20 * kGiB, 1h, kNoQuota, kModeDaily},
      {"one byte over 20 GiB", 20 * kGiB + 1, 1h, kNoQuota, kModeEvery3Days},
      {"just over an hour", 10 * kGiB, 1h + 1ns, kNoQuota, kModeEvery3Days},
      {"large, two hours", 30 * kGiB, 2h, kNoQuota, kModeEvery3Days},
      {"large, no duration", 30 * kGiB, 0s, kNoQuota, kModeWeekly},
      {"large, negative duration", 30 * kGiB, -5s, kNoQuota, kModeWeekly},
      {"small, no duration", 10 * kGiB, 0s, kNoQuota, kModeDaily},
      {"exactly 200 GiB", 200 * kGiB, 3h, kNoQuota, kModeEvery3Days},
      {"one byte over 200 GiB", 200 * kGiB + 1, 3h, kNoQuota, kModeWeekly},
      {"just over three hours", 30 * kGiB, 3h + 1ns, kNoQuota, kModeWeekly},
      {"250 GiB in an hour", 250 * kGiB, 1h, kNoQuota, kModeWeekly},
      {"negative size", -1, 30min, kNoQuota, kModeWeekly},
      {"empty", 0, 0s, kNoQuota, kModeDaily},
      // 80 % limit 11,744,051,200 bytes
      {"quota 14000 MB", k10GiB, 30min, 14'000, kModeDaily},
      // 80 % limit 10,066,329,600; 90 % limit 11,324,620,800
      {"quota 12000 MB", k10GiB, 30min, 12'000, kModeEvery3Days},
      // 90 % limit 10,380,902,400
      {"quota 11000 MB", k10GiB, 30min, 11'000, kModeWeekly},
      // 12800 MB: 80 % limit 10,737,418,240, the size exactly
      {"size at the 80 % limit", k10GiB, 30min, 12'800, kModeDaily},
      {"no quota left", 1, 30min, 0, kModeWeekly},
      {"nothing to store, no quota left", 0, 30min, 0, kModeDaily},
      // A quota whose limit does not fit 64 bits leaves room for anything.
      {"huge quota", 10 * kGiB, 30min, std::numeric_limits<int64_t>::max(), kModeDaily},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, since the expectation alone would not tell which
    // row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RecommendPolicy(c.size, c.duration, c.quota_mb).FullMode, c.mode);
  }
}

// Reaches each policy through RecommendPolicy, as the functions that build them are not visible
// outside policy.cpp.
TEST(RecommendPolicy, TablesAndJson) {
  BackupPolicyRecommendation daily = RecommendPolicy(kGiB, 10min, kNoQuota);
  nlohmann::ordered_json j = daily;
  // A string comparison rather than one of JSON values, so key order counts as well.
  EXPECT_EQ(j.dump(),
            R"({"fullMode":"daily","fullSchedule":"0 19 * * *","fullScheduleText":"每日 19:00",)"
            R"("incrementalSchedules":["30 10 * * *","0 16 * * *"],)"
            R"("incrementalScheduleText":"每日 10:30、16:00","compress":true,"encrypt":true,)"
            R"("skipIfUnchanged":true,"summary":"每日 19:00 全量，10:30 和 16:00 差异，)"
            R"(适合白天工作、中午低变化的数据库。"})");

  // 30 GiB is over the 20 GiB limit for daily, and two hours is within the three allowed here.
  BackupPolicyRecommendation every3 = RecommendPolicy(30 * kGiB, 2h, kNoQuota);
  EXPECT_EQ(every3.FullSchedule, "0 19 */3 * *");
  EXPECT_EQ(every3.FullScheduleText, "每三天 19:00");
  EXPECT_THAT(every3.IncrementalSchedules, ElementsAre("30 10 * * *", "0 16 * * *", "0 22 * * *"));
  EXPECT_EQ(every3.IncrementalScheduleText, "每日 10:30、16:00、22:00");
  EXPECT_EQ(every3.Summary, "每三天 19:00 全量，每日 10:30、16:00、22:00 差异，降低大库全量压力。");

  // An unknown size is enough to reach the weekly policy, even without a quota.
  BackupPolicyRecommendation weekly = RecommendPolicy(-1, 0s, kNoQuota);
  EXPECT_EQ(weekly.FullSchedule, "0 19 * * 0");
  EXPECT_EQ(weekly.FullScheduleText, "每周日 19:00");
  // Weekly and every-three-days share their differential times, so a change to one of them alone
  // fails here.
  EXPECT_EQ(weekly.IncrementalSchedules, every3.IncrementalSchedules);
  EXPECT_EQ(weekly.IncrementalScheduleText, every3.IncrementalScheduleText);
  EXPECT_EQ(weekly.Summary,
            "每周日 19:00 全量，每日 10:30、16:00、22:00 差异，适合耗时较长或空间压力大的数据库。");
  EXPECT_TRUE(weekly.Compress && weekly.Encrypt && weekly.SkipIfUnchanged);
}

// Builds a check with fixed code and name, leaving Detail and Action empty; the summary may be
// omitted because most rows only look at the status.
PreflightCheck Check(std::string status, std::string summary = "") {
  PreflightCheck c;
  c.Code = "c";
  c.Name = "n";
  c.Status = std::move(status);
  c.Summary = std::move(summary);
  return c;
}

// Covers both orders of warning and fail, to show that a later warning does not soften an earlier
// fail. An empty list fails with all three counts at zero.
TEST(SummarizePreflight, Table) {
  struct Case {
    const char* name;
    std::vector<PreflightCheck> checks;
    std::string_view status;
    bool can_continue;
    int pass, warning, fail;
  };
  const std::vector<Case> cases = {
      {"all pass", {Check("pass"), Check("pass")}, PreflightPass, true, 2, 0, 0},
      {"a warning",
       {Check("pass"), Check("warning"), Check("pass")},
       PreflightWarning,
       true,
       2,
       1,
       0},
      {"warning then fail", {Check("warning"), Check("fail")}, PreflightFail, false, 0, 1, 1},
      {"fail then warning", {Check("fail"), Check("warning")}, PreflightFail, false, 0, 1, 1},
      {"none", {}, PreflightFail, false, 0, 0, 0},
      {"invalid status", {Check("pass"), Check("ok")}, PreflightFail, false, 1, 0, 1},
      {"status in capitals", {Check("PASS")}, PreflightFail, false, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreflightSummary s = SummarizePreflight(c.checks);
    EXPECT_EQ(s.Status, c.status);
    EXPECT_EQ(s.CanContinue, c.can_continue);
    EXPECT_EQ(s.PassCount, c.pass);
    EXPECT_EQ(s.WarningCount, c.warning);
    EXPECT_EQ(s.FailCount, c.fail);
    // A check with an invalid status is rewritten, not dropped, so the length stays the same.
    EXPECT_EQ(s.Checks.size(), c.checks.size());
  }
}

// The three inputs differ in their summaries: empty, filled and blank. The empty and the blank one
// receive the standard text, while the filled one is kept although its status changes.
TEST(SummarizePreflight, InvalidStatusBecomesFailOnTheCopy) {
  std::vector<PreflightCheck> checks = {Check("ok"), Check("unknown", "磁盘空间充足"),
                                        Check("", "  ")};
  PreflightSummary s = SummarizePreflight(checks);
  EXPECT_EQ(s.Checks[0].Status, "fail");
  EXPECT_EQ(s.Checks[0].Summary, "检查返回了无效状态");
  EXPECT_EQ(s.Checks[1].Status, "fail");
  EXPECT_EQ(s.Checks[1].Summary, "磁盘空间充足");
  EXPECT_EQ(s.Checks[2].Summary, "检查返回了无效状态");
  EXPECT_EQ(checks[0].Status, "ok");  // the caller's list is left alone

  PreflightCheck disk = Check("warning", "s");
  disk.Code = "disk";
  disk.Name = "磁盘";
  disk.Action = "清理";
  // Detail was not set, so no "detail" key may appear, while "action" does. The conversion to JSON
  // goes through to_json for the summary and again for each check.
  nlohmann::ordered_json j = SummarizePreflight({disk});
  EXPECT_EQ(j.dump(), R"({"status":"warning","canContinue":true,"passCount":0,"warningCount":1,)"
                      R"("failCount":0,"checks":[{"code":"disk","name":"磁盘","status":"warning",)"
                      R"("summary":"s","action":"清理"}]})");
}

// Each row passes its whole secret list in one call, so effects between secrets are covered too.
TEST(RedactPreflightText, EverySecretEveryOccurrence) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  };
  // In the row " pw" the leading space belongs to the secret and disappears with it, giving x[已隐藏]
  // y[已隐藏]. In the last row "abc" is replaced first, after which "bcd" no longer occurs and the d
  // remains.
  const std::vector<Case> cases = {
      {"several in one text",
       "login sa/P@ss1 failed; retry with P@ss1 and key AKID9",
       {"P@ss1", "AKID9"},
       "login sa/[已隐藏] failed; retry with [已隐藏] and key [已隐藏]"},
      {"blank secrets change nothing", "a b  c", {"", " ", "\t"}, "a b  c"},
      {"other letter case stays", "Secret secret", {"SECRET"}, "Secret secret"},
      {"untrimmed secret matched as given", "x pw y pw", {" pw"}, "x[已隐藏] y[已隐藏]"},
      {"no secrets", "plain", {}, "plain"},
      {"in list order", "abcd", {"abc", "bcd"}, "[已隐藏]d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactPreflightText(c.text, c.secrets), c.want);
  }
}

}  // namespace
}  // namespace brennix::onboarding
