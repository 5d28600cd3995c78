// The program's notification-area icon and its desktop toasts: one per process, used through
// free functions from any thread.
//
// The icon shows a tooltip that follows the backend's state and a menu of six actions, which
// arrive on the channel Run returns:
//
//   auto actions = tray::Run();
//   while (auto a = actions->Receive()) { switch (*a) { case tray::MenuBackupNow: ... } }
//
// Before Run, and in processes that never call it (service, command line), SetStatus and the
// update calls only record state, and toasts wait (at most kMaxPendingToasts of them, the oldest
// dropped first); all of it becomes visible once the icon is ready.
//
// What draws the icon and shows the toasts is a Backend (backend.h): by default the recording
// one, which draws nothing; the desktop host chooses the desktop one with SetBackend before Run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brennix::ui::tray {

class Backend;

enum MenuAction : int {
  MenuOpenWindow = 1,
  MenuInstallUpdate = 2,
  MenuBackupNow = 3,
  MenuPauseBackups = 4,
  MenuResumeBackups = 5,
  MenuQuit = 6,
};

// Unread actions that fit on the channel; the icon waits while it is full.
inline constexpr size_t kActionChannelSize = 10;

// Toasts kept while the icon is not ready; beyond it the oldest is dropped.
inline constexpr size_t kMaxPendingToasts = 20;

// A queue of actions with room for a fixed number; safe from any thread. Closed once the icon
// is quit: what was sent before can still be received, then Receive gives nothing.
class ActionChannel {
 public:
  explicit ActionChannel(size_t capacity) : capacity_(capacity) {}

  // Waits while the channel is full; false (and the action dropped) once it is closed.
  bool Send(MenuAction action);
  // Waits for the next action; nullopt once the channel is closed and empty.
  std::optional<MenuAction> Receive();
  // The next action if one is waiting.
  std::optional<MenuAction> TryReceive();
  void Close();
  bool closed() const;
  size_t Queued() const;
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<MenuAction> queue_;
  bool closed_ = false;
};

// Creates the action channel, starts the icon on its backend's loop and returns at once. Later
// calls start nothing and return the same channel; after Stop (even one before Run) the channel
// is closed and no icon starts.
std::shared_ptr<ActionChannel> Run();

// Quits the icon (at most once per process; the menu's "退出" shares it) and closes the action
// channel; waits for the icon's own thread to end unless called on it.
void Stop();

// Records the status word ("idle", "running", "error"...) and, once ready, sets the tooltip.
void SetStatus(std::string_view status);
// Records the version of a pending update; once ready shows the menu's update item and sets
// the tooltip.
void SetUpdateAvailable(std::string_view version);
// Forgets the pending update; once ready hides the update item and sets the tooltip.
void ClearUpdateAvailable();
// Shows a toast with the application id "Brennix", or keeps it until the icon is ready. A toast
// that cannot be shown is logged as a warning and dropped.
void Notify(std::string_view title, std::string_view body);

// The tooltip for a status word and a pending version (empty for none).
std::string trayTooltip(std::string_view status, std::string_view pending_version);

// The backend of the next Run; only before Run. Without one, Run uses a RecordingBackend.
void SetBackend(std::shared_ptr<Backend> backend);

// Tests only: quits and joins the icon, then forgets all state (the once-only quit included)
// and the backend.
void ResetForTest();

}  // namespace brennix::ui::tray
