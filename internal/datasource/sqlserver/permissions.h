// Backup permission checks: for each database, whether the login may back it up and why, as the
// server itself sees the login (sysadmin, db_owner, db_backupoperator or the BACKUP DATABASE
// permission; any one suffices). Works with the current and the legacy catalogue dialect.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace brennix::datasource::sqlserver {

using base::Error;
using base::Result;

struct BackupPermission {
  std::string Database;  // as requested
  bool Allowed = false;
  std::string Message;
  std::string LoginName;  // SYSTEM_USER
  std::string DBUser;     // USER_NAME()
  int IsSysadmin = 0;
  int IsDBOwner = 0;
  int IsBackupOperator = 0;
  int HasBackupPerm = 0;  // always 0 from the legacy statement

  bool operator==(const BackupPermission&) const = default;
};

// The record with the keys in their fixed order.
nlohmann::ordered_json ToJSON(const BackupPermission& p);
nlohmann::ordered_json ToJSON(const std::vector<BackupPermission>& list);

// One record per database, in the order given; an empty list checks every user database. Only a
// failed database listing fails the call; any other failure becomes a refusing record with
// "permission query failed: …" and a warning in the log.
Result<std::vector<BackupPermission>> CheckBackupPermissions(
    std::string_view server, std::string_view instance, std::string_view user,
    std::string_view password, const std::vector<std::string>& databases);

Result<bool> currentLoginIsSysadmin(const std::string& tool, const std::string& connection,
                                    std::string_view user, std::string_view password);

// The answer for one database and whether the legacy detail statement gave it (on failure:
// whether the legacy statement was the last detail statement tried).
struct PermissionAnswer {
  BackupPermission permission;
  bool legacy = false;
  Error err;
};
PermissionAnswer databaseBackupPermission(const std::string& tool, const std::string& connection,
                                          std::string_view user, std::string_view password,
                                          bool legacy, const std::string& database);
std::string backupPermissionDetailSQL(bool legacy);

Result<BackupPermission> queryPermissionDetail(const std::string& tool,
                                               const std::string& connection, std::string_view user,
                                               std::string_view password,
                                               const std::string& database,
                                               const std::string& statement);
Result<BackupPermission> parseBackupPermissionDetail(std::string_view output);
std::optional<int> parseSQLPermissionInt(std::string_view text);

Result<bool> queryPermissionBit(const std::string& tool, const std::string& connection,
                                std::string_view user, std::string_view password,
                                const std::string& database, const std::string& statement);

}  // namespace brennix::datasource::sqlserver
