/*
 * Records what the program asks of its shell and answers from memory, so a test can look at the
 * outcome afterwards. Window calls and quits go through windowOp, dialogs through answerDialog,
 * and one mutex guards all the recorded state. The getters return copies taken under that mutex,
 * so what a test holds does not change while other threads go on.
 */
#include "internal/shell/test_shell.h"

namespace brennix::shell {

// The change runs with mu_ held and must not call back into this shell, because std::mutex is not
// recursive. State and operation name change under one lock, so Window() cannot return one without
// the other.
void TestShell::windowOp(const std::string& op, const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(mu_);
  change(window_);
  window_.Operations.push_back(op);
}

void TestShell::WindowShow() {
  windowOp("show", [](WindowState& w) { w.Visible = true; });
}
void TestShell::WindowHide() {
  windowOp("hide", [](WindowState& w) { w.Visible = false; });
}
void TestShell::WindowMinimise() {
  windowOp("minimise", [](WindowState& w) { w.Minimised = true; });
}
void TestShell::WindowUnminimise() {
  windowOp("unminimise", [](WindowState& w) { w.Minimised = false; });
}
void TestShell::WindowToggleMaximise() {
  windowOp("toggle-maximise", [](WindowState& w) { w.Maximised = !w.Maximised; });
}
void TestShell::WindowSetAlwaysOnTop(bool on_top) {
  windowOp(on_top ? "on-top" : "not-on-top", [on_top](WindowState& w) { w.AlwaysOnTop = on_top; });
}
void TestShell::Quit() {
  windowOp("quit", [](WindowState& w) { ++w.QuitCount; });
}

base::Result<std::string> TestShell::answerDialog(const std::string& title,
                                                  const DialogOptions* options) {
  std::lock_guard lock(mu_);
  // The title is recorded before an answer is looked for, so cancelled and failing dialogs are
  // listed too.
  dialog_titles_.push_back(title);
  // Null for message boxes, which leave only their title behind.
  if (options != nullptr) file_dialogs_.push_back(*options);
  if (answers_.empty()) return std::string();
  DialogAnswer a = std::move(answers_.front());
  answers_.pop_front();
  // A non-empty Error wins over whatever Value holds.
  if (!a.Error.empty()) return base::Fail(a.Error);
  return a.Value;
}

base::Result<std::string> TestShell::OpenDirectoryDialog(const DialogOptions& options) {
  return answerDialog(options.Title, &options);
}
base::Result<std::string> TestShell::OpenFileDialog(const DialogOptions& options) {
  return answerDialog(options.Title, &options);
}
base::Result<std::string> TestShell::SaveFileDialog(const DialogOptions& options) {
  return answerDialog(options.Title, &options);
}
base::Result<std::string> TestShell::MessageDialog(const MessageOptions& options) {
  return answerDialog(options.Title);
}

base::Error TestShell::ClipboardSetText(const std::string& text) {
  std::lock_guard lock(mu_);
  clipboard_ = text;
  return {};
}
base::Result<std::string> TestShell::ClipboardGetText() { return Clipboard(); }

void TestShell::BrowserOpenURL(const std::string& url) {
  std::lock_guard lock(mu_);
  urls_.push_back(url);
}

void TestShell::EventsEmit(const std::string& name, const Json& payload) {
  {
    std::lock_guard lock(mu_);
    events_.push_back({name, payload});
  }
  // Waiters and the sink run after the lock is released, so a sink may call Events() or another
  // method here without deadlock.
  events_changed_.notify_all();
  if (sink_) sink_(name, payload);
}

void TestShell::QueueDialogAnswer(DialogAnswer answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answer));
}
std::vector<std::string> TestShell::DialogTitles() const {
  std::lock_guard lock(mu_);
  return dialog_titles_;
}
std::vector<DialogOptions> TestShell::FileDialogs() const {
  std::lock_guard lock(mu_);
  return file_dialogs_;
}
std::string TestShell::Clipboard() const {
  std::lock_guard lock(mu_);
  return clipboard_;
}
TestShell::WindowState TestShell::Window() const {
  std::lock_guard lock(mu_);
  return window_;
}
std::vector<std::string> TestShell::OpenedURLs() const {
  std::lock_guard lock(mu_);
  return urls_;
}
std::vector<TestShell::Event> TestShell::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// The predicate runs with mu_ held: it must judge the vector it is given and not call Events(). It
// is also checked before the first wait, so events already recorded count.
bool TestShell::WaitForEvents(const std::function<bool(const std::vector<Event>&)>& pred,
                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return events_changed_.wait_for(lock, timeout, [&] { return pred(events_); });
}

}  // namespace brennix::shell
