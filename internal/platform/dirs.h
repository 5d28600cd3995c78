// Directory creation and the temporary directory for the platform layer.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/files.h"

namespace brennix::platform {

// Creates dir and any missing parents with the permission bits mode (less the umask), like Go's
// os.MkdirAll. An existing directory is success; an existing non-directory is an error.
Error MkdirAll(const std::string& dir, FileMode mode);

// The directory for temporary files: the first of $TMPDIR, $TMP, $TEMP and $TEMPDIR that is set
// and not empty, else "/tmp" (GetTempPath on Windows).
std::string TempDir();

// Creates a new directory named prefix + random part in dir, private to the caller (0700,
// mkdtemp; a private folder of the user's profile on Windows), and returns its path. Never
// reuses an existing directory, so no other user can have prepared or can reach into it.
Result<std::string> MakePrivateTempDir(const std::string& dir, std::string_view prefix);

// Creates dir (not its parents) with rights for its owner only, or accepts an existing one only
// when it is a real directory (not a link) owned by the caller, and then sets it to 0700.
Error MakeOwnerOnlyDir(const std::string& dir);

// Creates a new directory named prefix + random part in dir with the permission bits mode (the
// folder's inherited rights on Windows), and returns its path. Never reuses an existing
// directory. For work folders that other accounts, such as a database service, must read.
Result<std::string> MakeUniqueDir(const std::string& dir, std::string_view prefix, FileMode mode);

// Removes path and everything beneath it. Symbolic links are removed themselves, never followed;
// a missing path is no error.
Error RemoveAll(const std::string& path);

}  // namespace brennix::platform
