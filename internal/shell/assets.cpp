/*
 * Scans the embedded assets for an exact path match; the returned pointer refers into that list.
 */
#include "internal/shell/assets.h"

namespace brennix::shell {

const Asset* FindAsset(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const auto& a : EmbeddedAssets()) {
    if (a.Path == path) return &a;
  }
  return nullptr;
}

}  // namespace brennix::shell
