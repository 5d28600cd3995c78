// Hardware identifiers of the machine: the inputs of the device identity.
//
// The service runs as root and the desktop as the signed-in user, and both must arrive at the
// same identity. So an identifier counts only when every local user may read its source; a
// root-only file never enters, whoever the caller is.
//
// On Windows the identifiers come from `wmic` and `getmac` run as hidden children; their command
// lines and the parsers of their outputs are the pure functions below. On Linux the same three
// slots are filled from /etc/machine-id, a disk serial number and an adapter address in sysfs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/process.h"

namespace brennix::platform {

// One source of the three identifiers. Each fails on its own when the machine does not offer it.
class HardwareIdentity {
 public:
  virtual ~HardwareIdentity() = default;
  virtual Result<std::string> MachineUUID() const = 0;
  virtual Result<std::string> DiskSerial() const = 0;
  virtual Result<std::string> MACAddress() const = 0;
};

// The identifiers of this machine, read the platform's way.
std::unique_ptr<HardwareIdentity> NewHardwareIdentity();

// Linux only: the identifiers read below root instead of "/" (root + "/etc/machine-id", root +
// "/sys/block", root + "/sys/class/net"), so that tests can hand a fake tree.
//   machine UUID: the trimmed contents of etc/machine-id;
//   disk serial: the first disk in name order under sys/block that is backed by a device and has
//     a serial number ("serial", else "device/serial");
//   adapter address: the first interface in name order under sys/class/net that is backed by a
//     device and has a non-zero "address", written the way getmac does ("AA-BB-CC-DD-EE-FF").
std::unique_ptr<HardwareIdentity> NewHardwareIdentityAt(std::string root);

// The identifiers read through the Windows tools (`wmic`, `getmac`) found on the search path.
std::unique_ptr<HardwareIdentity> NewToolHardwareIdentity();

// wmic csproduct get UUID /value
Command WmicUUIDCommand();
// wmic diskdrive get SerialNumber /value
Command WmicDiskSerialCommand();
// getmac /FO CSV /NH
Command GetmacCommand();

// The text after "UUID=" on the first such line (possibly empty); "UUID not found" without one.
Result<std::string> ParseWmicUUID(std::string_view output);
// The first disk's serial number; "disk serial not found" when no disk lists one.
Result<std::string> ParseWmicDiskSerial(std::string_view output);
// The first adapter's address from getmac's CSV; "MAC address not found" when empty.
Result<std::string> ParseGetmacAddress(std::string_view output);

}  // namespace brennix::platform
