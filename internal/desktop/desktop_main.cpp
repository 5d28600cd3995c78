#include "internal/desktop/desktop_main.h"

#include <cstdlib>
#include <iostream>
#include <memory>

#include "internal/desktop/host.h"
#include "internal/platform/files.h"
#include "internal/platform/host.h"
#include "internal/platform/instance.h"
#include "internal/shell/bridge.h"
#include "internal/shell/gtk/window.h"
#include "internal/ui/tray/gtk/desktop_backend.h"
#include "internal/ui/tray/tray.h"
#include "internal/updater/updater.h"

namespace brennix::desktop {

namespace {

constexpr char kErrorCaption[] = "Brennix 启动错误";

}  // namespace

int RunDesktop(const std::vector<std::string>& args) {
  HostEnv env;
  env.args = args;
  env.err = &std::cerr;
  env.show_error = [](const std::string& text) { shell::gtk::ShowErrorBox(kErrorCaption, text); };
  // Without a display there is no window to run: say so before anything is read or started.
  if (auto err = shell::gtk::InitDisplay(); err) {
    std::cerr << "GUI 运行失败: " << err.message() << "\n";
    return 1;
  }
  auto runtime = platform::RuntimeDir();
  if (!runtime) {
    env.show_error("启动单实例保护失败: " + runtime.error().message());
    return 1;
  }
  env.runtime_dir = *runtime;
  if (auto dir = platform::ExecutableDir()) env.exe_dir = *dir;
  // Started by an update: the old process may still hold the lock for a moment. Its own
  // children must not inherit the mark.
  if (!platform::Getenv(updater::kRestartedByUpdateEnv).empty()) {
    env.restart_wait = kUpdateRestartWait;
    (void)platform::Unsetenv(updater::kRestartedByUpdateEnv);
  }

  std::unique_ptr<shell::Bridge> bridge;
  env.serve = [&](shell::Registry& registry) -> base::Result<PageServer> {
    bridge = std::make_unique<shell::Bridge>(registry);
    if (auto err = bridge->Start(); err) return base::Fail(err);
    shell::Bridge* b = bridge.get();
    return PageServer{.URL = b->Origin() + "/",
                      .Token = b->Token(),
                      .Emit = [b](const std::string& name,
                                  const shell::Json& payload) { b->Emit(name, payload); },
                      .Stop = [b] { b->Stop(); }};
  };
  env.window = [](auto emit) -> base::Result<std::unique_ptr<shell::WindowLoop>> {
    // The icon lives on the window's own main loop.
    ui::tray::SetBackend(ui::tray::gtk::NewDesktopBackend(ui::tray::gtk::LoopOwner::kHost));
    return std::unique_ptr<shell::WindowLoop>(new shell::gtk::Window(std::move(emit)));
  };
  return runApp(env);
}

}  // namespace brennix::desktop
