#include "internal/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/platform/layer_private.h"
#include "internal/platform/linux/sys.h"

namespace brennix::platform {

using base::SysError;
using linux_impl::HasNul;
using linux_impl::RetryEintr;

namespace {

// Collisions of 64 random bits only happen when something else is very wrong; stop early then.
constexpr int kMaxTempTries = 100;

Error PathError(std::string_view op, const std::string& path, int errno_value) {
  std::string text(op);
  text += ' ';
  text += path;
  return SysError(std::move(text), errno_value);
}

Result<std::string> RandomPart() {
  unsigned char bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("getrandom", errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

Error FsyncFd(int fd, const std::string& path) {
  if (RetryEintr([&] { return ::fsync(fd); }) != 0) return PathError("sync", path, errno);
  return Error();
}

// Renames and then flushes the directories that changed. *renamed tells the caller whether the
// name moved, so that it does not try to remove a source that no longer exists.
Error RenameSynced(const std::string& from, const std::string& to, bool* renamed) {
  *renamed = false;
  if (auto err = Rename(from, to); err) return err;
  *renamed = true;
  std::string to_dir = DirOf(to);
  if (auto err = SyncDir(to_dir); err) return err;
  if (std::string from_dir = DirOf(from); from_dir != to_dir) return SyncDir(from_dir);
  return Error();
}

}  // namespace

Error Rename(const std::string& from, const std::string& to) {
  if (HasNul(from) || HasNul(to)) return SysError("rename " + from + " " + to, EINVAL);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return SysError("rename " + from + " " + to, errno);
  }
  return Error();
}

std::string DirOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string BaseOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(start, end - start);
    start = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(elem);
      }
      continue;
    }
    kept.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  auto wd = WorkingDir();
  if (!wd) return wd;
  return CleanPath(JoinPath(*wd, path));
}

Result<File> File::OpenWith(const std::string& path, unsigned flags, FileMode mode) {
  if (HasNul(path)) return base::Fail(PathError("open", path, EINVAL));
  const bool read = flags & kOpenRead;
  const bool write = flags & (kOpenWrite | kOpenAppend);
  int f = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (flags & kOpenCreate) f |= O_CREAT;
  if (flags & kOpenTruncate) f |= O_TRUNC;
  if (flags & kOpenAppend) f |= O_APPEND;
  if (flags & kOpenNoFollow) f |= O_NOFOLLOW;
  int fd = RetryEintr(
      [&] { return ::open(path.c_str(), f | O_CLOEXEC, static_cast<mode_t>(mode & 07777)); });
  if (fd < 0) return base::Fail(PathError("open", path, errno));
  return File(path, fd);
}

base::IoResult File::Read(std::span<char> buf) {
  if (handle_ == -1) return {0, PathError("read", path_, EBADF)};
  if (buf.empty()) return {};
  const int fd = static_cast<int>(handle_);
  ssize_t n = RetryEintr([&] { return ::read(fd, buf.data(), buf.size()); });
  if (n < 0) return {0, PathError("read", path_, errno)};
  if (n == 0) return {0, base::ErrEOF};
  return {static_cast<std::size_t>(n), Error()};
}

base::IoResult File::ReadAt(std::span<char> buf, int64_t offset) {
  if (handle_ == -1) return {0, PathError("read", path_, EBADF)};
  const int fd = static_cast<int>(handle_);
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = RetryEintr([&] {
      return ::pread(fd, buf.data() + got, buf.size() - got,
                     static_cast<off_t>(offset + static_cast<int64_t>(got)));
    });
    if (n < 0) return {got, PathError("read", path_, errno)};
    if (n == 0) return {got, base::ErrEOF};
    got += static_cast<std::size_t>(n);
  }
  return {got, Error()};
}

base::IoResult File::Write(std::span<const char> buf) {
  if (handle_ == -1) return {0, PathError("write", path_, EBADF)};
  const int fd = static_cast<int>(handle_);
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = RetryEintr([&] { return ::write(fd, buf.data() + done, buf.size() - done); });
    if (n < 0) return {done, PathError("write", path_, errno)};
    done += static_cast<std::size_t>(n);
  }
  return {done, Error()};
}

Error File::WriteAt(std::span<const char> buf, int64_t offset) {
  if (handle_ == -1) return PathError("write", path_, EBADF);
  const int fd = static_cast<int>(handle_);
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = RetryEintr([&] {
      return ::pwrite(fd, buf.data() + done, buf.size() - done,
                      static_cast<off_t>(offset + static_cast<int64_t>(done)));
    });
    if (n < 0) return PathError("write", path_, errno);
    done += static_cast<std::size_t>(n);
  }
  return Error();
}

Error File::Seek(int64_t offset) {
  if (handle_ == -1) return PathError("seek", path_, EBADF);
  if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return PathError("seek", path_, errno);
  }
  return Error();
}

Result<int64_t> File::Size() const {
  if (handle_ == -1) return base::Fail(PathError("stat", path_, EBADF));
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    return base::Fail(PathError("stat", path_, errno));
  }
  return static_cast<int64_t>(st.st_size);
}

Error File::Truncate(int64_t size) {
  if (handle_ == -1) return PathError("truncate", path_, EBADF);
  const int fd = static_cast<int>(handle_);
  if (RetryEintr([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }) != 0) {
    return PathError("truncate", path_, errno);
  }
  return Error();
}

Error File::Chmod(FileMode mode) {
  if (handle_ == -1) return PathError("chmod", path_, EBADF);
  if (::fchmod(static_cast<int>(handle_), static_cast<mode_t>(mode & 07777)) != 0) {
    return PathError("chmod", path_, errno);
  }
  return Error();
}

Error File::TakeOwnerOf(const std::string& other) {
  if (handle_ == -1) return PathError("chown", path_, EBADF);
  struct stat theirs {};
  if (::stat(other.c_str(), &theirs) != 0) {
    return errno == ENOENT ? Error() : PathError("stat", other, errno);
  }
  struct stat mine {};
  if (::fstat(static_cast<int>(handle_), &mine) != 0) return PathError("stat", path_, errno);
  if (mine.st_uid == theirs.st_uid && mine.st_gid == theirs.st_gid) return Error();
  // Only the superuser may give a file away; anyone else writes files of their own.
  if (::geteuid() != 0) return Error();
  if (::fchown(static_cast<int>(handle_), theirs.st_uid, theirs.st_gid) != 0) {
    return PathError("chown", path_, errno);
  }
  return Error();
}

Error File::Sync() {
  if (handle_ == -1) return PathError("sync", path_, EBADF);
  return FsyncFd(static_cast<int>(handle_), path_);
}

void File::StartWriteBack(int64_t offset, int64_t length) {
  if (handle_ == -1 || offset < 0 || length <= 0) return;
  (void)::sync_file_range(static_cast<int>(handle_), offset, length, SYNC_FILE_RANGE_WRITE);
}

Error File::Close() {
  if (handle_ == -1) return Error();
  int fd = static_cast<int>(std::exchange(handle_, -1));
  // Never retry close on Linux: the descriptor is gone even when it reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) return PathError("close", path_, errno);
  return Error();
}

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(mode); }

namespace {

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.size = static_cast<int64_t>(st.st_size);
  info.mode = static_cast<FileMode>(st.st_mode);
  info.mod_time = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return info;
}

Result<FileInfo> StatWith(int (*call)(const char*, struct stat*), std::string_view op,
                          const std::string& path) {
  if (HasNul(path)) return base::Fail(PathError(op, path, EINVAL));
  struct stat st {};
  if (call(path.c_str(), &st) != 0) return base::Fail(PathError(op, path, errno));
  return InfoOf(st);
}

std::string JoinEntry(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// Calls fn(entry) for each entry of dir but "." and ".."; fn may use dirfd(d) for lookups
// relative to the open directory.
template <typename Fn>
Error ForEachEntry(const std::string& dir, Fn&& fn) {
  if (HasNul(dir)) return PathError("open", dir, EINVAL);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return PathError("open", dir, errno);
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      int saved = errno;
      ::closedir(d);
      if (saved != 0) return PathError("readdirent", dir, saved);
      return {};
    }
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") fn(d, *ent);
  }
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) { return StatWith(::stat, "stat", path); }

Result<FileInfo> Lstat(const std::string& path) { return StatWith(::lstat, "lstat", path); }

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  std::vector<std::string> names;
  if (auto err = ForEachEntry(
          dir, [&](DIR*, const struct dirent& ent) { names.emplace_back(ent.d_name); });
      err) {
    return base::Fail(std::move(err));
  }
  return names;
}

Result<std::vector<DirEntry>> ReadDirInfo(const std::string& dir) {
  std::vector<DirEntry> entries;
  if (auto err = ForEachEntry(
          dir,
          [&](DIR* d, const struct dirent& ent) {
            struct stat st {};
            if (::fstatat(::dirfd(d), ent.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
              entries.push_back(DirEntry{ent.d_name, InfoOf(st)});
            } else {
              int saved = errno;
              entries.push_back(DirEntry{
                  ent.d_name, base::Fail(PathError("lstat", JoinEntry(dir, ent.d_name), saved))});
            }
          });
      err) {
    return base::Fail(std::move(err));
  }
  return entries;
}

Result<std::vector<std::string>> ReadSubdirNames(const std::string& dir) {
  std::vector<std::string> names;
  if (auto err = ForEachEntry(dir,
                              [&](DIR* d, const struct dirent& ent) {
                                bool is_dir = ent.d_type == DT_DIR;
                                if (ent.d_type == DT_UNKNOWN) {
                                  struct stat st {};
                                  is_dir = ::fstatat(::dirfd(d), ent.d_name, &st,
                                                     AT_SYMLINK_NOFOLLOW) == 0 &&
                                           S_ISDIR(st.st_mode);
                                }
                                if (is_dir) names.emplace_back(ent.d_name);
                              });
      err) {
    return base::Fail(std::move(err));
  }
  return names;
}

Error Remove(const std::string& path) {
  if (HasNul(path)) return PathError("remove", path, EINVAL);
  if (::unlink(path.c_str()) == 0) return Error();
  int saved = errno;
  if (saved == EISDIR || saved == EPERM) {
    if (::rmdir(path.c_str()) == 0) return Error();
    if (errno != ENOTDIR) saved = errno;
  }
  return PathError("remove", path, saved);
}

Error SetMode(const std::string& path, FileMode mode) {
  if (HasNul(path)) return PathError("chmod", path, EINVAL);
  if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
    return PathError("chmod", path, errno);
  }
  return Error();
}

Error SetFileTimes(const std::string& path, int64_t unix_seconds) {
  if (HasNul(path)) return PathError("chtimes", path, EINVAL);
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(unix_seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return PathError("chtimes", path, errno);
  }
  return Error();
}

void TempFile::Discard() {
  (void)Close();
  if (owned_ && !path().empty()) ::unlink(path().c_str());
  owned_ = false;
}

Error TempFile::CommitTo(const std::string& target) {
  if (file_.open()) {
    if (auto err = SyncAndClose(); err) return err;
    bool renamed = false;
    Error err = RenameSynced(path(), target, &renamed);
    if (renamed) owned_ = false;
    return err;
  }
  // Closed by the caller: ReplaceFile flushes the contents from a fresh descriptor.
  if (auto err = ReplaceFile(path(), target); err) {
    if (!FileExists(path())) owned_ = false;
    return err;
  }
  owned_ = false;
  return Error();
}

Result<TempFile> CreateTempFile(const std::string& dir, std::string_view prefix,
                                std::string_view suffix, FileMode mode) {
  if (prefix.find('/') != std::string_view::npos || suffix.find('/') != std::string_view::npos) {
    return base::Fail("createtemp " + std::string(prefix) + "*" + std::string(suffix) +
                      ": pattern contains path separator");
  }
  std::string base_dir = dir.empty() ? "." : dir;
  if (HasNul(base_dir) || HasNul(prefix) || HasNul(suffix)) {
    return base::Fail(PathError("open", JoinPath(base_dir, prefix), EINVAL));
  }
  const auto perm = static_cast<mode_t>(mode & 07777);
  for (int attempt = 0;; ++attempt) {
    auto random = RandomPart();
    if (!random) return base::Fail(random.error());
    std::string path = JoinPath(base_dir, std::string(prefix) + *random + std::string(suffix));
    int fd = RetryEintr(
        [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm); });
    if (fd < 0) {
      if (errno == EEXIST && attempt + 1 < kMaxTempTries) continue;
      return base::Fail(PathError("open", path, errno));
    }
    TempFile file(File(std::move(path), fd));
    // The umask may have taken bits away; the caller asked for these exact ones, and they must
    // be in place before any content arrives.
    if (auto err = file.Chmod(mode); err) return base::Fail(err);
    return file;
  }
}

namespace layer {

Error OpenDirError(const std::string& path) { return PathError("open", path, EISDIR); }

}  // namespace layer

Error ReplaceFile(const std::string& from, const std::string& to) {
  if (HasNul(from)) return PathError("open", from, EINVAL);
  // Flush the contents first: a rename that reaches the disk before the data would leave an
  // empty file under the target's name after a crash.
  int fd = RetryEintr([&] { return ::open(from.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return PathError("open", from, errno);
  Error err = FsyncFd(fd, from);
  ::close(fd);
  if (err) return err;
  bool renamed = false;
  return RenameSynced(from, to, &renamed);
}

Error SyncDir(const std::string& dir) {
  if (HasNul(dir)) return PathError("open", dir, EINVAL);
  int fd = RetryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return PathError("open", dir, errno);
  int r = RetryEintr([&] { return ::fsync(fd); });
  int saved = errno;
  ::close(fd);
  // Some file systems cannot flush a directory at all; there is nothing more to do on them.
  if (r != 0 && saved != EINVAL && saved != ENOTSUP) return PathError("sync", dir, saved);
  return Error();
}

Result<std::string> ReadFile(const std::string& path) {
  if (HasNul(path)) return base::Fail(PathError("open", path, EINVAL));
  int fd = RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return base::Fail(PathError("open", path, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = RetryEintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      return base::Fail(PathError("read", path, saved));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return !HasNul(path) && ::stat(path.c_str(), &st) == 0;
}

Result<std::string> ExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::Fail(SysError("readlink /proc/self/exe", errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  return buf;
}

Result<std::string> ExecutableDir() {
  auto path = ExecutablePath();
  if (!path) return base::Fail(path.error());
  return DirOf(*path);
}

Result<std::string> WorkingDir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return base::Fail(SysError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
}

Error SetWorkingDir(const std::string& dir) {
  if (HasNul(dir)) return PathError("chdir", dir, EINVAL);
  if (::chdir(dir.c_str()) != 0) return PathError("chdir", dir, errno);
  return {};
}

Result<std::string> LocalPathFromWindows(std::string_view path) {
  if (base::winpath::VolumeNameLen(path) > 0) {
    return base::Fail(fmt::format("{} 不是本机可访问的路径", path));
  }
  if (path.empty() || !base::winpath::IsPathSeparator(path.front())) {
    return base::Fail(fmt::format("{} 不是绝对路径", path));
  }
  return base::ReplaceAll(path, "\\", "/");
}

}  // namespace brennix::platform
