// The desktop host: what the program runs when its command line names no other mode. It allows
// one desktop instance per logon (a later start brings the first one's window forward and ends),
// builds the UI-bound App, serves the page over the loopback bridge, runs the window loop with
// the backend and the notification-area icon beside it, and reports start-up failures in a
// message box.
//
//   return desktop::runApp(desktop::DesktopHostEnv(args));   // the desktop build's window
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/hooks.h"
#include "internal/base/error.h"
#include "internal/shell/registry.h"
#include "internal/shell/shell.h"
#include "internal/shell/window.h"

namespace brennix::desktop {

class App;

// The name of the desktop instance lock in the runtime directory. On Windows the layer makes the
// objects "Local\BrennixGUIInstance" and "Local\BrennixGUIActivate" from it.
#if defined(_WIN32)
inline constexpr char kInstanceName[] = "BrennixGUI";
#else
inline constexpr char kInstanceName[] = "brennix-gui";
#endif
// How long a process an update restarted (updater::kRestartedByUpdateEnv) waits for the old one
// to let go of the instance lock.
inline constexpr std::chrono::seconds kUpdateRestartWait{15};

// True when any argument after the program name is exactly "--silent" or "--minimized".
bool hiddenStartFlag(const std::vector<std::string>& args);
// The configuration of the desktop mode: the second argument when the first (after the program
// name) is exactly "--config" and a second exists; else config.yaml in exe_dir, or
// "./config.yaml" when exe_dir is empty.
std::string desktopConfigPath(const std::vector<std::string>& args, const std::string& exe_dir);

// Where the page comes from: the bridge serving the registry, its address and token, and the
// receiver of the events the shell pushes.
struct PageServer {
  std::string URL;
  std::string Token;
  std::function<void(const std::string& name, const shell::Json& payload)> Emit;
  // Stops serving; called once the window loop has ended.
  std::function<void()> Stop;
};

struct HostEnv {
  // The process arguments, the program name first.
  std::vector<std::string> args;
  // The directory of the instance lock.
  std::string runtime_dir;
  // The directory of the executable; empty when unknown.
  std::string exe_dir;
  // The window loop, made once the instance and the App are ready; it gets the receiver of the
  // shell's events.
  std::function<base::Result<std::unique_ptr<shell::WindowLoop>>(
      std::function<void(const std::string&, const shell::Json&)> emit)>
      window;
  // Serves the registry's methods to the page.
  std::function<base::Result<PageServer>(shell::Registry& registry)> serve;
  // The modal message box of a start-up failure.
  std::function<void(const std::string& text)> show_error;
  // Standard error.
  std::ostream* err = nullptr;
  app::Hooks hooks = app::DefaultHooks();
  // When started by an update: how long to wait for the instance lock.
  std::chrono::milliseconds restart_wait{0};
};

// The desktop entry: the exit code of the process (0 also for a second instance that handed
// over to the first).
int runApp(const HostEnv& env);

// The window options of the desktop mode for a page at url with its token.
shell::WindowOptions desktopWindowOptions(bool hidden, const std::string& url,
                                          const std::string& token);

}  // namespace brennix::desktop
