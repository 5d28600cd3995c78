// The cache directory of backup runs. It is readable by its owner only (it holds whole folders
// and databases in clear), and every run makes its files in a folder of its own inside it,
// locked while the run lives: a run that ends removes its folder, and the folder of a run whose
// process died (a crash, a kill, a power loss) is removed by the next start or run. Nothing else
// in the directory is ever touched.
#pragma once

#include <string>
#include <utility>

#include "internal/base/error.h"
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

}  // namespace brennix::backup
