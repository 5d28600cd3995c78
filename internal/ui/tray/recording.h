// The backend that draws nothing: it keeps the icon's state, menu, tooltip and toasts for
// inspection and runs a small loop of its own, on which Click and ClickIcon run the menu's
// handlers one after another as a user's clicks would. The default in the service and command-
// line modes and in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/ui/tray/backend.h"

namespace brennix::ui::tray {

class RecordingBackend : public Backend {
 public:
  // A menu entry as drawn; separators have no action.
  struct Entry {
    bool Separator = false;
    std::string Title;
    std::string Tooltip;
    std::optional<MenuAction> Action;
    bool Visible = true;
  };

  ~RecordingBackend() override;

  void Start(LoopEvents& events) override;
  void Quit() override;
  void Join() override;

  void SetIcon() override;
  void SetTooltip(const std::string& text) override;
  void SetIconClick(std::function<void()> on_click) override;
  ItemID AddItem(MenuItem item) override;
  void AddSeparator() override;
  void SetItemTitle(ItemID id, const std::string& title) override;
  void SetItemVisible(ItemID id, bool visible) override;
  base::Error ShowToast(const Toast& toast) override;

  // ---- For tests ----

  // Makes ShowToast fail with err (empty: succeed again).
  void FailToasts(base::Error err);
  // Queues a click on the visible menu entry of this action; false when there is none.
  bool Click(MenuAction action);
  // Queues a click on the icon itself.
  void ClickIcon();
  // Waits until the loop has called OnReady, or has ended; false on timeout.
  bool WaitReady(std::chrono::milliseconds timeout);
  // Waits until the loop has ended; false on timeout.
  bool WaitExited(std::chrono::milliseconds timeout);
  // Waits until every click queued so far has been handled; false on timeout.
  bool WaitIdle(std::chrono::milliseconds timeout);

  bool icon_set() const;
  bool running() const;
  int quit_calls() const;
  std::string tooltip() const;
  // Every tooltip set, in order.
  std::vector<std::string> tooltips() const;
  std::vector<Entry> menu() const;
  std::vector<Toast> toasts() const;

 private:
  void Loop(LoopEvents& events);
  void Post(std::function<void()> task);

  mutable std::mutex mu_;
  std::mutex join_mu_;  // one joiner at a time
  std::condition_variable changed_;
  std::jthread loop_;
  std::thread::id loop_id_;
  bool started_ = false;
  bool quit_ = false;
  int quit_calls_ = 0;
  bool ready_ = false;
  bool exited_ = false;
  bool busy_ = false;
  std::deque<std::function<void()>> tasks_;

  bool icon_set_ = false;
  std::vector<std::string> tooltips_;
  std::function<void()> icon_click_;
  std::vector<Entry> menu_;
  std::vector<std::function<void()>> handlers_;  // by menu index; empty for separators
  std::vector<Toast> toasts_;
  base::Error toast_error_;
};

}  // namespace brennix::ui::tray
