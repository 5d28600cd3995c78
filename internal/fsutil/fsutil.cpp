/*
 * Passes the platform's free-space answer or error on unchanged.
 */
#include "internal/fsutil/fsutil.h"

#include "internal/platform/diskspace.h"

namespace brennix::fsutil {

base::Result<std::int64_t> AvailableBytes(const std::string& path) {
  return platform::FreeSpace(path);
}

}  // namespace brennix::fsutil
