#include "internal/config/schedule.h"

#include <set>

#include "internal/base/strings.h"

namespace brennix::config {

std::string NormalizeBackupType(std::string_view word) {
  std::string w = base::ToLower(base::TrimSpace(word));
  if (w == "log" || w == "trn" || w == "transactionlog" || w == "transaction_log") {
    return std::string(kBackupTypeLog);
  }
  if (w == "diff" || w == "incr" || w == "incremental" || w == "differential") {
    return std::string(kBackupTypeIncremental);
  }
  return std::string(kBackupTypeFull);
}

std::vector<ScheduleItem> SourceItem::SchedulePlan() const {
  std::vector<ScheduleItem> plan;
  // One set for all types: the first entry with a given time wins, whatever its type.
  std::set<std::string, std::less<>> taken;
  auto add = [&](std::string_view time, std::string_view type) {
    std::string t = base::TrimSpace(time);
    if (t.empty() || taken.contains(t)) return;
    taken.insert(t);
    plan.push_back(ScheduleItem{.Time = std::move(t), .Type = std::string(type)});
  };

  if (!ScheduleItems.empty()) {
    for (const auto& item : ScheduleItems) add(item.Time, NormalizeBackupType(item.Type));
    bool has_full = false;
    for (const auto& e : plan) has_full = has_full || e.Type == kBackupTypeFull;
    if (!has_full) add(Schedule, kBackupTypeFull);
    return plan;
  }
  add(Schedule, kBackupTypeFull);
  for (const auto& s : IncrSchedules) add(s, kBackupTypeIncremental);
  add(IncrSchedule, kBackupTypeIncremental);
  return plan;
}

std::string joinScheduleExpressions(const std::vector<ScheduleItem>& plan, std::string_view type) {
  std::string out;
  for (const auto& e : plan) {
    if (e.Type != type) continue;
    if (!out.empty()) out += ';';
    out += e.Time;
  }
  return out;
}

std::string SourceItem::FullScheduleExpression() const {
  return joinScheduleExpressions(SchedulePlan(), kBackupTypeFull);
}

std::string SourceItem::IncrementalScheduleExpression() const {
  return joinScheduleExpressions(SchedulePlan(), kBackupTypeIncremental);
}

std::string SourceItem::LogScheduleExpression() const {
  // Directory sources have no transaction log, whatever their entries say.
  if (Type == "file") return "";
  return joinScheduleExpressions(SchedulePlan(), kBackupTypeLog);
}

}  // namespace brennix::config
