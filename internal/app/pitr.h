// Point-in-time restore of SQL Server databases, the restore-target diagnosis and the integrity
// check: the records the page exchanges and the pure helpers. The App's methods are declared in
// app.h.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/datasource/sqlserver/diagnose.h"
#include "internal/datasource/sqlserver/staging.h"

namespace brennix::app {

using datasource::sqlserver::RelocationTarget;

// What the page asks for; the JSON keys are listed beside the fields.
struct PointInTimeRequest {
  std::string Database;         // "database"
  std::string StopAt;           // "stopAt", local time in one of the parseStopAt layouts
  std::string RestoreTargetID;  // "restoreTargetId"; empty: the only SQL Server source
  bool Replace = false;         // "replace"
  bool Confirm = false;         // "confirm"; required by the execution
  std::string StagingDir;       // "stagingDir"; a share the remote instance can read
  std::string DataDir;          // "dataDir"
  std::string LogDir;           // "logDir"
  std::vector<RelocationTarget> Relocations;  // "relocations"; win over dataDir/logDir
  bool KeepStaging = false;                   // "keepStaging"
};

// One database that can be restored to a point in time.
struct PointInTimeCandidate {
  std::string Database;  // lower case
  std::string FullKey;   // newest full backup
  std::string DiffKey;   // newest differential, or empty
  int LogCount = 0;
  std::string EarliestStopAt;  // RFC 3339, local offset
  std::string LatestStopAt;
};

struct PointInTimePreview {
  std::string Database;
  std::string StopAt;  // "2006-01-02 15:04:05"
  std::string FullBackup;
  std::string DiffBackup;
  std::vector<std::string> LogBackups;
  std::vector<std::string> Steps;
  std::vector<std::string> Warnings;
  bool Blocking = false;
  std::string BlockingReason;
  std::string TargetDisplay;
  bool Remote = false;
  std::string StagingDir;
  std::vector<RelocationTarget> Relocations;
  std::string DataDir;
  std::string LogDir;
};

struct PointInTimeResult {
  std::string Database;
  std::string StopAt;
  int64_t ExecutedSteps = 0;
  int64_t TotalSteps = 0;
  std::vector<std::string> Steps;
  std::string Output;
  std::string Elapsed;  // whole seconds, "1m30s"
  bool Remote = false;
  std::string StagingDir;
};

// The SQL Server backups of the storages, newest first per list.
struct pointInTimeBackupSet {
  std::string database;
  std::vector<std::string> full;
  std::vector<std::string> diffs;
  std::vector<std::string> logs;
};

// The database (lower case) and the kind ("full", "log" or "diff") of a stored SQL Server backup;
// both empty for any other object.
std::pair<std::string, std::string> sqlBackupKindFromKey(std::string_view key);
// The stop time in local time (or at the offset the text carries).
base::Result<base::Time> parseStopAt(std::string_view text);
std::string pointInTimeStepLabel(std::string_view kind);
// "（远程实例，暂存目录 %s）".
std::string pointInTimeRemoteSuffix(std::string_view staging_dir);

// The audit messages of the two checks.
std::string diagnosisResultText(const datasource::sqlserver::RestoreDiagnosis& diagnosis);
std::string integrityResultText(const datasource::sqlserver::IntegrityCheckSummary& summary,
                                const std::string& source_name);
// The first text that is not blank after trimming, else empty.
std::string firstNonEmptyText(const std::vector<std::string>& texts);

}  // namespace brennix::app
