#include "internal/ui/tray/gtk/desktop_backend.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <future>

#include "internal/logger/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/ui/tray/gtk/icons.h"

namespace brennix::ui::tray::gtk {

namespace {

// Asked of the icon theme when the artwork could not be written.
constexpr char kIconName[] = "brennix";

}  // namespace

// Everything GTK: created, changed and destroyed on the loop only. Posted callbacks hold it, so
// it outlives a backend destroyed while they wait.
struct LoopState {
  LoopEvents* events = nullptr;
  GMainLoop* loop = nullptr;  // LoopOwner::kOwnThread only
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<GtkWidget*> items;  // by ItemID; separators included
  std::vector<std::unique_ptr<std::function<void()>>> handlers;
  std::string icon_dir;
  bool ready_called = false;
  bool exit_reported = false;
};

namespace {

using State = LoopState;

// Runs fn on the thread that runs the default main context: at once when that is this thread,
// else from an idle callback of that context.
void PostToLoop(std::function<void()> fn) {
  GMainContext* ctx = g_main_context_default();
  if (g_main_context_is_owner(ctx)) {
    fn();
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, ctx);
  g_source_unref(source);
}

// The artwork as a file in a private folder: <dir>/brennix.png, the largest image (icon hosts
// scale it). The indicator is given its full path rather than a theme folder and a name: the
// indicator's own fallback to a plain status icon, used where no icon host is on the bus, reads
// past the end of the theme's search path when it is handed a theme folder.
std::string WriteIconFile() {
  auto dir = platform::MakePrivateTempDir(g_get_user_runtime_dir(), "brennix-tray-");
  if (!dir) {
    logger::Warn("托盘图标文件无法写入: %s", dir.error().message());
    return "";
  }
  const IconImage& largest = kIconImages.back();
  const std::string file = platform::JoinPath(*dir, "brennix.png");
  if (auto err = platform::WriteFileAtomic(file, largest.png, 0644); err) {
    logger::Warn("托盘图标文件无法写入: %s", err.message());
  }
  return *dir;
}

void EnsureIndicator(State& s) {
  if (s.indicator) return;
  s.icon_dir = WriteIconFile();
  std::string icon = s.icon_dir.empty() ? kIconName : s.icon_dir + "/brennix.png";
  s.indicator = app_indicator_new(kAppID, icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_full(s.indicator, icon.c_str(), "Brennix");
  s.menu = gtk_menu_new();
  g_object_ref_sink(s.menu);
  app_indicator_set_menu(s.indicator, GTK_MENU(s.menu));
  app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

GtkWidget* Item(State& s, ItemID id) {
  if (id < 0 || static_cast<size_t>(id) >= s.items.size()) return nullptr;
  return s.items[id];
}

// A quit icon is hidden, never freed: the indicator leaves callbacks of its own on the loop
// (its bus connection and watcher lookups) that run after its release and read freed memory.
// One icon is made per process, so keeping it costs nothing.
void Retire(AppIndicator* indicator, GtkWidget* menu) {
  static std::mutex mu;
  static std::vector<std::pair<AppIndicator*, GtkWidget*>> retired;
  std::lock_guard lock(mu);
  retired.emplace_back(indicator, menu);
}

void Teardown(State& s) {
  if (s.indicator) {
    app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_PASSIVE);
    Retire(s.indicator, s.menu);
    s.indicator = nullptr;
    s.menu = nullptr;
  }
  s.items.clear();
  if (!s.icon_dir.empty()) {
    (void)platform::RemoveAll(s.icon_dir);
    s.icon_dir.clear();
  }
  if (!s.exit_reported) {
    s.exit_reported = true;
    s.events->OnExit();
  }
}

void Ready(State& s) {
  if (s.ready_called || s.exit_reported) return;
  s.ready_called = true;
  s.events->OnReady();
}

}  // namespace

DesktopBackend::DesktopBackend(LoopOwner owner)
    : owner_(owner), state_(std::make_shared<LoopState>()) {}

DesktopBackend::~DesktopBackend() {
  Quit();
  Join();
}

void DesktopBackend::Start(LoopEvents& events) {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
  }
  state_->events = &events;
  if (owner_ == LoopOwner::kHost) {
    PostToLoop([w = state_] { Ready(*w); });
    return;
  }
  thread_ = std::jthread([this] { OwnLoop(); });
}

void DesktopBackend::OwnLoop() {
  std::shared_ptr<LoopState> w = state_;
  if (!gtk_init_check(nullptr, nullptr)) {
    logger::Warn("系统托盘无法启动: %s", "cannot open display");
    w->exit_reported = true;
    w->events->OnExit();
    return;
  }
  // Owning the context from here on makes this the loop's thread: what is posted to it from now
  // runs here.
  GMainContext* ctx = g_main_context_default();
  g_main_context_acquire(ctx);
  w->loop = g_main_loop_new(ctx, FALSE);
  bool quit;
  {
    std::lock_guard lock(mu_);
    quit = quit_;
  }
  if (!quit) {
    Ready(*w);
    g_main_loop_run(w->loop);
  }
  Teardown(*w);
  g_main_loop_unref(w->loop);
  w->loop = nullptr;
  g_main_context_release(ctx);
}

void DesktopBackend::Quit() {
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
    quit_ = true;
    if (!started_) return;
  }
  PostToLoop([w = state_] {
    Teardown(*w);
    if (w->loop) g_main_loop_quit(w->loop);
  });
}

void DesktopBackend::Join() {
  std::lock_guard lock(join_mu_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void DesktopBackend::SetIcon() {
  PostToLoop([w = state_] { EnsureIndicator(*w); });
}

void DesktopBackend::SetTooltip(const std::string& text) {
  PostToLoop([w = state_, text] {
    if (w->indicator) app_indicator_set_title(w->indicator, text.c_str());
  });
}

void DesktopBackend::SetIconClick(std::function<void()>) {
  // Indicators report no clicks on the icon; the menu's first entry stands in for them (its
  // middle click target), see AddItem.
}

ItemID DesktopBackend::AddItem(MenuItem item) {
  LoopState* w = state_.get();
  // Ids are handed out in order of the calls, which reach the loop in the same order.
  ItemID id = static_cast<ItemID>(w->handlers.size());
  auto handler = std::make_unique<std::function<void()>>(std::move(item.OnClick));
  std::function<void()>* raw = handler.get();
  w->handlers.push_back(std::move(handler));
  PostToLoop([w = state_, title = item.Title, tooltip = item.Tooltip, action = item.Action, raw] {
    EnsureIndicator(*w);
    GtkWidget* widget = gtk_menu_item_new_with_label(title.c_str());
    if (!tooltip.empty()) gtk_widget_set_tooltip_text(widget, tooltip.c_str());
    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                       (*static_cast<std::function<void()>*>(data))();
                     }),
                     raw);
    gtk_menu_shell_append(GTK_MENU_SHELL(w->menu), widget);
    gtk_widget_show(widget);
    if (action == MenuOpenWindow && w->items.empty()) {
      app_indicator_set_secondary_activate_target(w->indicator, widget);
    }
    w->items.push_back(widget);
  });
  return id;
}

void DesktopBackend::AddSeparator() {
  state_->handlers.push_back(nullptr);
  PostToLoop([w = state_] {
    EnsureIndicator(*w);
    GtkWidget* widget = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(w->menu), widget);
    gtk_widget_show(widget);
    w->items.push_back(widget);
  });
}

void DesktopBackend::SetItemTitle(ItemID id, const std::string& title) {
  PostToLoop([w = state_, id, title] {
    if (GtkWidget* item = Item(*w, id)) gtk_menu_item_set_label(GTK_MENU_ITEM(item), title.c_str());
  });
}

void DesktopBackend::SetItemVisible(ItemID id, bool visible) {
  PostToLoop([w = state_, id, visible] {
    if (GtkWidget* item = Item(*w, id)) gtk_widget_set_visible(item, visible);
  });
}

base::Error DesktopBackend::ShowToast(const Toast& toast) {
  // libnotify keeps one connection for the process; one toast at a time goes through it.
  static std::mutex notify_mu;
  std::lock_guard lock(notify_mu);
  if (!notify_is_initted() && !notify_init(kAppID)) {
    return base::Error::New("libnotify: initialisation failed");
  }
  NotifyNotification* n = notify_notification_new(toast.Title.c_str(), toast.Body.c_str(), nullptr);
  notify_notification_set_app_name(n, toast.AppID.c_str());
  GError* gerr = nullptr;
  bool shown = notify_notification_show(n, &gerr);
  g_object_unref(n);
  if (shown) return {};
  std::string text = gerr ? gerr->message : "notify_notification_show failed";
  g_clear_error(&gerr);
  return base::Error::New(text);
}

DesktopBackend::IconState DesktopBackend::Inspect(std::chrono::milliseconds timeout) {
  auto answer = std::make_shared<std::promise<IconState>>();
  std::future<IconState> result = answer->get_future();
  PostToLoop([w = state_, answer] {
    IconState s;
    if (w->indicator) {
      s.Exists = app_indicator_get_status(w->indicator) == APP_INDICATOR_STATUS_ACTIVE;
      auto text = [](const gchar* v) { return v ? std::string(v) : std::string(); };
      s.ID = text(app_indicator_get_id(w->indicator));
      s.IconName = text(app_indicator_get_icon(w->indicator));
      s.Title = text(app_indicator_get_title(w->indicator));
      for (GtkWidget* item : w->items) {
        ItemState i;
        i.Separator = GTK_IS_SEPARATOR_MENU_ITEM(item);
        if (!i.Separator) i.Label = text(gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
        gchar* tip = gtk_widget_get_tooltip_text(item);
        i.Tooltip = text(tip);
        g_free(tip);
        i.Visible = gtk_widget_get_visible(item);
        s.Menu.push_back(std::move(i));
      }
    }
    answer->set_value(std::move(s));
  });
  if (result.wait_for(timeout) != std::future_status::ready) return {};
  return result.get();
}

void DesktopBackend::Activate(ItemID id) {
  PostToLoop([w = state_, id] {
    if (GtkWidget* item = Item(*w, id)) gtk_menu_item_activate(GTK_MENU_ITEM(item));
  });
}

std::shared_ptr<Backend> NewDesktopBackend(LoopOwner owner) {
  return std::make_shared<DesktopBackend>(owner);
}

}  // namespace brennix::ui::tray::gtk
