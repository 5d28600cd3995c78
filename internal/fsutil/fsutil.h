// File-system facts that the sources and the engine share.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace brennix::fsutil {

// Bytes the calling user may still write on the volume holding path (a directory or a file),
// quotas taken into account. A path that does not exist, or holds a zero character, is an error.
base::Result<std::int64_t> AvailableBytes(const std::string& path);

}  // namespace brennix::fsutil
