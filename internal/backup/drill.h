// The light restore drill: proves that the newest managed backups on one storage can be fetched.
// Each sample is health-checked and downloaded into a temporary directory (neither decrypted nor
// unpacked), and the download is removed again unless files are kept. The caller runs it once
// per storage and keeps the history; drills do not share state.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/backup/health.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/storage/storage.h"

namespace brennix::backup {

using RestoreDrillStatus = std::string;
inline constexpr const char* RestoreDrillPassed = "passed";
inline constexpr const char* RestoreDrillFailed = "failed";
inline constexpr const char* RestoreDrillSkipped = "skipped";

struct RestoreDrillResult {
  std::string Key;
  int64_t Size = 0;
  std::string TempPath;  // empty unless the file was kept or could not be removed
  RestoreDrillStatus Status = RestoreDrillPassed;
  BackupHealthStatus HealthStatus;
  bool ChecksumVerified = false;
  base::Time StartedAt;
  base::Time CompletedAt;
  std::string Error;  // why the sample failed
};

struct RestoreDrillReport {
  std::string StorageType;
  std::string Prefix;
  base::Time StartedAt;
  base::Time CompletedAt;
  RestoreDrillStatus Status = RestoreDrillPassed;
  std::vector<RestoreDrillResult> Results;
};

// Drills up to `samples` of the newest managed backups under prefix (all of them for 0 or
// less). A zero `now` means the current time. Fails only without a storage, on a failed listing
// or when the temporary directory (blank: the system's) cannot be created.
base::Result<RestoreDrillReport> RunRestoreDrill(const base::Context& ctx, storage::Storage* s,
                                                 const std::string& prefix, int samples,
                                                 const std::string& tempDir, bool downloadAndHash,
                                                 base::Time now, bool keepFiles);

// The managed backups under prefix with normalised keys, newest first (the greater key first
// among equal times), at most count of them when count is above 0.
std::vector<storage::StorageFile> selectRestoreDrillSamples(
    const std::string& prefix, const std::vector<storage::StorageFile>& listing, int count);

RestoreDrillResult runRestoreDrillSample(const base::Context& ctx, storage::Storage& s,
                                         const std::string& dir, bool downloadAndHash,
                                         bool keepFile, const storage::StorageFile& sample,
                                         base::Time now);

// The key as one flat file name: "/" and "\" become "_"; "restore-drill-backup" for nothing.
std::string safeRestoreDrillFileName(const std::string& key);

// Keys in field order; times in RFC 3339; "results" is never null.
nlohmann::ordered_json ToJSON(const RestoreDrillResult& result);
nlohmann::ordered_json ToJSON(const RestoreDrillReport& report);

}  // namespace brennix::backup
