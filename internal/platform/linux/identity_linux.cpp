#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "internal/base/strings.h"
#include "internal/platform/files.h"
#include "internal/platform/identity.h"

namespace brennix::platform {

namespace {

// The trimmed contents of a regular file that every local user may read, else nothing. The mode
// decides, not whether this process can open the file: root opens root-only files too, and the
// identity must not depend on who computes it.
std::optional<std::string> ReadPublic(const std::string& path) {
  auto info = Stat(path);
  if (!info || !info->IsRegular() || (info->mode & S_IROTH) == 0) return std::nullopt;
  auto data = ReadFile(path);
  if (!data) return std::nullopt;
  std::string text = base::TrimSpace(*data);
  if (text.empty()) return std::nullopt;
  return text;
}

// The entries of dir in name order that are backed by a device (not loop, ram, dm, lo, bridges).
std::vector<std::string> DeviceEntries(const std::string& dir) {
  auto names = ReadDirNames(dir);
  if (!names) return {};
  std::vector<std::string> out;
  for (const auto& name : *names) {
    if (FileExists(dir + "/" + name + "/device")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// "aa:bb:cc:dd:ee:ff" as getmac writes it: "AA-BB-CC-DD-EE-FF".
std::string GetmacForm(std::string_view address) {
  std::string out(address);
  for (char& c : out)
    c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool AllZero(std::string_view address) {
  return std::all_of(address.begin(), address.end(), [](char c) { return c == '0' || c == ':'; });
}

class SysfsHardwareIdentity : public HardwareIdentity {
 public:
  explicit SysfsHardwareIdentity(std::string root) : root_(std::move(root)) {
    while (base::HasSuffix(root_, "/")) root_.pop_back();
  }

  Result<std::string> MachineUUID() const override {
    auto id = ReadPublic(root_ + "/etc/machine-id");
    // A machine-id not yet set up at first boot names no machine.
    if (!id || *id == "uninitialized") return base::Fail("UUID not found");
    return *id;
  }

  Result<std::string> DiskSerial() const override {
    const std::string block = root_ + "/sys/block";
    for (const auto& disk : DeviceEntries(block)) {
      // virtio disks keep it beside the disk, SCSI, SATA and NVMe on the device.
      for (const char* file : {"/serial", "/device/serial"}) {
        if (auto serial = ReadPublic(block + "/" + disk + file)) return *serial;
      }
    }
    return base::Fail("disk serial not found");
  }

  Result<std::string> MACAddress() const override {
    const std::string net = root_ + "/sys/class/net";
    for (const auto& adapter : DeviceEntries(net)) {
      auto address = ReadPublic(net + "/" + adapter + "/address");
      if (address && !AllZero(*address)) return GetmacForm(*address);
    }
    return base::Fail("MAC address not found");
  }

 private:
  std::string root_;
};

}  // namespace

std::unique_ptr<HardwareIdentity> NewHardwareIdentityAt(std::string root) {
  return std::make_unique<SysfsHardwareIdentity>(std::move(root));
}

std::unique_ptr<HardwareIdentity> NewHardwareIdentity() { return NewHardwareIdentityAt("/"); }

}  // namespace brennix::platform
