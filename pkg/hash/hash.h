// File digests in the text form used across the system (BackupFile::SHA256, sidecar objects,
// the identity of a resumable upload), and digests of data in memory for names and signatures.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brennix::hash {

// SHA-256 of the file's contents as 64 lower-case hexadecimal characters. Reads the file once in
// fixed-size pieces; memory does not depend on the file size.
base::Result<std::string> FileSHA256(const std::string& path);

// Digests and keyed digests (HMAC) of data in memory, as raw bytes.
std::string Sha1(std::string_view data);
std::string Sha256(std::string_view data);
std::string HmacSha1(std::string_view key, std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

}  // namespace brennix::hash
