// The desktop window on Windows: a frameless Win32 window hosting WebView2, which shows the page
// from the loopback bridge. It is the Shell of the Windows build; the window loop runs on the
// thread that calls Run (the process's main thread), and every operation may be called from any
// thread: it is carried over to the loop, and the caller waits where the operation has an answer.
//
// The WebView2 runtime (Evergreen) must be installed: the window finds it through its registration
// and calls it itself (runtime.h), so no loader DLL is shipped. When it is missing the window says
// so once through the start-up error box and its loop keeps running without a page, so that the
// tray and the backend go on; asking to show the window then repeats the message instead of
// showing an empty frame.
//
//   shell::win32::Window window(sink, {});   // sink: events to the bridge
//   window.Run(options);                     // returns after Quit
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/shell/shell.h"
#include "internal/shell/window.h"

namespace brennix::shell::win32 {

// The caption of every start-up failure box.
inline constexpr char kErrorCaption[] = "Brennix 启动错误";

// The modal message box of a start-up failure: no owner window, the caption above, an OK button
// and the error icon.
void ShowErrorBox(const std::string& text);

struct WindowEnv {
  // Reports a web view that cannot start; ShowErrorBox when empty. Called on the window's loop
  // or on a task of its own, never while a window lock is held.
  std::function<void(const std::string& text)> show_error;
  // Where the web view keeps its profile; %LOCALAPPDATA%\Brennix\WebView2 when empty (the folder
  // beside the executable may not be writable).
  std::string user_data_dir;
};

class Window : public Shell, public WindowLoop {
 public:
  using EventSink = std::function<void(const std::string& name, const Json& payload)>;

  Window(EventSink sink, WindowEnv env);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Builds the window, calls OnStartup, starts the web view and runs the loop until Quit; then
  // calls OnShutdown and closes the window. Once per Window.
  base::Error Run(const WindowOptions& options) override;
  Shell& shell() override { return *this; }

  void WindowShow() override;
  void WindowHide() override;
  void WindowMinimise() override;
  void WindowUnminimise() override;
  void WindowToggleMaximise() override;
  void WindowSetAlwaysOnTop(bool on_top) override;

  base::Result<std::string> OpenDirectoryDialog(const DialogOptions& options) override;
  base::Result<std::string> OpenFileDialog(const DialogOptions& options) override;
  base::Result<std::string> SaveFileDialog(const DialogOptions& options) override;
  base::Result<std::string> MessageDialog(const MessageOptions& options) override;

  base::Error ClipboardSetText(const std::string& text) override;
  base::Result<std::string> ClipboardGetText() override;
  // Opens an http(s) address in the default browser, or an existing folder in Explorer;
  // anything else (a program, a document, another scheme) is refused.
  void BrowserOpenURL(const std::string& url) override;
  void Quit() override;

  void EventsEmit(const std::string& name, const Json& payload) override;

  // ---- For tests ----
  // Why the web view could not start; empty while it starts or once it runs.
  std::string WebViewFailure();
  // Whether the window is shown (not hidden; minimised counts as shown).
  bool Visible();
  // Closes the window as its close control would.
  void Close();

  struct State;

 private:
  EventSink sink_;
  std::shared_ptr<State> state_;
};

// Whether a navigation to url stays within the bridge's origin ("http://127.0.0.1:<port>").
bool SameOrigin(const std::string& url, const std::string& origin);

// The window's first place: the options' size, given at 96 DPI, in pixels at the DPI of the
// monitor it opens on (the program is per-monitor DPI-aware, so the system does not scale its
// window), centred in that monitor's work area.
struct WindowBounds {
  int x, y, width, height;
};
WindowBounds CentredBounds(int width, int height, int work_left, int work_top, int work_right,
                           int work_bottom, unsigned dpi);

}  // namespace brennix::shell::win32
