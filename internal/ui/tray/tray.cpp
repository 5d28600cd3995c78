/*
 * Keeps one process-wide tray object behind the free functions. Calls record a status word, a
 * pending version and toasts, and OnReady, called from the backend's loop, builds the menu and
 * publishes what was recorded. Menu handlers push actions into the bounded channel that Run hands
 * out, and the caller reads them at its own pace. The quit item and Stop share one quit, which
 * closes that channel before the backend is told to end. Where both locks are held together,
 * show_mu_ is taken before mu_.
 */
#include "internal/ui/tray/tray.h"

#include <cstdio>
#include <vector>

#include "internal/logger/logger.h"
#include "internal/ui/tray/backend.h"
#include "internal/ui/tray/recording.h"

namespace brennix::ui::tray {

// ---- ActionChannel ---------------------------------------------------------------------------

bool ActionChannel::Send(MenuAction action) {
  std::unique_lock lock(mu_);
  // A close also ends this wait, so a sender stuck on a full channel returns false even if nobody
  // reads again.
  changed_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
  if (closed_) return false;
  queue_.push_back(action);
  // Senders and receivers share one condition variable, so all are woken: a single wake-up could
  // reach another sender and leave the receiver asleep.
  changed_.notify_all();
  return true;
}

std::optional<MenuAction> ActionChannel::Receive() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  // After the wait, an empty queue can only mean closed; actions queued before the close are still
  // handed out first.
  if (queue_.empty()) return std::nullopt;
  MenuAction a = queue_.front();
  queue_.pop_front();
  changed_.notify_all();
  return a;
}

std::optional<MenuAction> ActionChannel::TryReceive() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  MenuAction a = queue_.front();
  queue_.pop_front();
  changed_.notify_all();
  return a;
}

void ActionChannel::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

bool ActionChannel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t ActionChannel::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// ---- The process-wide tray ---------------------------------------------------------------

std::string trayTooltip(std::string_view status, std::string_view pending_version) {
  // The version is tested first, so it hides even an error: "error" with "1.0.62" gives the
  // new-version text.
  if (!pending_version.empty()) return "Brennix 发现新版本 v" + std::string(pending_version);
  if (status == "idle") return "Brennix 运行正常";
  if (status == "running") return "Brennix 正在备份...";
  if (status == "error") return "Brennix 异常，请查看日志";
  // The words match exactly, case included, so "paused" or "Idle" ends here with the bare name.
  return "Brennix";
}

namespace {

// Methods ending in Locked expect the caller to hold mu_. Start, Quit, Join and ShowToast are
// called with mu_ released, because they may wait for the loop or lead to callbacks that lock it.
class Tray : public LoopEvents {
 public:
  ~Tray() override { ResetState(); }

  std::shared_ptr<ActionChannel> Run() {
    std::shared_ptr<Backend> backend;
    std::shared_ptr<ActionChannel> channel;
    {
      std::lock_guard lock(mu_);
      if (channel_) return channel_;
      channel_ = std::make_shared<ActionChannel>(kActionChannelSize);
      // Stop came first: the channel is handed out already closed, so a reader's loop ends at its
      // first Receive.
      if (quit_) {
        channel_->Close();
        return channel_;
      }
      if (!backend_) backend_ = std::make_shared<RecordingBackend>();
      backend = backend_;
      channel = channel_;
    }
    backend->Start(*this);
    return channel;
  }

  void Stop() {
    QuitOnce();
    std::shared_ptr<Backend> backend;
    {
      std::lock_guard lock(mu_);
      backend = backend_;
    }
    // Reached even if the menu quit earlier, so Stop still waits for the loop. Holding mu_ here
    // would deadlock, since OnExit needs it before the loop can end.
    if (backend) backend->Join();
  }

  void SetStatus(std::string_view status) {
    std::lock_guard lock(mu_);
    status_ = status;
    ApplyTooltipLocked();
  }

  void SetUpdateAvailable(std::string_view version) {
    std::lock_guard lock(mu_);
    pending_version_ = version;
    RefreshUpdateItemLocked();
    ApplyTooltipLocked();
  }

  void ClearUpdateAvailable() {
    std::lock_guard lock(mu_);
    pending_version_.clear();
    RefreshUpdateItemLocked();
    ApplyTooltipLocked();
  }

  void Notify(std::string_view title, std::string_view body) {
    Toast toast{kAppID, std::string(title), std::string(body)};
    std::shared_ptr<Backend> backend;
    {
      std::lock_guard lock(mu_);
      if (!ready_) {
        if (pending_.size() >= kMaxPendingToasts) pending_.pop_front();
        pending_.push_back(std::move(toast));
        return;
      }
      backend = backend_;
    }
    // Waits while the toasts kept before the icon was ready are shown, so that none is
    // overtaken.
    std::lock_guard show(show_mu_);
    Show(*backend, toast);
  }

  void SetBackend(std::shared_ptr<Backend> backend) {
    std::lock_guard lock(mu_);
    // Once Run has made the channel, a new backend is ignored: the started one must stay reachable
    // to be quit and joined.
    if (!channel_) backend_ = std::move(backend);
  }

  void ResetState() {
    Stop();
    std::lock_guard lock(mu_);
    backend_.reset();
    channel_.reset();
    quit_ = false;
    ready_ = false;
    icon_gone_ = false;
    status_ = "idle";
    pending_version_.clear();
    update_item_.reset();
    pending_.clear();
  }

  // ---- LoopEvents ----

  void OnReady() override {
    std::shared_ptr<Backend> backend;
    std::shared_ptr<ActionChannel> channel;
    {
      std::lock_guard lock(mu_);
      backend = backend_;
      channel = channel_;
    }
    // Each handler owns a reference to the channel, so it can block in Send without touching mu_
    // or channel_.
    auto send = [channel](MenuAction a) { return [channel, a] { channel->Send(a); }; };

    backend->SetIcon();
    backend->SetTooltip("Brennix");
    backend->SetIconClick(send(MenuOpenWindow));

    backend->AddItem({"打开管理", "打开备份管理窗口", MenuOpenWindow, send(MenuOpenWindow)});
    ItemID update = backend->AddItem(
        {"", "打开备份管理窗口查看并安装新版本", MenuInstallUpdate, send(MenuInstallUpdate)});
    backend->SetItemVisible(update, false);
    backend->AddSeparator();
    backend->AddItem({"立即备份", "立即执行一次全量备份", MenuBackupNow, send(MenuBackupNow)});
    backend->AddItem({"暂停备份", "暂停所有备份任务", MenuPauseBackups, send(MenuPauseBackups)});
    backend->AddItem({"恢复备份", "恢复备份任务", MenuResumeBackups, send(MenuResumeBackups)});
    backend->AddSeparator();
    // The action is sent before QuitOnce closes the channel; in the other order Send would drop
    // it.
    backend->AddItem({"退出", "退出程序", MenuQuit, [this, channel] {
                        channel->Send(MenuQuit);
                        QuitOnce();
                      }});

    // Toasts posted from here on wait for the ones kept so far.
    std::lock_guard show(show_mu_);
    std::deque<Toast> pending;
    {
      std::lock_guard lock(mu_);
      update_item_ = update;
      // Set in the same locked step as the swap, so a toast either is in pending_ in time or sees
      // ready_ afterwards. The two calls below do nothing until it is set.
      ready_ = true;
      ApplyTooltipLocked();
      RefreshUpdateItemLocked();
      pending.swap(pending_);
    }
    for (const Toast& t : pending) Show(*backend, t);
    logger::Info("系统托盘已启动");
  }

  void OnExit() override {
    {
      std::lock_guard lock(mu_);
      icon_gone_ = true;
      // Covers a loop that ends without QuitOnce, for example when no window could be created; a
      // reader would otherwise wait forever.
      if (channel_) channel_->Close();
    }
    std::fputs("托盘已退出\n", stderr);
  }

 private:
  void QuitOnce() {
    std::shared_ptr<Backend> backend;
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
      // Set even when nothing was started, which is how a later Run knows to start nothing.
      quit_ = true;
      // Unblocks an icon handler waiting on a full channel, so the loop can end.
      if (channel_) channel_->Close();
      if (!channel_) return;  // never started: nothing to quit
      backend = backend_;
    }
    backend->Quit();
  }

  static void Show(Backend& backend, const Toast& toast) {
    if (base::Error err = backend.ShowToast(toast); err) {
      logger::Warn("系统通知发送失败: %v", err);
    }
  }

  bool IconLiveLocked() const { return ready_ && !icon_gone_; }

  void ApplyTooltipLocked() {
    // Built from both fields each time, so clearing the version brings back the latest status.
    if (IconLiveLocked()) backend_->SetTooltip(trayTooltip(status_, pending_version_));
  }

  void RefreshUpdateItemLocked() {
    if (!IconLiveLocked() || !update_item_) return;
    if (pending_version_.empty()) {
      backend_->SetItemVisible(*update_item_, false);
      return;
    }
    // The title goes first, so the item never appears with an empty or outdated one.
    backend_->SetItemTitle(*update_item_, "发现新版本 v" + pending_version_ + "，打开更新");
    backend_->SetItemVisible(*update_item_, true);
  }

  // Guards the fields below, apart from show_mu_.
  std::mutex mu_;
  // Held while toasts are shown in order: the flush at start, then each toast after it.
  std::mutex show_mu_;
  std::shared_ptr<Backend> backend_;
  // Created by the first Run, and so also the mark that Run has been called.
  std::shared_ptr<ActionChannel> channel_;
  bool quit_ = false;
  bool ready_ = false;
  // The loop has ended: the icon no longer follows the state, toasts are still shown.
  bool icon_gone_ = false;
  std::string status_ = "idle";
  std::string pending_version_;
  std::optional<ItemID> update_item_;
  std::deque<Toast> pending_;
};

Tray& TheTray() {
  static Tray tray;
  return tray;
}

}  // namespace

std::shared_ptr<ActionChannel> Run() { return TheTray().Run(); }
void Stop() { TheTray().Stop(); }
void SetStatus(std::string_view status) { TheTray().SetStatus(status); }
void SetUpdateAvailable(std::string_view version) { TheTray().SetUpdateAvailable(version); }
void ClearUpdateAvailable() { TheTray().ClearUpdateAvailable(); }
void Notify(std::string_view title, std::string_view body) { TheTray().Notify(title, body); }
void SetBackend(std::shared_ptr<Backend> backend) { TheTray().SetBackend(std::move(backend)); }
void ResetForTest() { TheTray().ResetState(); }

}  // namespace brennix::ui::tray
