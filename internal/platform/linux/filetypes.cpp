#include "internal/platform/filetypes.h"

#include "internal/platform/files.h"

namespace brennix::platform {

// Debian's media-types package keeps the system-wide table here.
base::Result<std::vector<std::string>> RegisteredFileExtensions() {
  auto text = ReadFile("/etc/mime.types");
  if (!text) return base::Fail(text.error());
  return ParseMimeTypesExtensions(*text);
}

}  // namespace brennix::platform
