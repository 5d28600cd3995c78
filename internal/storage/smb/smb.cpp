#include "internal/storage/smb/smb.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <random>

#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/platform/dirs.h"

namespace brennix::storage::smb {

namespace winpath = base::winpath;

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;
constexpr int kTempAttempts = 100;

std::string DirOf(const std::string& path) {
  auto pos = path.find_last_of('\\');
  return pos == std::string::npos ? path : path.substr(0, pos);
}

std::string BaseOf(const std::string& path) {
  auto pos = path.find_last_of('\\');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Streams into an open share file.
class FileWriter : public base::Writer {
 public:
  explicit FileWriter(platform::ShareFile& f) : f_(f) {}
  base::IoResult Write(std::span<const char> buf) override { return f_.Write(buf); }

 private:
  platform::ShareFile& f_;
};

// Every file and folder below dir, names in lexical order per folder; unreadable folders are
// passed over. visit(path, entry).
void Walk(platform::ShareClient& share, const std::string& dir,
          const std::function<void(const std::string&, const platform::ShareEntry&)>& visit) {
  auto entries = share.ReadDir(dir);
  if (!entries) return;
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& e : *entries) {
    std::string path = dir + "\\" + e.name;
    visit(path, e);
    if (e.is_dir) Walk(share, path, visit);
  }
}

}  // namespace

std::string sanitizePath(std::string_view path) {
  std::string s(path);
  if (s.starts_with("\\\\")) s.erase(0, 2);
  for (char& c : s) {
    if (c == '\\' || c == ':' || c == '/') c = '_';
  }
  return s;
}

// Holds the backend's frame for one operation: begin on entry, finish on every way out.
struct SMBStorage::Frame {
  explicit Frame(SMBStorage& s) : s_(s) {}
  ~Frame() {
    if (begun) s_.finish();
  }
  Error Begin(const Context& ctx) {
    Error err = s_.begin(ctx);
    begun = !err;
    return err;
  }
  SMBStorage& s_;
  bool begun = false;
};

SMBStorage::SMBStorage(std::string share_path, std::string user, std::string pass,
                       std::unique_ptr<platform::ShareClient> share)
    : remotePath(base::ReplaceAll(share_path, "/", "\\")),
      username(std::move(user)),
      password(std::move(pass)),
      share_(share ? std::move(share) : platform::NewShareClient()) {
  localMount = platform::JoinPath(platform::JoinPath(platform::TempDir(), "brennix_smb"),
                                  sanitizePath(remotePath));
  root_ = winpath::Clean(remotePath);
}

Result<std::string> SMBStorage::safeRemoteFilePath(const std::string& key) const {
  if (key.find('\0') != std::string::npos) return base::Fail("SMB 路径包含非法字符");
  if (key.empty()) return root_;
  const std::string k = base::ReplaceAll(key, "/", "\\");
  if (k.starts_with("\\") || winpath::IsAbs(k) || winpath::VolumeNameLen(k) > 0) {
    return base::Fail("SMB 路径必须是相对路径");
  }
  for (const auto& seg : base::Split(k, "\\")) {
    if (seg == "..") return base::Fail("SMB 路径不能包含上级目录引用");
  }
  if (winpath::Clean(k) == ".") return base::Fail("SMB 路径不能为空");
  std::string full = winpath::Join(root_, k);
  auto rel = winpath::Rel(root_, full);
  if (!rel || *rel == ".." || rel->starts_with("..\\")) {
    return base::Fail("SMB 路径不能越过共享根目录");
  }
  return full;
}

Result<std::string> SMBStorage::safeRemoteObjectPath(const std::string& key) const {
  auto path = safeRemoteFilePath(key);
  if (!path) return path;
  if (*path == root_) return base::Fail("SMB 对象路径不能为空");
  return path;
}

std::string SMBStorage::relKey(const std::string& path) const {
  auto rel = winpath::Rel(root_, path);
  return base::ReplaceAll(rel ? *rel : path, "\\", "/");
}

Error SMBStorage::begin(const Context& ctx) {
  mu.lock();
  if (auto err = mount(ctx); err) {
    mu.unlock();
    return err;
  }
  return Error();
}

void SMBStorage::finish() {
  unmount();
  mu.unlock();
}

Error SMBStorage::mount(const Context& ctx) {
  if (mounted) return Error();
  if (auto err = platform::MkdirAll(localMount, 0777); err) return err;
  if (isShareAccessible()) {
    mounted = true;
    mountedByUs = false;
    return Error();
  }
  if (auto err = share_->Connect(ctx, remotePath, username, password); err) {
    return base::Wrap("SMB 连接失败", err);
  }
  mounted = true;
  mountedByUs = true;
  return Error();
}

void SMBStorage::unmount() {
  if (!mounted) return;
  if (mountedByUs) share_->Disconnect(remotePath);
  mounted = false;
  mountedByUs = false;
}

bool SMBStorage::isShareAccessible() { return share_->Stat(remotePath).has_value(); }

Error SMBStorage::mkdirAll(const std::string& dir) {
  auto st = share_->Stat(dir);
  if (st) {
    if (st->is_dir) return Error();
    return base::SysError("mkdir " + dir, ENOTDIR);
  }
  // Folders are made from the share's own root down; the share itself is never made.
  std::string parent = DirOf(dir);
  if (parent != dir && parent.size() > winpath::VolumeNameLen(parent)) {
    if (auto err = mkdirAll(parent); err) return err;
  }
  if (auto err = share_->Mkdir(dir); err) {
    // Made meanwhile by someone else.
    auto again = share_->Stat(dir);
    if (again && again->is_dir) return Error();
    return err;
  }
  return Error();
}

Error SMBStorage::Upload(const Context& ctx, const std::string& key, base::Reader& r) {
  auto target = safeRemoteObjectPath(key);
  if (!target) return target.error();
  Frame frame(*this);
  if (auto err = frame.Begin(ctx); err) return err;

  const std::string dir = DirOf(*target);
  if (auto err = mkdirAll(dir); err) return err;
  std::random_device rd;
  std::string tmp;
  std::unique_ptr<platform::ShareFile> file;
  for (int i = 0; i < kTempAttempts && !file; ++i) {
    tmp = fmt::format("{}\\.{}.{}.part", dir, BaseOf(*target), rd());
    auto opened = share_->Open(tmp, platform::ShareOpenMode::kCreateNew);
    if (opened) {
      file = std::move(*opened);
    } else if (!base::Is(opened.error(), base::ErrExist) || i + 1 == kTempAttempts) {
      return opened.error();
    }
  }
  auto fail = [&](Error err) {
    (void)file->Close();
    (void)share_->Remove(tmp);
    return err;
  };
  FileWriter w(*file);
  if (auto res = base::Copy(w, r, kCopyBuffer); res.err) return fail(res.err);
  if (auto err = file->Sync(); err) return fail(err);
  if (auto err = file->Close(); err) return fail(err);
  if (auto err = share_->Rename(tmp, *target); err) return fail(err);
  return Error();
}

Error SMBStorage::Download(const Context& ctx, const std::string& key, base::Writer& w) {
  auto path = safeRemoteObjectPath(key);
  if (!path) return path.error();
  Frame frame(*this);
  if (auto err = frame.Begin(ctx); err) return err;
  auto file = share_->Open(*path, platform::ShareOpenMode::kRead);
  if (!file) return file.error();
  auto res = base::Copy(w, **file, kCopyBuffer);
  (void)(*file)->Close();
  return res.err;
}

ListResult SMBStorage::List(const Context& ctx, const std::string& prefix) {
  ListResult out;
  auto root = safeRemoteFilePath(prefix);
  if (!root) {
    out.err = root.error();
    return out;
  }
  Frame frame(*this);
  if (auto err = frame.Begin(ctx); err) {
    out.err = err;
    return out;
  }
  auto st = share_->Stat(*root);
  if (!st) {
    if (!base::Is(st.error(), base::ErrNotExist)) out.err = st.error();
    return out;
  }
  if (!st->is_dir) {
    out.files.push_back({relKey(*root), st->size, st->mod_time});
    return out;
  }
  Walk(*share_, *root, [&](const std::string& path, const platform::ShareEntry& e) {
    if (!e.is_dir) out.files.push_back({relKey(path), e.size, e.mod_time});
  });
  return out;
}

Error SMBStorage::Delete(const Context& ctx, const std::string& key) {
  auto path = safeRemoteObjectPath(key);
  if (!path) return path.error();
  Frame frame(*this);
  if (auto err = frame.Begin(ctx); err) return err;
  return share_->Remove(*path);
}

Error SMBStorage::Ping(const Context& ctx) {
  Frame frame(*this);
  return frame.Begin(ctx);
}

Result<int64_t> SMBStorage::ResumableOffset(const Context& ctx, const std::string& key) {
  auto path = safeRemoteObjectPath(key);
  if (!path) return base::Fail(path.error());
  Frame frame(*this);
  if (auto err = frame.Begin(ctx); err) return base::Fail(err);
  auto st = share_->Stat(*path + std::string(kPartSuffix));
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return 0;
    return base::Fail(st.error());
  }
  return st->size;
}

CountResult SMBStorage::UploadResumable(const Context& ctx, const std::string& key, base::Reader& r,
                                        int64_t offset) {
  auto path = safeRemoteObjectPath(key);
  if (!path) return {0, path.error()};
  if (offset < 0) offset = 0;
  Frame frame(*this);
  // Nothing was written: the part is as long as the caller found it.
  if (auto err = frame.Begin(ctx); err) return {offset, err};
  const std::string part = *path + std::string(kPartSuffix);
  if (auto err = mkdirAll(DirOf(part)); err) return {0, err};

  int64_t current = 0;
  if (auto st = share_->Stat(part)) current = st->size;
  if (current < offset) {
    // The caller's source is not rewound: the new part holds only what it reads from here.
    if (auto err = share_->Remove(part); err && !base::Is(err, base::ErrNotExist)) return {0, err};
    current = 0;
    offset = 0;
  }
  if (offset < current) {
    if (auto err = share_->Truncate(part, offset); err) return {0, err};
  }
  auto opened = share_->Open(part, platform::ShareOpenMode::kAppend);
  if (!opened) return {0, opened.error()};
  platform::ShareFile& file = **opened;
  auto close = [&] {
    Error err = file.Sync();
    Error cerr = file.Close();
    return err ? err : cerr;
  };

  int64_t total = offset;
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    if (auto err = ctx.Err(); err) {
      (void)close();
      return {total, err};
    }
    auto [n, rerr] = r.Read(std::span<char>(buf.data(), buf.size()));
    if (n > 0) {
      if (auto res = file.Write(std::span<const char>(buf.data(), n)); res.err) {
        (void)close();
        return {total, res.err};
      }
      total += static_cast<int64_t>(n);
    }
    if (rerr) {
      if (base::Is(rerr, base::ErrEOF)) return {total, close()};
      (void)close();
      return {total, rerr};
    }
  }
}

Error SMBStorage::CommitResumable(const Context& ctx, const std::string& key) {
  auto path = safeRemoteObjectPath(key);
  if (!path) return path.error();
  Frame frame(*this);
  if (auto err = frame.Begin(ctx); err) return err;
  const std::string part = *path + std::string(kPartSuffix);
  if (auto st = share_->Stat(part); !st) {
    return base::WrapText("断点临时文件不存在: " + st.error().message(), st.error());
  }
  return share_->Rename(part, *path);
}

Error SMBStorage::DiscardResumable(const Context& ctx, const std::string& key) {
  auto path = safeRemoteObjectPath(key);
  if (!path) return path.error();
  Frame frame(*this);
  if (auto err = frame.Begin(ctx); err) return err;
  Error err = share_->Remove(*path + std::string(kPartSuffix));
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  return Error();
}

CountResult SMBStorage::PruneStaleParts(const Context& ctx, const std::string& prefix,
                                        base::Time cutoff) {
  CountResult out;
  auto root = safeRemoteFilePath(prefix);
  if (!root) {
    out.err = root.error();
    return out;
  }
  Frame frame(*this);
  if (auto err = frame.Begin(ctx); err) {
    out.err = err;
    return out;
  }
  auto consider = [&](const std::string& path, const platform::ShareEntry& e) {
    if (e.is_dir || !path.ends_with(kPartSuffix) || e.mod_time.After(cutoff)) return;
    if (!share_->Remove(path)) ++out.n;
  };
  auto st = share_->Stat(*root);
  if (!st) {
    if (!base::Is(st.error(), base::ErrNotExist)) out.err = st.error();
    return out;
  }
  consider(*root, *st);
  if (st->is_dir) Walk(*share_, *root, consider);
  return out;
}

}  // namespace brennix::storage::smb
