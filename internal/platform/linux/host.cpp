#include "internal/platform/host.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace brennix::platform {

base::Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) {
    return base::Fail(base::SysError("gethostname", errno));
  }
  return std::string(buf);
}

}  // namespace brennix::platform
