// File digests in the text form used across the system (BackupFile::SHA256, sidecar objects,
// the identity of a resumable upload).
#pragma once

#include <string>

#include "internal/base/error.h"

namespace brennix::hash {

// SHA-256 of the file's contents as 64 lower-case hexadecimal characters. Reads the file once in
// fixed-size pieces; memory does not depend on the file size.
base::Result<std::string> FileSHA256(const std::string& path);

}  // namespace brennix::hash
