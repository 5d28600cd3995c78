// The schedule review: after the first measured full backup the backend recommends again from the
// measured size and duration and keeps the suggestion in the configuration until the user applies
// it to every SQL Server source or keeps the current plan. The suggestion is made at most once.
#include "internal/app/policy_review.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "internal/app/app.h"
#include "internal/base/strings.h"
#include "internal/config/schedule.h"
#include "internal/logger/logger.h"
#include "internal/onboarding/onboarding.h"

namespace brennix::app {

namespace {

constexpr const char* kAuditAction = "config";
constexpr const char* kAuditTarget = "policy-review";

int64_t Millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// ordered_json keeps the keys in the order given here, where plain nlohmann::json would sort them.
// The key names are written out, so renaming a field leaves the output as it was.
nlohmann::ordered_json ToJSON(const PolicyReviewView& v) {
  return nlohmann::ordered_json{
      {"pending", v.Pending},
      {"suggestedAt", v.SuggestedAt},
      {"sizeBytes", v.SizeBytes},
      {"sizeText", v.SizeText},
      {"fullDurationText", v.FullDurationText},
      {"uploadDurationText", v.UploadDurationText},
      {"currentFullSchedule", v.CurrentFullSchedule},
      {"suggestedFullSchedule", v.SuggestedFullSchedule},
      {"currentIncrSchedules", v.CurrentIncrSchedules},
      {"suggestedIncrSchedules", v.SuggestedIncrSchedules},
      {"summary", v.Summary},
      {"resolved", v.Resolved},
      {"resolvedAs", v.ResolvedAs},
  };
}

// SuggestedAt is the once-only mark: applying and dismissing set Resolved but leave it filled, so
// a settled suggestion still blocks a new one. Statuses other than "pending", such as "skipped",
// pass.
bool policyReviewAllowed(const config::Config& c) {
  return base::TrimSpace(c.Onboarding.Status) != "pending" &&
         base::TrimSpace(c.Onboarding.PolicyReview.SuggestedAt).empty();
}

bool hasSQLServerSource(const config::Config& c) {
  return std::any_of(c.Source.Items.begin(), c.Source.Items.end(),
                     [](const config::SourceItem& item) { return item.Type == "sqlserver"; });
}

std::pair<std::string, std::vector<std::string>> currentSourceSchedules(const config::Config& c) {
  for (const auto& item : c.Source.Items) {
    if (item.Type != "sqlserver") continue;
    return {item.FullScheduleExpression(),
            splitScheduleExpression(item.IncrementalScheduleExpression())};
  }
  return {};
}

std::vector<std::string> splitScheduleExpression(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& piece : base::Split(base::TrimSpace(text), ";")) {
    std::string p = base::TrimSpace(piece);
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

// The unit is chosen from the exact byte count before rounding, so 1073741823 is still below the
// GB limit and prints as "1024.0 MB". GB is the largest unit.
std::string humanizeBytes(int64_t bytes) {
  if (bytes <= 0) return "-";
  if (bytes < 1024) return fmt::format("{} B", bytes);
  const double b = static_cast<double>(bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB", b / 1024);
  if (bytes < 1073741824) return fmt::format("{:.1f} MB", b / 1048576);
  return fmt::format("{:.2f} GB", b / 1073741824);
}

// Seconds are cut by integer division, so 999 ms gives "0 秒", while minutes and hours are rounded
// to one decimal: 9000000 / 3600000 gives "2.5 小时".
std::string humanizeDurationMS(int64_t ms) {
  if (ms <= 0) return "-";
  if (ms < 60000) return fmt::format("{} 秒", ms / 1000);
  const double m = static_cast<double>(ms);
  if (ms < 3600000) return fmt::format("{:.1f} 分钟", m / 60000);
  return fmt::format("{:.1f} 小时", m / 3600000);
}

// Works from one configuration snapshot: checks it, computes the recommendation from the measured
// backup and saves it through ApplyConfigEdit, which also reloads the running parts. Source
// schedules stay untouched until ApplyPolicyReview.
void App::maybeSuggestPolicyAfterFullBackup(const backup::BackupResult* result) {
  try {
    // The suggestion is a database schedule measured on a database backup: a directory's
    // backup says nothing about it, and without a database source nothing could take it.
    if (result == nullptr || result->TotalBytes <= 0 || result->Status != "success" ||
        result->Type != "full" || result->SourceType != "sqlserver") {
      return;
    }
    const config::Config before = Cfg();
    if (!policyReviewAllowed(before) || !hasSQLServerSource(before)) return;

    base::Duration d = result->CompletedAt - result->StartedAt;
    // A clock set back during the backup would make the duration negative; zero is used then,
    // which the summary shows as "-".
    if (d < base::Duration::zero()) d = base::Duration::zero();
    // -1 stands for no quota set. With a quota of 11000 MB and 1000 MB used, 10000 is passed on.
    const int64_t quota_left =
        before.Storage.QuotaMB >= 1 ? before.Storage.QuotaMB - before.Storage.StorageUsedMB : -1;
    const onboarding::BackupPolicyRecommendation rec =
        onboarding::RecommendPolicy(result->TotalBytes, d, quota_left);

    config::PolicyReviewConfig review;
    review.SuggestedAt = trustedNow().FormatRFC3339();
    review.SizeBytes = result->TotalBytes;
    review.FullDurationMs = Millis(d);
    review.UploadDurationMs = Millis(result->UploadDuration);
    review.FullSchedule = rec.FullSchedule;
    review.IncrementalSchedules = rec.IncrementalSchedules;
    review.Summary =
        fmt::format("{} 本次全量包 {}，全量耗时 {}，其中传输耗时 {}。", rec.Summary,
                    humanizeBytes(review.SizeBytes), humanizeDurationMS(review.FullDurationMs),
                    humanizeDurationMS(review.UploadDurationMs));

    config::Config edited = before;
    edited.Onboarding.PolicyReview = review;
    // On failure the running configuration keeps its blank SuggestedAt, so a later full backup can
    // make the suggestion after all.
    if (auto err = ApplyConfigEdit(&before, &edited)) {
      logger::Warn("保存首次全量后的策略建议失败: %v", err);
      return;
    }
    logger::Info("已生成首次全量后的策略再建议: %s", review.Summary);
    RecordOperation(kAuditAction, kAuditTarget, "按首次全量实测数据生成策略建议: " + review.Summary,
                    "success");
  } catch (const std::exception& e) {
    logger::Warn("生成首次全量后的策略建议异常: %v", e.what());
  } catch (...) {
    logger::Warn("生成首次全量后的策略建议异常: %v", "unknown");
  }
}

// The suggestion and the current schedules come from the same configuration copy, so the view
// can't mix the states before and after a reload.
PolicyReviewView App::GetPolicyReview() const {
  const config::Config c = Cfg();
  const config::PolicyReviewConfig& r = c.Onboarding.PolicyReview;
  PolicyReviewView v;
  // Without a database source a stored suggestion (an earlier version made one from a
  // directory's backup) is not offered: applying it could only fail.
  v.Pending = r.Pending() && hasSQLServerSource(c);
  v.SuggestedAt = r.SuggestedAt;
  v.SizeBytes = r.SizeBytes;
  v.SizeText = humanizeBytes(r.SizeBytes);
  v.FullDurationText = humanizeDurationMS(r.FullDurationMs);
  v.UploadDurationText = humanizeDurationMS(r.UploadDurationMs);
  v.SuggestedFullSchedule = r.FullSchedule;
  v.SuggestedIncrSchedules = r.IncrementalSchedules;
  v.Summary = r.Summary;
  v.Resolved = r.Resolved;
  v.ResolvedAs = r.ResolvedAs;
  auto [full, incr] = currentSourceSchedules(c);
  // Without a full expression the differentials are left out as well.
  if (!full.empty()) {
    v.CurrentFullSchedule = std::move(full);
    v.CurrentIncrSchedules = std::move(incr);
  }
  return v;
}

// Refuses before anything is written when nothing is pending, the full schedule is blank or there
// is no database source; the suggestion then stays as it was. The schedules and the resolved mark
// go out in one edit, so one is not saved without the other.
std::pair<PolicyReviewView, base::Error> App::ApplyPolicyReview() {
  const config::Config before = Cfg();
  const config::PolicyReviewConfig& review = before.Onboarding.PolicyReview;
  if (!review.Pending()) {
    return {GetPolicyReview(), base::Error::New("当前没有待处理的策略建议")};
  }
  const std::string full = base::TrimSpace(review.FullSchedule);
  if (full.empty()) return {GetPolicyReview(), base::Error::New("策略建议缺少全量备份时间")};

  config::Config edited = before;
  int changed = 0;
  for (auto& item : edited.Source.Items) {
    if (item.Type != "sqlserver") continue;
    // The old plan is replaced, not extended. With differentials "30 10 * * *", "  " and "0 16 * *
    // *" the list gets three entries: the full one and two differentials, the blank being dropped.
    item.ScheduleItems = {{full, std::string(config::kBackupTypeFull)}};
    for (const auto& s : review.IncrementalSchedules) {
      std::string t = base::TrimSpace(s);
      if (!t.empty()) {
        item.ScheduleItems.push_back({std::move(t), std::string(config::kBackupTypeIncremental)});
      }
    }
    item.Schedule = full;
    // Unlike ScheduleItems, this takes the suggested list as stored, blanks included.
    item.IncrSchedules = review.IncrementalSchedules;
    item.IncrSchedule = review.IncrementalSchedules.empty() ? "" : review.IncrementalSchedules[0];
    ++changed;
  }
  if (changed == 0) return {GetPolicyReview(), base::Error::New("没有可应用建议的数据库数据源")};

  edited.Onboarding.PolicyReview.Resolved = true;
  edited.Onboarding.PolicyReview.ResolvedAs = "applied";
  base::Error err = ApplyConfigEdit(&before, &edited);
  if (!err) {
    RecordOperation(kAuditAction, kAuditTarget,
                    fmt::format("应用首次全量后的策略建议，更新 {} 个数据源的计划", changed),
                    "success");
  }
  // Read again after the edit: on success the view shows the new plan and the resolved mark, on
  // failure the suggestion still pending.
  return {GetPolicyReview(), err};
}

std::pair<PolicyReviewView, base::Error> App::DismissPolicyReview() {
  const config::Config before = Cfg();
  // Nothing to dismiss counts as success and writes nothing. The stored state is tested, not the
  // view's, so a suggestion that is hidden for want of a database source can still be dismissed.
  if (!before.Onboarding.PolicyReview.Pending()) return {GetPolicyReview(), {}};
  config::Config edited = before;
  edited.Onboarding.PolicyReview.Resolved = true;
  edited.Onboarding.PolicyReview.ResolvedAs = "dismissed";
  base::Error err = ApplyConfigEdit(&before, &edited);
  if (!err) {
    RecordOperation(kAuditAction, kAuditTarget, "忽略首次全量后的策略建议，保留现有计划",
                    "success");
  }
  return {GetPolicyReview(), err};
}

}  // namespace brennix::app
