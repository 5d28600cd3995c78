/*
 * Walks the registry's class names by index and returns the dotted ones in lower case, each once,
 * in enumeration order; an unexpected error discards the partial list.
 */
#include "internal/platform/filetypes.h"

#include "internal/platform/windows/win.h"

#include <unordered_set>

#include "internal/base/strings.h"

namespace brennix::platform {

// The file-extension classes under HKEY_CLASSES_ROOT: every subkey whose name starts with ".".
base::Result<std::vector<std::string>> RegisteredFileExtensions() {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    // The call overwrites len with the name's length, so the full capacity must be set again each
    // pass.
    DWORD len = sizeof name / sizeof name[0];
    const LONG rc = ::RegEnumKeyExW(HKEY_CLASSES_ROOT, i, name, &len, nullptr, nullptr, nullptr,
                                    nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_MORE_DATA) continue;  // longer than any extension
    if (rc != ERROR_SUCCESS) {
      return base::Fail(win::Win32Error("read HKEY_CLASSES_ROOT", static_cast<DWORD>(rc)));
    }
    // A lone "." has length 1 and is dropped; ".TXT" has 4 and becomes ".txt".
    if (len < 2 || name[0] != L'.') continue;
    std::string ext = base::ToLower(win::Narrow(std::wstring_view(name, len)));
    if (seen.insert(ext).second) out.push_back(std::move(ext));
  }
  return out;
}

}  // namespace brennix::platform
