// What the tray needs of a notification-area icon with a menu and of desktop toasts. The tray's
// logic (tray.cpp) drives a Backend; a backend only draws and reports clicks.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/ui/tray/tray.h"

namespace brennix::ui::tray {

// The application id every toast carries.
inline constexpr char kAppID[] = "Brennix";

struct Toast {
  std::string AppID;
  std::string Title;
  std::string Body;

  bool operator==(const Toast&) const = default;
};

// What the icon's loop reports to the tray.
class LoopEvents {
 public:
  virtual ~LoopEvents() = default;
  // Once, on the loop, when the icon can be built.
  virtual void OnReady() = 0;
  // Once, on the loop, when it has ended (also when it ended before it was ready).
  virtual void OnExit() = 0;
};

// A menu entry: its title, hover text, the action it stands for and what a click runs (on the
// icon's loop).
struct MenuItem {
  std::string Title;
  std::string Tooltip;
  MenuAction Action = MenuOpenWindow;
  std::function<void()> OnClick;
};

using ItemID = int;

class Backend {
 public:
  virtual ~Backend() = default;

  // Starts the icon's loop and returns at once; the loop calls events.OnReady() and, once quit,
  // events.OnExit(). events outlives the loop.
  virtual void Start(LoopEvents& events) = 0;
  // Asks the loop to end; from any thread, the loop's own included.
  virtual void Quit() = 0;
  // Waits until the loop has ended; does nothing on the loop's own thread or when the loop runs
  // on a thread someone else owns.
  virtual void Join() = 0;

  // The icon and its menu. Called on the loop from OnReady, and from any thread afterwards.
  virtual void SetIcon() = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // What a click and a double click on the icon itself run.
  virtual void SetIconClick(std::function<void()> on_click) = 0;
  virtual ItemID AddItem(MenuItem item) = 0;
  virtual void AddSeparator() = 0;
  virtual void SetItemTitle(ItemID id, const std::string& title) = 0;
  virtual void SetItemVisible(ItemID id, bool visible) = 0;

  // Shows a toast now; from any thread.
  virtual base::Error ShowToast(const Toast& toast) = 0;
};

}  // namespace brennix::ui::tray
