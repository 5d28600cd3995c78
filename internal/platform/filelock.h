// A cross-process exclusive lock on the first byte of a companion lock file (LockFileEx on
// Windows, open-file-description locks on Linux). The lock file is created when missing (0644,
// less the umask) and is never written or deleted. The lock belongs to the FileLock value: two
// values in one process exclude each other just as two processes do, and the lock goes away with
// the value, Unlock() or the death of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace brennix::platform {

using base::Error;
using base::Result;

class FileLock {
 public:
  // Opens (creating when missing) lock_path and waits for as long as the lock is held elsewhere.
  static Result<FileLock> Acquire(const std::string& lock_path);
  // Like Acquire without waiting: an empty optional when the lock is held elsewhere.
  static Result<std::optional<FileLock>> TryAcquire(const std::string& lock_path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool locked() const { return handle_ != -1; }
  // Releases the byte and closes the lock file. A second call does nothing.
  Error Unlock();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  static Result<std::optional<FileLock>> Lock(const std::string& lock_path, bool wait);

  std::intptr_t handle_ = -1;
};

}  // namespace brennix::platform
