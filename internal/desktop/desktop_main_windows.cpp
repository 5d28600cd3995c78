#include "internal/desktop/desktop_main.h"

#include <cstdlib>
#include <memory>

#include "internal/desktop/desktop_windows.h"
#include "internal/platform/files.h"
#include "internal/platform/host.h"
#include "internal/platform/instance.h"
#include "internal/shell/bridge.h"
#include "internal/ui/tray/tray.h"
#include "internal/ui/tray/win32/notify_backend.h"
#include "internal/updater/updater.h"

namespace brennix::desktop {

HostEnv WindowsHostEnv(const std::vector<std::string>& args, WindowsParts parts) {
  HostEnv env;
  env.args = args;
  // A windowed program: its standard error is the handle it was given, when it was given one.
  env.err = &platform::StandardError();
  auto show_error = parts.show_error;
  if (!show_error) show_error = [](const std::string& text) { shell::win32::ShowErrorBox(text); };
  env.show_error = show_error;
  if (!parts.window.show_error) parts.window.show_error = show_error;
  if (auto runtime = platform::RuntimeDir()) env.runtime_dir = *runtime;
  if (auto dir = platform::ExecutableDir()) env.exe_dir = *dir;

  // The bridge lives as long as the environment's closures; runApp stops it after the loop.
  auto bridge = std::make_shared<std::unique_ptr<shell::Bridge>>();
  env.serve = [bridge](shell::Registry& registry) -> base::Result<PageServer> {
    *bridge = std::make_unique<shell::Bridge>(registry);
    if (auto err = (*bridge)->Start(); err) return base::Fail(err);
    shell::Bridge* b = bridge->get();
    return PageServer{.URL = b->Origin() + "/",
                      .Token = b->Token(),
                      .Emit = [b](const std::string& name,
                                  const shell::Json& payload) { b->Emit(name, payload); },
                      .Stop = [b] { b->Stop(); }};
  };
  env.window = [window_env = parts.window, tray = parts.tray](
                   auto emit) -> base::Result<std::unique_ptr<shell::WindowLoop>> {
    // The icon runs its own message loop beside the window's.
    ui::tray::SetBackend(tray ? tray : ui::tray::win32::NewNotifyBackend());
    return std::unique_ptr<shell::WindowLoop>(
        new shell::win32::Window(std::move(emit), window_env));
  };
  return env;
}

int RunDesktop(const std::vector<std::string>& args) {
  HostEnv env = WindowsHostEnv(args, {});
  auto runtime = platform::RuntimeDir();
  if (!runtime) {
    env.show_error("启动单实例保护失败: " + runtime.error().message());
    return 1;
  }
  // Started by an update: the old process may still hold the instance for a moment. Its own
  // children must not inherit the mark.
  if (!platform::Getenv(updater::kRestartedByUpdateEnv).empty()) {
    env.restart_wait = kUpdateRestartWait;
    _putenv_s(updater::kRestartedByUpdateEnv, "");
  }
  return runApp(env);
}

}  // namespace brennix::desktop
