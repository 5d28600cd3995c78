#include "internal/platform/identity.h"

#include "internal/base/context.h"
#include "internal/base/strings.h"

namespace brennix::platform {

namespace {

// The text after key on the first trimmed line that begins with it.
std::optional<std::string> ValueLine(std::string_view output, std::string_view key) {
  for (const auto& line : base::Split(output, "\n")) {
    std::string trimmed = base::TrimSpace(line);
    if (base::HasPrefix(trimmed, key)) return trimmed.substr(key.size());
  }
  return std::nullopt;
}

Command Tool(std::string program, std::vector<std::string> args) {
  Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  return cmd;
}

class ToolHardwareIdentity : public HardwareIdentity {
 public:
  Result<std::string> MachineUUID() const override { return Run(WmicUUIDCommand(), ParseWmicUUID); }
  Result<std::string> DiskSerial() const override {
    return Run(WmicDiskSerialCommand(), ParseWmicDiskSerial);
  }
  Result<std::string> MACAddress() const override {
    return Run(GetmacCommand(), ParseGetmacAddress);
  }

 private:
  static Result<std::string> Run(const Command& cmd,
                                 Result<std::string> (*parse)(std::string_view)) {
    ProcessResult r = RunProcess(base::Context::Background(), cmd);
    if (r.err) return base::Fail(r.err);
    return parse(r.output);
  }
};

}  // namespace

Command WmicUUIDCommand() { return Tool("wmic", {"csproduct", "get", "UUID", "/value"}); }

Command WmicDiskSerialCommand() {
  return Tool("wmic", {"diskdrive", "get", "SerialNumber", "/value"});
}

Command GetmacCommand() { return Tool("getmac", {"/FO", "CSV", "/NH"}); }

Result<std::string> ParseWmicUUID(std::string_view output) {
  if (auto v = ValueLine(output, "UUID=")) return *v;
  return base::Fail("UUID not found");
}

Result<std::string> ParseWmicDiskSerial(std::string_view output) {
  if (auto v = ValueLine(output, "SerialNumber=")) return *v;
  return base::Fail("disk serial not found");
}

Result<std::string> ParseGetmacAddress(std::string_view output) {
  std::string_view first_line = output.substr(0, output.find('\n'));
  std::string_view field = first_line.substr(0, first_line.find(','));
  std::string mac = base::Trim(field, "\" \r\n");
  if (mac.empty()) return base::Fail("MAC address not found");
  return mac;
}

std::unique_ptr<HardwareIdentity> NewToolHardwareIdentity() {
  return std::make_unique<ToolHardwareIdentity>();
}

}  // namespace brennix::platform
