// SHA-256 sidecar objects. Beside every stored backup K lies the object K + ".sha256" on the same
// storage, holding the digest of K's bytes as 64 lower-case hexadecimal characters, two spaces,
// K's base name and a line feed (the sha256sum format), so a user can check a download by hand.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/storage/storage.h"

namespace brennix::backup {

inline constexpr std::string_view kSidecarSuffix = ".sha256";

// The base name of a key: the text after its last "/" or "\".
std::string KeyLeafName(std::string_view key);

// The sidecar body for a stored backup with this digest and key.
std::string SidecarBody(std::string_view digest, std::string_view key);

// The expected digest in a sidecar body, lower-cased: the trimmed text up to its first space
// (when that is not its first character), else the whole trimmed text. Neither length nor
// characters are checked here.
std::string ParseSidecarDigest(std::string_view body);

// Checks the file at path against an expected digest (trimmed, either case). An empty expected
// digest means no check and reads nothing. A malformed digest or a mismatch is an error.
base::Error verifySHA256(const std::string& path, const std::string& expected);
// The same check for a digest already taken (64 lower-case hexadecimal characters).
base::Error checkSHA256(const std::string& got, const std::string& expected);

// Stores the sidecar of key on s; a failure is logged and returned.
base::Error uploadSHA256Sidecar(const base::Context& ctx, storage::Storage& s,
                                const std::string& key, const std::string& digest);
// The expected digest from the key's sidecar on s; empty when there is none.
std::string downloadSHA256Sidecar(const base::Context& ctx, storage::Storage& s,
                                  const std::string& key);

}  // namespace brennix::backup
