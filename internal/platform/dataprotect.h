// Machine-scope data protection, shaped like CryptProtectData / CryptUnprotectData called with
// CRYPTPROTECT_LOCAL_MACHINE: every process of this machine that can read the machine key can
// unprotect what any of them protected, and the output is useless on another machine.
//
// The Linux implementation seals with AES-256-GCM (random 12-byte nonce, so protecting the same
// bytes twice gives different outputs) under a 32-byte machine key kept in a file. The key file
// is created once, by the first ProtectData that finds none: under a cross-process lock
// (<key>.lock), written whole to a temporary file (mode 0640) and linked into place so that it
// never exists half-written and an existing key is never replaced. Its directory is created
// 0755 when missing; the service and the desktop user must both be able to read the key (the
// installation puts them in the file's group).
//
// Key path, first that is set: SetMachineKeyPath, the environment variable BRENNIX_MACHINE_KEY,
// then kDefaultMachineKeyPath.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brennix::platform {

using base::Error;
using base::Result;

inline constexpr std::string_view kDefaultMachineKeyPath = "/var/lib/brennix/machine.key";

// The key file exists but cannot be the machine key (wrong size); matched with base::Is.
extern const Error ErrMachineKeyInvalid;  // "machine key is invalid"

// Protects data at machine scope; creates the machine key when there is none yet.
Result<std::string> ProtectData(std::string_view plain);

// Opens the output of ProtectData. Fails when the machine key is missing or invalid, when the
// data is malformed, and when it was protected under another key (another machine).
Result<std::string> UnprotectData(std::string_view protected_data);

// Overrides the key path for this process (tests, installations); empty restores the default
// lookup. Safe to call from any thread.
void SetMachineKeyPath(std::string path);
// The key path in effect.
std::string MachineKeyPath();

}  // namespace brennix::platform
