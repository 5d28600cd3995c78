// One backup run of one source: effective type, cache-space guard, change check, the source's
// files, then for each file compression, encryption, upload in failover order, sidecar and
// clean-up of the cache; retention at the end.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <system_error>

#include "internal/archive/zip_writer.h"
#include "internal/backup/cache.h"
#include "internal/backup/engine_internal.h"
#include "internal/backup/names.h"
#include "internal/backup/retention.h"
#include "internal/backup/sidecar.h"
#include "internal/backup/stored_file.h"
#include "internal/backup/upload.h"
#include "internal/base/strings.h"
#include "internal/config/schedule.h"
#include "internal/fsutil/fsutil.h"
#include "internal/logger/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "pkg/crypto/crypto.h"

namespace brennix::backup {

namespace {

constexpr double kMiB = 1048576.0;

Result<int64_t> FileSize(const std::string& path) {
  auto info = platform::Stat(path);
  if (!info) return base::Fail(info.error());
  return info->size;
}

// Whether losing this file breaks what later runs build on: a full backup (the base of the
// differentials after it) or a log backup (a gap in the log chain).
bool LossBreaksChain(const datasource::BackupFile& file, const std::string& run_type) {
  auto id = sqlBackupIdentity(file.Name);
  if (id.ok) return id.kind == "full" || id.kind == "log";
  std::string kind = config::NormalizeBackupType(run_type);
  return kind == config::kBackupTypeFull || kind == config::kBackupTypeLog;
}

// One run in progress: the outcome being filled and what its steps share. Execute is called
// once.
class BackupRun {
 public:
  // folder: the run's own folder in the cache directory, when one could be made.
  BackupRun(const Engine& engine, const Context& ctx, datasource::DataSource& source,
            const RunFolder* folder)
      : e_(engine), s_(engine.settings()), ctx_(ctx), source_(source), folder_(folder) {}

  RunOutcome Execute(const std::string& backupType, const ExecuteOptions& opts) {
    type_ = effectiveBackupType(e_, ctx_, source_, backupType);
    Start();
    if (auto err = ensureCacheSpace(e_, 0); err) {
      logger::Error("缓存空间不足，备份已阻断: %v", err);
      return Fail(err);
    }
    if (SourceUnchanged(opts)) return Skip(kSkipUnchanged);

    // A source that writes its files as streams encrypts and digests them on the way. Not
    // offered when encryption lacks its key: processing then refuses the file, which waits in
    // the cache unencrypted as before.
    std::optional<runFileMaker> maker;
    Context source_ctx = ctx_;
    if (!(s_.encrypt && s_.encKey.empty())) {
      maker.emplace(e_);
      source_ctx = datasource::WithStoredFileMaker(ctx_, &*maker);
    }
    auto produced = source_.Backup(source_ctx, type_);
    if (produced.err) return SourceFailed(produced);
    const auto& files = produced.files;
    if (files.empty()) return Skip(kSkipNoFiles);

    total_ = static_cast<int>(files.size());
    ProgressInfo started;
    started.Phase = "backup";
    started.FileName = source_.Name();
    started.Total = total_;
    emitProgress(e_, started);

    order_ = UploadOrder();
    observer_ = dynamic_cast<datasource::StoredFileObserver*>(&source_);
    maker_ = maker ? &*maker : nullptr;
    for (int i = 1; i <= total_; ++i) {
      const auto& file = files[static_cast<size_t>(i - 1)];
      // After a cancellation the files left are not processed: a stop must end the run soon.
      if (ctx_.Err()) {
        NotStored(file, file.Path, nullptr);
        continue;
      }
      StoreFile(i, file);
    }
    return Finish();
  }

 private:
  void Start() {
    BackupResult& result = out_.result;
    result.SourceName = source_.Name();
    result.SourceType = source_.Type();
    result.Type = type_;
    result.Status = "running";
    result.StartedAt = now(e_);
  }

  RunOutcome Fail(Error err) {
    out_.result.Status = "failed";
    out_.result.Error = err.message();
    out_.result.CompletedAt = now(e_);
    out_.err = std::move(err);
    return std::move(out_);
  }

  RunOutcome Skip(const char* reason) {
    out_.result.Status = "skipped";
    out_.result.SkipReason = reason;
    out_.result.CompletedAt = now(e_);
    return std::move(out_);
  }

  // The change check, unless forced or a full run that must always happen. A failed check
  // does not stop the run.
  bool SourceUnchanged(const ExecuteOptions& opts) {
    if (opts.Force || (type_ == "full" && !s_.skipIfUnchanged)) return false;
    auto changed = source_.HasChanged(ctx_);
    if (!changed) {
      logger::Warn("检查变更失败，将继续备份: %v", changed.error());
      return false;
    }
    return !*changed;
  }

  // Files finished before the source failed are ours now. Nothing stores them, so they stay in
  // the cache, and a lost full or log backup makes the next run a full one.
  RunOutcome SourceFailed(const datasource::BackupOutcome& produced) {
    for (const auto& file : produced.files) {
      if (ctx_.Err()) {
        if (LossBreaksChain(file, type_)) s_.chainBreaks->Mark(source_.Name());
        (void)removeTempFile(file.Path, &engineSleeper(e_));
        continue;
      }
      logger::Error("备份文件未能上传到任何存储，已保留在缓存目录: %s", Keep(file.Path, nullptr));
      if (LossBreaksChain(file, type_)) s_.chainBreaks->Mark(source_.Name());
    }
    BoundKept();
    logger::Error("备份执行失败: %v", produced.err);
    return Fail(produced.err);
  }

  // The primary storage first when one is set, then the others in list order.
  std::vector<std::shared_ptr<storage::Storage>> UploadOrder() const {
    if (!s_.primaryStorage) return s_.storages;
    std::vector<std::shared_ptr<storage::Storage>> order{s_.primaryStorage};
    for (const auto& target : s_.storages) {
      if (target != s_.primaryStorage) order.push_back(target);
    }
    return order;
  }

  // File i of the run (1-based): processed, stored on the first storage that takes it, then
  // removed from the cache; kept there when no storage took it.
  void StoreFile(int i, const datasource::BackupFile& file) {
    ProgressInfo processing;
    processing.Phase = "process";
    processing.FileName = file.Name;
    processing.Current = i;
    processing.Total = total_;
    processing.Percentage = static_cast<double>(i - 1) / total_ * 100;
    emitProgress(e_, processing);

    std::string left_behind;
    auto processed = processFile(e_, ctx_, file, &left_behind, maker_);
    if (!processed) {
      logger::Error("处理文件失败 %s: %v", file.Name, processed.error());
      NotStored(file, left_behind, nullptr);
      return;
    }
    out_.result.TotalBytes += processed->Size;
    collectSkippedFiles(out_.result, file);

    if (!UploadWithFailover(i, file, *processed)) {
      NotStored(file, processed->Path, &*processed);
      return;
    }
    if (auto err = removeFile(processed->Path); err) {
      logger::Warn("删除已处理临时文件失败 %s: %v", processed->Path, err);
    }
  }

  // Tries the storages in order until one takes the file; true when one did.
  bool UploadWithFailover(int i, const datasource::BackupFile& file,
                          const processedFile& processed) {
    BackupResult& result = out_.result;
    const double before_pct = static_cast<double>(i - 1) / total_ * 100;
    int failed = 0;
    bool stored = false;
    for (const auto& target : order_) {
      storage::Storage& s = *target;
      std::string key = storageKey(e_, processed.Name);
      ProgressInfo uploading;
      uploading.Phase = "upload";
      uploading.FileName = processed.Name;
      uploading.Current = i;
      uploading.Total = total_;
      uploading.Percentage = before_pct;
      uploading.BytesDone = result.TotalBytes;
      emitProgress(e_, uploading);

      base::Time began = now(e_);
      auto r = uploadWithRetry(e_, ctx_, s, key, processed.Path, processed.SHA256);
      result.UploadDuration += now(e_).Sub(began);
      if (r) {
        result.StorageResults.push_back(
            storageResult(s, processed.Name, r->Key, "success", r->Size, r->SHA256, ""));
        if (result.PrimaryStorageFailed && result.FailoverStorage.empty() &&
            !isPrimaryStorage(e_, &s)) {
          result.FailoverStorage = s.Type();
        }
        result.Files.push_back({processed.Name, r->Key, s.Type(), file.Size, r->Size, r->SHA256});
        NoteNotLocked(*r);
        StoreSidecar(s, r->Key, r->SHA256);
        if (observer_) observer_->FileStored(file);
        ProgressInfo done = uploading;
        done.Percentage = static_cast<double>(i) / total_ * 100;
        emitProgress(e_, done);
        stored = true;
        ++stored_count_;
        break;
      }
      const Error& err = r.error();
      failed_targets_.insert(target.get());
      logger::Error("上传失败（重试上限%d次）[%s] %s: %v", s_.retryCount, s.Type(), key, err);
      result.StorageResults.push_back(
          storageResult(s, processed.Name, key, "failed", 0, "", err.message()));
      if (isPrimaryStorage(e_, &s)) {
        result.PrimaryStorageFailed = true;
        result.PrimaryError = err.message();
      }
      ++failed;
    }
    logger::Info("上传汇总: %s 成功 %d，失败 %d（按顺序故障切换）", processed.Name, stored ? 1 : 0,
                 failed);
    return stored;
  }

  // A file that no storage took: it stays in the cache (when it still exists there), and its
  // loss may break the chain. processed: what processing made of it, when it got that far.
  void NotStored(const datasource::BackupFile& file, const std::string& left_path,
                 const processedFile* processed) {
    if (!left_path.empty() && ctx_.Err()) {
      // A cancelled run (a stop of the program) is run again from its source: its files would
      // only fill the cache.
      if (auto err = removeTempFile(left_path, &engineSleeper(e_)); err) {
        logger::Warn("删除已中止备份的临时文件失败 %s: %v", left_path, err);
      }
    } else if (!left_path.empty()) {
      kept_.push_back(Keep(left_path, processed));
      logger::Error("备份文件未能上传到任何存储，已保留在缓存目录: %s", kept_.back());
    }
    if (LossBreaksChain(file, type_)) s_.chainBreaks->Mark(source_.Name());
  }

  // A file that stays after the run: out of the run's folder, which goes with the run, and
  // recorded in the cache directory, so that a later run of the source sends or removes it.
  std::string Keep(const std::string& path, const processedFile* processed) const {
    const std::string kept = folder_ != nullptr ? folder_->Keep(path) : path;
    if (!InCacheDir(kept)) return kept;
    KeptBackup record;
    record.Path = kept;
    record.Source = source_.Name();
    if (processed != nullptr && processed->Path == path) {
      record.Name = processed->Name;
      record.SHA256 = processed->SHA256;
    }
    if (auto size = FileSize(kept)) record.Size = *size;
    record.KeptAt = now(e_);
    if (auto err = RecordKeptBackup(record); err) {
      logger::Warn("记录缓存中保留的备份文件失败 %s: %v", kept, err);
    }
    return kept;
  }

  bool InCacheDir(const std::string& path) const {
    if (s_.cacheDir.empty()) return false;
    auto dir = platform::AbsPath(platform::DirOf(path));
    auto cache = platform::AbsPath(s_.cacheDir);
    return dir && cache && *dir == *cache;
  }

  // The source's kept backups beyond the bound go, the oldest first.
  void BoundKept() const {
    if (s_.cacheDir.empty()) return;
    auto kept = ListKeptBackups(s_.cacheDir, source_.Name());
    for (size_t i = 0; i + kMaxKeptBackupsPerSource < kept.size(); ++i) {
      if (auto err = RemoveKeptBackup(kept[i]); err) {
        logger::Warn("删除缓存中保留的备份文件失败 %s: %v", kept[i].Path, err);
        continue;
      }
      logger::Warn("缓存中保留的未上传备份超过 %d 个，已删除最早的: %s", kMaxKeptBackupsPerSource,
                   kept[i].Path);
    }
  }

  // A stored backup that its target could not lock: the run says so and names it, so that the
  // backup list and the audit can too.
  void NoteNotLocked(const uploadResult& r) {
    if (r.NotLocked.empty()) return;
    out_.result.Warnings.push_back(fmt::format(
        "对象锁未生效，备份已保存但在锁定期内仍可被删除: {}（{}）", r.Key, r.NotLocked));
    out_.result.NotLocked.push_back({r.Key, r.NotLocked});
  }

  // The sidecar of a stored backup, sent a second time when the first fails. Without it the
  // backup cannot be checked: the run says so, and the digest waits in the cache for a later run.
  void StoreSidecar(storage::Storage& s, const std::string& key, const std::string& digest) {
    if (!uploadSHA256Sidecar(ctx_, s, key, digest)) return;
    if (!uploadSHA256Sidecar(ctx_, s, key, digest)) return;
    out_.result.Warnings.push_back(
        fmt::format("SHA256 校验文件上传失败，备份已保存但暂时无法校验: {}", key));
    if (s_.cacheDir.empty()) return;
    PendingSidecar pending{"", storageSignature(s), key, digest};
    if (auto err = RecordPendingSidecar(s_.cacheDir, pending); err) {
      logger::Warn("记录待补传的 SHA256 校验文件失败 %s: %v", key, err);
    }
    pending_made_.push_back(pending.Path);
  }

  // Sidecars that earlier runs could not store, sent now that a storage took a file. A record
  // goes once its sidecar is stored or its object is gone from every storage it may be on.
  void SettlePendingSidecars() {
    if (s_.cacheDir.empty() || stored_count_ == 0 || ctx_.Err()) return;
    for (const PendingSidecar& p : ListPendingSidecars(s_.cacheDir)) {
      if (std::find(pending_made_.begin(), pending_made_.end(), p.Path) != pending_made_.end()) {
        continue;  // failed twice just now
      }
      bool settled = true;
      for (const auto& target : s_.storages) {
        if (storageSignature(*target) != p.Storage) continue;
        // Several targets may share a signature: only the one holding the object gets it.
        const std::string dir = platform::DirOf(p.Key);
        auto listed = target->List(ctx_, dir == "." ? "" : dir);
        if (listed.err) {
          settled = false;
          continue;
        }
        bool holds = std::any_of(listed.files.begin(), listed.files.end(),
                                 [&](const storage::StorageFile& f) { return f.Key == p.Key; });
        if (!holds) continue;
        if (uploadSHA256Sidecar(ctx_, *target, p.Key, p.SHA256)) {
          settled = false;
          continue;
        }
        logger::Info("已补传 SHA256 校验文件 [%s] %s", target->Type(), p.Key);
      }
      if (settled) (void)platform::Remove(p.Path);
    }
  }

  // Backups of the source that earlier runs kept: a complete full run makes them needless;
  // after any other run that reached a storage they are sent now.
  void SettleKept() {
    if (s_.cacheDir.empty() || ctx_.Err()) return;
    const bool superseded =
        stored_count_ == total_ && config::NormalizeBackupType(type_) == config::kBackupTypeFull;
    if (!superseded && stored_count_ == 0) return;
    for (const KeptBackup& k : ListKeptBackups(s_.cacheDir, source_.Name())) {
      if (std::find(kept_.begin(), kept_.end(), k.Path) != kept_.end()) continue;
      if (superseded) {
        if (auto err = RemoveKeptBackup(k); err) {
          logger::Warn("删除缓存中保留的备份文件失败 %s: %v", k.Path, err);
        } else {
          logger::Info("新的全量备份已上传，已删除缓存中保留的旧备份: %s", k.Path);
        }
        continue;
      }
      if (k.Name.empty()) continue;  // never processed: not a file to store as it is
      SendKept(k);
    }
  }

  void SendKept(const KeptBackup& k) {
    for (const auto& target : order_) {
      storage::Storage& s = *target;
      const std::string key = storageKey(e_, k.Name);
      base::Time began = now(e_);
      auto r = uploadWithRetry(e_, ctx_, s, key, k.Path, k.SHA256);
      out_.result.UploadDuration += now(e_).Sub(began);
      if (!r) {
        logger::Warn("补传缓存中保留的备份文件失败 [%s] %s: %v", s.Type(), key, r.error());
        continue;
      }
      NoteNotLocked(*r);
      StoreSidecar(s, r->Key, r->SHA256);
      logger::Info("已补传缓存中保留的备份文件 [%s] %s", s.Type(), r->Key);
      if (auto err = RemoveKeptBackup(k); err) {
        logger::Warn("删除已补传的缓存备份文件失败 %s: %v", k.Path, err);
      }
      return;
    }
  }

  // The status from what was stored, then retention.
  RunOutcome Finish() {
    BackupResult& result = out_.result;
    result.CompletedAt = now(e_);
    Error err;
    if (stored_count_ < total_) {
      err = Error::Make<FilesNotStoredError>(stored_count_, total_, kept_);
    }
    if (!kept_.empty()) BoundKept();
    SettleKept();
    SettlePendingSidecars();
    if (result.Files.empty()) return Fail(err);

    if (err) {
      result.Status = "failed";
      result.Error = err.message();
      out_.err = err;
      logger::Error("备份未完成: %s，%v", source_.Name(), err);
    } else {
      result.Status = "success";
      if (config::NormalizeBackupType(type_) == config::kBackupTypeFull) {
        s_.chainBreaks->Clear(source_.Name());
      }
      if (result.SkippedFiles > 0) {
        logger::Warn("备份完成（含跳过文件）: %s，已上传 %d 个副本，跳过 %d 个文件（%s）",
                     source_.Name(), result.Files.size(), result.SkippedFiles,
                     result.SkippedReason);
      }
      logger::Info("备份完成: %s，共上传 %d 个副本，源文件 %.2f MB", source_.Name(),
                   result.Files.size(), result.TotalBytes / kMiB);
    }
    ApplyRetention();
    return std::move(out_);
  }

  // Retention only removes what lies beyond the counts, so the files that did get stored make
  // it safe to run after a partial failure as well.
  void ApplyRetention() {
    if (s_.retainFull <= 0 && s_.retainIncr <= 0 && s_.maxStorageBytes <= 0) return;
    std::set<std::string> stored_keys;
    for (const auto& f : out_.result.Files) stored_keys.insert(f.StorageKey);
    cleanup(e_, ctx_, stored_keys, failed_targets_);
  }

  const Engine& e_;
  const EngineSettings& s_;
  const Context& ctx_;
  datasource::DataSource& source_;
  std::string type_;
  RunOutcome out_;
  int total_ = 0;
  int stored_count_ = 0;
  std::vector<std::string> kept_;          // paths of the files no storage took
  std::vector<std::string> pending_made_;  // records of the sidecars this run could not store
  FailedTargets failed_targets_;           // targets an upload of this run failed on
  std::vector<std::shared_ptr<storage::Storage>> order_;
  datasource::StoredFileObserver* observer_ = nullptr;
  const runFileMaker* maker_ = nullptr;
  const RunFolder* folder_;
};

}  // namespace

RunOutcome Engine::ExecuteBackup(const Context& ctx, datasource::DataSource& source,
                                 const std::string& backupType) const {
  return ExecuteBackupWithOptions(ctx, source, backupType, ExecuteOptions{});
}

RunOutcome Engine::ExecuteBackupWithOptions(const Context& ctx, datasource::DataSource& source,
                                            const std::string& backupType,
                                            const ExecuteOptions& opts) const {
  // Everything the run makes goes into a folder of its own, so that nothing of it outlives the
  // run, even when the process dies.
  // (Without a cache directory of its own the engine works in the working directory, whose
  // rights are not its to change.)
  std::optional<RunFolder> folder;
  if (!s_.cacheDir.empty()) {
    auto made = RunFolder::Make(s_.cacheDir);
    if (made) {
      folder.emplace(std::move(*made));
    } else {
      logger::Warn("创建备份临时目录失败，临时文件将直接写入缓存目录: %v", made.error());
    }
  }
  const Context run_ctx = folder ? datasource::WithRunDir(ctx, folder->path()) : ctx;
  return BackupRun(*this, run_ctx, source, folder ? &*folder : nullptr).Execute(backupType, opts);
}

std::string effectiveBackupType(const Engine& e, const Context& ctx, datasource::DataSource& source,
                                const std::string& type) {
  const EngineSettings& s = e.settings();
  if (config::NormalizeBackupType(type) != config::kBackupTypeFull &&
      s.chainBreaks->Has(source.Name())) {
    logger::Info("上次备份有文件未能上传，本次自动改为全量备份: %s", source.Name());
    return "full";
  }
  if (type != "incremental" && type != "differential") return type;
  auto* chain = dynamic_cast<datasource::DifferentialChainSource*>(&source);
  if (chain == nullptr) return type;
  auto prefixes = chain->RequiredFullBackupPrefixes();
  if (prefixes.empty()) return type;
  for (const auto& target : s.storages) {
    auto listed = listManagedBackupFiles(e, ctx, *target);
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

Error ensureCacheSpace(const Engine& e, int64_t extra) {
  const EngineSettings& s = e.settings();
  if (s.cacheMinFreeBytes <= 0) return Error();
  std::string dir = s.cacheDir.empty() ? "." : s.cacheDir;
  if (auto err = platform::MkdirAll(dir, 0700); err) return base::Wrap("创建缓存目录失败", err);
  auto probe = [&] { return s.freeSpace ? s.freeSpace(dir) : fsutil::AvailableBytes(dir); };
  auto available = probe();
  if (!available) return base::Wrap("检查缓存空间失败", available.error());
  int64_t need = s.cacheMinFreeBytes;
  if (extra > 0 && __builtin_add_overflow(need, extra, &need)) {
    need = std::numeric_limits<int64_t>::max();
  }
  if (*available >= need) return Error();
  // Backups kept from failed runs must not block the next one: they go, the oldest first,
  // until the space suffices.
  if (!s.cacheDir.empty()) {
    for (const KeptBackup& k : ListKeptBackups(s.cacheDir)) {
      if (auto err = RemoveKeptBackup(k); err) {
        logger::Warn("删除缓存中保留的备份文件失败 %s: %v", k.Path, err);
        continue;
      }
      logger::Warn("缓存目录空间不足，已删除缓存中保留的未上传备份: %s", k.Path);
      available = probe();
      if (!available) return base::Wrap("检查缓存空间失败", available.error());
      if (*available >= need) return Error();
    }
  }
  return Error::New(fmt::format("缓存目录可用空间不足：需要至少 {}，可用 {}", formatBytes(need),
                                formatBytes(*available)));
}

Result<processedFile> processFile(const Engine& e, const Context& /*ctx*/,
                                  const datasource::BackupFile& file, std::string* left_behind,
                                  const runFileMaker* maker) {
  const EngineSettings& s = e.settings();
  std::string path = file.Path;
  std::string name = file.Name;
  *left_behind = path;
  if (maker != nullptr) {
    if (auto made = maker->Find(path)) {
      auto size = FileSize(path);
      if (!size) return base::Fail(size.error());
      return processedFile{name + made->suffix, path, *size, made->sha256};
    }
  }
  // Storing a backup in clear because the key is missing would defeat the setting; the file
  // waits in the cache instead.
  if (s.encrypt && s.encKey.empty()) {
    return base::Fail("encrypt: encryption is enabled but no encryption key is configured");
  }
  if (auto size = FileSize(path); size) {
    if (auto err = ensureCacheSpace(e, *size); err) return base::Fail(err);
  }
  if (s.compress && !backupFileAlreadyArchived(file)) {
    if (s.encrypt) {
      // Compressed and encrypted in one pass: no plain archive reaches the disk.
      auto sealed = compressAndEncryptFile(e, path);
      if (!sealed) return base::Fail(sealed.error());
      return processedFile{name + ".zip.enc", sealed->Path, sealed->Size, sealed->SHA256};
    }
    auto zipped = compressFile(e, path);
    if (!zipped) return base::Fail(base::Wrap("compress", zipped.error()));
    path = *zipped;
    name += ".zip";
    *left_behind = path;
  }
  if (s.encrypt) {
    if (auto size = FileSize(path); size) {
      if (auto err = ensureCacheSpace(e, *size); err) return base::Fail(err);
    }
    auto sealed = encryptFile(e, path);
    if (!sealed) return base::Fail(base::Wrap("encrypt", sealed.error()));
    path = *sealed;
    name += ".enc";
    *left_behind = path;
  }
  auto size = FileSize(path);
  if (!size) return base::Fail(size.error());
  return processedFile{name, path, *size, ""};
}

Result<processedFile> compressAndEncryptFile(const Engine& e, const std::string& path) {
  const std::string out = path + ".zip.enc";
  auto w = newCacheFileWriter(out, e.settings().encKey);
  if (!w) return base::Fail(base::Wrap("encrypt", w.error()));
  if (auto err = archive::ZipSingleFileTo(path, **w, platform::BaseOf(path)); err) {
    return base::Fail(base::Wrap("compress", err));  // w removes its file
  }
  if (auto err = (*w)->Finish(); err) return base::Fail(base::Wrap("encrypt", err));
  if (auto err = removeTempFile(path, &engineSleeper(e)); err) {
    logger::Warn("删除压缩前临时文件失败 %s: %v", path, err);
  }
  auto size = FileSize(out);
  if (!size) return base::Fail(size.error());
  return processedFile{platform::BaseOf(out), out, *size, (*w)->SHA256()};
}

Result<std::string> compressFile(const Engine& e, const std::string& path) {
  std::string out = path + ".zip";
  if (auto err = archive::ZipSingleFile(path, out, platform::BaseOf(path)); err)
    return base::Fail(err);
  if (auto err = removeTempFile(path, &engineSleeper(e)); err) {
    logger::Warn("删除压缩前临时文件失败 %s: %v", path, err);
  }
  return out;
}

Result<std::string> encryptFile(const Engine& e, const std::string& path) {
  std::string out = path + ".enc";
  if (auto err = crypto::EncryptFile(path, out, e.settings().encKey); err) {
    (void)removeFile(out);
    return base::Fail(err);
  }
  if (auto err = removeTempFile(path, &engineSleeper(e)); err) {
    logger::Warn("删除加密前临时文件失败 %s: %v", path, err);
  }
  return out;
}

bool backupFileAlreadyArchived(const datasource::BackupFile& file) {
  auto it = file.Metadata.find(datasource::kMetaAlreadyArchive);
  if (it == file.Metadata.end()) return false;
  return base::EqualFold(base::TrimSpace(it->second), "true");
}

void collectSkippedFiles(BackupResult& result, const datasource::BackupFile& file) {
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

bool isPrimaryStorage(const Engine& e, const storage::Storage* s) {
  const EngineSettings& settings = e.settings();
  if (settings.primaryStorage) return s == settings.primaryStorage.get();
  if (!settings.storages.empty()) return s == settings.storages.front().get();
  return false;
}

BackupStorageResult storageResult(storage::Storage& s, const std::string& file_name,
                                  const std::string& key, const std::string& status, int64_t size,
                                  const std::string& sha256, const std::string& error_message) {
  storage::StorageMeta meta = storage::storageMetadata(s);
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
