/*
 * Tests recent backups by fetching them back from a storage. A run lists the prefix, filters and
 * sorts the listing, cuts it to the wanted count, then takes the samples one by one through a
 * health check, a download into the temporary directory and an optional removal. A sample's
 * failure is written into its result and the loop goes on, while a failure of the run itself is
 * returned as an error.
 */
#include "internal/backup/drill.h"

#include <algorithm>

#include "internal/backup/names.h"
#include "internal/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"

namespace brennix::backup {

// Backslashes become slashes first, so one replacement covers both. A lone "." would name the
// drill directory itself, so it gets the fallback, as an empty name does.
std::string safeRestoreDrillFileName(const std::string& key) {
  std::string name = base::ReplaceAll(base::Trim(key, "/"), "\\", "/");
  name = base::ReplaceAll(name, "/", "_");
  if (name.empty() || name == ".") return "restore-drill-backup";
  return name;
}

std::vector<storage::StorageFile> selectRestoreDrillSamples(
    const std::string& prefix, const std::vector<storage::StorageFile>& listing, int count) {
  std::vector<storage::StorageFile> picked;
  for (const auto& f : listing) {
    storage::StorageFile copy = f;
    // Normalised before the filter, so that the filter, the sort and the later download use the
    // same key.
    copy.Key = NormalizeKey(f.Key);
    if (IsManagedBackupFile(prefix, copy.Key)) picked.push_back(std::move(copy));
  }
  std::stable_sort(picked.begin(), picked.end(),
                   [&](const storage::StorageFile& a, const storage::StorageFile& b) {
                     base::Time ta = backupFileTime(prefix, a), tb = backupFileTime(prefix, b);
                     if (ta != tb) return ta > tb;
                     return a.Key > b.Key;
                   });
  // A count of 0 means no limit and must not reach resize, which would empty the list. After the
  // sort, the cut drops the oldest.
  if (count > 0 && picked.size() > static_cast<size_t>(count)) picked.resize(count);
  return picked;
}

// Needs an existing dir. Status is passed by default, so only the failing exits set it, each with
// Error filled.
RestoreDrillResult runRestoreDrillSample(const base::Context& ctx, storage::Storage& s,
                                         const std::string& dir, bool downloadAndHash,
                                         bool keepFile, const storage::StorageFile& sample,
                                         base::Time now) {
  RestoreDrillResult result;
  result.Key = sample.Key;
  result.Size = sample.Size;
  result.StartedAt = now;
  result.CompletedAt = now;

  StorageListing listing{{sample.Key, sample}};
  BackupHealthCheck health =
      checkBackupFile(ctx, s, now, listing, downloadAndHash, sample.Key, sample.Size, "", {});
  result.HealthStatus = health.Status;
  // Hashed is not verified: without a sidecar there was nothing to compare the digest with.
  result.ChecksumVerified = health.ChecksumVerified && health.Status == BackupHealthOK;
  // Unchecked goes on too: it is the status without hashing or without a sidecar, and the download
  // below still shows that the object can be read.
  if (health.Status != BackupHealthOK && health.Status != BackupHealthUnchecked) {
    result.Status = RestoreDrillFailed;
    result.Error = base::Join(health.Issues, "; ");
    return result;
  }

  const std::string path = platform::JoinPath(dir, safeRestoreDrillFileName(sample.Key));
  auto file = platform::File::Create(path);
  if (!file) {
    result.Status = RestoreDrillFailed;
    result.Error = file.error().message();
    return result;
  }
  // The file is closed before removal, since Windows may refuse to delete an open file. Cleanup
  // errors are dropped so that the download error is the one reported.
  if (auto err = s.Download(ctx, sample.Key, *file); err) {
    (void)file->Close();
    (void)platform::Remove(path);
    result.Status = RestoreDrillFailed;
    result.Error = err.message();
    return result;
  }
  if (auto err = file->Close(); err) {
    result.Status = RestoreDrillFailed;
    result.Error = err.message();
    return result;
  }
  // Set before the removal and cleared only once the file is gone, so a leftover can be found
  // through the result. A failed removal is logged but does not fail the sample.
  result.TempPath = path;
  if (!keepFile) {
    if (auto err = platform::Remove(path); err && !base::Is(err, base::ErrNotExist)) {
      logger::Warn("清理恢复演练样本失败 %s: %v", path, err);
    } else {
      result.TempPath.clear();
    }
  }
  return result;
}

base::Result<RestoreDrillReport> RunRestoreDrill(const base::Context& ctx, storage::Storage* s,
                                                 const std::string& prefix, int samples,
                                                 const std::string& tempDir, bool downloadAndHash,
                                                 base::Time now, bool keepFiles) {
  if (s == nullptr) return base::Fail("storage is nil");
  const base::Time clock = now.IsZero() ? base::Time::Now() : now;
  RestoreDrillReport report;
  report.StorageType = s->Type();
  report.Prefix = NormalizeKey(prefix);
  report.StartedAt = clock;

  auto listed = s->List(ctx, prefix);
  if (listed.err) return base::Fail(listed.err);
  auto picked = selectRestoreDrillSamples(prefix, listed.files, samples);
  // Returns before the directory is created, so a drill with nothing to test leaves none behind.
  if (picked.empty()) {
    report.Status = RestoreDrillSkipped;
    report.CompletedAt = clock;
    return report;
  }

  std::string dir = base::TrimSpace(tempDir);
  if (dir.empty()) dir = platform::TempDir();
  if (auto err = platform::MkdirAll(dir, 0755); err) return base::Fail(err);

  for (const auto& sample : picked) {
    report.Results.push_back(
        runRestoreDrillSample(ctx, *s, dir, downloadAndHash, keepFiles, sample, clock));
    // One failed sample marks the whole report; later passes do not reset it.
    if (report.Results.back().Status == RestoreDrillFailed) report.Status = RestoreDrillFailed;
  }
  // A given now makes start and end equal; otherwise the clock is read again, so the end includes
  // the time the samples took.
  report.CompletedAt = now.IsZero() ? base::Time::Now() : now;
  return report;
}

nlohmann::ordered_json ToJSON(const RestoreDrillResult& r) {
  nlohmann::ordered_json j;
  j["key"] = r.Key;
  j["size"] = r.Size;
  j["tempPath"] = r.TempPath;
  j["status"] = r.Status;
  j["healthStatus"] = r.HealthStatus;
  j["checksumVerified"] = r.ChecksumVerified;
  j["startedAt"] = r.StartedAt.FormatRFC3339Nano();
  j["completedAt"] = r.CompletedAt.FormatRFC3339Nano();
  j["error"] = r.Error;
  return j;
}

nlohmann::ordered_json ToJSON(const RestoreDrillReport& report) {
  nlohmann::ordered_json j;
  j["storageType"] = report.StorageType;
  j["prefix"] = report.Prefix;
  j["startedAt"] = report.StartedAt.FormatRFC3339Nano();
  j["completedAt"] = report.CompletedAt.FormatRFC3339Nano();
  j["status"] = report.Status;
  // The explicit array makes a report without samples print [] instead of null.
  j["results"] = nlohmann::ordered_json::array();
  for (const auto& r : report.Results) j["results"].push_back(ToJSON(r));
  return j;
}

}  // namespace brennix::backup
