// Files on Windows. Every handle is opened with FILE_SHARE_DELETE as well as read and write
// sharing, so that a file we hold open can still be renamed or removed by others, as on Linux.
// Paths are UTF-8 here and UTF-16 only at the system call.
#include "internal/platform/windows/win.h"

#include <aclapi.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/winpath.h"
#include "internal/platform/files.h"
#include "internal/platform/layer_private.h"

namespace brennix::platform {

using win::kShareAll;
using win::Handle;
using win::LastError;
using win::WidePath;
using win::Win32Error;

namespace {

constexpr int kMaxTempTries = 100;
// FileDispositionInfoEx (Windows 10 1709 and later); older headers lack the name.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// The POSIX type bits FileInfo carries (Windows has no such bits of its own).
constexpr FileMode kTypeMask = 0170000;
constexpr FileMode kTypeDir = 0040000;
constexpr FileMode kTypeRegular = 0100000;
constexpr FileMode kTypeSymlink = 0120000;

Error PathError(std::string_view op, const std::string& path, DWORD code) {
  std::string text(op);
  text += ' ';
  text += path;
  return Win32Error(std::move(text), code);
}

Error LastPathError(std::string_view op, const std::string& path) {
  return PathError(op, path, ::GetLastError());
}

HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// A handle's file position is shared by Read, Write and Seek; the positioned calls below move it
// too on Windows, so they put it back. Calls on one handle take the same lock so that a
// positioned call never lands between another's move and restore.
std::mutex& PositionLock(std::intptr_t h) {
  static std::array<std::mutex, 64> locks;
  return locks[(static_cast<std::uintptr_t>(h) >> 3) % locks.size()];
}

FileMode ModeOf(DWORD attrs, DWORD reparse_tag) {
  const bool link = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                    (reparse_tag == IO_REPARSE_TAG_SYMLINK ||
                     reparse_tag == IO_REPARSE_TAG_MOUNT_POINT);
  if (link) return kTypeSymlink | 0777;
  FileMode perm = (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return kTypeDir | perm | 0111;
  return kTypeRegular | perm;
}

std::int64_t Join64(DWORD high, DWORD low) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

FileInfo InfoOf(DWORD attrs, DWORD reparse_tag, DWORD size_high, DWORD size_low,
                const FILETIME& mtime) {
  FileInfo info;
  info.size = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? 0 : Join64(size_high, size_low);
  info.mode = ModeOf(attrs, reparse_tag);
  const std::int64_t ns = win::FileTimeToUnixNanos(mtime);
  info.mod_time = base::Time::FromUnix(ns / 1000000000, ns % 1000000000);
  return info;
}

Result<FileInfo> StatWith(const std::string& path, bool follow, std::string_view op) {
  auto wide = WidePath(path);
  if (!wide) return base::Fail(wide.error());
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // lets a directory be opened
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  Handle h(::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         flags, nullptr));
  if (!h.valid()) return base::Fail(LastPathError(op, path));
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!::GetFileInformationByHandle(h.get(), &bi)) return base::Fail(LastPathError(op, path));
  DWORD tag = 0;
  if (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO ti{};
    if (::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &ti, sizeof ti)) {
      tag = ti.ReparseTag;
    }
  }
  return InfoOf(bi.dwFileAttributes, tag, bi.nFileSizeHigh, bi.nFileSizeLow,
                bi.ftLastWriteTime);
}

// Calls fn(find data) for each entry of dir but "." and "..".
template <typename Fn>
Error ForEachEntry(const std::string& dir, Fn&& fn) {
  auto wide = WidePath(JoinPath(dir, "*"));
  if (!wide) return wide.error();
  WIN32_FIND_DATAW fd{};
  HANDLE find = ::FindFirstFileExW(wide->c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY ||
        code == ERROR_INVALID_NAME) {
      auto st = Stat(dir);
      // An empty directory has no entries at all only at a drive's root.
      if (st && st->IsDir() && code == ERROR_FILE_NOT_FOUND) return Error();
      // A file where a directory was expected: "not a directory", as Linux says it, rather than
      // a missing one (the system reports either, or an invalid name).
      if (st && !st->IsDir()) code = ERROR_DIRECTORY;
    }
    return PathError("open", dir, code);
  }
  for (;;) {
    std::wstring_view name = fd.cFileName;
    if (name != L"." && name != L"..") fn(fd);
    if (!::FindNextFileW(find, &fd)) {
      DWORD code = ::GetLastError();
      ::FindClose(find);
      if (code != ERROR_NO_MORE_FILES) return PathError("readdirent", dir, code);
      return Error();
    }
  }
}

// Removes one name with POSIX semantics where the system has them (the name goes at once, even
// while another handle keeps the file open, so its folder can be removed right after); elsewhere
// the classic delete, which frees the name when the last handle closes.
Error RemoveOne(const std::string& path) {
  auto wide = WidePath(path);
  if (!wide) return wide.error();
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  Handle h(::CreateFileW(wide->c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                         kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h.valid()) return LastPathError("remove", path);
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    // A read-only file cannot be deleted; removing it is what the caller asked for.
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    (void)::SetFileInformationByHandle(h.get(), FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO_EX ex{};
  ex.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
             FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
  if (::SetFileInformationByHandle(h.get(), kFileDispositionInfoEx, &ex, sizeof ex)) return Error();
  DWORD code = ::GetLastError();
  if (code == ERROR_INVALID_PARAMETER || code == ERROR_INVALID_FUNCTION ||
      code == ERROR_NOT_SUPPORTED || code == ERROR_CALL_NOT_IMPLEMENTED) {
    // Its one member is named DeleteFile, which <windows.h> spelt as a macro.
    FILE_DISPOSITION_INFO classic{TRUE};
    if (::SetFileInformationByHandle(h.get(), FileDispositionInfo, &classic, sizeof classic)) {
      return Error();
    }
    code = ::GetLastError();
  }
  return PathError("remove", path, code);
}

// Sets the read-only attribute from the owner's write bit, as Windows has no other permission
// bits; a mode with no group or other bits also gets the owner-only access list.
Error ApplyMode(HANDLE h, const std::string& path, FileMode mode) {
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    return LastPathError("chmod", path);
  }
  DWORD attrs = basic.FileAttributes;
  if (mode & 0200) {
    attrs &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  } else {
    attrs |= FILE_ATTRIBUTE_READONLY;
  }
  if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
  if (attrs != basic.FileAttributes) {
    FILE_BASIC_INFO set{};  // zero times: leave them as they are
    set.FileAttributes = attrs;
    if (!::SetFileInformationByHandle(h, FileBasicInfo, &set, sizeof set)) {
      return LastPathError("chmod", path);
    }
  }
  if ((mode & 077) == 0) {
    return win::SetOwnerOnly(
        h, path, (attrs & FILE_ATTRIBUTE_DIRECTORY) ? acl::Target::kFolder : acl::Target::kFile);
  }
  return Error();
}

// Flushes path's contents from a handle of its own.
Error FlushPath(const std::string& path) {
  auto wide = WidePath(path);
  if (!wide) return wide.error();
  Handle h(::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return LastPathError("open", path);
  if (!::FlushFileBuffers(h.get())) return LastPathError("sync", path);
  return Error();
}

// The system's own form of a path ("\??\C:\x", "\??\UNC\server\share\x"), which a rename
// by handle takes; relative paths are made full first.
Result<std::wstring> NtPath(const std::wstring& path) {
  DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return base::Fail(LastError("abs"));
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return base::Fail(LastError("abs"));
  full.resize(n);
  if (full.rfind(L"\\\\?\\", 0) == 0) return L"\\??\\" + full.substr(4);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

// Renames from over to through the open file with POSIX semantics, which replace a target that
// another process holds open (a reader of the old version), as a rename does on Linux; the
// classic move refuses that with access denied. False when the system offers no such rename
// (before Windows 10 1607, or on file systems without it): the caller then moves the classic
// way.
std::optional<Error> PosixRename(const std::wstring& wfrom, const std::wstring& wto,
                                 const std::string& from, const std::string& to, DWORD extra) {
  // FileRenameInfoEx and its flags (Windows 10 1607 and later); older headers lack the names.
  constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  constexpr DWORD kReplaceIfExists = 0x1, kPosixSemantics = 0x2;
  auto target = NtPath(wto);
  if (!target) return std::nullopt;
  // A handle opened for write-through makes the rename itself reach the disk before it returns,
  // as MOVEFILE_WRITE_THROUGH does.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  if (extra & MOVEFILE_WRITE_THROUGH) flags |= FILE_FLAG_WRITE_THROUGH;
  Handle h(::CreateFileW(wfrom.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                         flags, nullptr));
  if (!h.valid()) return LastError("rename " + from + " " + to);
  const DWORD name_bytes = static_cast<DWORD>(target->size() * sizeof(wchar_t));
  std::vector<unsigned char> buf(offsetof(FILE_RENAME_INFO, FileName) + name_bytes +
                                 sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  const DWORD rename_flags = kReplaceIfExists | kPosixSemantics;
  std::memcpy(buf.data(), &rename_flags, sizeof rename_flags);  // the Flags of the Ex form
  info->RootDirectory = nullptr;
  info->FileNameLength = name_bytes;
  std::memcpy(info->FileName, target->data(), name_bytes);
  if (::SetFileInformationByHandle(h.get(), kFileRenameInfoEx, info,
                                   static_cast<DWORD>(buf.size()))) {
    return Error();
  }
  const DWORD code = ::GetLastError();
  if (code == ERROR_INVALID_PARAMETER || code == ERROR_INVALID_FUNCTION ||
      code == ERROR_NOT_SUPPORTED || code == ERROR_CALL_NOT_IMPLEMENTED) {
    return std::nullopt;
  }
  return Win32Error("rename " + from + " " + to, code);
}

Error MoveReplacing(const std::string& from, const std::string& to, DWORD extra) {
  auto wfrom = WidePath(from);
  if (!wfrom) return wfrom.error();
  auto wto = WidePath(to);
  if (!wto) return wto.error();
  if (auto done = PosixRename(*wfrom, *wto, from, to, extra)) return *done;
  if (!::MoveFileExW(wfrom->c_str(), wto->c_str(), MOVEFILE_REPLACE_EXISTING | extra)) {
    return LastError("rename " + from + " " + to);
  }
  return Error();
}

}  // namespace

Error Rename(const std::string& from, const std::string& to) {
  return MoveReplacing(from, to, 0);
}

std::string DirOf(const std::string& path) {
  const size_t vol = base::winpath::VolumeNameLen(path);
  size_t i = path.size();
  while (i > vol && !base::winpath::IsPathSeparator(path[i - 1])) --i;
  if (i == vol) return vol == 0 ? "." : path.substr(0, vol) + ".";
  // Drop the separators before the last element, but keep the one of a root ("C:\", "\").
  size_t end = i - 1;
  while (end > vol && base::winpath::IsPathSeparator(path[end - 1])) --end;
  if (end == vol) return path.substr(0, vol + 1);
  return path.substr(0, end);
}

std::string BaseOf(const std::string& path) {
  const size_t vol = base::winpath::VolumeNameLen(path);
  size_t i = path.size();
  while (i > vol && !base::winpath::IsPathSeparator(path[i - 1])) --i;
  return path.substr(i);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  // "C:" + "x" must stay drive-relative rather than become "C:\x"; every other directory gets
  // one separator.
  const bool bare_drive = base::winpath::VolumeNameLen(out) == out.size() && out.size() == 2;
  if (!bare_drive && !base::winpath::IsPathSeparator(out.back())) out += '\\';
  out += name;
  return out;
}

std::string CleanPath(std::string_view path) { return base::winpath::Clean(path); }

bool IsAbsPath(std::string_view path) { return base::winpath::IsAbs(path); }

Result<std::string> AbsPath(std::string_view path) {
  if (base::winpath::IsAbs(path)) return CleanPath(path);
  // "\x" and "C:x" depend on the current drive and its directory: the system knows them.
  auto wide = win::Widen(path.empty() ? std::string_view(".") : path);
  if (!wide) return base::Fail(wide.error());
  DWORD n = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (n == 0) return base::Fail(LastError("abs " + std::string(path)));
  std::wstring buf(n, L'\0');
  n = ::GetFullPathNameW(wide->c_str(), n, buf.data(), nullptr);
  if (n == 0) return base::Fail(LastError("abs " + std::string(path)));
  buf.resize(n);
  return CleanPath(win::Narrow(buf));
}

Result<File> File::OpenWith(const std::string& path, unsigned flags, FileMode mode) {
  auto wide = WidePath(path);
  if (!wide) return base::Fail(wide.error());
  DWORD access = 0;
  if (flags & kOpenRead) access |= GENERIC_READ;
  if (flags & kOpenAppend) {
    // Append-only access: the system puts every write at the end, whoever else writes.
    access |= FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
  } else if (flags & kOpenWrite) {
    access |= GENERIC_WRITE;
  }
  DWORD disposition = OPEN_EXISTING;
  const bool create = flags & kOpenCreate, truncate = flags & kOpenTruncate;
  if (create && truncate) {
    disposition = OPEN_ALWAYS;  // truncated below, so a new file is not cut
  } else if (create) {
    disposition = OPEN_ALWAYS;
  } else if (truncate) {
    disposition = TRUNCATE_EXISTING;
  }
  DWORD attrs = FILE_ATTRIBUTE_NORMAL;
  if (create && !(mode & 0200)) attrs = FILE_ATTRIBUTE_READONLY;
  if (flags & kOpenNoFollow) attrs |= FILE_FLAG_OPEN_REPARSE_POINT;
  // A new owner-only file is born private, as the mode of a POSIX create applies only to a file
  // it makes; an existing file keeps its access list.
  std::optional<win::OwnerOnlyAcl> acl;
  if (create && (mode & 077) == 0) {
    auto made = win::OwnerOnlyAcl::Make(acl::Target::kFile);
    if (!made) return base::Fail(made.error());
    acl.emplace(std::move(*made));
  }
  HANDLE h = ::CreateFileW(wide->c_str(), access, kShareAll, acl ? acl->attributes() : nullptr,
                           disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(LastPathError("open", path));
  File file(path, reinterpret_cast<std::intptr_t>(h));
  if (flags & kOpenNoFollow) {
    FILE_ATTRIBUTE_TAG_INFO ti{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &ti, sizeof ti) &&
        (ti.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (ti.ReparseTag == IO_REPARSE_TAG_SYMLINK || ti.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT)) {
      return base::Fail(PathError("open", path, ERROR_CANT_ACCESS_FILE));
    }
  }
  if (create && truncate && ::GetLastError() == ERROR_ALREADY_EXISTS) {
    if (auto err = file.Truncate(0); err) return base::Fail(err);
  }
  return file;
}

base::IoResult File::Read(std::span<char> buf) {
  if (handle_ == -1) return {0, PathError("read", path_, ERROR_INVALID_HANDLE)};
  if (buf.empty()) return {};
  const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
  DWORD got = 0;
  std::lock_guard<std::mutex> lock(PositionLock(handle_));
  if (!::ReadFile(AsHandle(handle_), buf.data(), want, &got, nullptr)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return {0, base::ErrEOF};
    return {0, PathError("read", path_, code)};
  }
  if (got == 0) return {0, base::ErrEOF};
  return {static_cast<std::size_t>(got), Error()};
}

base::IoResult File::ReadAt(std::span<char> buf, int64_t offset) {
  if (handle_ == -1) return {0, PathError("read", path_, ERROR_INVALID_HANDLE)};
  HANDLE h = AsHandle(handle_);
  std::lock_guard<std::mutex> lock(PositionLock(handle_));
  LARGE_INTEGER zero{}, saved{};
  ::SetFilePointerEx(h, zero, &saved, FILE_CURRENT);
  std::size_t got = 0;
  Error err;
  while (got < buf.size()) {
    const int64_t at = offset + static_cast<int64_t>(got);
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(at) & 0xffffffffu);
    ov.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(at) >> 32);
    const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size() - got, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(h, buf.data() + got, want, &n, &ov)) {
      DWORD code = ::GetLastError();
      err = code == ERROR_HANDLE_EOF ? base::ErrEOF : PathError("read", path_, code);
      break;
    }
    if (n == 0) {
      err = base::ErrEOF;
      break;
    }
    got += n;
  }
  ::SetFilePointerEx(h, saved, nullptr, FILE_BEGIN);
  return {got, err};
}

base::IoResult File::Write(std::span<const char> buf) {
  if (handle_ == -1) return {0, PathError("write", path_, ERROR_INVALID_HANDLE)};
  std::lock_guard<std::mutex> lock(PositionLock(handle_));
  std::size_t done = 0;
  while (done < buf.size()) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size() - done, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(AsHandle(handle_), buf.data() + done, want, &n, nullptr)) {
      return {done, LastPathError("write", path_)};
    }
    done += n;
  }
  return {done, Error()};
}

Error File::WriteAt(std::span<const char> buf, int64_t offset) {
  if (handle_ == -1) return PathError("write", path_, ERROR_INVALID_HANDLE);
  HANDLE h = AsHandle(handle_);
  std::lock_guard<std::mutex> lock(PositionLock(handle_));
  LARGE_INTEGER zero{}, saved{};
  ::SetFilePointerEx(h, zero, &saved, FILE_CURRENT);
  std::size_t done = 0;
  Error err;
  while (done < buf.size()) {
    const int64_t at = offset + static_cast<int64_t>(done);
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(at) & 0xffffffffu);
    ov.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(at) >> 32);
    const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size() - done, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, buf.data() + done, want, &n, &ov)) {
      err = LastPathError("write", path_);
      break;
    }
    done += n;
  }
  ::SetFilePointerEx(h, saved, nullptr, FILE_BEGIN);
  return err;
}

Error File::Seek(int64_t offset) {
  if (handle_ == -1) return PathError("seek", path_, ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> lock(PositionLock(handle_));
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  if (!::SetFilePointerEx(AsHandle(handle_), to, nullptr, FILE_BEGIN)) {
    return LastPathError("seek", path_);
  }
  return Error();
}

Result<int64_t> File::Size() const {
  if (handle_ == -1) return base::Fail(PathError("stat", path_, ERROR_INVALID_HANDLE));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(AsHandle(handle_), &size)) return base::Fail(LastPathError("stat", path_));
  return static_cast<int64_t>(size.QuadPart);
}

Error File::Truncate(int64_t size) {
  if (handle_ == -1) return PathError("truncate", path_, ERROR_INVALID_HANDLE);
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(AsHandle(handle_), FileEndOfFileInfo, &eof, sizeof eof)) {
    return LastPathError("truncate", path_);
  }
  return Error();
}

Error File::Chmod(FileMode mode) {
  if (handle_ == -1) return PathError("chmod", path_, ERROR_INVALID_HANDLE);
  // Changing attributes and the access list needs rights the handle may not have been opened
  // with (a file opened for reading or appending): a second handle to the same file has them,
  // whatever name the file has by now.
  Handle h(::ReOpenFile(AsHandle(handle_),
                        FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | WRITE_DAC | READ_CONTROL,
                        kShareAll, 0));
  if (!h.valid()) return LastPathError("chmod", path_);
  return ApplyMode(h.get(), path_, mode);
}

Error File::TakeOwnerOf(const std::string& other) {
  // A file replacing another keeps the access list of the one it replaces (as the system's own
  // ReplaceFile does), so a file made by the service stays readable to whoever could read the
  // old one. Taking the owner itself needs a privilege and is left to the system.
  if (handle_ == -1) return PathError("chown", path_, ERROR_INVALID_HANDLE);
  auto wide = WidePath(other);
  if (!wide) return wide.error();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(wide->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, &dacl, nullptr, &sd);
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return Error();
  if (rc != ERROR_SUCCESS) return PathError("stat", other, rc);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  const SECURITY_INFORMATION info =
      DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED)
                                       ? PROTECTED_DACL_SECURITY_INFORMATION
                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
  rc = ::SetSecurityInfo(AsHandle(handle_), SE_FILE_OBJECT, info, nullptr, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  // Without WRITE_DAC on our handle (a file opened by the caller) there is nothing we may do.
  if (rc != ERROR_SUCCESS && rc != ERROR_ACCESS_DENIED) return PathError("chown", path_, rc);
  return Error();
}

Error File::Sync() {
  if (handle_ == -1) return PathError("sync", path_, ERROR_INVALID_HANDLE);
  if (!::FlushFileBuffers(AsHandle(handle_))) return LastPathError("sync", path_);
  return Error();
}

// Windows has no call that starts write-back without waiting for it.
void File::StartWriteBack(int64_t, int64_t) {}

Error File::Close() {
  if (handle_ == -1) return Error();
  HANDLE h = AsHandle(std::exchange(handle_, -1));
  if (!::CloseHandle(h)) return LastPathError("close", path_);
  return Error();
}

bool FileInfo::IsDir() const { return (mode & kTypeMask) == kTypeDir; }
bool FileInfo::IsRegular() const { return (mode & kTypeMask) == kTypeRegular; }
bool FileInfo::IsSymlink() const { return (mode & kTypeMask) == kTypeSymlink; }

Result<FileInfo> Stat(const std::string& path) { return StatWith(path, true, "stat"); }

Result<FileInfo> Lstat(const std::string& path) { return StatWith(path, false, "lstat"); }

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  std::vector<std::string> names;
  if (auto err = ForEachEntry(dir, [&](const WIN32_FIND_DATAW& fd) {
        names.push_back(win::Narrow(fd.cFileName));
      });
      err) {
    return base::Fail(std::move(err));
  }
  return names;
}

Result<std::vector<DirEntry>> ReadDirInfo(const std::string& dir) {
  std::vector<DirEntry> entries;
  if (auto err = ForEachEntry(dir,
                              [&](const WIN32_FIND_DATAW& fd) {
                                // The listing carries what Lstat would say: no second lookup.
                                entries.push_back(DirEntry{
                                    win::Narrow(fd.cFileName),
                                    InfoOf(fd.dwFileAttributes, fd.dwReserved0,
                                           fd.nFileSizeHigh, fd.nFileSizeLow,
                                           fd.ftLastWriteTime)});
                              });
      err) {
    return base::Fail(std::move(err));
  }
  return entries;
}

Result<std::vector<std::string>> ReadSubdirNames(const std::string& dir) {
  std::vector<std::string> names;
  if (auto err = ForEachEntry(dir,
                              [&](const WIN32_FIND_DATAW& fd) {
                                // Links to folders (and junctions) are not folders here.
                                if ((ModeOf(fd.dwFileAttributes, fd.dwReserved0) & kTypeMask) ==
                                    kTypeDir) {
                                  names.push_back(win::Narrow(fd.cFileName));
                                }
                              });
      err) {
    return base::Fail(std::move(err));
  }
  return names;
}

Error Remove(const std::string& path) { return RemoveOne(path); }

Error SetMode(const std::string& path, FileMode mode) {
  auto wide = WidePath(path);
  if (!wide) return wide.error();
  Handle h(::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | WRITE_DAC |
                                            READ_CONTROL,
                         kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return LastPathError("chmod", path);
  return ApplyMode(h.get(), path, mode);
}

Error SetFileTimes(const std::string& path, int64_t unix_seconds) {
  auto wide = WidePath(path);
  if (!wide) return wide.error();
  Handle h(::CreateFileW(wide->c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return LastPathError("chtimes", path);
  const FILETIME ft = win::UnixNanosToFileTime(unix_seconds * 1000000000LL);
  if (!::SetFileTime(h.get(), nullptr, &ft, &ft)) return LastPathError("chtimes", path);
  return Error();
}

void TempFile::Discard() {
  // Closed first: the name of a file still open here would outlive the delete.
  (void)Close();
  if (owned_ && !path().empty()) (void)RemoveOne(path());
  owned_ = false;
}

Error TempFile::CommitTo(const std::string& target) {
  if (file_.open()) {
    if (auto err = SyncAndClose(); err) return err;
    if (auto err = MoveReplacing(path(), target, MOVEFILE_WRITE_THROUGH); err) return err;
    owned_ = false;
    return Error();
  }
  if (auto err = ReplaceFile(path(), target); err) {
    if (!FileExists(path())) owned_ = false;
    return err;
  }
  owned_ = false;
  return Error();
}

Result<TempFile> CreateTempFile(const std::string& dir, std::string_view prefix,
                                std::string_view suffix, FileMode mode) {
  auto has_sep = [](std::string_view s) {
    return s.find_first_of("/\\") != std::string_view::npos;
  };
  if (has_sep(prefix) || has_sep(suffix)) {
    return base::Fail("createtemp " + std::string(prefix) + "*" + std::string(suffix) +
                      ": pattern contains path separator");
  }
  std::string base_dir = dir.empty() ? "." : dir;
  const bool owner_only = (mode & 077) == 0;
  std::optional<win::OwnerOnlyAcl> acl;
  if (owner_only) {
    // Born private: no moment in which the folder's inherited rights apply to it.
    auto made = win::OwnerOnlyAcl::Make(acl::Target::kFile);
    if (!made) return base::Fail(made.error());
    acl.emplace(std::move(*made));
  }
  for (int attempt = 0;; ++attempt) {
    auto random = win::RandomNamePart();
    if (!random) return base::Fail(random.error());
    std::string path = JoinPath(base_dir, std::string(prefix) + *random + std::string(suffix));
    auto wide = WidePath(path);
    if (!wide) return base::Fail(wide.error());
    HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC | READ_CONTROL,
                             kShareAll, acl ? acl->attributes() : nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      if ((code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) &&
          attempt + 1 < kMaxTempTries) {
        continue;
      }
      return base::Fail(PathError("open", path, code));
    }
    TempFile file(File(std::move(path), reinterpret_cast<std::intptr_t>(h)));
    if (!(mode & 0200)) {
      if (auto err = file.Chmod(mode); err) return base::Fail(err);
    }
    return file;
  }
}

namespace layer {

Error OpenDirError(const std::string& path) { return PathError("open", path, ERROR_DIRECTORY); }

}  // namespace layer

Error ReplaceFile(const std::string& from, const std::string& to) {
  // Contents first: a rename that reaches the disk before the data would leave an empty file
  // under the target's name after a crash. WRITE_THROUGH makes the move itself durable.
  if (auto err = FlushPath(from); err) return err;
  return MoveReplacing(from, to, MOVEFILE_WRITE_THROUGH);
}

Error SyncDir(const std::string& dir) {
  auto wide = WidePath(dir);
  if (!wide) return wide.error();
  Handle h(::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) {
    const DWORD code = ::GetLastError();
    // Writing to a folder's handle needs rights a plain user may lack; the names were already
    // made durable by the write-through move, so only a missing folder is an error.
    if (code == ERROR_ACCESS_DENIED) {
      return FileExists(dir) ? Error() : PathError("open", dir, ERROR_PATH_NOT_FOUND);
    }
    return PathError("open", dir, code);
  }
  if (!::FlushFileBuffers(h.get())) {
    const DWORD code = ::GetLastError();
    // Some file systems cannot flush a folder at all; there is nothing more to do on them.
    if (code != ERROR_INVALID_FUNCTION && code != ERROR_ACCESS_DENIED &&
        code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_PARAMETER) {
      return PathError("sync", dir, code);
    }
  }
  return Error();
}

Result<std::string> ReadFile(const std::string& path) {
  auto f = File::Open(path);
  if (!f) return base::Fail(f.error());
  std::string out;
  if (auto size = f->Size(); size && *size > 0) out.reserve(static_cast<std::size_t>(*size));
  char buf[64 * 1024];
  for (;;) {
    auto r = f->Read(std::span<char>(buf, sizeof buf));
    out.append(buf, r.n);
    if (r.err) {
      if (base::Is(r.err, base::ErrEOF)) break;
      return base::Fail(r.err);
    }
  }
  return out;
}

bool FileExists(const std::string& path) {
  auto wide = WidePath(path);
  return wide && ::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail(LastError("executable path"));
    if (n < buf.size()) {
      buf.resize(n);
      return win::Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> ExecutableDir() {
  auto path = ExecutablePath();
  if (!path) return base::Fail(path.error());
  return DirOf(*path);
}

Result<std::string> WorkingDir() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return base::Fail(LastError("getwd"));
  std::wstring buf(n, L'\0');
  n = ::GetCurrentDirectoryW(n, buf.data());
  if (n == 0) return base::Fail(LastError("getwd"));
  buf.resize(n);
  return win::Narrow(buf);
}

Error SetWorkingDir(const std::string& dir) {
  auto wide = win::Widen(dir);
  if (!wide) return wide.error();
  if (dir.find('\0') != std::string::npos) return PathError("chdir", dir, ERROR_INVALID_NAME);
  if (!::SetCurrentDirectoryW(wide->c_str())) return LastPathError("chdir", dir);
  return Error();
}

Result<std::string> LocalPathFromWindows(std::string_view path) {
  // Here a Windows path is already what the system opens; only a relative one is refused, so
  // that nothing lands in the working directory.
  if (!base::winpath::IsAbs(path)) return base::Fail(std::string(path) + " 不是绝对路径");
  return std::string(path);
}

}  // namespace brennix::platform
