// Backup and restore statements: BACKUP DATABASE in its variants, RESTORE DATABASE with MOVE
// clauses, the reading of a backup's file list, the naming and placing of restored files, and the
// two complete operations built from them, RestoreDatabase and DropDatabase. Every name and path
// enters T-SQL through quoteSQLIdentifier / quoteSQLStringLiteral only.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/datasource/sqlserver/restore_request.h"

namespace brennix::datasource::sqlserver {

using base::Error;
using base::Result;

// One file of a backup as RESTORE FILELISTONLY lists it.
struct RestoreFileEntry {
  std::string LogicalName;
  std::string PhysicalName;  // where the file lay when the backup was taken
  std::string Type;          // "D" data, "L" log or "F" full-text catalogue

  bool operator==(const RestoreFileEntry&) const = default;
};
// The listing as the package reads it; the public record has the same fields.
using restoreFileEntry = RestoreFileEntry;

// JSON keys "logicalName", "physicalName", "type".
void to_json(nlohmann::json& j, const RestoreFileEntry& e);
void from_json(const nlohmann::json& j, RestoreFileEntry& e);

// A relocation together with the index, in the file list it was built from, of its entry (the
// entry's type decides the target directory).
struct EntryRelocation {
  FileRelocation Relocation;
  size_t Entry = 0;

  bool operator==(const EntryRelocation&) const = default;
};

// "BACKUP DATABASE [db] TO DISK=N'path' WITH <options>;" with the options, in order,
// DIFFERENTIAL, COMPRESSION, CHECKSUM, INIT (always), FORMAT (with compression or checksum).
std::string backupDatabaseSQLWithOptions(std::string_view database, std::string_view path,
                                         bool differential, bool compression, bool checksum);

// "RESTORE DATABASE [db] FROM DISK=N'path' WITH [REPLACE, ]RECOVERY|NORECOVERY[, MOVE ...];"
// Relocations with a blank logical name or path are left out.
std::string buildRestoreDatabaseSQL(std::string_view database, std::string_view path, bool recovery,
                                    bool replace, const std::vector<FileRelocation>& relocations);
// The same with REPLACE.
std::string restoreDatabaseSQLWithRelocations(std::string_view database, std::string_view path,
                                              bool norecovery,
                                              const std::vector<FileRelocation>& relocations);
std::string restoreDatabaseSQL(std::string_view database, std::string_view path, bool norecovery);

// RESTORE FILELISTONLY through the static runner; fails when nothing parsable comes back.
Result<std::vector<restoreFileEntry>> queryRestoreFileList(const std::string& tool,
                                                           const std::string& connection,
                                                           std::string_view user,
                                                           std::string_view password,
                                                           std::string_view backup_path);
// Lines "logical|physical|type|..." as printed with "-s |"; types D, L and F only.
std::vector<restoreFileEntry> parseRestoreFileListOutput(std::string_view output);

// New file names for a restore under the target database's name: the target (+ "_log" for log
// files, + "_file" for full-text catalogues), the file's own extension or its type's default, a
// "_2", "_3"... on repeated names (ignoring case), in the directory recorded in the backup.
std::vector<EntryRelocation> buildRestoreRelocations(std::string_view target_database,
                                                     const std::vector<restoreFileEntry>& files);
// Moves log files into log_dir (when not blank) and every other file into data_dir (when not
// blank); a blank directory leaves the path as it is.
std::vector<EntryRelocation> applyRestoreTargetDirs(std::vector<EntryRelocation> relocations,
                                                    const std::vector<restoreFileEntry>& files,
                                                    std::string_view data_dir,
                                                    std::string_view log_dir);
// The FileRelocation of each element.
std::vector<FileRelocation> RelocationsOf(const std::vector<EntryRelocation>& relocations);

// A file base name: trimmed, "restored_database" when empty, \ / : * ? " < > | replaced by "_".
std::string sanitizeSQLFileBase(std::string_view text);

// The database whose full or differential backup a file name (as this system names backups)
// holds, with "\" and "/" already replaced by "_"; empty when the name does not tell.
std::string BackupFileDatabasePart(std::string_view path);

// Restores a full backup, and then a differential one when diff_path is not empty, into the
// target database, relocating its files beside the instance's default directories under the
// target's name. When the backup's file list cannot be read, the files go back to the paths
// recorded in the backup; that is refused unless the backup's file name shows that it was taken
// of the target database itself, as REPLACE onto another database's files would overwrite them.
Error RestoreDatabase(const base::Context& ctx, std::string_view server, std::string_view instance,
                      std::string_view user, std::string_view password, std::string_view full_path,
                      std::string_view diff_path, std::string_view target_database);

// Drops a (temporary) database, cutting other connections; a missing database and a blank name
// are no error.
Error DropDatabase(const base::Context& ctx, std::string_view server, std::string_view instance,
                   std::string_view user, std::string_view password, std::string_view database);

}  // namespace brennix::datasource::sqlserver
