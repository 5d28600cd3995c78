#include "internal/platform/host.h"

#include "internal/platform/windows/win.h"

#include <stdlib.h>

#include "internal/base/strings.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"

namespace brennix::platform {

base::Result<std::string> Hostname() {
  wchar_t buf[256];
  DWORD n = sizeof buf / sizeof buf[0];
  // The DNS host name, like gethostname on Linux (the NetBIOS name is cut at 15 characters).
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    n = sizeof buf / sizeof buf[0];
    if (!::GetComputerNameW(buf, &n)) return base::Fail(win::LastError("GetComputerName"));
  }
  return win::Narrow(std::wstring_view(buf, n));
}

std::optional<std::string> LookupEnv(const std::string& name) {
  // The system's block rather than the C runtime's copy: both are kept in step by Setenv, and
  // the block also sees what a library set with SetEnvironmentVariableW.
  auto wide = win::Widen(name);
  if (!wide || name.empty() || name.find('=') != std::string::npos) return std::nullopt;
  std::wstring buf(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wide->c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return win::Narrow(buf);
    }
    buf.resize(n);
  }
}

std::string Getenv(const std::string& name) { return LookupEnv(name).value_or(std::string()); }

std::string ProcessAccountName() {
  const std::string user = base::TrimSpace(Getenv("USERNAME"));
  if (user.empty()) return "";
  const std::string domain = base::TrimSpace(Getenv("USERDOMAIN"));
  return domain.empty() ? user : domain + "\\" + user;
}

namespace {

base::Error PutEnv(const std::string& name, const wchar_t* value, const char* op) {
  auto wname = win::Widen(name);
  if (!wname) return wname.error();
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
    return win::Win32Error(std::string(op) + " " + name, ERROR_INVALID_PARAMETER);
  }
  // _wputenv_s keeps the C runtime's copy (getenv) and the system's block (children) in step;
  // an empty value would remove the variable there, so the block is set directly for it.
  if (value != nullptr && *value == L'\0') {
    (void)::_wputenv_s(wname->c_str(), L"");
    if (!::SetEnvironmentVariableW(wname->c_str(), L"")) {
      return win::LastError(std::string(op) + " " + name);
    }
    return base::Error();
  }
  if (int rc = ::_wputenv_s(wname->c_str(), value ? value : L""); rc != 0) {
    return base::SysError(std::string(op) + " " + name, rc);
  }
  if (value == nullptr) (void)::SetEnvironmentVariableW(wname->c_str(), nullptr);
  return base::Error();
}

}  // namespace

base::Error Setenv(const std::string& name, const std::string& value) {
  auto wvalue = win::Widen(value);
  if (!wvalue) return wvalue.error();
  return PutEnv(name, wvalue->c_str(), "setenv");
}

base::Error Unsetenv(const std::string& name) { return PutEnv(name, nullptr, "unsetenv"); }

base::Result<std::string> UserHomeDir() {
  std::string home = Getenv("USERPROFILE");
  if (home.empty()) return base::Fail("%userprofile% is not defined");
  return home;
}

std::string DefaultRestoreDir() { return "C:\\restore"; }

void UseUTF8Console() {
  // Only a console cares; output redirected to a file or pipe passes the bytes as they are.
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
}

}  // namespace brennix::platform
