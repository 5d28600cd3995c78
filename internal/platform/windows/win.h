// The Windows layer's private header: <windows.h> and the helpers every file of the layer needs.
// Only .cpp files under internal/platform/windows (and the few Windows-only .cpp files of other
// packages) include it; it never reaches a public header, because <windows.h> turns names such as
// ReplaceFile, CreateDirectory or StartService into macros.
#pragma once

#include <windows.h>

// <windows.h> names these after its A/W functions; our layer has functions of the same names.
// Inside the layer call the Win32 ones by their W names.
#undef ReplaceFile
#undef CreateDirectory
#undef DeleteFile
#undef GetMessage
#undef StartService
#undef CopyFile
#undef MoveFile
#undef GetTempPath

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/acl.h"

namespace brennix::platform::win {

// Every sharing mode: others may read, write, rename and delete the file while it is open, as on
// Linux.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// UTF-8 to UTF-16. Invalid UTF-8 is an error rather than a silently changed name: a path that
// cannot be converted must not open some other file.
base::Result<std::wstring> Widen(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD (the system hands us such names rarely, and
// a readable name beats none).
std::string Narrow(std::wstring_view wide);

// The Win32 code as an error: "<op>: <system text>", matched by base::ErrNotExist and the other
// sentinels through the code's errno condition.
base::Error Win32Error(std::string op, DWORD code);
// Win32Error with GetLastError(); call it before anything else can change the last error.
base::Error LastError(std::string op);

// A path for a Win32 call: Widen, plus the "\\?\" prefix on long paths so that paths beyond
// MAX_PATH work (the prefix switches off the system's own normalisation, so the path is made
// absolute against the working directory and cleaned first). A path with a zero byte is refused.
base::Result<std::wstring> WidePath(std::string_view path);

// Owns a HANDLE and closes it once. INVALID_HANDLE_VALUE and null both mean "none".
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = other.h_;
      other.h_ = nullptr;
    }
    return *this;
  }
  ~Handle() { Reset(); }

  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// Owns a service manager or service handle and closes it on every way out.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// A protected access list (nothing inherited from the folder) for files and folders that must be
// private: the Windows form of mode 0600/0700. Make grants full control to SYSTEM (the service),
// the Administrators and the user this process runs as (acl::OwnerOnly); a folder passes the
// entries on to what is made in it.
class OwnerOnlyAcl {
 public:
  static base::Result<OwnerOnlyAcl> Make(acl::Target target);
  // Exactly these entries, in their order.
  static base::Result<OwnerOnlyAcl> FromEntries(const std::vector<acl::Entry>& entries);
  OwnerOnlyAcl(OwnerOnlyAcl&& other) noexcept;
  OwnerOnlyAcl& operator=(OwnerOnlyAcl&&) = delete;
  OwnerOnlyAcl(const OwnerOnlyAcl&) = delete;
  ~OwnerOnlyAcl();

  PACL acl() const { return acl_; }
  // For CreateFileW/CreateDirectoryW: the object is born with the list.
  SECURITY_ATTRIBUTES* attributes() { return &sa_; }

 private:
  OwnerOnlyAcl() = default;
  PACL acl_ = nullptr;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
};

// Replaces the access list of an open handle (opened with WRITE_DAC) by the owner-only one.
base::Error SetOwnerOnly(HANDLE h, const std::string& path, acl::Target target);
// The same for a path (file or folder; links are not followed).
base::Error SetOwnerOnly(const std::string& path);
// Fails unless the object's owner is the user this process runs as (or, for an administrator,
// the Administrators group, which the system makes the owner of what administrators create).
base::Error CheckOwnedByUs(HANDLE h, const std::string& path);
// The user this process runs as, as text ("S-1-5-21-..."), for comparisons and messages.
base::Result<std::string> CurrentUserSid();

// Windows FILETIME (100 ns since 1601) and Unix nanoseconds.
std::int64_t FileTimeToUnixNanos(const FILETIME& ft);
FILETIME UnixNanosToFileTime(std::int64_t unix_nanos);

// The random part of a temporary file or folder name: 16 lowercase hex digits.
base::Result<std::string> RandomNamePart();

}  // namespace brennix::platform::win
