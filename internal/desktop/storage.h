// The records of the storage bindings (storage.cpp): the storage page's targets with their
// secrets masked, the input of adding, changing and testing a target, and the state of the
// platform synchronisation started from the page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shell/json_codec.h"

namespace brennix::desktop {

struct PlatformSyncView {
  std::string Status;        // "disabled", "pending", "running", "success" or "error"
  std::string LastSyncTime;  // local, "2006-01-02 15:04:05"
  std::string LastError;
  bool Changed = false;

  static auto JSONFields() {
    using V = PlatformSyncView;
    return std::tuple{
        shell::Field("status", &V::Status), shell::Field("lastSyncTime", &V::LastSyncTime),
        shell::Field("lastError", &V::LastError), shell::Field("changed", &V::Changed)};
  }
};

// One configured target; the secret is shown masked.
struct TargetView {
  std::string Type;
  std::string Path;
  std::string Bucket;
  std::string Region;
  std::string Endpoint;
  std::string AccessKey;
  std::string SecretKey;
  bool ObjectLock = false;
  int64_t LockDays = 0;
  int64_t Priority = 0;
  bool Primary = false;

  static auto JSONFields() {
    using V = TargetView;
    return std::tuple{
        shell::Field("type", &V::Type),           shell::Field("path", &V::Path),
        shell::Field("bucket", &V::Bucket),       shell::Field("region", &V::Region),
        shell::Field("endpoint", &V::Endpoint),   shell::Field("accessKey", &V::AccessKey),
        shell::Field("secretKey", &V::SecretKey), shell::Field("objectLock", &V::ObjectLock),
        shell::Field("lockDays", &V::LockDays),   shell::Field("priority", &V::Priority),
        shell::Field("primary", &V::Primary)};
  }
};

struct StorageView {
  std::string Mode;
  std::vector<TargetView> Targets;
  int64_t BackendCount = 0;
  std::string StoragePlan;
  int64_t StorageQuotaMB = 0;
  int64_t StorageUsedMB = 0;
  std::string StorageExpires;

  static auto JSONFields() {
    using V = StorageView;
    return std::tuple{shell::Field("mode", &V::Mode),
                      shell::Field("targets", &V::Targets),
                      shell::Field("backendCount", &V::BackendCount),
                      shell::Field("storagePlan", &V::StoragePlan),
                      shell::Field("storageQuotaMB", &V::StorageQuotaMB),
                      shell::Field("storageUsedMB", &V::StorageUsedMB),
                      shell::Field("storageExpires", &V::StorageExpires)};
  }
};

// What the page sends to add, change or test a target.
struct StorageInput {
  std::string Type;
  std::string Path;
  std::string Bucket;
  std::string Region;
  std::string Endpoint;
  std::string AccessKey;
  std::string SecretKey;
  bool ObjectLock = false;
  int64_t LockDays = 0;
  int64_t Priority = 0;
  int64_t Index = -1;  // the target being edited, -1 for a new one (the connection test only)

  static auto JSONFields() {
    using V = StorageInput;
    return std::tuple{
        shell::Field("type", &V::Type),           shell::Field("path", &V::Path),
        shell::Field("bucket", &V::Bucket),       shell::Field("region", &V::Region),
        shell::Field("endpoint", &V::Endpoint),   shell::Field("accessKey", &V::AccessKey),
        shell::Field("secretKey", &V::SecretKey), shell::Field("objectLock", &V::ObjectLock),
        shell::Field("lockDays", &V::LockDays),   shell::Field("priority", &V::Priority),
        shell::Field("index", &V::Index)};
  }
};

// The object the connection test writes, reads back and removes.
inline constexpr const char* kStorageTestPrefix = ".brennix_test";
inline constexpr std::string_view kStorageTestContent = "brennix storage connection test\n";

// How a stored secret is shown. WebDAV and SMB passwords are stored as secrets too, so a short
// secret shows nothing of itself and a longer one at most its last four characters.
std::string maskSecret(const std::string& secret);
// Whether a secret sent back by the page stands for the stored one: empty, or the mask shown.
bool isMaskedSecret(const std::string& given, const std::string& stored);
// The page's merge of the local storage mode with the platform's.
std::string applyEntitlementStorageMode(const std::string& local, const std::string& platform);
// The folder a local or SMB target writes to, as one comparable text (kind and cleaned path, a
// relative local path taken against the configuration's folder); empty for the other kinds.
// Two targets with the same text store and list the very same files.
std::string targetFolderKey(const std::string& type, const std::string& path,
                            const std::string& config_path);

}  // namespace brennix::desktop
