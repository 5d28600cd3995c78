/*
 * Converts between the program's UTF-8 strings, errors and Unix nanoseconds and the forms that
 * Win32 calls use, and adds a random name part and a test for Wine. Win32 codes become errors in
 * Win32Error, which LastError feeds with the calling thread's last code. WidePath builds on Widen;
 * a long path that isn't absolute also goes through Narrow before its verbatim form is made. The
 * cached Wine answer is the only state kept.
 */
#include "internal/platform/windows/win.h"

#include <openssl/rand.h>

#include <system_error>

#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/platform/host.h"

namespace brennix::platform {

namespace win {

base::Result<std::wstring> Widen(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  // The first call only measures, the second fills. With an explicit length no terminator is
  // counted, and malformed UTF-8 fails instead of being replaced.
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                      static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return base::Fail(LastError("convert to UTF-16"));
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  // Failure gives an empty string, the same as empty input, so callers can't tell the two apart.
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

base::Error Win32Error(std::string op, DWORD code) {
  return base::SysError(std::move(op),
                        std::error_code(static_cast<int>(code), base::Win32Category()));
}

base::Error LastError(std::string op) {
  const DWORD code = ::GetLastError();
  return Win32Error(std::move(op), code);
}

base::Result<std::wstring> WidePath(std::string_view path) {
  // Win32 reads a path up to its first NUL, so one inside would silently name a different file.
  if (path.find('\0') != std::string_view::npos) {
    return base::Fail(Win32Error(std::string(path), ERROR_INVALID_NAME));
  }
  auto wide = Widen(path);
  if (!wide) return wide;
  // Below MAX_PATH the ordinary form works everywhere and keeps the system's handling of "/" and
  // relative paths; beyond it only the verbatim form reaches the file.
  if (wide->size() < MAX_PATH - 12) return wide;
  std::string abs(path);
  if (!base::winpath::IsAbs(path)) {
    // The verbatim form has no working directory: resolve a relative (or drive- or
    // root-relative) path first, as the system would have.
    std::wstring full;
    // With no buffer the call returns the size including the terminator; when the result fits, it
    // returns the length without it. A 300-character path gives 301, then 300, which is below 301
    // and ends the loop.
    DWORD size = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
    while (size > 0) {
      full.resize(size);
      const DWORD n = ::GetFullPathNameW(wide->c_str(), size, full.data(), nullptr);
      if (n == 0) {
        size = 0;
      } else if (n < size) {
        full.resize(n);
        break;
      } else {
        size = n;  // the working directory changed meanwhile
      }
    }
    if (size == 0) return base::Fail(LastError(std::string(path)));
    abs = Narrow(full);
  }
  return Widen(base::winpath::LongPathForm(abs));
}

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDiff = 116444736000000000LL;

std::int64_t FileTimeToUnixNanos(const FILETIME& ft) {
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                ft.dwLowDateTime);
  // One second past the Unix epoch is 10'000'000 ticks above kEpochDiff, giving 1'000'000'000 ns.
  return (ticks - kEpochDiff) * 100;
}

FILETIME UnixNanosToFileTime(std::int64_t unix_nanos) {
  // Anything finer than a 100 ns tick is cut off: 199 ns becomes 1 tick.
  const std::uint64_t ticks = static_cast<std::uint64_t>(unix_nanos / 100 + kEpochDiff);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffu);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

base::Result<std::string> RandomNamePart() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return base::Fail("random source failed");
  // Eight random bytes make 16 hex digits.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace win

bool RunningUnderWine() {
  // Worked out once, on the first call; ntdll.dll is loaded in every process, and only Wine's
  // exports this function.
  static const bool under_wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return under_wine;
}

}  // namespace brennix::platform
