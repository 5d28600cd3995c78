#include "internal/platform/diskspace.h"

#include "internal/platform/windows/win.h"

#include <limits>

#include "internal/platform/files.h"

namespace brennix::platform {

base::Result<std::int64_t> FreeSpace(const std::string& path) {
  // The call wants a folder; for a file ask about the folder holding it. A missing path is an
  // error, as on Linux, rather than the free space of some parent.
  auto info = Stat(path);
  if (!info) return base::Fail(info.error());
  const std::string dir = info->IsDir() ? path : DirOf(path);
  auto wide = win::WidePath(dir);
  if (!wide) return base::Fail(wide.error());
  ULARGE_INTEGER avail{}, total{}, free_all{};
  if (!::GetDiskFreeSpaceExW(wide->c_str(), &avail, &total, &free_all)) {
    return base::Fail(win::LastError("GetDiskFreeSpaceEx " + path));
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (avail.QuadPart > kMax) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(avail.QuadPart);
}

}  // namespace brennix::platform
