#include "internal/storage/metadata.h"

#include "internal/base/strings.h"

namespace brennix::storage {

Error storageWithMeta::Delete(const Context& ctx, const std::string& key) {
  return inner_->Delete(ctx, key);
}
Error storageWithMeta::Download(const Context& ctx, const std::string& key, base::Writer& w) {
  return inner_->Download(ctx, key, w);
}
ListResult storageWithMeta::List(const Context& ctx, const std::string& prefix) {
  return inner_->List(ctx, prefix);
}
Error storageWithMeta::Ping(const Context& ctx) { return inner_->Ping(ctx); }
std::string storageWithMeta::Type() const {
  if (!base::TrimSpace(meta_.StorageType).empty()) return meta_.StorageType;
  return inner_->Type();
}
Error storageWithMeta::Upload(const Context& ctx, const std::string& key, base::Reader& r) {
  return inner_->Upload(ctx, key, r);
}

std::shared_ptr<Storage> WithStorageMetadata(std::shared_ptr<Storage> s, StorageMeta meta) {
  return std::make_shared<storageWithMeta>(std::move(s), std::move(meta));
}

StorageMeta storageMetadata(const Storage& s) {
  if (auto* carrier = dynamic_cast<const MetadataCarrier*>(&s)) return carrier->StorageMeta();
  return StorageMeta{};
}

Storage* unwrapStorageBackend(Storage& s) {
  if (auto* carrier = dynamic_cast<MetadataCarrier*>(&s)) {
    if (auto inner = carrier->UnwrapStorage()) return inner.get();
  }
  return &s;
}

}  // namespace brennix::storage
