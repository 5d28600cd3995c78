// Directory creation for the platform layer.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/platform/files.h"

namespace brennix::platform {

// Creates dir and any missing parents with the permission bits mode (less the umask), like Go's
// os.MkdirAll. An existing directory is success; an existing non-directory is an error.
Error MkdirAll(const std::string& dir, FileMode mode);

}  // namespace brennix::platform
