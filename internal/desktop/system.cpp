// The program version, update check and installation, the system service, start at logon and
// the configuration copy fetched back from storage, as the page reaches them.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/base/error_cause.h"
#include "internal/base/version.h"
#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"
#include "internal/logger/logger.h"

namespace brennix::desktop {

namespace {

using namespace std::chrono_literals;

// Long enough for the page to show the outcome before the process ends.
constexpr std::chrono::milliseconds kExitAfterInstall = 1200ms;

// The page shows one sentence with the cause a person can act on; the whole chain goes to the
// log.
UpdateCheckResult ViewOf(const updater::UpdateResult& r, std::string_view what) {
  UpdateCheckResult v;
  v.OldVersion = r.OldVersion;
  v.NewVersion = r.NewVersion;
  v.Changelog = r.Changelog;
  if (!r.Error.empty()) {
    logger::Warn("%s: %s", what, r.Error);
    v.Error = base::ExplainError(r.cause ? r.cause : base::Error::New(r.Error)).text;
  }
  return v;
}

}  // namespace

std::string App::GetAppVersion() { return std::string(base::kProgramVersion); }

std::string App::GetConfigNotice() { return backend->MovedConfigNotice(); }

UpdateCheckResult App::CheckUpdate() {
  const updater::UpdateResult r = backend->CheckUpdate(base::Context::Background());
  UpdateCheckResult v = ViewOf(r, "检查更新失败");
  v.HasUpdate = r.HasUpdate || !r.NewVersion.empty();
  return v;
}

UpdateCheckResult App::InstallUpdate() {
  // Two installations would share the download, the staging folder and the executable's backup.
  std::lock_guard lock(installUpdateMu);
  if (installedUpdate) return *installedUpdate;

  const updater::UpdateResult r = backend->InstallUpdate(base::Context::Background());
  UpdateCheckResult v = ViewOf(r, "安装更新失败");
  v.HasUpdate = r.Updated || r.HasUpdate || !r.NewVersion.empty();
  if (r.Updated && r.Error.empty()) {
    installedUpdate = v;
    // The installer or the new executable runs by now; this process makes way for it once the
    // page has had the result, without waiting for the shell's shutdown.
    goTask([this] {
      std::this_thread::sleep_for(kExitAfterInstall);
      if (shell::Shell* s = ctx.load()) s->Quit();
      if (exitProcess) {
        exitProcess(0);
      } else {
        std::fflush(nullptr);
        std::_Exit(0);
      }
    });
  }
  return v;
}

bool App::GetAutoStartEnabled() { return backend->IsAutoStart(kServiceName); }

base::Error App::SetAutoStart(bool enabled) { return backend->SetAutoStart(enabled, kServiceName); }

base::Error App::InstallService() {
  return backend->InstallAsService(kServiceName, kServiceDisplayName);
}

base::Error App::UninstallService() { return backend->UninstallAsService(kServiceName); }

bool App::IsServiceInstalled() { return backend->IsServiceInstalled(kServiceName); }

base::Error App::RestoreConfigFromCloud() { return backend->RestoreConfigFromCloud(); }

void bindSystem(shell::Binder<App>& b) {
  b.Bind("GetAppVersion", &App::GetAppVersion);
  b.Bind("GetConfigNotice", &App::GetConfigNotice);
  b.Bind("CheckUpdate", &App::CheckUpdate);
  b.Bind("InstallUpdate", &App::InstallUpdate);
  b.Bind("GetAutoStartEnabled", &App::GetAutoStartEnabled);
  b.Bind("SetAutoStart", &App::SetAutoStart);
  b.Bind("InstallService", &App::InstallService);
  b.Bind("UninstallService", &App::UninstallService);
  b.Bind("IsServiceInstalled", &App::IsServiceInstalled);
  b.Bind("RestoreConfigFromCloud", &App::RestoreConfigFromCloud);
}

}  // namespace brennix::desktop
