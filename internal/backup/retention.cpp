// Listing of the managed backups on one storage, and the clean-up pass after a run.
#include <algorithm>

#include "internal/backup/engine.h"
#include "internal/backup/names.h"

namespace brennix::backup {

Result<std::vector<storage::StorageFile>> Engine::listManagedBackupFiles(
    const Context& ctx, storage::Storage& s) const {
  auto listed = s.List(ctx, s_.prefix);
  if (listed.err) return base::Fail(listed.err);
  std::vector<storage::StorageFile> files;
  for (auto& f : listed.files) {
    if (isBackupFile(f.Key)) files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(),
            [this](const storage::StorageFile& a, const storage::StorageFile& b) {
              return backupFileTime(s_.prefix, a).Before(backupFileTime(s_.prefix, b));
            });
  return files;
}

void Engine::cleanup(const Context& ctx) const {
  pruneStaleResumableParts(ctx);
  // The retention rules per storage (chains, counts, age and quota) come next.
}

}  // namespace brennix::backup
