// Folders on Windows: creation with inherited or owner-only rights, the temporary folder and
// removal of whole trees (links removed, never followed).
#include "internal/platform/windows/win.h"

#include <fmt/format.h>

#include "internal/base/winpath.h"
#include "internal/platform/dirs.h"

#include <optional>

namespace brennix::platform {

using win::kShareAll;
using win::Handle;
using win::LastError;
using win::WidePath;
using win::Win32Error;

namespace {

constexpr int kMaxTries = 100;

// Creates a folder named prefix + random part in dir with the given security (null: inherited).
Result<std::string> MakeRandomDir(const std::string& dir, std::string_view prefix,
                                  SECURITY_ATTRIBUTES* sa) {
  std::string base_dir = dir.empty() ? TempDir() : dir;
  if (prefix.find_first_of("/\\") != std::string_view::npos) {
    return base::Fail(Win32Error("mkdir " + JoinPath(base_dir, prefix), ERROR_INVALID_NAME));
  }
  for (int attempt = 0;; ++attempt) {
    auto random = win::RandomNamePart();
    if (!random) return base::Fail(random.error());
    std::string path = JoinPath(base_dir, std::string(prefix) + *random);
    auto wide = WidePath(path);
    if (!wide) return base::Fail(wide.error());
    if (::CreateDirectoryW(wide->c_str(), sa)) return path;
    DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS && attempt + 1 < kMaxTries) continue;
    return base::Fail(Win32Error("mkdir " + path, code));
  }
}

DWORD AttributesOf(const std::string& path) {
  auto wide = WidePath(path);
  if (!wide) return INVALID_FILE_ATTRIBUTES;
  return ::GetFileAttributesW(wide->c_str());
}

// Removes what is beneath dir, then dir. Links and junctions are removed as names; what they
// point to is never entered.
Error RemoveTree(const std::string& path) {
  auto info = Lstat(path);
  if (!info) return base::Is(info.error(), base::ErrNotExist) ? Error() : info.error();
  if (info->IsDir()) {
    auto entries = ReadDirNames(path);
    if (!entries && !base::Is(entries.error(), base::ErrNotExist)) return entries.error();
    if (entries) {
      Error first;
      for (const auto& name : *entries) {
        if (auto err = RemoveTree(JoinPath(path, name)); err && !first) first = err;
      }
      if (first) return first;
    }
  }
  if (auto err = Remove(path); err && !base::Is(err, base::ErrNotExist)) return err;
  return Error();
}

}  // namespace

Error MkdirAll(const std::string& dir, FileMode mode) {
  if (dir.empty()) return Win32Error("mkdir", ERROR_PATH_NOT_FOUND);
  const DWORD attrs = AttributesOf(dir);
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Error();
    return Win32Error("mkdir " + dir, ERROR_DIRECTORY);
  }
  // Parents first, down from the volume (a root such as "C:\" or "\\server\share\" exists or
  // cannot be made).
  const size_t vol = base::winpath::VolumeNameLen(dir);
  size_t end = dir.size();
  while (end > vol + 1 && base::winpath::IsPathSeparator(dir[end - 1])) --end;
  size_t sep = end;
  while (sep > vol && !base::winpath::IsPathSeparator(dir[sep - 1])) --sep;
  if (sep > vol + 1) {
    if (auto err = MkdirAll(dir.substr(0, sep - 1), mode); err) return err;
  }
  auto wide = WidePath(dir);
  if (!wide) return wide.error();
  // An owner-only mode (a cache, a key folder) keeps its meaning: the folders made here get the
  // owner-only access list; others take their rights from their parent.
  std::optional<win::OwnerOnlyAcl> acl;
  if ((mode & 077) == 0) {
    auto made = win::OwnerOnlyAcl::Make(acl::Target::kFolder);
    if (!made) return made.error();
    acl.emplace(std::move(*made));
  }
  if (!::CreateDirectoryW(wide->c_str(), acl ? acl->attributes() : nullptr)) {
    const DWORD code = ::GetLastError();
    // Someone else made it meanwhile.
    const DWORD now = AttributesOf(dir);
    if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return Error();
    return Win32Error("mkdir " + dir, code);
  }
  return Error();
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::string out = win::Narrow(std::wstring_view(buf, n));
  // Without its trailing separator, like every other folder we hand out ("C:\" stays).
  while (out.size() > 3 && base::winpath::IsPathSeparator(out.back())) out.pop_back();
  return out;
}

Result<std::string> MakePrivateTempDir(const std::string& dir, std::string_view prefix) {
  auto acl = win::OwnerOnlyAcl::Make(acl::Target::kFolder);
  if (!acl) return base::Fail(acl.error());
  return MakeRandomDir(dir, prefix, acl->attributes());
}

Error MakeOwnerOnlyDir(const std::string& dir) {
  auto acl = win::OwnerOnlyAcl::Make(acl::Target::kFolder);
  if (!acl) return acl.error();
  auto wide = WidePath(dir);
  if (!wide) return wide.error();
  if (::CreateDirectoryW(wide->c_str(), acl->attributes())) return Error();
  if (const DWORD code = ::GetLastError(); code != ERROR_ALREADY_EXISTS) {
    return Win32Error("mkdir " + dir, code);
  }
  // An existing one is taken only when it is a real folder of ours; then it is made private.
  Handle h(::CreateFileW(wide->c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES, kShareAll,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return LastError("open " + dir);
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!::GetFileInformationByHandle(h.get(), &bi)) return LastError("lstat " + dir);
  if (!(bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Error::New(fmt::format("{} is not a directory", dir));
  }
  if (auto err = win::CheckOwnedByUs(h.get(), dir); err) return err;
  return win::SetOwnerOnly(h.get(), dir, acl::Target::kFolder);
}

Result<std::string> MakeUniqueDir(const std::string& dir, std::string_view prefix, FileMode mode) {
  (void)mode;  // the folder's inherited rights apply, so that e.g. the database service reads it
  return MakeRandomDir(dir, prefix, nullptr);
}

Error RemoveAll(const std::string& path) {
  if (path.empty()) return Error();
  if (path.find('\0') != std::string::npos) return Win32Error("remove " + path, ERROR_INVALID_NAME);
  return RemoveTree(path);
}

}  // namespace brennix::platform
