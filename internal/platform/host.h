// Facts about the machine the program runs on.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace brennix::platform {

// The machine's own name (the computer name on Windows).
base::Result<std::string> Hostname();

}  // namespace brennix::platform
