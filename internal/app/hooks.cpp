#include "internal/app/hooks.h"

#include "internal/app/app.h"
#include "internal/client/fingerprint.h"
#include "internal/config/store.h"
#include "internal/selfprotect/config_copy.h"
#include "internal/selfprotect/system.h"
#include "internal/ui/tray/tray.h"

namespace brennix::app {

Hooks DefaultHooks() {
  Hooks h;
  // The tray only records state where it was never started (service and command line).
  h.notifyHook = [](const std::string& title, const std::string& message) {
    ui::tray::Notify(title, message);
  };
  h.setUpdateAvailableHook = [](const std::string& version) {
    ui::tray::SetUpdateAvailable(version);
  };
  h.clearUpdateAvailableHook = [] { ui::tray::ClearUpdateAvailable(); };
  h.trayStatusHook = [](const std::string& status) { ui::tray::SetStatus(status); };
  h.installServiceHook = [](const std::string& exe, const std::string& name,
                            const std::string& display) {
    return selfprotect::InstallService(exe, name, display);
  };
  h.isServiceInstalledHook = [](const std::string& name) {
    return selfprotect::IsServiceInstalled(name);
  };
  h.uninstallServiceHook = [](const std::string& name) {
    return selfprotect::UninstallService(name);
  };
  h.enableAutoStartHook = [](const std::string& exe, const std::string& name) {
    return selfprotect::EnableAutoStart(exe, name);
  };
  h.disableAutoStartHook = [](const std::string& name) {
    return selfprotect::DisableAutoStart(name);
  };
  h.isAutoStartEnabledHook = [](const std::string& name) {
    return selfprotect::IsAutoStartEnabled(name);
  };
  h.preflightServiceInstalledHook = h.isServiceInstalledHook;
  h.preflightServiceRunningHook = [](const std::string& name) {
    return selfprotect::IsServiceRunning(name);
  };
  h.protectPathHook = [](const std::string& path) { return selfprotect::ProtectPath(path); };
  h.heartbeatStartedHook = [] {};
  h.heartbeatStoppedHook = [] {};
  h.configUpdateHook = [](const std::string& path, const config::ChangeFunc& change) {
    return config::Update(path, change);
  };
  h.reloadHook = [] {};
  h.preflightFreeSpaceHook = [](const std::string& path) { return availableOnboardingBytes(path); };
  h.machineFingerprintHook = [] { return client::GetMachineFingerprint(); };
  h.backupConfigHook = [](const base::Context& ctx, const std::string& config_path,
                          const StorageList& storages, const std::string& prefix) {
    selfprotect::BackupConfig(ctx, config_path, storages, prefix);
  };
  h.restoreConfigHook = [](const base::Context& ctx, const std::string& config_path,
                           const StorageList& storages, const std::string& prefix) {
    return selfprotect::RestoreConfig(ctx, config_path, storages, prefix);
  };
  return h;
}

}  // namespace brennix::app
