// Declarations the platform layer's portable files and its per-system halves (linux/, windows/)
// share. Private to internal/platform: nothing outside the layer includes it.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/platform/syssettings.h"

namespace brennix::platform::layer {

// linux/files.cpp and windows/files.cpp: "open <path>" failing because path names a folder,
// with the system's own code for that, so callers match it as they match its other errors.
base::Error OpenDirError(const std::string& path);

// The seams SetSystemSeams set last (syssettings.cpp), for the Linux settings' own operations.
SystemSeams CurrentSystemSeams();

}  // namespace brennix::platform::layer
