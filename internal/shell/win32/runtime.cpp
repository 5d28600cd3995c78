/*
 * Looks up the WebView2 runtime in the registry and picks the DLL to load. FindInstalledRuntime
 * gathers the registrations and the standard folders and hands them to ChooseRuntime, which
 * touches neither registry nor disk itself and sees files only through its exists callback. Text
 * is UTF-8 inside and converted at the Win32 calls. A registry value or folder that cannot be read
 * becomes an empty string, which ChooseRuntime steps over.
 */
#include "internal/shell/win32/runtime.h"

#include <objbase.h>
#include <shlobj.h>
#include <windows.h>

#include <array>
#include <cstdint>
#include <optional>

namespace brennix::shell::win32 {

namespace {
// Named apart: the window's file is compiled in the same batch.
namespace runtime_lookup {

// The Evergreen runtime's client id with its updater (the stable channel).
constexpr wchar_t kClientKey[] =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// The x64 folder fits a 64-bit process only, since a process cannot load a DLL of another bitness.
constexpr char kClientDll[] = "EBWebView\\x64\\EmbeddedBrowserWebView.dll";
constexpr char kStandardSubfolder[] = "Microsoft\\EdgeWebView\\Application";

using Version = std::array<uint32_t, 4>;

// "a.b.c.d", each part digits only; none when the text is no version or is all zeros (what the
// updater leaves behind for a runtime that is gone).
std::optional<Version> ParseVersion(const std::string& text) {
  Version v{};
  size_t part = 0;
  size_t digits = 0;
  for (char c : text) {
    if (c == '.') {
      // An empty part ("1..2.3") or a fourth dot ("1.2.3.4.5") ends the parse here; the check also
      // keeps part within the array.
      if (digits == 0 || ++part == v.size()) return std::nullopt;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 9) {
      // At most nine digits get here, so a part stays at or below 999999999 and cannot overflow
      // uint32_t.
      v[part] = v[part] * 10 + static_cast<uint32_t>(c - '0');
      ++digits;
    } else {
      return std::nullopt;
    }
  }
  // No digits at the end means an empty text or a trailing dot. With fewer than four parts the
  // rest stay zero, so "1.2" compares as 1.2.0.0.
  if (digits == 0 || v == Version{}) return std::nullopt;
  return v;
}

// Trailing separators are dropped first, so "D:\Edge\" and "120" give "D:\Edge\120" with a single
// backslash.
std::string JoinPath(std::string folder, const std::string& name) {
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  return folder + "\\" + name;
}

std::wstring ToWide(const std::string& s) {
  if (s.empty()) return {};
  // With an explicit length the count leaves out the terminator, so the string gets exactly n
  // characters.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string ToUtf8(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// A text value of an open key; empty when absent or not text. REG_EXPAND_SZ comes expanded (and
// passes as REG_SZ: asking for that type too would need RRF_NOEXPAND).
std::string ReadText(HKEY key, const wchar_t* name) {
  const DWORD flags = RRF_RT_REG_SZ;
  DWORD bytes = 0;
  if (RegGetValueW(key, nullptr, name, flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
    return {};
  }
  // The value may grow between the two reads: try again with the size then reported.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    // In and out parameter: the buffer's capacity going in, the size needed when ERROR_MORE_DATA
    // comes back, which sizes the next attempt.
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    LSTATUS status = RegGetValueW(key, nullptr, name, flags, nullptr, value.data(), &bytes);
    if (status == ERROR_SUCCESS) {
      // The buffer is longer than the text, so it is cut at the first null. A three-character
      // value reports 8 bytes, gets 5 characters of room and is cut back to 3.
      value.resize(wcsnlen(value.c_str(), value.size()));
      return ToUtf8(value);
    }
    if (status != ERROR_MORE_DATA) return {};
  }
  return {};
}

// None only when the key does not open; a missing value leaves its field empty.
std::optional<RuntimeRegistration> ReadRegistration(HKEY root, REGSAM view, bool per_user) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, kClientKey, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  RuntimeRegistration r;
  r.per_user = per_user;
  r.version = ReadText(key, L"pv");
  r.location = ReadText(key, L"location");
  RegCloseKey(key);
  return r;
}

std::string KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path != nullptr) {
    out = ToUtf8(path);
  }
  // The buffer is the caller's to free whether or not the call succeeded, and a null pointer is
  // allowed.
  CoTaskMemFree(path);
  return out;
}

bool IsFile(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(ToWide(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace runtime_lookup
}  // namespace

base::Result<FoundRuntime> ChooseRuntime(const std::vector<RuntimeRegistration>& registrations,
                                         const RuntimeFolders& folders,
                                         const std::function<bool(const std::string&)>& exists) {
  using namespace runtime_lookup;
  std::optional<Version> best_version;
  FoundRuntime best;
  std::string missing;  // the first registered runtime whose files are not there, for the message
  for (const RuntimeRegistration& r : registrations) {
    const auto version = ParseVersion(r.version);
    if (!version) continue;
    std::vector<std::string> parents;
    // The registered location is tried first, the standard folder of the same scope second.
    if (!r.location.empty()) parents.push_back(r.location);
    const std::string& standard = r.per_user ? folders.user : folders.machine;
    if (!standard.empty()) parents.push_back(standard);
    for (const std::string& parent : parents) {
      const std::string dll = JoinPath(JoinPath(parent, r.version), kClientDll);
      if (exists(dll)) {
        // Strictly greater, so on a tie the earlier registration stays. Parts compare as numbers:
        // 100.0.1185.29 beats 99.0.1150.38, though as text it would sort lower.
        if (!best_version || *version > *best_version) {
          best_version = version;
          best = FoundRuntime{dll, r.version};
        }
        // One existing DLL settles this registration, even when its version does not beat the best
        // so far.
        break;
      }
      if (missing.empty()) missing = "WebView2 运行时 " + r.version + " 已登记，但找不到 " + dll;
    }
  }
  // A noted missing path does not matter once some runtime was found.
  if (best_version) return best;
  if (!missing.empty()) return base::Fail(missing);
  return base::Fail("未找到已安装的 WebView2 运行时");
}

std::vector<RuntimeRegistration> ReadRuntimeRegistrations() {
  using namespace runtime_lookup;
  std::vector<RuntimeRegistration> out;
  // The order decides ties in ChooseRuntime.
  const struct {
    HKEY root;
    REGSAM view;
    bool per_user;
  } places[] = {
      {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, false},
      {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, false},
      {HKEY_CURRENT_USER, 0, true},
  };
  for (const auto& p : places) {
    if (auto r = ReadRegistration(p.root, p.view, p.per_user)) out.push_back(std::move(*r));
  }
  return out;
}

base::Result<FoundRuntime> FindInstalledRuntime() {
  using namespace runtime_lookup;
  RuntimeFolders folders;
  // A folder the system cannot name stays empty, which leaves only the registered locations to
  // search.
  if (std::string base = KnownFolder(FOLDERID_ProgramFilesX86); !base.empty()) {
    folders.machine = JoinPath(base, kStandardSubfolder);
  }
  if (std::string base = KnownFolder(FOLDERID_LocalAppData); !base.empty()) {
    folders.user = JoinPath(base, kStandardSubfolder);
  }
  return ChooseRuntime(ReadRuntimeRegistrations(), folders, IsFile);
}

}  // namespace brennix::shell::win32
