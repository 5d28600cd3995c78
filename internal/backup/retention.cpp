// Listing of the managed backups on one storage, and the clean-up pass after a run.
#include "internal/backup/retention.h"

#include <algorithm>
#include <map>

#include "internal/backup/engine_internal.h"
#include "internal/backup/names.h"
#include "internal/backup/sidecar.h"
#include "internal/backup/upload.h"
#include "internal/base/saturate.h"
#include "internal/base/strings.h"
#include "internal/logger/logger.h"

namespace brennix::backup {

using storage::StorageFile;

namespace {

constexpr const char* kCleanupAction = "已清理旧备份";
constexpr int kLocalFallbackChains = 3;
constexpr int kLocalFallbackDays = 7;

// The counts each identity is kept by: those of the configured source it belongs to, so that
// one source's run never prunes another source's backups to its own count.
class RetentionCounts {
 public:
  struct Counts {
    int full = 0;
    int incr = 0;
  };

  explicit RetentionCounts(const EngineSettings& s) {
    if (!s.sourceRetention) {
      fallback_ = {s.retainFull, s.retainIncr};
      return;
    }
    fallback_ = {s.baseRetainFull, s.baseRetainIncr};
    // Names are compared the way identities are read from them: in lower case. Where two
    // sources claim one identity, the first configured keeps it.
    for (const auto& src : *s.sourceRetention) {
      const Counts c{src.Full > 0 ? src.Full : fallback_.full,
                     src.Incr > 0 ? src.Incr : fallback_.incr};
      for (const auto& archive : src.Archives) identities_.emplace(base::ToLower(archive), c);
      const std::string tag = base::ToLower(src.SQLTag);
      if (tag.empty()) continue;
      if (src.Databases.empty()) tags_.emplace(tag, c);
      for (const auto& db : src.Databases) {
        identities_.emplace(base::ToLower(db) + std::string(1, '\0') + tag, c);
      }
    }
  }

  // An identity of no configured source (a removed source, a database no longer listed, an
  // untagged name, the pool of names without identity) keeps the engine's own counts.
  Counts For(const std::string& identity) const {
    if (auto it = identities_.find(identity); it != identities_.end()) return it->second;
    if (auto nul = identity.find('\0'); nul != std::string::npos) {
      if (auto it = tags_.find(identity.substr(nul + 1)); it != tags_.end()) return it->second;
    }
    return fallback_;
  }

 private:
  Counts fallback_;
  std::map<std::string, Counts> identities_;
  std::map<std::string, Counts> tags_;  // sources that back up every database of an instance
};

// The directory part ("<source>_<directory>_<path tag>") of a repeated directory archive of one
// run, stored encrypted as "..._full_<stamp>.zip-2.enc": its name has no identity of its own,
// yet it belongs with its directory rather than in the storage's common pool. Empty text for
// any other name.
std::string repeatedArchiveIdentity(const std::string& key) {
  std::string name = base::TrimSuffix(base::ToLower(KeyBaseName(key)), ".enc");
  const size_t dash = name.rfind('-');
  if (dash == std::string::npos || dash + 1 == name.size()) return "";
  for (size_t i = dash + 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return "";
  }
  name.resize(dash);
  if (!name.ends_with(".zip")) return "";
  const size_t marker = name.rfind("_full_");
  if (marker == std::string::npos || marker == 0) return "";
  return name.substr(0, marker);
}

// What retention may take from one storage, and what it must leave.
struct StorageRetention {
  const Engine& engine;
  storage::Storage& target;
  const std::vector<StorageFile>& files;  // oldest first
  SQLBackupChainIndex index;
  CleanupCandidates candidates;
  // Keys the current run stored: removed by no rule.
  const std::set<std::string>& just_stored;
  // The newest chain of every identity and the newest backup of every group without identity:
  // what a restore falls back on. The age limit and the quota never take them, so an age limit
  // that the newest full has outlived, or a quota smaller than the newest backup, cannot leave a
  // storage with nothing to restore.
  std::set<std::string> newest;
  std::vector<std::string> newest_heads;  // their fulls (and the newest identity-less backups)

  bool Protected(const std::string& key) const {
    return just_stored.count(key) > 0 || newest.count(key) > 0;
  }
  // Whether the age limit or the quota must leave f alone: it, or a backup that depends on it,
  // is protected.
  bool Blocked(const StorageFile& f) const {
    if (Protected(f.Key)) return true;
    auto it = index.dependents.find(f.Key);
    if (it == index.dependents.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const StorageFile& d) { return Protected(d.Key); });
  }

  void MarkNewest() {
    for (const auto& [identity, chains] : index.chains) {
      const auto& last = chains.back();
      newest.insert(last.full.Key);
      newest_heads.push_back(last.full.Key);
      for (const auto& d : last.differentials) newest.insert(d.Key);
    }
    // Names without an identity are kept in the same groups as the count rules keep them (a
    // directory's repeated archives, and one pool for the rest): the newest of every group.
    std::set<std::string> groups_seen;
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      if (index.indexed.count(it->Key) > 0) continue;
      if (!groups_seen.insert(repeatedArchiveIdentity(it->Key)).second) continue;
      newest.insert(it->Key);
      newest_heads.push_back(it->Key);
    }
  }

  // The count rules, each identity by the counts of its own source. full_override (the local
  // fallback's chains) replaces every full-chain count; the differential counts stay each
  // source's own.
  void CountRules(const RetentionCounts& counts, int full_override) {
    auto full_of = [full_override](const RetentionCounts::Counts& c) {
      return static_cast<size_t>(std::max(full_override > 0 ? full_override : c.full, 0));
    };
    for (const auto& [identity, chains] : index.chains) {
      const auto c = counts.For(identity);
      const size_t keep_full = full_of(c);
      if (keep_full == 0) continue;
      for (size_t i = 0; i + keep_full < chains.size(); ++i) {
        addCleanupCandidateWithDependencies(candidates, chains[i].full, index.dependents);
      }
      if (c.incr <= 0) continue;
      const size_t keep_incr = static_cast<size_t>(c.incr);
      for (const auto& chain : chains) {
        for (size_t i = 0; i + keep_incr < chain.differentials.size(); ++i) {
          addCleanupCandidate(candidates, chain.differentials[i]);
        }
      }
    }
    // Names without an identity: a directory's repeated archives count with their directory's
    // source, everything else in one pool per storage.
    std::map<std::string, std::vector<const StorageFile*>> unindexed;
    for (const auto& f : files) {
      if (index.indexed.count(f.Key) == 0) unindexed[repeatedArchiveIdentity(f.Key)].push_back(&f);
    }
    for (const auto& [group, list] : unindexed) {
      const size_t keep = full_of(counts.For(group));
      if (keep == 0) continue;
      for (size_t i = 0; i + keep < list.size(); ++i) addCleanupCandidate(candidates, *list[i]);
    }
    for (const auto& [identity, logs] : index.logs) {
      const auto c = counts.For(identity);
      if (full_of(c) == 0 || c.incr <= 0) continue;
      const size_t keep_incr = static_cast<size_t>(c.incr);
      for (size_t i = 0; i + keep_incr < logs.size(); ++i) addCleanupCandidate(candidates, logs[i]);
    }
  }

  void AgeRule(int days) {
    const std::string& prefix = engine.settings().prefix;
    base::Time cutoff = now(engine).Local().AddDate(0, 0, -days);
    for (const auto& f : files) {
      if (!backupFileTime(prefix, f).Before(cutoff)) continue;
      if (Blocked(f)) continue;
      addCleanupCandidateWithDependencies(candidates, f, index.dependents);
    }
    for (const auto& key : newest_heads) {
      auto it = std::find_if(files.begin(), files.end(),
                             [&](const StorageFile& f) { return f.Key == key; });
      if (it != files.end() && backupFileTime(prefix, *it).Before(cutoff)) {
        logger::Warn("最新备份已超过 %d 天，为保证可恢复仍予保留 [%s] %s", days, target.Type(),
                     key);
      }
    }
  }

  // Takes the protected keys back out of the candidates, and with them any full backup whose
  // differentials do not all go: a full is never removed ahead of what depends on it.
  void DropProtected() {
    for (const auto& key : just_stored) {
      if (candidates.erase(key) > 0) {
        logger::Info("保留本次刚上传的备份 [%s] %s", target.Type(), key);
      }
    }
    for (auto it = candidates.begin(); it != candidates.end();) {
      auto deps = index.dependents.find(it->first);
      bool whole = deps == index.dependents.end() ||
                   std::all_of(deps->second.begin(), deps->second.end(),
                               [&](const StorageFile& d) { return candidates.count(d.Key) > 0; });
      it = whole ? std::next(it) : candidates.erase(it);
    }
  }

  // What the candidates leave on the storage. Summed without wrapping: the sizes are the
  // storage's word and may be anything, and a saturated sum is still "over any quota".
  int64_t Remainder() const {
    int64_t sum = 0;
    for (const auto& f : files) {
      if (candidates.count(f.Key) == 0) {
        sum = base::SaturatingAdd(sum, std::max<int64_t>(f.Size, 0));
      }
    }
    return sum;
  }

  void QuotaRule(int64_t quota) {
    int64_t remainder = Remainder();
    for (const auto& f : files) {
      if (quota >= remainder) return;
      if (candidates.count(f.Key) > 0 || Blocked(f)) continue;
      addCleanupCandidateWithDependencies(candidates, f, index.dependents);
      remainder = Remainder();
    }
    if (quota < remainder) {
      logger::Warn("存储配额不足以保留最新备份 [%s]: 配额 %s，清理后仍占用 %s", target.Type(),
                   formatBytes(quota), formatBytes(remainder));
    }
  }
};

}  // namespace

SQLBackupChainIndex indexSQLBackupChains(const std::vector<StorageFile>& files) {
  SQLBackupChainIndex idx;
  for (const auto& f : files) {
    auto id = sqlBackupIdentity(f.Key);
    if (!id.ok) continue;
    if (id.kind == "full") {
      idx.chains[id.identity].push_back({f, {}});
      idx.indexed.insert(f.Key);
    } else if (id.kind == "differential") {
      auto it = idx.chains.find(id.identity);
      if (it == idx.chains.end()) {
        // A tagged differential whose own source has no full falls back on an untagged full of
        // the same database.
        auto nul = id.identity.find('\0');
        if (nul != std::string::npos) it = idx.chains.find(id.identity.substr(0, nul));
      }
      idx.indexed.insert(f.Key);
      if (it != idx.chains.end() && !it->second.empty()) {
        it->second.back().differentials.push_back(f);
      } else {
        idx.orphans.push_back(f);
      }
    } else if (id.kind == "log") {
      idx.logs[id.identity].push_back(f);
      idx.indexed.insert(f.Key);
    }
  }
  for (const auto& [identity, chains] : idx.chains) {
    for (const auto& chain : chains) idx.dependents[chain.full.Key] = chain.differentials;
  }
  return idx;
}

void addCleanupCandidate(CleanupCandidates& candidates, const StorageFile& file) {
  candidates.emplace(file.Key, file);
}

void addCleanupCandidateWithDependencies(CleanupCandidates& candidates, const StorageFile& file,
                                         const BackupDependents& dependents) {
  addCleanupCandidate(candidates, file);
  auto it = dependents.find(file.Key);
  if (it == dependents.end()) return;
  for (const auto& d : it->second) addCleanupCandidate(candidates, d);
}

int64_t cleanupCandidateSize(const CleanupCandidates& candidates) {
  int64_t sum = 0;
  for (const auto& [key, f] : candidates) {
    sum = base::SaturatingAdd(sum, std::max<int64_t>(f.Size, 0));
  }
  return sum;
}

std::vector<StorageFile> orderedCleanupCandidates(const std::vector<StorageFile>& files,
                                                  const CleanupCandidates& candidates,
                                                  const BackupDependents& dependents) {
  std::vector<StorageFile> out;
  std::set<std::string> placed;
  for (const auto& f : files) {
    if (candidates.count(f.Key) == 0) continue;
    if (auto it = dependents.find(f.Key); it != dependents.end()) {
      for (const auto& d : it->second) {
        auto c = candidates.find(d.Key);
        if (c != candidates.end() && placed.insert(d.Key).second) out.push_back(c->second);
      }
    }
    if (placed.insert(f.Key).second) out.push_back(f);
  }
  return out;
}

Result<std::vector<StorageFile>> listManagedBackupFiles(const Engine& e, const Context& ctx,
                                                        storage::Storage& s) {
  const std::string& prefix = e.settings().prefix;
  auto listed = s.List(ctx, prefix);
  if (listed.err) return base::Fail(listed.err);
  std::vector<StorageFile> files;
  for (auto& f : listed.files) {
    if (isBackupFile(e, f.Key)) files.push_back(std::move(f));
  }
  // Equal times are common where a target gives no modification time (every backup of a day
  // sits at midnight): the stamp in the name, then the key, keep a full ahead of the
  // differentials taken after it.
  struct Sorted {
    base::Time time;
    base::Time stamp;
    StorageFile file;
  };
  std::vector<Sorted> sorted;
  sorted.reserve(files.size());
  for (auto& f : files) {
    sorted.push_back({backupFileTime(prefix, f), BackupKeyTimestamp(f.Key), std::move(f)});
  }
  std::sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
    if (a.time != b.time) return a.time < b.time;
    if (a.stamp != b.stamp) return a.stamp < b.stamp;
    return a.file.Key < b.file.Key;
  });
  files.clear();
  for (auto& e : sorted) files.push_back(std::move(e.file));
  return files;
}

void cleanup(const Engine& e, const Context& ctx, const std::set<std::string>& just_stored,
             const FailedTargets& failed) {
  const EngineSettings& settings = e.settings();
  const RetentionCounts counts(settings);
  pruneStaleResumableParts(e, ctx, &failed);
  for (const auto& target : settings.storages) {
    if (failed.count(target.get()) > 0) {
      logger::Warn("清理跳过本次备份失败的存储 [%s]，下次备份后再清理", target->Type());
      continue;
    }
    auto listed = listManagedBackupFiles(e, ctx, *target);
    if (!listed) {
      logger::Warn("清理失败，查询存储列表: %v", listed.error());
      continue;
    }
    StorageRetention r{e, *target, *listed, indexSQLBackupChains(*listed), {}, just_stored, {}, {}};
    r.MarkNewest();
    for (const auto& orphan : r.index.orphans) addCleanupCandidate(r.candidates, orphan);

    int full_override = 0;
    int max_age_days = 0;
    const storage::StorageRole role = storage::storageMetadata(*target).Role;
    if (role == storage::kRoleLocalFallback) {
      full_override = kLocalFallbackChains;
      max_age_days = kLocalFallbackDays;
    }
    r.CountRules(counts, full_override);
    if (max_age_days > 0) r.AgeRule(max_age_days);
    r.DropProtected();
    if (settings.maxStorageBytes > 0 && role == storage::kRolePlatformManaged) {
      r.QuotaRule(settings.maxStorageBytes);
    }

    deleteManagedFiles(e, ctx, *target,
                       orderedCleanupCandidates(*listed, r.candidates, r.index.dependents),
                       r.index.dependents, kCleanupAction);
  }
}

void deleteManagedFiles(const Engine& e, const Context& ctx, storage::Storage& s,
                        const std::vector<StorageFile>& files, const BackupDependents& dependents,
                        const std::string& action) {
  if (files.empty()) return;
  const std::string type = s.Type();
  size_t n = files.size();
  if (n > kCleanupBatchLimit) {
    logger::Warn("清理分批执行 [%s]: 本次计划删除 %d 个备份，当前先处理 %d 个", type, n,
                 kCleanupBatchLimit);
    n = kCleanupBatchLimit;
  }
  std::set<std::string> deleted;
  for (size_t i = 0; i < n; ++i) {
    const std::string& key = files[i].Key;
    if (!isBackupFile(e, key)) {
      logger::Warn("清理跳过非受管备份文件 [%s]: %s", type, key);
      continue;
    }
    if (auto it = dependents.find(key); it != dependents.end()) {
      bool all_gone = std::all_of(it->second.begin(), it->second.end(),
                                  [&](const StorageFile& d) { return deleted.count(d.Key) > 0; });
      if (!all_gone) {
        logger::Warn("清理跳过全量备份 [%s] %s: 仍有差异备份未成功删除", type, key);
        continue;
      }
    }
    if (auto err = s.Delete(ctx, key); err) {
      logger::Warn("%s失败 [%s] %s: %v", action, type, key, err);
      continue;
    }
    deleted.insert(key);
    logger::Info("%s [%s]: %s", action, type, key);
    // The sidecar goes with its backup; a sidecar that is already gone changes nothing.
    (void)s.Delete(ctx, key + std::string(kSidecarSuffix));
  }
}

}  // namespace brennix::backup
