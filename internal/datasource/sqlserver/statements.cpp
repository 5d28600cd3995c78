#include "internal/datasource/sqlserver/statements.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "internal/datasource/sqlserver/catalog.h"
#include "internal/datasource/sqlserver/text.h"
#include "internal/datasource/sqlserver/tool.h"
#include "internal/logger/logger.h"

namespace brennix::datasource::sqlserver {

namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool IsSep(char c) { return c == '\\' || c == '/'; }

// Paths on the SQL Server machine: "\" or "/" separate. Results keep the style of the path they
// came from, so a Windows server gets Windows paths back.
std::string ServerDir(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos) return "";
  if (cut == 0 || (cut == 2 && path[1] == ':')) return std::string(path.substr(0, cut + 1));
  return std::string(path.substr(0, cut));
}

std::string ServerBase(std::string_view path) {
  while (!path.empty() && IsSep(path.back())) path.remove_suffix(1);
  size_t cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string ServerJoin(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (IsSep(dir.back())) return std::string(dir) + std::string(name);
  bool windows =
      dir.find('\\') != std::string_view::npos ||
      (dir.size() >= 2 && dir[1] == ':' && std::isalpha(static_cast<unsigned char>(dir[0])));
  return std::string(dir) + (windows ? "\\" : "/") + std::string(name);
}

// From the last "." of the last element, the dot included; "" when there is none.
std::string ServerExt(std::string_view path) {
  size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos || path.find_first_of("\\/", dot) != std::string_view::npos) {
    return "";
  }
  return std::string(path.substr(dot));
}

struct TypeNaming {
  const char* suffix;
  const char* ext;
};

TypeNaming NamingOf(std::string_view type) {
  std::string t = Upper(TrimWhiteSpace(type));
  if (t == "L") return {"_log", ".ldf"};
  if (t == "F") return {"_file", ".ndf"};
  return {"", ".mdf"};
}

// "%s\%s" unless the instance is empty or the default one; the server is taken as passed.
std::string RestoreConnection(std::string_view server, std::string_view instance) {
  if (instance.empty() || instance == "MSSQLSERVER") return std::string(server);
  return fmt::format("{}\\{}", server, instance);
}

// Runs one statement with the login, cancellable, both streams; failures carry `what`.
Error RunRestoreStatement(const base::Context& ctx, const std::string& tool,
                          const std::string& connection, std::string_view user,
                          std::string_view password, const std::string& statement,
                          std::string_view what) {
  SQLToolAuth auth = sqlToolAuth(tool, user, password);
  std::vector<std::string> args = {"-S", connection, "-Q", statement};
  args.insert(args.end(), auth.args.begin(), auth.args.end());
  SQLToolOutput r = RunSQLTool(ctx, tool, std::move(args), auth.env, SQLToolStreams::kCombined);
  std::string output = decodeSQLToolOutput(r.output);
  if (r.err) {
    return base::WrapText(fmt::format("{}: {}\n输出: {}", what, r.err.message(), output), r.err);
  }
  if (Error marker = sqlToolOutputError(output)) return base::Wrap(what, marker);
  return {};
}

}  // namespace

void to_json(nlohmann::json& j, const RestoreFileEntry& e) {
  j = nlohmann::json{
      {"logicalName", e.LogicalName}, {"physicalName", e.PhysicalName}, {"type", e.Type}};
}

void from_json(const nlohmann::json& j, RestoreFileEntry& e) {
  e.LogicalName = j.value("logicalName", std::string());
  e.PhysicalName = j.value("physicalName", std::string());
  e.Type = j.value("type", std::string());
}

std::string backupDatabaseSQLWithOptions(std::string_view database, std::string_view path,
                                         bool differential, bool compression, bool checksum) {
  std::vector<std::string> options;
  if (differential) options.push_back("DIFFERENTIAL");
  if (compression) options.push_back("COMPRESSION");
  if (checksum) options.push_back("CHECKSUM");
  options.push_back("INIT");
  if (compression || checksum) options.push_back("FORMAT");
  return fmt::format("BACKUP DATABASE {} TO DISK={} WITH {};", quoteSQLIdentifier(database),
                     quoteSQLStringLiteral(path), fmt::join(options, ", "));
}

std::string buildRestoreDatabaseSQL(std::string_view database, std::string_view path, bool recovery,
                                    bool replace, const std::vector<FileRelocation>& relocations) {
  std::vector<std::string> options;
  if (replace) options.push_back("REPLACE");
  options.push_back(recovery ? "RECOVERY" : "NORECOVERY");
  for (const FileRelocation& r : relocations) {
    std::string logical = TrimWhiteSpace(r.LogicalName);
    std::string physical = TrimWhiteSpace(r.PhysicalPath);
    if (logical.empty() || physical.empty()) continue;
    options.push_back(fmt::format("MOVE {} TO {}", quoteSQLStringLiteral(logical),
                                  quoteSQLStringLiteral(physical)));
  }
  return fmt::format("RESTORE DATABASE {} FROM DISK={} WITH {};", quoteSQLIdentifier(database),
                     quoteSQLStringLiteral(path), fmt::join(options, ", "));
}

std::string restoreDatabaseSQLWithRelocations(std::string_view database, std::string_view path,
                                              bool norecovery,
                                              const std::vector<FileRelocation>& relocations) {
  return buildRestoreDatabaseSQL(database, path, !norecovery, true, relocations);
}

std::string restoreDatabaseSQL(std::string_view database, std::string_view path, bool norecovery) {
  return restoreDatabaseSQLWithRelocations(database, path, norecovery, {});
}

std::vector<restoreFileEntry> parseRestoreFileListOutput(std::string_view output) {
  std::vector<restoreFileEntry> out;
  for (const std::string& raw : splitLines(output)) {
    std::string line = trimSpace(raw);
    if (IsNoticeLine(line) || line.find('|') == std::string::npos) continue;
    std::vector<std::string> cols;
    size_t start = 0;
    while (true) {
      size_t bar = line.find('|', start);
      cols.push_back(
          line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    if (cols.size() < 3) continue;
    restoreFileEntry e{trimSpace(cols[0]), trimSpace(cols[1]), Upper(trimSpace(cols[2]))};
    if (e.LogicalName.empty() || e.PhysicalName.empty()) continue;
    if (e.Type != "D" && e.Type != "L" && e.Type != "F") continue;
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<restoreFileEntry>> queryRestoreFileList(const std::string& tool,
                                                           const std::string& connection,
                                                           std::string_view user,
                                                           std::string_view password,
                                                           std::string_view backup_path) {
  std::string statement = fmt::format("SET NOCOUNT ON; RESTORE FILELISTONLY FROM DISK={}",
                                      quoteSQLStringLiteral(backup_path));
  SQLToolOutput r =
      execSQLTool(tool, connection, user, password, {"-Q", statement, "-h", "-1", "-W", "-s", "|"});
  if (r.err) return base::Fail(r.err);
  auto files = parseRestoreFileListOutput(decodeSQLToolOutput(r.output));
  if (files.empty()) return base::Fail("RESTORE FILELISTONLY returned no parsable files");
  return files;
}

std::string sanitizeSQLFileBase(std::string_view text) {
  std::string base = TrimWhiteSpace(text);
  if (base.empty()) return "restored_database";
  for (char& c : base) {
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  return base;
}

std::vector<EntryRelocation> buildRestoreRelocations(std::string_view target_database,
                                                     const std::vector<restoreFileEntry>& files) {
  std::vector<EntryRelocation> out;
  std::map<std::string, int> tally;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string logical = TrimWhiteSpace(files[i].LogicalName);
    std::string physical = TrimWhiteSpace(files[i].PhysicalName);
    if (logical.empty() || physical.empty()) continue;
    TypeNaming naming = NamingOf(files[i].Type);
    std::string ext = ServerExt(physical);
    if (ext.empty()) ext = naming.ext;
    std::string base = sanitizeSQLFileBase(std::string(target_database) + naming.suffix);
    int n = ++tally[LowerASCII(base + ext)];
    if (n > 1) base = fmt::format("{}_{}", base, n);
    out.push_back({{logical, ServerJoin(ServerDir(physical), base + ext)}, i});
  }
  return out;
}

std::vector<EntryRelocation> applyRestoreTargetDirs(std::vector<EntryRelocation> relocations,
                                                    const std::vector<restoreFileEntry>& files,
                                                    std::string_view data_dir,
                                                    std::string_view log_dir) {
  const bool has_log_dir = !TrimWhiteSpace(log_dir).empty();
  for (EntryRelocation& r : relocations) {
    std::string type = r.Entry < files.size() ? Upper(TrimWhiteSpace(files[r.Entry].Type)) : "";
    std::string_view dir = type == "L" && has_log_dir ? log_dir : data_dir;
    if (TrimWhiteSpace(dir).empty()) continue;
    r.Relocation.PhysicalPath = ServerJoin(dir, ServerBase(r.Relocation.PhysicalPath));
  }
  return relocations;
}

std::vector<FileRelocation> RelocationsOf(const std::vector<EntryRelocation>& relocations) {
  std::vector<FileRelocation> out;
  out.reserve(relocations.size());
  for (const EntryRelocation& r : relocations) out.push_back(r.Relocation);
  return out;
}

std::string BackupFileDatabasePart(std::string_view path) {
  std::string name = ServerBase(path);
  std::string lower = LowerASCII(name);
  for (std::string_view ext : {".enc", ".zip"}) {
    if (lower.ends_with(ext)) {
      lower.resize(lower.size() - ext.size());
      name.resize(lower.size());
    }
  }
  if (!lower.ends_with(".bak")) return "";
  size_t best = std::string::npos;
  for (std::string_view marker : {"_full_", "_diff_"}) {
    size_t at = lower.rfind(marker);
    if (at != std::string::npos && at > 0 && (best == std::string::npos || at > best)) best = at;
  }
  return best == std::string::npos ? "" : name.substr(0, best);
}

Error RestoreDatabase(const base::Context& ctx, std::string_view server, std::string_view instance,
                      std::string_view user, std::string_view password, std::string_view full_path,
                      std::string_view diff_path, std::string_view target_database) {
  const std::string connection = RestoreConnection(server, instance);
  const std::string tool = findSQLToolStatic();
  const std::string target(target_database);

  std::vector<FileRelocation> relocations;
  auto files = queryRestoreFileList(tool, connection, user, password, full_path);
  if (!files) {
    // Without the list the files go back where the backup recorded them, and REPLACE would
    // overwrite whatever database holds them now: only acceptable for the same database.
    std::string target_part = TrimWhiteSpace(target);
    std::replace_if(target_part.begin(), target_part.end(), IsSep, '_');
    std::string backup_part = BackupFileDatabasePart(full_path);
    if (backup_part.empty() || LowerASCII(backup_part) != LowerASCII(target_part)) {
      return base::WrapText(
          fmt::format("读取备份文件列表失败，无法确认备份来自数据库 {}，为避免覆盖其他数据库的"
                      "数据文件，已停止恢复: {}",
                      target, files.error().message()),
          files.error());
    }
    logger::Warn("读取备份文件列表失败，将使用备份内原始物理路径恢复: %v", files.error());
  } else {
    RestoreDefaultDirs dirs = queryRestoreDefaultDirs(tool, connection, user, password);
    auto placed = applyRestoreTargetDirs(buildRestoreRelocations(target, *files), *files, dirs.data,
                                         dirs.log);
    for (const EntryRelocation& r : placed) {
      logger::Info("数据库恢复文件映射: %s -> %s", r.Relocation.LogicalName,
                   r.Relocation.PhysicalPath);
    }
    relocations = RelocationsOf(placed);
  }

  const bool with_diff = !diff_path.empty();
  if (Error err = RunRestoreStatement(
          ctx, tool, connection, user, password,
          restoreDatabaseSQLWithRelocations(target, full_path, with_diff, relocations),
          "恢复全量备份失败")) {
    return err;
  }
  logger::Info("全量备份恢复成功: %s → [%s]", full_path, target);

  if (with_diff) {
    if (Error err =
            RunRestoreStatement(ctx, tool, connection, user, password,
                                restoreDatabaseSQL(target, diff_path, false), "恢复增量备份失败")) {
      return err;
    }
    logger::Info("增量备份恢复成功: %s → [%s]", diff_path, target);
  }

  auto exists = DatabaseExists(server, instance, user, password, target);
  if (!exists) {
    return base::WrapText(fmt::format("恢复命令已执行，但无法确认目标数据库 {} 是否存在: {}",
                                      target, exists.error().message()),
                          exists.error());
  }
  if (!*exists) {
    return Error::New(
        fmt::format("恢复命令已执行，但未在目标实例中找到数据库 {}；请检查 SQL Server "
                    "输出、目标实例和数据文件路径",
                    target));
  }
  return {};
}

Error DropDatabase(const base::Context& ctx, std::string_view server, std::string_view instance,
                   std::string_view user, std::string_view password, std::string_view database) {
  std::string name = TrimWhiteSpace(database);
  if (name.empty()) return {};
  const std::string connection = RestoreConnection(server, instance);
  const std::string tool = findSQLToolStatic();
  std::string id = quoteSQLIdentifier(name);
  std::string statement = fmt::format(
      "IF DB_ID({}) IS NOT NULL BEGIN ALTER DATABASE {} SET SINGLE_USER WITH ROLLBACK IMMEDIATE; "
      "DROP DATABASE {}; END",
      quoteSQLStringLiteral(name), id, id);
  if (Error err = RunRestoreStatement(ctx, tool, connection, user, password, statement,
                                      "删除临时数据库失败")) {
    return err;
  }
  logger::Info("临时数据库已删除: %s", name);
  return {};
}

}  // namespace brennix::datasource::sqlserver
