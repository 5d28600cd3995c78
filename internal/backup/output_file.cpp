#include "internal/backup/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace brennix::backup {

base::Result<std::unique_ptr<OutputFile>> OutputFile::Create(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::SysError("open " + path, errno));
  return std::unique_ptr<OutputFile>(new OutputFile(path, fd));
}

OutputFile::~OutputFile() { (void)Close(); }

base::IoResult OutputFile::Write(std::span<const char> buf) {
  if (fd_ < 0) return {0, base::Error::New("write " + path_ + ": file already closed")};
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, base::SysError("write " + path_, errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, base::Error()};
}

base::Error OutputFile::Close() {
  if (fd_ < 0) return base::Error();
  int fd = fd_;
  fd_ = -1;
  // On Linux the descriptor is gone even when close reports EINTR, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return base::SysError("close " + path_, errno);
  return base::Error();
}

base::Error SetFileTimes(const std::string& path, int64_t unix_seconds) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(unix_seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return base::SysError("chtimes " + path, errno);
  }
  return base::Error();
}

}  // namespace brennix::backup
