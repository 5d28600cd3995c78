// The key archive: encryption keys that left the configuration (a rotation, an import or a
// regeneration replaces the one previous key the configuration keeps), kept so that backups
// made under them stay restorable.
//
// One JSON file in the data directory, owner-only, shared by the desktop process and the service
// (changed under a process mutex and the cross-process lock of its ".lock" file). Each key is
// held in the machine-scope protected form of the configuration's secrets, never in clear:
//   {"keys": [{"fingerprint": "…", "key": "dpapi:v1:…", "archived_at": "<RFC 3339>"}],
//    "forgotten": ["<fingerprint>", …]}
// A key the user chose to forget is named under "forgotten" (by fingerprint only), so that the
// other process, whose configuration in memory may still hold it, never archives it again; it
// leaves that list once a configuration holds it again.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace brennix::app {

inline constexpr const char* kKeyArchiveFile = "encryption-key-archive.json";

// Adds the keys (hexadecimal texts as the configuration holds them) that are neither archived
// nor forgotten; blank texts and texts that are no key are passed over. A key counts as archived
// only where an entry of its fingerprint opens to it. The keys in force (those
// the configuration now holds) are forgotten no more. Nothing is written when nothing changed.
[[nodiscard]] base::Error ArchiveKeys(const std::string& data_dir,
                                      const std::vector<std::string>& keys_hex,
                                      const std::vector<std::string>& in_force_hex = {});

// Forgets every archived key but those in keep, and the keys of forget_hex: they are removed
// and named as forgotten. Nothing is written when nothing changed.
[[nodiscard]] base::Error ForgetArchivedKeys(const std::string& data_dir,
                                             const std::vector<std::string>& forget_hex,
                                             const std::vector<std::string>& keep_hex);

// The archived keys as key bytes, oldest first, each once. An archive that cannot be read counts
// as empty (logged; a file that does not parse is moved aside, never overwritten); an entry whose
// key does not open on this machine, or that is damaged, is passed over (logged).
std::vector<std::string> ArchivedKeys(const std::string& data_dir);

// The key texts c holds (current and previous), normalised; blank ones left out.
std::vector<std::string> KeysHeld(const config::Config& c);

// The key texts of before (current and previous) that after holds in neither place.
std::vector<std::string> KeysLeaving(const config::Config& before, const config::Config& after);

}  // namespace brennix::app
