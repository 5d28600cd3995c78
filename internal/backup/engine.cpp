/*
 * Builds the settings record that engine operations read, and holds small helpers that their steps
 * share. Each option function captures its arguments in a closure; New runs the closures in list
 * order on one EngineSettings, so a later option overwrites an earlier one, except that
 * WithStorage appends. New then normalises the retry policy, notes the base retention counts and
 * makes sure a ChainBreaks set exists before the Engine takes the record. WithRetentionForSource
 * copies that record, so both engines point to the same storages, limiter and chain-break set.
 */
#include "internal/backup/engine.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "internal/backup/engine_internal.h"
#include "internal/backup/names.h"
#include "internal/base/strings.h"
#include "internal/platform/files.h"

namespace brennix::backup {

namespace {
// An engine built without WithMultipartUpload keeps a threshold of 0, which MultipartEnabled reads
// as off; this value applies only when that option is given 0 or less.
constexpr int64_t kDefaultMultipartThreshold = 64LL * 1024 * 1024;
}  // namespace

// ---- Errors and shared state ----------------------------------------------------------------

std::string FilesNotStoredError::Message() const {
  std::string text =
      stored_ == 0 ? std::string("all uploads failed")
                   : fmt::format("{} of {} backup files were not stored", total_ - stored_, total_);
  if (!paths_.empty()) text += "; 未上传的备份文件已保留在缓存目录: " + base::Join(paths_, ", ");
  return text;
}

void ChainBreaks::Mark(const std::string& source) {
  std::lock_guard lock(mu_);
  // A set holds each name once, so one Clear undoes any number of marks for the source.
  sources_.insert(source);
}
void ChainBreaks::Clear(const std::string& source) {
  std::lock_guard lock(mu_);
  sources_.erase(source);
}
bool ChainBreaks::Has(const std::string& source) const {
  std::lock_guard lock(mu_);
  return sources_.count(source) > 0;
}

Error removeTempFile(const std::string& path, base::Sleeper* sleeper) {
  base::Sleeper& waits = sleeper != nullptr ? *sleeper : base::SystemSleeper();
  Error last;
  // When all attempts fail, the waits add up to 100 + 200 + 300 + 400 + 500 = 1500 ms before the
  // last error is returned.
  for (int k = 1; k <= 5; ++k) {
    last = platform::Remove(path);
    if (!last || base::Is(last, base::ErrNotExist)) return Error();
    (void)waits.Sleep(Context::Background(), std::chrono::milliseconds(100 * k));
  }
  return last;
}

std::string formatBytes(int64_t n) {
  constexpr int64_t kUnit = 1024;
  if (n < kUnit) return fmt::format("{} B", n);
  int64_t div = kUnit;
  int exp = 0;
  // The unit is chosen by whole division, before rounding: 1536 gives q = 1 and prints "1.5 KiB",
  // while 1048575 gives q = 1023 and prints "1024.0 KiB". INT64_MAX ends with exp = 5, the last
  // letter, so the index stays in range.
  for (int64_t q = n / kUnit; q >= kUnit; q /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div),
                     "KMGTPE"[exp]);
}

// ---- Options --------------------------------------------------------------------------------

Option WithCacheDir(std::string dir) {
  return [dir = std::move(dir)](EngineSettings& s) { s.cacheDir = dir; };
}
Option WithCompress(bool on) {
  return [on](EngineSettings& s) { s.compress = on; };
}
Option WithRetain(int full, int incremental) {
  return [=](EngineSettings& s) {
    s.retainFull = full;
    s.retainIncr = incremental;
  };
}
Option WithSourceRetention(std::vector<SourceRetention> sources) {
  return [sources = std::move(sources)](EngineSettings& s) { s.sourceRetention = sources; };
}
Option WithPrefix(std::string prefix) {
  return [prefix = std::move(prefix)](EngineSettings& s) { s.prefix = prefix; };
}
Option WithRetryPolicy(RetryPolicy policy) {
  return [policy](EngineSettings& s) {
    s.retryPolicy = policy.Normalize();
    s.retryCount = s.retryPolicy.MaxRetries;
  };
}
Option WithSkipIfUnchanged(bool on) {
  return [on](EngineSettings& s) { s.skipIfUnchanged = on; };
}
Option WithCacheMinFreeBytes(int64_t bytes) {
  return [bytes](EngineSettings& s) { s.cacheMinFreeBytes = bytes; };
}
Option WithQuota(int64_t bytes) {
  return [bytes](EngineSettings& s) { s.maxStorageBytes = bytes; };
}
Option WithPlatformMode(bool on) {
  return [on](EngineSettings& s) { s.platformMode = on; };
}
Option WithEncrypt(bool enabled, std::string key) {
  return [enabled, key = std::move(key)](EngineSettings& s) {
    s.encrypt = enabled;
    s.encKey = key;
  };
}
Option WithEncryptPreviousKey(std::vector<std::string> keys) {
  // Dropping empty keys here lets EncryptionKeysConfigured tell from the list alone whether there
  // is a usable fallback key.
  std::erase_if(keys, [](const std::string& k) { return k.empty(); });
  return [keys = std::move(keys)](EngineSettings& s) { s.encKeyPrevious = keys; };
}
Option WithStorage(std::shared_ptr<storage::Storage> target) {
  return [target = std::move(target)](EngineSettings& s) { s.storages.push_back(target); };
}
Option WithPrimaryStorage(std::shared_ptr<storage::Storage> target) {
  return [target = std::move(target)](EngineSettings& s) { s.primaryStorage = target; };
}
Option WithMultipartUpload(int64_t threshold, int64_t part_size,
                           std::shared_ptr<storage::MultipartCheckpoint> checkpoint) {
  return [=](EngineSettings& s) {
    s.multipartThreshold = threshold > 0 ? threshold : kDefaultMultipartThreshold;
    s.multipartPartSize = part_size;
    s.multipartCheckpoint = checkpoint;
  };
}
Option WithBandwidthLimitMbps(int64_t mbps) {
  return [mbps](EngineSettings& s) { s.bandwidth = storage::NewBandwidthLimiter(mbps); };
}
Option WithOnProgress(ProgressFunc fn) {
  return [fn = std::move(fn)](EngineSettings& s) { s.onProgress = fn; };
}
Option WithClock(const base::Clock* clock) {
  return [clock](EngineSettings& s) { s.clock = clock; };
}
Option WithSleeper(base::Sleeper* sleeper) {
  return [sleeper](EngineSettings& s) { s.sleeper = sleeper; };
}
Option WithChainBreaks(std::shared_ptr<ChainBreaks> breaks) {
  return [breaks = std::move(breaks)](EngineSettings& s) { s.chainBreaks = breaks; };
}

Option WithFreeSpaceProbe(std::function<Result<int64_t>(const std::string&)> probe) {
  return [probe = std::move(probe)](EngineSettings& s) { s.freeSpace = probe; };
}

// ---- Engine ---------------------------------------------------------------------------------

std::shared_ptr<Engine> New(const std::vector<Option>& options) {
  EngineSettings s;
  for (const auto& opt : options) {
    // Calling an empty std::function throws std::bad_function_call, so empty entries are passed
    // over.
    if (opt) opt(s);
  }
  s.retryPolicy = s.retryPolicy.Normalize();
  s.retryCount = s.retryPolicy.MaxRetries;
  // Taken after the last option, so WithRetain counts wherever it stands in the list.
  s.baseRetainFull = s.retainFull;
  s.baseRetainIncr = s.retainIncr;
  if (!s.chainBreaks) s.chainBreaks = std::make_shared<ChainBreaks>();
  return std::make_shared<Engine>(std::move(s));
}

// Settings passed here directly are taken as they are, with no normalised retry policy and no base
// counts derived; only a missing chain-break set is filled in.
Engine::Engine(EngineSettings settings) : s_(std::move(settings)) {
  if (!s_.chainBreaks) s_.chainBreaks = std::make_shared<ChainBreaks>();
}

std::shared_ptr<Engine> Engine::WithRetentionForSource(int full, int incremental) const {
  EngineSettings copy = s_;
  // On an engine with 30 and 7, the arguments (5, 0) give 5 and 7.
  if (full > 0) copy.retainFull = full;
  if (incremental > 0) copy.retainIncr = incremental;
  return std::make_shared<Engine>(std::move(copy));
}

std::pair<bool, bool> Engine::EncryptionKeysConfigured() const {
  return {!s_.encKey.empty(), !s_.encKeyPrevious.empty()};
}

// A threshold alone is not enough: WithMultipartUpload with a null checkpoint leaves this false.
bool Engine::MultipartEnabled() const {
  return s_.multipartThreshold > 0 && s_.multipartCheckpoint != nullptr;
}

// ---- Shared by every operation --------------------------------------------------------------

base::Error removeFile(const std::string& path) {
  // Makes one attempt without waiting, unlike removeTempFile.
  base::Error err = platform::Remove(path);
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  return base::Error();
}

base::Time now(const Engine& e) {
  const base::Clock* clock = e.settings().clock;
  return clock != nullptr ? clock->Now() : base::SystemClock().Now();
}

base::Sleeper& engineSleeper(const Engine& e) {
  base::Sleeper* sleeper = e.settings().sleeper;
  return sleeper != nullptr ? *sleeper : base::SystemSleeper();
}

void emitProgress(const Engine& e, const ProgressInfo& info) {
  if (e.settings().onProgress) e.settings().onProgress(info);
}

// Each call reads the clock, so keys made for the same name before and after midnight fall in
// different day folders.
std::string storageKey(const Engine& e, const std::string& name) {
  return MakeStorageKey(e.settings().prefix, now(e), name);
}

bool isBackupFile(const Engine& e, const std::string& key) {
  return IsManagedBackupFile(e.settings().prefix, key);
}

}  // namespace brennix::backup
