// The directory source: packs every configured directory into one ZIP archive in the cache
// directory per run, and tells by size and modification time whether anything changed since
// the last stored archive.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/datasource/datasource.h"
#include "internal/datasource/file/rules.h"

namespace brennix::datasource::file {

// An entry's attributes as the walk read them (its own, links not followed).
struct EntryAttrs {
  uint32_t mode = 0;  // st_mode
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
};

// One entry to pack.
struct archiveEntry {
  std::string path;     // the configured directory joined with the relative parts
  std::string relPath;  // "/"-separated; a directory's ends with "/"
  EntryAttrs info;
  int64_t size = 0;  // 0 for directories
  bool isDir = false;
};

// "size_mtimeNanoseconds".
std::string scanFingerprint(const EntryAttrs& info);

class FileSource : public DataSource, public StoredFileObserver {
 public:
  FileSource(std::string name, std::vector<std::string> paths, std::string cacheDir,
             const std::vector<std::string>& include, const std::vector<std::string>& exclude);

  // One archive per directory that had something to pack; the backup type is not looked at
  // (archives are always complete). Fails only when no archive was made and a directory failed.
  BackupOutcome Backup(const Context& ctx, const std::string& backupType) override;
  // Never fails. Compares the files a run would pack against the fingerprints of stored
  // archives.
  Result<bool> HasChanged(const Context& ctx) override;
  std::string Name() const override { return name_; }
  std::string Status() const override;
  std::string Type() const override { return "file"; }
  // Remembers the fingerprints of the files packed into file, once the engine stored it.
  void FileStored(const BackupFile& file) override;

  void SetProgress(Progress progress);

  const std::vector<std::string>& include() const { return include_; }
  const std::vector<std::string>& exclude() const { return exclude_; }

  // Seams for tests: the clock that stamps archive names, the free-space probe of the cache.
  void SetClock(const base::Clock* clock);
  void SetSpaceProbe(SpaceProbe probe);

 private:
  struct WalkOptions {
    std::string cache_abs;         // directories at or below it are left out
    std::string archive_abs;       // the archive being written; empty when none
    skipCounter* skips = nullptr;  // null: unreadable and temporary entries pass without a word
  };

  // Takes the walk's entries in walk order; false stops the walk.
  using EntrySink = std::function<bool(archiveEntry&&)>;

  Error collectEntries(const std::string& root, const WalkOptions& opts,
                       std::vector<archiveEntry>& out) const;
  Error collectEntries(const std::string& root, const WalkOptions& opts,
                       const EntrySink& sink) const;
  Error walkDir(const std::string& dir, const std::string& dir_abs, const std::string& rel,
                bool is_root, const WalkOptions& opts, const EntrySink& sink) const;
  // An archive, nothing (no file selected and none skipped), or the directory's failure.
  Result<std::optional<BackupFile>> archiveRoot(const Context& ctx, const std::string& root,
                                                std::set<std::string>& names,
                                                const Progress& progress);
  void recordSkip(skipCounter& skips, const std::string& path, const Error& err) const;

  const std::string name_;
  const std::vector<std::string> paths_;
  const std::vector<std::string> include_;
  const std::vector<std::string> exclude_;
  const std::string cacheDir_;

  // The run lock: one Backup at a time; HasChanged waits for a run to end.
  std::mutex runMu_;
  std::string archivePath_;  // cleaned cache directory, set by each Backup

  // Guards lastScan_, pending_, progress_ and the seams; held only briefly, after runMu_.
  mutable std::mutex stateMu_;
  std::map<std::string, std::string> lastScan_;  // path -> fingerprint of stored archives
  // Archive path -> (path, fingerprint) of its files, until the engine reports the archive
  // stored.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> pending_;
  Progress progress_;
  const base::Clock* clock_;
  SpaceProbe probe_;
};

std::unique_ptr<FileSource> NewWithFilters(std::string name, std::vector<std::string> paths,
                                           std::string cacheDir,
                                           const std::vector<std::string>& include,
                                           const std::vector<std::string>& exclude);
// Every file included, nothing excluded.
std::unique_ptr<FileSource> New(std::string name, std::vector<std::string> paths,
                                std::string cacheDir);

}  // namespace brennix::datasource::file
