// The backup engine: one read-only record holding what a backup run, an upload, a restore or a
// deletion of a stored backup needs, built once with New and a list of option functions.
//
//   auto engine = backup::New({backup::WithStorage(target), backup::WithEncrypt(true, key)});
//   auto [result, err] = engine->ExecuteBackup(ctx, source, "full");
//
// Nothing changes an engine after New, so any number of runs may use one engine at once without
// a lock; what they share (storages, limiter, checkpoint store, callback) synchronises itself.
// Every operation runs on the caller's task.
//
// This header (with result.h, what the operations report) is what other packages use. The steps
// of the operations are private to the package: engine_internal.h (run and restore), upload.h,
// retention.h and sidecar.h. Storage targets carry their pool and role in the metadata wrapper
// of internal/storage/metadata.h. The cache directory's run folders are in cache.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/backup/result.h"
#include "internal/backup/retry.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sleep.h"
#include "internal/base/time.h"
#include "internal/datasource/datasource.h"
#include "internal/storage/bandwidth.h"
#include "internal/storage/metadata.h"
#include "internal/storage/storage.h"

namespace brennix::backup {

using base::Context;
using base::Error;
using base::Result;

struct ExecuteOptions {
  bool Force = false;  // skip the change check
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

// One configured source as retention sees it: which stored backups are its own (told by the
// names its backups carry) and how many of them it keeps. A count of 0 leaves the engine's own.
struct SourceRetention {
  std::string Source;
  // Directory sources: "<source>_<directory>_<path tag>", the names' part before "_full_", one
  // per configured directory.
  std::vector<std::string> Archives;
  // SQL Server sources: the tag of the instance and the databases as the names write them; with
  // no databases every database of the instance is the source's.
  std::string SQLTag;
  std::vector<std::string> Databases;
  int Full = 0;
  int Incr = 0;
};

// ---- Engine ---------------------------------------------------------------------------------

// The fields an Option sets; New fills in the defaults.
struct EngineSettings {
  std::string cacheDir = "./cache";
  bool compress = true;
  bool encrypt = false;
  std::string encKey;
  // Fallback keys tried in order after encKey when a backup does not open with it: the
  // previous key, then older keys kept by the application.
  std::vector<std::string> encKeyPrevious;
  int retainFull = 30;
  int retainIncr = 7;
  // With a list of sources (even an empty one), retention keeps each stored backup by the counts
  // of the source it belongs to, whichever source's run cleans up; backups of no listed source
  // by the counts New was given (baseRetain*, which a copy from WithRetentionForSource keeps).
  // Without one, every backup is kept by retainFull and retainIncr.
  std::optional<std::vector<SourceRetention>> sourceRetention;
  int baseRetainFull = 30;
  int baseRetainIncr = 7;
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
  // The free bytes of a directory's volume; fsutil::AvailableBytes when empty (tests fill disks).
  std::function<Result<int64_t>(const std::string&)> freeSpace;
};

using Option = std::function<void(EngineSettings&)>;

Option WithCacheDir(std::string dir);
Option WithCompress(bool on);
Option WithRetain(int full, int incremental);
Option WithSourceRetention(std::vector<SourceRetention> sources);
Option WithPrefix(std::string prefix);
Option WithRetryPolicy(RetryPolicy policy);
Option WithSkipIfUnchanged(bool on);
Option WithCacheMinFreeBytes(int64_t bytes);
Option WithQuota(int64_t bytes);
Option WithPlatformMode(bool on);
Option WithEncrypt(bool enabled, std::string key);
// The fallback keys in the order they are tried; empty keys are dropped.
Option WithEncryptPreviousKey(std::vector<std::string> keys);
// Storages are wrapped with storage::WithStorageMetadata first where the application knows
// their pool and role.
Option WithStorage(std::shared_ptr<storage::Storage> s);
Option WithPrimaryStorage(std::shared_ptr<storage::Storage> s);
Option WithMultipartUpload(int64_t threshold, int64_t part_size,
                           std::shared_ptr<storage::MultipartCheckpoint> checkpoint);
Option WithBandwidthLimitMbps(int64_t mbps);
Option WithOnProgress(ProgressFunc fn);
Option WithClock(const base::Clock* clock);
Option WithSleeper(base::Sleeper* sleeper);
Option WithChainBreaks(std::shared_ptr<ChainBreaks> breaks);
Option WithFreeSpaceProbe(std::function<Result<int64_t>(const std::string&)> probe);

class Engine {
 public:
  explicit Engine(EngineSettings settings);

  const EngineSettings& settings() const { return s_; }

  // One backup run of one source: effective type, cache-space guard, change check, the
  // source's files, then for each file compression, encryption, upload in failover order,
  // sidecar and clean-up of the cache; retention at the end.
  RunOutcome ExecuteBackupWithOptions(const Context& ctx, datasource::DataSource& source,
                                      const std::string& backupType,
                                      const ExecuteOptions& opts) const;
  RunOutcome ExecuteBackup(const Context& ctx, datasource::DataSource& source,
                           const std::string& backupType) const;
  // A copy sharing every setting, with the retention counts replaced where they are above 0.
  // With a source list the counts decide only whether the run cleans up: each stored backup is
  // still kept by its own source's counts.
  std::shared_ptr<Engine> WithRetentionForSource(int full, int incremental) const;

  // (current key set, previous key set).
  std::pair<bool, bool> EncryptionKeysConfigured() const;
  bool MultipartEnabled() const;

  // Restore and deletion of one stored backup. A restore writes only inside its destination
  // directory; a deletion succeeds only when no storage still holds the key.
  Result<RestoreSummary> RestoreWithSummary(const Context& ctx, const std::string& key,
                                            const std::string& dir) const;
  Error Restore(const Context& ctx, const std::string& key, const std::string& dir) const;
  // Decrypts and unpacks a backup file that is already local; gives RestoreSummary::Path.
  Result<std::string> RestoreDownloadedFile(const std::string& path) const;
  Error DeleteBackup(const Context& ctx, const std::string& key) const;

 private:
  EngineSettings s_;
};

// The engine with the defaults, the options applied in order, then the retry policy normalised.
std::shared_ptr<Engine> New(const std::vector<Option>& options = {});

}  // namespace brennix::backup
