// The one cache file of a backup file: what is written into it is encrypted on the way when the
// engine encrypts, and its digest is taken on the way, so the file is written once and read once
// more only by its upload. Private to this package.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/backup/engine.h"
#include "internal/datasource/stored_file.h"

namespace brennix::backup {

// Makes the processed files of one run and remembers them, so that processFile knows a file
// that is already processed when the source hands it over.
class runFileMaker : public datasource::StoredFileMaker {
 public:
  explicit runFileMaker(const Engine& e) : e_(e) {}

  // path + ".enc" when the engine encrypts, else path itself; created owner-only.
  Result<std::unique_ptr<datasource::StoredFileWriter>> Create(const std::string& path) override;

  struct Made {
    std::string suffix;  // appended to the source's name: ".enc" or nothing
    std::string sha256;  // of the file's bytes
  };
  // The file finished at path by this maker, if any.
  std::optional<Made> Find(const std::string& path) const;

 private:
  void Finished(const std::string& path, Made made);

  const Engine& e_;
  mutable std::mutex mu_;
  std::map<std::string, Made> made_;
};

// A processed cache file at path, encrypted with key when key is not empty; on_finish runs once
// Finish succeeded. Destroyed unfinished, it removes its file.
Result<std::unique_ptr<datasource::StoredFileWriter>> newCacheFileWriter(
    const std::string& path, const std::string& key,
    std::function<void(const std::string& sha256)> on_finish = nullptr);

}  // namespace brennix::backup
