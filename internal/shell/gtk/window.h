// The desktop window: a GTK 3 window holding a WebKit web view that shows the page from the
// loopback bridge. It is the Shell of the desktop build; the window loop runs on the thread that
// calls Run (the process's main thread), and every operation may be called from any thread: it
// is carried over to the loop, and the caller waits for an answer where the operation has one.
//
//   if (auto err = shell::gtk::InitDisplay(); err) ...        // no display
//   shell::gtk::Window window(sink);                          // sink: events to the bridge
//   window.Run(options);                                      // returns after Quit
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/shell/shell.h"
#include "internal/shell/window.h"

namespace brennix::shell::gtk {

// Initialises GTK on the calling thread; an error when there is no display to open.
base::Error InitDisplay();

class Window : public Shell, public WindowLoop {
 public:
  using EventSink = std::function<void(const std::string& name, const Json& payload)>;

  explicit Window(EventSink sink);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Builds the window, calls OnStartup, loads the page and runs the loop until Quit; then calls
  // OnShutdown and closes the window. Once per Window, after InitDisplay, on the same thread.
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
  void BrowserOpenURL(const std::string& url) override;
  void Quit() override;

  void EventsEmit(const std::string& name, const Json& payload) override;

  // ---- For tests ----
  // Runs a script in the page (not waited for).
  void RunScript(const std::string& script);
  // Closes the window as its title bar's close control would.
  void Close();
  // Saves what the page shows as a PNG file.
  base::Error SaveSnapshot(const std::string& png_path);

  struct State;

 private:
  EventSink sink_;
  std::shared_ptr<State> state_;
};

// The message box of a start-up failure: a modal error dialog when a display can be opened,
// otherwise the text on standard error.
void ShowErrorBox(const std::string& caption, const std::string& text);

}  // namespace brennix::shell::gtk
