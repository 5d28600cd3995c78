// Delayed deletion of stored backups and object lock (immutable backups).
//
// With delete protection on, a deletion the user asks for is parked in pending-deletions.json
// under the data directory for the retain days and can be cancelled meanwhile; an hourly pass
// deletes what has fallen due. A backup still inside the longest configured lock window is never
// deleted: requests are refused and due entries move on to the lock end.
//
// The file is a JSON array ordered by deleteAfter (compared as text, stable), replaced whole on
// every save, and locked across processes, since the desktop process and the service both park,
// cancel and run passes. A file that does not decode is moved aside, never overwritten.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/platform/files.h"
#include "internal/storage/storage.h"
#include "nlohmann/json.hpp"

namespace brennix::app {

inline constexpr const char* kPendingDeletionsFile = "pending-deletions.json";
inline constexpr platform::FileMode kPendingDeletionsFileMode = 0640;
inline constexpr int kDefaultDeleteRetainDays = 7;
inline constexpr int kMaxDeleteRetainDays = 90;
// Each deletion, parked or immediate, gets this long whatever its caller's deadline.
inline constexpr base::Duration kDeletionTimeout = std::chrono::seconds(120);
inline constexpr base::Duration kPendingDeletionInterval = std::chrono::hours(1);
// Every listing of the object-lock status together.
inline constexpr base::Duration kWORMListTimeout = std::chrono::seconds(30);
inline constexpr int64_t kMaxObjectLockDays = 3650;
inline constexpr int64_t kRecommendedObjectLockDays = 7;

struct PendingDeletion {
  std::string Key;
  std::string RequestedAt;
  std::string DeleteAfter;
  std::string Reason;
  std::string Operator;
  std::vector<std::string> DependentDiffs;

  bool operator==(const PendingDeletion&) const = default;
};

struct DeleteProtectionStatus {
  bool Enabled = false;
  int RetainDays = 0;
  // Null when there is no readable file.
  std::optional<std::vector<PendingDeletion>> Pending;
  int PendingCount = 0;
  std::string ProtectionMsg;
};

struct WORMTargetStatus {
  std::string StorageType;
  std::string PoolName;
  int Index = 0;
  bool Enabled = false;
  bool Supported = false;
  bool ReadOnly = false;
  int64_t LockDays = 0;
  int64_t ObjectsProtected = 0;
  std::string ProtectedUntil;
  std::string Message;
};

struct WORMStatus {
  bool Enabled = false;
  int64_t LockDays = 0;
  std::vector<WORMTargetStatus> Targets;
  std::string Summary;
  std::vector<std::string> Warnings;
  bool GuardLock = false;
};

nlohmann::ordered_json ToJSON(const PendingDeletion& entry);
nlohmann::ordered_json ToJSON(const DeleteProtectionStatus& status);
nlohmann::ordered_json ToJSON(const WORMTargetStatus& row);
nlohmann::ordered_json ToJSON(const WORMStatus& status);

// 0 or less gives 7, more than 90 gives 90.
int NormalizeDeleteRetainDays(int64_t days);

// The file's text: entries stably ordered by deleteAfter as text, two-space indented, final line
// break; "[]" for none.
std::string EncodePendingDeletions(std::vector<PendingDeletion> entries);
// The entries of the file's text; an error when it is not an array of entries.
base::Result<std::vector<PendingDeletion>> DecodePendingDeletions(std::string_view data);

// Whether a storage type word (trimmed, any case) supports object lock: s3, cos, oss, kodo.
bool objectLockSupported(std::string_view type);

// Local midnight of the first key segment of exactly eight characters that reads as a date
// YYYYMMDD; zero when there is none.
base::Time backupObjectTime(std::string_view key);

// Fills objectsProtected, protectedUntil and message of row from a listing: managed backups
// under prefix whose modification time plus lock_days calendar days lies after now, except those
// the target was seen not to lock (not_locked, by key).
void fillWORMProtectedCount(WORMTargetStatus& row, const std::vector<storage::StorageFile>& files,
                            std::string_view prefix, int64_t lock_days, base::Time now,
                            const std::map<std::string, std::string>& not_locked = {});

}  // namespace brennix::app
