// Texts shared by the page's views: sizes, durations and the run views.
#include <fmt/format.h>

#include "internal/base/error_cause.h"
#include "internal/desktop/app.h"

namespace brennix::desktop {

namespace {

// "2024-03-01 08:05:09" in the time's own zone.

}  // namespace

std::string formatDurationMS(int64_t ms) {
  if (ms <= 0) return "-";
  if (ms < 60000) return fmt::format("{:.1f} 秒", static_cast<double>(ms) / 1000.0);
  return fmt::format("{:.1f} 分钟", static_cast<double>(ms) / 60000.0);
}

std::string fmtSize(int64_t n) {
  constexpr int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  if (n < kKB) return fmt::format("{} B", n);
  if (n < kMB) return fmt::format("{:.1f} KB", static_cast<double>(n) / kKB);
  if (n >= kGB) return fmt::format("{:.1f} GB", static_cast<double>(n) / kGB);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / kMB);
}

std::vector<BackupRunView> backupRunViews(const std::vector<app::BackupRunResult>& results) {
  std::vector<BackupRunView> views;
  views.reserve(results.size());
  for (const auto& r : results) {
    BackupRunView v;
    v.SourceName = r.SourceName;
    v.SourceType = r.SourceType;
    v.BackupType = r.BackupType;
    v.Status = r.Status;
    v.SkipReason = r.SkipReason;
    // The page shows the cause in one sentence; the run logged the whole chain.
    if (!r.Error.empty())
      v.Error = base::ExplainError(r.cause ? r.cause : base::Error::New(r.Error)).text;
    v.Duration = formatDurationMS(r.DurationMS);
    v.FileCopies = r.FileCopies;
    v.TotalSize = fmtSize(r.TotalBytes);
    v.SkippedFiles = r.SkippedFiles;
    v.SkippedReason = r.SkippedReason;
    v.SkippedSamples = r.SkippedSamples;
    v.StorageTypes = r.StorageTypes;
    v.StartedAt = r.StartedAt.Format(kViewTimeLayout);
    v.CompletedAt = r.CompletedAt.Format(kViewTimeLayout);
    views.push_back(std::move(v));
  }
  return views;
}

}  // namespace brennix::desktop
