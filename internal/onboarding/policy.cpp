// The recommended backup policy and the preflight summary and redaction.
#include <chrono>
#include <limits>

#include "internal/base/strings.h"
#include "internal/onboarding/onboarding.h"

namespace brennix::onboarding {

namespace {

// 20 × kGiB is 21,474,836,480, well past 32 bits, so the shift starts from an int64_t one.
constexpr int64_t kGiB = int64_t{1} << 30;
// Unsigned, because RecommendPolicy compares it with the size cast to uint64_t.
constexpr uint64_t kLargeSize = 20 * kGiB;
// Signed, because it is compared with the uncast size, after negative sizes have been ruled out.
constexpr int64_t kEvery3DaysMaxSize = 200 * kGiB;
// 80 % and 90 % of one megabyte, times 100, so that the limit is quota × this ÷ 100.
constexpr int64_t kQuota80PerMB = 83'886'080;
constexpr int64_t kQuota90PerMB = 94'371'840;

constexpr char kCleared[] = "[已隐藏]";

// quota_mb × per_mb ÷ 100 in integers, held at the largest value where the product would not
// fit: such a quota leaves room for any size.
int64_t QuotaLimit(int64_t quota_mb, int64_t per_mb) {
  // Tested by division, before the product is formed, because signed overflow is undefined
  // behaviour. With kQuota80PerMB the largest quota still multiplied is 109,951,162,777 MB. The
  // test expects a quota that is not negative, which RecommendPolicy ensures by asking only when
  // there is one.
  if (quota_mb > std::numeric_limits<int64_t>::max() / per_mb) {
    return std::numeric_limits<int64_t>::max();
  }
  // Multiplying first keeps the fraction: 83,886,080 ÷ 100 alone would lose 0.8 byte per megabyte.
  // 14,000 MB gives 11,744,051,200 bytes.
  return quota_mb * per_mb / 100;
}

BackupPolicyRecommendation Daily() {
  // The hours stand in the cron texts, in the display texts and again in Summary, so a changed
  // time has to be changed in all three.
  return {.FullMode = std::string(kModeDaily),
          .FullSchedule = "0 19 * * *",
          .FullScheduleText = "每日 19:00",
          .IncrementalSchedules = {"30 10 * * *", "0 16 * * *"},
          .IncrementalScheduleText = "每日 10:30、16:00",
          .Compress = true,
          .Encrypt = true,
          .SkipIfUnchanged = true,
          .Summary = "每日 19:00 全量，10:30 和 16:00 差异，适合白天工作、中午低变化的数据库。"};
}

BackupPolicyRecommendation Every3Days() {
  return {.FullMode = std::string(kModeEvery3Days),
          .FullSchedule = "0 19 */3 * *",
          .FullScheduleText = "每三天 19:00",
          .IncrementalSchedules = {"30 10 * * *", "0 16 * * *", "0 22 * * *"},
          .IncrementalScheduleText = "每日 10:30、16:00、22:00",
          .Compress = true,
          .Encrypt = true,
          .SkipIfUnchanged = true,
          .Summary = "每三天 19:00 全量，每日 10:30、16:00、22:00 差异，降低大库全量压力。"};
}

// The last cron field, 0, is Sunday and has to agree with 每周日 in the texts.
BackupPolicyRecommendation Weekly() {
  return {
      .FullMode = std::string(kModeWeekly),
      .FullSchedule = "0 19 * * 0",
      .FullScheduleText = "每周日 19:00",
      .IncrementalSchedules = {"30 10 * * *", "0 16 * * *", "0 22 * * *"},
      .IncrementalScheduleText = "每日 10:30、16:00、22:00",
      .Compress = true,
      .Encrypt = true,
      .SkipIfUnchanged = true,
      .Summary =
          "每周日 19:00 全量，每日 10:30、16:00、22:00 差异，适合耗时较长或空间压力大的数据库。"};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const BackupPolicyRecommendation& r) {
  // ordered_json writes keys in the order they are first assigned, so moving a line below changes
  // the output text.
  j = nlohmann::ordered_json::object();
  j["fullMode"] = r.FullMode;
  j["fullSchedule"] = r.FullSchedule;
  j["fullScheduleText"] = r.FullScheduleText;
  j["incrementalSchedules"] = r.IncrementalSchedules;
  j["incrementalScheduleText"] = r.IncrementalScheduleText;
  j["compress"] = r.Compress;
  j["encrypt"] = r.Encrypt;
  j["skipIfUnchanged"] = r.SkipIfUnchanged;
  j["summary"] = r.Summary;
}

// Tries the policies from the most frequent full backup to the rarest and returns the first whose
// limits all hold; Weekly has no conditions and takes whatever is left.
BackupPolicyRecommendation RecommendPolicy(int64_t size_bytes, base::Duration full_duration,
                                           int64_t remaining_quota_mb) {
  using std::chrono::hours;
  // A negative quota means that none is known and switches both quota tests off. Zero is a real
  // quota with a limit of 0 bytes, which only an empty database fits.
  const bool has_quota = remaining_quota_mb >= 0;
  // A negative size wraps to a huge one: nothing is known, so it is not small.
  const bool large = static_cast<uint64_t>(size_bytes) > kLargeSize;
  const bool fits80 = !has_quota || size_bytes <= QuotaLimit(remaining_quota_mb, kQuota80PerMB);
  // Between the two limits Daily is refused but Every3Days is still possible. At 12,000 MB they
  // are 10,066,329,600 and 11,324,620,800 bytes, and 10 GiB (10,737,418,240) lies between them.
  const bool fits90 = !has_quota || size_bytes <= QuotaLimit(remaining_quota_mb, kQuota90PerMB);

  // A duration of zero or less passes here, so a small database without a measured time still gets
  // Daily.
  if (!large && full_duration <= hours(1) && fits80) return Daily();
  // The lower bounds matter: a size of -1 would otherwise pass the signed comparison, and a
  // duration of 0 would pass as under three hours.
  if (size_bytes >= 0 && size_bytes <= kEvery3DaysMaxSize && full_duration > base::Duration(0) &&
      full_duration <= hours(3) && fits90) {
    return Every3Days();
  }
  return Weekly();
}

void to_json(nlohmann::ordered_json& j, const PreflightCheck& c) {
  j = nlohmann::ordered_json::object();
  j["code"] = c.Code;
  j["name"] = c.Name;
  j["status"] = c.Status;
  j["summary"] = c.Summary;
  // Detail and Action are left out when empty, so a reader must not expect the keys to be present.
  if (!c.Detail.empty()) j["detail"] = c.Detail;
  if (!c.Action.empty()) j["action"] = c.Action;
}

void to_json(nlohmann::ordered_json& j, const PreflightSummary& s) {
  j = nlohmann::ordered_json::object();
  j["status"] = s.Status;
  j["canContinue"] = s.CanContinue;
  j["passCount"] = s.PassCount;
  j["warningCount"] = s.WarningCount;
  j["failCount"] = s.FailCount;
  // Set before the loop so that a summary without checks yields [] and not a missing key.
  j["checks"] = nlohmann::ordered_json::array();
  for (const PreflightCheck& c : s.Checks) j["checks"].push_back(c);
}

// Works on a copy of the checks, since unknown statuses are rewritten in it. The overall status
// only moves from pass to warning to fail, so the order of the checks does not affect it.
PreflightSummary SummarizePreflight(const std::vector<PreflightCheck>& checks) {
  PreflightSummary out;
  out.Status = std::string(PreflightPass);
  out.Checks = checks;
  for (PreflightCheck& c : out.Checks) {
    if (c.Status == PreflightPass) {
      out.PassCount++;
    } else if (c.Status == PreflightWarning) {
      out.WarningCount++;
      // Raised only from pass; a fail seen earlier must not be lowered to a warning.
      if (out.Status == PreflightPass) out.Status = std::string(PreflightWarning);
    } else {
      // The match is exact, so "PASS" or "ok" lands here and counts as a fail. The status is
      // rewritten to keep the list in step with FailCount, and a summary that has text is kept.
      if (c.Status != PreflightFail) {
        c.Status = std::string(PreflightFail);
        if (base::TrimSpace(c.Summary).empty()) c.Summary = "检查返回了无效状态";
      }
      out.FailCount++;
      out.Status = std::string(PreflightFail);
    }
  }
  // Without this an empty list would keep the initial pass.
  if (out.Checks.empty()) out.Status = std::string(PreflightFail);
  out.CanContinue = !out.Checks.empty() && out.FailCount == 0;
  return out;
}

std::string RedactPreflightText(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    // An empty or blank secret is skipped; a single space, for instance, would otherwise replace
    // each space in the text.
    if (base::TrimSpace(secret).empty()) continue;
    // Matches the secret untrimmed and by exact letter case, on the result of the replacements
    // before it, so the order of the list can matter.
    out = base::ReplaceAll(out, secret, kCleared);
  }
  return out;
}

}  // namespace brennix::onboarding
