// One backup run of one source: effective type, cache-space guard, change check, the source's
// files, then for each file compression, encryption, upload in failover order, sidecar and
// clean-up of the cache; retention at the end.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <system_error>

#include "internal/backup/compress.h"
#include "internal/backup/engine.h"
#include "internal/backup/names.h"
#include "internal/base/strings.h"
#include "internal/config/schedule.h"
#include "internal/fsutil/fsutil.h"
#include "internal/logger/logger.h"
#include "pkg/crypto/crypto.h"

namespace brennix::backup {

namespace {

constexpr double kMiB = 1048576.0;

Result<int64_t> FileSize(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return base::Fail(base::SysError("stat " + path, ec));
  return static_cast<int64_t>(size);
}

std::string BaseOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Whether losing this file breaks what later runs build on: a full backup (the base of the
// differentials after it) or a log backup (a gap in the log chain).
bool LossBreaksChain(const datasource::BackupFile& file, const std::string& run_type) {
  auto id = sqlBackupIdentity(file.Name);
  if (id.ok) return id.kind == "full" || id.kind == "log";
  std::string kind = config::NormalizeBackupType(run_type);
  return kind == config::kBackupTypeFull || kind == config::kBackupTypeLog;
}

}  // namespace

BackupOutcome Engine::ExecuteBackup(const Context& ctx, datasource::DataSource& source,
                                    const std::string& backupType) const {
  return ExecuteBackupWithOptions(ctx, source, backupType, ExecuteOptions{});
}

BackupOutcome Engine::ExecuteBackupWithOptions(const Context& ctx, datasource::DataSource& source,
                                               const std::string& backupType,
                                               const ExecuteOptions& opts) const {
  const std::string type = effectiveBackupType(ctx, source, backupType);
  BackupOutcome out;
  BackupResult& result = out.result;
  result.SourceName = source.Name();
  result.SourceType = source.Type();
  result.Type = type;
  result.Status = "running";
  result.StartedAt = now();

  auto fail = [&](Error err) {
    result.Status = "failed";
    result.Error = err.message();
    result.CompletedAt = now();
    out.err = std::move(err);
    return std::move(out);
  };
  auto skip = [&](const char* reason) {
    result.Status = "skipped";
    result.SkipReason = reason;
    result.CompletedAt = now();
    return std::move(out);
  };

  if (auto err = ensureCacheSpace(0); err) {
    logger::Error("缓存空间不足，备份已阻断: %v", err);
    return fail(err);
  }

  if (!opts.Force && !(type == "full" && !s_.skipIfUnchanged)) {
    auto changed = source.HasChanged(ctx);
    if (!changed) {
      logger::Warn("检查变更失败，将继续备份: %v", changed.error());
    } else if (!*changed) {
      return skip(kSkipUnchanged);
    }
  }

  auto produced = source.Backup(ctx, type);
  if (produced.err) {
    // Files finished before the failure are ours now. Nothing stores them, so they stay in the
    // cache, and a lost full or log backup makes the next run a full one.
    for (const auto& file : produced.files) {
      logger::Error("备份文件未能上传到任何存储，已保留在缓存目录: %s", file.Path);
      if (LossBreaksChain(file, type)) s_.chainBreaks->Mark(source.Name());
    }
    logger::Error("备份执行失败: %v", produced.err);
    return fail(produced.err);
  }
  const auto& files = produced.files;
  if (files.empty()) return skip(kSkipNoFiles);

  const int total = static_cast<int>(files.size());
  ProgressInfo started;
  started.Phase = "backup";
  started.FileName = source.Name();
  started.Total = total;
  emitProgress(started);

  std::vector<std::shared_ptr<storage::Storage>> order;
  if (s_.primaryStorage) {
    order.push_back(s_.primaryStorage);
    for (const auto& target : s_.storages) {
      if (target != s_.primaryStorage) order.push_back(target);
    }
  } else {
    order = s_.storages;
  }

  auto* observer = dynamic_cast<datasource::StoredFileObserver*>(&source);
  std::vector<std::string> kept;
  int stored_count = 0;
  auto not_stored = [&](const datasource::BackupFile& file, const std::string& left_path) {
    if (!left_path.empty()) {
      kept.push_back(left_path);
      logger::Error("备份文件未能上传到任何存储，已保留在缓存目录: %s", left_path);
    }
    if (LossBreaksChain(file, type)) s_.chainBreaks->Mark(source.Name());
  };

  for (int i = 1; i <= total; ++i) {
    const auto& file = files[static_cast<size_t>(i - 1)];
    const double before_pct = static_cast<double>(i - 1) / total * 100;
    ProgressInfo processing;
    processing.Phase = "process";
    processing.FileName = file.Name;
    processing.Current = i;
    processing.Total = total;
    processing.Percentage = before_pct;
    emitProgress(processing);

    std::string left_behind;
    auto processed = processFile(ctx, file, &left_behind);
    if (!processed) {
      logger::Error("处理文件失败 %s: %v", file.Name, processed.error());
      not_stored(file, left_behind);
      continue;
    }
    result.TotalBytes += processed->Size;
    collectSkippedFiles(result, file);

    bool stored = false;
    int failed = 0;
    for (const auto& target : order) {
      storage::Storage& s = *target;
      std::string key = storageKey(processed->Name);
      ProgressInfo uploading;
      uploading.Phase = "upload";
      uploading.FileName = processed->Name;
      uploading.Current = i;
      uploading.Total = total;
      uploading.Percentage = before_pct;
      uploading.BytesDone = result.TotalBytes;
      emitProgress(uploading);

      base::Time began = now();
      auto r = uploadWithRetry(ctx, s, key, processed->Path);
      result.UploadDuration += now().Sub(began);
      if (r) {
        result.StorageResults.push_back(
            storageResult(s, processed->Name, r->Key, "success", r->Size, r->SHA256, ""));
        if (result.PrimaryStorageFailed && result.FailoverStorage.empty() &&
            !isPrimaryStorage(&s)) {
          result.FailoverStorage = s.Type();
        }
        result.Files.push_back({processed->Name, r->Key, s.Type(), file.Size, r->Size, r->SHA256});
        uploadSHA256Sidecar(ctx, s, r->Key, r->SHA256);
        if (observer) observer->FileStored(file);
        ProgressInfo done = uploading;
        done.Percentage = static_cast<double>(i) / total * 100;
        emitProgress(done);
        stored = true;
        ++stored_count;
        break;
      }
      const Error& err = r.error();
      logger::Error("上传失败（重试上限%d次）[%s] %s: %v", s_.retryCount, s.Type(), key, err);
      result.StorageResults.push_back(
          storageResult(s, processed->Name, key, "failed", 0, "", err.message()));
      if (isPrimaryStorage(&s)) {
        result.PrimaryStorageFailed = true;
        result.PrimaryError = err.message();
      }
      ++failed;
    }
    logger::Info("上传汇总: %s 成功 %d，失败 %d（按顺序故障切换）", processed->Name, stored ? 1 : 0,
                 failed);
    if (stored) {
      std::error_code ec;
      std::filesystem::remove(processed->Path, ec);
      if (ec) {
        logger::Warn("删除已处理临时文件失败 %s: %v", processed->Path,
                     base::SysError("remove " + processed->Path, ec));
      }
    } else {
      not_stored(file, processed->Path);
    }
  }

  result.CompletedAt = now();
  Error err;
  if (stored_count < total) err = Error::Make<FilesNotStoredError>(stored_count, total, kept);
  if (result.Files.empty()) return fail(err);

  if (err) {
    result.Status = "failed";
    result.Error = err.message();
    out.err = err;
    logger::Error("备份未完成: %s，%v", source.Name(), err);
  } else {
    result.Status = "success";
    if (config::NormalizeBackupType(type) == config::kBackupTypeFull) {
      s_.chainBreaks->Clear(source.Name());
    }
    if (result.SkippedFiles > 0) {
      logger::Warn("备份完成（含跳过文件）: %s，已上传 %d 个副本，跳过 %d 个文件（%s）",
                   source.Name(), result.Files.size(), result.SkippedFiles, result.SkippedReason);
    }
    logger::Info("备份完成: %s，共上传 %d 个副本，源文件 %.2f MB", source.Name(),
                 result.Files.size(), result.TotalBytes / kMiB);
  }

  // Retention only removes what lies beyond the counts, so the files that did get stored make
  // it safe to run after a partial failure as well.
  if (s_.retainFull > 0 || s_.retainIncr > 0 || s_.maxStorageBytes > 0) {
    std::set<std::string> stored_keys;
    for (const auto& f : result.Files) stored_keys.insert(f.StorageKey);
    cleanup(ctx, stored_keys);
  }
  return out;
}

std::string Engine::effectiveBackupType(const Context& ctx, datasource::DataSource& source,
                                        const std::string& type) const {
  if (config::NormalizeBackupType(type) != config::kBackupTypeFull &&
      s_.chainBreaks->Has(source.Name())) {
    logger::Info("上次备份有文件未能上传，本次自动改为全量备份: %s", source.Name());
    return "full";
  }
  if (type != "incremental" && type != "differential") return type;
  auto* chain = dynamic_cast<datasource::DifferentialChainSource*>(&source);
  if (chain == nullptr) return type;
  auto prefixes = chain->RequiredFullBackupPrefixes();
  if (prefixes.empty()) return type;
  for (const auto& target : s_.storages) {
    auto listed = listManagedBackupFiles(ctx, *target);
    if (!listed) {
      logger::Warn("无法确认差异备份基线 [%s]，本次自动改为全量备份: %v", target->Type(),
                   listed.error());
      return "full";
    }
    for (const auto& prefix : prefixes) {
      std::string want = base::ToLower(prefix);
      bool found = std::any_of(listed->begin(), listed->end(), [&](const storage::StorageFile& f) {
        return base::HasPrefix(base::ToLower(KeyBaseName(f.Key)), want);
      });
      if (!found) {
        logger::Info("未找到来源对应的全量基线，本次差异任务自动改为全量备份: %s", prefix);
        return "full";
      }
    }
  }
  return type;
}

Error Engine::ensureCacheSpace(int64_t extra) const {
  if (s_.cacheMinFreeBytes <= 0) return Error();
  std::string dir = s_.cacheDir.empty() ? "." : s_.cacheDir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Wrap("创建缓存目录失败", base::SysError("mkdir " + dir, ec));
  auto available = fsutil::AvailableBytes(dir);
  if (!available) return base::Wrap("检查缓存空间失败", available.error());
  int64_t need = s_.cacheMinFreeBytes;
  if (extra > 0 && __builtin_add_overflow(need, extra, &need)) {
    need = std::numeric_limits<int64_t>::max();
  }
  if (*available >= need) return Error();
  return Error::New(fmt::format("缓存目录可用空间不足：需要至少 {}，可用 {}", formatBytes(need),
                                formatBytes(*available)));
}

Result<processedFile> Engine::processFile(const Context& /*ctx*/,
                                          const datasource::BackupFile& file,
                                          std::string* left_behind) const {
  std::string path = file.Path;
  std::string name = file.Name;
  *left_behind = path;
  // Storing a backup in clear because the key is missing would defeat the setting; the file
  // waits in the cache instead.
  if (s_.encrypt && s_.encKey.empty()) {
    return base::Fail("encrypt: encryption is enabled but no encryption key is configured");
  }
  if (auto size = FileSize(path); size) {
    if (auto err = ensureCacheSpace(*size); err) return base::Fail(err);
  }
  if (s_.compress && !backupFileAlreadyArchived(file)) {
    auto zipped = compressFile(path);
    if (!zipped) return base::Fail(base::Wrap("compress", zipped.error()));
    path = *zipped;
    name += ".zip";
    *left_behind = path;
  }
  if (s_.encrypt) {
    if (auto size = FileSize(path); size) {
      if (auto err = ensureCacheSpace(*size); err) return base::Fail(err);
    }
    auto sealed = encryptFile(path);
    if (!sealed) return base::Fail(base::Wrap("encrypt", sealed.error()));
    path = *sealed;
    name += ".enc";
    *left_behind = path;
  }
  auto size = FileSize(path);
  if (!size) return base::Fail(size.error());
  return processedFile{name, path, *size};
}

Result<std::string> Engine::compressFile(const std::string& path) const {
  std::string out = path + ".zip";
  if (auto err = DeflateToZip(path, out, BaseOf(path)); err) return base::Fail(err);
  if (auto err = removeTempFile(path, &sleeper()); err) {
    logger::Warn("删除压缩前临时文件失败 %s: %v", path, err);
  }
  return out;
}

Result<std::string> Engine::encryptFile(const std::string& path) const {
  std::string out = path + ".enc";
  if (auto err = crypto::EncryptFile(path, out, s_.encKey); err) {
    std::error_code ec;
    std::filesystem::remove(out, ec);
    return base::Fail(err);
  }
  if (auto err = removeTempFile(path, &sleeper()); err) {
    logger::Warn("删除加密前临时文件失败 %s: %v", path, err);
  }
  return out;
}

bool Engine::backupFileAlreadyArchived(const datasource::BackupFile& file) {
  auto it = file.Metadata.find(datasource::kMetaAlreadyArchive);
  if (it == file.Metadata.end()) return false;
  return base::EqualFold(base::TrimSpace(it->second), "true");
}

void Engine::collectSkippedFiles(BackupResult& result, const datasource::BackupFile& file) {
  const auto& meta = file.Metadata;
  if (meta.empty()) return;
  auto get = [&](const char* key) {
    auto it = meta.find(key);
    return it == meta.end() ? std::string() : base::TrimSpace(it->second);
  };
  std::string count_text = get(datasource::kMetaSkippedCount);
  std::string_view digits = count_text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n < 1) {
    return;
  }
  result.SkippedFiles += n;
  if (result.SkippedReason.empty()) result.SkippedReason = get(datasource::kMetaSkippedReason);
  for (const auto& piece : base::Split(get(datasource::kMetaSkippedSample), "|")) {
    if (result.SkippedSamples.size() >= 5) break;
    std::string sample = base::TrimSpace(piece);
    if (!sample.empty()) result.SkippedSamples.push_back(sample);
  }
}

bool Engine::isPrimaryStorage(const storage::Storage* s) const {
  if (s_.primaryStorage) return s == s_.primaryStorage.get();
  if (!s_.storages.empty()) return s == s_.storages.front().get();
  return false;
}

BackupStorageResult Engine::storageResult(storage::Storage& s, const std::string& file_name,
                                          const std::string& key, const std::string& status,
                                          int64_t size, const std::string& sha256,
                                          const std::string& error_message) const {
  StorageMeta meta = storageMetadata(s);
  BackupStorageResult r;
  r.FileName = file_name;
  r.PoolKey = meta.PoolKey;
  r.PoolName = meta.PoolName;
  r.Role = meta.Role;
  r.StorageType = meta.StorageType.empty() ? s.Type() : meta.StorageType;
  r.Bucket = meta.Bucket;
  r.Region = meta.Region;
  r.Endpoint = meta.Endpoint;
  r.Prefix = meta.Prefix;
  r.ObjectKey = key;
  r.Status = status;
  r.FileSize = size;
  r.SHA256 = sha256;
  r.ErrorMessage = error_message;
  return r;
}

}  // namespace brennix::backup
