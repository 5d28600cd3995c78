#include "internal/platform/filelock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/platform/linux/sys.h"

namespace brennix::platform {

using base::SysError;
using linux_impl::HasNul;
using linux_impl::RetryEintr;

namespace {

// Open-file-description locks belong to the open file, not to the process: two opens in one
// process exclude each other (classic POSIX record locks would not), and closing some other
// descriptor of the same file does not drop the lock.
struct flock FirstByte(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required for F_OFD_* commands
  return fl;
}

}  // namespace

Result<std::optional<FileLock>> FileLock::Lock(const std::string& lock_path, bool wait) {
  if (HasNul(lock_path)) return base::Fail(SysError("open " + lock_path, EINVAL));
  int fd =
      RetryEintr([&] { return ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); });
  if (fd < 0) return base::Fail(SysError("open " + lock_path, errno));
  struct flock fl = FirstByte(F_WRLCK);
  int r = RetryEintr([&] { return ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl); });
  if (r != 0) {
    int saved = errno;
    ::close(fd);
    if (!wait && (saved == EAGAIN || saved == EACCES)) return std::optional<FileLock>();
    return base::Fail(SysError("lock " + lock_path, saved));
  }
  return std::optional<FileLock>(FileLock(fd));
}

Error FileLock::Unlock() {
  if (handle_ == -1) return Error();
  int fd = static_cast<int>(std::exchange(handle_, -1));
  // Unlock explicitly rather than only closing: a child forked but not yet exec'd shares the
  // open file description and would otherwise keep the lock alive.
  struct flock fl = FirstByte(F_UNLCK);
  Error err;
  if (RetryEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &fl); }) != 0) {
    err = SysError("unlock", errno);
  }
  if (::close(fd) != 0 && errno != EINTR && !err) err = SysError("close lock file", errno);
  return err;
}

}  // namespace brennix::platform
