/*
 * Stands in for a desktop: it draws nothing, but records what the tray asks for and lets a caller
 * click and wait. Start runs Loop on a thread, which reports readiness, runs queued click handlers
 * one at a time and reports the exit once quit. Setters write straight into the record from the
 * calling thread instead of going through the queue. The record is guarded by mu_, which is
 * released while events and handlers run, and changed_ wakes the loop and the waiting callers.
 */
#include "internal/ui/tray/recording.h"

namespace brennix::ui::tray {

RecordingBackend::~RecordingBackend() {
  // Loop uses the members, so it must end before they go, and Join would wait forever without the
  // Quit.
  Quit();
  Join();
}

void RecordingBackend::Start(LoopEvents& events) {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  loop_ = std::jthread([this, &events] { Loop(events); });
  // Still under mu_, which Loop takes first, so a Join called from OnReady already sees the id.
  loop_id_ = loop_.get_id();
}

void RecordingBackend::Loop(LoopEvents& events) {
  bool quit_early;
  {
    std::lock_guard lock(mu_);
    // A quit that came before the loop began skips OnReady, but OnExit is still called.
    quit_early = quit_;
  }
  if (!quit_early) {
    events.OnReady();
    std::lock_guard lock(mu_);
    // Set only after OnReady has returned, so a waiter that sees it finds the menu built.
    ready_ = true;
    changed_.notify_all();
  }
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      busy_ = false;
      changed_.notify_all();
      changed_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
      // Quit wins over waiting tasks: with three queued, none of them runs and they are cleared
      // below.
      if (quit_) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      // Set under the same lock as the pop, so WaitIdle cannot see an empty queue while the task
      // is about to run.
      busy_ = true;
    }
    task();  // the handlers run without the lock: they may call back into the backend
  }
  events.OnExit();
  std::lock_guard lock(mu_);
  tasks_.clear();
  exited_ = true;
  changed_.notify_all();
}

void RecordingBackend::Quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  quit_calls_++;
  changed_.notify_all();
}

void RecordingBackend::Join() {
  std::lock_guard join(join_mu_);
  {
    std::lock_guard lock(mu_);
    if (!loop_.joinable() || std::this_thread::get_id() == loop_id_) return;
  }
  // Joined without mu_, which Loop needs in order to finish. join_mu_ keeps two callers from
  // joining the same thread.
  loop_.join();
}

void RecordingBackend::Post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (quit_) return;
  tasks_.push_back(std::move(task));
  changed_.notify_all();
}

void RecordingBackend::SetIcon() {
  std::lock_guard lock(mu_);
  icon_set_ = true;
}

void RecordingBackend::SetTooltip(const std::string& text) {
  std::lock_guard lock(mu_);
  tooltips_.push_back(text);
}

void RecordingBackend::SetIconClick(std::function<void()> on_click) {
  std::lock_guard lock(mu_);
  icon_click_ = std::move(on_click);
}

ItemID RecordingBackend::AddItem(MenuItem item) {
  std::lock_guard lock(mu_);
  menu_.push_back({false, item.Title, item.Tooltip, item.Action, true});
  handlers_.push_back(std::move(item.OnClick));
  // The id is the index into both menu_ and handlers_, so the two must grow together.
  return static_cast<ItemID>(menu_.size() - 1);
}

void RecordingBackend::AddSeparator() {
  std::lock_guard lock(mu_);
  menu_.push_back({true, "", "", std::nullopt, true});
  // An empty handler keeps the indexes aligned: entry, separator, entry get 0, 1 and 2.
  handlers_.emplace_back();
}

void RecordingBackend::SetItemTitle(ItemID id, const std::string& title) {
  std::lock_guard lock(mu_);
  if (id >= 0 && static_cast<size_t>(id) < menu_.size()) menu_[id].Title = title;
}

void RecordingBackend::SetItemVisible(ItemID id, bool visible) {
  std::lock_guard lock(mu_);
  if (id >= 0 && static_cast<size_t>(id) < menu_.size()) menu_[id].Visible = visible;
}

base::Error RecordingBackend::ShowToast(const Toast& toast) {
  std::lock_guard lock(mu_);
  // A toast that fails is not recorded. Setting an empty error makes toasts succeed again.
  if (toast_error_) return toast_error_;
  toasts_.push_back(toast);
  return {};
}

void RecordingBackend::FailToasts(base::Error err) {
  std::lock_guard lock(mu_);
  toast_error_ = std::move(err);
}

// Queues the handler of the first visible entry with this action. True means one was found, not
// that it has run; after Quit, Post drops it.
bool RecordingBackend::Click(MenuAction action) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < menu_.size(); ++i) {
      if (menu_[i].Action == action && menu_[i].Visible) {
        handler = handlers_[i];
        break;
      }
    }
  }
  if (!handler) return false;
  Post(std::move(handler));
  return true;
}

void RecordingBackend::ClickIcon() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    handler = icon_click_;
  }
  if (handler) Post(std::move(handler));
}

bool RecordingBackend::WaitReady(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // An exit also ends the wait, so true does not prove that OnReady ran.
  return changed_.wait_for(lock, timeout, [&] { return ready_ || exited_; });
}

bool RecordingBackend::WaitExited(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return exited_; });
}

bool RecordingBackend::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Requires ready_ because the queue is also empty before OnReady has finished.
  return changed_.wait_for(lock, timeout,
                           [&] { return exited_ || (tasks_.empty() && !busy_ && ready_); });
}

bool RecordingBackend::icon_set() const {
  std::lock_guard lock(mu_);
  return icon_set_;
}

int RecordingBackend::quit_calls() const {
  std::lock_guard lock(mu_);
  return quit_calls_;
}

bool RecordingBackend::running() const {
  std::lock_guard lock(mu_);
  return started_ && !exited_;
}

std::string RecordingBackend::tooltip() const {
  std::lock_guard lock(mu_);
  return tooltips_.empty() ? std::string() : tooltips_.back();
}

std::vector<std::string> RecordingBackend::tooltips() const {
  std::lock_guard lock(mu_);
  return tooltips_;
}

std::vector<RecordingBackend::Entry> RecordingBackend::menu() const {
  std::lock_guard lock(mu_);
  return menu_;
}

std::vector<Toast> RecordingBackend::toasts() const {
  std::lock_guard lock(mu_);
  return toasts_;
}

}  // namespace brennix::ui::tray
