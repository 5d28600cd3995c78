// The cache directory of backup runs. It is readable by its owner only (it holds whole folders
// and databases in clear), and every run makes its files in a folder of its own inside it,
// locked while the run lives: a run that ends removes its folder, and the folder of a run whose
// process died (a crash, a kill, a power loss) is removed by the next start or run. A backup
// file that no storage took is kept in the directory itself with a record beside it (KeptBackup)
// until a later run of its source stores it or a newer backup of that source makes it needless.
// Nothing else in the directory is ever touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/platform/filelock.h"

namespace brennix::backup {

// Creates dir owner-only (0700) or narrows an existing one to that, then removes the folders of
// runs that no process runs any more.
base::Error PrepareCacheDir(const std::string& dir);

// One run's folder ".run-<random>" in the cache directory, with its lock held.
class RunFolder {
 public:
  // Prepares the cache directory, then makes and locks a new folder in it.
  static base::Result<RunFolder> Make(const std::string& cache_dir);

  RunFolder(RunFolder&& other) noexcept
      : cache_dir_(std::move(other.cache_dir_)),
        path_(std::exchange(other.path_, std::string())),
        lock_(std::move(other.lock_)) {}
  RunFolder& operator=(RunFolder&&) = delete;
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  // Removes the folder with whatever is still in it, then lets go of the lock.
  ~RunFolder();

  const std::string& path() const { return path_; }
  // Moves a file of this folder into the cache directory itself, where it outlives the run (a
  // backup file no storage took); its new path. Other paths come back unchanged.
  std::string Keep(const std::string& file) const;

 private:
  RunFolder(std::string cache_dir, std::string path, platform::FileLock lock)
      : cache_dir_(std::move(cache_dir)), path_(std::move(path)), lock_(std::move(lock)) {}

  std::string cache_dir_;
  std::string path_;
  platform::FileLock lock_;
};

// A backup file kept in the cache directory because no storage took it. Its record lies beside it
// as Path + kKeptRecordSuffix.
struct KeptBackup {
  std::string Path;    // the file in the cache directory
  std::string Source;  // Name() of the source that made it
  std::string Name;    // the processed name to store it under; empty when processing failed
  std::string SHA256;  // digest of its bytes when processing took it; else empty
  int64_t Size = 0;
  base::Time KeptAt;
};

inline constexpr std::string_view kKeptRecordSuffix = ".kept";
// How many kept backups of one source the cache holds at most; older ones go first.
inline constexpr size_t kMaxKeptBackupsPerSource = 3;

// Writes the record of a kept backup beside its file.
base::Error RecordKeptBackup(const KeptBackup& kept);
// The kept backups in dir, of one source (all when source is empty), oldest first. Records
// whose file is gone are removed on the way; unreadable records are left alone.
std::vector<KeptBackup> ListKeptBackups(const std::string& dir, const std::string& source = "");
// Removes a kept backup's file, then its record.
base::Error RemoveKeptBackup(const KeptBackup& kept);

// A stored backup whose sidecar could not be stored: the digest waits in the cache directory
// until a later run stores the sidecar on the storage (named by its signature) that holds key.
struct PendingSidecar {
  std::string Path;     // the record's file
  std::string Storage;  // storageSignature of the storage that holds key
  std::string Key;
  std::string SHA256;
};

base::Error RecordPendingSidecar(const std::string& dir, PendingSidecar& pending);
std::vector<PendingSidecar> ListPendingSidecars(const std::string& dir);

}  // namespace brennix::backup
