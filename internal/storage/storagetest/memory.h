// In-memory test doubles of the storage layer:
//   MemoryStorage          a Storage with key-prefix listings (object-store style), resumable
//                          part files and stale-part pruning, with hooks to inspect and age it;
//   MemoryMultipartBackend an S3-style multipart service that checks ETags and part order on
//                          completion, records every request and fails chosen requests once;
//   MemoryCheckpoint       a MultipartCheckpoint and PendingMultipartFinder kept in a map;
//   CountingStorage        a MemoryStorage that records downloads and fails chosen ones.
// All are safe for use from several threads, but for CountingStorage's public fields.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/storage/storage.h"

namespace brennix::storagetest {

using base::Context;
using base::Error;
using base::Result;
using storage::CountResult;
using storage::ListResult;

class MemoryStorage : public storage::Storage,
                      public storage::ResumableUploader,
                      public storage::StalePartPruner {
 public:
  // Modification times come from clock (the system clock when null); the clock must outlive
  // the storage.
  explicit MemoryStorage(const base::Clock* clock = nullptr, std::string type = "memory");

  Error Delete(const Context& ctx, const std::string& key) override;
  Error Download(const Context& ctx, const std::string& key, base::Writer& w) override;
  ListResult List(const Context& ctx, const std::string& prefix) override;
  Error Ping(const Context& ctx) override;
  std::string Type() const override { return type_; }
  Error Upload(const Context& ctx, const std::string& key, base::Reader& r) override;

  Error CommitResumable(const Context& ctx, const std::string& key) override;
  Error DiscardResumable(const Context& ctx, const std::string& key) override;
  Result<int64_t> ResumableOffset(const Context& ctx, const std::string& key) override;
  CountResult UploadResumable(const Context& ctx, const std::string& key, base::Reader& r,
                              int64_t offset) override;
  CountResult PruneStaleParts(const Context& ctx, const std::string& prefix,
                              base::Time cutoff) override;

  // Test hooks.
  void Put(const std::string& key, std::string data);
  std::optional<std::string> Get(const std::string& key) const;
  Error SetModTime(const std::string& key, base::Time t);
  std::vector<std::string> Keys() const;

 private:
  struct Object {
    std::string data;
    base::Time mod_time;
  };
  base::Time Now() const;

  const base::Clock* clock_;
  std::string type_;
  mutable std::mutex mu_;
  std::map<std::string, Object> objects_;
};

// Records the keys it is asked to download, cuts the download of broken_key off half way (as a
// dropped connection does), and fails listings with list_error when it is set. Set the fields
// before the storage is used.
class CountingStorage : public MemoryStorage {
 public:
  using MemoryStorage::MemoryStorage;
  Error Download(const Context& ctx, const std::string& key, base::Writer& w) override;
  ListResult List(const Context& ctx, const std::string& prefix) override;

  std::vector<std::string> downloads;
  std::string broken_key;
  Error list_error;
};

class MemoryMultipartBackend : public storage::MultipartBackend {
 public:
  // Completed objects are stored into target when one is given (and kept in objects()).
  explicit MemoryMultipartBackend(std::shared_ptr<MemoryStorage> target = nullptr);

  Error CompleteMultipart(const Context& ctx, const std::string& key, const std::string& upload_id,
                          const std::vector<storage::MultipartPart>& parts) override;
  Result<std::string> CreateMultipart(const Context& ctx, const std::string& key) override;
  Result<std::vector<storage::MultipartPart>> ListParts(const Context& ctx, const std::string& key,
                                                        const std::string& upload_id) override;
  Result<std::string> UploadPart(const Context& ctx, const std::string& key,
                                 const std::string& upload_id, int part_number,
                                 base::SectionReader& body) override;
  Error AbortMultipart(const Context& ctx, const std::string& key,
                       const std::string& upload_id) override;
  // Uploads neither completed nor aborted.
  size_t OpenUploads() const;

  // Fault injection: the next request of that kind fails once.
  void FailPartOnce(int part_number);
  void FailCreateOnce();
  void FailListOnce();
  void FailCompleteOnce();

  // Every request in order: "create <key>", "list <id>", "part <n>", "complete <id>",
  // "abort <id>".
  std::vector<std::string> Calls() const;
  void ResetCalls();
  // The part numbers sent by UploadPart, in order (failed attempts included).
  std::vector<int> SentParts() const;
  std::optional<std::string> Object(const std::string& key) const;
  // Parts stored in an upload that is still open.
  std::map<int, std::string> StoredParts(const std::string& upload_id) const;

 private:
  struct Upload {
    std::string key;
    std::map<int, std::pair<std::string, std::string>> parts;  // number -> (etag, data)
  };

  std::shared_ptr<MemoryStorage> target_;
  mutable std::mutex mu_;
  int next_id_ = 1;
  std::map<std::string, Upload> uploads_;
  std::map<std::string, std::string> objects_;
  std::vector<std::string> calls_;
  std::vector<int> sent_parts_;
  std::set<int> fail_parts_;
  bool fail_create_ = false;
  bool fail_list_ = false;
  bool fail_complete_ = false;
};

class MemoryCheckpoint : public storage::MultipartCheckpoint,
                         public storage::PendingMultipartFinder {
 public:
  Error Clear(const Context& ctx, const std::string& key) override;
  Result<std::optional<storage::MultipartState>> Load(const Context& ctx, const std::string& key,
                                                      int64_t size) override;
  Error Save(const Context& ctx, const storage::MultipartState& state) override;
  Result<std::optional<storage::MultipartState>> FindPending(const Context& ctx,
                                                             const std::string& identity,
                                                             const std::string& backend,
                                                             int64_t size) override;

  // Every saved state in order, for tests that check what was saved when.
  std::vector<storage::MultipartState> Saves() const;
  size_t Count() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, int64_t>, storage::MultipartState> states_;
  std::vector<storage::MultipartState> saves_;
  uint64_t seq_ = 0;
  std::map<std::pair<std::string, int64_t>, uint64_t> written_;
};

}  // namespace brennix::storagetest
