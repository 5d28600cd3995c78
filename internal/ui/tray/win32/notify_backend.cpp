/*
 * Shows the tray icon through Shell_NotifyIconW, from a thread of its own with a hidden window and
 * a message loop. Setters record the wanted state in a shared LoopState and request a Sync, in
 * which the loop brings the system's icon, tooltip and menu in line. Clicks come back as window
 * messages, and the window procedure runs the stored handlers on the loop. Toasts are run on the
 * loop too, while the caller waits for the result. Once a window exists, the loop calls OnReady
 * unless a quit came first, and ends with Teardown and OnExit.
 */
#include "internal/ui/tray/win32/notify_backend.h"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <future>

#include "internal/base/sysmsg.h"
#include "internal/logger/logger.h"
#include "internal/ui/tray/win32/icons.h"

namespace brennix::ui::tray::win32 {

namespace {

constexpr wchar_t kWindowClass[] = L"BrennixTrayWindow";
constexpr UINT kIconID = 1;
// The notification area reports clicks on the icon with this message.
constexpr UINT kIconMessage = WM_APP + 1;
// Apply what callers on other threads recorded.
constexpr UINT kSyncMessage = WM_APP + 2;
// End the loop.
constexpr UINT kQuitMessage = WM_APP + 3;
// Run the std::function<void()>* in lParam on the loop (sent, so the caller waits).
constexpr UINT kCallMessage = WM_APP + 4;
// Run and free the std::function<void()>* in lParam on the loop (posted, behind earlier posts).
constexpr UINT kPostedCallMessage = WM_APP + 5;
// Menu command ids are item ids plus this (0 means "no choice" to TrackPopupMenu).
constexpr UINT kFirstCommand = 1;

// Converts in two passes: the first call only counts, the second fills. Lengths are passed
// explicitly, so no terminator is counted: "备份" is 6 bytes and gives 2 units. Empty text returns
// early because the API treats length 0 as an error.
std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// Copies text into a fixed field of NOTIFYICONDATAW, cut so that it fits with its terminator and
// never between the two halves of a surrogate pair.
template <size_t N>
void CopyField(wchar_t (&field)[N], const std::wstring& text) {
  // With a field of 128, longer text is cut to 127 units; if unit 126 is the first half of a pair,
  // the cut moves to 126 units.
  size_t n = text.size() < N - 1 ? text.size() : N - 1;
  if (n > 0 && n < text.size() && IS_HIGH_SURROGATE(text[n - 1])) --n;
  text.copy(field, n);
  field[n] = L'\0';
}

// The code is a parameter so that callers read GetLastError right after the failed call, before
// building this string can change it.
base::Error SystemError(const char* what, DWORD code) {
  return base::Error::New(std::string(what) + ": " + base::Win32CodeText(code));
}

// An item's index in the list is its ItemID. Items are never removed and separators take an index
// too, so ids stay valid for the backend's life.
struct Item {
  bool separator = false;
  std::string title;
  std::string tooltip;
  std::function<void()> on_click;
  bool visible = true;
};

}  // namespace

// Held by shared_ptr, so a task still queued on the loop can keep it alive by itself.
struct LoopState {
  LoopEvents* events = nullptr;
  // Null until the window exists and again from Teardown on; other threads test it before posting.
  std::atomic<HWND> hwnd{nullptr};
  // Zero until the loop starts, which matches no calling thread.
  std::atomic<DWORD> thread_id{0};
  std::atomic<bool> quit{false};
  std::atomic<bool> ended{false};
  // The system assigns this number at run time; 0 means registration failed.
  UINT taskbar_created = 0;

  // What callers want, under mu; the loop applies it.
  std::mutex mu;
  bool want_icon = false;
  std::string tooltip = "Brennix";
  bool tooltip_dirty = false;
  std::function<void()> icon_click;
  std::vector<Item> items;
  bool menu_dirty = false;

  // The system's objects: the loop's thread only.
  HICON icon = nullptr;
  bool icon_added = false;
  // The text the system last accepted, which lets Sync notice one that still has to be applied.
  std::wstring tooltip_shown;
  HMENU menu = nullptr;
  bool add_failure_logged = false;
};

namespace {

using State = LoopState;

bool OnLoop(const State& s) { return s.thread_id.load() == GetCurrentThreadId(); }

// The smallest image at least the notification area's icon size, scaled by the system.
HICON MakeIcon() {
  // The metric is 0 when the call fails, hence the fallback to 16.
  const int want = GetSystemMetrics(SM_CXSMICON) > 0 ? GetSystemMetrics(SM_CXSMICON) : 16;
  const IconImage* chosen = &kIconImages.back();
  for (const IconImage& image : kIconImages) {
    // The list is sorted smallest first, so the first match is the closest. For 20 pixels, 16 is
    // too small and 24 is chosen; above 256 the largest image stays.
    if (image.size >= want) {
      chosen = &image;
      break;
    }
  }
  // Windows reads PNG-compressed icon images as they are stored in an .ico file.
  auto* bits = reinterpret_cast<BYTE*>(const_cast<char*>(chosen->png.data()));
  return CreateIconFromResourceEx(bits, static_cast<DWORD>(chosen->png.size()), TRUE, 0x00030000,
                                  want, want, LR_DEFAULTCOLOR);
}

// The window and the id together name the icon to the system, so adding, changing and deleting
// must all start from this pair.
NOTIFYICONDATAW BaseData(HWND hwnd) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = hwnd;
  nid.uID = kIconID;
  return nid;
}

// The caller owns the returned menu and has to destroy it.
HMENU BuildMenu(const std::vector<Item>& items) {
  HMENU menu = CreatePopupMenu();
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    if (!item.visible) continue;
    if (item.separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      // The id comes from the position in the full list, not in the visible menu: with item 1
      // hidden, item 3 still gets command 4.
      AppendMenuW(menu, MF_STRING, kFirstCommand + i, Widen(item.title).c_str());
    }
  }
  return menu;
}

// Brings the icon, its tooltip and its menu in line with what was asked. The loop's thread only;
// the system is called without holding mu (the notification area may send messages back).
void Sync(State& s) {
  HWND hwnd = s.hwnd.load();
  if (hwnd == nullptr) return;
  bool want_icon;
  std::wstring tooltip;
  bool tooltip_dirty;
  std::vector<Item> items;
  bool menu_dirty;
  {
    // The wishes are copied and their flags cleared in one locked step. A change made later sets
    // its flag again and requests its own Sync, so none is lost.
    std::lock_guard lock(s.mu);
    want_icon = s.want_icon;
    tooltip = Widen(s.tooltip);
    tooltip_dirty = s.tooltip_dirty;
    s.tooltip_dirty = false;
    menu_dirty = s.menu_dirty;
    s.menu_dirty = false;
    if (menu_dirty) items = s.items;
  }
  if (menu_dirty) {
    HMENU old = s.menu;
    s.menu = BuildMenu(items);
    if (old != nullptr) DestroyMenu(old);
  }
  if (!want_icon) return;
  if (!s.icon_added) {
    if (s.icon == nullptr) s.icon = MakeIcon();
    NOTIFYICONDATAW nid = BaseData(hwnd);
    // Without an image the flag is left out, and the icon is still added with its tooltip and
    // click messages.
    nid.uFlags = NIF_MESSAGE | NIF_TIP | (s.icon != nullptr ? NIF_ICON : 0);
    nid.uCallbackMessage = kIconMessage;
    nid.hIcon = s.icon;
    CopyField(nid.szTip, tooltip);
    if (Shell_NotifyIconW(NIM_ADD, &nid)) {
      // Set only on success, so each later Sync tries again to add a missing icon.
      s.icon_added = true;
      s.tooltip_shown = tooltip;
    } else if (!s.add_failure_logged) {
      // The notification area may not be up yet (early in a logon): it announces itself with
      // TaskbarCreated, and the icon is added then.
      s.add_failure_logged = true;
      logger::Warn("托盘图标无法添加: %v", SystemError("Shell_NotifyIconW", GetLastError()));
    }
    // Adding the icon already carried the tooltip, so there is nothing to modify.
    return;
  }
  // The comparison repeats an update that failed earlier: tooltip_shown then still holds the old
  // text although the flag is cleared.
  if (tooltip_dirty || tooltip != s.tooltip_shown) {
    NOTIFYICONDATAW nid = BaseData(hwnd);
    nid.uFlags = NIF_TIP;
    CopyField(nid.szTip, tooltip);
    if (Shell_NotifyIconW(NIM_MODIFY, &nid)) s.tooltip_shown = tooltip;
  }
}

// Runs sync on the loop: at once there, else by a posted message.
void Request(State& s) {
  if (OnLoop(s)) {
    Sync(s);
    return;
  }
  // Without a window nothing is posted; the state stays recorded for a later Sync to read.
  if (HWND hwnd = s.hwnd.load()) PostMessageW(hwnd, kSyncMessage, 0, 0);
}

base::Error Balloon(State& s, const Toast& toast) {
  // A requested icon may not have been added yet, and the balloon needs one to attach to.
  Sync(s);
  HWND hwnd = s.hwnd.load();
  if (hwnd == nullptr || !s.icon_added) return base::Error::New("通知区域图标不存在，无法显示通知");
  NOTIFYICONDATAW nid = BaseData(hwnd);
  // Only the balloon fields are marked valid, so the icon's image and tooltip stay as they are.
  nid.uFlags = NIF_INFO;
  CopyField(nid.szInfoTitle, Widen(toast.Title));
  CopyField(nid.szInfo, Widen(toast.Body));
  nid.dwInfoFlags = NIIF_NONE;
  if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) {
    return SystemError("Shell_NotifyIconW", GetLastError());
  }
  return {};
}

void RunItem(State& s, UINT command) {
  std::function<void()> on_click;
  {
    std::lock_guard lock(s.mu);
    size_t index = command - kFirstCommand;
    // Command 0 would wrap index around to a huge value; it is rejected before the list is
    // touched.
    if (command < kFirstCommand || index >= s.items.size()) return;
    // Copied so that it runs with mu unlocked: a handler may block on a full channel or call the
    // setters, which lock mu.
    on_click = s.items[index].on_click;
  }
  if (on_click) on_click();
}

void ShowMenu(State& s, HWND hwnd) {
  if (s.menu == nullptr) return;
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(hwnd);
  // Returns once the menu has closed. The choice arrives separately as WM_COMMAND, because
  // TPM_RETURNCMD is not given.
  TrackPopupMenu(s.menu, TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd, nullptr);
  // An empty message makes the system switch to this window's task, without which the menu may
  // vanish at once when next opened.
  PostMessageW(hwnd, WM_NULL, 0, 0);
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* s = reinterpret_cast<State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    // The last argument of CreateWindowExW, kept with the window so that later messages find their
    // state.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
  // Some messages arrive before WM_NCCREATE, while no state is attached.
  if (s == nullptr) return DefWindowProcW(hwnd, msg, wparam, lparam);
  // Compared here rather than in the switch, because a number assigned at run time cannot be a
  // case label.
  if (s->taskbar_created != 0 && msg == s->taskbar_created) {
    // The notification area was (re)started, and with it every icon forgotten.
    s->icon_added = false;
    s->add_failure_logged = false;
    Sync(*s);
    return 0;
  }
  switch (msg) {
    case kIconMessage:
      // NIM_SETVERSION is never called, so lParam carries the plain mouse message.
      switch (LOWORD(lparam)) {
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK: {
          std::function<void()> click;
          {
            std::lock_guard lock(s->mu);
            click = s->icon_click;
          }
          if (click) click();
          return 0;
        }
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          ShowMenu(*s, hwnd);
          return 0;
        default:
          return 0;
      }
    case WM_COMMAND:
      // Both are zero for a choice from a menu; accelerators and controls set one or the other.
      if (HIWORD(wparam) == 0 && lparam == 0) RunItem(*s, LOWORD(wparam));
      return 0;
    case kSyncMessage:
      Sync(*s);
      return 0;
    case kCallMessage:
      (*reinterpret_cast<std::function<void()>*>(lparam))();
      return 0;
    case kPostedCallMessage: {
      std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
      (*task)();
      return 0;
    }
    case kQuitMessage:
      // Works only for the calling thread's queue, which is why other threads send kQuitMessage to
      // get here.
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

bool RegisterWindowClass() {
  // The class belongs to the process, so it is registered once and shared by later backends; one
  // that already exists counts as success.
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

void Teardown(State& s) {
  HWND hwnd = s.hwnd.load();
  if (s.icon_added) {
    // The icon is removed while its window still exists, because the window is part of its
    // identity.
    NOTIFYICONDATAW nid = BaseData(hwnd);
    Shell_NotifyIconW(NIM_DELETE, &nid);
    s.icon_added = false;
  }
  if (s.menu != nullptr) DestroyMenu(s.menu);
  s.menu = nullptr;
  if (s.icon != nullptr) DestroyIcon(s.icon);
  s.icon = nullptr;
  // Cleared before the window is destroyed, so other threads stop finding it.
  s.hwnd.store(nullptr);
  if (hwnd != nullptr) DestroyWindow(hwnd);
  s.ended.store(true);
  // Comes last, when the icon, menu and window are already gone.
  s.events->OnExit();
}

// Runs fn on the loop and waits for it; false when no loop runs to take it.
bool CallOnLoop(State& s, const std::function<void()>& fn) {
  if (OnLoop(s)) {
    fn();
    return true;
  }
  HWND hwnd = s.hwnd.load();
  if (hwnd == nullptr) return false;
  DWORD_PTR result = 0;
  return SendMessageTimeoutW(hwnd, kCallMessage, 0, reinterpret_cast<LPARAM>(&fn),
                             SMTO_BLOCK | SMTO_ABORTIFHUNG, 10000, &result) != 0;
}

}  // namespace

NotifyBackend::NotifyBackend() : state_(std::make_shared<LoopState>()) {}

NotifyBackend::~NotifyBackend() {
  Quit();
  Join();
}

void NotifyBackend::Start(LoopEvents& events) {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
  }
  // Set before the thread is created, so the loop reads it without a lock. The events object has
  // to outlive the loop.
  state_->events = &events;
  thread_ = std::jthread([this] { Loop(); });
}

void NotifyBackend::Loop() {
  std::shared_ptr<LoopState> s = state_;
  // Stored first, so that OnLoop is true for the setters called from OnReady and they apply their
  // changes directly.
  s->thread_id.store(GetCurrentThreadId());
  s->taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  HWND hwnd = nullptr;
  if (RegisterWindowClass()) {
    // A hidden top-level window rather than a message-only one: only top-level windows hear the
    // notification area's TaskbarCreated broadcast.
    hwnd = CreateWindowExW(0, kWindowClass, L"Brennix", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                           nullptr, GetModuleHandleW(nullptr), s.get());
  }
  if (hwnd == nullptr) {
    logger::Warn("系统托盘无法启动: %v", SystemError("CreateWindowExW", GetLastError()));
    s->ended.store(true);
    // OnReady is never called on this path, but OnExit still is, so the owner learns that the loop
    // has ended.
    s->events->OnExit();
    return;
  }
  // The window is stored before quit is read, while Quit stores quit before reading the window.
  // Whichever runs second sees the other's value, so a quit during start-up is not missed.
  s->hwnd.store(hwnd);
  if (!s->quit.load()) {
    // Runs before any message is dispatched; what other threads post meanwhile waits in the queue.
    s->events->OnReady();
    MSG msg;
    // GetMessageW gives 0 for the quit message and -1 for an error; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  Teardown(*s);
}

void NotifyBackend::Quit() {
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
    quit_ = true;
    if (!started_) return;
  }
  state_->quit.store(true);
  if (OnLoop(*state_)) {
    PostQuitMessage(0);
    return;
  }
  if (HWND hwnd = state_->hwnd.load()) PostMessageW(hwnd, kQuitMessage, 0, 0);
}

void NotifyBackend::Join() {
  std::lock_guard lock(join_mu_);
  // The loop's own thread must not wait for itself, and joinable is false before Start and after
  // an earlier join. The lock above keeps two threads from joining at once.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void NotifyBackend::SetIcon() {
  {
    std::lock_guard lock(state_->mu);
    state_->want_icon = true;
  }
  Request(*state_);
}

void NotifyBackend::SetTooltip(const std::string& text) {
  {
    std::lock_guard lock(state_->mu);
    state_->tooltip = text;
    state_->tooltip_dirty = true;
  }
  Request(*state_);
}

void NotifyBackend::SetIconClick(std::function<void()> on_click) {
  // No Request is needed: the handler is looked up at each click, not handed to the system.
  std::lock_guard lock(state_->mu);
  state_->icon_click = std::move(on_click);
}

ItemID NotifyBackend::AddItem(MenuItem item) {
  ItemID id;
  {
    std::lock_guard lock(state_->mu);
    id = static_cast<ItemID>(state_->items.size());
    state_->items.push_back(
        Item{false, std::move(item.Title), std::move(item.Tooltip), std::move(item.OnClick), true});
    state_->menu_dirty = true;
  }
  Request(*state_);
  return id;
}

void NotifyBackend::AddSeparator() {
  {
    std::lock_guard lock(state_->mu);
    state_->items.push_back(Item{true, "", "", nullptr, true});
    state_->menu_dirty = true;
  }
  Request(*state_);
}

void NotifyBackend::SetItemTitle(ItemID id, const std::string& title) {
  {
    std::lock_guard lock(state_->mu);
    // An unknown id is ignored, and no Sync is requested for it.
    if (id < 0 || static_cast<size_t>(id) >= state_->items.size()) return;
    state_->items[static_cast<size_t>(id)].title = title;
    state_->menu_dirty = true;
  }
  Request(*state_);
}

void NotifyBackend::SetItemVisible(ItemID id, bool visible) {
  {
    std::lock_guard lock(state_->mu);
    if (id < 0 || static_cast<size_t>(id) >= state_->items.size()) return;
    state_->items[static_cast<size_t>(id)].visible = visible;
    state_->menu_dirty = true;
  }
  Request(*state_);
}

base::Error NotifyBackend::ShowToast(const Toast& toast) {
  // Stands as the answer when there is no window to take the call.
  base::Error err = base::Error::New("通知区域图标不存在，无法显示通知");
  State& s = *state_;
  CallOnLoop(s, [&] { err = Balloon(s, toast); });
  return err;
}

NotifyBackend::IconState NotifyBackend::Inspect(std::chrono::milliseconds timeout) {
  // Shared with the task, so an answer that comes after the timeout still has a promise to write
  // to.
  auto answer = std::make_shared<std::promise<IconState>>();
  std::future<IconState> result = answer->get_future();
  std::shared_ptr<LoopState> s = state_;
  auto read = [s, answer] {
    IconState out;
    out.Added = s->icon_added;
    out.HasImage = s->icon != nullptr;
    out.Tooltip = Narrow(s->tooltip_shown);
    std::vector<Item> items;
    {
      std::lock_guard lock(s->mu);
      items = s->items;
    }
    for (size_t i = 0; i < items.size(); ++i) {
      ItemState item;
      item.Separator = items[i].separator;
      item.Tooltip = items[i].tooltip;
      if (s->menu != nullptr && !item.Separator) {
        // The title and presence as the menu itself holds them.
        wchar_t buf[256] = {};
        MENUITEMINFOW info{};
        info.cbSize = sizeof(info);
        info.fMask = MIIM_STRING;
        info.dwTypeData = buf;
        info.cch = 255;
        // Hidden items are left out of the built menu, so the lookup fails for them and the
        // recorded title is used.
        if (GetMenuItemInfoW(s->menu, kFirstCommand + static_cast<UINT>(i), FALSE, &info)) {
          item.Visible = true;
          item.Title = Narrow(buf);
        } else {
          item.Title = items[i].title;
        }
      } else {
        item.Visible = item.Separator && items[i].visible;
      }
      out.Menu.push_back(std::move(item));
    }
    answer->set_value(std::move(out));
  };
  // Posted rather than sent: it then runs after every change already posted to the loop.
  auto* task = new std::function<void()>(read);
  HWND hwnd = s->hwnd.load();
  if (hwnd == nullptr || !PostMessageW(hwnd, kPostedCallMessage, 0, reinterpret_cast<LPARAM>(task))) {
    // A posted task is freed by the window procedure; one that was not posted still belongs to
    // this call.
    delete task;
    return {};
  }
  if (result.wait_for(timeout) != std::future_status::ready) return {};
  return result.get();
}

void NotifyBackend::ClickIcon() {
  // Built like the system's own report, with the icon id in wParam and the mouse message in
  // lParam, so it takes the same path as a real click.
  if (HWND hwnd = state_->hwnd.load()) PostMessageW(hwnd, kIconMessage, kIconID, WM_LBUTTONUP);
}

void NotifyBackend::Activate(ItemID id) {
  if (HWND hwnd = state_->hwnd.load()) {
    // The zero high word and lParam mark it as a menu choice. RunItem goes by index alone, so a
    // hidden item's handler runs too.
    PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(kFirstCommand + static_cast<UINT>(id), 0), 0);
  }
}

std::shared_ptr<Backend> NewNotifyBackend() { return std::make_shared<NotifyBackend>(); }

}  // namespace brennix::ui::tray::win32
