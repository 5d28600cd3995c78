#include "internal/base/sysmsg.h"

#include <fmt/format.h>

namespace brennix::base {

std::string TrimMessageLineBreak(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

std::string SystemCodeText(std::uint32_t code, std::string_view message) {
  // Win32 codes stay below 2^16 in practice; only HRESULTs (and NTSTATUS values) set the top bit,
  // and they are documented and searched for in hex.
  std::string out = (code & 0x80000000u) != 0 ? fmt::format("系统错误 0x{:08X}", code)
                                              : fmt::format("系统错误 {}", code);
  if (!message.empty()) {
    out += ": ";
    out += message;
  }
  return out;
}

}  // namespace brennix::base
