// What the backup engine reports: progress of a run, the result of a run, of a restore, and the
// error of a run in which some file was not stored. Part of the engine's face (engine.h
// includes it).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/storage/metadata.h"

namespace brennix::backup {

using base::Error;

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

struct BackupFileResult {
  std::string FileName;
  std::string StorageKey;
  std::string StorageType;
  int64_t OriginalSize = 0;
  int64_t FinalSize = 0;
  std::string SHA256;
};

// A backup stored without the object lock its target asks for, and why.
struct NotLockedBackup {
  std::string Key;
  std::string Reason;
};

struct BackupStorageResult {
  std::string FileName;
  std::string PoolKey;
  std::string PoolName;
  storage::StorageRole Role;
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
  // What a successful run could not do fully, for people: a stored backup without its sidecar,
  // or without the object lock its target asks for.
  std::vector<std::string> Warnings;
  // The backups of this run (new or sent from the cache) that their target could not lock.
  std::vector<NotLockedBackup> NotLocked;
};

// What ExecuteBackup gives back: the run's result, always filled, and its error: none for
// "success" and "skipped", set for "failed". (A source's own Backup gives a
// datasource::BackupOutcome.)
struct RunOutcome {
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

}  // namespace brennix::backup
