// The one place where backup files are deflated: a ZIP archive with a single entry. Kept behind
// one function so that a faster deflate engine can replace libzip without touching the engine.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace brennix::backup {

// Writes dst (created or replaced) as a ZIP archive holding src as one deflated entry named
// entry_name, with zero date and time fields and no extra time field, so the same input always
// gives the same bytes. Streams src; memory does not grow with its size. On failure dst is not
// left behind and src is untouched.
base::Error DeflateToZip(const std::string& src, const std::string& dst,
                         const std::string& entry_name);

}  // namespace brennix::backup
