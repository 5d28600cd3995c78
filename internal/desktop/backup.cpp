// Manual runs started from the page and the events pushed to it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"

namespace brennix::desktop {

namespace {

// A manual run's deadline.
constexpr std::chrono::hours kManualRunTimeout{24};

struct RunTexts {
  const char* running;
  const char* started;
  const char* skipped;
  const char* done;
};
constexpr RunTexts kFullTexts{"全量备份进行中...", "全量备份已启动", "全量备份已跳过",
                              "全量备份完成"};
constexpr RunTexts kIncrementalTexts{"增量备份进行中...", "增量备份已启动", "增量备份已跳过",
                                     "增量备份完成"};

// The percentage with its fraction cut off; a value that is no number (a report over zero
// bytes) counts as 0 rather than an undefined conversion.
int64_t WholePercent(double p) {
  if (!std::isfinite(p)) return 0;
  return static_cast<int64_t>(std::clamp(std::trunc(p), -1e15, 1e15));
}

shell::Json StatusEvent(const std::string& status, const std::string& message) {
  return shell::Json{{"status", status}, {"message", message}};
}

// The final event of a manual run: the first failure, else all skipped, else done.
shell::Json FinalStatusEvent(const std::vector<BackupRunView>& runs, bool incremental) {
  const RunTexts& texts = incremental ? kIncrementalTexts : kFullTexts;
  shell::Json event;
  for (const auto& r : runs) {
    if (!r.Error.empty()) {
      event = StatusEvent("error", "备份失败: " + r.Error);
      break;
    }
  }
  if (event.is_null()) {
    bool all_skipped = !runs.empty();
    for (const auto& r : runs) all_skipped = all_skipped && r.Status == "skipped";
    if (all_skipped) {
      std::string message = texts.skipped;
      if (!incremental) {
        for (const auto& r : runs) {
          if (!r.SkipReason.empty()) {
            message = r.SkipReason;
            break;
          }
        }
      }
      event = StatusEvent("skipped", message);
    } else {
      event = StatusEvent("done", texts.done);
    }
  }
  event["runs"] = shell::ToJSON(runs);
  return event;
}

}  // namespace

std::string App::BackupNow() {
  emit(kEventBackupStatus, StatusEvent("running", kFullTexts.running));
  goTask([this] { runManualBackup(false); });
  return kFullTexts.started;
}

std::string App::BackupIncremental() {
  emit(kEventBackupStatus, StatusEvent("running", kIncrementalTexts.running));
  goTask([this] { runManualBackup(true); });
  return kIncrementalTexts.started;
}

std::optional<std::vector<BackupRunView>> App::GetLastBackupRuns() {
  std::lock_guard lock(lastBackupRunsMu);
  if (!lastBackupRunsSet) return std::nullopt;
  return lastBackupRuns;
}

void App::runManualBackup(bool incremental) {
  // Its own deadline under the App's task context, so that the App never waits a day for it
  // when it is destroyed.
  auto [run_ctx, cancel] = base::WithTimeout(tasksCtx, kManualRunTimeout);
  auto results = incremental ? backend->BackupIncrementalDetailed(run_ctx)
                             : backend->BackupNowDetailed(run_ctx);
  auto views = backupRunViews(results);
  {
    std::lock_guard lock(lastBackupRunsMu);
    lastBackupRuns = views;
    lastBackupRunsSet = true;
  }
  emit(kEventBackupStatus, FinalStatusEvent(views, incremental));
  cancel();
}

// ---- Callbacks of the backend ---------------------------------------------------------------

void App::registerBackendCallbacks() {
  backend->SetOnProgress([this](const backup::ProgressInfo& info) { onProgress(info); });
  backend->SetOnBackupStatus([this](const std::string& status, const std::string& message) {
    onBackupStatus(status, message);
  });
  backend->SetOnUpdateAvailable(
      [this](const updater::ReleaseInfo& release) { onUpdateAvailable(release); });
}

void App::onProgress(const backup::ProgressInfo& info) {
  // Exactly these keys: the total byte count is not sent.
  emit(kEventBackupProgress, shell::Json{{"phase", info.Phase},
                                         {"fileName", info.FileName},
                                         {"current", info.Current},
                                         {"total", info.Total},
                                         {"percentage", WholePercent(info.Percentage)},
                                         {"bytesDone", info.BytesDone}});
}

void App::onBackupStatus(const std::string& status, const std::string& message) {
  emit(kEventBackupStatus, StatusEvent(status, message));
}

void App::onUpdateAvailable(const updater::ReleaseInfo& release) {
  UpdateNotice notice;
  notice.Version = release.Version;
  notice.Changelog = release.Changelog;
  notice.ForceUpdate = release.ForceUpdate;
  notice.FileSize = release.FileSize;
  forceShowWindow();
  emit(kEventUpdateAvailable, shell::Codec<UpdateNotice>::Encode(notice));
}

void bindBackup(shell::Binder<App>& b) {
  b.Bind("BackupNow", &App::BackupNow);
  b.Bind("BackupIncremental", &App::BackupIncremental);
  b.Bind("GetLastBackupRuns", &App::GetLastBackupRuns);
}

}  // namespace brennix::desktop
