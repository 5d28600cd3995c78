// The desktop application shell as the program sees it: the window, dialogs, clipboard, web
// addresses, quitting, message boxes and the events pushed to the page. The UI-bound App keeps
// the shell it was started with and passes every such call through it. Implementations: the
// test shell (test_shell.h) and the desktop window of the desktop build.
//
// Every operation may be called from any task.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/shell/json_codec.h"

namespace brennix::shell {

struct FileFilter {
  std::string DisplayName;  // "密钥文件 (*.key)"
  std::string Pattern;      // "*.key"
};

struct DialogOptions {
  std::string Title;
  std::string DefaultDirectory;
  std::string DefaultFilename;
  std::vector<FileFilter> Filters;
};

struct MessageOptions {
  std::string Type;  // "info", "warning", "error", "question"
  std::string Title;
  std::string Message;
  std::vector<std::string> Buttons;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // ---- Window ----
  virtual void WindowShow() = 0;
  virtual void WindowHide() = 0;
  virtual void WindowMinimise() = 0;
  virtual void WindowUnminimise() = 0;
  virtual void WindowToggleMaximise() = 0;
  virtual void WindowSetAlwaysOnTop(bool on_top) = 0;

  // ---- Dialogs: the chosen path, empty when the user cancelled ----
  virtual base::Result<std::string> OpenDirectoryDialog(const DialogOptions& options) = 0;
  virtual base::Result<std::string> OpenFileDialog(const DialogOptions& options) = 0;
  virtual base::Result<std::string> SaveFileDialog(const DialogOptions& options) = 0;
  // The label of the button chosen.
  virtual base::Result<std::string> MessageDialog(const MessageOptions& options) = 0;

  // ---- Clipboard, web addresses, quitting ----
  virtual base::Error ClipboardSetText(const std::string& text) = 0;
  virtual base::Result<std::string> ClipboardGetText() = 0;
  virtual void BrowserOpenURL(const std::string& url) = 0;
  // Ends the window loop; the shutdown hook runs once.
  virtual void Quit() = 0;

  // ---- Events pushed to the page; never blocks the caller ----
  virtual void EventsEmit(const std::string& name, const Json& payload) = 0;
};

}  // namespace brennix::shell
