/*
 * Carries a borrowed maker pointer through a context under a private key; the lookup returns null
 * unless the stored value has exactly the type StoredFileMaker*.
 */
#include "internal/datasource/stored_file.h"

#include <any>

namespace brennix::datasource {
namespace {
// Its address is the context key.
const char kStoredFileMakerKey = 0;
}  // namespace

StoredFileMaker* StoredFileMakerOf(const Context& ctx) {
  std::any v = ctx.Value(&kStoredFileMakerKey);
  if (auto* maker = std::any_cast<StoredFileMaker*>(&v)) return *maker;
  return nullptr;
}

Context WithStoredFileMaker(const Context& ctx, StoredFileMaker* maker) {
  return base::WithValue(ctx, &kStoredFileMakerKey, std::any(maker));
}

}  // namespace brennix::datasource
