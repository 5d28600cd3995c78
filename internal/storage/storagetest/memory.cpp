/*
 * Keeps objects, multipart uploads and checkpoints in maps so that upper layers can be tested
 * without a real backend. MemoryStorage holds finished objects and resumable parts in one map,
 * told apart by the part suffix. MemoryMultipartBackend gathers parts under an upload id, joins
 * them on completion and can pass the result to a MemoryStorage; it also records calls and fails
 * on request. MemoryCheckpoint stores upload states by key and size, and CountingStorage adds a
 * download log and chosen failures to MemoryStorage. The first three guard their maps with a mutex
 * that is released before calling a caller's reader or writer.
 */
#include "internal/storage/storagetest/memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace brennix::storagetest {

namespace {

Error NotFound(const std::string& key) {
  return Error::New(fmt::format("memory: no such object {}", key));
}

// Parts share the map with finished objects, so they appear in List and can be pruned or dated
// like them.
std::string PartKey(const std::string& key) { return key + std::string(storage::kPartSuffix); }

// The length check comes first because std::equal reads as many characters from b as a has. The
// casts matter since tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// ---- MemoryStorage ----

MemoryStorage::MemoryStorage(const base::Clock* clock, std::string type)
    : clock_(clock ? clock : &base::SystemClock()), type_(std::move(type)) {}

// Takes no lock, so methods that already hold mu_ can call it.
base::Time MemoryStorage::Now() const { return clock_->Now(); }

Error MemoryStorage::Delete(const Context&, const std::string& key) {
  std::lock_guard lock(mu_);
  if (objects_.erase(key) == 0) return NotFound(key);
  return Error();
}

Error MemoryStorage::Download(const Context&, const std::string& key, base::Writer& w) {
  std::string data;
  {
    std::lock_guard lock(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return NotFound(key);
    // Copying under the lock lets the write below run without it, so a slow writer does not hold
    // up other calls.
    data = it->second.data;
  }
  return w.Write(data).err;
}

// In key order, the keys sharing a prefix form one unbroken run, so the scan starts at lower_bound
// and stops at the first mismatch. With p/a, p2/c and q/x, the prefix "p" yields two and stops at
// q/x. This is plain text matching, not folder matching.
ListResult MemoryStorage::List(const Context&, const std::string& prefix) {
  std::lock_guard lock(mu_);
  ListResult out;
  for (auto it = objects_.lower_bound(prefix); it != objects_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    out.files.push_back(
        {it->first, static_cast<int64_t>(it->second.data.size()), it->second.mod_time});
  }
  return out;
}

Error MemoryStorage::Ping(const Context&) { return Error(); }

Error MemoryStorage::Upload(const Context&, const std::string& key, base::Reader& r) {
  if (key.empty()) return Error::New("memory: empty key");
  // The source is read to its end before the map is touched. A read error therefore leaves the
  // previous object as it was, and readers never see a half-written one.
  base::StringWriter w;
  if (auto res = base::Copy(w, r); res.err) return res.err;
  std::lock_guard lock(mu_);
  objects_[key] = {std::move(w.str()), Now()};
  return Error();
}

Error MemoryStorage::CommitResumable(const Context&, const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(PartKey(key));
  if (it == objects_.end()) return base::Wrap("断点临时文件不存在", NotFound(PartKey(key)));
  // Moving the whole entry replaces an existing object and keeps the part's modification time. The
  // part is named before objects_[key] may insert, so this relies on a map whose insertions leave
  // existing references valid.
  objects_[key] = std::move(it->second);
  objects_.erase(PartKey(key));
  return Error();
}

Error MemoryStorage::DiscardResumable(const Context&, const std::string& key) {
  std::lock_guard lock(mu_);
  // The number of erased entries is ignored, which makes discarding a missing part succeed.
  objects_.erase(PartKey(key));
  return Error();
}

Result<int64_t> MemoryStorage::ResumableOffset(const Context&, const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(PartKey(key));
  // A missing part and an empty part both give 0, and in both cases the upload starts at the
  // beginning.
  return it == objects_.end() ? 0 : static_cast<int64_t>(it->second.data.size());
}

CountResult MemoryStorage::UploadResumable(const Context& ctx, const std::string& key,
                                           base::Reader& r, int64_t offset) {
  if (key.empty()) return {0, Error::New("memory: empty key")};
  const std::string part = PartKey(key);
  {
    std::lock_guard lock(mu_);
    // Indexing creates an empty part when none exists, so a part is present even if the first read
    // fails.
    auto& obj = objects_[part];
    int64_t current = static_cast<int64_t>(obj.data.size());
    // A part shorter than the offset would leave a gap, so it is dropped and counting restarts at
    // 0. A longer one is cut back: 9 stored bytes with offset 6 lose the last 3, and new data
    // follows byte 6.
    if (current < offset) {
      obj.data.clear();
      offset = 0;
    } else if (offset < current) {
      obj.data.resize(static_cast<size_t>(offset));
    }
    obj.mod_time = Now();
  }
  int64_t total = offset;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    // Checked before each read; bytes appended in earlier rounds stay in the part and are included
    // in the total.
    if (auto err = ctx.Err(); err) return {total, err};
    auto [n, err] = r.Read(std::span<char>(buf.data(), buf.size()));
    // Data is stored before the error is looked at because one read may return both its last bytes
    // and the end of input.
    if (n > 0) {
      std::lock_guard lock(mu_);
      // Looked up again in each round because the lock was released during the read, and a commit
      // or discard in between would have removed the entry.
      auto& obj = objects_[part];
      obj.data.append(buf.data(), n);
      obj.mod_time = Now();
      total += static_cast<int64_t>(n);
    }
    // End of input is the normal way out and becomes success; other errors are returned with the
    // count stored so far.
    if (err) return {total, base::Is(err, base::ErrEOF) ? Error() : err};
  }
}

CountResult MemoryStorage::PruneStaleParts(const Context&, const std::string& prefix,
                                           base::Time cutoff) {
  std::lock_guard lock(mu_);
  CountResult out;
  for (auto it = objects_.lower_bound(prefix); it != objects_.end();) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    const std::string& k = it->first;
    // The length test must come first: for a key shorter than the suffix the unsigned subtraction
    // would wrap around.
    bool is_part = k.size() >= storage::kPartSuffix.size() &&
                   k.compare(k.size() - storage::kPartSuffix.size(), std::string::npos,
                             storage::kPartSuffix) == 0;
    // A part dated exactly at the cutoff counts as stale. Erasing returns the next position, so
    // the loop advances only when it keeps an entry.
    if (is_part && !it->second.mod_time.After(cutoff)) {
      it = objects_.erase(it);
      ++out.n;
    } else {
      ++it;
    }
  }
  return out;
}

void MemoryStorage::Put(const std::string& key, std::string data) {
  std::lock_guard lock(mu_);
  objects_[key] = {std::move(data), Now()};
}

std::optional<std::string> MemoryStorage::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second.data;
}

Error MemoryStorage::SetModTime(const std::string& key, base::Time t) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return NotFound(key);
  it->second.mod_time = t;
  return Error();
}

std::vector<std::string> MemoryStorage::Keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [k, v] : objects_) keys.push_back(k);
  return keys;
}

// ---- MemoryMultipartBackend ----

MemoryMultipartBackend::MemoryMultipartBackend(std::shared_ptr<MemoryStorage> target)
    : target_(std::move(target)) {}

Result<std::string> MemoryMultipartBackend::CreateMultipart(const Context& ctx,
                                                            const std::string& key) {
  std::lock_guard lock(mu_);
  // The call is logged before the checks, so cancelled and failed attempts appear in Calls() too.
  // A cancelled context returns before the flag is read and leaves the planned failure for a later
  // call.
  calls_.push_back("create " + key);
  if (auto err = ctx.Err(); err) return base::Fail(err);
  if (fail_create_) {
    fail_create_ = false;
    return base::Fail("memory: create failed");
  }
  std::string id = fmt::format("upload-{}", next_id_++);
  uploads_[id].key = key;
  return id;
}

Result<std::vector<storage::MultipartPart>> MemoryMultipartBackend::ListParts(
    const Context& ctx, const std::string& key, const std::string& upload_id) {
  std::lock_guard lock(mu_);
  calls_.push_back("list " + upload_id);
  if (auto err = ctx.Err(); err) return base::Fail(err);
  if (fail_list_) {
    fail_list_ = false;
    return base::Fail("memory: list failed");
  }
  auto it = uploads_.find(upload_id);
  // The key must match the one given at creation; a known id under another key is answered like an
  // unknown id.
  if (it == uploads_.end() || it->second.key != key) return base::Fail("404 NoSuchUpload");
  std::vector<storage::MultipartPart> parts;
  for (const auto& [num, p] : it->second.parts) parts.push_back({num, p.first});
  return parts;
}

Result<std::string> MemoryMultipartBackend::UploadPart(const Context& ctx, const std::string& key,
                                                       const std::string& upload_id,
                                                       int part_number, base::SectionReader& body) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("part {}", part_number));
    sent_parts_.push_back(part_number);
    if (auto err = ctx.Err(); err) return base::Fail(err);
    // Erasing both tests for a planned failure and uses it up, so a retry of the same part gets
    // through.
    if (fail_parts_.erase(part_number) != 0) {
      return base::Fail(fmt::format("500 part {} failed", part_number));
    }
  }
  // The body is read without the lock, which lets parts upload in parallel. The upload is looked
  // up only afterwards because it may have been aborted in the meantime.
  base::StringWriter w;
  if (auto res = base::Copy(w, body); res.err) return base::Fail(res.err);
  if (static_cast<int64_t>(w.str().size()) != body.Size()) return base::Fail("short part body");
  std::lock_guard lock(mu_);
  auto it = uploads_.find(upload_id);
  if (it == uploads_.end() || it->second.key != key) return base::Fail("404 NoSuchUpload");
  // Part 2 with 5 bytes under upload-3 gets "upload-3-2-5", quotes included. The size is taken
  // here, before the next line moves the string away. Sending a number again replaces the stored
  // part.
  std::string etag = fmt::format("\"{}-{}-{}\"", upload_id, part_number, w.str().size());
  it->second.parts[part_number] = {etag, std::move(w.str())};
  return etag;
}

Error MemoryMultipartBackend::CompleteMultipart(const Context& ctx, const std::string& key,
                                                const std::string& upload_id,
                                                const std::vector<storage::MultipartPart>& parts) {
  std::string data;
  {
    std::lock_guard lock(mu_);
    calls_.push_back("complete " + upload_id);
    if (auto err = ctx.Err(); err) return err;
    if (fail_complete_) {
      fail_complete_ = false;
      return Error::New("memory: complete failed");
    }
    auto it = uploads_.find(upload_id);
    if (it == uploads_.end() || it->second.key != key) return Error::New("404 NoSuchUpload");
    if (parts.empty()) return Error::New("400 MalformedXML");
    // Starting at 0 refuses part numbers below 1, and the comparison refuses repeats and falling
    // order: 1, 3 passes, while 3, 1 stops at the second entry. Gaps are allowed.
    int last = 0;
    for (const auto& p : parts) {
      if (p.Number <= last) return Error::New("400 InvalidPartOrder");
      last = p.Number;
      auto stored = it->second.parts.find(p.Number);
      // A tag from an earlier upload of the part no longer matches if its size changed, so a stale
      // part list is refused.
      if (stored == it->second.parts.end() || stored->second.first != p.ETag) {
        return Error::New(fmt::format("400 InvalidPart {}", p.Number));
      }
      data += stored->second.second;
    }
    // Reached only after the whole list has passed, so a refused completion leaves the upload open
    // for another try.
    objects_[key] = data;
    uploads_.erase(it);
  }
  // Done after mu_ is released, so the target's lock is not taken while this one is held.
  if (target_) target_->Put(key, std::move(data));
  return Error();
}

Error MemoryMultipartBackend::AbortMultipart(const Context&, const std::string&,
                                             const std::string& upload_id) {
  std::lock_guard lock(mu_);
  calls_.push_back("abort " + upload_id);
  // An unknown id is no error, and the context is not consulted, so cleanup also works after a
  // cancelled upload.
  uploads_.erase(upload_id);
  return Error();
}

size_t MemoryMultipartBackend::OpenUploads() const {
  std::lock_guard lock(mu_);
  return uploads_.size();
}

void MemoryMultipartBackend::FailPartOnce(int part_number) {
  std::lock_guard lock(mu_);
  fail_parts_.insert(part_number);
}
void MemoryMultipartBackend::FailCreateOnce() {
  std::lock_guard lock(mu_);
  fail_create_ = true;
}
void MemoryMultipartBackend::FailListOnce() {
  std::lock_guard lock(mu_);
  fail_list_ = true;
}
void MemoryMultipartBackend::FailCompleteOnce() {
  std::lock_guard lock(mu_);
  fail_complete_ = true;
}

std::vector<std::string> MemoryMultipartBackend::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void MemoryMultipartBackend::ResetCalls() {
  std::lock_guard lock(mu_);
  // Clears the logs alone; open uploads, stored objects and planned failures stay in place.
  calls_.clear();
  sent_parts_.clear();
}

std::vector<int> MemoryMultipartBackend::SentParts() const {
  std::lock_guard lock(mu_);
  return sent_parts_;
}

std::optional<std::string> MemoryMultipartBackend::Object(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

std::map<int, std::string> MemoryMultipartBackend::StoredParts(const std::string& upload_id) const {
  std::lock_guard lock(mu_);
  std::map<int, std::string> out;
  auto it = uploads_.find(upload_id);
  // An unknown upload gives an empty map, the same answer as an upload that has no parts yet.
  if (it == uploads_.end()) return out;
  for (const auto& [num, p] : it->second.parts) out[num] = p.first;
  return out;
}

// ---- MemoryCheckpoint ----

Error MemoryCheckpoint::Clear(const Context&, const std::string& key) {
  std::lock_guard lock(mu_);
  // States are filed by key and size, so one key may have several entries, and they all go.
  for (auto it = states_.begin(); it != states_.end();) {
    if (it->first.first == key) {
      // This entry goes first because its key is read from the node that the next line destroys.
      written_.erase(it->first);
      it = states_.erase(it);
    } else {
      ++it;
    }
  }
  return Error();
}

Result<std::optional<storage::MultipartState>> MemoryCheckpoint::Load(const Context&,
                                                                      const std::string& key,
                                                                      int64_t size) {
  std::lock_guard lock(mu_);
  auto it = states_.find({key, size});
  // Finding no state is a successful result holding an empty optional, not an error.
  if (it == states_.end()) return std::optional<storage::MultipartState>();
  return std::optional<storage::MultipartState>(it->second);
}

Error MemoryCheckpoint::Save(const Context&, const storage::MultipartState& state) {
  std::lock_guard lock(mu_);
  states_[{state.Key, state.Size}] = state;
  // The rising number records which save came last, which FindPending uses to choose between
  // matches. Saving the same key and size again replaces the state and makes it the newest.
  written_[{state.Key, state.Size}] = ++seq_;
  saves_.push_back(state);
  return Error();
}

Result<std::optional<storage::MultipartState>> MemoryCheckpoint::FindPending(
    const Context&, const std::string& identity, const std::string& backend, int64_t size) {
  std::lock_guard lock(mu_);
  std::optional<storage::MultipartState> best;
  uint64_t best_seq = 0;
  // A blank identity returns nothing, since otherwise it would match states saved without an
  // identity.
  if (identity.find_first_not_of(" \t\r\n") == std::string::npos) return best;
  for (const auto& [k, st] : states_) {
    if (st.UploadID.empty() || st.Size != size || !EqualFold(st.Identity, identity) ||
        !EqualFold(st.Backend, backend)) {
      continue;
    }
    // Save and Clear change both maps together, so this finds an existing number. With matches
    // numbered 4 and 7, the state saved as 7 is returned.
    uint64_t seq = written_[k];
    if (!best || seq > best_seq) {
      best = st;
      best_seq = seq;
    }
  }
  return best;
}

std::vector<storage::MultipartState> MemoryCheckpoint::Saves() const {
  std::lock_guard lock(mu_);
  return saves_;
}

size_t MemoryCheckpoint::Count() const {
  std::lock_guard lock(mu_);
  return states_.size();
}

// ---- CountingStorage ----

Error CountingStorage::Download(const Context& ctx, const std::string& key, base::Writer& w) {
  downloads.push_back(key);
  if (key == broken_key) {
    // Half the content, rounded down, is written before the error, so the caller sees a transfer
    // broken midway: 5 bytes give 2. For a missing object nothing is written, but the call still
    // fails.
    auto data = Get(key).value_or("");
    (void)w.Write(std::span<const char>(data.data(), data.size() / 2));
    return Error::New(Type() + " get " + key + ": connection reset");
  }
  return MemoryStorage::Download(ctx, key, w);
}

ListResult CountingStorage::List(const Context& ctx, const std::string& prefix) {
  if (list_error) return {{}, list_error};
  return MemoryStorage::List(ctx, prefix);
}

}  // namespace brennix::storagetest
