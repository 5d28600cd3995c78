// Restore of stored backups: one object into a directory (with its audit record, failure alert
// and platform report), the file-mode restore of the page, the encryption-key check, the name
// functions, the search for a differential's full backup and the SQL Server restore targets.
//
// The engine's restore writes into a work folder of its own inside the destination, and only a
// complete restore is moved into place: a failed download, digest check, decryption or
// unpacking leaves nothing behind, and no decrypted intermediate file outlives the call.
#include <fmt/format.h>

#include <any>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "internal/app/app.h"
#include "internal/backup/names.h"
#include "internal/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"

namespace brennix::app {

namespace {

// The work folder of one restore inside its destination.
constexpr const char* kRestoreStagingPrefix = ".brennix-restore-";

const char kRestoreReportContextKeyTag = 0;

constexpr const char* kEncryptedWithoutKey =
    "该备份已加密，但当前配置缺少加密密钥；请先恢复原备份密钥后再操作";

// Moves every entry of from into to, as a restore straight into to would have left it: a file
// replaces one of the same name, a folder present on both sides is merged. Only a real folder
// is merged into, never a link, so nothing lands outside to.
base::Error MoveRestoredEntries(const std::string& from, const std::string& to) {
  auto names = platform::ReadDirNames(from);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    const std::string src = platform::JoinPath(from, name);
    const std::string dst = platform::JoinPath(to, name);
    auto src_info = platform::Lstat(src);
    if (!src_info) return src_info.error();
    auto dst_info = platform::Lstat(dst);
    if (src_info->IsDir() && dst_info && dst_info->IsDir()) {
      if (auto err = MoveRestoredEntries(src, dst); err) return err;
      continue;
    }
    if (auto err = platform::Rename(src, dst); err) return err;
  }
  return {};
}

// path with its leading staging folder replaced by dir.
std::string Rebase(const std::string& path, const std::string& staging, const std::string& dir) {
  if (path.size() <= staging.size() || !base::HasPrefix(path, staging) ||
      !platform::IsPathSeparator(path[staging.size()])) {
    return path;
  }
  return platform::JoinPath(dir, path.substr(staging.size() + 1));
}

// The engine's restore of key through a work folder of its own inside dir (with the
// destination's ordinary rights, which the moved files keep); the folder is gone
// when this returns.
base::Result<backup::RestoreSummary> RestoreThroughStaging(const base::Context& ctx,
                                                           const backup::Engine& engine,
                                                           const std::string& key,
                                                           const std::string& dir) {
  if (auto err = platform::MkdirAll(dir, kRestoreDirMode); err) return base::Fail(err);
  auto staging = RestoreWorkDir::Make(dir, kRestoreStagingPrefix);
  if (!staging) return base::Fail(staging.error());
  auto summary = engine.RestoreWithSummary(ctx, key, staging->path());
  if (!summary) return summary;
  if (auto err = MoveRestoredEntries(staging->path(), dir); err) return base::Fail(err);
  summary->Path = Rebase(summary->Path, staging->path(), dir);
  summary->Dir = dir;
  return summary;
}

// path.Dir of a "/"-separated path without leading or trailing "/": "." at the top.
std::string ParentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

const void* const restoreReportContextKey = &kRestoreReportContextKeyTag;

base::Result<RestoreWorkDir> RestoreWorkDir::Make(const std::string& dest_dir, const char* prefix) {
  // The database service opens the downloads by the paths it is given, from a working directory
  // of its own: a relative destination would point it elsewhere.
  auto abs = platform::AbsPath(dest_dir);
  auto made = platform::MakeUniqueDir(abs ? *abs : dest_dir, prefix, kRestoreDirMode);
  if (!made) return base::Fail(made.error());
  return RestoreWorkDir(std::move(*made));
}

RestoreWorkDir::RestoreWorkDir(RestoreWorkDir&& other) noexcept
    : path_(std::exchange(other.path_, std::string())) {}

RestoreWorkDir::~RestoreWorkDir() {
  if (path_.empty()) return;
  if (auto err = platform::RemoveAll(path_); err) {
    logger::Warn("删除恢复工作目录失败 %s: %v", path_, err);
  }
}

base::Context WithRestoreReportSuppressed() {
  return base::WithValue(base::Context::Background(), restoreReportContextKey, true);
}

bool restoreReportSuppressed(const base::Context& ctx) {
  std::any v = ctx.Value(restoreReportContextKey);
  const bool* b = std::any_cast<bool>(&v);
  return b != nullptr && *b;
}

// ---- Name functions ---------------------------------------------------------------------------

std::string formatSQLRestoreTarget(std::string_view /*id*/, std::string_view name,
                                   std::string_view server, std::string_view instance) {
  std::string text(server);
  if (!instance.empty() && base::ToLower(instance) != "mssqlserver") {
    text += "\\";
    text += instance;
  }
  if (name.empty()) return text;
  return fmt::format("{} ({})", name, text);
}

std::string restoredBackupName(std::string_view name) {
  return base::TrimSuffix(base::TrimSuffix(name, ".enc"), ".zip");
}

std::string extractDBName(std::string_view name) {
  const std::string base_name = base::TrimSuffix(restoredBackupName(name), ".bak");
  for (const char* marker : {"_full_", "_diff_", "_incremental_"}) {
    const auto pos = base_name.find(marker);
    if (pos != std::string::npos && pos > 0) return base_name.substr(0, pos);
  }
  return "";
}

bool isSQLDifferentialBackupName(std::string_view name) {
  const std::string lower = base::ToLower(name);
  return lower.find("_diff_") != std::string::npos ||
         lower.find("_incremental_") != std::string::npos;
}

std::string backupKindFromName(std::string_view name) {
  const std::string lower = base::ToLower(name);
  if (lower.find("_diff_") != std::string::npos) return "diff";
  if (lower.find("_incremental_") != std::string::npos) return "incremental";
  if (lower.find("_full_") != std::string::npos) return "full";
  return "";
}

bool pathExists(std::string_view path) {
  if (base::TrimSpace(path).empty()) return false;
  return platform::Stat(std::string(path)).has_value();
}

bool dirHasFiles(std::string_view path) {
  if (base::TrimSpace(path).empty()) return false;
  auto names = platform::ReadDirNames(std::string(path));
  return names && !names->empty();
}

std::string fullBackupSearchPrefix(std::string_view key) {
  const std::string dir = ParentOf(backup::NormalizeKey(key));
  if (dir == "." || dir == "/") return "";
  const std::string grandparent = ParentOf(dir);
  if (grandparent == "." || grandparent == "/") return "";
  return base::Trim(grandparent, "/");
}

bool isSQLBackupKey(std::string_view key) {
  return base::HasSuffix(base::ToLower(restoredBackupName(backup::KeyBaseName(key))), ".bak");
}

// ---- Restore ------------------------------------------------------------------------------------

base::Result<backup::RestoreSummary> App::restoreBackupFile(const base::Context& op_ctx,
                                                            const std::string& key,
                                                            const std::string& target_dir) {
  std::shared_ptr<backup::Engine> engine;
  {
    std::shared_lock lock(mu);
    engine = eng;
  }
  if (!engine) return base::Fail("备份恢复引擎尚未初始化");

  auto summary = RestoreThroughStaging(op_ctx, *engine, key, target_dir);
  if (!summary) {
    const base::Error& err = summary.error();
    logger::Error("恢复备份失败: %v", err);
    reportRestoreFailureAlert(key, target_dir, err);
    RecordOperation("restore", key, fmt::format("恢复到 {} 失败: {}", target_dir, err.message()),
                    "failed");
    return summary;
  }
  const std::string message =
      summary->FileCount > 0 ? fmt::format("恢复到 {}（{} 个文件）", target_dir, summary->FileCount)
                             : fmt::format("恢复到 {}", target_dir);
  logger::Info("备份已恢复: %s", message);
  RecordOperation("restore", key, message, "success");
  return summary;
}

const base::Clock& App::LocalClock() const { return localClock(); }

bool App::RestoreBackup(const base::Context& op_ctx, const std::string& key,
                        const std::string& target_dir) {
  const base::Time started = localClock().Now();
  auto summary = restoreBackupFile(op_ctx, key, target_dir);
  if (!restoreReportSuppressed(op_ctx)) {
    base::Error err = summary ? base::Error() : summary.error();
    reportRestoreResult(key, target_dir, "", summary ? "success" : "failed", err, started);
  }
  return summary.has_value();
}

base::Result<backup::RestoreSummary> App::RestoreFileBackup(const base::Context& op_ctx,
                                                            const std::string& key,
                                                            const std::string& target_dir) {
  if (base::TrimSpace(key).empty()) return base::Fail("备份文件不能为空");
  if (base::TrimSpace(target_dir).empty()) return base::Fail("请输入恢复目标目录");
  if (auto err = validateRestoreEncryptionKey(key); err) return base::Fail(err);
  if (auto err = platform::MkdirAll(target_dir, kRestoreDirMode); err) {
    return base::Fail(base::Wrap("创建目录失败", err));
  }
  const base::Time started = localClock().Now();
  auto summary = restoreBackupFile(op_ctx, key, target_dir);
  base::Error err = summary ? base::Error() : summary.error();
  reportRestoreResult(key, target_dir, "file", summary ? "success" : "failed", err, started);
  return summary;
}

base::Error App::validateRestoreEncryptionKey(const std::string& key) const {
  if (!base::HasSuffix(base::ToLower(base::TrimSpace(key)), ".enc")) return {};
  std::shared_lock lock(mu);
  if (!base::TrimSpace(cfg.Backup.EncryptionKey).empty() ||
      !base::TrimSpace(cfg.Backup.EncryptionKeyPrevious).empty()) {
    return {};
  }
  return base::Error::New(kEncryptedWithoutKey);
}

base::Result<std::string> App::findLatestFullBackup(const base::Context& op_ctx,
                                                    const std::string& diff_key,
                                                    const std::string& database) const {
  const std::string prefix = fullBackupSearchPrefix(diff_key);
  // Every storage counts: after a failover the newest full backup often sits on a later one.
  std::vector<storage::StorageFile> files;
  for (const auto& s : Storages()) {
    if (op_ctx.Err()) break;
    auto listed = s->List(op_ctx, prefix);
    if (listed.err) {
      logger::Debug("列出存储 [%s] 失败，查找全量备份时跳过: %v", s->Type(), listed.err);
      continue;
    }
    files.insert(files.end(), listed.files.begin(), listed.files.end());
  }
  std::string full = backup::LatestCompatibleSQLFull(files, diff_key, database);
  if (full.empty()) return base::Fail(fmt::format("未找到 {} 的全量备份", database));
  return full;
}

// ---- SQL Server restore targets -------------------------------------------------------------

namespace {

sqlServerConfig TargetOf(const config::SourceItem& item, size_t index) {
  sqlServerConfig c;
  c.ID = "source:" + std::to_string(index);
  c.Name = base::TrimSpace(item.Name);
  c.Server = base::TrimSpace(item.Server);
  if (c.Server.empty()) c.Server = ".";
  c.Instance = base::TrimSpace(item.Instance);
  if (c.Instance.empty()) c.Instance = "MSSQLSERVER";
  c.Auth = item.Auth;
  c.User = item.User;
  c.Password = item.Password;
  return c;
}

}  // namespace

std::vector<SQLRestoreTarget> App::SQLRestoreTargets() const {
  std::shared_lock lock(mu);
  std::vector<SQLRestoreTarget> out;
  for (size_t i = 0; i < cfg.Source.Items.size(); ++i) {
    if (cfg.Source.Items[i].Type == "sqlserver") {
      out.push_back(static_cast<SQLRestoreTarget>(TargetOf(cfg.Source.Items[i], i)));
    }
  }
  return out;
}

base::Result<sqlServerConfig> App::ResolveSQLRestoreTarget(const std::string& target_id) const {
  return resolveSQLServerConfig(target_id);
}

base::Result<sqlServerConfig> App::resolveSQLServerConfig(const std::string& target_id) const {
  const std::string id = base::TrimSpace(target_id);
  std::vector<sqlServerConfig> candidates;
  {
    std::shared_lock lock(mu);
    for (size_t i = 0; i < cfg.Source.Items.size(); ++i) {
      if (cfg.Source.Items[i].Type == "sqlserver") {
        candidates.push_back(TargetOf(cfg.Source.Items[i], i));
      }
    }
  }
  if (!id.empty()) {
    for (const auto& c : candidates) {
      if (c.ID == id) return c;
    }
    return base::Fail("指定的 SQL Server 恢复目标已不存在，请重新选择");
  }
  if (candidates.size() == 1) return candidates.front();
  if (candidates.size() > 1) {
    return base::Fail("检测到多个 SQL Server 数据源，请明确选择恢复目标实例");
  }
  sqlServerConfig local;
  local.Server = ".";
  local.Instance = "MSSQLSERVER";
  return local;
}

}  // namespace brennix::app
