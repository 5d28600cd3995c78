// The GTK parts of the desktop mode (the window with its web view, the tray icon and toasts) live
// in a module of their own, brennix-desktop.so beside the executable, which only the desktop mode
// loads: the command line and the service then neither load nor need GTK and WebKitGTK, and a
// machine without a display needs none of their packages.
//
// The module is built with the executable from the same tree, and its code calls the rest of the
// program in the executable (which exports its symbols for it); the table below is its one entry.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/shell/registry.h"
#include "internal/shell/shell.h"
#include "internal/shell/window.h"
#include "internal/ui/tray/backend.h"

namespace brennix::desktop {

// The module's file name, in the executable's directory.
inline constexpr const char* kGtkModuleName = "brennix-desktop.so";
// The one symbol it exports: a function giving the table.
inline constexpr const char* kGtkModuleEntry = "brennix_desktop_gtk_parts";
// Changes whenever the table changes, so that a module left over from another build is refused
// rather than called through a table of another shape.
inline constexpr int kGtkPartsVersion = 2;

// The loopback server of the page, started: its address and token, and its event and stop
// functions, valid while Owner is held.
struct ServedPage {
  std::shared_ptr<void> Owner;
  std::string Origin;
  std::string Token;
  std::function<void(const std::string& name, const shell::Json& payload)> Emit;
  std::function<void()> Stop;
};

struct GtkParts {
  int Version = kGtkPartsVersion;
  // The program version the module was built for: an update on Linux replaces the executable,
  // and a module of the version before would call into code of another build.
  const char* ProgramVersion = nullptr;
  // Initialises GTK on the calling thread; an error when there is no display to open.
  base::Error (*InitDisplay)() = nullptr;
  // The message box of a start-up failure (standard error without a display).
  void (*ShowErrorBox)(const std::string& caption, const std::string& text) = nullptr;
  // The desktop window; emit receives the shell's events.
  std::unique_ptr<shell::WindowLoop> (*NewWindow)(
      std::function<void(const std::string&, const shell::Json&)> emit) = nullptr;
  // The tray's icon and toasts on the window's own main loop.
  std::shared_ptr<ui::tray::Backend> (*NewTrayBackend)() = nullptr;
  // The loopback bridge serving the page and registry's calls, started. It lives here with
  // cpp-httplib, which brings libssl and starts OpenSSL when loaded: no other mode loads them.
  base::Result<ServedPage> (*ServePage)(const shell::Registry& registry) = nullptr;
};

using GtkPartsEntry = const GtkParts* (*)();

// Loads the module from dir (the executable's directory) once per process and gives its table;
// the module stays loaded until the process ends. The error names the file or library missing.
base::Result<const GtkParts*> LoadGtkParts(const std::string& dir);

}  // namespace brennix::desktop
