// The overview page's figures, computed live on every call from the storages and the editable
// configuration, and the backup queue's snapshot.
#include "internal/desktop/dashboard.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "internal/backup/names.h"
#include "internal/backup/queue_snapshot.h"
#include "internal/base/context.h"
#include "internal/base/strings.h"
#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"
#include "internal/logger/logger.h"

namespace brennix::desktop {

namespace {

using namespace std::chrono_literals;

// Storages are listed one after another and each gets its own 5 s, so three that do not answer can
// hold the page's call for about 15 s.
constexpr auto kDashboardListTimeout = 5s;
// "2006-01-02 15:04" of the full time text.
constexpr size_t kLastBackupTimeLength = 16;

}  // namespace

// The versions are compared as text, not ordered: whatever non-blank version differs from the
// running one gives a notice.
std::optional<UpdateNotice> App::updateNotice() {
  const std::optional<updater::ReleaseInfo> pending = backend->PendingUpdate();
  if (!pending) return std::nullopt;
  if (base::TrimSpace(pending->Version).empty() || pending->Version == backend->GetVersion()) {
    return std::nullopt;
  }
  UpdateNotice n;
  n.Version = pending->Version;
  n.Changelog = pending->Changelog;
  n.ForceUpdate = pending->ForceUpdate;
  n.FileSize = pending->FileSize;
  return n;
}

DashboardData App::GetDashboardData() {
  // One list and one configuration copy for the whole call: a reload meanwhile changes neither.
  const config::Config c = cfg();
  const app::StorageList storages = distinctStorages(c, cfgPath, backend->Storages());
  const std::string& prefix = c.Storage.Prefix;

  DashboardData d;
  int64_t total_size = 0;
  std::optional<base::Time> newest;
  std::set<std::string> counted;
  for (size_t i = 0; i < storages.size(); ++i) {
    const auto& s = storages[i];
    // An empty entry is skipped but keeps its place, so i stays the position that
    // storageDisplayName expects.
    if (!s) continue;
    auto [list_ctx, cancel] = base::WithTimeout(tasksCtx, kDashboardListTimeout);
    storage::ListResult listed = s->List(list_ctx, prefix);
    cancel();
    // Checked before the files are read, so a storage that fails adds nothing to the figures. The
    // others still count, and the page gets no error, only the log does.
    if (listed.err) {
      const std::string type = s->Type();
      std::string name = storageDisplayName(static_cast<int>(i), type);
      if (base::TrimSpace(name).empty()) name = type;
      logger::Warn("概览统计列举失败 [%s]: %v", name, listed.err);
      continue;
    }
    for (const auto& f : listed.files) {
      // Sidecars, stray files and keys outside the prefix stop here, before they can reach the
      // count, the size or the newest time.
      if (!backup::IsManagedBackupFile(prefix, f.Key)) continue;
      // One backup kept on two targets is still one backup.
      if (!counted.insert(f.Key).second) continue;
      ++d.TotalCount;
      total_size += f.Size;
      // A backup without a time is still counted above. For a key kept twice, only the first
      // storage's size and time are used.
      if (!f.ModTime.IsZero() && (!newest || f.ModTime.After(*newest))) newest = f.ModTime;
    }
  }

  // "2024-03-03 00:00:00" is cut to "2024-03-03 00:00".
  d.LastBackupTime =
      newest ? formatBeijingDateTime(*newest).substr(0, kLastBackupTimeLength) : "无";
  d.TotalSize = fmtSize(total_size);
  d.SourceCount = static_cast<int>(c.Source.Items.size());
  d.StorageCount = static_cast<int>(c.Storage.Targets.size());
  // In these modes storages need not come from the configured targets, so the merged list is
  // counted. Otherwise each configured target counts, even two on one folder.
  if (c.Storage.Mode == "platform" || c.Storage.Mode == "both") {
    d.StorageCount = static_cast<int>(storages.size());
  }
  d.Compress = c.Backup.Compress;
  d.Encrypt = c.Backup.Encrypt;
  d.Version = backend->GetVersion();
  d.SkipIfUnchanged = c.Backup.SkipIfUnchanged;
  d.StorageMode = c.Storage.Mode;
  d.StoragePlan = c.Storage.StoragePlan;
  d.StorageQuotaMB = c.Storage.QuotaMB;
  d.StorageUsedMB = c.Storage.StorageUsedMB;
  d.StorageExpires = c.Storage.StorageExpires;
  d.PlatformSync = currentPlatformSyncView();
  d.Update = updateNotice();
  return d;
}

shell::Json App::GetBackupQueueSnapshot() { return backup::ToJSON(backend->QueueSnapshot()); }

void bindDashboard(shell::Binder<App>& b) {
  b.Bind("GetDashboardData", &App::GetDashboardData);
  b.Bind("GetBackupQueueSnapshot", &App::GetBackupQueueSnapshot);
}

}  // namespace brennix::desktop
