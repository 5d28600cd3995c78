// Schedules of a backup source: one plan of typed cron entries from the four schedule keys that
// different versions wrote, and from it one ";"-joined expression text per backup type. Pure
// functions; none checks that an expression is valid cron (the scheduler does).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"

namespace brennix::config {

inline constexpr std::string_view kBackupTypeFull = "full";
inline constexpr std::string_view kBackupTypeIncremental = "incremental";
inline constexpr std::string_view kBackupTypeLog = "log";

// The one mapping of backup-type words: "log", "trn", "transactionlog", "transaction_log" give
// "log"; "diff", "incr", "incremental", "differential" give "incremental"; anything else "full".
// The word is trimmed and compared without regard to case.
std::string NormalizeBackupType(std::string_view word);

// The times of the plan entries whose type is exactly `type`, in plan order, joined with ";".
std::string joinScheduleExpressions(const std::vector<ScheduleItem>& plan, std::string_view type);

}  // namespace brennix::config
