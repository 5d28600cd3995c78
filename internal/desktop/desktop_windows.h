// The desktop mode of the Windows build: the Win32 window hosting WebView2 over the loopback
// bridge, and the notification-area icon.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/desktop/host.h"
#include "internal/shell/win32/window.h"
#include "internal/ui/tray/backend.h"

namespace brennix::desktop {

// What a test replaces; the product leaves all of it empty.
struct WindowsParts {
  // The start-up error box, for the host's failures and the web view's alike; the system's
  // message box when empty.
  std::function<void(const std::string& text)> show_error;
  // The window's profile folder (and its error box, the one above when empty).
  shell::win32::WindowEnv window;
  // The notification-area icon; Shell_NotifyIconW's when null.
  std::shared_ptr<ui::tray::Backend> tray;
};

// The desktop host's environment on Windows: the instance objects of the logon, the
// configuration beside the executable, the bridge serving the page, the window and the icon.
// Every part's failure is reported through the host (runApp).
HostEnv WindowsHostEnv(const std::vector<std::string>& args, WindowsParts parts);

}  // namespace brennix::desktop
