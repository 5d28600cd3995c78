// Restore of stored backups: the records of the SQL Server restore targets and the pure name
// functions every restore road shares. The App's restore methods are declared in app.h.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/platform/files.h"

namespace brennix::app {

// The mode of the folders every restore road makes.
inline constexpr platform::FileMode kRestoreDirMode = 0755;

// One configured SQL Server source offered as a place to restore into. The page sees the keys
// "ID", "Name", "Server", "Instance".
struct SQLRestoreTarget {
  std::string ID;  // "source:" and the index in the whole source list
  std::string Name;
  std::string Server;    // "." when the source names none
  std::string Instance;  // "MSSQLSERVER" when the source names none
};

// The connection settings of a resolved target; Auth, User and Password are the source's own,
// untrimmed. A non-empty User means SQL authentication.
struct sqlServerConfig : SQLRestoreTarget {
  std::string Auth;
  std::string User;
  std::string Password;
};

// A context value: true keeps RestoreBackup from reporting to the platform (the caller reports
// the whole operation once).
extern const void* const restoreReportContextKey;
// A background context that carries the flag.
base::Context WithRestoreReportSuppressed();
// Whether ctx carries the flag.
bool restoreReportSuppressed(const base::Context& ctx);

// "server\instance (name)": the instance left out when it is empty or the default one, the
// parentheses only with a name. The ID is not shown.
std::string formatSQLRestoreTarget(std::string_view id, std::string_view name,
                                   std::string_view server, std::string_view instance);

// The name the engine's restore leaves: one ".enc", then one ".zip" removed (lower case only).
std::string restoredBackupName(std::string_view name);
// The database part before "_full_", "_diff_" or "_incremental_" (the first of them found after
// the first character); empty when none qualifies.
std::string extractDBName(std::string_view name);
bool isSQLDifferentialBackupName(std::string_view name);
// "diff", "incremental", "full" or empty.
std::string backupKindFromName(std::string_view name);
bool pathExists(std::string_view path);
// Whether the directory can be read and holds any entry.
bool dirHasFiles(std::string_view path);
// The folder above the date folder of a key: the configured prefix of a managed key, empty for
// a key without one (the whole storage is searched then).
std::string fullBackupSearchPrefix(std::string_view key);

// Our own: whether the restored file of a key is a database backup (".bak").
bool isSQLBackupKey(std::string_view key);

// The work folder of one restore inside its destination: a new folder per restore (two restores
// into one destination never share one), with the destination's ordinary rights (the database
// service reads the downloads from it, restored files keep them), removed with its contents when
// the object goes.
class RestoreWorkDir {
 public:
  // A new folder "<prefix><random>" in dest_dir, which must exist; its path is absolute.
  static base::Result<RestoreWorkDir> Make(const std::string& dest_dir,
                                           const char* prefix = "_restore_tmp_");
  RestoreWorkDir(RestoreWorkDir&& other) noexcept;
  RestoreWorkDir& operator=(RestoreWorkDir&&) = delete;
  RestoreWorkDir(const RestoreWorkDir&) = delete;
  RestoreWorkDir& operator=(const RestoreWorkDir&) = delete;
  ~RestoreWorkDir();

  const std::string& path() const { return path_; }

 private:
  explicit RestoreWorkDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace brennix::app
