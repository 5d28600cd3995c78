#include "internal/storage/checkpoint_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "pkg/hash/hash.h"

namespace brennix::storage {

namespace {

// Serialises Load, Save, Clear and FindPending of every store in the process.
std::mutex& StoreLock() {
  static std::mutex mu;
  return mu;
}

const base::Clock& ClockOr(const base::Clock* clock) {
  return clock != nullptr ? *clock : base::SystemClock();
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return platform::JoinPath(dir, name);
}

struct Entry {
  std::string name;
  std::string path;
};

// The names in dir in ascending order, or the listing's error (Is ErrNotExist when dir is
// missing).
Result<std::vector<Entry>> ListDir(const std::string& dir) {
  auto names = platform::ReadDirNames(dir);
  if (!names) return base::Fail(names.error());
  std::vector<Entry> out;
  for (auto& name : *names) {
    std::string path = JoinPath(dir, name);
    out.push_back({std::move(name), std::move(path)});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// A checkpoint candidate: not a folder, named "*.json". Gives its modification time when the
// file information can be read.
std::optional<base::Time> CandidateModTime(const Entry& e) {
  if (!e.name.ends_with(".json")) return std::nullopt;
  auto info = platform::Lstat(e.path);
  if (!info || info->IsDir()) return std::nullopt;
  return info->mod_time;
}

bool IsStale(base::Time mtime, base::Time now) { return now - mtime > kCheckpointMaxAge; }

}  // namespace

FileMultipartCheckpoint::FileMultipartCheckpoint(std::string dir, const base::Clock* clock)
    : dir_(std::move(dir)), clock_(clock) {}

std::shared_ptr<FileMultipartCheckpoint> NewFileMultipartCheckpoint(const std::string& data_dir,
                                                                    const base::Clock* clock) {
  std::string trimmed = base::TrimSpace(data_dir);
  if (trimmed.empty()) return nullptr;
  return std::make_shared<FileMultipartCheckpoint>(JoinPath(trimmed, "upload-checkpoints"), clock);
}

std::string FileMultipartCheckpoint::path(const std::string& key, int64_t size) const {
  std::string text = fmt::format("{}|{}", key, size);
  std::string name = base::HexEncode(hash::Sha256(text).substr(0, 16));
  return JoinPath(dir_, name + ".json");
}

Result<std::optional<MultipartState>> FileMultipartCheckpoint::Load(const Context&,
                                                                    const std::string& key,
                                                                    int64_t size) {
  std::lock_guard lock(StoreLock());
  const std::string file = path(key, size);
  auto data = platform::ReadFile(file);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return std::optional<MultipartState>();
    return base::Fail(data.error());
  }
  auto drop = [&]() -> Result<std::optional<MultipartState>> {
    (void)platform::Remove(file);
    return std::optional<MultipartState>();
  };
  auto state = DecodeMultipartState(*data);
  if (!state || state->Key != key || state->Size != size) return drop();
  if (auto info = platform::Stat(file); info && IsStale(info->mod_time, ClockOr(clock_).Now())) {
    return drop();
  }
  return std::optional<MultipartState>(std::move(*state));
}

Error FileMultipartCheckpoint::Save(const Context&, const MultipartState& state) {
  std::lock_guard lock(StoreLock());
  if (auto err = platform::MkdirAll(dir_, 0755); err) return err;
  // Written through a temporary file and a rename, so a crash never leaves half a checkpoint.
  return platform::WriteFileAtomic(path(state.Key, state.Size), EncodeMultipartState(state) + "\n",
                                   0640);
}

Error FileMultipartCheckpoint::Clear(const Context&, const std::string& key) {
  std::lock_guard lock(StoreLock());
  auto entries = ListDir(dir_);
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist)) return Error();
    return entries.error();
  }
  for (const auto& e : *entries) {
    if (!CandidateModTime(e)) continue;
    auto data = platform::ReadFile(e.path);
    if (!data) continue;
    auto state = DecodeMultipartState(*data);
    if (!state || state->Key != key) continue;
    if (auto err = platform::Remove(e.path); err) {
      logger::Debug("清理上传断点失败 %s: %v", e.path, err);
    }
  }
  return Error();
}

Result<std::optional<MultipartState>> FileMultipartCheckpoint::FindPending(
    const Context&, const std::string& identity, const std::string& backend, int64_t size) {
  std::optional<MultipartState> best;
  if (base::TrimSpace(identity).empty()) return best;
  std::lock_guard lock(StoreLock());
  auto entries = ListDir(dir_);
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist)) return best;
    return base::Fail(entries.error());
  }
  const base::Time now = ClockOr(clock_).Now();
  base::Time best_time;
  for (const auto& e : *entries) {
    auto mtime = CandidateModTime(e);
    if (!mtime || IsStale(*mtime, now)) continue;
    auto data = platform::ReadFile(e.path);
    if (!data) continue;
    auto state = DecodeMultipartState(*data);
    if (!state) continue;
    if (state->UploadID.empty() || state->Size != size ||
        !base::EqualFold(state->Identity, identity) || !base::EqualFold(state->Backend, backend)) {
      continue;
    }
    // On equal times the first in name order stays.
    if (!best || mtime->After(best_time)) {
      best = std::move(*state);
      best_time = *mtime;
    }
  }
  return best;
}

void PruneMultipartCheckpoints(const std::string& data_dir, const base::Clock& clock) {
  auto store = NewFileMultipartCheckpoint(data_dir);
  if (!store) return;
  auto entries = ListDir(store->dir());
  if (!entries) return;
  const base::Time cutoff = clock.Now() - kCheckpointMaxAge;
  for (const auto& e : *entries) {
    auto mtime = CandidateModTime(e);
    if (!mtime || !mtime->Before(cutoff)) continue;
    if (auto err = platform::Remove(e.path); err) {
      logger::Debug("清理过期上传断点失败 %s: %v", e.name, err);
    }
  }
}

}  // namespace brennix::storage
