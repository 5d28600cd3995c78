// The backup encryption keys as the key screen sees them: their status, the key bundle file that
// carries the current key off the machine, and the availability check that proves against the
// newest encrypted backup which configured key still opens it.
//
// A key bundle (".key") is one JSON object with two-space indentation and no final line break:
//   {"kind": "brennix-encryption-key", "version": 1, "key": "<64 hex>", "fingerprint": "…",
//    "machine_id": "…", "product_name": "Brennix", "generated_at": "<RFC 3339>",
//    "application_version": "…", "notice": "…"}
// A reader consults only kind and key. The bundle holds the key in the clear, which is what it is
// for; it is written owner-only and nowhere but the path the user chose.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/platform/files.h"
#include "nlohmann/json.hpp"

namespace brennix::app {

inline constexpr const char* kKeyBundleKind = "brennix-encryption-key";
// The most of one backup the availability check downloads for the chunked format: the header
// and the first 4 MiB chunk fit in it.
inline constexpr int64_t kKeyProbeLimit = 8 * 1024 * 1024;

struct KeyBundle {
  std::string Kind;
  int Version = 0;
  std::string Key;
  std::string Fingerprint;
  std::string MachineID;
  std::string ProductName;
  std::string GeneratedAt;
  std::string ApplicationVersion;
  std::string Notice;
};

struct KeyExportResult {
  std::string Path;
  std::string Fingerprint;
};

struct KeyAvailability {
  bool Checked = false;
  bool Available = false;
  std::string UsedKey;  // "current", "previous" or empty
  std::string ObjectKey;
  std::string StorageType;
  std::string Message;
};

struct KeyPreviousStatus {
  bool Configured = false;
  std::string Fingerprint;
};

struct EncryptionKeyStatus {
  bool EncryptEnabled = false;
  bool Configured = false;
  std::string Fingerprint;
  KeyPreviousStatus Previous;
  KeyAvailability Availability;
};

nlohmann::ordered_json ToJSON(const KeyExportResult& result);
nlohmann::ordered_json ToJSON(const KeyAvailability& availability);
nlohmann::ordered_json ToJSON(const EncryptionKeyStatus& status);

// The bundle file's text: keys in their fixed order, empty optional keys left out.
std::string EncodeKeyBundle(const KeyBundle& bundle);

// The key a bundle file or a pasted text carries, lower-cased; refuses another product's
// bundle, broken JSON, text that is not hexadecimal and keys of other than 32 bytes.
base::Result<std::string> ParseKeyBundle(std::string_view text);

// The path an export writes: blank is the home's Documents folder; an existing directory gets
// "Brennix-<stamp>.key" inside it; a name whose extension is not ".key" in any case gets ".key"
// appended. stamp is the export's local time as YYYYMMDD-HHMMSS.
base::Result<std::string> keyExportPath(std::string_view path, std::string_view stamp);

// The shared error of a probe download that reached its budget.
extern const base::Error errKeyProbeLimitReached;

// Writes into an open file until its budget is spent, then refuses with
// errKeyProbeLimitReached, which ends the download that feeds it.
struct probeLimitWriter : base::Writer {
  probeLimitWriter(platform::File& f, int64_t budget) : file(&f), remaining(budget) {}
  base::IoResult Write(std::span<const char> buf) override;

  platform::File* file;
  int64_t remaining;
};

}  // namespace brennix::app
