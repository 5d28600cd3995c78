// Upload of one processed file to one storage, private to this package: retries with the
// policy's waits, and within one attempt the multipart road (object stores, resumable from the
// checkpoint store), the resumable road (part files on file-like targets) or one whole stream.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "internal/backup/engine.h"
#include "internal/base/time.h"
#include "internal/storage/storage.h"

namespace brennix::backup {

// What one upload stored.
struct uploadResult {
  std::string Key;
  int64_t Size = 0;
  std::string SHA256;
  // Why the object lock the target asked for is not on the stored object; empty when it is, or
  // when none was asked.
  std::string NotLocked;
};

// Up to the policy's attempts; a final error (is4xx) or the context's end stops early. sha256,
// when given, is the file's digest as processing took it, which spares reading it once more.
Result<uploadResult> uploadWithRetry(const Engine& e, const Context& ctx, storage::Storage& s,
                                     const std::string& key, const std::string& path,
                                     const std::string& sha256 = "");
// Waits d with the engine's sleeper, or until ctx ends (then ctx's error).
Error sleepBeforeRetry(const Engine& e, const Context& ctx, base::Duration d);
// One attempt.
Result<uploadResult> uploadFile(const Engine& e, const Context& ctx, storage::Storage& s,
                                const std::string& key, const std::string& path,
                                const std::string& sha256 = "");
bool useMultipart(const Engine& e, int64_t size);
bool useResumable(const Engine& e, int64_t size);
// Removes the part files of resumable uploads older than a week from every storage but those in
// skip (null: none).
void pruneStaleResumableParts(const Engine& e, const Context& ctx,
                              const std::set<const storage::Storage*>* skip = nullptr);

// The text that ties a multipart checkpoint to one storage target: Role, PoolKey, StorageType,
// Bucket, Region, Endpoint and Prefix of its metadata, each trimmed and lower-cased, joined by
// NUL bytes; the lower-cased Type() for a storage without metadata.
std::string storageSignature(const storage::Storage& s);

// Whether retrying cannot cure err: a client-error status written as "status=4xx" (only 400,
// 401, 403, 404, 405 and 409) without "RequestTimeout" in the text.
bool is4xx(const Error& err);

}  // namespace brennix::backup
