/*
 * Asks a SQL Server for its version, databases, sizes, file folders and machine name through an
 * external query tool, and turns the printed text into values. The entry points locate the tool,
 * build the connection string and run statements in turn until one gives a usable answer. There
 * are two dialects, the sys.* views and the master..sys* tables of major version 8 and below.
 * Detection decides which is tried first, and the legacy one serves as fallback. A failed
 * detection does not end a listing or an existence check; these fail only when no statement could
 * be run.
 */
#include "internal/datasource/sqlserver/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/datasource/sqlserver/text.h"
#include "internal/datasource/sqlserver/tool.h"
#include "internal/platform/host.h"

namespace brennix::datasource::sqlserver {

namespace {

// NOCOUNT keeps the "rows affected" line out of the output that is parsed later. SERVERPROPERTY
// yields a sql_variant, so it is converted to plain text.
constexpr const char* kProductVersionSQL =
    "SET NOCOUNT ON; SELECT CONVERT(VARCHAR(128), SERVERPROPERTY('ProductVersion'))";
constexpr const char* kVersionSQL = "SET NOCOUNT ON; SELECT @@VERSION";
constexpr const char* kEditionSQL =
    "SET NOCOUNT ON; SELECT CONVERT(VARCHAR(128), SERVERPROPERTY('Edition'))";

// The folder of master's own files stands for the server's default folder. Type 0 is a data file
// and type 1 a log file.
constexpr const char* kDataDirSQL =
    "SET NOCOUNT ON; SELECT TOP 1 physical_name FROM sys.master_files WHERE database_id = "
    "DB_ID(N'master') AND type = 0 ORDER BY file_id";
// The legacy statements pick files by number instead of type: for master, fileid 1 is the data
// file and fileid 2 the log.
constexpr const char* kLegacyDataDirSQL =
    "SET NOCOUNT ON; SELECT TOP 1 filename FROM master..sysaltfiles WHERE dbid = DB_ID(N'master') "
    "AND fileid = 1 ORDER BY fileid";
constexpr const char* kLogDirSQL =
    "SET NOCOUNT ON; SELECT TOP 1 physical_name FROM sys.master_files WHERE database_id = "
    "DB_ID(N'master') AND type = 1 ORDER BY file_id";
constexpr const char* kLegacyLogDirSQL =
    "SET NOCOUNT ON; SELECT TOP 1 filename FROM master..sysaltfiles WHERE dbid = DB_ID(N'master') "
    "AND fileid = 2 ORDER BY fileid";

// Tried in this order until one gives a non-empty name. The last two may carry "\instance" after
// the machine, which sameMachineName cuts off.
constexpr const char* kMachineNameSQL[] = {
    "SET NOCOUNT ON; SELECT CONVERT(VARCHAR(128), SERVERPROPERTY('MachineName'))",
    "SET NOCOUNT ON; SELECT CONVERT(VARCHAR(128), SERVERPROPERTY('ServerName'))",
    "SET NOCOUNT ON; SELECT CONVERT(VARCHAR(128), @@SERVERNAME)",
};

Result<ServerInfo> DetectServerInfoWith(const std::string& tool, const std::string& conn,
                                        std::string_view user, std::string_view password) {
  ServerInfo info;
  auto version = queryFirstValue(tool, conn, user, password, kProductVersionSQL);
  // A successful but empty answer counts as no answer and leads to the @@VERSION fallback, whose
  // whole sentence then becomes Version.
  if (version && !version->empty()) {
    info.Version = *version;
  } else {
    // When both queries fail, the first error is reported. If the first one merely came back
    // empty, first is unset and the fallback's error is used.
    Error first = version ? Error() : version.error();
    auto fallback = queryFirstValue(tool, conn, user, password, kVersionSQL);
    if (!fallback) return base::Fail(first ? first : fallback.error());
    info.Version = *fallback;
  }
  // The edition is optional: a failure here leaves it empty and does not fail the detection.
  if (auto edition = queryFirstValue(tool, conn, user, password, kEditionSQL)) {
    info.Edition = *edition;
  }
  // Each value derives from the one before, so the order is fixed. An unreadable version gives
  // major 0, which is not legacy and so ends as "modern".
  info.MajorVersion = parseSQLServerMajorVersion(info.Version);
  info.Legacy = isLegacySQLServer(info.MajorVersion);
  info.Mode = info.Legacy ? "legacy" : "modern";
  return info;
}

// The statement of the detected dialect, then the legacy one unless the server is known to be
// legacy; each distinct statement once.
std::vector<std::string> Candidates(const std::string& detected, const std::string& legacy,
                                    bool detection_failed, bool is_legacy) {
  std::vector<std::string> out = {detected};
  // A server detected as modern still gets the legacy statement as second try. For a known legacy
  // server, detected already is that statement, so the list has one entry.
  if ((detection_failed || !is_legacy) && legacy != detected) out.push_back(legacy);
  return out;
}

// Directory part of a path on the SQL Server machine, which may use "\" or "/".
std::string ServerPathDir(std::string_view path) {
  // Both separators are searched for because the path follows the rules of the server's machine,
  // not of the one running this code.
  size_t cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, cut);
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.remove_suffix(1);
  // For "\x.mdf" the cut is at 0 and dir is empty; returning "" would lose the root.
  if (dir.empty()) return std::string(1, path[0]);                            // the root itself
  // For "C:\x.mdf" dir is "C:", which on Windows means the current directory of that drive, so the
  // separator is put back.
  if (dir.size() == 2 && dir[1] == ':') return std::string(dir) + path[cut];  // "C:\"
  return std::string(dir);
}

}  // namespace

bool ServerInfo::IsExpress() const {
  // Both fields are searched, because Edition stays empty when its query fails and a Version taken
  // from @@VERSION may name the edition.
  return LowerASCII(TrimWhiteSpace(Edition + " " + Version)).find("express") != std::string::npos;
}

Result<ServerInfo> DetectServerInfo(std::string_view server, std::string_view instance,
                                    std::string_view user, std::string_view password) {
  return DetectServerInfoWith(findSQLToolStatic(), serverConn(server, instance), user, password);
}

int parseSQLServerMajorVersion(std::string_view text) {
  std::string trimmed = TrimWhiteSpace(text);
  // 0 means unknown throughout this code.
  if (trimmed.empty()) return 0;
  // The leftmost one- or two-digit number not preceded by a digit and followed by "." and a
  // digit: "15.0.2000.5", "... - 8.00.194 (Intel X86)".
  auto digit = [&](size_t i) {
    return i < trimmed.size() && std::isdigit(static_cast<unsigned char>(trimmed[i]));
  };
  for (size_t s = 0; s < trimmed.size(); ++s) {
    // Skips positions inside a run of digits; otherwise the "00." at the end of "2000." could pass
    // as a two-digit number.
    if (!digit(s) || (s > 0 && digit(s - 1))) continue;
    size_t n = 0;
    while (digit(s + n)) ++n;
    // "15.0.2000.5" gives 15 at once. In "SQL Server 2000 - 8.00.194" the four digits of 2000 are
    // passed over and 8 is taken. The limit of two digits also keeps stoi within range.
    if (n <= 2 && s + n < trimmed.size() && trimmed[s + n] == '.' && digit(s + n + 1)) {
      return std::stoi(trimmed.substr(s, n));
    }
  }
  std::string lower = LowerASCII(trimmed);
  // Covers texts that name the product without a version number; MSDE is the desktop engine of the
  // 2000 generation.
  if (lower.find("sql server 2000") != std::string::npos ||
      lower.find("msde") != std::string::npos) {
    return 8;
  }
  return 0;
}

// The lower bound keeps the unknown version 0 from counting as legacy.
bool isLegacySQLServer(int major) { return major >= 1 && major <= 8; }

std::string listDatabaseQuery(bool legacy) {
  if (legacy) {
    return std::string("SET NOCOUNT ON; SELECT name FROM master..sysdatabases ") + "WHERE 1=1" +
           " AND name NOT IN ('master','model','msdb','tempdb')" + " ORDER BY name";
  }
  // state=0 means online, so databases that are offline or restoring are not listed. The legacy
  // branch has no such condition.
  return std::string("SET NOCOUNT ON; SELECT name FROM sys.databases ") + "WHERE state=0" +
         " AND name NOT IN ('master','model','msdb','tempdb')" + " ORDER BY name";
}

std::vector<std::string> parseDatabaseListOutput(std::string_view output) {
  std::vector<std::string> names;
  for (const std::string& raw : splitLines(output)) {
    std::string line = trimSpace(raw);
    // Drops notices, the column heading, the dashes under it and anything over 128 bytes; what
    // remains is taken as one name per line.
    if (IsNoticeLine(line) || LowerASCII(line) == "name" ||
        line.find("----") != std::string::npos || line.size() > 128) {
      continue;
    }
    names.push_back(line);
  }
  return names;
}

DatabaseListing ListDatabasesWithInfo(std::string_view server, std::string_view instance,
                                      std::string_view user, std::string_view password) {
  std::string conn = serverConn(server, instance);
  std::string tool = findSQLToolStatic();
  DatabaseListing out;
  auto detected = DetectServerInfoWith(tool, conn, user, password);
  // After a failed detection info keeps its defaults, and the loop below fills in what the
  // successful statement reveals.
  if (detected) out.info = *detected;
  const std::string legacy_sql = listDatabaseQuery(true);
  Error last;
  for (const std::string& sql :
       Candidates(listDatabaseQuery(out.info.Legacy), legacy_sql, !detected, out.info.Legacy)) {
    auto text = querySQLText(tool, conn, user, password, sql);
    if (!text) {
      last = text.error();
      continue;
    }
    // Success of the legacy statement settles the dialect, even against the detection. A version
    // already read is kept, so major 15 can appear with Legacy set and Mode "legacy-fallback"; an
    // unknown version becomes 8.
    if (sql == legacy_sql) {
      out.info.Legacy = true;
      if (out.info.MajorVersion == 0) out.info.MajorVersion = 8;
      if (out.info.Mode != "legacy") out.info.Mode = "legacy-fallback";
    } else if (out.info.Mode.empty()) {
      out.info.Mode = "modern";
    }
    // The first statement that runs ends the search, even when it lists no names.
    out.names = parseDatabaseListOutput(*text);
    return out;
  }
  // info is returned along with the error, so a version that was detected is not lost.
  out.err = base::WrapText(
      fmt::format("query databases on {} ({}): {}", conn, ToolFileName(tool), last.message()),
      last);
  return out;
}

Result<std::vector<std::string>> ListDatabases(std::string_view server, std::string_view instance,
                                               std::string_view user, std::string_view password) {
  DatabaseListing listing = ListDatabasesWithInfo(server, instance, user, password);
  if (listing.err) return base::Fail(listing.err);
  // The explicit move is needed: names is a member of a local object, and a plain return would
  // copy it.
  return std::move(listing.names);
}

std::string databaseSizeQuery(std::string_view name, bool legacy) {
  // Sizes are stored in pages of 8192 bytes, so 1280 pages give 10485760. BIGINT is required
  // because an INT product overflows from 262144 pages, which is 2 GiB. For an unknown name DB_ID
  // is NULL, no row matches and the sum is NULL rather than 0.
  if (legacy) {
    return fmt::format(
        "SET NOCOUNT ON; SELECT CONVERT(VARCHAR(32), SUM(CONVERT(BIGINT, size)) * 8192) FROM "
        "master..sysaltfiles WHERE dbid = DB_ID({})",
        quoteSQLStringLiteral(name));
  }
  return fmt::format(
      "SET NOCOUNT ON; SELECT CONVERT(VARCHAR(32), SUM(CONVERT(BIGINT, size)) * 8192) FROM "
      "sys.master_files WHERE database_id = DB_ID({})",
      quoteSQLStringLiteral(name));
}

Result<int64_t> parseDatabaseSizeOutput(std::string_view output) {
  for (const std::string& raw : splitLines(output)) {
    std::string line = trimSpace(raw);
    if (IsNoticeLine(line)) continue;
    // Headings and the text "NULL" do not parse and are passed over, as are negative numbers; 0 is
    // accepted as a size.
    if (auto v = ParseDecimalInt(line); v && *v >= 0) return *v;
  }
  return base::Fail("database size query returned no parsable value");
}

DatabaseSizes ListDatabaseSizes(std::string_view server, std::string_view instance,
                                std::string_view user, std::string_view password, bool legacy,
                                const std::vector<std::string>& databases) {
  std::string conn = serverConn(server, instance);
  std::string tool = findSQLToolStatic();
  DatabaseSizes out;
  for (const std::string& name : databases) {
    std::vector<std::string> statements;
    // No detection happens here: the caller states the dialect, and unless it is legacy both
    // statements are tried.
    if (!legacy) statements.push_back(databaseSizeQuery(name, false));
    statements.push_back(databaseSizeQuery(name, true));
    // Declared inside the loop so that a warning cannot quote the error of an earlier database.
    Error last;
    bool found = false;
    for (const std::string& sql : statements) {
      auto text = querySQLText(tool, conn, user, password, sql);
      if (!text) {
        last = text.error();
        continue;
      }
      auto size = parseDatabaseSizeOutput(*text);
      // Output without a number also moves on to the next statement, not just a failed query.
      if (!size) {
        last = size.error();
        continue;
      }
      out.sizes[name] = *size;
      found = true;
      break;
    }
    // One unreadable database does not stop the others. It has an error and a warning in place of
    // a size.
    if (!found) {
      out.warnings.push_back(fmt::format("数据库 {} 大小读取失败: {}", name, last.message()));
      out.errors[name] = last;
    }
  }
  return out;
}

std::string databaseExistsQuery(std::string_view name, bool legacy) {
  // COUNT returns a row even when nothing matches, so a missing database answers 0 instead of
  // printing nothing. The name is placed inside a quoted literal and must be escaped; N makes that
  // literal Unicode.
  return fmt::format("SET NOCOUNT ON; SELECT COUNT(1) FROM {} WHERE name=N'{}'",
                     legacy ? "master..sysdatabases" : "sys.databases", escapeSQLString(name));
}

Result<bool> DatabaseExists(std::string_view server, std::string_view instance,
                            std::string_view user, std::string_view password,
                            std::string_view database) {
  // Answered before the tool is looked up or a connection made.
  if (database.empty()) return false;
  std::string conn = serverConn(server, instance);
  std::string tool = findSQLToolStatic();
  auto detected = DetectServerInfoWith(tool, conn, user, password);
  bool legacy = detected && detected->Legacy;
  Error last = detected ? Error() : detected.error();
  for (const std::string& sql :
       Candidates(databaseExistsQuery(database, legacy), databaseExistsQuery(database, true),
                  !detected, legacy)) {
    auto text = querySQLText(tool, conn, user, password, sql);
    if (!text) {
      last = text.error();
      continue;
    }
    for (const std::string& raw : splitLines(*text)) {
      std::string line = trimSpace(raw);
      // The first line that is exactly 1 or 0 decides, and headings and blank lines are passed
      // over. If neither appears the answer is false, without trying the other statement.
      if (line == "1") return true;
      if (line == "0") return false;
    }
    return false;
  }
  return base::Fail(base::WrapText(
      fmt::format("query database exists on {} ({}): {}", conn, ToolFileName(tool), last.message()),
      last));
}

bool isSQLDataFile(std::string_view path) {
  size_t dot = path.find_last_of('.');
  // The dot must belong to the last path element: in "D:\v1.5\data" it sits in a folder name, so
  // there is no extension.
  if (dot == std::string_view::npos || path.find_first_of("\\/", dot) != std::string_view::npos) {
    return false;
  }
  std::string ext = LowerASCII(path.substr(dot));
  return ext == ".mdf" || ext == ".ldf" || ext == ".ndf";
}

std::string queryFirstSQLFileDir(const std::string& tool, const std::string& connection,
                                 std::string_view user, std::string_view password,
                                 const std::vector<std::string>& statements) {
  for (const std::string& sql : statements) {
    auto value = queryFirstValue(tool, connection, user, password, sql);
    // Errors are dropped here: the next statement is tried, and an empty string at the end tells
    // the caller that the folder is unknown.
    if (!value) continue;
    std::string path = TrimWhiteSpace(*value);
    // The extension check keeps a message printed by the tool from being taken for a path.
    if (!path.empty() && isSQLDataFile(path)) return ServerPathDir(path);
  }
  return "";
}

RestoreDefaultDirs queryRestoreDefaultDirs(const std::string& tool, const std::string& connection,
                                           std::string_view user, std::string_view password) {
  // The data and log folders are looked up independently, so one may be empty while the other is
  // known.
  return {queryFirstSQLFileDir(tool, connection, user, password, {kDataDirSQL, kLegacyDataDirSQL}),
          queryFirstSQLFileDir(tool, connection, user, password, {kLogDirSQL, kLegacyLogDirSQL})};
}

Result<std::string> queryConnectedServerMachineName(std::string_view server,
                                                    std::string_view instance,
                                                    std::string_view user,
                                                    std::string_view password) {
  std::string conn = serverConn(server, instance);
  std::string tool = findSQLToolStatic();
  Error last;
  for (const char* sql : kMachineNameSQL) {
    auto value = queryFirstValue(tool, conn, user, password, sql);
    if (!value) {
      last = value.error();
      continue;
    }
    std::string name = TrimWhiteSpace(*value);
    if (!name.empty()) return name;
  }
  // An error from any statement takes precedence; the message below is for the case where all ran
  // but returned blanks.
  if (last) return base::Fail(last);
  return base::Fail("SQL Server 未返回机器名");
}

bool sameMachineName(std::string_view a, std::string_view b) {
  auto normal = [](std::string_view name) {
    std::string s = LowerASCII(TrimWhiteSpace(name));
    // A leading "\\" goes first, or the cut below would find a backslash at position 0 and leave
    // the name whole.
    if (s.starts_with("\\\\")) s.erase(0, 2);
    // "HOST\SQL1" and "host.corp.local" both shorten to "host", so an instance or domain suffix
    // does not prevent a match. A name that starts with a separator is left as it is rather than
    // emptied.
    size_t cut = s.find_first_of("\\.");
    if (cut != std::string::npos && cut > 0) s.resize(cut);
    return s;
  };
  std::string na = normal(a);
  // Two blank names are not the same machine, so an unknown name never counts as a match.
  if (na.empty()) return false;
  return na == normal(b);
}

Result<bool> IsConnectedServerLocal(std::string_view server, std::string_view instance,
                                    std::string_view user, std::string_view password,
                                    platform::Env& env) {
  // The name comes from the server that answered, not from the server argument, so an alias in the
  // connection does not mislead the comparison.
  auto machine = queryConnectedServerMachineName(server, instance, user, password);
  // Failing to learn either name is an error rather than false, so that "unknown" is not mistaken
  // for "remote".
  if (!machine) return base::Fail(base::Wrap("无法确认 SQL Server 实际所在机器", machine.error()));
  auto host = env.Hostname();
  if (!host) return base::Fail(base::Wrap("读取本机名称失败", host.error()));
  return sameMachineName(*machine, *host);
}

}  // namespace brennix::datasource::sqlserver
