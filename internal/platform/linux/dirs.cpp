/*
 * Creates and removes directories through Linux calls and returns failures as errors that name the
 * path. Paths holding a NUL byte are refused with EINVAL, because the C calls would stop at that
 * byte and act on a shorter path. MakeUniqueDir builds on MakePrivateTempDir, which falls back to
 * TempDir when no parent is given.
 */
#include "internal/platform/dirs.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "internal/platform/linux/sys.h"

namespace brennix::platform {

// Recurses towards the root until it meets an existing directory, then creates the levels on the
// way back, each with the same mode less the umask. A directory that already exists keeps its
// mode.
Error MkdirAll(const std::string& dir, FileMode mode) {
  if (dir.empty()) return base::SysError("mkdir", ENOENT);
  if (linux_impl::HasNul(dir)) return base::SysError("mkdir " + dir, EINVAL);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return base::SysError("mkdir " + dir, ENOTDIR);
  }
  // Parents first; a trailing separator does not count as a level.
  std::string::size_type end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  // For "/a/b//" end is 4 and the slash found is at 2, so the parent is "/a". A slash at 0 means
  // the parent is the root, which needs no creating.
  auto slash = dir.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MkdirAll(dir.substr(0, slash), mode); err) return err;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
    int saved = errno;
    // Someone else made it meanwhile, or it names an existing directory with a trailing "/".
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return base::SysError("mkdir " + dir, saved);
  }
  return Error();
}

std::string TempDir() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "/tmp";
}

Result<std::string> MakePrivateTempDir(const std::string& dir, std::string_view prefix) {
  // mkdtemp replaces the six X's in place, so pattern holds the finished path afterwards. A "/" in
  // prefix is refused since it would move the new directory into another folder.
  std::string pattern = JoinPath(dir.empty() ? TempDir() : dir, std::string(prefix) + "XXXXXX");
  if (linux_impl::HasNul(pattern) || prefix.find('/') != std::string_view::npos) {
    return base::Fail(base::SysError("mkdtemp " + pattern, EINVAL));
  }
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::Fail(base::SysError("mkdtemp " + pattern, errno));
  }
  return pattern;
}

Error MakeOwnerOnlyDir(const std::string& dir) {
  if (linux_impl::HasNul(dir)) return base::SysError("mkdir " + dir, EINVAL);
  // An existing name is not yet a failure; the checks below decide whether it can be used. The
  // parent must already exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::SysError("mkdir " + dir, errno);
  }
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link is refused even when it leads to a
  // directory.
  if (::lstat(dir.c_str(), &st) != 0) return base::SysError("lstat " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error::New(fmt::format("{} is not a directory", dir));
  if (st.st_uid != ::geteuid()) {
    return Error::New(fmt::format("{} belongs to another user (uid {})", dir, st.st_uid));
  }
  // The mask includes the setuid, setgid and sticky bits, so 01700 is also reset to 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::SysError("chmod " + dir, errno);
  }
  return Error();
}

Result<std::string> MakeUniqueDir(const std::string& dir, std::string_view prefix, FileMode mode) {
  auto made = MakePrivateTempDir(dir, prefix);
  if (!made) return made;
  // mkdtemp makes it owner-only; widen it to what the caller asked for.
  if (::chmod(made->c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
    // rmdir may overwrite errno, and the caller needs the reason chmod failed.
    int saved = errno;
    (void)::rmdir(made->c_str());
    return base::Fail(base::SysError("chmod " + *made, saved));
  }
  return made;
}

// An empty or missing path counts as success. Symbolic links are removed, not followed.
Error RemoveAll(const std::string& path) {
  if (path.empty()) return Error();
  if (linux_impl::HasNul(path)) return base::SysError("remove " + path, EINVAL);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::SysError("remove " + path, ec);
  }
  return Error();
}

}  // namespace brennix::platform
