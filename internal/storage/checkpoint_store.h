// The file store of multipart checkpoints: one JSON file per unfinished upload in the folder
// "upload-checkpoints" of the data directory, so that an upload cut off by a crash, a restart or
// a network failure goes on where it stopped.
//
// A file is named by the first 16 bytes of SHA-256("<key>|<size>") in hex plus ".json"; a file
// not rewritten for more than 7 days is stale and never used again. One lock for the whole
// process serialises every operation of every store. The context arguments are accepted and not
// consulted.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/time.h"
#include "internal/storage/storage.h"

namespace brennix::storage {

// How long a checkpoint file stays usable after its last write.
inline constexpr std::chrono::seconds kCheckpointMaxAge{7 * 24 * 3600};

class FileMultipartCheckpoint : public MultipartCheckpoint, public PendingMultipartFinder {
 public:
  // Use NewFileMultipartCheckpoint. clock is where the present is read (the system clock when
  // null); it must outlive the store.
  FileMultipartCheckpoint(std::string dir, const base::Clock* clock);

  Error Clear(const Context& ctx, const std::string& key) override;
  Result<std::optional<MultipartState>> Load(const Context& ctx, const std::string& key,
                                             int64_t size) override;
  Error Save(const Context& ctx, const MultipartState& state) override;
  // The newest non-stale checkpoint with an upload id, this size, and identity and backend equal
  // ignoring case; none for a blank identity.
  Result<std::optional<MultipartState>> FindPending(const Context& ctx, const std::string& identity,
                                                    const std::string& backend,
                                                    int64_t size) override;

  // The checkpoint file of key and size.
  std::string path(const std::string& key, int64_t size) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  const base::Clock* clock_;
};

// The store under data_dir, or null when data_dir is blank after trimming (uploads then cannot
// resume). Nothing is created on disk here.
std::shared_ptr<FileMultipartCheckpoint> NewFileMultipartCheckpoint(
    const std::string& data_dir, const base::Clock* clock = nullptr);

// The start-up clean-up: deletes checkpoint files of data_dir modified before now - 7 days.
// Takes no lock (it only touches files no running upload writes) and never fails.
void PruneMultipartCheckpoints(const std::string& data_dir, const base::Clock& clock);

}  // namespace brennix::storage
