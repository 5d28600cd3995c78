// The history of queued backup runs (backup-runs.json under the data directory, newest first,
// at most 500 entries) and the health overview and report built from it, the stored backups,
// the restore drills, the alert centre and a few settings. The desktop process and the service
// both record runs, so every change holds the file's cross-process lock from the read to the
// write, and the file is replaced whole.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/app/alert_center.h"
#include "internal/app/restore_drill.h"
#include "internal/backup/engine.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace brennix::app {

struct BackupRunRecord {
  std::string Time;
  std::string SourceName;
  std::string BackupType;
  std::string Status;
  std::string Trigger;
  int FileCopies = 0;
  int64_t TotalBytes = 0;
  int SkippedFiles = 0;
  std::vector<std::string> StorageTypes;
  std::string Error;
  int64_t DurationMs = 0;
};

struct HealthFactor {
  std::string Name;
  int Score = 0;
  int Max = 0;
  std::string Status;  // "ok", "warning" or "risk"
  std::string Detail;
  std::string Advice;
};

struct HealthOverview {
  int Score = 0;
  std::string Grade;
  std::string Summary;
  std::vector<HealthFactor> Factors;
  std::vector<std::string> Risks;
  int BackupTotal = 0;
  int BackupSucceeded = 0;
  int SuccessRate = -1;
  int64_t TotalSize = 0;
  std::string LastBackupAt;
  std::string GeneratedAt;
};

struct HealthReport {
  std::string Period;  // "daily" or "weekly"
  std::string Title;
  std::string Content;
  std::string GeneratedAt;
  int Score = 0;
  std::string Grade;
};

// One stored managed backup as the health overview sees it.
struct backupFileRef {
  std::string Key;
  int64_t Size = 0;
  base::Time ModTime;
};

// The status of a queued run that a stop of the program cancelled, and its error text.
inline constexpr const char* kRunStopped = "stopped";
inline constexpr const char* kRunStoppedText = "程序停止，备份已中止";

inline constexpr size_t kMaxBackupRuns = 500;
inline constexpr size_t kBackupRunErrorLimit = 300;
inline constexpr int kBackupRunListDefault = 100;

nlohmann::ordered_json ToJSON(const BackupRunRecord& record);
nlohmann::ordered_json ToJSON(const HealthFactor& factor);
nlohmann::ordered_json ToJSON(const HealthOverview& overview);
nlohmann::ordered_json ToJSON(const HealthReport& report);

// The record of one queued run finished at the trusted instant now (local offset kept).
BackupRunRecord NewBackupRunRecord(const backup::BackupResult& result, const std::string& trigger,
                                   base::Time now);
// The history file's contents; an error when they are not a list of records.
base::Error DecodeBackupRuns(const std::string& data, std::vector<BackupRunRecord>& out);

// What the six health factors are scored on.
struct HealthInputs {
  base::Time now;                    // the trusted time
  std::vector<backupFileRef> files;  // the stored managed backups
  bool listing_failed = false;       // a storage could not be listed
  size_t storages = 0;
  std::optional<RestoreDrillEntry> last_drill;
  std::vector<ClientAlert> alerts;  // the newest 300
  int64_t quota_mb = 0;
  int64_t used_mb = 0;
  bool guard = false;
  bool encrypt = false;
  std::string key;
  // Successful runs in the run history of the last seven days; none when no history is kept.
  std::optional<int> recent_successes;
};

// The six factors in their fixed order: freshness, drills, alerts, storage availability,
// storage capacity, ransomware protection.
std::vector<HealthFactor> ScoreHealthFactors(const HealthInputs& in);

// "刚刚", "%d 分钟前", "%d 小时前" or "%d 天前".
std::string humanizeAge(base::Duration age);
// (grade, summary) of a score.
std::pair<std::string, std::string> healthGrade(int score);
std::string healthStatusLabel(std::string_view status);
std::string RestoreDrillStatusLabel(std::string_view status);

}  // namespace brennix::app
