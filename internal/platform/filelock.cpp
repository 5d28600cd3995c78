// The parts of FileLock that only hand the lock around; taking and dropping it (Lock, Unlock) is
// each system's own.
#include "internal/platform/filelock.h"

#include <utility>

namespace brennix::platform {

Result<FileLock> FileLock::Acquire(const std::string& lock_path) {
  auto r = Lock(lock_path, /*wait=*/true);
  if (!r) return base::Fail(r.error());
  return std::move(**r);
}

Result<std::optional<FileLock>> FileLock::TryAcquire(const std::string& lock_path) {
  return Lock(lock_path, /*wait=*/false);
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    (void)Unlock();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { (void)Unlock(); }

}  // namespace brennix::platform
