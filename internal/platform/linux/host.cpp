#include "internal/platform/host.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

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

bool RunningUnderWine() { return false; }

}  // namespace brennix::platform
