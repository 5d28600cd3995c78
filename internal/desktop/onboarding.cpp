// The first-run wizard, the health report, the schedule suggestion and the transfer policy: calls
// forwarded to the backend (or the onboarding functions), the health report's export through a
// save dialog, and the merge-back after the backend-side setters.
#include "internal/desktop/onboarding.h"

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"
#include "internal/desktop/brand_logs.h"

namespace brennix::desktop {

app::OnboardingState App::GetOnboardingState() { return backend->GetOnboardingState(); }

// Makes no merge-back: the backend's status changes at once, while the editable copy keeps the old
// one until another call refreshes it.
base::Error App::SkipOnboarding() { return backend->SkipOnboarding(); }

base::Result<std::vector<onboarding::SQLInstanceCandidate>> App::DiscoverSQLInstances() {
  return backend->DiscoverSQLInstances();
}

// The page sends plain integers, with the duration in milliseconds. A negative figure means
// unknown, so -1 as the quota asks for advice without one.
onboarding::BackupPolicyRecommendation App::RecommendBackupPolicy(int64_t size_bytes,
                                                                  int64_t full_duration_ms,
                                                                  int64_t remaining_quota_mb) {
  return backend->RecommendBackupPolicy(size_bytes, full_duration_ms, remaining_quota_mb);
}

// Calls the onboarding function directly and only returns the schedule it builds; nothing is
// stored, so applying it is a separate step for the page.
base::Result<onboarding::EditableSchedule> App::BuildBackupSchedule(
    const std::string& full_mode, const std::string& full_time,
    const std::vector<std::string>& diff_times) {
  return onboarding::BuildSchedule(full_mode, full_time, diff_times);
}

// The page has no context to pass, so the checks run under the background one and this binding
// offers no way to cancel them.
onboarding::PreflightSummary App::RunOnboardingPreflight() {
  return backend->RunOnboardingPreflight(base::Context::Background());
}

base::Result<onboarding::VerificationResult> App::RunFirstBackupVerification() {
  // The backend returns a result and an error side by side. The error decides: when it is set, the
  // result is dropped and only the error reaches the page.
  auto [result, err] = backend->RunFirstBackupVerification(base::Context::Background());
  if (err) return base::Fail(err);
  return result;
}

// Copies each field into the desktop's own view type. A new policy field has to be added here, in
// TransferPolicyView and in its JSONFields, in the backend's key order, or the page's JSON no
// longer equals the backend's.
TransferPolicyView App::GetTransferPolicy() {
  const app::TransferPolicy p = backend->GetTransferPolicy();
  TransferPolicyView v;
  v.BandwidthLimitMbps = p.BandwidthLimitMbps;
  v.WindowStart = p.WindowStart;
  v.WindowEnd = p.WindowEnd;
  v.WindowEnforced = p.WindowEnforced;
  v.InWindow = p.InWindow;
  v.NextWindowAt = p.NextWindowAt;
  v.Summary = p.Summary;
  return v;
}

base::Error App::SetTransferPolicy(int64_t limit_mbps, const std::string& window_start,
                                   const std::string& window_end, bool enforced) {
  // A refused policy returns before the refresh, so the editable configuration stays exactly as it
  // was.
  if (auto err = backend->SetTransferPolicy(limit_mbps, window_start, window_end, enforced)) {
    return err;
  }
  // Brings the saved limit and window into the editable copy; unsaved edits of other fields
  // survive.
  refreshEditableConfigFromBackend();
  return {};
}

app::HealthOverview App::GetHealthOverview() { return backend->GetHealthOverview(); }

// Passes the period on unchanged, unlike the export dialog, which first reduces it to one of two
// values.
app::HealthReport App::GetHealthReport(const std::string& period) {
  return backend->GenerateHealthReport(period);
}

base::Result<app::AuditExportResult> App::ExportHealthReport(const std::string& period,
                                                             const std::string& path) {
  return backend->ExportHealthReport(period, path);
}

// Everything but "weekly" counts as daily, after trimming and ignoring case: " Weekly " gives the
// weekly report, "monthly" the daily one. Title, file name and content all follow from this one
// flag, so they cannot disagree.
base::Result<app::AuditExportResult> App::ExportHealthReportDialog(const std::string& period) {
  const bool weekly = base::ToLower(base::TrimSpace(period)) == "weekly";
  const std::string normalized = weekly ? "weekly" : "daily";
  const std::string title = weekly ? "数据保护周报" : "数据保护日报";

  shell::Shell* s = ctx.load();
  if (s == nullptr) return base::Fail(base::Error::New(kWindowNotReady));
  const std::string stamp = backend->LocalClock().Now().Local().Format("20060102-150405");
  shell::DialogOptions options;
  options.Title = "导出" + title;
  options.DefaultFilename = fmt::format("Brennix-{}-{}.md", title, stamp);
  options.Filters = {{"Markdown 文件 (*.md)", "*.md"}};
  auto chosen = s->SaveFileDialog(options);
  if (!chosen) return base::Fail(chosen.error());
  // An empty path is a cancelled dialog and gives an empty result without calling the backend, so
  // nothing is written.
  const std::string path = base::TrimSpace(*chosen);
  if (path.empty()) return app::AuditExportResult{};
  // Sends the normalized period, not the page's text, so that the content matches the title shown
  // in the dialog.
  return backend->ExportHealthReport(normalized, path);
}

app::PolicyReviewView App::GetPolicyReview() { return backend->GetPolicyReview(); }

// Applying changes the schedules of the sources in the backend's configuration, so the editable
// copy must be refreshed to show them. A refusal, as when no suggestion is pending, returns before
// that and refreshes nothing.
base::Result<app::PolicyReviewView> App::ApplyPolicyReview() {
  auto [view, err] = backend->ApplyPolicyReview();
  if (err) return base::Fail(err);
  refreshEditableConfigFromBackend();
  return view;
}

// Refreshes after each call that gives no error, even if the review was resolved before and the
// dismissal itself changed nothing.
base::Result<app::PolicyReviewView> App::DismissPolicyReview() {
  auto [view, err] = backend->DismissPolicyReview();
  if (err) return base::Fail(err);
  refreshEditableConfigFromBackend();
  return view;
}

// Registers the names the page calls by; a method left out here cannot be reached through this
// binder, however complete its code is.
void bindOnboarding(shell::Binder<App>& b) {
  b.Bind("GetOnboardingState", &App::GetOnboardingState);
  b.Bind("SkipOnboarding", &App::SkipOnboarding);
  b.Bind("DiscoverSQLInstances", &App::DiscoverSQLInstances);
  b.Bind("RecommendBackupPolicy", &App::RecommendBackupPolicy);
  b.Bind("BuildBackupSchedule", &App::BuildBackupSchedule);
  b.Bind("RunOnboardingPreflight", &App::RunOnboardingPreflight);
  b.Bind("RunFirstBackupVerification", &App::RunFirstBackupVerification);
  b.Bind("GetTransferPolicy", &App::GetTransferPolicy);
  b.Bind("SetTransferPolicy", &App::SetTransferPolicy);
  b.Bind("GetHealthOverview", &App::GetHealthOverview);
  b.Bind("GetHealthReport", &App::GetHealthReport);
  b.Bind("ExportHealthReport", &App::ExportHealthReport);
  b.Bind("ExportHealthReportDialog", &App::ExportHealthReportDialog);
  b.Bind("GetPolicyReview", &App::GetPolicyReview);
  b.Bind("ApplyPolicyReview", &App::ApplyPolicyReview);
  b.Bind("DismissPolicyReview", &App::DismissPolicyReview);
}

}  // namespace brennix::desktop
