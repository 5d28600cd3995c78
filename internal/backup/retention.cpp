// Listing of the managed backups on one storage, and the clean-up pass after a run.
#include "internal/backup/retention.h"

#include <algorithm>

#include "internal/backup/engine_internal.h"
#include "internal/backup/names.h"
#include "internal/backup/sidecar.h"
#include "internal/backup/upload.h"
#include "internal/base/saturate.h"
#include "internal/logger/logger.h"

namespace brennix::backup {

using storage::StorageFile;

namespace {

constexpr const char* kCleanupAction = "已清理旧备份";
constexpr int kLocalFallbackChains = 3;
constexpr int kLocalFallbackDays = 7;

// What retention may take from one storage, and what it must leave.
struct StorageRetention {
  const Engine& engine;
  storage::Storage& target;
  const std::vector<StorageFile>& files;  // oldest first
  SQLBackupChainIndex index;
  CleanupCandidates candidates;
  // Keys the current run stored: removed by no rule.
  const std::set<std::string>& just_stored;
  // The newest chain of every identity and the newest backup without identity: what a restore
  // falls back on. The age limit and the quota never take them, so an age limit that the newest
  // full has outlived, or a quota smaller than the newest backup, cannot leave a storage with
  // nothing to restore.
  std::set<std::string> newest;
  std::vector<std::string> newest_heads;  // their fulls (and the newest identity-less backup)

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
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      if (index.indexed.count(it->Key) == 0) {
        newest.insert(it->Key);
        newest_heads.push_back(it->Key);
        break;
      }
    }
  }

  void CountRules(int retain_full, int retain_incr) {
    const size_t keep_full = static_cast<size_t>(retain_full);
    for (const auto& [identity, chains] : index.chains) {
      for (size_t i = 0; i + keep_full < chains.size(); ++i) {
        addCleanupCandidateWithDependencies(candidates, chains[i].full, index.dependents);
      }
    }
    if (retain_incr > 0) {
      const size_t keep_incr = static_cast<size_t>(retain_incr);
      for (const auto& [identity, chains] : index.chains) {
        for (const auto& chain : chains) {
          for (size_t i = 0; i + keep_incr < chain.differentials.size(); ++i) {
            addCleanupCandidate(candidates, chain.differentials[i]);
          }
        }
      }
    }
    std::vector<const StorageFile*> unindexed;
    for (const auto& f : files) {
      if (index.indexed.count(f.Key) == 0) unindexed.push_back(&f);
    }
    for (size_t i = 0; i + keep_full < unindexed.size(); ++i) {
      addCleanupCandidate(candidates, *unindexed[i]);
    }
    if (retain_incr > 0) {
      const size_t keep_incr = static_cast<size_t>(retain_incr);
      for (const auto& [identity, logs] : index.logs) {
        for (size_t i = 0; i + keep_incr < logs.size(); ++i)
          addCleanupCandidate(candidates, logs[i]);
      }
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

void cleanup(const Engine& e, const Context& ctx, const std::set<std::string>& just_stored) {
  const EngineSettings& settings = e.settings();
  pruneStaleResumableParts(e, ctx);
  for (const auto& target : settings.storages) {
    auto listed = listManagedBackupFiles(e, ctx, *target);
    if (!listed) {
      logger::Warn("清理失败，查询存储列表: %v", listed.error());
      continue;
    }
    StorageRetention r{e, *target, *listed, indexSQLBackupChains(*listed), {}, just_stored, {}, {}};
    r.MarkNewest();
    for (const auto& orphan : r.index.orphans) addCleanupCandidate(r.candidates, orphan);

    int retain_full = settings.retainFull;
    int max_age_days = 0;
    const storage::StorageRole role = storage::storageMetadata(*target).Role;
    if (role == storage::kRoleLocalFallback) {
      retain_full = kLocalFallbackChains;
      max_age_days = kLocalFallbackDays;
    }
    if (retain_full > 0) r.CountRules(retain_full, settings.retainIncr);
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
