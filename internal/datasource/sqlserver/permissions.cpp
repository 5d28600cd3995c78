/*
 * Finds out whether a login may back up each of a list of databases, by running SQL through a
 * command-line tool and parsing its text. One query for the sysadmin role comes first, because a
 * yes settles all the databases at once. Otherwise each database is asked through up to three
 * statements, from the most detailed to a bare yes or no, until one gives a usable answer. A
 * database that cannot be checked gets an entry with the error as its message, so the result
 * matches the input in length and order.
 */
#include "internal/datasource/sqlserver/permissions.h"

#include <fmt/format.h>

#include <climits>

#include "internal/datasource/sqlserver/catalog.h"
#include "internal/datasource/sqlserver/tool.h"
#include "internal/logger/logger.h"

namespace brennix::datasource::sqlserver {

namespace {

// NOCOUNT keeps the row-count message out of text that is read as an integer, and ISNULL turns an
// undetermined role into 0.
constexpr const char* kSysadminSQL =
    "SET NOCOUNT ON; SELECT ISNULL(IS_SRVROLEMEMBER(N'sysadmin'), 0)";

// One row of seven fields joined by '|', in the order parseBackupPermissionDetail reads them:
// database, login, user, then four flags. The flags are converted to text because '+' between a
// string and an integer would make the server try to turn the string into a number.
constexpr const char* kDetailSQL =
    "SET NOCOUNT ON; SELECT DB_NAME() + N'|' + SYSTEM_USER + N'|' + USER_NAME() + N'|' + "
    "CONVERT(VARCHAR(8), ISNULL(IS_SRVROLEMEMBER(N'sysadmin'), 0)) + N'|' + CONVERT(VARCHAR(8), "
    "ISNULL(IS_ROLEMEMBER(N'db_owner'), 0)) + N'|' + CONVERT(VARCHAR(8), "
    "ISNULL(IS_ROLEMEMBER(N'db_backupoperator'), 0)) + N'|' + CONVERT(VARCHAR(8), "
    "ISNULL(HAS_PERMS_BY_NAME(DB_NAME(), N'DATABASE', N'BACKUP DATABASE'), 0))";

// Uses IS_MEMBER in place of IS_ROLEMEMBER and does not call HAS_PERMS_BY_NAME. The fixed '|0' at
// the end stands in for that flag and keeps the field count at seven.
constexpr const char* kLegacyDetailSQL =
    "SET NOCOUNT ON; SELECT DB_NAME() + N'|' + SYSTEM_USER + N'|' + USER_NAME() + N'|' + "
    "CONVERT(VARCHAR(8), ISNULL(IS_SRVROLEMEMBER(N'sysadmin'), 0)) + N'|' + CONVERT(VARCHAR(8), "
    "ISNULL(IS_MEMBER(N'db_owner'), 0)) + N'|' + CONVERT(VARCHAR(8), "
    "ISNULL(IS_MEMBER(N'db_backupoperator'), 0)) + N'|0'";

// Folds the same four conditions into a single digit, so its answer can be read even when the
// detail row cannot.
constexpr const char* kBitSQL =
    "SET NOCOUNT ON; SELECT CASE WHEN ISNULL(IS_SRVROLEMEMBER(N'sysadmin'), 0) = 1 OR "
    "ISNULL(IS_ROLEMEMBER(N'db_owner'), 0) = 1 OR ISNULL(IS_ROLEMEMBER(N'db_backupoperator'), 0) "
    "= 1 OR ISNULL(HAS_PERMS_BY_NAME(DB_NAME(), N'DATABASE', N'BACKUP DATABASE'), 0) = 1 THEN 1 "
    "ELSE 0 END";

constexpr const char* kSysadminMessage = "current login is sysadmin";
constexpr const char* kAllowedMessage = "BACKUP DATABASE permission is available";
constexpr const char* kLegacyRefusedMessage =
    "legacy SQL Server requires sysadmin, db_owner or db_backupoperator role";
constexpr const char* kRefusedMessage =
    "missing BACKUP DATABASE permission or db_owner/db_backupoperator/sysadmin role";

// Empty fields are kept, so "a||b" gives three parts and the flags stay at their positions. A line
// without the separator comes back whole.
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = line.find(sep, start);
    out.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

}  // namespace

// The ordered type keeps the keys in the order they are added here.
nlohmann::ordered_json ToJSON(const BackupPermission& p) {
  nlohmann::ordered_json j;
  j["database"] = p.Database;
  j["allowed"] = p.Allowed;
  j["message"] = p.Message;
  j["loginName"] = p.LoginName;
  j["dbUser"] = p.DBUser;
  j["isSysadmin"] = p.IsSysadmin;
  j["isDBOwner"] = p.IsDBOwner;
  j["isBackupOperator"] = p.IsBackupOperator;
  j["hasBackupPerm"] = p.HasBackupPerm;
  return j;
}

nlohmann::ordered_json ToJSON(const std::vector<BackupPermission>& list) {
  // Started as an array so that an empty list is written as [] and not as null.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& p : list) j.push_back(ToJSON(p));
  return j;
}

std::string backupPermissionDetailSQL(bool legacy) {
  return legacy ? kLegacyDetailSQL : kDetailSQL;
}

std::optional<int> parseSQLPermissionInt(std::string_view text) {
  auto v = ParseDecimalInt(trimSpace(text));
  // The range check comes before the cast, so a number too large for int is rejected, not cut down
  // to another value.
  if (!v || *v < INT_MIN || *v > INT_MAX) return std::nullopt;
  return static_cast<int>(*v);
}

Result<BackupPermission> parseBackupPermissionDetail(std::string_view output) {
  // Takes the first usable row and skips everything else. For "Sales|app|app|0|0|1|0" the flags
  // are 0, 0, 1, 0, so Allowed is true through the backup operator role alone.
  for (const std::string& raw : splitLines(output)) {
    std::string line = trimSpace(raw);
    if (IsNoticeLine(line) || line.find('|') == std::string::npos) continue;
    std::vector<std::string> fields = Split(line, '|');
    if (fields.size() < 7) continue;
    auto sysadmin = parseSQLPermissionInt(fields[3]);
    auto owner = parseSQLPermissionInt(fields[4]);
    auto operator_ = parseSQLPermissionInt(fields[5]);
    auto perm = parseSQLPermissionInt(fields[6]);
    // One unreadable flag discards the line. Reading it as 0 instead could pass off garbled output
    // as a refusal.
    if (!sysadmin || !owner || !operator_ || !perm) continue;
    BackupPermission p;
    p.Database = trimSpace(fields[0]);
    p.LoginName = trimSpace(fields[1]);
    p.DBUser = trimSpace(fields[2]);
    p.IsSysadmin = *sysadmin;
    p.IsDBOwner = *owner;
    p.IsBackupOperator = *operator_;
    p.HasBackupPerm = *perm;
    p.Allowed = *sysadmin == 1 || *owner == 1 || *operator_ == 1 || *perm == 1;
    return p;
  }
  return base::Fail(fmt::format("permission detail query returned no parsable row: {}", output));
}

Result<BackupPermission> queryPermissionDetail(const std::string& tool,
                                               const std::string& connection, std::string_view user,
                                               std::string_view password,
                                               const std::string& database,
                                               const std::string& statement) {
  // The -d option matters for the result, since DB_NAME() and the database role checks answer for
  // the current database. "-h -1" drops the column headings and -W the padding, which leaves bare
  // rows to parse.
  SQLToolOutput r = execSQLTool(tool, connection, user, password,
                                {"-d", database, "-Q", statement, "-h", "-1", "-W", "-s", "|"});
  if (r.err) return base::Fail(r.err);
  return parseBackupPermissionDetail(decodeSQLToolOutput(r.output));
}

Result<bool> queryPermissionBit(const std::string& tool, const std::string& connection,
                                std::string_view user, std::string_view password,
                                const std::string& database, const std::string& statement) {
  SQLToolOutput r = execSQLTool(tool, connection, user, password,
                                {"-d", database, "-Q", statement, "-h", "-1", "-W"});
  if (r.err) return base::Fail(r.err);
  std::string text = decodeSQLToolOutput(r.output);
  auto v = sqlToolOutputLastInt(text);
  // Output without a number is an error and not a "no", so the caller can tell a refusal from a
  // failed check.
  if (!v) return base::Fail(fmt::format("permission query returned no scalar value: {}", text));
  return *v == 1;
}

Result<bool> currentLoginIsSysadmin(const std::string& tool, const std::string& connection,
                                    std::string_view user, std::string_view password) {
  // No database is named because sysadmin is a role of the whole server.
  SQLToolOutput r =
      execSQLTool(tool, connection, user, password, {"-Q", kSysadminSQL, "-h", "-1", "-W"});
  if (r.err) return base::Fail(r.err);
  auto v = sqlToolOutputLastInt(decodeSQLToolOutput(r.output));
  // A missing number counts as "not sysadmin"; the caller then checks the databases one by one.
  return v && *v == 1;
}

// On a server known to be legacy one statement is tried. Otherwise the modern detail, the legacy
// detail and the single bit follow in that order, and the first success is returned. The legacy
// mark in the answer decides which refusal text the caller shows.
PermissionAnswer databaseBackupPermission(const std::string& tool, const std::string& connection,
                                          std::string_view user, std::string_view password,
                                          bool legacy, const std::string& database) {
  PermissionAnswer answer;
  auto detail = queryPermissionDetail(tool, connection, user, password, database,
                                      backupPermissionDetailSQL(legacy));
  if (detail) {
    answer.permission = *detail;
    // The name as requested replaces the one the server printed, so the caller can match entries
    // to its own list.
    answer.permission.Database = database;
    answer.legacy = legacy;
    return answer;
  }
  if (legacy) {
    answer.legacy = true;
    answer.err = detail.error();
    return answer;
  }
  auto legacy_detail = queryPermissionDetail(tool, connection, user, password, database,
                                             backupPermissionDetailSQL(true));
  // Set before the result is looked at, so it also holds when all three checks fail and the caller
  // logs it.
  answer.legacy = true;
  if (legacy_detail) {
    answer.permission = *legacy_detail;
    answer.permission.Database = database;
    return answer;
  }
  auto bit = queryPermissionBit(tool, connection, user, password, database, kBitSQL);
  if (bit) {
    answer.permission.Database = database;
    answer.permission.Allowed = *bit;
    // Set back because the bit statement also tests the BACKUP DATABASE permission, so the modern
    // refusal text fits. The login, user and separate flags stay unfilled: one digit cannot supply
    // them.
    answer.legacy = false;
    return answer;
  }
  // All three causes are kept, as the last one alone would not explain why the earlier checks
  // failed.
  answer.err = Error::New(fmt::format(
      "modern detail check failed: {}; legacy detail check failed: {}; bit check failed: {}",
      detail.error().message(), legacy_detail.error().message(), bit.error().message()));
  return answer;
}

Result<std::vector<BackupPermission>> CheckBackupPermissions(
    std::string_view server, std::string_view instance, std::string_view user,
    std::string_view password, const std::vector<std::string>& databases) {
  std::string conn = serverConn(server, instance);
  std::string tool = findSQLToolStatic();
  std::vector<std::string> names = databases;
  // An empty list means every database that ListDatabases returns; if that fails there is nothing
  // to report on and the call fails.
  if (names.empty()) {
    auto listed = ListDatabases(server, instance, user, password);
    if (!listed) return base::Fail(listed.error());
    names = std::move(*listed);
  }

  std::vector<BackupPermission> out;
  out.reserve(names.size());
  // An error here is not reported: it only loses the shortcut, and the checks for each database
  // follow.
  if (auto sysadmin = currentLoginIsSysadmin(tool, conn, user, password); sysadmin && *sysadmin) {
    for (const std::string& name : names) {
      BackupPermission p;
      p.Database = name;
      p.Allowed = true;
      p.Message = kSysadminMessage;
      // Filled in without asking each database, because sysadmin passes all permission checks. The
      // login and user names are not queried on this path.
      p.IsSysadmin = p.IsDBOwner = p.IsBackupOperator = p.HasBackupPerm = 1;
      out.push_back(std::move(p));
    }
    return out;
  }

  auto info = DetectServerInfo(server, instance, user, password);
  // A failed detection counts as modern, which still works on an old server because the legacy
  // statement is tried after the modern one.
  bool legacy = info && info->Legacy;
  for (const std::string& name : names) {
    PermissionAnswer answer = databaseBackupPermission(tool, conn, user, password, legacy, name);
    // The failure stays with this database: its error becomes the message and the loop goes on to
    // the next.
    if (answer.err) {
      logger::Warn("SQL Server 权限检测失败 database=%s server=%s legacy=%v: %v", name, conn,
                   answer.legacy, answer.err);
      BackupPermission p;
      p.Database = name;
      p.Message = fmt::format("permission query failed: {}", answer.err.message());
      out.push_back(std::move(p));
      continue;
    }
    BackupPermission p = std::move(answer.permission);
    if (p.Allowed) {
      p.Message = kAllowedMessage;
    } else {
      // The legacy text names roles only, since the legacy statement does not test the BACKUP
      // DATABASE permission. It is also used when a server taken for modern answered just the
      // legacy statement.
      p.Message = answer.legacy ? kLegacyRefusedMessage : kRefusedMessage;
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace brennix::datasource::sqlserver
