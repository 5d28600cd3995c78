/*
 * Trims and decodes a key text before fingerprinting it, so surrounding spaces do not matter and
 * unusable text gives an empty string.
 */
#include "internal/app/key_fingerprint.h"

#include "internal/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace brennix::app {

std::string fingerprintOf(std::string_view key_text) {
  const std::string trimmed = base::TrimSpace(key_text);
  if (trimmed.empty()) return "";
  auto key = crypto::KeyFromHex(trimmed);
  if (!key) return "";
  return crypto::KeyFingerprint(*key);
}

}  // namespace brennix::app
