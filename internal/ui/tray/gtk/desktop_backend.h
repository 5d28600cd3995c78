// The desktop backend: the icon and its menu through libayatana-appindicator3 (GTK 3), toasts
// through libnotify.
//
// GTK wants one thread for all its calls: the one that runs the default main context. Two ways:
//
// - LoopOwner::kOwnThread: the backend starts a thread of its own that initialises GTK and runs
//   the loop; Stop ends and joins it. For a process where nothing else uses GTK.
// - LoopOwner::kHost: the host has called gtk_init and runs the default main context itself
//   (gtk_main, g_main_loop_run, a GApplication) on one thread, as the desktop window does. The
//   icon is built and changed by callbacks posted to that loop, and removed by one when quit;
//   nothing waits for the host's loop, so Stop may also be called on it.
//
//   gtk_init(nullptr, nullptr);
//   tray::SetBackend(tray::gtk::NewDesktopBackend(tray::gtk::LoopOwner::kHost));
//   auto actions = tray::Run();  // the icon appears once gtk_main runs
//   gtk_main();
//
// Application indicators report no clicks on the icon itself: a middle click chooses the menu's
// first entry ("打开管理"), other clicks open the menu. The tooltip is the indicator's title.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/ui/tray/backend.h"

namespace brennix::ui::tray::gtk {

enum class LoopOwner { kOwnThread, kHost };

// The widgets and what the loop's callbacks share.
struct LoopState;

class DesktopBackend : public Backend {
 public:
  explicit DesktopBackend(LoopOwner owner);
  ~DesktopBackend() override;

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

  // ---- For tests: read from the GTK widgets themselves, on the loop ----

  struct ItemState {
    bool Separator = false;
    std::string Label;
    std::string Tooltip;
    bool Visible = false;
  };
  struct IconState {
    bool Exists = false;  // the indicator is there and active
    std::string ID;
    std::string IconName;  // the artwork's path
    std::string Title;
    std::vector<ItemState> Menu;
  };
  // Waits (up to timeout) for the loop to answer; Exists is false when it does not.
  IconState Inspect(std::chrono::milliseconds timeout);
  // Activates a menu entry as a click would, on the loop.
  void Activate(ItemID id);

 private:
  void OwnLoop();

  const LoopOwner owner_;
  std::shared_ptr<LoopState> state_;  // touched on the loop only
  std::mutex mu_;
  std::jthread thread_;
  std::mutex join_mu_;
  bool started_ = false;
  bool quit_ = false;
};

std::shared_ptr<Backend> NewDesktopBackend(LoopOwner owner);

}  // namespace brennix::ui::tray::gtk
