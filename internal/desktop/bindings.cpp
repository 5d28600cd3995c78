/*
 * Registers the App's bound methods by passing one binder, made from the registry and the App,
 * through each area's bind function in turn.
 */
#include "internal/desktop/bindings.h"

namespace brennix::desktop {

void RegisterBindings(shell::Registry& registry, App& app) {
  shell::Binder<App> b(registry, app);
  bindConfig(b);
  bindBackup(b);
  bindRestore(b);
  bindWindow(b);
  bindSources(b);
  bindGuard(b);
  bindStorage(b);
  bindDashboard(b);
  bindBackups(b);
  bindPointInTime(b);
  bindBrandLogs(b);
  bindAlerts(b);
  bindOnboarding(b);
  bindProtection(b);
  bindKeys(b);
  bindSystem(b);
}

}  // namespace brennix::desktop
