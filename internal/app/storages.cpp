// Storage targets from the configuration: the mode in force, the priority order, the backends and
// their metadata, and the local fallback.
#include <algorithm>
#include <utility>

#include "internal/app/app.h"
#include "internal/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/storage/cos/cos.h"
#include "internal/storage/kodo/kodo.h"
#include "internal/storage/local/local.h"
#include "internal/storage/oss/oss.h"
#include "internal/storage/s3/s3.h"
#include "internal/storage/smb/smb.h"
#include "internal/storage/webdav/webdav.h"

namespace brennix::app {

namespace {

// Where backups go when no target could be built.
constexpr const char* kFallbackPath = "./backup";

// A default-constructed value, null and not lockable, is the answer for an unknown type, so
// callers test backend before they use it.
struct BuiltBackend {
  std::shared_ptr<storage::Storage> backend;  // null for an unknown type
  bool lockable = false;                      // the four object stores take a lock period
};

// Takes the concrete type so that SetObjectLock runs on it before the pointer becomes a plain
// storage::Storage. The result is marked lockable even with zero days: the flag tells what the
// backend can do, not whether a lock is set.
template <typename T>
BuiltBackend Lockable(std::unique_ptr<T> b, int lock_days) {
  if (lock_days > 0) b->SetObjectLock(lock_days);
  return {std::shared_ptr<storage::Storage>(std::move(b)), true};
}

// The one type switch: the type compared exactly, the fields mapped as each backend takes them.
// Each backend makes its own HTTP client with its own time-out.
BuiltBackend BuildBackend(const std::string& type, const std::string& path,
                          const std::string& bucket, const std::string& region,
                          const std::string& endpoint, const std::string& access_key,
                          const std::string& secret_key, int lock_days) {
  // The match is exact, so "S3" or " s3" falls through to the empty result, although
  // storageTypeLabel would still print such a text as "S3".
  if (type == "s3") {
    return Lockable(storage::s3::New(access_key, secret_key, bucket, region, endpoint), lock_days);
  }
  if (type == "cos") {
    // COS is given a region and no endpoint, while OSS below is given an endpoint and no region;
    // the unused setting is dropped without a message.
    return Lockable(storage::cos::New(access_key, secret_key, bucket, region), lock_days);
  }
  if (type == "oss") {
    return Lockable(storage::oss::New(access_key, secret_key, bucket, endpoint), lock_days);
  }
  // For smb, local and webdav, lock_days is ignored and lockable stays false, which keeps a lock
  // period out of their log line.
  if (type == "smb") return {storage::smb::New(path, access_key, secret_key), false};
  if (type == "kodo") {
    return Lockable(storage::kodo::New(access_key, secret_key, bucket, region, endpoint),
                    lock_days);
  }
  if (type == "local") return {storage::local::New(path), false};
  if (type == "webdav") return {storage::webdav::New(endpoint, access_key, secret_key), false};
  return {};
}

}  // namespace

// Reads cfg without a lock: callers hold mu (either way) or are still constructing.
std::string App::effectiveStorageMode() const { return base::TrimSpace(cfg.Storage.Mode); }

// Combines the local mode with the one the platform grants. An empty grant leaves the local mode,
// and a grant other than "both" replaces it. Under "both" the local choice stands if it is
// "platform" or "both"; otherwise the result is "platform", so local "self" with platform "both"
// gives "platform".
std::string applyEntitlementStorageMode(const std::string& local, const std::string& platform) {
  std::string l = base::TrimSpace(local);
  std::string p = base::TrimSpace(platform);
  if (p.empty()) return l;
  if (p != "both") return p;
  if (l == "platform" || l == "both") return l;
  return "platform";
}

// Works on a copy, so the caller's order stays. Lower numbers come first and equal ones keep their
// given order: priorities 2, 1, 1 give the second, third and first target.
std::vector<config::StorageTarget> sortedStorageTargets(
    const std::vector<config::StorageTarget>& targets) {
  std::vector<config::StorageTarget> sorted = targets;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.Priority < b.Priority; });
  return sorted;
}

std::string storageTypeLabel(const std::string& type) {
  std::string t = base::ToLower(base::TrimSpace(type));
  if (t == "s3") return "S3";
  if (t == "cos") return "COS";
  if (t == "oss") return "OSS";
  if (t == "smb") return "SMB";
  if (t == "kodo") return "Kodo";
  if (t == "local") return "本地存储";
  if (t == "webdav") return "WebDAV";
  if (t.empty()) return "未知存储";
  // An unknown type comes back as it was given, not trimmed or lowercased, so the log shows the
  // configured text.
  return type;
}

std::string storageBackendLog(const std::string& prefix, const std::string& type, bool object_lock,
                              int64_t lock_days) {
  std::string label = storageTypeLabel(type);
  // Both the flag and a positive period are needed. With prefix "P", type "s3", the flag set and
  // 30 days the text is "P: S3 Object Lock=30天"; with 0 days it is "P: S3".
  if (object_lock && lock_days > 0) {
    return prefix + ": " + label + " Object Lock=" + std::to_string(lock_days) + "天";
  }
  return prefix + ": " + label;
}

// Builds a single backend from loose fields without touching the configuration or storages. The
// lock period passed on is 0, so SetObjectLock is not called here. An unknown type gives null.
std::shared_ptr<storage::Storage> BuildStorage(const std::string& type, const std::string& path,
                                               const std::string& bucket, const std::string& region,
                                               const std::string& endpoint,
                                               const std::string& access_key,
                                               const std::string& secret_key,
                                               const std::function<void(storage::Storage&)>& tune) {
  auto built = BuildBackend(type, path, bucket, region, endpoint, access_key, secret_key, 0);
  if (built.backend && tune) tune(*built.backend);
  return built.backend;
}

// Fills storages and leaves at least one entry in it. Platform success is read from the list
// having entries, so the list must be empty on entry. Failures are logged and the returned error
// is empty on each path.
base::Error App::initStorages() {
  const std::string mode = effectiveStorageMode();
  const bool platform_mode = mode == "platform" || mode == "both";
  if (platform_mode) {
    if (auto err = initPlatformStorage()) logger::Warn("平台存储初始化失败: %v", err);
    if (!storages.empty()) {
      // Mode "platform" stops here with the platform's storages alone; mode "both" goes on and
      // appends the configured targets behind them.
      if (mode == "platform") return {};
      logger::Info("已启用平台存储，同时加载自建存储配置");
    } else {
      logger::Info("平台存储不可用，回退到本地配置");
    }
  }

  // Built in priority order; each storage remembers its target's position in the file.
  std::vector<size_t> order(cfg.Storage.Targets.size());
  // Positions are sorted instead of targets because TargetIndex below needs the place in the file.
  // Priorities 3, 1, 2 give the order 1, 2, 0, so the first storage built carries TargetIndex 1.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) {
    return cfg.Storage.Targets[a].Priority < cfg.Storage.Targets[b].Priority;
  });
  for (size_t index : order) {
    const config::StorageTarget& t = cfg.Storage.Targets[index];
    // A LockDays value left in the file has no effect while ObjectLock is off.
    int lock_days = t.ObjectLock ? static_cast<int>(config::NormalizeLockDays(t.LockDays)) : 0;
    auto built = BuildBackend(t.Type, t.Path, t.Bucket, t.Region, t.Endpoint, t.AccessKey,
                              t.SecretKey, lock_days);
    // An unknown type costs only its own target; the others are still built.
    if (!built.backend) {
      logger::Warn("未知存储类型: %s", t.Type);
      continue;
    }
    // The hook gets the bare backend, so it has to run before the pointer is moved into the
    // metadata wrapper below.
    if (hooks_.storageBuiltHook) hooks_.storageBuiltHook(*built.backend);
    if (built.lockable) {
      logger::Info("%s", storageBackendLog("存储后端", t.Type, t.ObjectLock, lock_days));
    } else {
      logger::Info("%s", storageBackendLog("存储后端", t.Type, false, 0));
    }
    storage::StorageMeta meta;
    meta.StorageType = t.Type;
    // With mode "platform" this loop is reached only when the platform gave no storage, so a local
    // target stands in for it. Under "both" a local target counts as self-managed.
    meta.Role = (t.Type == "local" && mode == "platform") ? storage::kRoleLocalFallback
                                                          : storage::kRoleSelfManaged;
    meta.Bucket = t.Bucket;
    meta.Region = t.Region;
    meta.Endpoint = t.Endpoint;
    meta.Prefix = t.Path;
    meta.TargetIndex = static_cast<int>(index);
    storages.push_back(storage::WithStorageMetadata(std::move(built.backend), std::move(meta)));
  }

  // Reached with no targets or with unknown types only. Here "both" also yields the fallback role,
  // unlike in the loop above. TargetIndex keeps its default, since no configured target stands
  // behind this entry.
  if (storages.empty()) {
    storage::StorageMeta meta;
    meta.StorageType = "local";
    meta.Role = platform_mode ? storage::kRoleLocalFallback : storage::kRoleSelfManaged;
    meta.Prefix = kFallbackPath;
    storages.push_back(
        storage::WithStorageMetadata(storage::local::New(kFallbackPath), std::move(meta)));
  }
  return {};
}

}  // namespace brennix::app
