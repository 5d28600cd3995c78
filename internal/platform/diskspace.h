// Free space of a volume (GetDiskFreeSpaceExW's free-bytes-available-to-caller).
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace brennix::platform {

// Bytes that the calling user may still write on the volume holding path (a directory or a
// file), quotas and reserved blocks taken into account. A missing path is an error.
base::Result<std::int64_t> FreeSpace(const std::string& path);

}  // namespace brennix::platform
