// The bound methods of the UI-bound App, registered in the method registry by area. An area's
// bind function registers its methods one line each and is called from RegisterBindings:
//
//   void bindRestore(shell::Binder<App>& b) {
//     b.Bind("PreviewRestoreBackup", &App::PreviewRestoreBackup);
//   }
#pragma once

#include "internal/desktop/app.h"
#include "internal/shell/registry.h"

namespace brennix::desktop {

// Every bound method of the App.
void RegisterBindings(shell::Registry& registry, App& app);

// ---- One per area, each in its area's file ----------------------------------------------------
void bindConfig(shell::Binder<App>& b);   // app.cpp
void bindBackup(shell::Binder<App>& b);   // backup.cpp
void bindRestore(shell::Binder<App>& b);  // restore.cpp
void bindWindow(shell::Binder<App>& b);   // host.cpp

void bindSources(shell::Binder<App>& b);  // sources.cpp
void bindGuard(shell::Binder<App>& b);    // guard.cpp

void bindStorage(shell::Binder<App>& b);      // storage.cpp
void bindDashboard(shell::Binder<App>& b);    // dashboard.cpp
void bindBackups(shell::Binder<App>& b);      // backups.cpp
void bindPointInTime(shell::Binder<App>& b);  // pitr.cpp

void bindBrandLogs(shell::Binder<App>& b);   // brand_logs.cpp
void bindAlerts(shell::Binder<App>& b);      // alerts.cpp
void bindOnboarding(shell::Binder<App>& b);  // onboarding.cpp

void bindProtection(shell::Binder<App>& b);  // protection.cpp
void bindKeys(shell::Binder<App>& b);        // keys.cpp
void bindSystem(shell::Binder<App>& b);      // system.cpp

}  // namespace brennix::desktop
