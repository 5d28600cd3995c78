#include "internal/datasource/file/file_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/archive/zip_writer.h"
#include "internal/base/error_cause.h"
#include "internal/base/strings.h"
#include "internal/datasource/file/read_ahead.h"
#include "internal/datasource/stored_file.h"
#include "internal/fsutil/fsutil.h"
#include "internal/logger/logger.h"
#include "internal/platform/cpu.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "pkg/hash/hash.h"

namespace brennix::datasource::file {
namespace {

using base::Error;

constexpr uint32_t kDirEntryMode = 040755;  // a Unix directory, rwxr-xr-x

EntryAttrs AttrsOf(const platform::FileInfo& info) {
  EntryAttrs a;
  a.mode = info.mode;
  a.size = info.size;
  a.mtime_sec = info.mod_time.Unix();
  a.mtime_nsec = info.mod_time.Nanosecond();
  return a;
}

// Go's filepath.Join of a walked directory and one name.
std::string JoinName(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  return platform::JoinPath(dir, name);
}

// A file read into the archive that ends when the run is stopped: a large file must not hold
// up a stop.
class StoppableReader : public base::Reader {
 public:
  StoppableReader(base::Reader& in, const Context& ctx) : in_(in), ctx_(ctx) {}
  base::IoResult Read(std::span<char> buf) override {
    if (auto err = ctx_.Err(); err) return {0, err};
    return in_.Read(buf);
  }

 private:
  base::Reader& in_;
  const Context& ctx_;
};

// Threads that open and read files ahead of the packing loop: half the CPUs this process may
// run on (the other half and more compress), at most four; none on a single CPU, where the
// packing loop reads for itself.
int ReadAheadThreads() { return std::clamp(platform::UsableCPUCount() / 2, 0, 4); }

// What the walk hands the packing loop: its entries in walk order, then its end (and failure).
// The walk keeps at most kAhead entries ahead of the loop, so that a large tree is not held in
// memory whole and the entries' memory is used again rather than taken fresh.
class WalkFeed {
 public:
  static constexpr size_t kAhead = 8192;

  // Walk side. False once the packing loop has stopped listening.
  bool Put(std::vector<archiveEntry>& batch) {
    {
      std::unique_lock lock(mu_);
      walker_waits_ = true;
      room_cv_.wait(lock, [&] { return stopped_ || entries_.size() < kAhead; });
      walker_waits_ = false;
      if (stopped_) return false;
      for (archiveEntry& e : batch) entries_.push_back(std::move(e));
    }
    batch.clear();
    cv_.notify_one();
    return true;
  }
  void End(Error err) {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      err_ = std::move(err);
    }
    cv_.notify_one();
  }

  // Packing side: the next entry, or false once the walk has ended (Err tells how).
  bool Next(archiveEntry& e) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !entries_.empty() || ended_; });
    if (entries_.empty()) return false;
    e = std::move(entries_.front());
    entries_.pop_front();
    const bool wake = walker_waits_ && entries_.size() == kAhead / 2;
    lock.unlock();
    if (wake) room_cv_.notify_one();
    return true;
  }
  Error Err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    room_cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;       // an entry came, or the end
  std::condition_variable room_cv_;  // room for the walk, or stop
  std::deque<archiveEntry> entries_;
  bool walker_waits_ = false;
  bool ended_ = false;
  bool stopped_ = false;
  Error err_;
};

const Error& WalkStopped() {
  static const Error err = Error::New("walk stopped");
  return err;
}

}  // namespace

std::string scanFingerprint(const EntryAttrs& info) {
  return fmt::format("{}_{}", info.size, info.mtime_sec * 1000000000 + info.mtime_nsec);
}

FileSource::FileSource(std::string name, std::vector<std::string> paths, std::string cacheDir,
                       const std::vector<std::string>& include,
                       const std::vector<std::string>& exclude)
    : name_(std::move(name)),
      paths_(std::move(paths)),
      include_([&include] {
        auto list = normalizeFilterList(include);
        if (list.empty()) list.push_back("*");
        return list;
      }()),
      exclude_(normalizeFilterList(exclude)),
      cacheDir_(std::move(cacheDir)),
      clock_(&base::SystemClock()),
      probe_(fsutil::AvailableBytes) {}

std::unique_ptr<FileSource> NewWithFilters(std::string name, std::vector<std::string> paths,
                                           std::string cacheDir,
                                           const std::vector<std::string>& include,
                                           const std::vector<std::string>& exclude) {
  return std::make_unique<FileSource>(std::move(name), std::move(paths), std::move(cacheDir),
                                      include, exclude);
}

std::unique_ptr<FileSource> New(std::string name, std::vector<std::string> paths,
                                std::string cacheDir) {
  return NewWithFilters(std::move(name), std::move(paths), std::move(cacheDir), {}, {});
}

std::string FileSource::Status() const {
  return fmt::format("文件目录 ({} 个路径)", paths_.size());
}

void FileSource::SetProgress(Progress progress) {
  std::lock_guard lock(stateMu_);
  progress_ = std::move(progress);
}

void FileSource::SetClock(const base::Clock* clock) {
  std::lock_guard lock(stateMu_);
  clock_ = clock != nullptr ? clock : &base::SystemClock();
}

void FileSource::SetSpaceProbe(SpaceProbe probe) {
  std::lock_guard lock(stateMu_);
  probe_ = std::move(probe);
}

void FileSource::recordSkip(skipCounter& skips, const std::string& path, const Error& err) const {
  skips.addFile(path, err);
  logger::Warn("跳过无法读取的文件（源: %s）: %s: %v", name_, path, err);
}

Error FileSource::collectEntries(const std::string& root, const WalkOptions& opts,
                                 std::vector<archiveEntry>& out) const {
  return collectEntries(root, opts, [&out](archiveEntry&& e) {
    out.push_back(std::move(e));
    return true;
  });
}

Error FileSource::collectEntries(const std::string& root, const WalkOptions& opts,
                                 const EntrySink& sink) const {
  // The configured folder itself is followed when it is a link: that is what the person named.
  // Links below it are left out by the walk.
  auto st = platform::Stat(root);
  if (!st) return st.error();
  if (!st->IsDir()) return base::Error::New(fmt::format("备份路径不是目录: {}", root));
  return walkDir(root, absPath(root), "", true, opts, sink);
}

Error FileSource::walkDir(const std::string& dir, const std::string& dir_abs,
                          const std::string& rel, bool is_root, const WalkOptions& opts,
                          const EntrySink& sink) const {
  auto listed = platform::ReadDirInfo(dir);
  if (!listed) {
    if (is_root) return listed.error();
    if (opts.skips != nullptr) recordSkip(*opts.skips, dir, listed.error());
    return {};
  }
  std::vector<platform::DirEntry>& entries = *listed;
  std::sort(
      entries.begin(), entries.end(),
      [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });

  const std::string dir_clean = is_root ? cleanPath(dir) : dir;
  for (platform::DirEntry& entry : entries) {
    const std::string& n = entry.name;
    std::string path = JoinName(dir_clean, n);
    std::string abs = platform::JoinPath(dir_abs, n);
    std::string child_rel = rel.empty() ? n : rel + "/" + n;
    // An entry that could not be described is asked once more by its path: the answer, or the
    // reason it names, is then the path's own.
    auto st = entry.info ? std::move(entry.info) : platform::Lstat(path);
    if (!st) {
      if (opts.skips != nullptr) recordSkip(*opts.skips, path, st.error());
      continue;
    }
    EntryAttrs info = AttrsOf(*st);
    if (st->IsDir()) {
      if (!opts.cache_abs.empty() && pathWithin(opts.cache_abs, abs)) continue;
      if (!sink(archiveEntry{path, child_rel + "/", info, 0, true})) return WalkStopped();
      if (auto err = walkDir(path, abs, child_rel, false, opts, sink); err) return err;
      continue;
    }
    // Links (this system's reparse points) and anything that is not a plain file (pipes,
    // sockets, devices, which could block a reader forever) are left out without a trace.
    if (!st->IsRegular()) continue;
    if (!opts.archive_abs.empty() && abs == opts.archive_abs) continue;
    if (isTemporaryFile(child_rel)) {
      if (opts.skips != nullptr) opts.skips->addSystem(child_rel);
      continue;
    }
    if (matchExtension(include_, child_rel) && !matchExclude(exclude_, child_rel)) {
      if (!sink(archiveEntry{std::move(path), std::move(child_rel), info, info.size, false})) {
        return WalkStopped();
      }
    }
  }
  return {};
}

Result<std::optional<BackupFile>> FileSource::archiveRoot(const Context& ctx,
                                                          const std::string& root,
                                                          std::set<std::string>& names,
                                                          const Progress& progress) {
  auto root_st = platform::Stat(root);
  if (!root_st) return base::Fail(root_st.error());
  if (!root_st->IsDir()) return base::Fail(fmt::format("备份路径不是目录: {}", root));

  const base::Clock* clock;
  SpaceProbe probe;
  {
    std::lock_guard lock(stateMu_);
    clock = clock_;
    probe = probe_;
  }
  const std::string archive_name =
      uniqueArchiveName(names, fmt::format("{}_full_{}.zip", ArchiveNameStem(name_, root),
                                           base::FormatLocal(clock->Now(), "20060102_150405")));
  const std::string archive_path =
      cleanPath(platform::JoinPath(RunDirOf(ctx, cacheDir_), archive_name));
  // The engine's processing (encryption), when it offers it, happens as the archive is written;
  // otherwise the archive goes to the cache as it is. Either way it holds copies of the user's
  // files: readable by the owner only.
  std::unique_ptr<StoredFileWriter> stored;
  std::optional<platform::File> archive;
  base::Writer* sink = nullptr;
  std::string written_path = archive_path;
  if (StoredFileMaker* maker = StoredFileMakerOf(ctx)) {
    auto made = maker->Create(archive_path);
    if (!made) return base::Fail(made.error());
    stored = std::move(*made);
    sink = stored.get();
    written_path = stored->path();
  } else {
    auto opened = platform::File::OpenWith(
        archive_path, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenTruncate, 0600);
    if (!opened) return base::Fail(opened.error());
    archive.emplace(std::move(*opened));
    sink = &*archive;
  }

  // The packing loop's lines (one per file) are written beside it rather than in its way.
  logger::Deferred log;

  // The archive's digest is taken as it is written, instead of reading it back, on a thread of
  // its own beside the encryption.
  hash::Sha256Tee out(*sink, /*threaded=*/true);
  archive::ZipWriter zw(out);

  auto discard = [&] {
    zw.Abort();  // its output thread may still be writing into what goes next
    log.Flush();
    if (stored) {
      stored.reset();  // removes its file
    } else {
      (void)archive->Close();
      (void)platform::Remove(archive_path);
    }
  };
  auto abandon = [&](Error err) -> Result<std::optional<BackupFile>> {
    discard();
    return base::Fail(std::move(err));
  };

  // The manifest of relative paths is counted only: nothing reads its digests, and taking them
  // cost a full pass of SHA-256 over the input on the packing thread.
  std::vector<std::pair<std::string, std::string>> scan;  // path -> fingerprint
  skipCounter pack_skips;  // the packing loop's; the walk counts its own
  auto skip = [&](const std::string& path, const Error& err) {
    pack_skips.addFile(path, err);
    log.Warn("跳过无法读取的文件（源: %s）: %s: %v", name_, path, err);
  };
  cacheSpaceGuard guard{cacheDir_, 0, cacheSpaceGuard::kReserve, probe};

  // The walk runs on a thread of its own and hands its entries over in pieces, so that files
  // are read and packed while the tree is still being listed. The files are opened, and a file
  // that fits into one piece read whole, before their entries start: a file that cannot be read
  // must not leave an empty entry that a restore would write over the real file. The rest of a
  // larger file is read straight into the archive.
  ReadAhead ahead(archive::kDeflateBlockSize, ReadAheadThreads());
  WalkFeed feed;
  skipCounter walk_skips;
  const WalkOptions opts{absPath(archivePath_), absPath(written_path), &walk_skips};
  std::jthread walker([&] {
    constexpr size_t kPiece = 64;
    std::vector<archiveEntry> piece;
    std::vector<ReadAhead::Item> files;
    auto hand_over = [&] {
      ahead.Add(std::move(files));  // before the entries: the loop takes a file once it sees it
      files.clear();
      return feed.Put(piece);
    };
    Error err = collectEntries(root, opts, [&](archiveEntry&& e) {
      if (!e.isDir) files.push_back(ReadAhead::Item{e.path, e.size});
      piece.push_back(std::move(e));
      return piece.size() < kPiece || hand_over();
    });
    if (!err) hand_over();
    ahead.Finish();
    feed.End(std::move(err));
  });
  // Every way out stops the walk and waits for it: it writes into what is declared above.
  struct WalkerStop {
    WalkFeed& feed;
    std::jthread& walker;
    ~WalkerStop() {
      feed.Stop();
      if (walker.joinable()) walker.join();
    }
  } walker_stop{feed, walker};

  int64_t total_size = 0;
  int64_t file_count = 0;
  archiveEntry e;
  while (feed.Next(e)) {
    if (auto err = ctx.Err(); err) return abandon(err);
    if (e.isDir) {
      archive::ZipEntryInfo zi{e.relPath, e.info.mtime_sec, kDirEntryMode, 0};
      if (auto err = zw.AddDirectory(zi); err) skip(e.relPath, err);
      continue;
    }
    if (progress) progress(e.relPath, e.size);
    OpenedFile opened = ahead.Take();
    if (opened.err) {
      skip(e.relPath, opened.err);
      continue;
    }
    FileHead& head = opened.head;
    archive::ZipEntryInfo zi{e.relPath, e.info.mtime_sec, e.info.mode, e.size};
    if (head.complete) {
      if (auto err = zw.AddFile(zi, std::move(head.data)); err) {
        skip(e.relPath, err);
        continue;
      }
    } else {
      if (auto err = zw.BeginFile(zi); err) {
        skip(e.relPath, err);
        continue;
      }
      Error copy_err = zw.WriteData(head.data);
      StoppableReader rest(*opened.file, ctx);
      if (!copy_err) copy_err = zw.WriteDataFrom(rest);
      if (copy_err) {
        if (auto err = ctx.Err(); err) return abandon(err);
      }
      if (!copy_err) copy_err = zw.EndFile();
      if (copy_err) {
        return abandon(base::WrapText(
            fmt::format("读取文件失败 {}: {}", e.relPath, copy_err.message()), copy_err));
      }
    }
    // A file read whole was closed by the thread that read it.
    Error close_err = opened.file ? opened.file->Close() : std::move(opened.close_err);
    if (close_err) log.Warn("关闭文件句柄失败: %s: %v", e.path, close_err);
    log.Info("文件已加入备份: %s (%s)", e.relPath, formatSize(e.size));
    scan.emplace_back(std::move(e.path), scanFingerprint(e.info));
    if (auto err = guard.check(e.size); err) return abandon(err);
    total_size += e.size;
    ++file_count;
  }
  if (auto err = feed.Err(); err) return abandon(err);
  if (auto err = ctx.Err(); err) return abandon(err);
  walker.join();
  skipCounter skips = std::move(walk_skips);
  skips.merge(pack_skips);

  log.Flush();
  if (auto err = zw.Close(); err) return abandon(err);
  if (file_count == 0) {
    discard();
    if (skips.total == 0) return std::optional<BackupFile>();
    return base::Fail(fmt::format("目录 {} 中没有可读取的文件：{} 个文件被跳过（{}）", root,
                                  skips.total, skips.firstReason()));
  }
  if (skips.total > 0) {
    logger::Warn("文件夹备份已跳过 %d 个无法读取的文件（源: %s）: %s", skips.total, name_,
                 skips.reasonSummary());
  }
  auto archive_digest = out.HexSum();
  if (!archive_digest) return abandon(base::Wrap("hash archive", archive_digest.error()));
  std::string stored_digest = *archive_digest;
  if (stored) {
    if (auto err = stored->Finish(); err) return abandon(err);
    stored_digest = stored->SHA256();
  } else if (auto err = archive->Close(); err) {
    return abandon(err);
  }

  BackupFile file;
  file.Path = written_path;
  file.Name = archive_name;
  file.Size = total_size;
  file.SHA256 = stored_digest;
  file.Metadata = {
      {kMetaSourceType, "file_directory"},
      {kMetaAlreadyArchive, "true"},
      {kMetaSource, root},
      {kMetaDirectory, root},
      {kMetaFileCount, std::to_string(file_count)},
      {kMetaArchiveSHA256, *archive_digest},
      {kMetaManifestCount, std::to_string(file_count)},
  };
  if (skips.total > 0) {
    file.Metadata[kMetaSkippedCount] = std::to_string(skips.total);
    file.Metadata[kMetaSkippedSample] = base::Join(skips.samples, " | ");
    file.Metadata[kMetaSkippedReason] = skips.reasonSummary();
  }
  {
    std::lock_guard lock(stateMu_);
    pending_[written_path] = std::move(scan);
  }
  return std::optional<BackupFile>(std::move(file));
}

BackupOutcome FileSource::Backup(const Context& ctx, const std::string& /*backupType*/) {
  std::lock_guard run(runMu_);
  BackupOutcome out;
  if (auto err = platform::MkdirAll(cacheDir_, 0700); err) {
    out.err = base::Wrap("create cache dir", err);
    return out;
  }
  archivePath_ = cleanPath(cacheDir_);
  Progress progress;
  {
    std::lock_guard lock(stateMu_);
    // Fingerprints of an earlier run that were never confirmed are dropped: at worst the next
    // check reports a change once more.
    pending_.clear();
    progress = progress_;
  }
  std::set<std::string> names;
  std::vector<Error> errs;
  for (const std::string& root : paths_) {
    auto r = archiveRoot(ctx, root, names, progress);
    if (!r) {
      logger::Warn("备份目录不可用，已跳过: %s: %v", root, r.error());
      errs.push_back(base::SourcePathFailed(root, r.error()));
      continue;
    }
    if (r->has_value()) out.files.push_back(std::move(**r));
  }
  if (out.files.empty() && !errs.empty()) out.err = base::Join(errs);
  return out;
}

Result<bool> FileSource::HasChanged(const Context& /*ctx*/) {
  std::lock_guard run(runMu_);
  WalkOptions opts{absPath(cleanPath(cacheDir_)), "", nullptr};
  for (const std::string& root : paths_) {
    std::vector<archiveEntry> entries;
    // An unreadable directory contributes no change.
    if (auto err = collectEntries(root, opts, entries); err) continue;
    std::lock_guard lock(stateMu_);
    for (const archiveEntry& e : entries) {
      if (e.isDir) continue;
      auto it = lastScan_.find(e.path);
      if (it == lastScan_.end() || it->second != scanFingerprint(e.info)) return true;
    }
  }
  return false;
}

void FileSource::FileStored(const BackupFile& file) {
  std::lock_guard lock(stateMu_);
  auto it = pending_.find(file.Path);
  if (it == pending_.end()) return;
  for (auto& [path, fingerprint] : it->second) lastScan_[path] = std::move(fingerprint);
  pending_.erase(it);
}

}  // namespace brennix::datasource::file
