// The backend's doors to the operating system, the tray and the platform: one record of
// replaceable functions, injected into New. DefaultHooks() holds the product's behaviour; tests
// replace single members. Each member is read where it is used, never cached elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sleep.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/config/store.h"
#include "internal/guard/monitor.h"
#include "internal/onboarding/onboarding.h"
#include "internal/platform/env.h"
#include "internal/storage/storage.h"
#include "internal/updater/updater.h"

namespace brennix::app {

class App;

using StorageList = std::vector<std::shared_ptr<storage::Storage>>;

struct Hooks {
  // Tray notices: toasts (title, message) of runs and update management, and the status word
  // around runs ("running", "idle", "error").
  std::function<void(const std::string& title, const std::string& message)> notifyHook;
  std::function<void(const std::string& status)> trayStatusHook;
  std::function<void(const std::string& version)> setUpdateAvailableHook;
  std::function<void()> clearUpdateAvailableHook;

  // Service registration: (own executable path, service name, display name).
  std::function<base::Error(const std::string& exe_path, const std::string& name,
                            const std::string& display_name)>
      installServiceHook;
  std::function<bool(const std::string& name)> isServiceInstalledHook;

  // The heartbeat loop: its start and end, and one beat (true when it succeeded).
  std::function<void()> heartbeatStartedHook;
  std::function<void()> heartbeatStoppedHook;
  std::function<bool(App& app, const base::Context& ctx)> heartbeatSender;

  // The file update used for the platform configuration snapshot.
  std::function<base::Result<config::Config>(const std::string& path,
                                             const config::ChangeFunc& change)>
      configUpdateHook;
  // Called by a reload after the file is read and before the scheduler stops.
  std::function<void()> reloadHook;

  // Onboarding preflight: the service queries and the free-space probe (bytes available at a
  // path; availableOnboardingBytes by default).
  std::function<bool(const std::string& name)> preflightServiceInstalledHook;
  std::function<bool(const std::string& name)> preflightServiceRunningHook;
  std::function<base::Result<int64_t>(const std::string& path)> preflightFreeSpaceHook;

  // Where the wizard's discovery looks for local SQL Server instances; this machine's registry
  // and services (onboarding::SystemInstanceSources) when null.
  std::shared_ptr<onboarding::InstanceSources> instanceSources;

  // Self-protection used by construction and the pass-throughs.
  std::function<base::Error(const std::string& path)> protectPathHook;
  std::function<base::Error(const std::string& name)> uninstallServiceHook;
  std::function<base::Error(const std::string& exe_path, const std::string& name)>
      enableAutoStartHook;
  std::function<base::Error(const std::string& name)> disableAutoStartHook;
  std::function<bool(const std::string& name)> isAutoStartEnabledHook;
  // The configuration copy in storage: (context, configuration path, storages, prefix). The
  // copy to storage reports its failures in the log only.
  std::function<void(const base::Context& ctx, const std::string& config_path,
                     const StorageList& storages, const std::string& prefix)>
      backupConfigHook;
  std::function<base::Error(const base::Context& ctx, const std::string& config_path,
                            const StorageList& storages, const std::string& prefix)>
      restoreConfigHook;

  // The device identity.
  std::function<base::Result<std::string>()> machineFingerprintHook;

  // Called on every storage backend built from a configured target (initStorages and
  // BuildStorage) before it is wrapped or handed out; the default does nothing. Tests point a
  // backend at a fake service here (service domain, HTTP client trusting a test CA).
  std::function<void(storage::Storage& backend)> storageBuiltHook;

  // Settings of the updater and of the guard's monitor, adjusted before either is built (a
  // test update key and roots, the installation's executable, shorter guard cycles); the
  // product's settings when null. The monitor reads `clock` below in any case.
  std::function<void(updater::UpdaterOptions& options)> updaterOptionsHook;
  std::function<void(guard::Options& options)> guardOptionsHook;

  // The file layer through which construction loads (and may rewrite) the configuration; the
  // system's when null. Tests fail its writes here.
  platform::Env* configEnv = nullptr;

  // The local clock behind the trusted clock and the names stamped with local time; the
  // system clock when null. Must outlive the App.
  const base::Clock* clock = nullptr;
  // How the scheduler, the queue, the backup window and the retries of queued runs wait: on
  // the system clock when null. It must belong to `clock` (base/sleep.h) and outlive the App.
  base::Sleeper* sleeper = nullptr;
};

// The product's hooks.
Hooks DefaultHooks();

}  // namespace brennix::app
