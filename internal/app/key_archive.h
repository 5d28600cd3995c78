// The key archive: encryption keys that left the configuration (a rotation, an import or a
// regeneration replaces the one previous key the configuration keeps), kept so that backups
// made under them stay restorable.
//
// One JSON file in the data directory, owner-only, shared by the desktop process and the service
// (changed under a process mutex and the cross-process lock of its ".lock" file). Each key is
// held in the machine-scope protected form of the configuration's secrets, never in clear:
//   {"keys": [{"fingerprint": "…", "key": "dpapi:v1:…", "archived_at": "<RFC 3339>"}]}
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace brennix::app {

inline constexpr const char* kKeyArchiveFile = "encryption-key-archive.json";

// Adds the keys (hexadecimal texts as the configuration holds them) that are not archived yet;
// blank texts and texts that are no key are passed over. Nothing is written when nothing is new.
[[nodiscard]] base::Error ArchiveKeys(const std::string& data_dir,
                                      const std::vector<std::string>& keys_hex);

// The archived keys as key bytes, oldest first. An archive that cannot be read counts as empty
// (logged; a file that does not parse is moved aside, never overwritten); a key that does not
// open on this machine is passed over (logged).
std::vector<std::string> ArchivedKeys(const std::string& data_dir);

// The key texts of before (current and previous) that after holds in neither place.
std::vector<std::string> KeysLeaving(const config::Config& before, const config::Config& after);

}  // namespace brennix::app
