#include "internal/desktop/desktop_main.h"

#include <dlfcn.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "internal/base/version.h"
#include "internal/desktop/gtk_parts.h"
#include "internal/desktop/host.h"
#include "internal/platform/files.h"
#include "internal/platform/host.h"
#include "internal/platform/instance.h"
#include "internal/ui/tray/tray.h"
#include "internal/updater/updater.h"

namespace brennix::desktop {

namespace {

constexpr char kErrorCaption[] = "Brennix 启动错误";

base::Result<const GtkParts*> LoadOnce(const std::string& dir) {
  const std::string path = platform::JoinPath(dir, kGtkModuleName);
  // Everything bound now: a library missing underneath shows here, not halfway through a call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return base::Fail(
        base::Error::New("桌面组件未安装（需要 " + path +
                         " 及其依赖的 GTK 与 WebKitGTK 库）: " + (why != nullptr ? why : "")));
  }
  auto entry = reinterpret_cast<GtkPartsEntry>(dlsym(handle, kGtkModuleEntry));
  const GtkParts* parts = entry != nullptr ? entry() : nullptr;
  if (parts == nullptr || parts->Version != kGtkPartsVersion || parts->ProgramVersion == nullptr ||
      parts->ProgramVersion != base::kProgramVersion) {
    // Not ours, or from another build: never called, and never unloaded either, since its
    // initialisers have run.
    return base::Fail(base::Error::New("桌面组件与程序版本不符: " + path));
  }
  return parts;
}

}  // namespace

base::Result<const GtkParts*> LoadGtkParts(const std::string& dir) {
  static const base::Result<const GtkParts*> loaded = LoadOnce(dir);
  return loaded;
}

int RunDesktop(const std::vector<std::string>& args) {
  HostEnv env;
  env.args = args;
  env.err = &std::cerr;
  // The window's libraries come with the desktop module, loaded only here.
  auto exe_dir = platform::ExecutableDir();
  base::Result<const GtkParts*> loaded =
      exe_dir ? LoadGtkParts(*exe_dir) : base::Result<const GtkParts*>(base::Fail(exe_dir.error()));
  if (!loaded) {
    std::cerr << "GUI 运行失败: " << loaded.error().message() << "\n";
    return 1;
  }
  const GtkParts* gtk = *loaded;
  env.show_error = [gtk](const std::string& text) { gtk->ShowErrorBox(kErrorCaption, text); };
  // Without a display there is no window to run: say so before anything is read or started.
  if (auto err = gtk->InitDisplay(); err) {
    std::cerr << "GUI 运行失败: " << err.message() << "\n";
    return 1;
  }
  auto runtime = platform::RuntimeDir();
  if (!runtime) {
    env.show_error("启动单实例保护失败: " + runtime.error().message());
    return 1;
  }
  env.runtime_dir = *runtime;
  env.exe_dir = *exe_dir;
  // Started by an update: the old process may still hold the lock for a moment. Its own
  // children must not inherit the mark.
  if (!platform::Getenv(updater::kRestartedByUpdateEnv).empty()) {
    env.restart_wait = kUpdateRestartWait;
    (void)platform::Unsetenv(updater::kRestartedByUpdateEnv);
  }

  // The bridge comes from the module too; it is kept until the window mode ends.
  std::shared_ptr<void> bridge;
  env.serve = [&](shell::Registry& registry) -> base::Result<PageServer> {
    auto served = gtk->ServePage(registry);
    if (!served) return base::Fail(served.error());
    bridge = std::move(served->Owner);
    return PageServer{.URL = served->Origin + "/",
                      .Token = std::move(served->Token),
                      .Emit = std::move(served->Emit),
                      .Stop = std::move(served->Stop)};
  };
  env.window = [gtk](auto emit) -> base::Result<std::unique_ptr<shell::WindowLoop>> {
    ui::tray::SetBackend(gtk->NewTrayBackend());
    return gtk->NewWindow(std::move(emit));
  };
  return runApp(env);
}

}  // namespace brennix::desktop
