#include "internal/platform/host.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "internal/base/strings.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"

namespace brennix::platform {

base::Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) {
    return base::Fail(base::SysError("gethostname", errno));
  }
  return std::string(buf);
}

std::string Getenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::string(value) : std::string();
}

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

base::Error Setenv(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return base::SysError("setenv " + name, errno);
  return base::Error();
}

base::Error Unsetenv(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) return base::SysError("unsetenv " + name, errno);
  return base::Error();
}

std::string ProcessAccountName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return found->pw_name;
  }
  // A user id without an entry (a container's): what the session says, if anything.
  for (const char* name : {"USER", "LOGNAME"}) {
    std::string value = base::TrimSpace(Getenv(name));
    if (!value.empty()) return value;
  }
  return "";
}

bool RunningUnderWine() { return false; }

std::ostream& StandardOutput() { return std::cout; }

std::ostream& StandardError() { return std::cerr; }

base::Result<std::string> UserHomeDir() {
  std::string home = Getenv("HOME");
  if (home.empty()) return base::Fail("$HOME is not defined");
  return home;
}

std::string DefaultRestoreDir() {
  auto home = UserHomeDir();
  if (home && home->front() == '/') return JoinPath(*home, "brennix-restore");
  return JoinPath(TempDir(), "brennix-restore");
}

}  // namespace brennix::platform
