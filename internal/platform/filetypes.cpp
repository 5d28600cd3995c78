#include "internal/platform/filetypes.h"

#include <unordered_set>

#include "internal/base/strings.h"

namespace brennix::platform {

std::vector<std::string> ParseMimeTypesExtensions(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    bool first = true;  // the media type itself
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
      if (start == i) continue;
      if (first) {
        first = false;
        continue;
      }
      std::string ext = "." + base::ToLower(line.substr(start, i - start));
      if (seen.insert(ext).second) out.push_back(std::move(ext));
    }
  }
  return out;
}

}  // namespace brennix::platform
