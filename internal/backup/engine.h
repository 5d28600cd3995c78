// The backup engine: one read-only record holding what a backup run, an upload, a restore or a
// deletion of a stored backup needs, built once with New and a list of option functions.
//
//   auto engine = backup::New({backup::WithStorage(target), backup::WithEncrypt(true, key)});
//   auto [result, err] = engine->ExecuteBackup(ctx, source, "full");
//
// Nothing changes an engine after New, so any number of runs may use one engine at once without
// a lock; what they share (storages, limiter, checkpoint store, callback) synchronises itself.
// Every operation runs on the caller's task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/backup/retention.h"
#include "internal/backup/retry.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sleep.h"
#include "internal/base/time.h"
#include "internal/datasource/datasource.h"
#include "internal/platform/files.h"
#include "internal/storage/bandwidth.h"
#include "internal/storage/storage.h"

namespace brennix::backup {

using base::Context;
using base::Error;
using base::Result;

// ---- Storage metadata -----------------------------------------------------------------------

// "self-managed", "platform-managed" or "local-fallback".
using StorageRole = std::string;
inline constexpr const char* kRoleSelfManaged = "self-managed";
inline constexpr const char* kRolePlatformManaged = "platform-managed";
inline constexpr const char* kRoleLocalFallback = "local-fallback";

// What the application knows about one storage target.
struct StorageMeta {
  std::string PoolKey;
  std::string PoolName;
  std::string StorageType;  // replaces the backend's Type() when not blank
  StorageRole Role;
  std::string Bucket;
  std::string Region;
  std::string Endpoint;
  std::string Prefix;
  bool ObjectLock = false;
  int LockDays = 0;

  bool operator==(const StorageMeta&) const = default;
};

// A storage that carries metadata and can hand out the backend beneath it.
class MetadataCarrier {
 public:
  virtual ~MetadataCarrier() = default;
  virtual backup::StorageMeta StorageMeta() const = 0;
  virtual std::shared_ptr<storage::Storage> UnwrapStorage() const = 0;
};

// The metadata wrapper. Operations forward unchanged; capabilities (multipart, resumable,
// stale-part pruning) are found beneath it, never on it.
class storageWithMeta : public storage::Storage,
                        public storage::StorageWrapper,
                        public MetadataCarrier {
 public:
  storageWithMeta(std::shared_ptr<storage::Storage> inner, backup::StorageMeta meta)
      : inner_(std::move(inner)), meta_(std::move(meta)) {}

  Error Delete(const Context& ctx, const std::string& key) override;
  Error Download(const Context& ctx, const std::string& key, base::Writer& w) override;
  storage::ListResult List(const Context& ctx, const std::string& prefix) override;
  Error Ping(const Context& ctx) override;
  // The metadata's StorageType when it is not blank (returned as stored), else the inner one.
  std::string Type() const override;
  Error Upload(const Context& ctx, const std::string& key, base::Reader& r) override;

  storage::Storage* Unwrap() const override { return inner_.get(); }
  backup::StorageMeta StorageMeta() const override { return meta_; }
  std::shared_ptr<storage::Storage> UnwrapStorage() const override { return inner_; }

 private:
  std::shared_ptr<storage::Storage> inner_;
  backup::StorageMeta meta_;
};

// Wraps a storage with its metadata before it is handed to WithStorage.
std::shared_ptr<storage::Storage> WithStorageMetadata(std::shared_ptr<storage::Storage> s,
                                                      StorageMeta meta);
// The storage's metadata, or an empty record when it carries none.
StorageMeta storageMetadata(const storage::Storage& s);
// The storage beneath a metadata wrapper (one level), else the storage itself.
storage::Storage* unwrapStorageBackend(storage::Storage& s);

// ---- Progress and results -------------------------------------------------------------------

struct ProgressInfo {
  std::string Phase;  // "backup", "process" or "upload"
  std::string FileName;
  int Current = 0;
  int Total = 0;
  double Percentage = 0;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;

  bool operator==(const ProgressInfo&) const = default;
};
// Called synchronously on the task of the run; must return promptly and tolerate calls from
// several tasks at once.
using ProgressFunc = std::function<void(const ProgressInfo&)>;

struct ExecuteOptions {
  bool Force = false;  // skip the change check
};

struct BackupFileResult {
  std::string FileName;
  std::string StorageKey;
  std::string StorageType;
  int64_t OriginalSize = 0;
  int64_t FinalSize = 0;
  std::string SHA256;
};

struct BackupStorageResult {
  std::string FileName;
  std::string PoolKey;
  std::string PoolName;
  StorageRole Role;
  std::string StorageType;
  std::string Bucket;
  std::string Region;
  std::string Endpoint;
  std::string Prefix;
  std::string ObjectKey;
  std::string Status;  // "success" or "failed"
  int64_t FileSize = 0;
  std::string SHA256;
  std::string ErrorMessage;
};

struct BackupResult {
  std::string SourceName;
  std::string SourceType;
  std::string Type;
  std::string Status;  // "running", then "success", "failed" or "skipped"
  std::string SkipReason;
  std::string Error;
  base::Time StartedAt;
  base::Time CompletedAt;
  int64_t TotalBytes = 0;
  int SkippedFiles = 0;
  std::string SkippedReason;
  std::vector<std::string> SkippedSamples;
  std::vector<BackupFileResult> Files;
  std::vector<BackupStorageResult> StorageResults;
  bool PrimaryStorageFailed = false;
  std::string FailoverStorage;
  std::string PrimaryError;
  base::Duration UploadDuration{};
};

// A run's result, always filled, and its error: none for "success" and "skipped", set for
// "failed".
struct BackupOutcome {
  BackupResult result;
  Error err;
};

inline constexpr const char* kSkipUnchanged = "数据没有变化，本次备份已跳过";
inline constexpr const char* kSkipNoFiles = "目录中没有可备份的文件（目录为空或全部被过滤）";

// What a restore of one stored backup left in its destination directory.
struct RestoreSummary {
  std::string Path;   // the first file unpacked from an archive, else the downloaded file
  std::string Dir;    // the destination directory passed in
  int FileCount = 0;  // files unpacked from an archive, else 1
};

// A file made ready for use after its download: its path and how many files it stands for.
struct RestoredFile {
  std::string Path;
  int Count = 0;
};

// The error of a run in which some backup file was not stored. The files that no storage took
// stay in the cache directory (Paths) instead of being deleted, so nothing is lost silently.
class FilesNotStoredError : public base::ErrorNode {
 public:
  FilesNotStoredError(int stored, int total, std::vector<std::string> paths)
      : stored_(stored), total_(total), paths_(std::move(paths)) {}
  // "all uploads failed" when nothing was stored, else "<n> of <total> backup files were not
  // stored"; followed by the kept paths when there are any.
  std::string Message() const override;
  int stored() const { return stored_; }
  int total() const { return total_; }
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  int stored_;
  int total_;
  std::vector<std::string> paths_;
};

// Sources whose next run must be a full backup because a full or log backup of theirs was not
// stored (a lost log backup breaks the log chain; a lost full leaves the differentials that
// follow without their base). Shared by an engine and its copies; the application may hand the
// same set to every engine it builds so that a reload does not forget it. Thread-safe.
class ChainBreaks {
 public:
  void Mark(const std::string& source);
  void Clear(const std::string& source);
  bool Has(const std::string& source) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> sources_;
};

// ---- Engine ---------------------------------------------------------------------------------

// The fields an Option sets; New fills in the defaults.
struct EngineSettings {
  std::string cacheDir = "./cache";
  bool compress = true;
  bool encrypt = false;
  std::string encKey;
  std::string encKeyPrevious;
  int retainFull = 30;
  int retainIncr = 7;
  RetryPolicy retryPolicy = DefaultRetryPolicy();
  int retryCount = 3;
  std::vector<std::shared_ptr<storage::Storage>> storages;
  std::shared_ptr<storage::Storage> primaryStorage;
  std::shared_ptr<storage::MultipartCheckpoint> multipartCheckpoint;
  int64_t multipartThreshold = 0;
  int64_t multipartPartSize = 0;
  std::shared_ptr<storage::BandwidthLimiter> bandwidth;
  std::string prefix;
  bool skipIfUnchanged = false;
  int64_t cacheMinFreeBytes = 0;
  int64_t maxStorageBytes = 0;
  bool platformMode = false;
  ProgressFunc onProgress;
  // Where the engine reads the time (dates in keys, run times, upload durations) and how it
  // waits (between upload attempts, between attempts to remove a temporary file); tests drive
  // both. Borrowed: they must outlive the engine, its copies and its runs (base/sleep.h).
  const base::Clock* clock = nullptr;  // the system clock when null
  base::Sleeper* sleeper = nullptr;    // the system sleeper when null
  std::shared_ptr<ChainBreaks> chainBreaks;
};

using Option = std::function<void(EngineSettings&)>;

Option WithCacheDir(std::string dir);
Option WithCompress(bool on);
Option WithRetain(int full, int incremental);
Option WithPrefix(std::string prefix);
Option WithRetryPolicy(RetryPolicy policy);
Option WithSkipIfUnchanged(bool on);
Option WithCacheMinFreeBytes(int64_t bytes);
Option WithQuota(int64_t bytes);
Option WithPlatformMode(bool on);
Option WithEncrypt(bool enabled, std::string key);
Option WithEncryptPreviousKey(std::string key);
Option WithStorage(std::shared_ptr<storage::Storage> s);
Option WithPrimaryStorage(std::shared_ptr<storage::Storage> s);
Option WithMultipartUpload(int64_t threshold, int64_t part_size,
                           std::shared_ptr<storage::MultipartCheckpoint> checkpoint);
Option WithBandwidthLimitMbps(int64_t mbps);
Option WithOnProgress(ProgressFunc fn);
Option WithClock(const base::Clock* clock);
Option WithSleeper(base::Sleeper* sleeper);
Option WithChainBreaks(std::shared_ptr<ChainBreaks> breaks);

// The file that processing produced in the cache directory.
struct processedFile {
  std::string Name;
  std::string Path;
  int64_t Size = 0;
};

// What one upload stored.
struct uploadResult {
  std::string Key;
  int64_t Size = 0;
  std::string SHA256;
};

class Engine {
 public:
  explicit Engine(EngineSettings settings);

  const EngineSettings& settings() const { return s_; }

  // One backup run of one source; see the .cpp for the steps.
  BackupOutcome ExecuteBackupWithOptions(const Context& ctx, datasource::DataSource& source,
                                         const std::string& backupType,
                                         const ExecuteOptions& opts) const;
  BackupOutcome ExecuteBackup(const Context& ctx, datasource::DataSource& source,
                              const std::string& backupType) const;
  // A copy sharing every setting, with the retention counts replaced where they are above 0.
  std::shared_ptr<Engine> WithRetentionForSource(int full, int incremental) const;

  // (current key set, previous key set).
  std::pair<bool, bool> EncryptionKeysConfigured() const;
  bool MultipartEnabled() const;
  void emitProgress(const ProgressInfo& info) const;

  // Steps of a run.
  std::string effectiveBackupType(const Context& ctx, datasource::DataSource& source,
                                  const std::string& type) const;
  Error ensureCacheSpace(int64_t extra) const;
  // On failure *left_behind names the file that stays in the cache directory (empty when none).
  Result<processedFile> processFile(const Context& ctx, const datasource::BackupFile& file,
                                    std::string* left_behind) const;
  Result<std::string> compressFile(const std::string& path) const;
  Result<std::string> encryptFile(const std::string& path) const;
  static bool backupFileAlreadyArchived(const datasource::BackupFile& file);
  static void collectSkippedFiles(BackupResult& result, const datasource::BackupFile& file);
  bool isPrimaryStorage(const storage::Storage* s) const;
  BackupStorageResult storageResult(storage::Storage& s, const std::string& file_name,
                                    const std::string& key, const std::string& status, int64_t size,
                                    const std::string& sha256,
                                    const std::string& error_message) const;
  std::string storageKey(const std::string& name) const;
  bool isBackupFile(const std::string& key) const;

  // Restore and deletion of one stored backup. A restore writes only inside its destination
  // directory; a deletion succeeds only when no storage still holds the key.
  Result<RestoreSummary> RestoreWithSummary(const Context& ctx, const std::string& key,
                                            const std::string& dir) const;
  Error Restore(const Context& ctx, const std::string& key, const std::string& dir) const;
  // Decrypts and unpacks a backup file that is already local; gives RestoreSummary::Path.
  Result<std::string> RestoreDownloadedFile(const std::string& path) const;
  Result<RestoredFile> restoreDownloadedFile(const std::string& path) const;
  // The storages of type "local" first, then the others, each group in list order.
  std::vector<std::shared_ptr<storage::Storage>> restoreOrderedStorages() const;
  Result<std::string> decryptFile(const std::string& path) const;
  Result<RestoredFile> decompressFile(const std::string& path) const;
  // The expected digest from the key's sidecar on s; empty when there is none.
  std::string downloadSHA256Sidecar(const Context& ctx, storage::Storage& s,
                                    const std::string& key) const;
  Error DeleteBackup(const Context& ctx, const std::string& key) const;

  // Upload of one processed file to one storage.
  Result<uploadResult> uploadWithRetry(const Context& ctx, storage::Storage& s,
                                       const std::string& key, const std::string& path) const;
  Error sleepBeforeRetry(const Context& ctx, base::Duration d) const;
  Result<uploadResult> uploadFile(const Context& ctx, storage::Storage& s, const std::string& key,
                                  const std::string& path) const;
  bool useMultipart(int64_t size) const;
  bool useResumable(int64_t size) const;
  void pruneStaleResumableParts(const Context& ctx) const;
  void uploadSHA256Sidecar(const Context& ctx, storage::Storage& s, const std::string& key,
                           const std::string& digest) const;

  // Retention.
  Result<std::vector<storage::StorageFile>> listManagedBackupFiles(const Context& ctx,
                                                                   storage::Storage& s) const;
  // The retention pass over every storage. just_stored names the keys this run stored: they
  // are never removed by the same run.
  void cleanup(const Context& ctx, const std::set<std::string>& just_stored = {}) const;
  // Deletes the first kCleanupBatchLimit files, each with its sidecar; a full backup only when
  // every one of its dependents was deleted before it in the same call.
  void deleteManagedFiles(const Context& ctx, storage::Storage& s,
                          const std::vector<storage::StorageFile>& files,
                          const BackupDependents& dependents, const std::string& action) const;

  base::Time now() const;
  base::Sleeper& sleeper() const;

 private:
  bool uploadResumableFile(const Context& ctx, storage::ResumableUploader& uploader,
                           storage::Storage& s, const std::string& key, platform::File& file,
                           int64_t size) const;
  base::Reader& limitedSource(const Context& ctx, platform::File& file,
                              std::unique_ptr<base::Reader>& holder) const;

  EngineSettings s_;
};

// The engine with the defaults, the options applied in order, then the retry policy normalised.
std::shared_ptr<Engine> New(const std::vector<Option>& options = {});

// The text that ties a multipart checkpoint to one storage target: Role, PoolKey, StorageType,
// Bucket, Region, Endpoint and Prefix of its metadata, each trimmed and lower-cased, joined by
// NUL bytes; the lower-cased Type() for a storage without metadata.
std::string storageSignature(const storage::Storage& s);

// Whether retrying cannot cure err: a client-error status written as "status=4xx" (only 400,
// 401, 403, 404, 405 and 409) without "RequestTimeout" in the text.
bool is4xx(const Error& err);

// Deletes a temporary file with up to five attempts, waiting k x 100 ms after the k-th failure
// (waits that do not end on cancellation); a missing file counts as deleted. A null sleeper
// means the system one.
Error removeTempFile(const std::string& path, base::Sleeper* sleeper = nullptr);

// Sizes for people, in units of 1024: "1023 B", "1.5 KiB", "1.0 MiB" ... "8.0 EiB".
std::string formatBytes(int64_t n);

}  // namespace brennix::backup
