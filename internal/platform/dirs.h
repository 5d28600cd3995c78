// Directory creation and the temporary directory for the platform layer.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/platform/files.h"

namespace brennix::platform {

// Creates dir and any missing parents with the permission bits mode (less the umask), like Go's
// os.MkdirAll. An existing directory is success; an existing non-directory is an error.
Error MkdirAll(const std::string& dir, FileMode mode);

// The directory for temporary files: the first of $TMPDIR, $TMP, $TEMP and $TEMPDIR that is set
// and not empty, else "/tmp" (GetTempPath on Windows).
std::string TempDir();

}  // namespace brennix::platform
