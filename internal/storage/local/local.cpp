#include "internal/storage/local/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/platform/files.h"

namespace brennix::storage::local {

namespace {

using base::SysError;

constexpr size_t kCopyBuffer = 256 * 1024;

Error Refused(std::string_view key, std::string_view why) {
  return Error::New(fmt::format("local: refused key \"{}\": {}", key, why));
}

// The key's segments after Windows-style cleaning, relative to the base directory. A leading
// separator only means the base directory (the key is joined to it); a key that names a drive
// or a server, or whose ".." climbs above the base, is refused.
Result<std::vector<std::string>> CleanSegments(std::string_view key) {
  namespace winpath = base::winpath;
  if (key.find('\0') != std::string_view::npos) return base::Fail(Refused(key, "NUL byte"));
  if (winpath::VolumeNameLen(key) > 0) return base::Fail(Refused(key, "names a volume or server"));
  size_t start = 0;
  while (start < key.size() && winpath::IsPathSeparator(key[start])) ++start;
  if (winpath::VolumeNameLen(key.substr(start)) > 0) {
    return base::Fail(Refused(key, "names a volume or server"));
  }
  std::string cleaned = winpath::Clean(key.substr(start));
  if (cleaned == ".." || cleaned.starts_with("..\\")) {
    return base::Fail(Refused(key, "leaves the base directory"));
  }
  std::vector<std::string> segs;
  if (cleaned == ".") return segs;
  for (auto& seg : base::Split(cleaned, "\\")) segs.push_back(std::move(seg));
  return segs;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (name.empty()) return dir;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// mkdir -p with mode 0755 (before the umask), like Go's os.MkdirAll.
Error MkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir " + path, ENOTDIR);
  }
  std::string parent = platform::DirOf(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = MkdirAll(parent); err) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir " + path, e);
  }
  return Error();
}

base::Time ModTime(const struct stat& st) {
  return base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Removes a file the way os.Remove does (an empty directory goes too).
Error RemovePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Error();
  int e = errno;
  if (::rmdir(path.c_str()) == 0) return Error();
  int e1 = errno;
  if (e1 != ENOTDIR) e = e1;
  return SysError("remove " + path, e);
}

// Every entry below root in lexical order per directory, links not followed. visit(path, rel,
// st) sees files and directories (not root itself); unreadable directories are passed over.
void Walk(
    const std::string& dir, const std::string& rel,
    const std::function<void(const std::string&, const std::string&, const struct stat&)>& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = JoinPath(dir, name);
    std::string child_rel = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    visit(path, child_rel, st);
    if (S_ISDIR(st.st_mode)) Walk(path, child_rel, visit);
  }
}

// An open file descriptor that is flushed and closed on every way out.
class AppendFile {
 public:
  static Result<AppendFile> Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return base::Fail(SysError("open " + path, errno));
    return AppendFile(path, fd);
  }
  AppendFile(AppendFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile() { (void)Close(); }

  Error Write(const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return SysError("write " + path_, errno);
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return Error();
  }
  // Flushes to stable storage, then closes; the first failure is returned.
  Error Close() {
    if (fd_ < 0) return Error();
    Error err;
    if (::fsync(fd_) != 0) err = SysError("sync " + path_, errno);
    if (::close(fd_) != 0 && !err) err = SysError("close " + path_, errno);
    fd_ = -1;
    return err;
  }

 private:
  AppendFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// Writes a temporary file as a Writer.
class TempWriter : public base::Writer {
 public:
  explicit TempWriter(platform::TempFile& f) : f_(f) {}
  base::IoResult Write(std::span<const char> buf) override {
    if (auto err = f_.Write(std::string_view(buf.data(), buf.size())); err) return {0, err};
    return {buf.size(), Error()};
  }

 private:
  platform::TempFile& f_;
};

}  // namespace

LocalStorage::LocalStorage(std::string base_path) : basePath(std::move(base_path)) {}

Result<std::string> LocalStorage::fullPath(const std::string& key, bool allow_root) const {
  auto segs = CleanSegments(key);
  if (!segs) return base::Fail(segs.error());
  if (segs->empty() && !allow_root) return base::Fail(Refused(key, "names the base directory"));
  std::string path = basePath;
  for (const auto& s : *segs) path = JoinPath(path, s);
  if (path.empty()) path = ".";
  return path;
}

Result<std::string> LocalStorage::partPath(const std::string& key) const {
  auto path = fullPath(key);
  if (!path) return path;
  return *path + std::string(kPartSuffix);
}

Error LocalStorage::Upload(const Context&, const std::string& key, base::Reader& r) {
  auto target = fullPath(key);
  if (!target) return target.error();
  const std::string dir = platform::DirOf(*target);
  if (auto err = MkdirAll(dir); err) return err;
  auto tmp = platform::CreateTempFile(dir, "." + platform::BaseOf(*target) + ".", ".part", 0600);
  if (!tmp) return tmp.error();
  // Every early return below drops the temporary file with tmp.
  TempWriter w(*tmp);
  if (auto res = base::Copy(w, r, kCopyBuffer); res.err) return res.err;
  if (auto err = tmp->Sync(); err) return err;
  if (auto err = tmp->Close(); err) return err;
  return tmp->CommitTo(*target);
}

Error LocalStorage::Download(const Context&, const std::string& key, base::Writer& w) {
  auto path = fullPath(key);
  if (!path) return path.error();
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open " + *path, errno);
  std::string buf(kCopyBuffer, '\0');
  Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = SysError("read " + *path, errno);
      break;
    }
    if (n == 0) break;
    if (auto res = w.Write(std::span<const char>(buf.data(), static_cast<size_t>(n))); res.err) {
      err = res.err;
      break;
    }
  }
  ::close(fd);
  return err;
}

ListResult LocalStorage::List(const Context&, const std::string& prefix) {
  ListResult out;
  auto segs = CleanSegments(prefix);
  if (!segs) {
    out.err = segs.error();
    return out;
  }
  auto root = fullPath(prefix, true);
  if (!root) {
    out.err = root.error();
    return out;
  }
  struct stat st;
  if (::stat(root->c_str(), &st) != 0) {
    if (errno != ENOENT) out.err = SysError("stat " + *root, errno);
    return out;
  }
  if (!S_ISDIR(st.st_mode)) return out;
  std::string rel_root;
  for (const auto& s : *segs) rel_root = rel_root.empty() ? s : rel_root + "/" + s;
  Walk(*root, rel_root, [&](const std::string&, const std::string& rel, const struct stat& est) {
    if (!S_ISDIR(est.st_mode)) out.files.push_back({rel, est.st_size, ModTime(est)});
  });
  return out;
}

Error LocalStorage::Delete(const Context&, const std::string& key) {
  auto path = fullPath(key);
  if (!path) return path.error();
  return RemovePath(*path);
}

Error LocalStorage::Ping(const Context&) {
  struct stat st;
  if (::stat(basePath.c_str(), &st) != 0) return SysError("stat " + basePath, errno);
  return Error();
}

Result<int64_t> LocalStorage::ResumableOffset(const Context&, const std::string& key) {
  auto part = partPath(key);
  if (!part) return base::Fail(part.error());
  struct stat st;
  if (::stat(part->c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return base::Fail(SysError("stat " + *part, errno));
  }
  return static_cast<int64_t>(st.st_size);
}

CountResult LocalStorage::UploadResumable(const Context& ctx, const std::string& key,
                                          base::Reader& r, int64_t offset) {
  auto part = partPath(key);
  if (!part) return {0, part.error()};
  if (auto err = MkdirAll(platform::DirOf(*part)); err) return {0, err};

  int64_t current = 0;
  struct stat st;
  if (::stat(part->c_str(), &st) == 0) current = st.st_size;
  if (offset < 0) offset = 0;
  if (current < offset) {
    // The caller's source is not rewound: the new part holds only what it reads from here.
    if (::unlink(part->c_str()) != 0 && errno != ENOENT) {
      return {0, SysError("remove " + *part, errno)};
    }
    current = 0;
    offset = 0;
  }
  if (offset < current && ::truncate(part->c_str(), offset) != 0) {
    return {0, SysError("truncate " + *part, errno)};
  }

  auto file = AppendFile::Open(*part);
  if (!file) return {0, file.error()};
  int64_t total = offset;
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    if (auto err = ctx.Err(); err) {
      (void)file->Close();
      return {total, err};
    }
    auto [n, rerr] = r.Read(std::span<char>(buf.data(), buf.size()));
    if (n > 0) {
      if (auto err = file->Write(buf.data(), n); err) {
        (void)file->Close();
        return {total, err};
      }
      total += static_cast<int64_t>(n);
    }
    if (rerr) {
      if (base::Is(rerr, base::ErrEOF)) return {total, file->Close()};
      (void)file->Close();
      return {total, rerr};
    }
  }
}

Error LocalStorage::CommitResumable(const Context&, const std::string& key) {
  auto target = fullPath(key);
  if (!target) return target.error();
  const std::string part = *target + std::string(kPartSuffix);
  struct stat st;
  if (::stat(part.c_str(), &st) != 0) {
    Error cause = SysError("stat " + part, errno);
    return base::WrapText("断点临时文件不存在: " + cause.message(), cause);
  }
  return platform::ReplaceFile(part, *target);
}

Error LocalStorage::DiscardResumable(const Context&, const std::string& key) {
  auto part = partPath(key);
  if (!part) return part.error();
  if (::unlink(part->c_str()) != 0 && errno != ENOENT) {
    return SysError("remove " + *part, errno);
  }
  return Error();
}

CountResult LocalStorage::PruneStaleParts(const Context&, const std::string& prefix,
                                          base::Time cutoff) {
  CountResult out;
  auto root = fullPath(prefix, true);
  if (!root) {
    out.err = root.error();
    return out;
  }
  auto consider = [&](const std::string& path, const struct stat& st) {
    if (S_ISDIR(st.st_mode) || !path.ends_with(kPartSuffix)) return;
    if (ModTime(st).After(cutoff)) return;
    if (::unlink(path.c_str()) == 0) ++out.n;
  };
  // The root is followed when it is a link (a base directory is often one); links below it are
  // not.
  struct stat st;
  if (::stat(root->c_str(), &st) != 0) {
    if (errno != ENOENT) out.err = SysError("stat " + *root, errno);
    return out;
  }
  // Like a tree walk, a root that is itself a file is visited.
  consider(*root, st);
  if (S_ISDIR(st.st_mode)) {
    Walk(*root, "", [&](const std::string& path, const std::string&, const struct stat& est) {
      consider(path, est);
    });
  }
  return out;
}

}  // namespace brennix::storage::local
