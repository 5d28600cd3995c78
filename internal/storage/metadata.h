// Storage metadata: what the application knows about one storage target (its pool, role,
// bucket...), carried by a wrapper around the target's backend.
//
//   auto target = storage::WithStorageMetadata(backend, meta);  // then backup::WithStorage
//   storage::storageMetadata(*target).Role                      // "platform-managed"...
//
// The wrapper is a StorageWrapper: operations forward to the backend unchanged, and optional
// capabilities (multipart, resumable, stale-part pruning) are found beneath it with
// FindCapability, never on it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/storage/storage.h"

namespace brennix::storage {

// "self-managed", "platform-managed" or "local-fallback".
using StorageRole = std::string;
inline constexpr const char* kRoleSelfManaged = "self-managed";
inline constexpr const char* kRolePlatformManaged = "platform-managed";
inline constexpr const char* kRoleLocalFallback = "local-fallback";

// What the application knows about one storage target.
struct StorageMeta {
  std::string PoolKey;
  std::string PoolName;
  std::string StorageType;  // replaces the backend's Type() when not blank
  StorageRole Role;
  std::string Bucket;
  std::string Region;
  std::string Endpoint;
  std::string Prefix;
  bool ObjectLock = false;
  int LockDays = 0;
  // The position in storage.targets of the configured target this storage was built from; -1
  // for platform pools and the fallback. Not part of the upload checkpoints' storage identity.
  int TargetIndex = -1;

  bool operator==(const StorageMeta&) const = default;
};

// A storage that carries metadata and can hand out the backend beneath it.
class MetadataCarrier {
 public:
  virtual ~MetadataCarrier() = default;
  virtual storage::StorageMeta StorageMeta() const = 0;
  virtual std::shared_ptr<Storage> UnwrapStorage() const = 0;
};

// The metadata wrapper.
class storageWithMeta : public Storage, public StorageWrapper, public MetadataCarrier {
 public:
  storageWithMeta(std::shared_ptr<Storage> inner, storage::StorageMeta meta)
      : inner_(std::move(inner)), meta_(std::move(meta)) {}

  Error Delete(const Context& ctx, const std::string& key) override;
  Error Download(const Context& ctx, const std::string& key, base::Writer& w) override;
  ListResult List(const Context& ctx, const std::string& prefix) override;
  Error Ping(const Context& ctx) override;
  // The metadata's StorageType when it is not blank (returned as stored), else the inner one.
  std::string Type() const override;
  Error Upload(const Context& ctx, const std::string& key, base::Reader& r) override;

  Storage* Unwrap() const override { return inner_.get(); }
  storage::StorageMeta StorageMeta() const override { return meta_; }
  std::shared_ptr<Storage> UnwrapStorage() const override { return inner_; }

 private:
  std::shared_ptr<Storage> inner_;
  storage::StorageMeta meta_;
};

// Wraps a storage with its metadata before it is handed to the engine.
std::shared_ptr<Storage> WithStorageMetadata(std::shared_ptr<Storage> s, StorageMeta meta);
// The storage's own metadata (s itself must carry it), or an empty record when it carries none.
StorageMeta storageMetadata(const Storage& s);
// The storage beneath a metadata wrapper (one level), else the storage itself.
Storage* unwrapStorageBackend(Storage& s);

}  // namespace brennix::storage
