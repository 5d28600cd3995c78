// The test shell: a Shell without a window. Dialogs are answered from a queue (an empty queue
// answers as a cancelled dialog), the clipboard is kept in memory, window operations and quits
// are recorded, and events are kept in order and handed on to a sink (the bridge) when one is
// set. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/shell/shell.h"

namespace brennix::shell {

class TestShell : public Shell {
 public:
  struct Event {
    std::string Name;
    Json Payload;
  };
  struct WindowState {
    bool Visible = false;
    bool Minimised = false;
    bool Maximised = false;
    bool AlwaysOnTop = false;
    int QuitCount = 0;
    // Every window operation and quit in order ("show", "hide", "minimise", "unminimise",
    // "toggle-maximise", "on-top", "not-on-top", "quit").
    std::vector<std::string> Operations;
    static auto JSONFields() {
      using W = WindowState;
      return std::tuple{Field("visible", &W::Visible),     Field("minimised", &W::Minimised),
                        Field("maximised", &W::Maximised), Field("alwaysOnTop", &W::AlwaysOnTop),
                        Field("quitCount", &W::QuitCount), Field("operations", &W::Operations)};
    }
  };
  // A queued answer to the next dialog: the path or button chosen, or an error.
  struct DialogAnswer {
    std::string Value;
    std::string Error;
    static auto JSONFields() {
      return std::tuple{Field("value", &DialogAnswer::Value), Field("error", &DialogAnswer::Error)};
    }
  };
  using EventSink = std::function<void(const std::string& name, const Json& payload)>;

  explicit TestShell(EventSink sink = nullptr) : sink_(std::move(sink)) {}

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
  void QueueDialogAnswer(DialogAnswer answer);
  // The titles of the dialogs shown so far.
  std::vector<std::string> DialogTitles() const;
  // The options of the folder, file and save dialogs shown so far.
  std::vector<DialogOptions> FileDialogs() const;
  std::string Clipboard() const;
  WindowState Window() const;
  std::vector<std::string> OpenedURLs() const;
  std::vector<Event> Events() const;
  // Waits until pred holds for the events so far; false on timeout.
  bool WaitForEvents(const std::function<bool(const std::vector<Event>&)>& pred,
                     std::chrono::milliseconds timeout);

 private:
  base::Result<std::string> answerDialog(const std::string& title,
                                         const DialogOptions* options = nullptr);
  void windowOp(const std::string& op, const std::function<void(WindowState&)>& change);

  EventSink sink_;
  mutable std::mutex mu_;
  std::condition_variable events_changed_;
  std::deque<DialogAnswer> answers_;
  std::vector<std::string> dialog_titles_;
  std::vector<DialogOptions> file_dialogs_;
  std::string clipboard_;
  WindowState window_;
  std::vector<std::string> urls_;
  std::vector<Event> events_;
};

}  // namespace brennix::shell
