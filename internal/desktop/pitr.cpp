// The point-in-time restore, the restore-target diagnosis and the integrity check for the page:
// each passes its arguments to the backend and its result or error back unchanged. A failed
// execution gives the page only its error.
#include "internal/desktop/pitr.h"

#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"

namespace brennix::desktop {

base::Result<std::vector<app::PointInTimeCandidate>> App::GetPointInTimeCandidates() {
  return backend->GetPointInTimeRestoreCandidates();
}

base::Result<app::PointInTimePreview> App::PreviewPointInTimeRestore(app::PointInTimeRequest req) {
  return backend->PreviewPointInTimeRestore(req);
}

base::Result<app::PointInTimeResult> App::ExecutePointInTimeRestore(app::PointInTimeRequest req) {
  auto [result, err] = backend->ExecutePointInTimeRestore(req);
  if (err) return base::Fail(err);
  return result;
}

base::Result<datasource::sqlserver::RestoreDiagnosis> App::DiagnoseRestoreTarget(
    app::PointInTimeRequest req) {
  return backend->DiagnoseRestoreTarget(req);
}

base::Result<datasource::sqlserver::IntegrityCheckSummary> App::CheckDatabaseIntegrity(
    std::string source_name, bool physical_only) {
  return backend->CheckDatabaseIntegrity(source_name, physical_only);
}

void bindPointInTime(shell::Binder<App>& b) {
  b.Bind("GetPointInTimeCandidates", &App::GetPointInTimeCandidates);
  b.Bind("PreviewPointInTimeRestore", &App::PreviewPointInTimeRestore);
  b.Bind("ExecutePointInTimeRestore", &App::ExecutePointInTimeRestore);
  b.Bind("DiagnoseRestoreTarget", &App::DiagnoseRestoreTarget);
  b.Bind("CheckDatabaseIntegrity", &App::CheckDatabaseIntegrity);
}

}  // namespace brennix::desktop
