// The storage contract: one interface every backend fulfils, plus optional capabilities that the
// upload path discovers by asking the backend itself (beneath any wrapper), the way restic and
// kopia do it.
//
//   auto* up = storage::FindCapability<storage::ResumableUploader>(*target);
//   if (up) { ... resume ... } else { target->Upload(ctx, key, reader); }
//
// Backends hold only immutable settings and may be used from several threads at once; every
// operation runs on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"

namespace brennix::storage {

using base::Context;
using base::Error;
using base::Result;

// One listed object.
struct StorageFile {
  std::string Key;  // "/"-separated, relative to the target's root
  int64_t Size = 0;
  base::Time ModTime;  // zero when the target gives none
};

// The files of a listing, and the error that may have cut it short (both can be set: a listing
// cancelled between pages returns what it gathered with the context's error).
struct ListResult {
  std::vector<StorageFile> files;
  Error err;
};

// A count that stays meaningful beside an error (bytes in a part file, files pruned).
struct CountResult {
  int64_t n = 0;
  Error err;
};

class Storage {
 public:
  virtual ~Storage() = default;
  // Removes one object; a missing object fails on file-like targets and on HTTP 404.
  virtual Error Delete(const Context& ctx, const std::string& key) = 0;
  // Copies the object's bytes into w; a transfer broken midway leaves what was written.
  virtual Error Download(const Context& ctx, const std::string& key, base::Writer& w) = 0;
  // Every object under prefix (object stores: key-prefix match; file-like targets: the folder of
  // that name and everything beneath it).
  virtual ListResult List(const Context& ctx, const std::string& prefix) = 0;
  // Probes reachability and credentials as far as the backend can.
  virtual Error Ping(const Context& ctx) = 0;
  // "cos", "s3", "kodo", "oss", "local", "smb" or "webdav"; never fails, needs no network.
  virtual std::string Type() const = 0;
  // Stores the whole stream under key, replacing any object of that key. Reads r once, to its
  // end; success means the whole object is stored.
  virtual Error Upload(const Context& ctx, const std::string& key, base::Reader& r) = 0;
};

// A storage that wraps another one (the engine's metadata wrapper, a test wrapper). Capabilities
// are looked up beneath it.
class StorageWrapper {
 public:
  virtual ~StorageWrapper() = default;
  virtual Storage* Unwrap() const = 0;
};

// The first object in the chain s, s->Unwrap(), ... that has capability Cap, or nullptr. The
// pointer lives as long as s does.
template <typename Cap>
Cap* FindCapability(Storage& s) {
  Storage* cur = &s;
  // A wrapper chain is short; the bound only stops a wrapper that points at itself.
  for (int depth = 0; cur != nullptr && depth < 32; ++depth) {
    if (auto* cap = dynamic_cast<Cap*>(cur)) return cap;
    auto* wrapper = dynamic_cast<StorageWrapper*>(cur);
    if (wrapper == nullptr) return nullptr;
    cur = wrapper->Unwrap();
  }
  return nullptr;
}

// The source of a multipart upload: positioned reads plus a total length fixed for the whole
// upload.
class MultipartReader : public base::ReaderAt {
 public:
  virtual int64_t Size() const = 0;
};
// What the bandwidth limiter wraps; the same two operations.
using ReaderAtSizer = MultipartReader;

// The checkpoint of one multipart upload.
struct MultipartState {
  std::string Key;
  std::string UploadID;
  int64_t Size = 0;
  int64_t PartSize = 0;
  std::map<int, std::string> Parts;  // part number -> ETag
  std::string Identity;              // the file's SHA-256 hex
  std::string Backend;               // storage signature
  std::map<std::string, std::string> Extra;

  bool operator==(const MultipartState&) const = default;
};

// The JSON form: keys "key", "uploadId", "size", "partSize", "parts" (decimal keys), then
// "identity", "backend", "extra" left out when empty; two-space indentation, no trailing line
// feed.
std::string EncodeMultipartState(const MultipartState& state);
// Parses the JSON form. Unknown keys are ignored, a missing or null field stays empty; a field of
// the wrong type or a part number that is not a decimal integer fails.
Result<MultipartState> DecodeMultipartState(std::string_view json);

// Persistence of multipart checkpoints.
class MultipartCheckpoint {
 public:
  virtual ~MultipartCheckpoint() = default;
  // Forgets every checkpoint of key, whatever its size.
  virtual Error Clear(const Context& ctx, const std::string& key) = 0;
  // The saved state of key and size; nullopt when there is none.
  virtual Result<std::optional<MultipartState>> Load(const Context& ctx, const std::string& key,
                                                     int64_t size) = 0;
  // Stores state, replacing the previous one of the same key and size.
  virtual Error Save(const Context& ctx, const MultipartState& state) = 0;
};

// Finds the newest unfinished upload of the same file, storage and size, so that the engine can
// resume it under the key it was started with.
class PendingMultipartFinder {
 public:
  virtual ~PendingMultipartFinder() = default;
  virtual Result<std::optional<MultipartState>> FindPending(const Context& ctx,
                                                            const std::string& identity,
                                                            const std::string& backend,
                                                            int64_t size) = 0;
};

struct MultipartUploadOptions {
  int64_t PartSize = 0;                             // 0 or less: the driver's default
  std::shared_ptr<MultipartCheckpoint> Checkpoint;  // null: no resume
  std::string Identity;
  std::string Backend;
  std::function<void(int64_t done, int64_t total)> OnProgress;  // may be empty
  // Called when the object is stored but the lock the target was asked to put on it is not:
  // the upload itself succeeded, and why is the cause. May be empty.
  std::function<void(const Error& why)> OnNotLocked;
};

// Optional capability of the object stores.
class MultipartUploader {
 public:
  virtual ~MultipartUploader() = default;
  virtual Error UploadMultipart(const Context& ctx, const std::string& key, MultipartReader& r,
                                const MultipartUploadOptions& opts) = 0;
  // Ends an unfinished upload and frees its parts, which the service keeps (and bills) until then.
  virtual Error AbortMultipart(const Context& ctx, const std::string& key,
                               const std::string& upload_id) = 0;
};

struct MultipartPart {
  int Number = 0;    // from 1
  std::string ETag;  // exactly as the service returned it, quotes included

  bool operator==(const MultipartPart&) const = default;
};

// The four requests of an S3-style multipart upload; only the driver calls them.
class MultipartBackend {
 public:
  virtual ~MultipartBackend() = default;
  virtual Error CompleteMultipart(const Context& ctx, const std::string& key,
                                  const std::string& upload_id,
                                  const std::vector<MultipartPart>& parts) = 0;
  // The new upload id.
  virtual Result<std::string> CreateMultipart(const Context& ctx, const std::string& key) = 0;
  virtual Result<std::vector<MultipartPart>> ListParts(const Context& ctx, const std::string& key,
                                                       const std::string& upload_id) = 0;
  // Sends one part and gives its ETag. The body is exactly the part's range of the source; its
  // Size() is the part's length and Rewind() restarts it for an adapter that resends.
  virtual Result<std::string> UploadPart(const Context& ctx, const std::string& key,
                                         const std::string& upload_id, int part_number,
                                         base::SectionReader& body) = 0;
  virtual Error AbortMultipart(const Context& ctx, const std::string& key,
                               const std::string& upload_id) = 0;
};

// Optional capability of the file-like targets: uploads that go on from a part file.
class ResumableUploader {
 public:
  virtual ~ResumableUploader() = default;
  // Turns the key's part file into the object, replacing any object of that key; a missing part
  // file is an error.
  virtual Error CommitResumable(const Context& ctx, const std::string& key) = 0;
  // Deletes the key's part file; a missing part file is no error.
  virtual Error DiscardResumable(const Context& ctx, const std::string& key) = 0;
  // How many bytes the key's part file holds; 0 when there is none.
  virtual Result<int64_t> ResumableOffset(const Context& ctx, const std::string& key) = 0;
  // Writes r into the part file from offset; n is the part's length after writing, also when
  // the call fails midway.
  virtual CountResult UploadResumable(const Context& ctx, const std::string& key, base::Reader& r,
                                      int64_t offset) = 0;
};

// Optional capability of the file-like targets: removal of abandoned part files.
class StalePartPruner {
 public:
  virtual ~StalePartPruner() = default;
  // Deletes the part files under prefix whose modification time is not after cutoff; n is how
  // many went.
  virtual CountResult PruneStaleParts(const Context& ctx, const std::string& prefix,
                                      base::Time cutoff) = 0;
};

// The suffix that turns an object key into its part file's key on file-like targets.
inline constexpr std::string_view kPartSuffix = ".bnxpart";

}  // namespace brennix::storage
