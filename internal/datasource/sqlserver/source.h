// The SQL Server source: full, differential and transaction-log backups of a list of databases of
// one instance, written by the server through sqlcmd/osql and brought into the cache directory.
//
// File names: <database>_<full|diff|log>_<tag>_<YYYYMMDD_HHMMSS>.<bak|trn>, where the database's
// "\" and "/" become "_" and the tag ("s" + 16 hex digits) tells the instance apart. When a full
// or differential backup cannot be made at all, the database's data files are copied instead
// (<database>_filecopy_<stamp><ext>).
//
// Change detection compares each database's log end LSN with the one remembered for the last
// stored backup; the LSN read after a backup is remembered only once the engine reports the file
// stored (FileStored), so a failed upload never makes the next run skip.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/datasource/datasource.h"
#include "internal/datasource/sqlserver/tool.h"

namespace brennix::datasource::sqlserver {

using base::Context;
using base::Error;
using base::Result;

class SQLServerSource;

// The server a source talks to when none is configured.
inline constexpr char kDefaultServer[] = "localhost";

// The tag ("s" + 16 hex digits) that the names of a source's backups carry for its instance;
// instance empty or "MSSQLSERVER" is the server's default instance.
std::string BackupSourceTag(std::string_view server, std::string_view instance);
// The database's "\" and "/" replaced by "_", as used in every file name of the database.
std::string sqlBackupDatabasePart(std::string_view database);

// Changes a source under construction; New applies them in order.
using Option = std::function<void(SQLServerSource&)>;

Option WithServer(std::string server);
Option WithInstance(std::string instance);
Option WithDatabases(std::vector<std::string> databases);
Option WithCacheDir(std::string dir);
// SQL Server authentication; the credentials reach the tools only under it.
Option WithSQLAuth(std::string user, std::string password);

class SQLServerSource : public DataSource,
                        public DifferentialChainSource,
                        public StoredFileObserver {
 public:
  explicit SQLServerSource(std::string name);

  // One file per database (or its data-file copies), in database order. Fails when the cache
  // directory cannot be made, on cancellation or a failed digest (with the files made so far),
  // and when databases failed and no file at all was produced.
  BackupOutcome Backup(const Context& ctx, const std::string& backupType) override;
  // Never fails: a database whose LSN cannot be read counts as changed.
  Result<bool> HasChanged(const Context& ctx) override;
  std::string Name() const override { return name_; }
  // "SQL Server <instance> (<n> databases)".
  std::string Status() const override;
  std::string Type() const override { return "sqlserver"; }
  // "<database>_full_<tag>_" per database.
  std::vector<std::string> RequiredFullBackupPrefixes() const override;
  // Remembers the LSN read after the file's backup.
  void FileStored(const BackupFile& file) override;

  // ---- Seams for tests ----

  // The clock of file-name stamps.
  void SetClock(const base::Clock* clock);
  // Directories searched for data files when the server names none (the standard SQL Server
  // installation folders by default).
  void SetDataFileSearchRoots(std::vector<std::string> roots);
  // Whether this machine is the server's (decides whether the directory search may run).
  void SetLocalServerCheck(std::function<bool(std::string_view server)> is_local);

 private:
  friend Option WithServer(std::string);
  friend Option WithInstance(std::string);
  friend Option WithDatabases(std::vector<std::string>);
  friend Option WithCacheDir(std::string);
  friend Option WithSQLAuth(std::string, std::string);
  // The package's own code and tests reach the steps below through it (source_steps.h).
  friend class SourceSteps;

  // The -S text: server, or server\instance unless the instance is empty or "MSSQLSERVER".
  std::string serverInstance() const;
  // "s" + the first 8 bytes of SHA-256 of the lower-cased, trimmed serverInstance(), in hex.
  std::string backupSourceTag() const;
  // Absolute path of a new backup of the database in dir, or in the cache directory when dir is
  // empty.
  std::string backupPath(std::string_view database, std::string_view type,
                         const std::string& dir = "") const;
  // The tool's first value line when it is a log sequence number; anything else (a failed run,
  // an error message, NULL, no row) is an error.
  Result<std::string> getCurrentLSN(const Context& ctx, std::string_view database);
  // The server's master data file path, or "".
  std::string serverBackupBasePath(const Context& ctx);
  // The recovery model in capitals ("FULL", "SIMPLE", "BULK_LOGGED").
  Result<std::string> recoveryModel(const Context& ctx, std::string_view database);
  // Copies of the database's data files into the cache directory.
  Result<std::vector<BackupFile>> fallbackCopyDBFiles(const Context& ctx,
                                                      std::string_view database);
  // The source's statement runner (decoded output; failure markers left to the caller).
  Result<std::string> execSQL(const Context& ctx, const std::string& statement);
  std::string findSQLTool() const;

  // The database's statements on each candidate path until one leaves a file in the cache;
  // false with the last failure otherwise.
  bool runBackupStatements(const Context& ctx, const std::string& database, const std::string& kind,
                           const std::string& cache_path,
                           const std::vector<std::string>& candidates, std::string& last_failure);
  // The tool with "-S" serverInstance, the arguments, then the login; both streams.
  SQLToolOutput runTool(const Context& ctx, const std::string& tool,
                        std::vector<std::string> args) const;
  std::string nowStamp() const;
  std::vector<std::string> searchDataFiles(std::string_view database) const;

  std::string name_;
  std::string server_;
  std::vector<std::string> databases_;
  std::string cacheDir_;
  std::string instance_;
  std::string auth_;
  std::string user_;
  std::string password_;

  // Guards lastLSNs_ and pending_; never held while a tool runs.
  mutable std::mutex mu_;
  std::map<std::string, std::string> lastLSNs_;  // database -> LSN of its last stored backup
  struct PendingLSN {
    std::string database;
    std::string lsn;
  };
  std::map<std::string, PendingLSN> pending_;  // returned file path -> LSN read after its backup

  const base::Clock* clock_;
  std::vector<std::string> searchRoots_;
  std::function<bool(std::string_view)> isLocalServer_;
};

std::unique_ptr<SQLServerSource> New(std::string name, const std::vector<Option>& options = {});

}  // namespace brennix::datasource::sqlserver
