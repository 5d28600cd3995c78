// The local directory backend: objects are ordinary files below one base directory.
//
// Keys follow Windows path rules on every OS ("/" and "\" both separate, "." and ".." are
// resolved), and a key that would leave the base directory, or names a drive or a server, is
// refused before any file is touched. Uploads go through a temporary file beside the target
// that is flushed and renamed over it; resumable uploads append to "<key>.bnxpart".
#pragma once

#include <memory>
#include <string>

#include "internal/storage/local_taker.h"
#include "internal/storage/storage.h"

namespace brennix::storage::local {

class LocalStorage : public Storage,
                     public ResumableUploader,
                     public StalePartPruner,
                     public LocalFileTaker {
 public:
  // Keeps base_path exactly as configured (a relative path is relative to the working
  // directory); touches nothing.
  explicit LocalStorage(std::string base_path);

  Error Delete(const Context& ctx, const std::string& key) override;
  Error Download(const Context& ctx, const std::string& key, base::Writer& w) override;
  ListResult List(const Context& ctx, const std::string& prefix) override;
  Error Ping(const Context& ctx) override;
  std::string Type() const override { return "local"; }
  Error Upload(const Context& ctx, const std::string& key, base::Reader& r) override;

  Error CommitResumable(const Context& ctx, const std::string& key) override;
  Error DiscardResumable(const Context& ctx, const std::string& key) override;
  Result<int64_t> ResumableOffset(const Context& ctx, const std::string& key) override;
  // Only this operation consults ctx, between reads.
  CountResult UploadResumable(const Context& ctx, const std::string& key, base::Reader& r,
                              int64_t offset) override;
  CountResult PruneStaleParts(const Context& ctx, const std::string& prefix,
                              base::Time cutoff) override;
  // A rename when the file lies on the base directory's file system, else a copy through a
  // temporary file beside the object; flushed either way.
  Error TakeFile(const Context& ctx, const std::string& key, const std::string& path) override;

  const std::string& base_path() const { return basePath; }

  // The file of key: the base directory joined with the key's cleaned segments. Fails for a key
  // that leaves the base directory or names a volume, and (unless allow_root) for one that
  // names the base directory itself.
  Result<std::string> fullPath(const std::string& key, bool allow_root = false) const;
  Result<std::string> partPath(const std::string& key) const;

 private:
  std::string basePath;
};

// New as the backend constructors are named elsewhere.
inline std::unique_ptr<LocalStorage> New(std::string base_path) {
  return std::make_unique<LocalStorage>(std::move(base_path));
}

}  // namespace brennix::storage::local
