/*
 * Keeps the on-disk state of backup runs in one directory: a locked folder for each live run, and
 * small JSON records that outlast it. Making a run folder first prepares the directory and sweeps
 * out folders whose lock can be taken, so the lock alone decides whether a run is alive. A file
 * worth keeping must be renamed out of its run folder before the destructor deletes the rest. The
 * record functions hold nothing in memory between calls; name prefixes and suffixes tell the kinds
 * of entries apart.
 */
#include "internal/backup/cache.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "pkg/hash/hash.h"

namespace brennix::backup {

namespace {

// Used both to make run folders and to recognise them in a sweep, so folders made under a
// different prefix would stay unswept.
constexpr const char* kRunFolderPrefix = ".run-";
constexpr const char* kRunLockName = ".lock";
constexpr platform::FileMode kCacheMode = 0700;

// Removes a run folder whose lock we hold. The lock file stays open while the lock is held, and
// Windows keeps an open file's name (and so its folder) until the last handle closes: everything
// else goes first, under the lock, then the lock is let go and the rest goes.
base::Error RemoveLockedFolder(const std::string& folder, platform::FileLock& lock) {
  // Only the first failure is kept, and the loop goes on after it, so one stubborn entry does not
  // leave the others on disk.
  base::Error first;
  if (auto names = platform::ReadDirNames(folder); names) {
    for (const std::string& name : *names) {
      if (name == kRunLockName) continue;
      if (auto err = platform::RemoveAll(platform::JoinPath(folder, name)); err && !first) {
        first = err;
      }
    }
  } else if (!base::Is(names.error(), base::ErrNotExist)) {
    first = names.error();
  }
  (void)lock.Unlock();
  // After a failure the folder stays with its lock file free, so a later sweep can take the lock
  // and try again.
  if (first) return first;
  return platform::RemoveAll(folder);
}

// Removes the run folders whose lock nobody holds: their runs died with their process.
void SweepDeadRuns(const std::string& dir) {
  auto names = platform::ReadDirNames(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!base::HasPrefix(name, kRunFolderPrefix)) continue;
    const std::string folder = platform::JoinPath(dir, name);
    // Lstat does not follow a symbolic link, so a link that carries the prefix is skipped and its
    // target is left alone.
    auto info = platform::Lstat(folder);
    if (!info || !info->IsDir()) continue;
    auto lock = platform::FileLock::TryAcquire(platform::JoinPath(folder, kRunLockName));
    // Held: a run lives. An error: the folder went meanwhile, or is not ours to judge.
    if (!lock || !lock->has_value()) continue;
    if (auto err = RemoveLockedFolder(folder, **lock); err) {
      logger::Warn("清理中断备份的缓存文件失败 %s: %v", folder, err);
      continue;
    }
    logger::Info("已清理中断备份遗留的缓存文件: %s", folder);
  }
}

}  // namespace

base::Error PrepareCacheDir(const std::string& dir) {
  if (auto err = platform::MkdirAll(dir, kCacheMode); err) return err;
  auto info = platform::Stat(dir);
  if (!info) return info.error();
  // The mask also covers the setuid, setgid and sticky bits: 02700 differs from 0700 just as 0755
  // does, and both are reset.
  if ((info->mode & 07777) != kCacheMode) {
    if (auto err = platform::SetMode(dir, kCacheMode); err) return err;
  }
  // Comes after the mode is right. Its failures are logged at most, so a leftover folder cannot
  // stop a new run.
  SweepDeadRuns(dir);
  return base::Error();
}

base::Result<RunFolder> RunFolder::Make(const std::string& cache_dir) {
  if (auto err = PrepareCacheDir(cache_dir); err) return base::Fail(err);
  base::Error last;
  // A sweep of another process may take a folder in the moment between its making and its
  // locking; the next one is then tried.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto folder = platform::MakePrivateTempDir(cache_dir, kRunFolderPrefix);
    // A folder that cannot be made ends the call at once; only a lock that was not obtained leads
    // to another attempt.
    if (!folder) return base::Fail(folder.error());
    auto lock = platform::FileLock::TryAcquire(platform::JoinPath(*folder, kRunLockName));
    if (lock && lock->has_value()) return RunFolder(cache_dir, *folder, std::move(**lock));
    last = lock ? base::Error::New("run folder taken: " + *folder) : lock.error();
  }
  return base::Fail(last);
}

RunFolder::~RunFolder() {
  // An empty path marks a moved-from object. The move constructor takes the path away, so one
  // object alone deletes the folder.
  if (path_.empty()) return;
  if (auto err = RemoveLockedFolder(path_, lock_); err) {
    logger::Warn("删除备份临时目录失败 %s: %v", path_, err);
  }
}

std::string RunFolder::Keep(const std::string& file) const {
  if (path_.empty()) return file;
  // Sources spell the folder their own way (relative, cleaned, absolute).
  auto dir = platform::AbsPath(platform::DirOf(file));
  auto own = platform::AbsPath(path_);
  // Only direct children of the run folder qualify: a file in a subfolder has another parent and
  // comes back unchanged.
  if (!dir || !own || *dir != *own) return file;
  const std::string kept = platform::JoinPath(cache_dir_, platform::BaseOf(file));
  // On failure the file is still in the run folder and will go with it; the unchanged path tells
  // the caller so.
  if (auto err = platform::Rename(file, kept); err) {
    logger::Warn("保留备份文件失败 %s: %v", file, err);
    return file;
  }
  return kept;
}

base::Error RecordKeptBackup(const KeptBackup& kept) {
  nlohmann::ordered_json j;
  j["source"] = kept.Source;
  j["name"] = kept.Name;
  j["sha256"] = kept.SHA256;
  j["size"] = kept.Size;
  j["kept_at"] = kept.KeptAt.FormatRFC3339Nano();
  // The replace handler turns bytes that are not valid UTF-8 into U+FFFD, where the default
  // handler would throw.
  return platform::WriteFileAtomic(kept.Path + std::string(kKeptRecordSuffix),
                                   j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                   0600);
}

std::vector<KeptBackup> ListKeptBackups(const std::string& dir, const std::string& source) {
  std::vector<KeptBackup> out;
  auto names = platform::ReadDirNames(dir);
  if (!names) return out;
  for (const std::string& name : *names) {
    if (!base::HasSuffix(name, kKeptRecordSuffix) || name.size() == kKeptRecordSuffix.size()) {
      continue;
    }
    const std::string record = platform::JoinPath(dir, name);
    KeptBackup kept;
    // The path is derived, not read from the record: "/c/db.zip.kept" loses its last five
    // characters and gives "/c/db.zip".
    kept.Path = record.substr(0, record.size() - kKeptRecordSuffix.size());
    auto body = platform::ReadFile(record);
    if (!body) continue;
    try {
      auto j = nlohmann::json::parse(*body);
      // An absent field takes the default given here; a field of the wrong type throws and the
      // record is skipped.
      kept.Source = j.value("source", "");
      kept.Name = j.value("name", "");
      kept.SHA256 = j.value("sha256", "");
      kept.Size = j.value("size", int64_t{0});
      auto at = base::ParseRFC3339(j.value("kept_at", ""));
      if (at) kept.KeptAt = *at;
    } catch (const nlohmann::json::exception&) {
      continue;
    }
    // Tested before the source filter, so a listing for one source also clears orphaned records of
    // the others.
    if (!platform::FileExists(kept.Path)) {
      (void)platform::Remove(record);
      continue;
    }
    if (!source.empty() && kept.Source != source) continue;
    out.push_back(std::move(kept));
  }
  std::sort(out.begin(), out.end(), [](const KeptBackup& a, const KeptBackup& b) {
    if (a.KeptAt != b.KeptAt) return a.KeptAt < b.KeptAt;
    return a.Path < b.Path;
  });
  return out;
}

// The file goes first: if the record then stays behind, the next listing removes it, while the
// reverse order could leave a file that no record names. Missing files count as removed, so the
// call can be repeated.
base::Error RemoveKeptBackup(const KeptBackup& kept) {
  if (auto err = platform::Remove(kept.Path); err && !base::Is(err, base::ErrNotExist)) return err;
  auto err = platform::Remove(kept.Path + std::string(kKeptRecordSuffix));
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  return base::Error();
}

namespace {
constexpr std::string_view kPendingSidecarPrefix = ".sidecar-";
constexpr std::string_view kPendingSidecarSuffix = ".pending";
}  // namespace

// Sets pending.Path as a result for the caller, and does so before the write that may fail. The
// NUL between storage and key keeps "ab" with "c" apart from "a" with "bc", which would otherwise
// hash alike.
base::Error RecordPendingSidecar(const std::string& dir, PendingSidecar& pending) {
  // One record for one object: the name comes from the storage and the key.
  const std::string id =
      base::HexEncode(hash::Sha256(pending.Storage + '\0' + pending.Key)).substr(0, 16);
  pending.Path = platform::JoinPath(
      dir, std::string(kPendingSidecarPrefix) + id + std::string(kPendingSidecarSuffix));
  nlohmann::ordered_json j;
  j["storage"] = pending.Storage;
  j["key"] = pending.Key;
  j["sha256"] = pending.SHA256;
  if (auto err = platform::MkdirAll(dir, kCacheMode); err) return err;
  return platform::WriteFileAtomic(
      pending.Path, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

std::vector<PendingSidecar> ListPendingSidecars(const std::string& dir) {
  std::vector<PendingSidecar> out;
  auto names = platform::ReadDirNames(dir);
  if (!names) return out;
  for (const std::string& name : *names) {
    if (!base::HasPrefix(name, kPendingSidecarPrefix) ||
        !base::HasSuffix(name, kPendingSidecarSuffix)) {
      continue;
    }
    PendingSidecar p;
    p.Path = platform::JoinPath(dir, name);
    auto body = platform::ReadFile(p.Path);
    if (!body) continue;
    try {
      auto j = nlohmann::json::parse(*body);
      p.Storage = j.value("storage", "");
      p.Key = j.value("key", "");
      p.SHA256 = j.value("sha256", "");
    } catch (const nlohmann::json::exception&) {
      continue;
    }
    // Without a key or a digest there is nothing to store, so such a record is left out of the
    // list but stays on disk.
    if (!p.Key.empty() && !p.SHA256.empty()) out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(),
            [](const PendingSidecar& a, const PendingSidecar& b) { return a.Key < b.Key; });
  return out;
}

}  // namespace brennix::backup
