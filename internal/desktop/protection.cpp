// The deletion of stored backups (the differentials a full backup carries, delete protection, the
// pending list, the immediate deletion), the restore drills and the object lock, as the page
// reaches them.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <set>

#include "internal/app/restore.h"
#include "internal/backup/names.h"
#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"
#include "internal/desktop/brand_logs.h"

namespace brennix::desktop {

// Answers the page's requests to delete backups, run restore drills and lock objects, mostly by
// passing them to the backend. Finding the differentials of a full backup is done here, and
// RequestDeleteBackup runs that search itself so that the pending entry names them. Setters change
// the backend first and then refresh the editable configuration, in that order, so that a refused
// change leaves the copy as it was. Immediate deletion accepts either a plain key or a JSON record
// that names one storage.
BackupDeleteImpact App::GetBackupDeleteImpact(const std::string& key) {
  BackupDeleteImpact impact;
  const std::string full_key = base::TrimSpace(key);
  if (full_key.empty() || !backup::IsManagedBackupFile(cfg().Storage.Prefix, full_key)) {
    return impact;
  }
  // The database is read from the file name, so a key that names none, such as an archive of
  // files, ends with an empty impact and no error.
  const std::string database = app::extractDBName(backup::KeyBaseName(full_key));
  if (database.empty()) return impact;

  // Every date folder of the database is searched: a differential may lie days after its base.
  const std::string prefix = app::fullBackupSearchPrefix(full_key);
  // The list holds this one full backup on purpose. The lookup below then tells whether it could
  // be the base at all; with every full backup in the list it would name only the newest suitable
  // one.
  std::vector<storage::StorageFile> only_full(1);
  only_full[0].Key = full_key;
  // The same key may lie on several storages but is reported once.
  std::set<std::string> seen;
  for (const auto& s : backend->Storages()) {
    auto listed = s->List(base::Context::Background(), prefix);
    if (listed.err) continue;
    for (const auto& f : listed.files) {
      const std::string name = backup::KeyBaseName(f.Key);
      if (!app::isSQLDifferentialBackupName(name)) continue;
      if (app::extractDBName(name) != database) continue;
      if (seen.contains(f.Key)) continue;
      // Any differential this full backup can still serve depends on it, even one taken after
      // a newer full backup.
      if (backup::LatestCompatibleSQLFull(only_full, f.Key, database) != full_key) continue;
      seen.insert(f.Key);
      impact.DependentDiffs.push_back(f.Key);
    }
  }
  // Keys arrive storage by storage, so sorting makes the result independent of the order of the
  // storages.
  std::sort(impact.DependentDiffs.begin(), impact.DependentDiffs.end());
  return impact;
}

DeleteProtectionStatusView App::GetDeleteProtectionStatus() {
  return backend->GetDeleteProtectionStatus();
}

base::Error App::SetDeleteProtection(bool enabled, int64_t retain_days) {
  if (auto err = backend->SetDeleteProtection(enabled, retain_days)) return err;
  // The page edits its own copy of the configuration. Without this step a later save from that
  // copy would bring the old protection settings back.
  refreshEditableConfigFromBackend();
  return {};
}

// With protection on, the entry is parked and carries the time of its deletion; with protection
// off the backup goes at once and deleteAfter is empty. The dependent keys are computed here, not
// taken from the page.
base::Result<app::PendingDeletion> App::RequestDeleteBackup(const std::string& key) {
  const BackupDeleteImpact impact = GetBackupDeleteImpact(key);
  auto [entry, err] = backend->RequestDeleteBackup(key, impact.DependentDiffs);
  if (err) return base::Fail(err);
  return entry;
}

base::Error App::CancelPendingDeletion(const std::string& key) {
  return backend->CancelPendingDeletion(key);
}

std::vector<std::string> App::ProcessPendingDeletions() {
  return backend->ProcessPendingDeletions(base::Context::Background());
}

base::Error App::DeleteBackup(const std::string& text) {
  const std::string prefix = cfg().Storage.Prefix;
  DeleteBackupInput input;
  const auto j = base::ParseJson<shell::Json>(text);
  // Text counts as a record only if it parses, is an object, converts without error and has a key.
  // Anything else is taken literally as a key, so {"key": ""} is refused below as an unmanaged
  // file name.
  const bool decoded = j && j->is_object() && !shell::FromJSON(*j, input) && !input.Key.empty();
  if (!decoded) {
    if (!backup::IsManagedBackupFile(prefix, text)) {
      return base::Error::New(fmt::format("拒绝删除非受管备份文件: {}", text));
    }
    // The backend reports only success or failure here, so the message can do no more than point
    // to the log.
    if (!backend->DeleteBackup(base::Context::Background(), text)) {
      return base::Error::New("删除失败，请查看日志");
    }
    return {};
  }

  if (!backup::IsManagedBackupFile(prefix, input.Key)) {
    return base::Error::New(fmt::format("拒绝删除非受管备份文件: {}", input.Key));
  }
  // One list serves both the range check and the access, so the index that was checked is the
  // index that is used.
  const app::StorageList list = backend->Storages();
  // With two storages only 0 and 1 pass; -1 and 5 are refused before the list is indexed.
  if (input.StorageIndex < 0 || input.StorageIndex >= static_cast<int64_t>(list.size())) {
    return base::Error::New("存储位置不存在");
  }
  // Only the object on that storage: no sidecar, no index, no audit.
  if (auto err = list[input.StorageIndex]->Delete(base::Context::Background(), input.Key)) {
    return base::Wrap("删除失败", err);
  }
  return {};
}

app::RestoreDrillSummary App::GetRestoreDrillSummary() { return backend->GetRestoreDrillSummary(); }

base::Error App::SetRestoreDrillConfig(bool enabled, const std::string& schedule,
                                       int64_t sample_size) {
  if (auto err = backend->SetRestoreDrillConfig(enabled, schedule, sample_size)) return err;
  refreshEditableConfigFromBackend();
  return {};
}

base::Result<app::RestoreDrillEntry> App::RunRestoreDrillNow() {
  return backend->RunRestoreDrillNow();
}

base::Result<app::RestoreDrillEntry> App::RunDeepRestoreDrillNow() {
  return backend->RunDeepRestoreDrillNow();
}

base::Result<app::AuditExportResult> App::ExportRestoreDrillReport(const std::string& path,
                                                                   const std::string& format) {
  return backend->ExportRestoreDrillReport(path, format);
}

// Checks the format before it looks for the window, so a wrong format is refused without opening a
// dialog.
base::Result<app::AuditExportResult> App::ExportRestoreDrillReportDialog(
    const std::string& format) {
  // " JSON " becomes "json" and an empty format means csv. The cleaned value then serves the file
  // name, the filter and the export alike.
  std::string f = base::ToLower(base::TrimSpace(format));
  if (f.empty()) f = "csv";
  if (f != "csv" && f != "json") return base::Fail("报告格式只支持 csv 或 json");
  // The shell pointer is null until startup has run. It is loaded once, so the check and the
  // dialog use the same value.
  shell::Shell* s = ctx.load();
  if (s == nullptr) return base::Fail(kWindowNotReady);
  shell::DialogOptions options;
  options.Title = "导出恢复演练报告";
  options.DefaultFilename =
      fmt::format("Brennix-恢复演练报告-{}.{}",
                  backend->LocalClock().Now().Local().Format("20060102-150405"), f);
  // For csv this gives the label "CSV 文件" with the pattern "*.csv".
  options.Filters = {{base::ToUpper(f) + " 文件", "*." + f}};
  auto chosen = s->SaveFileDialog(options);
  if (!chosen) return base::Fail(chosen.error());
  // A cancelled dialog yields an empty path. That is no error: the page gets an empty result and
  // nothing is written.
  if (base::TrimSpace(*chosen).empty()) return app::AuditExportResult{};
  return backend->ExportRestoreDrillReport(*chosen, f);
}

app::WORMStatus App::GetWORMStatus() { return backend->GetWORMStatus(); }

base::Error App::SetObjectLock(int64_t index, bool enabled, int64_t days) {
  // An index past the int range names no target; -1 lets the backend say so.
  const int i = index < 0 || index > INT_MAX ? -1 : static_cast<int>(index);
  // The range check on the int conversion happens above, so an index of 2^32 can't wrap round to
  // target 0 and lock the wrong one.
  if (auto err = backend->SetObjectLock(i, enabled, days)) return err;
  refreshEditableConfigFromBackend();
  return {};
}

// The strings are the names the page calls, so renaming a method leaves the page working as long
// as its string stays the same.
void bindProtection(shell::Binder<App>& b) {
  b.Bind("GetBackupDeleteImpact", &App::GetBackupDeleteImpact);
  b.Bind("GetDeleteProtectionStatus", &App::GetDeleteProtectionStatus);
  b.Bind("SetDeleteProtection", &App::SetDeleteProtection);
  b.Bind("RequestDeleteBackup", &App::RequestDeleteBackup);
  b.Bind("CancelPendingDeletion", &App::CancelPendingDeletion);
  b.Bind("ProcessPendingDeletions", &App::ProcessPendingDeletions);
  b.Bind("DeleteBackup", &App::DeleteBackup);
  b.Bind("GetRestoreDrillSummary", &App::GetRestoreDrillSummary);
  b.Bind("SetRestoreDrillConfig", &App::SetRestoreDrillConfig);
  b.Bind("RunRestoreDrillNow", &App::RunRestoreDrillNow);
  b.Bind("RunDeepRestoreDrillNow", &App::RunDeepRestoreDrillNow);
  b.Bind("ExportRestoreDrillReport", &App::ExportRestoreDrillReport);
  b.Bind("ExportRestoreDrillReportDialog", &App::ExportRestoreDrillReportDialog);
  b.Bind("GetWORMStatus", &App::GetWORMStatus);
  b.Bind("SetObjectLock", &App::SetObjectLock);
}

}  // namespace brennix::desktop
