#include "internal/client/fingerprint.h"

#include "internal/base/strings.h"
#include "pkg/hash/hash.h"

namespace brennix::client {

Result<std::string> GetMachineFingerprintFrom(const platform::HardwareIdentity& identity) {
  std::vector<std::string> parts;
  // A source that fails is left out without a message: the identity is whatever remains.
  for (auto read :
       {&platform::HardwareIdentity::MachineUUID, &platform::HardwareIdentity::DiskSerial,
        &platform::HardwareIdentity::MACAddress}) {
    if (auto value = (identity.*read)()) parts.push_back(std::move(*value));
  }
  if (parts.empty()) return base::Fail("no hardware identifiers available");
  return base::HexEncode(hash::Sha256(base::Join(parts, "|")));
}

Result<std::string> GetMachineFingerprint() {
  return GetMachineFingerprintFrom(*platform::NewHardwareIdentity());
}

Result<std::string> getWindowsUUID() { return platform::NewHardwareIdentity()->MachineUUID(); }
Result<std::string> getDiskSerial() { return platform::NewHardwareIdentity()->DiskSerial(); }
Result<std::string> getMACAddress() { return platform::NewHardwareIdentity()->MACAddress(); }

}  // namespace brennix::client
