/*
 * Runs one GTK window around a WebKit view and lets other threads drive it. Run builds the
 * widgets, runs the main loop on the calling thread until a quit, then tears everything down, so
 * GTK must be initialised first. Most other methods hand a closure to windowOp, which waits for
 * nothing when it queues, or to ask, which blocks for an answer. Both run it directly on the loop
 * thread, queue it from other threads, and turn the call away when the loop is not running. Queued
 * closures share ownership of the state and check that the window still exists before using it.
 */
#include "internal/shell/gtk/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <utility>

#include "internal/platform/process.h"

namespace brennix::shell::gtk {

namespace {

// How the page marks its drag region: a press of the main button on an element with the
// attribute data-window-drag (not on a control inside it) moves the window.
constexpr char kDragScript[] = R"JS(
document.addEventListener('mousedown', function (e) {
  if (e.button !== 0 || !e.target.closest) return;
  if (!e.target.closest('[data-window-drag]')) return;
  if (e.target.closest('button, input, select, textarea, a, [data-window-nodrag]')) return;
  e.preventDefault();
  window.webkit.messageHandlers.brennixDrag.postMessage('');
}, true);
)JS";

// The answer of ask both before the loop has started and after it has ended.
constexpr char kWindowClosed[] = "窗口已关闭";

// The origin (scheme, host and port) of an address.
std::string originOf(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  auto path = url.find_first_of("/?#", scheme_end + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

}  // namespace

// Held by shared pointer, so that a task still queued by windowOp or ask keeps it alive after the
// Window is gone. The widgets are used on the loop thread; other threads read the two atomic flags
// to learn whether the loop can serve them.
struct Window::State {
  WindowOptions options;
  std::string origin;
  // Null until Run creates it and again once Run tears it down; queued tasks test it before they
  // touch a widget.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Follows the window-state events, so a maximise done through the window manager counts as well.
  bool maximised = false;
  // Set while the loop runs; ended once it has stopped (callers waiting for an answer give up).
  std::atomic<bool> running{false};
  std::atomic<bool> ended{false};
  GMainLoop* loop = nullptr;
  // Never reset: however many quits are asked for, one task is queued.
  std::once_flag quit_once;
};

namespace {

using StatePtr = std::shared_ptr<Window::State>;

// True only while this thread holds the default context, as it does inside callbacks of the
// running loop. Code on the same thread before or after g_main_loop_run does not count.
bool onLoopThread() { return g_main_context_is_owner(g_main_context_default()) != 0; }

// Queues fn on the window loop; it runs there only, never on the caller's thread.
void post(std::function<void()> fn) {
  // The C callback takes one plain pointer, so the closure moves to the heap. The destroy notifier
  // frees it when the source goes away, whether or not it ran.
  auto* task = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority than GTK's redraws and input; raising it keeps queued
  // calls from being held back by them.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removes the source after one dispatch; otherwise the task would run again on every turn
        // of the loop.
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  // The context took its own reference on attach, so this drops only ours.
  g_source_unref(source);
}

// Ends the loop once; queued, so a quit before the loop runs ends it as soon as it starts.
void quitLoop(Window::State* st) {
  // The loop pointer is read when the task runs, not when it is queued, so a quit asked for before
  // Run has created the loop still finds it.
  std::call_once(st->quit_once, [st] { post([st] { g_main_loop_quit(st->loop); }); });
}

// A window operation: at once on the loop, else queued to it; dropped when no loop runs.
void windowOp(const StatePtr& st, std::function<void(Window::State&)> op) {
  if (!st->running.load()) return;
  // A direct call does not wait its turn: it can overtake operations that other threads queued
  // earlier.
  if (onLoopThread()) {
    op(*st);
    return;
  }
  post([st, op = std::move(op)] {
    // The loop may have ended between queueing and running; Run clears the pointer before it
    // drains the queue, which turns leftover operations into no-ops.
    if (st->window != nullptr) op(*st);
  });
}

// An operation with an answer, run on the loop; the caller waits for it.
template <typename T>
base::Result<T> ask(const StatePtr& st, std::function<base::Result<T>(Window::State&)> op) {
  if (!st->running.load()) return base::Fail(kWindowClosed);
  // Queueing here would deadlock, since the thread that waits is the one that must run the task.
  if (onLoopThread()) return op(*st);
  // Shared because std::function needs a copyable closure and a promise can only be moved. It also
  // stays valid for the task when the caller has given up and left.
  auto answer = std::make_shared<std::promise<base::Result<T>>>();
  auto future = answer->get_future();
  post([st, op = std::move(op), answer] {
    if (st->window == nullptr) {
      answer->set_value(base::Fail(kWindowClosed));
      return;
    }
    answer->set_value(op(*st));
  });
  // A task queued after Run's last drain is never run, so its answer never comes; waking every 100
  // ms to look at ended releases such a caller. There is no overall limit, as a dialog may stay
  // open as long as the user likes.
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (st->ended.load()) return base::Fail(kWindowClosed);
  }
  return future.get();
}

// Blocks in a nested loop until the user answers, while other queued tasks go on running. A
// cancelled dialog is a success with an empty string, not an error.
base::Result<std::string> runFileDialog(Window::State& st, GtkFileChooserAction action,
                                        const DialogOptions& o) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(o.Title.c_str(), GTK_WINDOW(st.window), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (!o.DefaultDirectory.empty()) {
    gtk_file_chooser_set_current_folder(chooser, o.DefaultDirectory.c_str());
  }
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!o.DefaultFilename.empty()) {
      gtk_file_chooser_set_current_name(chooser, o.DefaultFilename.c_str());
    }
  }
  for (const FileFilter& f : o.Filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.DisplayName.c_str());
    // "*.key;*.txt" lists several patterns.
    std::string patterns = f.Pattern;
    size_t start = 0;
    // "*.key;*.txt" has 11 characters: the first pass takes 0 to 5 and moves start to 6, the
    // second finds no ';', takes 6 to 11 and moves start to 12, which ends the loop. Empty pieces,
    // as from a trailing ';', are skipped.
    while (start <= patterns.size()) {
      size_t end = patterns.find(';', start);
      if (end == std::string::npos) end = patterns.size();
      std::string one = patterns.substr(start, end - start);
      if (!one.empty()) gtk_file_filter_add_pattern(filter, one.c_str());
      start = end + 1;
    }
    // The chooser takes over the new filter's floating reference, so there is nothing to release
    // here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
  std::string chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      chosen = name;
      g_free(name);
    }
  }
  // A native chooser is a plain object rather than a widget, so it is released by unref, not by
  // gtk_widget_destroy.
  g_object_unref(dialog);
  return chosen;
}

// An unknown or empty type falls back to the information icon.
GtkMessageType messageType(const std::string& type) {
  if (type == "warning") return GTK_MESSAGE_WARNING;
  if (type == "error") return GTK_MESSAGE_ERROR;
  if (type == "question") return GTK_MESSAGE_QUESTION;
  return GTK_MESSAGE_INFO;
}

// A modal message box; the label of the button chosen (the first when it was closed).
std::string runMessageBox(GtkWindow* parent, const MessageOptions& o) {
  // The text goes in through "%s" because this parameter is a printf format; a percent sign in the
  // message is then shown as it stands.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, messageType(o.Type),
                                             GTK_BUTTONS_NONE, "%s", o.Message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), o.Title.c_str());
  std::vector<std::string> buttons = o.Buttons;
  // At least one button is needed to answer the box, and the fallback below relies on the list not
  // being empty.
  if (buttons.empty()) buttons.push_back("确定");
  for (size_t i = 0; i < buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<gint>(i));
  }
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Response ids are the button indexes, while GTK's own are negative. With {"Yes", "No"}, 1 gives
  // "No", and closing the box gives a negative id and so "Yes"; callers should put first the label
  // they want for a dismissed box.
  if (response < 0 || static_cast<size_t>(response) >= buttons.size()) return buttons.front();
  return buttons[static_cast<size_t>(response)];
}

// The page's message carries no position, so the pointer is asked for its place on the screen.
// Button 1 matches the main button, the one press that the drag script reports.
void onDrag(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  auto* st = static_cast<Window::State*>(data);
  GdkDisplay* display = gtk_widget_get_display(st->window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gint x = 0;
  gint y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(st->window), 1, x, y, GDK_CURRENT_TIME);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* st = static_cast<Window::State*>(data);
  // The finished event comes for every load, reloads and failed loads included, so the callback
  // can run more than once.
  if (event == WEBKIT_LOAD_FINISHED && st->options.OnPageLoaded) st->options.OnPageLoaded();
}

// Only the bridge's own pages are shown in the window; anything else is refused (the page opens
// outside addresses through the browser binding).
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  auto* st = static_cast<Window::State*>(data);
  // Other decisions, such as those about responses, are left to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Whole origins are compared, not prefixes: port 80801 does not pass for port 8080. A request
  // for a new window is refused even for the bridge's own origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
      originOf(uri) == st->origin) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* st = static_cast<Window::State*>(data);
  if (st->options.HideOnClose) {
    gtk_widget_hide(widget);
  } else {
    quitLoop(st);
  }
  // TRUE stops GTK's default, which would destroy the window. When hiding, it must survive to be
  // shown again; when quitting, Run destroys it after the loop.
  return TRUE;
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* st = static_cast<Window::State*>(data);
  st->maximised = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

// The script that hands the token to the page, on the bridge's own origin only.
std::string tokenScript(const std::string& origin, const std::string& token) {
  // Dumping as JSON quotes and escapes both values, so they are valid script literals whatever
  // characters they hold. The origin test is made in the page because the script is injected into
  // whatever document the top frame loads.
  return "if (window.location.origin === " + Json(origin).dump() +
         ") { window.__BRENNIX_TOKEN__ = " + Json(token).dump() + "; }";
}

}  // namespace

base::Error InitDisplay() {
  if (gtk_init_check(nullptr, nullptr) == 0) {
    return base::Error::New("无法打开图形显示（DISPLAY 未设置或不可用）");
  }
  return base::Error();
}

Window::Window(EventSink sink) : sink_(std::move(sink)), state_(std::make_shared<State>()) {}

// Callers still waiting in ask see the flag at their next wake-up and return the closed error.
Window::~Window() { state_->ended.store(true); }

base::Error Window::Run(const WindowOptions& options) {
  State& st = *state_;
  st.options = options;
  st.origin = originOf(options.URL);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const std::string& source :
       {tokenScript(st.origin, options.Token), std::string(kDragScript)}) {
    // Injected at document start, so the token is set before the page's own scripts run, and into
    // the top frame only, so embedded frames do not receive it.
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  // This name must match the one in the drag script and the detail of the signal connected below.
  webkit_user_content_manager_register_script_message_handler(content, "brennixDrag");
  g_signal_connect(content, "script-message-received::brennixDrag", G_CALLBACK(onDrag), &st);

  st.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(st.window);
  gtk_window_set_title(win, options.Title.c_str());
  gtk_window_set_default_size(win, options.Width, options.Height);
  GdkGeometry hints{};
  hints.min_width = options.MinWidth;
  hints.min_height = options.MinHeight;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(win, options.Frameless ? FALSE : TRUE);
  g_signal_connect(st.window, "delete-event", G_CALLBACK(onDelete), &st);
  g_signal_connect(st.window, "window-state-event", G_CALLBACK(onWindowState), &st);

  st.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  // The view holds its own reference to the manager.
  g_object_unref(content);
  // GDK wants channels from 0 to 1, so 51 becomes 0.2.
  GdkRGBA background{options.BackgroundR / 255.0, options.BackgroundG / 255.0,
                     options.BackgroundB / 255.0, options.BackgroundA / 255.0};
  webkit_web_view_set_background_color(st.view, &background);
  g_signal_connect(st.view, "load-changed", G_CALLBACK(onLoadChanged), &st);
  g_signal_connect(st.view, "decide-policy", G_CALLBACK(onDecidePolicy), &st);
  gtk_container_add(GTK_CONTAINER(st.window), GTK_WIDGET(st.view));
  // Shows the view inside its parent only; the top-level window stays hidden until WindowShow
  // presents it.
  gtk_widget_show(GTK_WIDGET(st.view));

  st.loop = g_main_loop_new(nullptr, FALSE);
  // Set before OnStartup, so window operations made there are accepted. The loop does not own its
  // context yet, so they are queued and run once it starts; an ask must not be made from this
  // thread at that point, as it would wait for a loop that cannot start.
  st.running.store(true);
  if (options.OnStartup) options.OnStartup(this);
  webkit_web_view_load_uri(st.view, options.URL.c_str());
  g_main_loop_run(st.loop);

  // First new calls are turned away, then callers already waiting are released.
  st.running.store(false);
  st.ended.store(true);
  if (options.OnShutdown) options.OnShutdown();
  GtkWidget* w = st.window;
  // Cleared before the destroy and the drain, so tasks still in the queue find no window and leave
  // the dying widgets alone.
  st.window = nullptr;
  st.view = nullptr;
  gtk_widget_destroy(w);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  // Released only after the drain, because a quit task left in the queue still uses the loop.
  g_main_loop_unref(st.loop);
  return base::Error();
}

void Window::WindowShow() {
  // Presenting shows a hidden window and also asks for it to be raised and focused.
  windowOp(state_, [](State& st) { gtk_window_present(GTK_WINDOW(st.window)); });
}

void Window::WindowHide() {
  windowOp(state_, [](State& st) { gtk_widget_hide(st.window); });
}

void Window::WindowMinimise() {
  windowOp(state_, [](State& st) { gtk_window_iconify(GTK_WINDOW(st.window)); });
}

void Window::WindowUnminimise() {
  windowOp(state_, [](State& st) { gtk_window_deiconify(GTK_WINDOW(st.window)); });
}

void Window::WindowToggleMaximise() {
  windowOp(state_, [](State& st) {
    if (st.maximised) {
      gtk_window_unmaximize(GTK_WINDOW(st.window));
    } else {
      gtk_window_maximize(GTK_WINDOW(st.window));
    }
  });
}

void Window::WindowSetAlwaysOnTop(bool on_top) {
  windowOp(state_, [on_top](State& st) {
    gtk_window_set_keep_above(GTK_WINDOW(st.window), on_top ? TRUE : FALSE);
  });
}

base::Result<std::string> Window::OpenDirectoryDialog(const DialogOptions& options) {
  return ask<std::string>(state_, [options](State& st) {
    return runFileDialog(st, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, options);
  });
}

base::Result<std::string> Window::OpenFileDialog(const DialogOptions& options) {
  return ask<std::string>(state_, [options](State& st) {
    return runFileDialog(st, GTK_FILE_CHOOSER_ACTION_OPEN, options);
  });
}

base::Result<std::string> Window::SaveFileDialog(const DialogOptions& options) {
  return ask<std::string>(state_, [options](State& st) {
    return runFileDialog(st, GTK_FILE_CHOOSER_ACTION_SAVE, options);
  });
}

base::Result<std::string> Window::MessageDialog(const MessageOptions& options) {
  return ask<std::string>(state_, [options](State& st) -> base::Result<std::string> {
    return runMessageBox(GTK_WINDOW(st.window), options);
  });
}

base::Error Window::ClipboardSetText(const std::string& text) {
  auto done = ask<bool>(state_, [text](State&) -> base::Result<bool> {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Asks for the text to be kept by the clipboard manager, so that it can outlive this process.
    gtk_clipboard_store(clipboard);
    return true;
  });
  return done ? base::Error() : done.error();
}

base::Result<std::string> Window::ClipboardGetText() {
  return ask<std::string>(state_, [](State&) -> base::Result<std::string> {
    // Waits in a nested loop for the clipboard's owner. Null means there is no text to be had,
    // which is reported as an empty string rather than an error.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (text == nullptr) return std::string();
    std::string out = text;
    g_free(text);
    return out;
  });
}

// Does not touch the loop, so it works from any thread and without a window. A failed start is
// only printed; the caller is not told.
void Window::BrowserOpenURL(const std::string& url) {
  // The desktop's own opener, started with the address as its one argument and not waited for.
  platform::Command cmd;
  cmd.program = "xdg-open";
  cmd.args = {url};
  if (auto err = platform::StartProcess(cmd); err) {
    std::fprintf(stderr, "打开链接失败: %s\n", err.message().c_str());
  }
}

// Unlike the window operations, this does not look at running, so a quit before Run is kept. It
// also skips onDelete and thus ends the loop even when closing would only hide.
void Window::Quit() { quitLoop(state_.get()); }

void Window::RunScript(const std::string& script) {
  windowOp(state_, [script](State& st) {
    // With no callback the script's result and errors are not reported; -1 means that the text
    // ends at its null byte.
    webkit_web_view_evaluate_javascript(st.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

void Window::Close() {
  // Goes through the delete event, so with HideOnClose the window is hidden and the loop goes on.
  windowOp(state_, [](State& st) { gtk_window_close(GTK_WINDOW(st.window)); });
}

base::Error Window::SaveSnapshot(const std::string& png_path) {
  auto saved = ask<bool>(state_, [png_path](State& st) -> base::Result<bool> {
    // The snapshot arrives on the loop: wait for it in a loop of our own, as the clipboard's
    // waits do.
    struct Wait {
      // Runs on the same default context as the main loop, so the window stays alive during the
      // wait.
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      cairo_surface_t* surface = nullptr;
      std::string error;
    } wait;
    webkit_web_view_get_snapshot(
        st.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          GError* error = nullptr;
          w->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (error != nullptr) {
            w->error = error->message;
            g_error_free(error);
          }
          g_main_loop_quit(w->loop);
        },
        &wait);
    // Returns only after the callback has quit it, which is why the callback may point at a struct
    // on this stack.
    g_main_loop_run(wait.loop);
    g_main_loop_unref(wait.loop);
    if (wait.surface == nullptr) return base::Fail("snapshot of the page: " + wait.error);
    const cairo_status_t status = cairo_surface_write_to_png(wait.surface, png_path.c_str());
    cairo_surface_destroy(wait.surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      return base::Fail("write " + png_path + ": " + cairo_status_to_string(status));
    }
    return true;
  });
  return saved ? base::Error() : saved.error();
}

void Window::EventsEmit(const std::string& name, const Json& payload) {
  // Calls the sink directly on the caller's thread, with no queueing; without a sink the event is
  // dropped.
  if (sink_) sink_(name, payload);
}

void ShowErrorBox(const std::string& caption, const std::string& text) {
  // Initialises GTK itself, so it can report an error before any window exists; without a display
  // the text goes to stderr.
  if (gtk_init_check(nullptr, nullptr) == 0) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    return;
  }
  MessageOptions o;
  o.Type = "error";
  o.Title = caption;
  o.Message = text;
  runMessageBox(nullptr, o);
}

}  // namespace brennix::shell::gtk
