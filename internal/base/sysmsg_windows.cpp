// FormatMessageW rather than the C++ library's std::system_category(), whose messages come from
// FormatMessageA in the ANSI code page (GBK on a Chinese Windows) and keep their line break.
#include <windows.h>

#include <system_error>

#include "internal/base/error.h"
#include "internal/base/sysmsg.h"

namespace brennix::base {

namespace {

std::string FromSystem(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return std::string();
  std::string out;
  const int len =
      ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  if (len > 0) {
    out.resize(static_cast<size_t>(len));
    ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  }
  ::LocalFree(buf);
  return TrimMessageLineBreak(out);
}

class Win32ErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int code) const override {
    const auto c = static_cast<std::uint32_t>(code);
    std::string text = Win32Message(c);
    return text.empty() ? SystemCodeText(c, "") : text;
  }
  // The C++ library's own mapping of Win32 codes onto errno conditions, which the sentinels and
  // std::errc comparisons rely on (ERROR_SHARING_VIOLATION is EBUSY there, not EACCES).
  std::error_condition default_error_condition(int code) const noexcept override {
    return std::system_category().default_error_condition(code);
  }
};

}  // namespace

std::string Win32Message(std::uint32_t code) {
  std::string text = FromSystem(code);
  // An HRESULT that wraps a Win32 code (0x8007xxxx) has that code's message.
  if (text.empty() && HRESULT_FACILITY(code) == FACILITY_WIN32 && (code & 0x80000000u) != 0) {
    text = FromSystem(HRESULT_CODE(code));
  }
  return text;
}

std::string Win32CodeText(std::uint32_t code) { return SystemCodeText(code, Win32Message(code)); }

const std::error_category& Win32Category() {
  static Win32ErrorCategory category;
  return category;
}

}  // namespace brennix::base
