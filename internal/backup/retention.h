// Retention: the chain index of one storage's managed backups and the candidates for removal.
//
// SQL Server backups form chains of one full backup and the differential backups that depend on
// it; retention removes whole chains, oldest first, and never removes a full backup while one of
// its differentials stays. The pass itself is cleanup, after every run and on its own.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/backup/engine.h"
#include "internal/storage/storage.h"

namespace brennix::backup {

// One full backup and the differential backups that depend on it (oldest first).
struct sqlBackupChain {
  storage::StorageFile full;
  std::vector<storage::StorageFile> differentials;
};

// Key of a full backup -> its chain's differentials.
using BackupDependents = std::map<std::string, std::vector<storage::StorageFile>>;

struct SQLBackupChainIndex {
  // SQL identity -> its chains, in the order their fulls appear in the listing.
  std::map<std::string, std::vector<sqlBackupChain>> chains;
  BackupDependents dependents;
  // Keys with an SQL identity: every full, differential and log backup.
  std::set<std::string> indexed;
  // Differentials that found no full, in listing order.
  std::vector<storage::StorageFile> orphans;
  // SQL identity -> its log backups in listing order.
  std::map<std::string, std::vector<storage::StorageFile>> logs;
};

// Builds the index over a listing sorted oldest first. A tagged differential whose own identity
// has no full joins the newest untagged full of the same database.
SQLBackupChainIndex indexSQLBackupChains(const std::vector<storage::StorageFile>& files);

// Object key -> listed object; a key is entered at most once.
using CleanupCandidates = std::map<std::string, storage::StorageFile>;

void addCleanupCandidate(CleanupCandidates& candidates, const storage::StorageFile& file);
// The object, then every dependent recorded for its key.
void addCleanupCandidateWithDependencies(CleanupCandidates& candidates,
                                         const storage::StorageFile& file,
                                         const BackupDependents& dependents);
int64_t cleanupCandidateSize(const CleanupCandidates& candidates);

// The candidates oldest first, each full backup preceded by its own candidate differentials.
std::vector<storage::StorageFile> orderedCleanupCandidates(
    const std::vector<storage::StorageFile>& files, const CleanupCandidates& candidates,
    const BackupDependents& dependents);

// At most this many backups are deleted per storage per cleanup; the rest waits for the next.
inline constexpr size_t kCleanupBatchLimit = 10;

// The managed backups on s under the engine's prefix, oldest first (equal times by the stamp in
// the name, then by key).
Result<std::vector<storage::StorageFile>> listManagedBackupFiles(const Engine& e,
                                                                 const Context& ctx,
                                                                 storage::Storage& s);
// Targets a run found failing: its clean-up leaves them alone.
using FailedTargets = std::set<const storage::Storage*>;

// The retention pass over every storage of the engine, after the stale resumable parts are
// pruned. just_stored names the keys the current run stored: they are never removed by it.
// failed names the targets that failed the current run: a stalled target would hold the run
// up once more per call for nothing, so they are skipped (and said to be) until the next run.
void cleanup(const Engine& e, const Context& ctx, const std::set<std::string>& just_stored = {},
             const FailedTargets& failed = {});
// Deletes the first kCleanupBatchLimit files, each with its sidecar; a full backup only when
// every one of its dependents was deleted before it in the same call.
void deleteManagedFiles(const Engine& e, const Context& ctx, storage::Storage& s,
                        const std::vector<storage::StorageFile>& files,
                        const BackupDependents& dependents, const std::string& action);

}  // namespace brennix::backup
