// Health of one stored backup object: present, of the expected size, matching its SHA-256
// digest (the caller's, else its sidecar's) and with the objects it depends on present. The
// check works against a listing the caller supplies; it downloads the small sidecar and, when
// asked, streams the object through SHA-256 without storing it. It never fails as a whole:
// every problem becomes a status and an English issue text.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/storage/storage.h"

namespace brennix::backup {

using BackupHealthStatus = std::string;
inline constexpr const char* BackupHealthOK = "ok";
inline constexpr const char* BackupHealthUnchecked = "unchecked";
inline constexpr const char* BackupHealthMissing = "missing";
inline constexpr const char* BackupHealthError = "error";
inline constexpr const char* BackupHealthChecksumFailed = "checksum_failed";
inline constexpr const char* BackupHealthDependencyMissing = "dependency_missing";

// An object a backup needs (for a differential backup, its full backup).
struct BackupDependency {
  std::string Key;

  bool operator==(const BackupDependency&) const = default;
};

struct BackupHealthCheck {
  std::string Key;
  int64_t Size = 0;          // in the listing
  int64_t ExpectedSize = 0;  // 0 = unknown
  std::string ActualSHA256;  // empty unless downloaded
  std::string ExpectedSHA256;
  std::string StorageType;
  BackupHealthStatus Status = BackupHealthOK;
  std::vector<std::string> Issues;
  std::vector<BackupDependency> Dependencies;
  base::Time CheckedAt;
  bool ChecksumVerified = false;  // downloaded and hashed (not whether it matched)
};

using StorageListing = std::map<std::string, storage::StorageFile>;

BackupHealthCheck checkBackupFile(const base::Context& ctx, storage::Storage& s, base::Time now,
                                  const StorageListing& listing, bool downloadAndHash,
                                  const std::string& key, int64_t expectedSize,
                                  const std::string& expectedSHA256,
                                  const std::vector<BackupDependency>& dependencies);

// The expected digest in key's sidecar on s, lower-cased; empty when there is none.
std::string downloadBackupSidecarSHA256(const base::Context& ctx, storage::Storage& s,
                                        const std::string& key);

// The lower-case hex SHA-256 of the object, streamed from the storage.
base::Result<std::string> downloadBackupSHA256(const base::Context& ctx, storage::Storage& s,
                                               const std::string& key);

// Keys "key", "size", "expectedSize", "actualSha256", "expectedSha256", "storageType",
// "status", "issues" (never null), "dependencies" (objects with "key"), "checkedAt" (RFC 3339),
// "checksumVerified".
nlohmann::ordered_json ToJSON(const BackupHealthCheck& check);

}  // namespace brennix::backup
