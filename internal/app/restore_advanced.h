// The backend's option-driven restore of one stored backup: the preview, the restore into a
// folder or into a SQL Server database on this machine over the differential chain, and that
// restore followed by a verification. The App's methods are declared in app.h; the records, the
// pure helpers and the work folder are here, and the UI-bound restore road shares the latter two.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/restore.h"
#include "internal/backup/risk.h"
#include "internal/base/error.h"
#include "internal/datasource/sqlserver/catalog.h"
#include "internal/datasource/sqlserver/verify.h"

namespace brennix::app {

struct RestoreOptions {
  std::string Key;
  std::string DestDir;  // database mode: where the work folder of the downloads goes
  std::string Mode;     // "file", "database", "auto" or empty (chosen by the backup's name)
  std::string DBName;   // empty: taken from the file name
  std::string RestoreTargetID;
  std::optional<datasource::sqlserver::VerifyOptions> Verify;
};

struct RestorePreview {
  std::string Mode;
  std::string RestoredName;
  std::string DBName;  // database mode only
  bool IsSQLBackup = false;
  bool NeedsFull = false;
  std::string FullKey;
  std::vector<std::string> Steps;
  std::vector<std::string> Warnings;
  backup::RestoreRiskLevel RiskLevel;
  bool Blocking = false;
  bool RequiresConfirmation = false;
  std::vector<std::string> RiskMessages;
  std::string TargetDisplay;  // database mode only
};

struct RestoreResult {
  std::string Database;
  std::string Mode;  // always "database"
  datasource::sqlserver::VerifyReport Verify;
};

// The mode trimmed and lower-cased; empty or "auto" becomes "database" for a database backup
// and "file" otherwise.
std::string normalizeRestoreMode(std::string_view mode, bool is_sql_backup);

// None when the target's instance is known to run on this machine: a database restore reads the
// downloaded files from this machine's disk, which a remote instance cannot see.
base::Error validateAutomaticSQLRestoreTarget(const sqlServerConfig& target);

// The given name trimmed, else the database in the restored file's name, else "restored_db".
std::string restoreDatabaseName(std::string_view db_name, std::string_view restored_name);
// restoreDatabaseName of the options' name and the restored name of their key.
std::string resolveRestoreDBName(const RestoreOptions& opts);

// "无报告" without a report, else "overall=<overall>；<name>=<status>，…".
std::string summarizeVerifyForAudit(const datasource::sqlserver::VerifyReport* report);

// Adds the Express warning when the server is an Express edition.
void appendExpressRestorePreviewWarning(RestorePreview& preview,
                                        const datasource::sqlserver::ServerInfo& info);
void applyRestoreRisk(RestorePreview& preview, const backup::RestoreRiskAssessment& assessment);

}  // namespace brennix::app
