// Encrypted backup files and the small key functions around them.
//
// Chunked file layout (integers are unsigned 32-bit big-endian):
//   "BNXCM1\n" | chunk size (4,194,304) | 8-byte random nonce prefix |
//   records: sealed length L > 0, then L bytes of AES-GCM output (ciphertext + 16-byte tag) |
//   terminator: a sealed length of 0.
// Record i uses the nonce prefix || i (4 bytes), so records cannot be moved or reordered.
// Files without the magic are the old whole-file form (12-byte nonce + GCM output); they are
// still read, never written.
//
// Keys are byte strings of 16, 24 or 32 bytes (AES-128/192/256); we only make 32-byte ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brennix::crypto {

// Compared by identity with base::Is.
extern const base::Error ErrLegacyEncryptionFormat;  // "backup uses a legacy encryption format"
extern const base::Error ErrKeyMismatch;             // "encryption key does not match this backup"

// The largest plaintext piece of one record.
inline constexpr uint32_t kChunkSize = 4 * 1024 * 1024;

// Encrypts src into dst (created or truncated). Streams: one chunk buffer whatever the size.
// On failure dst may be left empty or partly written; the caller removes it.
base::Error EncryptFile(const std::string& src, const std::string& dst, std::string_view key);

// Decrypts a chunked or legacy file. A failing record stops the run; the records before it are
// already in dst. The legacy path writes nothing unless the whole file authenticated.
base::Error DecryptFile(const std::string& src, const std::string& dst, std::string_view key);

// Cheap key test: reads at most the header and the first record. Success also when the file
// holds no record to test.
base::Error VerifyKeyFile(const std::string& path, std::string_view key);

// 32 fresh bytes from the system's cryptographic random source.
base::Result<std::string> RandomKey();

// Key bytes from hexadecimal text (either case), surrounding white space ignored. A blank text
// gives an empty key and no error.
base::Result<std::string> KeyFromHex(std::string_view text);

// 16 lower-case hex characters naming a key without revealing it.
std::string KeyFingerprint(std::string_view key);

}  // namespace brennix::crypto
