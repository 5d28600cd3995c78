// The Windows backend: the icon in the notification area through Shell_NotifyIconW, its menu
// through TrackPopupMenu, toasts as the icon's balloon notifications.
//
// The icon belongs to a hidden window that a thread of the backend's own creates and whose
// message loop it runs (the notification area reports clicks to that window). Calls from other
// threads record what is wanted and post a message to the loop, which applies it; on the loop's
// own thread (OnReady) they apply at once, so the pending toasts flushed there find the icon.
//
// Clicks: a left click and a double click on the icon run the icon's click handler, a right
// click opens the menu. Windows menus have no hover texts: each item's text is kept (Inspect shows
// it) and nothing draws it. An item that is hidden is left out of the menu until it shows again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/ui/tray/backend.h"

namespace brennix::ui::tray::win32 {

// What the loop shares with the backend's callers; defined in the .cpp.
struct LoopState;

class NotifyBackend : public Backend {
 public:
  NotifyBackend();
  ~NotifyBackend() override;
  NotifyBackend(const NotifyBackend&) = delete;
  NotifyBackend& operator=(const NotifyBackend&) = delete;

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

  // ---- For tests: read from the system's own objects, on the loop ----

  struct ItemState {
    bool Separator = false;
    std::string Title;  // as the menu holds it
    std::string Tooltip;
    bool Visible = false;  // in the menu
  };
  struct IconState {
    bool Added = false;       // the notification area accepted the icon
    bool HasImage = false;    // an HICON was made from the artwork
    std::string Tooltip;      // as last handed to the notification area
    std::vector<ItemState> Menu;  // every item, hidden ones included, in order
  };
  // Waits (up to timeout) for the loop to answer; Added is false when it does not.
  IconState Inspect(std::chrono::milliseconds timeout);
  // Posts to the icon's window what the notification area sends for a left click on the icon.
  void ClickIcon();
  // Posts to the icon's window what the menu sends when the item is chosen.
  void Activate(ItemID id);

 private:
  void Loop();

  std::shared_ptr<LoopState> state_;
  std::mutex mu_;
  std::jthread thread_;
  std::mutex join_mu_;
  bool started_ = false;
  bool quit_ = false;
};

std::shared_ptr<Backend> NewNotifyBackend();

}  // namespace brennix::ui::tray::win32
