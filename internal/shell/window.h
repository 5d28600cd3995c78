// The window that shows the page, as the host runs it: its options (look, where the page comes
// from, the hooks it calls) and its loop. The desktop window (gtk/) honours all of the options;
// the test shell's loop (test_loop.h) only the hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/error.h"

namespace brennix::shell {

class Shell;

struct WindowOptions {
  std::string Title;
  int Width = 0;
  int Height = 0;
  int MinWidth = 0;
  int MinHeight = 0;
  // No system title bar: the page draws its own and calls the window operations.
  bool Frameless = false;
  // Closing the window only hides it.
  bool HideOnClose = false;
  bool StartHidden = false;
  uint8_t BackgroundR = 255;
  uint8_t BackgroundG = 255;
  uint8_t BackgroundB = 255;
  uint8_t BackgroundA = 255;
  // The page's address (the bridge's own, without its token) and the token the page needs for
  // its calls, handed to it by a script that runs before the page's own.
  std::string URL;
  std::string Token;
  // Called on the window loop: once before the page loads, after every completed page load,
  // and once when the loop ends.
  std::function<void(Shell*)> OnStartup;
  std::function<void()> OnPageLoaded;
  std::function<void()> OnShutdown;
};

class WindowLoop {
 public:
  virtual ~WindowLoop() = default;
  // The shell of this window, for calls from any thread.
  virtual Shell& shell() = 0;
  // Runs the loop on the calling thread until the shell quits, calling the options' hooks.
  virtual base::Error Run(const WindowOptions& options) = 0;
};

}  // namespace brennix::shell
