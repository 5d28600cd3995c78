// The records that every restore-side operation takes: the connection and the backup files in one
// RestoreRequest, and the relocation of database files as FileRelocation (one MOVE clause).
#pragma once

#include <string>
#include <vector>

#include "internal/base/time.h"

namespace brennix::datasource::sqlserver {

// One MOVE clause of a restore.
struct FileRelocation {
  std::string LogicalName;   // logical file name inside the backup
  std::string PhysicalPath;  // full path on the SQL Server machine

  bool operator==(const FileRelocation&) const = default;
};

// Passed by value; the operations read it and never change the caller's copy.
struct RestoreRequest {
  std::string Server;    // empty means this machine (".")
  std::string Instance;  // empty or "MSSQLSERVER" (any case) means the default instance
  std::string Auth;      // the configured source's mode, carried for the caller only
  // A user that is non-empty after trimming selects the SQL login; otherwise the statements run
  // under the Windows account of the process, whatever Password and Auth hold.
  std::string User;
  std::string Password;  // reaches the child process only through its environment
  std::string Database;
  std::string FullBackup;
  std::string DiffBackup;               // empty when none is used
  std::vector<std::string> LogBackups;  // applied in this order
  base::Time StopAt;
  bool Replace = false;  // the full-backup step may overwrite an existing database
  std::vector<FileRelocation> Relocations;
};

}  // namespace brennix::datasource::sqlserver
