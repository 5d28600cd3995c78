// Where a restore runs and what it reads: the connection text of a request, whether the target
// instance runs on another machine, the staging of backup copies for such an instance, the
// listing of a backup's files as the instance sees them, the instance's default directories and
// the proposal of file relocations that the user can edit.
//
// A remote instance cannot read files on this machine, so its backups are first copied into a
// staging directory it can read (as a rule a UNC share such as \\服务器\BrennixStaging), one run
// directory per restore, and the statements name the copies.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/datasource/sqlserver/catalog.h"
#include "internal/datasource/sqlserver/restore_request.h"
#include "internal/datasource/sqlserver/statements.h"

namespace brennix::datasource::sqlserver {

using base::Error;
using base::Result;

// The text after "-S" for a request: the trimmed server ("." when empty), then "\" and the
// trimmed instance unless it is empty or MSSQLSERVER in any case.
std::string restoreConnection(const RestoreRequest& req);

// True when the request's instance runs on another machine (asks the server for its machine
// name); the comparison's error is passed back unchanged.
Result<bool> IsRemoteTarget(const RestoreRequest& req, platform::Env& env = platform::DefaultEnv());

// A restore to a remote instance without a staging directory: it would start and then fail on
// files the instance cannot see. No cause.
class RemoteStagingRequiredError : public base::ErrorNode {
 public:
  RemoteStagingRequiredError(std::string server, std::string instance)
      : Server(std::move(server)), Instance(std::move(instance)) {}
  // The text shown to the user, naming the target.
  std::string Message() const override;

  std::string Server;
  std::string Instance;
};
base::Error NewRemoteStagingRequiredError(std::string server, std::string instance);

// The copy of a local backup file in a run directory of the staging directory. Staging
// directories are Windows paths (shares) on every OS: Windows path rules, "\" separators.
std::string StagedBackupPath(std::string_view staging_dir, std::string_view run_dir,
                             std::string_view local_path);

// The files of a backup as the target instance lists them. A file this machine cannot read fails
// with no hint; one the instance cannot read or list fails with a hint for the user (a remote
// instance needs a staging directory).
struct RestoreFileProbe {
  std::vector<RestoreFileEntry> files;
  std::string hint;
  Error err;
};
RestoreFileProbe ProbeRestoreFiles(const base::Context& ctx, std::string_view backup_path,
                                   const RestoreRequest& req);

// The instance's default data and log directories; empty texts when it does not tell.
RestoreDefaultDirs DefaultRestoreDirs(const RestoreRequest& req);

// A relocation proposal as the user interface edits it; the twin of FileRelocation.
struct RelocationTarget {
  std::string LogicalName;
  std::string PhysicalPath;

  bool operator==(const RelocationTarget&) const = default;
};

template <typename BasicJson>
void to_json(BasicJson& j, const RelocationTarget& t) {
  j = BasicJson::object();
  j["logicalName"] = t.LogicalName;
  j["physicalPath"] = t.PhysicalPath;
}
template <typename BasicJson>
void from_json(const BasicJson& j, RelocationTarget& t) {
  t.LogicalName = j.value("logicalName", std::string());
  t.PhysicalPath = j.value("physicalPath", std::string());
}

// New places for a backup's files restored as target_database: named after the target, log
// files into log_dir (else data_dir), other files into data_dir; with no directory for a file it
// stays in the directory recorded in the backup.
std::vector<RelocationTarget> BuildRelocationTargets(std::string_view target_database,
                                                     const std::vector<RestoreFileEntry>& files,
                                                     std::string_view data_dir,
                                                     std::string_view log_dir);

// Trimmed, with targets whose logical name or path is blank dropped.
std::vector<FileRelocation> ToFileRelocations(const std::vector<RelocationTarget>& targets);

}  // namespace brennix::datasource::sqlserver
