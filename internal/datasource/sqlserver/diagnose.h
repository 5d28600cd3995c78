// Two checks the restore side offers on an instance. The pre-restore diagnosis tells, before
// anything is restored, whether a restore into a database can work (login rights, the backup
// file as this machine and the instance see it, the target database, the data-file paths). The
// integrity check runs DBCC CHECKDB over databases of one instance. Neither fails as a call:
// every problem is a check entry with a status, a detail and a remedy.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/datasource/sqlserver/catalog.h"
#include "internal/datasource/sqlserver/restore_request.h"

namespace brennix::datasource::sqlserver {

using base::Error;
using base::Result;

// Check statuses of the restore side.
inline constexpr std::string_view kCheckPass = "pass";
inline constexpr std::string_view kCheckWarning = "warning";
inline constexpr std::string_view kCheckFail = "fail";
inline constexpr std::string_view kCheckSkipped = "skipped";

struct DiagnosticCheck {
  std::string Name;
  std::string Status;  // pass, warning, fail, skipped
  std::string Detail;
  std::string Remedy;  // left out of the JSON when empty

  bool operator==(const DiagnosticCheck&) const = default;
};

struct RestoreDiagnosis {
  std::string Target;      // connection text of the request
  std::string Database;    // trimmed
  std::string BackupPath;  // trimmed; left out of the JSON when empty
  bool Ready = false;      // nothing blocks
  std::vector<DiagnosticCheck> Checks;
  std::string BlockingText;  // the blocking reasons joined with "；"; left out when empty
  std::string GeneratedAt;   // local, "2006-01-02T15:04:05Z07:00"
};

struct IntegrityCheckResult {
  std::string Database;
  std::string Status;    // pass, fail, skipped
  std::string Detail;    // left out when empty
  std::string Remedy;    // left out when empty
  std::string Duration;  // to the nearest second: "0s", "42s", "1m5s"
};

struct IntegrityCheckSummary {
  std::string Target;
  std::string StartedAt;
  std::string Elapsed;
  int64_t Passed = 0;
  int64_t Failed = 0;
  int64_t Skipped = 0;
  std::vector<IntegrityCheckResult> Results;  // in the order of the databases
  bool Healthy = false;                       // no database failed
};

void to_json(nlohmann::ordered_json& j, const DiagnosticCheck& c);
void to_json(nlohmann::ordered_json& j, const RestoreDiagnosis& d);
void to_json(nlohmann::ordered_json& j, const IntegrityCheckResult& r);
void to_json(nlohmann::ordered_json& j, const IntegrityCheckSummary& s);

// The login and its roles as the server sees them.
struct RestoreRoleFacts {
  std::string Login;
  bool SysAdmin = false;
  bool DBCreator = false;
  bool DBOwner = false;           // of the target database
  bool DBBackupOperator = false;  // of the target database
};
Result<RestoreRoleFacts> queryRestoreRoles(const std::string& tool, const std::string& connection,
                                           std::string_view user, std::string_view password,
                                           std::string_view database);

// Everything the diagnosis found out; assembling it runs nothing.
struct RestoreDiagnosisFacts {
  std::string Target;
  std::string Database;    // trimmed
  std::string BackupPath;  // trimmed
  Result<RestoreRoleFacts> Roles = base::Fail("not asked");
  Error LocalFileErr;  // this machine cannot read the backup file
  Error ProbeErr;      // the instance cannot list the backup
  std::string ProbeHint;
  std::optional<Result<bool>> Exists;  // absent when not asked
  bool Replace = false;
  std::vector<FileRelocation> Relocations;
  std::optional<RestoreDefaultDirs> DefaultDirs;  // absent when not asked
};
RestoreDiagnosis assembleRestoreDiagnosis(const RestoreDiagnosisFacts& facts,
                                          const base::Time& generated_at);

// The directory part of a trimmed path up to its last "\" or "/"; empty when there is none or it
// is the first character.
std::string filepathDir(std::string_view path);
// Absolute on the SQL Server machine: "\\…", or a drive letter alone ("C:") or followed by a
// separator.
bool isAbsoluteSQLPath(std::string_view path);

// The same lookup as DefaultRestoreDirs.
RestoreDefaultDirs queryRestoreDefaultDirsStatic(const RestoreRequest& req);

// backup_path may be empty (nothing to check). Reads the request's connection fields, Replace
// and Relocations; database names the same database as req.Database.
RestoreDiagnosis DiagnoseRestorePermissions(const base::Context& ctx, std::string_view database,
                                            std::string_view backup_path,
                                            const RestoreRequest& req);
RestoreDiagnosis DiagnoseRestorePermissions(const base::Context& ctx, std::string_view database,
                                            std::string_view backup_path, const RestoreRequest& req,
                                            const base::Clock& clock);

// DBCC CHECKDB per database, one after another; the context is looked at between databases (a
// running check is not interrupted), and databases left when it ended are "skipped".
IntegrityCheckSummary CheckDatabaseIntegrity(const base::Context& ctx,
                                             const std::vector<std::string>& databases,
                                             bool physical_only, const RestoreRequest& req);
IntegrityCheckSummary CheckDatabaseIntegrity(const base::Context& ctx,
                                             const std::vector<std::string>& databases,
                                             bool physical_only, const RestoreRequest& req,
                                             const base::Clock& clock);

// "DBCC CHECKDB ([db]) WITH NO_INFOMSGS[, PHYSICAL_ONLY];" after "SET NOCOUNT ON; ".
std::string dbccCheckDBSQL(std::string_view database, bool physical_only);

}  // namespace brennix::datasource::sqlserver
