#include "internal/app/hooks.h"

#include "internal/app/app.h"
#include "internal/client/fingerprint.h"
#include "internal/config/store.h"
#include "internal/platform/diskspace.h"
#include "internal/selfprotect/config_copy.h"

namespace brennix::app {

Hooks DefaultHooks() {
  Hooks h;
  // Tray and self-protection defaults are filled in as those parts are wired; until then the
  // tray calls do nothing and the service and autostart pass-throughs report that they are
  // unavailable.
  h.heartbeatStartedHook = [] {};
  h.heartbeatStoppedHook = [] {};
  h.configUpdateHook = [](const std::string& path, const config::ChangeFunc& change) {
    return config::Update(path, change);
  };
  h.reloadHook = [] {};
  h.onboardingFreeSpaceProbe = [](const std::string& path) { return platform::FreeSpace(path); };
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
