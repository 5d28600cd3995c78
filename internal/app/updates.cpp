// Update management: the one updater of the process, manual and background checks, the
// installation, and the pending update of which the user is told once per version (toast, tray
// badge and the update callback), whether it was found by a check or announced by the heartbeat.
#include <fmt/format.h>

#include <chrono>

#include "internal/app/app.h"
#include "internal/base/strings.h"
#include "internal/base/version.h"
#include "internal/logger/logger.h"

namespace brennix::app {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kFirstUpdateCheck = 10s;
constexpr base::Duration kUpdateCheckInterval = 6h;
constexpr base::Duration kUpdateCheckTimeout = 45s;
constexpr const char* kNoUpdater = "updater not initialized";
// The updater names this program to the update server as this kind of client.
constexpr const char* kClientKind = "win10";

updater::UpdateResult NoUpdaterResult() {
  updater::UpdateResult r;
  r.OldVersion = std::string(base::kProgramVersion);
  r.Error = kNoUpdater;
  return r;
}

}  // namespace

updater::ReleaseInfo releaseInfoFromUpdateResult(const updater::UpdateResult& result) {
  updater::ReleaseInfo r;
  r.Version = result.NewVersion;
  r.URL = result.DownloadURL;
  r.SHA256 = result.SHA256;
  r.SignatureURL = result.SignatureURL;
  r.Changelog = result.Changelog;
  r.ForceUpdate = result.ForceUpdate;
  r.FileSize = result.FileSize;
  return r;
}

void App::initUpdater() {
  // Runs in New, before any task: the configuration is read directly. Later edits of the
  // address and channel take effect at the next start.
  updater::UpdaterOptions options;
  if (hooks_.updaterOptionsHook) hooks_.updaterOptionsHook(options);
  auto u = std::make_unique<updater::Updater>(
      updater::Updater::New(std::string(base::kProgramVersion), cfg.Updater.UpdateURL,
                            cfg.Updater.Channel, std::move(options)));
  u->SetFingerprint(machineID);
  u->SetClientKind(kClientKind);
  std::unique_lock lock(mu);
  updater = std::move(u);
}

const updater::Updater* App::currentUpdater() const {
  std::shared_lock lock(mu);
  return updater.get();
}

std::string App::GetVersion() const { return std::string(base::kProgramVersion); }

updater::UpdateResult App::CheckUpdate(const base::Context& op_ctx) {
  const updater::Updater* u = currentUpdater();
  if (u == nullptr) return NoUpdaterResult();
  updater::UpdateResult result = u->CheckOnly(op_ctx);
  if (result.HasUpdate) {
    // Recorded with the badge; the toast is left to the background check or the heartbeat.
    auto release = releaseInfoFromUpdateResult(result);
    applyPendingUpdate(&release, false);
  }
  return result;
}

updater::UpdateResult App::InstallUpdate(const base::Context& op_ctx) {
  const updater::Updater* u = currentUpdater();
  if (u == nullptr) return NoUpdaterResult();
  return u->Run(op_ctx);
}

std::optional<updater::ReleaseInfo> App::PendingUpdate() const {
  std::shared_lock lock(mu);
  return pendingUpdate;
}

bool App::applyPendingUpdate(const updater::ReleaseInfo* release, bool notice) {
  // The tray hooks run under the lock so that badge and pending update never disagree; they
  // only record state and never call back into the App.
  std::unique_lock lock(mu);
  const std::string version = release ? base::TrimSpace(release->Version) : std::string();
  if (!version.empty()) {
    // Only a newer release is worth telling; an older notice (a lagging heartbeat) would
    // otherwise offer a downgrade as an update.
    auto [order, valid] = updater::compareVersions(version, base::kProgramVersion);
    if (!valid || order < 0) {
      logger::Debug("忽略不高于当前版本的更新通知: 目标 %s，当前 %s", version,
                    base::kProgramVersion);
      return false;
    }
    if (order > 0) {
      updater::ReleaseInfo copy = *release;
      copy.Version = updater::normalizeVersion(version);
      pendingUpdate = copy;
      if (hooks_.setUpdateAvailableHook) hooks_.setUpdateAvailableHook(copy.Version);
      if (!notice || copy.Version == lastUpdateNoticeVersion) return false;
      lastUpdateNoticeVersion = copy.Version;
      return true;
    }
  }
  // No release, or the running version: nothing is pending any more.
  pendingUpdate.reset();
  if (hooks_.clearUpdateAvailableHook) hooks_.clearUpdateAvailableHook();
  return false;
}

void App::notifyPendingUpdate(const updater::ReleaseInfo& release) {
  if (!applyPendingUpdate(&release, true)) return;
  UpdateAvailableCallback fn;
  {
    std::shared_lock lock(mu);
    fn = onUpdateAvailable;
  }
  updater::ReleaseInfo copy = release;
  copy.Version = updater::normalizeVersion(release.Version);
  const bool urgent = copy.ForceUpdate || copy.Force;
  notifyTray("发现新版本",
             fmt::format(fmt::runtime(urgent ? "客户端 v{} 已发布，建议尽快打开 Brennix 完成升级。"
                                             : "客户端 v{} 已发布，打开 Brennix 后可立即更新。"),
                         copy.Version));
  if (fn) fn(copy);
  logger::Info("已提醒客户端新版本: %s", copy.Version);
}

void App::startUpdateChecker() {
  bool auto_check = false;
  {
    std::shared_lock lock(mu);
    auto_check = cfg.Updater.AutoCheck && updater != nullptr;
  }
  if (!auto_check) return;
  wg.Go([this] {
    // Each wait is measured from the end of the previous check, on the injected clock.
    std::stop_source ended;
    auto on_done = ctx.OnDone([&ended] { ended.request_stop(); });
    base::Duration wait = kFirstUpdateCheck;
    while (sleeper().SleepUntil(localClock().Now() + wait, ended.get_token())) {
      checkUpdateInBackground();
      wait = kUpdateCheckInterval;
    }
  });
  logger::Info("更新检查已启动 (首次 %v 后，间隔 %v)", base::FormatDuration(kFirstUpdateCheck),
               base::FormatDuration(kUpdateCheckInterval));
}

void App::checkUpdateInBackground() {
  const updater::Updater* u = currentUpdater();
  if (u == nullptr) return;
  auto [check_ctx, cancel_check] = base::WithTimeout(ctx, kUpdateCheckTimeout);
  updater::UpdateResult result = u->CheckOnly(check_ctx);
  cancel_check();
  if (!result.Error.empty()) {
    std::string address;
    {
      std::shared_lock lock(mu);
      address = cfg.Updater.UpdateURL;
    }
    logger::Debug("后台更新检查失败: %s",
                  formatPlatformEndpointError(address, base::Error::New(result.Error)));
    return;
  }
  if (result.HasUpdate) {
    logger::Info("更新检查发现新版本: %s", result.NewVersion);
    notifyPendingUpdate(releaseInfoFromUpdateResult(result));
    return;
  }
  logger::Info("更新检查完成: 当前已是最新版本 %s", base::kProgramVersion);
}

}  // namespace brennix::app
