// The page's files, embedded in the executable at build time (web/ of this package): the page
// itself and the bridge script under /assets/.
#pragma once

#include <string_view>
#include <vector>

namespace brennix::shell {

struct Asset {
  std::string_view Path;  // "/index.html", "/assets/bridge.js"
  std::string_view ContentType;
  std::string_view Data;
};

// Every embedded file.
const std::vector<Asset>& EmbeddedAssets();
// The file served at path ("/" is "/index.html"); null when there is none.
const Asset* FindAsset(std::string_view path);

}  // namespace brennix::shell
