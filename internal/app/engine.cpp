// The engine, the data sources and the job queue built from the configuration.
//
// These run in New before any task exists and in a reload under mu held for writing, so they
// read and change the record directly.
#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/app/app.h"
#include "internal/app/key_archive.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"
#include "internal/datasource/file/file_source.h"
#include "internal/datasource/sqlserver/catalog.h"
#include "internal/datasource/sqlserver/source.h"
#include "internal/logger/logger.h"
#include "internal/platform/files.h"
#include "internal/storage/checkpoint_store.h"
#include "pkg/crypto/crypto.h"

namespace brennix::app {

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// A key text decoded, or nothing (logged with warning) when it is blank or does not decode.
std::optional<std::string> DecodeConfiguredKey(const std::string& text,
                                               const char* invalid_warning) {
  std::string trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  auto key = crypto::KeyFromHex(trimmed);
  if (!key) {
    logger::Warn(invalid_warning, key.error());
    return std::nullopt;
  }
  return *key;
}

// Whether a configuration text holds an encryption key (current or previous) in any form,
// judged line by line so that a file that no longer decodes is judged too.
bool TextHoldsEncryptionKey(std::string_view text) {
  for (std::string_view line : base::Split(text, "\n")) {
    std::string t = base::TrimSpace(line);
    for (std::string_view name : {"encryption_key:", "encryption_key_previous:"}) {
      if (!t.starts_with(name)) continue;
      std::string value = base::TrimSpace(std::string_view(t).substr(name.size()));
      if (!value.empty() && value != "\"\"" && value != "''" && value != "~" && value != "null") {
        return true;
      }
    }
  }
  return false;
}

// A configuration moved aside beside the file ("<name>.broken-<stamp>") that still holds a key:
// backups made so far are under that key, so a new key must not quietly take its place. The
// newest such file, or empty text.
std::string MovedConfigHoldingKey(const std::string& cfg_path) {
  if (base::TrimSpace(cfg_path).empty()) return "";
  const std::string dir = platform::DirOf(cfg_path);
  const std::string prefix = platform::BaseOf(cfg_path) + ".broken-";
  auto names = platform::ReadDirNames(dir);
  if (!names) return "";
  std::sort(names->begin(), names->end());
  for (auto it = names->rbegin(); it != names->rend(); ++it) {
    if (!it->starts_with(prefix)) continue;
    const std::string path = platform::JoinPath(dir, *it);
    auto text = platform::ReadFile(path);
    if (text && TextHoldsEncryptionKey(*text)) return path;
  }
  return "";
}

}  // namespace

std::optional<std::string> App::loadEncryptionKey() const {
  return DecodeConfiguredKey(cfg.Backup.EncryptionKey,
                             "配置中的加密密钥无效，历史加密备份将无法恢复: %v");
}

std::optional<std::string> App::loadPreviousEncryptionKey() const {
  return DecodeConfiguredKey(cfg.Backup.EncryptionKeyPrevious,
                             "配置中保留的上一个加密密钥无效，轮换前的历史备份将无法恢复: %v");
}

base::Result<std::string> App::ensureEncryptionKey() {
  static constexpr const char* kInvalidKey = "配置中的加密密钥无效，请恢复原始密钥后再启动加密备份";
  if (!base::TrimSpace(cfg.Backup.EncryptionKey).empty()) {
    auto key = crypto::KeyFromHex(cfg.Backup.EncryptionKey);
    if (!key) return base::Fail(base::Wrap(kInvalidKey, key.error()));
    return *key;
  }
  auto fresh = crypto::RandomKey();
  if (!fresh) return base::Fail(base::Wrap("生成加密密钥失败", fresh.error()));
  std::string fresh_hex = base::HexEncode(*fresh);

  if (base::TrimSpace(cfgPath).empty()) {
    cfg.Backup.EncryptionKey = fresh_hex;
    logger::Warn("配置路径为空，自动生成的加密密钥仅保存在当前进程内");
    return *fresh;
  }
  // Another process may have saved a key meanwhile: that one wins, so that no key is used
  // that is not also in the file.
  auto saved = config::Update(cfgPath, [&](config::Config c) -> base::Result<config::Config> {
    if (base::TrimSpace(c.Backup.EncryptionKey).empty()) {
      c.Backup.EncryptionKey = fresh_hex;
    } else if (auto existing = crypto::KeyFromHex(c.Backup.EncryptionKey); !existing) {
      return base::Fail(base::Wrap(kInvalidKey, existing.error()));
    }
    return c;
  });
  if (!saved) return base::Fail(base::Wrap("保存自动生成的加密密钥失败", saved.error()));
  cfg.Backup.EncryptionKey = saved->Backup.EncryptionKey;
  auto key = crypto::KeyFromHex(cfg.Backup.EncryptionKey);
  if (!key) return base::Fail(base::Wrap("读取已保存的加密密钥失败", key.error()));
  logger::Warn("已自动生成加密密钥并保存到配置文件，请妥善备份配置");
  return *key;
}

backup::RetryPolicy App::backupRetryPolicy() const {
  const auto& b = cfg.Backup;
  backup::RetryPolicy p;
  p.MaxRetries = static_cast<int>(std::clamp<int64_t>(b.RetryCount, 0, 1'000'000));
  p.Interval = b.RetryIntervalSec <= 0 ? base::Duration(std::chrono::seconds(10))
                                       : base::Duration(std::chrono::seconds(b.RetryIntervalSec));
  p.Strategy =
      (b.RetryStrategy == backup::kBackoffFixed || b.RetryStrategy == backup::kBackoffLinear ||
       b.RetryStrategy == backup::kBackoffExponential)
          ? b.RetryStrategy
          : std::string(backup::kBackoffFixed);
  p.MaxInterval = b.RetryMaxIntervalSec <= 0
                      ? base::Duration{}
                      : base::Duration(std::chrono::seconds(b.RetryMaxIntervalSec));
  return p;
}

// The engine's retention count: the largest retain of a source item, else retain.full_backups,
// else 30; at most 999.
static int EngineRetainCount(const config::Config& c) {
  int64_t n = 0;
  for (const auto& item : c.Source.Items) n = std::max(n, item.Retain);
  if (n <= 0) n = c.Retain.FullBackups;
  if (n <= 0) n = 30;
  return static_cast<int>(std::min<int64_t>(n, 999));
}

// What each configured source owns among the stored backups (by the names its backups carry)
// and its own count, so that a run's clean-up keeps every backup by its own source's setting.
static std::vector<backup::SourceRetention> SourceRetentions(const config::Config& c) {
  namespace sql = datasource::sqlserver;
  std::vector<backup::SourceRetention> out;
  for (const auto& item : c.Source.Items) {
    backup::SourceRetention r;
    r.Source = item.Name;
    if (item.Retain > 0) r.Full = r.Incr = static_cast<int>(std::min<int64_t>(item.Retain, 999));
    if (item.Type == "file") {
      for (const auto& dir : item.Paths) {
        r.Archives.push_back(datasource::file::ArchiveNameStem(item.Name, dir));
      }
    } else if (item.Type == "sqlserver") {
      r.SQLTag = sql::BackupSourceTag(item.Server.empty() ? sql::kDefaultServer : item.Server,
                                      item.Instance);
      for (const auto& db : item.Databases) r.Databases.push_back(sql::sqlBackupDatabasePart(db));
    } else {
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

base::Error App::initEngine() {
  std::vector<backup::Option> opts;
  const auto& b = cfg.Backup;
  opts.push_back(backup::WithCacheDir(b.CacheDir));
  opts.push_back(backup::WithCompress(b.Compress));
  int retain = EngineRetainCount(cfg);
  opts.push_back(backup::WithRetain(retain, retain));
  opts.push_back(backup::WithSourceRetention(SourceRetentions(cfg)));
  opts.push_back(backup::WithPrefix(cfg.Storage.Prefix));
  opts.push_back(backup::WithRetryPolicy(backupRetryPolicy()));
  opts.push_back(backup::WithSkipIfUnchanged(b.SkipIfUnchanged));
  if (b.CacheMinFreeMB > 0) opts.push_back(backup::WithCacheMinFreeBytes(b.CacheMinFreeMB * kMiB));
  if (cfg.Storage.QuotaMB > 0) opts.push_back(backup::WithQuota(cfg.Storage.QuotaMB * kMiB));
  const std::string mode = effectiveStorageMode();
  if (mode == "platform" || mode == "both") opts.push_back(backup::WithPlatformMode(true));

  std::optional<std::string> key = loadEncryptionKey();
  if (b.Encrypt) {
    const std::string held = key ? std::string() : MovedConfigHoldingKey(cfgPath);
    if (!held.empty()) {
      // No key is made up: encrypted runs refuse to store anything (their files wait in the
      // cache) until the key of the moved file is brought back.
      logger::Error(
          "未自动生成加密密钥：已隔离的配置 %s 中保存有加密密钥，请恢复该密钥后再执行加密备份",
          held);
      opts.push_back(backup::WithEncrypt(true, ""));
    } else {
      if (!key) {
        auto ensured = ensureEncryptionKey();
        if (!ensured) return ensured.error();
        key = *ensured;
      }
      opts.push_back(backup::WithEncrypt(true, *key));
    }
  } else if (key) {
    // Encryption off: the key still opens the backups made while it was on.
    opts.push_back(backup::WithEncrypt(false, *key));
  }
  // Fallbacks: the previous key, then the keys that left the configuration before it.
  std::vector<std::string> fallbacks;
  if (auto previous = loadPreviousEncryptionKey()) fallbacks.push_back(*previous);
  if (!forgettingOlderKeys(cfg)) {
    for (auto& archived : ArchivedKeys(cfg.App.DataDir)) fallbacks.push_back(std::move(archived));
  }
  if (!fallbacks.empty()) opts.push_back(backup::WithEncryptPreviousKey(std::move(fallbacks)));

  for (const auto& s : storages) opts.push_back(backup::WithStorage(s));
  if (storages.size() > 1) opts.push_back(backup::WithPrimaryStorage(storages.front()));
  if (!base::TrimSpace(cfg.App.DataDir).empty()) {
    opts.push_back(
        backup::WithMultipartUpload(b.EffectiveMultipartThresholdMB() * kMiB, 0,
                                    storage::NewFileMultipartCheckpoint(cfg.App.DataDir)));
  }
  if (b.BandwidthLimitMbps > 0) {
    opts.push_back(
        backup::WithBandwidthLimitMbps(config::NormalizeBandwidthLimitMbps(b.BandwidthLimitMbps)));
  }
  // The callback registered at the moment of each report, not a copy taken now.
  opts.push_back(
      backup::WithOnProgress([this](const backup::ProgressInfo& p) { emitProgress(p); }));
  opts.push_back(backup::WithChainBreaks(chain_breaks_));
  eng = backup::New(opts);
  return {};
}

int App::sourceRetainCount(const std::string& name) const {
  std::shared_lock lock(mu);
  for (const auto& item : cfg.Source.Items) {
    if (item.Name == name && item.Retain > 0) {
      return static_cast<int>(std::min<int64_t>(item.Retain, 999));
    }
  }
  return 0;
}

base::Result<std::string> App::GenerateNewKey() {
  auto key = crypto::RandomKey();
  if (!key) return base::Fail(key.error());
  logger::Info("已生成新加密密钥");
  return base::HexEncode(*key);
}

base::Error App::initSources() {
  if (cfg.Source.Items.empty()) {
    logger::Info("未配置备份源，跳过自动备份源初始化");
    return {};
  }
  const std::string cache_dir = cfg.Backup.CacheDir;
  for (const config::SourceItem& item : cfg.Source.Items) {
    if (item.Type == "file") {
      auto src = datasource::file::NewWithFilters(item.Name, item.Paths, cache_dir,
                                                  item.Filters.Include, item.Filters.Exclude);
      src->SetProgress([this, name = item.Name](const std::string& message, int64_t) {
        backup::ProgressInfo p;
        p.Phase = "process";
        p.FileName = name + ": " + message;
        emitProgress(p);
      });
      sources.push_back(std::move(src));
      logger::Info("备份源: %s (文件目录)", item.Name);
      continue;
    }
    if (item.Type == "sqlserver") {
      namespace sql = datasource::sqlserver;
      std::vector<sql::Option> opts;
      opts.push_back(sql::WithCacheDir(cache_dir));
      if (!item.Server.empty()) opts.push_back(sql::WithServer(item.Server));
      if (!item.Instance.empty()) opts.push_back(sql::WithInstance(item.Instance));
      if (!item.Databases.empty()) {
        opts.push_back(sql::WithDatabases(item.Databases));
      } else {
        const bool sql_auth = item.Auth == "sql";
        auto found = sql::ListDatabases(item.Server, item.Instance, sql_auth ? item.User : "",
                                        sql_auth ? item.Password : "");
        if (!found) {
          logger::Warn("自动发现数据库失败 (%s): %v", item.Name, found.error());
        } else if (!found->empty()) {
          logger::Info("自动发现 %d 个数据库: %v", static_cast<int>(found->size()),
                       "[" + base::Join(*found, " ") + "]");
          opts.push_back(sql::WithDatabases(*found));
        }
      }
      if (item.Auth == "sql") opts.push_back(sql::WithSQLAuth(item.User, item.Password));
      sources.push_back(sql::New(item.Name, opts));
      logger::Info("备份源: %s (SQL Server)", item.Name);
      continue;
    }
    logger::Warn("未知备份源类型: %s", item.Type);
  }
  return {};
}

void App::initQueue() {
  queue = backup::NewQueue(std::chrono::seconds(std::max<int64_t>(cfg.Monitor.Debounce, 0)),
                           hooks_.clock, hooks_.sleeper);
}

}  // namespace brennix::app
