#include "internal/datasource/sqlserver/source.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/base/strings.h"
#include "internal/datasource/sqlserver/catalog.h"
#include "internal/datasource/sqlserver/file_access.h"
#include "internal/datasource/sqlserver/source_steps.h"
#include "internal/datasource/sqlserver/statements.h"
#include "internal/datasource/sqlserver/text.h"
#include "internal/logger/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/host.h"
#include "pkg/hash/hash.h"

namespace brennix::datasource::sqlserver {

namespace {

constexpr const char* kStampLayout = "20060102_150405";
constexpr double kMiB = 1048576.0;

// The standard installation folders of SQL Server, searched when the server names no data file.
const std::vector<std::string> kDataFileSearchRoots = {
    "C:\\Program Files\\Microsoft SQL Server",
    "D:\\Program Files\\Microsoft SQL Server",
    "C:\\SQLData",
    "D:\\SQLData",
};

constexpr const char* kMasterFileSQL[] = {
    "SET NOCOUNT ON; SELECT TOP 1 physical_name FROM sys.master_files WHERE database_id = "
    "DB_ID(N'master') AND type = 0 ORDER BY file_id",
    "SET NOCOUNT ON; SELECT TOP 1 filename FROM master..sysaltfiles WHERE dbid = DB_ID(N'master') "
    "AND fileid = 1 ORDER BY fileid",
};

// The value lines of a query: trimmed, without row-count notices and dashed lines.
std::vector<std::string> ValueLines(std::string_view output) {
  std::vector<std::string> out;
  for (const std::string& raw : splitLines(output)) {
    std::string line = trimSpace(raw);
    if (!IsNoticeLine(line)) out.push_back(std::move(line));
  }
  return out;
}

// A log sequence number as the server prints it: hexadecimal or decimal digits, possibly in
// colon-separated parts ("0000002a:00000190:0001").
bool LooksLikeLSN(std::string_view text) {
  bool digit = false;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digit = true;
    } else if (c != ':') {
      return false;
    }
  }
  return digit;
}

// From the last "." of the last element ("\" or "/" separate), letter case kept.
std::string DataFileExt(std::string_view path) {
  size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos || path.find_first_of("\\/", dot) != std::string_view::npos) {
    return "";
  }
  return std::string(path.substr(dot));
}

std::string DataFileStem(std::string_view name) {
  std::string ext = DataFileExt(name);
  return std::string(name.substr(0, name.size() - ext.size()));
}

void WalkDataFiles(const std::string& dir, std::string_view database,
                   std::vector<std::string>& out) {
  auto names = platform::ReadDirNames(dir);
  if (!names) return;
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    const std::string path = platform::JoinPath(dir, name);
    auto info = platform::Lstat(path);
    if (!info) continue;
    if (info->IsDir()) {
      WalkDataFiles(path, database, out);
      continue;
    }
    if (!isSQLDataFile(name)) continue;
    // Only the database's own files: "Sales.mdf" and "Sales_log.ldf", not "MySales.mdf".
    std::string stem = DataFileStem(name);
    if (base::ToLower(stem) == base::ToLower(database) ||
        base::ToLower(stem) == base::ToLower(std::string(database) + "_log")) {
      out.push_back(path);
    }
  }
}

}  // namespace

// ---- Construction ----

Option WithServer(std::string server) {
  return [server = std::move(server)](SQLServerSource& s) { s.server_ = server; };
}
Option WithInstance(std::string instance) {
  return [instance = std::move(instance)](SQLServerSource& s) { s.instance_ = instance; };
}
Option WithDatabases(std::vector<std::string> databases) {
  return [databases = std::move(databases)](SQLServerSource& s) { s.databases_ = databases; };
}
Option WithCacheDir(std::string dir) {
  return [dir = std::move(dir)](SQLServerSource& s) { s.cacheDir_ = dir; };
}
Option WithSQLAuth(std::string user, std::string password) {
  return [user = std::move(user), password = std::move(password)](SQLServerSource& s) {
    s.auth_ = "sql";
    s.user_ = user;
    s.password_ = password;
  };
}

SQLServerSource::SQLServerSource(std::string name)
    : name_(std::move(name)),
      server_(kDefaultServer),
      cacheDir_("./cache"),
      auth_("windows"),
      clock_(&base::SystemClock()),
      searchRoots_(kDataFileSearchRoots),
      isLocalServer_(IsLocalServerName) {}

std::unique_ptr<SQLServerSource> New(std::string name, const std::vector<Option>& options) {
  auto s = std::make_unique<SQLServerSource>(std::move(name));
  for (const Option& opt : options) {
    if (opt) opt(*s);
  }
  return s;
}

void SQLServerSource::SetClock(const base::Clock* clock) {
  clock_ = clock != nullptr ? clock : &base::SystemClock();
}
void SQLServerSource::SetDataFileSearchRoots(std::vector<std::string> roots) {
  searchRoots_ = std::move(roots);
}
void SQLServerSource::SetLocalServerCheck(std::function<bool(std::string_view)> is_local) {
  isLocalServer_ = is_local ? std::move(is_local) : IsLocalServerName;
}

// ---- Naming ----

std::string SQLServerSource::Status() const {
  return fmt::format("SQL Server {} ({} databases)", instance_, databases_.size());
}

namespace {

std::string ServerInstanceText(std::string_view server, std::string_view instance) {
  if (instance.empty() || instance == "MSSQLSERVER") return std::string(server);
  return fmt::format("{}\\{}", server, instance);
}

}  // namespace

std::string BackupSourceTag(std::string_view server, std::string_view instance) {
  std::string text = base::ToLower(TrimWhiteSpace(ServerInstanceText(server, instance)));
  return "s" + base::HexEncode(hash::Sha256(text).substr(0, 8));
}

std::string SQLServerSource::serverInstance() const {
  return ServerInstanceText(server_, instance_);
}

std::string SQLServerSource::backupSourceTag() const { return BackupSourceTag(server_, instance_); }

std::string normalizeSQLBackupType(std::string_view type) {
  std::string t = base::ToLower(TrimWhiteSpace(type));
  if (t == "log" || t == "trn" || t == "transactionlog" || t == "transaction_log") return "log";
  if (t == "diff" || t == "incremental" || t == "differential") return "differential";
  return "full";
}

std::string sqlBackupDatabasePart(std::string_view database) {
  std::string part(database);
  std::replace_if(
      part.begin(), part.end(), [](char c) { return c == '\\' || c == '/'; }, '_');
  return part;
}

std::string SQLServerSource::backupPath(std::string_view database, std::string_view type,
                                        const std::string& dir) const {
  std::string stamp = base::FormatLocal(clock_->Now(), kStampLayout);
  std::string kind = normalizeSQLBackupType(type);
  std::string name = fmt::format("{}_{}_{}_{}{}", sqlBackupDatabasePart(database),
                                 kind == "differential" ? "diff" : kind, backupSourceTag(), stamp,
                                 kind == "log" ? ".trn" : ".bak");
  std::string joined = platform::JoinPath(dir.empty() ? cacheDir_ : dir, name);
  auto abs = platform::AbsPath(joined);
  return abs ? *abs : joined;
}

std::vector<std::string> SQLServerSource::RequiredFullBackupPrefixes() const {
  std::vector<std::string> out;
  std::string tag = backupSourceTag();
  for (const std::string& db : databases_) {
    out.push_back(sqlBackupDatabasePart(db) + "_full_" + tag + "_");
  }
  return out;
}

// ---- Tools ----

std::string SQLServerSource::findSQLTool() const { return findSQLToolStatic(); }

Result<std::string> SQLServerSource::execSQL(const Context& ctx, const std::string& statement) {
  return ExecSourceSQL(ctx, findSQLTool(), serverInstance(), auth_, user_, password_, statement);
}

SQLToolOutput SQLServerSource::runTool(const Context& ctx, const std::string& tool,
                                       std::vector<std::string> args) const {
  std::vector<std::string> full = {"-S", serverInstance()};
  full.insert(full.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  std::vector<std::string> env;
  if (auth_ == "sql") {
    SQLToolAuth login = sqlToolAuth(tool, user_, password_);
    full.insert(full.end(), login.args.begin(), login.args.end());
    env = std::move(login.env);
  }
  SQLToolOutput r = RunSQLTool(ctx, tool, std::move(full), env, SQLToolStreams::kCombined);
  r.output = decodeSQLToolOutput(r.output);
  return r;
}

// ---- Change detection ----

Result<std::string> SQLServerSource::getCurrentLSN(const Context& ctx, std::string_view database) {
  // log_end_lsn moves with every logged change. Servers without sys.dm_db_log_stats answer with
  // an error, and any answer that is not an LSN counts as "changed" by failing here.
  std::string statement =
      fmt::format("SET NOCOUNT ON; SELECT log_end_lsn FROM sys.dm_db_log_stats(DB_ID({}))",
                  quoteSQLStringLiteral(database));
  auto text = execSQL(ctx, statement);
  if (!text) return text;
  if (Error marker = sqlToolOutputError(*text)) {
    return base::Fail(base::Wrap(fmt::format("read log sequence number of {}", database), marker));
  }
  std::vector<std::string> values = ValueLines(*text);
  if (values.empty() || !LooksLikeLSN(values.front())) {
    return base::Fail(fmt::format("read log sequence number of {}: unexpected answer \"{}\"",
                                  database, TrimWhiteSpace(*text)));
  }
  return values.front();
}

Result<bool> SQLServerSource::HasChanged(const Context& ctx) {
  if (databases_.empty()) return false;
  std::map<std::string, std::string> current;
  for (const std::string& db : databases_) {
    auto lsn = getCurrentLSN(ctx, db);
    if (!lsn) return true;
    current[db] = *lsn;
  }
  // Compared with what was stored, and not recorded here: only a stored backup moves the mark.
  std::lock_guard lock(mu_);
  if (current.size() != lastLSNs_.size()) return true;
  for (const auto& [db, lsn] : current) {
    auto it = lastLSNs_.find(db);
    if (it == lastLSNs_.end() || it->second != lsn) return true;
  }
  return false;
}

void SQLServerSource::FileStored(const BackupFile& file) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(file.Path);
  if (it == pending_.end()) return;
  lastLSNs_[it->second.database] = it->second.lsn;
  pending_.erase(it);
}

// ---- Backup run ----

std::vector<std::string> buildSQLServerBackupPathCandidates(std::string_view cache_path,
                                                            std::string_view server_base) {
  std::string first = platform::CleanPath(cache_path);
  std::vector<std::string> out = {first};
  std::string base = TrimWhiteSpace(server_base);
  if (base.empty()) return out;
  std::string dir = platform::CleanPath(base);
  if (isSQLDataFile(dir)) dir = platform::DirOf(dir);
  if (dir.empty() || dir == ".") return out;
  std::string second = platform::CleanPath(platform::JoinPath(dir, platform::BaseOf(first)));
  if (base::ToLower(second) != base::ToLower(first)) out.push_back(second);
  return out;
}

std::vector<std::string> backupDatabaseSQLCandidates(std::string_view database,
                                                     std::string_view path, bool differential) {
  return {backupDatabaseSQLWithOptions(database, path, differential, true, true),
          backupDatabaseSQLWithOptions(database, path, differential, false, true),
          backupDatabaseSQLWithOptions(database, path, differential, false, false)};
}

std::vector<std::string> backupLogSQLCandidates(std::string_view database, std::string_view path) {
  std::string db = quoteSQLIdentifier(database);
  std::string disk = quoteSQLStringLiteral(path);
  return {fmt::format("BACKUP LOG {} TO DISK={} WITH CHECKSUM, INIT, STATS=10;", db, disk),
          fmt::format("BACKUP LOG {} TO DISK={} WITH INIT;", db, disk)};
}

Error copyFile(const std::string& source, const std::string& destination) {
  auto in = platform::File::Open(source);
  if (!in) return in.error();
  // A database in clear: for the owner's eyes only.
  auto out = platform::File::OpenWith(
      destination, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenTruncate, 0600);
  if (!out) return out.error();
  if (auto err = base::Copy(*out, *in, 1 << 16).err; err) return err;
  if (auto err = out->Sync(); err) return err;
  return out->Close();
}

bool IsLocalServerName(std::string_view server) {
  std::string name = base::ToLower(TrimWhiteSpace(server));
  if (name.empty() || name == "." || name == "(local)" || name == "localhost" ||
      name == "127.0.0.1" || name == "::1") {
    return true;
  }
  auto host = platform::Hostname();
  return host && sameMachineName(name, *host);
}

std::string SQLServerSource::serverBackupBasePath(const Context& ctx) {
  for (const char* sql : kMasterFileSQL) {
    auto text = execSQL(ctx, sql);
    // An error message is no path: it would become a backup target on the server.
    if (!text || sqlToolOutputError(*text)) continue;
    std::vector<std::string> values = ValueLines(*text);
    if (!values.empty()) return values.front();
  }
  return "";
}

Result<std::string> SQLServerSource::recoveryModel(const Context& ctx, std::string_view database) {
  std::string statement =
      fmt::format("SET NOCOUNT ON; SELECT recovery_model_desc FROM sys.databases WHERE name = {};",
                  quoteSQLStringLiteral(database));
  SQLToolOutput r = runTool(ctx, findSQLTool(), {"-h", "-1", "-W", "-Q", statement});
  if (r.err)
    return base::Fail(base::WrapText(fmt::format("{}: {}", r.err.message(), r.output), r.err));
  std::string model = base::ToUpper(TrimWhiteSpace(r.output));
  if (model.empty()) return base::Fail(fmt::format("无法读取数据库 {} 的恢复模式", database));
  return model;
}

namespace {

// Removes a backup file the server wrote into its own folder: whatever happened to the run, no
// copy of the database stays behind there.
void DiscardServerFile(const std::string& path) {
  if (Error err = platform::Remove(path); err && !base::Is(err, base::ErrNotExist)) {
    logger::Warn("删除 SQL Server 目录中的备份文件失败 %s: %v", path, err);
  }
}

}  // namespace

bool SQLServerSource::runBackupStatements(const Context& ctx, const std::string& database,
                                          const std::string& kind, const std::string& cache_path,
                                          const std::vector<std::string>& candidates,
                                          std::string& last_failure) {
  const std::string tool = findSQLTool();
  const std::string cache_clean = platform::CleanPath(cache_path);
  for (const std::string& candidate : candidates) {
    const bool on_server =
        base::ToLower(platform::CleanPath(candidate)) != base::ToLower(cache_clean);
    std::vector<std::string> statements =
        kind == "log" ? backupLogSQLCandidates(database, candidate)
                      : backupDatabaseSQLCandidates(database, candidate, kind == "differential");
    for (const std::string& statement : statements) {
      SQLToolOutput r = runTool(ctx, tool, {"-Q", statement});
      if (r.err) {
        last_failure = fmt::format("{}\n输出: {}", r.err.message(), r.output);
        // A run stopped or failed part-way may have left a partial file.
        if (on_server) DiscardServerFile(candidate);
        continue;
      }
      if (!platform::FileExists(candidate)) {
        // Success means the file exists; the server may refuse an option and still exit 0.
        last_failure = fmt::format("备份文件未生成\n{}输出: {}", ToolFileName(tool), r.output);
        continue;
      }
      if (!on_server) return true;
      Error err = copyFile(candidate, cache_path);
      DiscardServerFile(candidate);
      if (err) {
        last_failure = fmt::format("备份已生成但复制到缓存目录失败: {}", err.message());
        continue;
      }
      return true;
    }
  }
  return false;
}

std::vector<std::string> SQLServerSource::searchDataFiles(std::string_view database) const {
  std::vector<std::string> out;
  // The installation folders hold every database's files; only a server on this machine makes
  // them this server's, and only exact names make them this database's.
  if (!isLocalServer_(server_)) return out;
  for (const std::string& root : searchRoots_) WalkDataFiles(root, database, out);
  return out;
}

Result<std::vector<BackupFile>> SQLServerSource::fallbackCopyDBFiles(const Context& ctx,
                                                                     std::string_view database) {
  std::vector<std::string> files;
  const std::string literal = quoteSQLStringLiteral(database);
  for (const std::string& sql :
       {fmt::format("SELECT physical_name FROM sys.master_files WHERE database_id = DB_ID({})",
                    literal),
        fmt::format("SELECT filename FROM master..sysaltfiles WHERE dbid = DB_ID({})", literal)}) {
    auto text = execSQL(ctx, sql);
    if (!text || sqlToolOutputError(*text)) continue;
    for (std::string& line : ValueLines(*text)) {
      if (isSQLDataFile(line)) files.push_back(std::move(line));
    }
    if (!files.empty()) break;
  }
  if (files.empty()) files = searchDataFiles(TrimWhiteSpace(database));
  if (files.empty()) return base::Fail(fmt::format("未找到数据库 {} 的物理文件", database));

  const std::string stamp = base::FormatLocal(clock_->Now(), kStampLayout);
  const std::string prefix = sqlBackupDatabasePart(database) + "_filecopy_" + stamp;
  std::set<std::string> used;
  std::vector<BackupFile> out;
  for (const std::string& file : files) {
    std::string ext = DataFileExt(file);
    // Two files with one extension (two .ndf) must not overwrite each other's copy.
    std::string copy_name = prefix + ext;
    for (int n = 2; used.count(base::ToLower(copy_name)) > 0; ++n) {
      copy_name = fmt::format("{}_{}{}", prefix, n, ext);
    }
    used.insert(base::ToLower(copy_name));
    std::string dest = platform::JoinPath(RunDirOf(ctx, cacheDir_), copy_name);
    Error err = copyFile(file, dest);
    int64_t size = 0;
    std::string digest;
    if (!err) {
      auto info = platform::Stat(dest);
      if (!info) {
        err = info.error();
      } else {
        size = info->size;
        auto sum = hash::FileSHA256(dest);
        if (sum) {
          digest = *sum;
        } else {
          err = sum.error();
        }
      }
    }
    if (err) {
      logger::Warn("无法复制数据库文件 %s: %v", file, err);
      continue;
    }
    BackupFile rec;
    rec.Path = dest;
    rec.Name = copy_name;
    rec.Size = size;
    rec.SHA256 = digest;
    rec.Metadata = {{kMetaBackupType, "file_copy"},
                    {kMetaDatabase, std::string(database)},
                    {kMetaSourceFile, file}};
    logger::Info("物理文件复制成功: %s → %s (%.2f MB)", file, copy_name,
                 static_cast<double>(size) / kMiB);
    out.push_back(std::move(rec));
  }
  if (out.empty()) return base::Fail("所有物理文件复制均失败");
  return out;
}

BackupOutcome SQLServerSource::Backup(const Context& ctx, const std::string& backupType) {
  BackupOutcome out;
  if (Error err = platform::MkdirAll(cacheDir_, 0700)) {
    out.err = base::Wrap("create cache dir", err);
    return out;
  }
  // The run's private folder is where the server writes; a server on this machine writes there
  // as its own service account, which the folder is opened to. (Without a run folder the cache
  // directory is used as it is, and the server's own folder serves when it cannot write there.)
  if (const std::string run_dir = RunDirOf(ctx, ""); !run_dir.empty() && isLocalServer_(server_)) {
    if (Error err = PrepareBackupFolderAccess(instance_, run_dir)) {
      logger::Warn("授予 SQL Server 服务账号写入备份目录的权限失败 %s: %v", run_dir, err);
    }
  }
  const std::string server_base = serverBackupBasePath(ctx);
  if (!server_base.empty()) logger::Info("SQL Server 服务端备份候选目录: %s", server_base);
  const std::string kind = normalizeSQLBackupType(backupType);

  std::vector<Error> failures;
  for (const std::string& db : databases_) {
    if (Error err = ctx.Err()) {
      out.err = err;
      return out;
    }
    const std::string cache_path = backupPath(db, backupType, RunDirOf(ctx, cacheDir_));
    const std::vector<std::string> candidates =
        buildSQLServerBackupPathCandidates(cache_path, server_base);
    logger::Info("开始备份数据库 %s → %s", db, cache_path);

    if (kind == "log") {
      auto model = recoveryModel(ctx, db);
      if (model && base::EqualFold(*model, "SIMPLE")) {
        logger::Warn(
            "数据库 %s 处于简单恢复模式，无法生成事务日志备份；如需按时间点恢复请改为完整恢复模式",
            db);
        continue;
      }
    }

    std::string last_failure;
    if (runBackupStatements(ctx, db, kind, cache_path, candidates, last_failure)) {
      auto info = platform::Stat(cache_path);
      if (!info) {
        Error err = info.error();
        logger::Error("备份文件 %s 不存在: %v", cache_path, err);
        failures.push_back(base::Wrap(db, err));
        continue;
      }
      auto digest = hash::FileSHA256(cache_path);
      if (!digest) {
        out.err = base::Wrap("calculate hash", digest.error());
        return out;
      }
      BackupFile rec;
      rec.Path = cache_path;
      rec.Name = platform::BaseOf(cache_path);
      rec.Size = info->size;
      rec.SHA256 = *digest;
      rec.Metadata = {{kMetaDatabase, db}, {kMetaBackupType, backupType}};
      out.files.push_back(rec);
      if (auto lsn = getCurrentLSN(ctx, db)) {
        std::lock_guard lock(mu_);
        // An older unconfirmed file of the database is forgotten: at worst the next check
        // reports a change once more.
        std::erase_if(pending_, [&](const auto& p) { return p.second.database == db; });
        pending_[cache_path] = {db, *lsn};
      }
      logger::Info("数据库 %s 备份完成: %.2f MB, SHA256: %s", db,
                   static_cast<double>(info->size) / kMiB, digest->substr(0, 16));
      continue;
    }

    if (kind == "log") {
      logger::Error("事务日志备份 %s 失败: %s", db, last_failure);
      failures.push_back(Error::New(fmt::format("{}: {}", db, last_failure)));
      continue;
    }
    logger::Warn("SQL备份 %s 失败: %s, 尝试物理文件复制兜底...", db, last_failure);
    auto copies = fallbackCopyDBFiles(ctx, db);
    if (!copies) {
      logger::Error("物理文件复制也失败 %s: %v", db, copies.error());
      failures.push_back(
          Error::New(fmt::format("{}: {}; {}", db, last_failure, copies.error().message())));
      continue;
    }
    for (BackupFile& f : *copies) out.files.push_back(std::move(f));
  }

  // Databases that failed while nothing at all was produced must not pass for "nothing to back
  // up": the run fails so that it is reported.
  if (out.files.empty() && !failures.empty()) {
    Error joined = base::Join(failures);
    out.err = base::WrapText(fmt::format("{} 个数据库备份失败，未生成任何备份文件: {}",
                                         failures.size(), joined.message()),
                             joined);
  }
  return out;
}

}  // namespace brennix::datasource::sqlserver
