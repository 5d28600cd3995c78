// The steps of the SQL Server source's run, private to this package: its own code and its tests
// include this header, other packages use source.h only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/datasource/sqlserver/source.h"

namespace brennix::datasource::sqlserver {

// The naming steps of a source, reached through its friendship.
class SourceSteps {
 public:
  static std::string serverInstance(const SQLServerSource& s) { return s.serverInstance(); }
  static std::string backupSourceTag(const SQLServerSource& s) { return s.backupSourceTag(); }
  static std::string backupPath(const SQLServerSource& s, std::string_view database,
                                std::string_view type) {
    return s.backupPath(database, type);
  }
};

// "full", "differential" or "log".
std::string normalizeSQLBackupType(std::string_view type);
// The cleaned cache path, and the same file name in the server's master data directory when
// that differs.
std::vector<std::string> buildSQLServerBackupPathCandidates(std::string_view cache_path,
                                                            std::string_view server_base);
// With compression and checksum, with checksum only, with neither.
std::vector<std::string> backupDatabaseSQLCandidates(std::string_view database,
                                                     std::string_view path, bool differential);
// With checksum and progress, then plain.
std::vector<std::string> backupLogSQLCandidates(std::string_view database, std::string_view path);
// Copies all bytes and flushes the destination to disk.
base::Error copyFile(const std::string& source, const std::string& destination);
// Whether the name stands for this machine: blank, ".", "(local)", "localhost", a loopback
// address, or this host's own name.
bool IsLocalServerName(std::string_view server);

}  // namespace brennix::datasource::sqlserver
