// The backup-source catalogue (which stored objects a person made and which the schedule made)
// and the immediate deletion of one stored backup.
//
// The catalogue lives in memory under mu; the file is written after mu is released. Every
// change takes a number under mu, and a copy is written only when no later copy has been, so
// two changes that save at once never leave the older copy on disk.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/app/app.h"
#include "internal/app/state_file.h"
#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/platform/files.h"

namespace brennix::app {

namespace {

constexpr platform::FileMode kCatalogueFileMode = 0600;

// The process-wide lock of the catalogue file.
std::mutex& CatalogueFileMutex() {
  // A static local is built on first use, in a thread-safe way, so no other static initialiser can
  // meet it unbuilt.
  static std::mutex mu;
  return mu;
}

// Separate from the catalogue's mutex, so work on one file does not hold up the other. The code
// here takes the two one after the other and never nests them.
std::mutex& NotLockedFileMutex() {
  static std::mutex mu;
  return mu;
}

// StateFile objects are made anew for each access; what ties them together is the shared mutex
// passed in here.
StateFile NotLockedFile(const std::string& path) {
  StateFileOptions options;
  options.parse_log_format = "未锁定备份记录解析失败，已另存: %v";
  return StateFile(path, kCatalogueFileMode, NotLockedFileMutex(), options);
}

// The record as read under held: key to reason; entries that are not texts are dropped.
std::map<std::string, std::string> ReadNotLocked(const StateFile& file, const StateLock& held) {
  // Stays empty when the text does not parse or is not an object, because nothing is added before
  // both checks pass. The caller sees no error, only an empty map.
  std::map<std::string, std::string> out;
  auto read = file.Read(held, [&](const std::string& data) -> base::Error {
    auto doc = base::ParseJson(data);
    if (!doc) return base::Wrap("不是有效的 JSON 对象", doc.error());
    if (!doc->is_object()) return base::Error::New("不是有效的 JSON 对象");
    for (const auto& [key, value] : doc->items()) {
      std::string k = normalizeBackupKey(key);
      if (!k.empty() && value.is_string()) out[k] = value.get<std::string>();
    }
    return {};
  });
  if (!read) logger::Debug("读取未锁定备份记录失败: %v", read.error());
  return out;
}

StateFile CatalogueFile(const std::string& path) {
  StateFileOptions options;
  options.parse_log_format = "备份来源索引解析失败，已另存: %v";
  return StateFile(path, kCatalogueFileMode, CatalogueFileMutex(), options);
}

}  // namespace

// Gives different spellings of one object the same key: " \daily\a.bak/ " becomes "daily/a.bak".
// Writers and lookups both go through it, or entries would be missed. Doubled slashes inside the
// key stay. An empty result means there is no usable key, and writers skip it.
std::string normalizeBackupKey(const std::string& key) {
  std::string k = base::ReplaceAll(base::TrimSpace(key), "\\", "/");
  return base::Trim(k, "/");
}

// An empty directory gives an empty path, which callers take as nothing to read or write. Joining
// it anyway would put the file in the working directory.
std::string backupSourceIndexPath(const std::string& data_dir) {
  std::string dir = base::TrimSpace(data_dir);
  if (dir.empty()) return "";
  return platform::JoinPath(dir, "backup_sources.json");
}

std::map<std::string, std::string> loadBackupSourceIndex(const std::string& data_dir) {
  std::map<std::string, std::string> index;
  const std::string path = backupSourceIndexPath(data_dir);
  if (path.empty()) return index;
  StateFile file = CatalogueFile(path);
  auto held = file.Lock();
  if (!held) {
    logger::Debug("读取备份来源索引失败: %v", held.error());
    return index;
  }
  auto read = file.Read(*held, [&](const std::string& data) -> base::Error {
    auto read_doc = base::ParseJson(data);
    if (!read_doc) return base::Wrap("不是有效的 JSON 对象", read_doc.error());
    const nlohmann::json& doc = *read_doc;
    if (!doc.is_object()) return base::Error::New("不是有效的 JSON 对象");
    // Filled apart from index and moved over at the end, so index changes only once the whole
    // document has been read.
    std::map<std::string, std::string> parsed;
    for (const auto& [key, value] : doc.items()) {
      std::string k = normalizeBackupKey(key);
      if (k.empty()) continue;
      // A value that is not text is treated as an empty trigger, so its key stays in the
      // catalogue. ReadNotLocked drops such entries instead.
      parsed[k] = backupSourceFromResult(value.is_string() ? value.get<std::string>() : "");
    }
    index = std::move(parsed);
    return {};
  });
  if (!read) logger::Debug("读取备份来源索引失败: %v", read.error());
  return index;
}

std::string notLockedBackupsPath(const std::string& data_dir) {
  std::string dir = base::TrimSpace(data_dir);
  if (dir.empty()) return "";
  return platform::JoinPath(dir, "not_locked_backups.json");
}

// Begins with a separator because it is meant to follow another text, and is empty when there is
// nothing to add.
std::string notLockedAuditText(const backup::BackupResult& result) {
  if (result.NotLocked.empty()) return "";
  std::vector<std::string> keys;
  for (const auto& n : result.NotLocked) keys.push_back(n.Key);
  return fmt::format("；{} 个备份未锁定（对象锁未生效，锁定期内仍可被删除）: {}", keys.size(),
                     base::Join(keys, "、"));
}

// Reads the file on every call; unlike the catalogue, this record has no copy in memory.
std::map<std::string, std::string> App::NotLockedBackups() const {
  const std::string path = notLockedBackupsPath(currentDataDir());
  if (path.empty()) return {};
  StateFile file = NotLockedFile(path);
  auto held = file.Lock();
  if (!held) {
    logger::Debug("读取未锁定备份记录失败: %v", held.error());
    return {};
  }
  return ReadNotLocked(file, *held);
}

// Merges entries into the stored record. An entry with an empty reason removes its key, which is
// how a deleted backup leaves the record.
void App::recordNotLockedBackups(const std::vector<backup::NotLockedBackup>& entries) {
  if (entries.empty()) return;
  const std::string path = notLockedBackupsPath(currentDataDir());
  if (path.empty()) return;
  StateFile file = NotLockedFile(path);
  // Held from the read through the write, so two merges at once cannot lose each other's entries.
  auto held = file.Lock();
  if (!held) {
    logger::Warn("记录未锁定备份失败: %v", held.error());
    return;
  }
  std::map<std::string, std::string> known = ReadNotLocked(file, *held);
  bool changed = false;
  for (const auto& e : entries) {
    std::string key = normalizeBackupKey(e.Key);
    if (key.empty()) continue;
    if (e.Reason.empty()) {
      changed |= known.erase(key) > 0;
    } else if (auto [it, inserted] = known.try_emplace(key, e.Reason); inserted) {
      changed = true;
    } else if (it->second != e.Reason) {
      it->second = e.Reason;
      changed = true;
    }
  }
  // Recording the same reasons again leaves the file untouched.
  if (!changed) return;
  nlohmann::json doc = nlohmann::json::object();
  for (auto& [k, v] : known) doc[k] = v;
  if (auto err = file.Write(EncodeStateJSON(doc))) logger::Warn("记录未锁定备份失败: %v", err);
}

// The app:: qualifier is needed: inside the class the plain name finds this member, not the free
// function.
void App::loadBackupSourceIndex() { backupSourceIndex = app::loadBackupSourceIndex(data_dir_); }

// Suppose changes 5 and 6 are both waiting to save. If 6 gets the file lock first, 5 then finds 6
// as the saved number and returns, leaving the newer catalogue on disk.
void App::saveBackupSourceIndexCopy(std::map<std::string, std::string> copy, uint64_t seq) {
  const std::string path = backupSourceIndexPath(currentDataDir());
  if (path.empty()) return;
  StateFile file = CatalogueFile(path);
  auto held = file.Lock();
  if (!held) {
    logger::Debug("创建备份来源索引目录失败: %v", held.error());
    return;
  }
  // Under the file's lock: a copy older than the one written last is stale.
  if (seq <= catalogue_saved_seq_) return;
  nlohmann::json doc = nlohmann::json::object();
  for (auto& [k, v] : copy) doc[k] = std::move(v);
  if (auto err = file.Write(EncodeStateJSON(doc))) {
    logger::Debug("保存备份来源索引失败: %v", err);
    return;
  }
  // Advanced only after a successful write, so a copy that never reached the disk is not counted
  // as saved.
  catalogue_saved_seq_ = seq;
}

void App::recordBackupSource(const backup::BackupResult* result, const std::string& trigger) {
  if (result == nullptr) return;
  // Comes before the catalogue work, which returns early when nothing changed there; the lock
  // state has to be recorded even then.
  recordNotLockedBackups(result->NotLocked);
  const std::string word = backupSourceFromResult(trigger);
  std::map<std::string, std::string> copy;
  uint64_t seq = 0;
  {
    std::unique_lock lock(mu);
    bool changed = false;
    for (const auto& f : result->Files) {
      std::string key = normalizeBackupKey(f.StorageKey);
      if (key.empty()) continue;
      auto [it, inserted] = backupSourceIndex.try_emplace(key, word);
      // A key already held under another word takes the new one, so the latest backup decides.
      if (inserted || it->second != word) {
        it->second = word;
        changed = true;
      }
    }
    if (!changed) return;
    // The copy and its number are taken under the same lock, so a higher number always means later
    // contents.
    copy = backupSourceIndex;
    seq = ++catalogue_seq_;
  }
  saveBackupSourceIndexCopy(std::move(copy), seq);
}

void App::removeKnownBackupFile(const std::string& key) {
  // Done for every key, including one the catalogue does not know and for which the function
  // returns below.
  recordNotLockedBackups({{key, ""}});
  std::map<std::string, std::string> copy;
  uint64_t seq = 0;
  {
    std::unique_lock lock(mu);
    if (backupSourceIndex.erase(normalizeBackupKey(key)) == 0) return;
    copy = backupSourceIndex;
    seq = ++catalogue_seq_;
  }
  saveBackupSourceIndexCopy(std::move(copy), seq);
}

// An unknown key gives an empty text.
std::string App::BackupSourceForKey(const std::string& key) const {
  std::shared_lock lock(mu);
  auto it = backupSourceIndex.find(normalizeBackupKey(key));
  return it == backupSourceIndex.end() ? std::string() : it->second;
}

std::vector<KnownBackupFile> App::KnownBackupFiles() const {
  std::shared_lock lock(mu);
  std::vector<KnownBackupFile> files;
  files.reserve(backupSourceIndex.size());
  // std::map orders its keys bytewise already.
  for (const auto& [k, v] : backupSourceIndex) files.push_back({k, v});
  return files;
}

// ---- Deletion -----------------------------------------------------------------------------------

bool App::DeleteBackup(const base::Context& op_ctx, const std::string& key) {
  // Copying the pointer keeps this engine alive through the deletion even if eng is replaced
  // meanwhile, and lets the slow storage call run without mu.
  std::shared_ptr<backup::Engine> engine;
  {
    std::shared_lock lock(mu);
    engine = eng;
  }
  base::Error err =
      engine ? engine->DeleteBackup(op_ctx, key) : base::Error::New("备份引擎未初始化");
  // On failure the catalogue keeps its entry, since the object may still exist.
  if (err) {
    logger::Error("删除备份失败: %v", err);
    RecordOperation("delete", key, "删除备份失败: " + err.message(), "failed");
    return false;
  }
  // Called with mu released, because it takes mu exclusively itself.
  removeKnownBackupFile(key);
  logger::Info("备份已删除: %s", key);
  RecordOperation("delete", key, "删除备份对象", "success");
  return true;
}

}  // namespace brennix::app
