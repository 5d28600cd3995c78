// Server facts and catalogue queries: version, edition and catalogue dialect, user databases and
// their sizes, existence of a database, the default data and log directories, and whether the
// instance runs on this machine. Every function asks the server afresh through the static runner;
// an empty user means Windows authentication.
//
// Two dialects: the current catalogue (sys. views, SQL Server 2005 and later) and the legacy one
// of SQL Server 2000 and MSDE (master..sysdatabases, master..sysaltfiles).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/env.h"

namespace brennix::datasource::sqlserver {

using base::Error;
using base::Result;

struct ServerInfo {
  std::string Version;   // ProductVersion, else the first line of @@VERSION
  std::string Edition;   // empty when the question failed
  int MajorVersion = 0;  // 0 when no version could be read
  std::string Mode;      // "legacy", "modern" or "legacy-fallback"
  bool Legacy = false;   // use the legacy catalogue

  bool IsExpress() const;
  bool operator==(const ServerInfo&) const = default;
};

Result<ServerInfo> DetectServerInfo(std::string_view server, std::string_view instance,
                                    std::string_view user, std::string_view password);

int parseSQLServerMajorVersion(std::string_view text);
bool isLegacySQLServer(int major);  // 1 to 8

// Names of the user databases; the ServerInfo as updated by the listing is returned beside a
// failure as well.
struct DatabaseListing {
  std::vector<std::string> names;
  ServerInfo info;
  Error err;
};
DatabaseListing ListDatabasesWithInfo(std::string_view server, std::string_view instance,
                                      std::string_view user, std::string_view password);
Result<std::vector<std::string>> ListDatabases(std::string_view server, std::string_view instance,
                                               std::string_view user, std::string_view password);

std::string listDatabaseQuery(bool legacy);
std::vector<std::string> parseDatabaseListOutput(std::string_view output);

// Sizes in bytes by database name; a database that no statement answers is missing from the map
// and has a warning instead. Never fails as a whole.
struct DatabaseSizes {
  std::map<std::string, int64_t> sizes;
  std::vector<std::string> warnings;
  std::map<std::string, Error> errors;  // the failure behind each warning, by database name
};
DatabaseSizes ListDatabaseSizes(std::string_view server, std::string_view instance,
                                std::string_view user, std::string_view password, bool legacy,
                                const std::vector<std::string>& databases);

std::string databaseSizeQuery(std::string_view name, bool legacy);
Result<int64_t> parseDatabaseSizeOutput(std::string_view output);

Result<bool> DatabaseExists(std::string_view server, std::string_view instance,
                            std::string_view user, std::string_view password,
                            std::string_view database);
std::string databaseExistsQuery(std::string_view name, bool legacy);

// Directories of the master database's primary data file and of its log file; empty when the
// server names no such file.
struct RestoreDefaultDirs {
  std::string data;
  std::string log;
};
RestoreDefaultDirs queryRestoreDefaultDirs(const std::string& tool, const std::string& connection,
                                           std::string_view user, std::string_view password);
std::string queryFirstSQLFileDir(const std::string& tool, const std::string& connection,
                                 std::string_view user, std::string_view password,
                                 const std::vector<std::string>& statements);

// ".mdf", ".ldf" or ".ndf", ignoring case.
bool isSQLDataFile(std::string_view path);

// Whether the machine the server names as its own is this one, whose name env gives.
Result<bool> IsConnectedServerLocal(std::string_view server, std::string_view instance,
                                    std::string_view user, std::string_view password,
                                    platform::Env& env = platform::DefaultEnv());
Result<std::string> queryConnectedServerMachineName(std::string_view server,
                                                    std::string_view instance,
                                                    std::string_view user,
                                                    std::string_view password);
bool sameMachineName(std::string_view a, std::string_view b);

}  // namespace brennix::datasource::sqlserver
