/*
 * Finds SQL Server instances on the local machine from two places: the value names under the
 * registry's instance key, in its 64-bit and 32-bit views, and the installed Windows services
 * whose names follow the SQL Server pattern. Both readers return candidates marked with their
 * source, and neither merges duplicates, so one instance can appear several times. Failures to
 * read yield fewer candidates or none, not an error; only the state of a service is reported, in
 * the candidate's Error.
 */
#include "internal/onboarding/windows/registry_sources.h"

#include "internal/base/strings.h"
#include "internal/platform/windows/win.h"

namespace brennix::onboarding {
namespace {

using brennix::platform::win::Narrow;
using brennix::platform::win::ScHandle;
using brennix::platform::win::Widen;
using brennix::platform::win::Win32Error;

// Relative to a base key; readRegistryInstances puts the base, and for the 32-bit view
// WOW6432Node, in front.
constexpr std::string_view kInstanceNamesKey =
    "Microsoft\\Microsoft SQL Server\\Instance Names\\SQL";

// Owns one open key and closes it on leaving the scope. Copying is disabled because two owners
// would close the same handle twice.
class RegKey {
 public:
  RegKey() = default;
  ~RegKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  // For one RegOpenKeyExW call per object; a second would overwrite the handle without closing it.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// The value names of one key: each is an instance name.
std::vector<std::string> ValueNames(HKEY hive, const std::string& path) {
  auto wide = Widen(path);
  if (!wide) return {};
  RegKey key;
  // KEY_WOW64_64KEY turns off redirection, so a 32-bit process also sees the path as written and
  // the two views stay distinct.
  if (::RegOpenKeyExW(hive, wide->c_str(), 0, KEY_READ | KEY_WOW64_64KEY, key.out()) !=
      ERROR_SUCCESS) {
    return {};
  }
  std::vector<std::string> names;
  // A value name is at most 16,383 characters.
  std::wstring buf(16384, L'\0');
  for (DWORD i = 0;; ++i) {
    // Reset on each pass: the call takes the buffer size in characters and overwrites it with the
    // length of the name, without the terminating null.
    DWORD len = static_cast<DWORD>(buf.size());
    const LSTATUS rc =
        ::RegEnumValueW(key.get(), i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) break;  // an unreadable key adds what was read so far
    names.push_back(Narrow(std::wstring_view(buf.data(), len)));
  }
  return names;
}

// Returns an empty string when the service is running or starting, otherwise a message to show.
// The candidate is listed in either case.
std::string StateError(SC_HANDLE scm, const std::wstring& service) {
  ScHandle svc(::OpenServiceW(scm, service.c_str(), SERVICE_ALL_ACCESS));
  if (!svc) return "无法打开 Windows 服务: " + Win32Error("", ::GetLastError()).message();
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                              sizeof status, &needed)) {
    return "无法读取 Windows 服务状态: " + Win32Error("", ::GetLastError()).message();
  }
  if (status.dwCurrentState != SERVICE_RUNNING && status.dwCurrentState != SERVICE_START_PENDING) {
    return "Windows 服务未运行";
  }
  return "";
}

}  // namespace

// Maps MSSQLSERVER to the default instance and MSSQL$NAME to NAME; any other service gives an
// empty string, which callers treat as no instance.
std::string InstanceFromServiceName(std::string_view service) {
  const std::string upper = base::ToUpper(std::string(service));
  if (upper == "MSSQLSERVER") return std::string(kDefaultInstance);
  // Upper case serves only the comparison; the name keeps its own spelling, so mssql$Dev gives
  // Dev. A bare "MSSQL$" is rejected by the length test.
  if (upper.size() > 6 && upper.compare(0, 6, "MSSQL$") == 0) return std::string(service.substr(6));
  return "";
}

std::vector<SQLInstanceCandidate> WindowsInstanceSources::readRegistryInstances() {
  std::string base = registry_base_;
  HKEY hive = HKEY_LOCAL_MACHINE;
  // The part before the first backslash is taken as the hive and cut off: HKCU\Test reads Test
  // under the current user. A base without a backslash is used whole under HKEY_LOCAL_MACHINE.
  if (size_t slash = base.find('\\'); slash != std::string::npos) {
    const std::string root = base::ToUpper(base.substr(0, slash));
    if (root == "HKCU" || root == "HKEY_CURRENT_USER") hive = HKEY_CURRENT_USER;
    base = base.substr(slash + 1);
  }
  std::vector<SQLInstanceCandidate> out;
  const std::pair<std::string, std::string_view> views[] = {
      {base + "\\" + std::string(kInstanceNamesKey), kSourceRegistry64},
      {base + "\\WOW6432Node\\" + std::string(kInstanceNamesKey), kSourceRegistry32},
  };
  for (const auto& [path, source] : views) {
    for (auto& name : ValueNames(hive, path)) {
      SQLInstanceCandidate c;
      c.Name = std::move(name);
      c.Server = "localhost";
      c.Source = std::string(source);
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::vector<SQLInstanceCandidate> WindowsInstanceSources::readServiceInstances() {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return {};
  std::vector<BYTE> buf;
  DWORD needed = 0, count = 0, resume = 0;
  std::vector<SQLInstanceCandidate> out;
  // The first call passes no buffer, normally fails with ERROR_MORE_DATA and tells the size
  // needed. Later calls fill the buffer, and entries are processed even when more remain.
  for (;;) {
    const BOOL ok =
        ::EnumServicesStatusExW(scm.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                buf.empty() ? nullptr : buf.data(), static_cast<DWORD>(buf.size()),
                                &needed, &count, &resume, nullptr);
    const DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();
    // Any other error ends the search but keeps the instances found so far.
    if (!ok && code != ERROR_MORE_DATA) return out;
    const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
    for (DWORD i = 0; i < count; ++i) {
      // lpServiceName points into buf, which is refilled later, so the name is copied.
      const std::wstring service = entries[i].lpServiceName;
      std::string instance = InstanceFromServiceName(Narrow(service));
      if (instance.empty()) continue;
      SQLInstanceCandidate c;
      c.Name = std::move(instance);
      c.Server = "localhost";
      c.ServiceName = Narrow(service);
      c.Source = std::string(kSourceService);
      c.Error = StateError(scm.get(), service);
      out.push_back(std::move(c));
    }
    if (ok) return out;
    // More to come: the next call continues at resume, into a buffer of the size asked for.
    buf.assign(std::max<DWORD>(needed, 4096), 0);
    count = 0;
  }
}

InstanceSources& SystemInstanceSources() {
  // Created on the first call and shared by all callers, who get a reference and must not delete
  // it.
  static WindowsInstanceSources sources;
  return sources;
}

}  // namespace brennix::onboarding
