// The device identity: 64 lower-case hexadecimal characters that name this machine to the
// platform and in the program's own records (audit records, key bundles, storage prefixes).
//
// It is the SHA-256 digest of the available hardware identifiers (machine UUID, disk serial
// number, network adapter address, in this order) joined with "|"; an identifier that cannot be
// read leaves no empty place. Nothing is cached: callers keep the value they computed.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/identity.h"

namespace brennix::client {

using base::Error;
using base::Result;

// The identity of this machine; "no hardware identifiers available" when none can be read.
Result<std::string> GetMachineFingerprint();
// The same from the given identifiers.
Result<std::string> GetMachineFingerprintFrom(const platform::HardwareIdentity& identity);

// One identifier each, read from this machine.
Result<std::string> getWindowsUUID();
Result<std::string> getDiskSerial();
Result<std::string> getMACAddress();

}  // namespace brennix::client
