// LockFileEx on the first byte of the lock file. The lock belongs to the handle, so two values
// in one process exclude each other, and it goes with the handle when the process dies.
#include "internal/platform/filelock.h"

#include "internal/platform/windows/win.h"

#include <utility>

namespace brennix::platform {

Result<std::optional<FileLock>> FileLock::Lock(const std::string& lock_path, bool wait) {
  auto wide = win::WidePath(lock_path);
  if (!wide) return base::Fail(wide.error());
  HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(win::LastError("open " + lock_path));
  win::Handle owned(h);
  OVERLAPPED ov{};
  DWORD flags = LOCKFILE_EXCLUSIVE_LOCK;
  if (!wait) flags |= LOCKFILE_FAIL_IMMEDIATELY;
  if (!::LockFileEx(h, flags, 0, 1, 0, &ov)) {
    const DWORD code = ::GetLastError();
    if (!wait && (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING)) {
      return std::optional<FileLock>();
    }
    return base::Fail(win::Win32Error("lock " + lock_path, code));
  }
  return std::optional<FileLock>(FileLock(reinterpret_cast<std::intptr_t>(owned.release())));
}

Error FileLock::Unlock() {
  if (handle_ == -1) return Error();
  HANDLE h = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
  // Unlock before closing: the system frees a closed handle's locks only some time later.
  OVERLAPPED ov{};
  Error err;
  if (!::UnlockFileEx(h, 0, 1, 0, &ov)) err = win::LastError("unlock");
  if (!::CloseHandle(h) && !err) err = win::LastError("close lock file");
  return err;
}

}  // namespace brennix::platform
