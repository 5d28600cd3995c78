/*
 * Reports how many bytes an ordinary user can still write on the filesystem that holds a path.
 */
#include "internal/platform/diskspace.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "internal/platform/linux/sys.h"

namespace brennix::platform {

base::Result<std::int64_t> FreeSpace(const std::string& path) {
  if (linux_impl::HasNul(path)) return base::Fail(base::SysError("statvfs " + path, EINVAL));
  struct statvfs st {};
  if (linux_impl::RetryEintr([&] { return ::statvfs(path.c_str(), &st); }) != 0) {
    return base::Fail(base::SysError("statvfs " + path, errno));
  }
  // f_bavail already leaves out the blocks reserved for the superuser.
  const auto block = static_cast<std::uint64_t>(st.f_frsize);
  // Counted in units of f_frsize: 1000 blocks of 4096 bytes give 4096000.
  const auto avail = static_cast<std::uint64_t>(st.f_bavail);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Dividing first detects an overflow without causing one, and the result is then capped at the
  // largest value. The zero test prevents a division by zero.
  if (block != 0 && avail > kMax / block) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(avail * block);
}

}  // namespace brennix::platform
