// Point-in-time restore: one full backup, an optional differential backup and a run of
// transaction-log backups, restored statement by statement (NORECOVERY until the last log step,
// which recovers at the stop time). Every file named in a request is a local file that both this
// process and the SQL Server service can read; fetching, decrypting and staging them is the
// caller's work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/datasource/sqlserver/restore_request.h"

namespace brennix::datasource::sqlserver {

using base::Error;
using base::Result;

// "full", "diff" or "log".
using RestoreStepKind = std::string;
inline constexpr std::string_view kRestoreStepFull = "full";
inline constexpr std::string_view kRestoreStepDiff = "diff";
inline constexpr std::string_view kRestoreStepLog = "log";

// "全量备份", "差异备份", "事务日志"; any other kind unchanged.
std::string restoreStepLabel(std::string_view kind);

struct RestoreStep {
  RestoreStepKind Kind;
  std::string FilePath;  // trimmed
  std::string SQL;
  bool Recovery = false;  // only on the last log step

  bool operator==(const RestoreStep&) const = default;
};

struct PointInTimeRestorePlan {
  std::string Database;  // trimmed
  base::Time StopAt;
  std::vector<RestoreStep> Steps;  // in execution order
};

struct PointInTimeRestoreOutcome {
  std::string Database;
  std::string StopAt;  // "2006-01-02 15:04:05"
  int64_t ExecutedSteps = 0;
  int64_t TotalSteps = 0;
  RestoreStepKind FailedStepKind;  // empty unless a step failed
  std::string FailedStepSQL;
  std::string Output;  // decoded tool output of the failed step
};

// The plan of a request; runs nothing. Fails (in English) on a missing database name, full
// backup, stop time or log backup, and on a blank log entry.
Result<PointInTimeRestorePlan> BuildPointInTimeRestorePlan(const RestoreRequest& req);

// The log backups that a restore to stop_at applies, in order of their time (untimed names
// first): every one before the stop time and the first at or after it, which holds it. The list
// holds the logs taken after the plan's base backup; no lower bound is applied here.
std::vector<std::string> SelectLogBackupsForStopAt(const std::vector<std::string>& paths,
                                                   const base::Time& stop_at);

// The local time written into a backup file name ("…_20240102_030405.trn.zip.enc"), or the zero
// time when the name holds none.
base::Time SQLBackupTimestamp(std::string_view name);

// Runs the plan: checks the files, probes the full backup as the instance sees it, then one
// cancellable tool run per step and a final check that the database exists. The outcome is
// absent when the run stopped before the first statement.
struct PointInTimeRestoreResult {
  std::optional<PointInTimeRestoreOutcome> outcome;
  Error err;
};
PointInTimeRestoreResult ExecutePointInTimeRestore(const base::Context& ctx,
                                                   const RestoreRequest& req);

// Fails when the plan is missing or a step's file cannot be examined.
Error validatePointInTimeFiles(const PointInTimeRestorePlan* plan);

std::string buildRestoreLogSQL(std::string_view database, std::string_view path,
                               const base::Time& stop_at, bool recovery);

}  // namespace brennix::datasource::sqlserver
