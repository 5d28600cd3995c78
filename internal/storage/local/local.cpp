#include "internal/storage/local/local.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"

namespace brennix::storage::local {

namespace {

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
  return platform::JoinPath(dir, name);
}

Error MkdirAll(const std::string& path) { return platform::MkdirAll(path, 0755); }

// Every entry below root in lexical order per directory, links not followed. visit(path, rel,
// info) sees files and directories (not root itself); unreadable directories are passed over.
void Walk(const std::string& dir, const std::string& rel,
          const std::function<void(const std::string&, const std::string&,
                                   const platform::FileInfo&)>& visit) {
  auto names = platform::ReadDirNames(dir);
  if (!names) return;
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    std::string path = JoinPath(dir, name);
    std::string child_rel = rel.empty() ? name : rel + "/" + name;
    auto info = platform::Lstat(path);
    if (!info) continue;
    visit(path, child_rel, *info);
    if (info->IsDir()) Walk(path, child_rel, visit);
  }
}

// Removes path; a missing one is no error.
Error RemoveIfPresent(const std::string& path) {
  Error err = platform::Remove(path);
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  return Error();
}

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
  if (auto res = base::Copy(tmp->file(), r, kCopyBuffer); res.err) return res.err;
  if (auto err = tmp->Sync(); err) return err;
  if (auto err = tmp->Close(); err) return err;
  return tmp->CommitTo(*target);
}

Error LocalStorage::TakeFile(const Context&, const std::string& key, const std::string& path) {
  auto target = fullPath(key);
  if (!target) return target.error();
  const std::string dir = platform::DirOf(*target);
  if (auto err = MkdirAll(dir); err) return err;
  Error err = platform::ReplaceFile(path, *target);
  if (err) {
    const auto* sys = base::As<base::SystemError>(err);
    if (sys == nullptr || sys->code() != std::errc::cross_device_link) return err;
    auto in = platform::File::Open(path);
    if (!in) return in.error();
    auto tmp = platform::CreateTempFile(dir, "." + platform::BaseOf(*target) + ".", ".part", 0600);
    if (!tmp) return tmp.error();
    if (auto res = base::Copy(tmp->file(), *in, kCopyBuffer); res.err) return res.err;
    if (auto cerr = tmp->CommitTo(*target); cerr) return cerr;
  }
  // An interrupted upload of the same key has nothing left to resume.
  if (auto part = partPath(key); part) (void)RemoveIfPresent(*part);
  return Error();
}

Error LocalStorage::Download(const Context&, const std::string& key, base::Writer& w) {
  auto path = fullPath(key);
  if (!path) return path.error();
  auto f = platform::File::Open(*path);
  if (!f) return f.error();
  return base::Copy(w, *f, kCopyBuffer).err;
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
  auto st = platform::Stat(*root);
  if (!st) {
    if (!base::Is(st.error(), base::ErrNotExist)) out.err = st.error();
    return out;
  }
  if (!st->IsDir()) return out;
  std::string rel_root;
  for (const auto& s : *segs) rel_root = rel_root.empty() ? s : rel_root + "/" + s;
  Walk(*root, rel_root,
       [&](const std::string&, const std::string& rel, const platform::FileInfo& info) {
         if (!info.IsDir()) out.files.push_back({rel, info.size, info.mod_time});
       });
  return out;
}

Error LocalStorage::Delete(const Context&, const std::string& key) {
  auto path = fullPath(key);
  if (!path) return path.error();
  return platform::Remove(*path);
}

Error LocalStorage::Ping(const Context&) {
  if (auto st = platform::Stat(basePath); !st) return st.error();
  return Error();
}

Result<int64_t> LocalStorage::ResumableOffset(const Context&, const std::string& key) {
  auto part = partPath(key);
  if (!part) return base::Fail(part.error());
  auto st = platform::Stat(*part);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return 0;
    return base::Fail(st.error());
  }
  return st->size;
}

CountResult LocalStorage::UploadResumable(const Context& ctx, const std::string& key,
                                          base::Reader& r, int64_t offset) {
  auto part = partPath(key);
  if (!part) return {0, part.error()};
  if (auto err = MkdirAll(platform::DirOf(*part)); err) return {0, err};

  int64_t current = 0;
  if (auto st = platform::Stat(*part)) current = st->size;
  if (offset < 0) offset = 0;
  if (current < offset) {
    // The caller's source is not rewound: the new part holds only what it reads from here.
    if (auto err = RemoveIfPresent(*part); err) return {0, err};
    current = 0;
    offset = 0;
  }

  // Every object owner-only, whatever road its upload took: a backup without encryption holds
  // the data in clear. (A part left by an older run may be wider; it is narrowed here.)
  auto file = platform::File::OpenWith(*part, platform::kOpenAppend | platform::kOpenCreate, 0600);
  if (!file) return {0, file.error()};
  if (auto err = file->Chmod(0600); err) return {0, err};
  if (offset < current) {
    if (auto err = file->Truncate(offset); err) return {0, err};
  }
  // Flushed to stable storage before it is closed; the first failure is returned.
  auto finish = [&]() -> Error {
    Error err = file->Sync();
    Error close_err = file->Close();
    return err ? err : close_err;
  };
  int64_t total = offset;
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    if (auto err = ctx.Err(); err) {
      (void)finish();
      return {total, err};
    }
    auto [n, rerr] = r.Read(std::span<char>(buf.data(), buf.size()));
    if (n > 0) {
      if (auto err = file->Write(std::span<const char>(buf.data(), n)).err; err) {
        (void)finish();
        return {total, err};
      }
      total += static_cast<int64_t>(n);
    }
    if (rerr) {
      if (base::Is(rerr, base::ErrEOF)) return {total, finish()};
      (void)finish();
      return {total, rerr};
    }
  }
}

Error LocalStorage::CommitResumable(const Context&, const std::string& key) {
  auto target = fullPath(key);
  if (!target) return target.error();
  const std::string part = *target + std::string(kPartSuffix);
  if (auto st = platform::Stat(part); !st) {
    return base::WrapText("断点临时文件不存在: " + st.error().message(), st.error());
  }
  return platform::ReplaceFile(part, *target);
}

Error LocalStorage::DiscardResumable(const Context&, const std::string& key) {
  auto part = partPath(key);
  if (!part) return part.error();
  return RemoveIfPresent(*part);
}

CountResult LocalStorage::PruneStaleParts(const Context&, const std::string& prefix,
                                          base::Time cutoff) {
  CountResult out;
  auto root = fullPath(prefix, true);
  if (!root) {
    out.err = root.error();
    return out;
  }
  auto consider = [&](const std::string& path, const platform::FileInfo& info) {
    if (info.IsDir() || !path.ends_with(kPartSuffix)) return;
    if (info.mod_time.After(cutoff)) return;
    if (!platform::Remove(path)) ++out.n;
  };
  // The root is followed when it is a link (a base directory is often one); links below it are
  // not.
  auto st = platform::Stat(*root);
  if (!st) {
    if (!base::Is(st.error(), base::ErrNotExist)) out.err = st.error();
    return out;
  }
  // Like a tree walk, a root that is itself a file is visited.
  consider(*root, *st);
  if (st->IsDir()) {
    Walk(*root, "",
         [&](const std::string& path, const std::string&, const platform::FileInfo& info) {
           consider(path, info);
         });
  }
  return out;
}

}  // namespace brennix::storage::local
