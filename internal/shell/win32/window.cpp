#include "internal/shell/win32/window.h"

#include "internal/shell/win32/runtime.h"

// webview2_abi.h brings <windows.h> with it; the shell headers above declare nothing it renames.
#include "internal/shell/win32/webview2_abi.h"

#include <shellapi.h>
#include <shobjidl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <utility>

#include "internal/base/sysmsg.h"

namespace brennix::shell::win32 {

namespace {

constexpr wchar_t kWindowClass[] = L"BrennixWindow";
// Run and free the std::function<void()>* in lParam on the loop.
constexpr UINT kRunMessage = WM_APP + 1;
// End the loop.
constexpr UINT kQuitMessage = WM_APP + 2;
// The band along the edges of a frameless window that resizes it.
constexpr int kResizeBorder = 4;

constexpr char kWindowClosed[] = "窗口已关闭";

// How the page marks its drag region: a press of the main button on an element with the
// attribute data-window-drag (not on a control inside it) moves the window.
constexpr char kDragScript[] = R"JS(
document.addEventListener('mousedown', function (e) {
  if (e.button !== 0 || !e.target.closest) return;
  if (!e.target.closest('[data-window-drag]')) return;
  if (e.target.closest('button, input, select, textarea, a, [data-window-nodrag]')) return;
  e.preventDefault();
  window.chrome.webview.postMessage('drag');
}, true);
)JS";

std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(const wchar_t* s) {
  if (s == nullptr || *s == L'\0') return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n > 0 ? n - 1 : 0));
  return out;
}

// A failure's number with the system's message: HRESULTs in hex, Win32 codes in decimal.
std::string HexResult(HRESULT hr) { return base::Win32CodeText(static_cast<std::uint32_t>(hr)); }

std::string SystemText(DWORD code) { return base::Win32CodeText(code); }

// A string the runtime allocated with CoTaskMemAlloc, as UTF-8.
std::string TakeCoString(LPWSTR s) {
  std::string out = Narrow(s);
  if (s != nullptr) CoTaskMemFree(s);
  return out;
}

std::string OriginOf(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  auto path = url.find_first_of("/?#", scheme_end + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

// A variable of the environment whatever its length (a profile folder may exceed MAX_PATH);
// empty when it is not set.
std::wstring EnvironmentValue(const wchar_t* name) {
  std::wstring value;
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  // The value may change between the two calls: ask again with the size it now needs.
  while (size > 0) {
    value.resize(size);
    const DWORD n = GetEnvironmentVariableW(name, value.data(), size);
    if (n < size) {
      value.resize(n);
      return value;
    }
    size = n;
  }
  return std::wstring();
}

// The script that hands the token to the page, on the bridge's own origin only.
std::string TokenScript(const std::string& origin, const std::string& token) {
  return "if (window.location.origin === " + Json(origin).dump() +
         ") { window.__BRENNIX_TOKEN__ = " + Json(token).dump() + "; }";
}

// A COM object whose one method, Invoke, runs fn. The runtime holds a reference while it may
// still call it.
template <typename I, const IID& kIID, typename... Args>
class Callback final : public I {
 public:
  explicit Callback(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kIID)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(Args...)> fn_;
};

using EnvironmentCompleted = Callback<wv2::IEnvironmentCompletedHandler,
                                      wv2::IID_EnvironmentCompletedHandler, HRESULT,
                                      wv2::ICoreWebView2Environment*>;
using ControllerCompleted = Callback<wv2::IControllerCompletedHandler,
                                     wv2::IID_ControllerCompletedHandler, HRESULT,
                                     wv2::ICoreWebView2Controller*>;
using ScriptAdded = Callback<wv2::IAddScriptCompletedHandler, wv2::IID_AddScriptCompletedHandler,
                             HRESULT, LPCWSTR>;
using NavigationStarting =
    Callback<wv2::INavigationStartingHandler, wv2::IID_NavigationStartingHandler,
             wv2::ICoreWebView2*, wv2::INavigationStartingEventArgs*>;
using NavigationCompleted =
    Callback<wv2::INavigationCompletedHandler, wv2::IID_NavigationCompletedHandler,
             wv2::ICoreWebView2*, IUnknown*>;
using WebMessageReceived =
    Callback<wv2::IWebMessageReceivedHandler, wv2::IID_WebMessageReceivedHandler,
             wv2::ICoreWebView2*, wv2::IWebMessageReceivedEventArgs*>;
using NewWindowRequested =
    Callback<wv2::INewWindowRequestedHandler, wv2::IID_NewWindowRequestedHandler,
             wv2::ICoreWebView2*, wv2::INewWindowRequestedEventArgs*>;

// Hands a COM reference to a smart owner.
template <typename T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { Reset(); }
  void Reset() {
    if (p != nullptr) p->Release();
    p = nullptr;
  }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

}  // namespace

struct Window::State {
  WindowOptions options;
  WindowEnv env;
  std::string origin;
  std::atomic<HWND> hwnd{nullptr};
  std::atomic<DWORD> thread_id{0};
  // Set while the loop runs; ended once it has stopped (callers waiting for an answer give up).
  std::atomic<bool> running{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> quit{false};
  std::once_flag quit_once;
  HBRUSH background = nullptr;

  // The web view; the loop's thread only.
  HMODULE runtime = nullptr;
  wv2::ICoreWebView2Environment* environment = nullptr;
  wv2::ICoreWebView2Controller* controller = nullptr;
  wv2::ICoreWebView2* view = nullptr;
  bool error_box_open = false;
  bool failure_shown = false;

  std::mutex mu;
  std::string failure;  // why the web view could not start
};

namespace {

using StatePtr = std::shared_ptr<Window::State>;

bool OnLoop(const Window::State& st) { return st.thread_id.load() == GetCurrentThreadId(); }

// Queues fn on the window loop; false (fn dropped) when there is no window to take it.
bool Post(Window::State& st, std::function<void()> fn) {
  HWND hwnd = st.hwnd.load();
  if (hwnd == nullptr) return false;
  auto* task = new std::function<void()>(std::move(fn));
  if (!PostMessageW(hwnd, kRunMessage, 0, reinterpret_cast<LPARAM>(task))) {
    delete task;
    return false;
  }
  return true;
}

// A window operation: at once on the loop, else queued to it; dropped when no loop runs.
void WindowOp(const StatePtr& st, std::function<void(Window::State&)> op) {
  if (!st->running.load()) return;
  if (OnLoop(*st)) {
    op(*st);
    return;
  }
  Post(*st, [st, op = std::move(op)] {
    if (st->hwnd.load() != nullptr) op(*st);
  });
}

// An operation with an answer, run on the loop; the caller waits for it.
template <typename T>
base::Result<T> Ask(const StatePtr& st, std::function<base::Result<T>(Window::State&)> op) {
  if (!st->running.load()) return base::Fail(kWindowClosed);
  if (OnLoop(*st)) return op(*st);
  auto answer = std::make_shared<std::promise<base::Result<T>>>();
  auto future = answer->get_future();
  bool posted = Post(*st, [st, op = std::move(op), answer] {
    if (st->hwnd.load() == nullptr) {
      answer->set_value(base::Fail(kWindowClosed));
      return;
    }
    answer->set_value(op(*st));
  });
  if (!posted) return base::Fail(kWindowClosed);
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (st->ended.load()) return base::Fail(kWindowClosed);
  }
  return future.get();
}

void QuitLoop(Window::State& st) {
  st.quit.store(true);
  std::call_once(st.quit_once, [&st] {
    if (HWND hwnd = st.hwnd.load()) PostMessageW(hwnd, kQuitMessage, 0, 0);
  });
}

// Shows the failure in the start-up error box, one box at a time. On the loop: the box's own
// message loop keeps the window's messages (a quit included) flowing while it is open.
void ShowFailure(Window::State& st) {
  std::string failure;
  {
    std::lock_guard lock(st.mu);
    failure = st.failure;
  }
  if (failure.empty() || st.error_box_open) return;
  st.error_box_open = true;
  st.failure_shown = true;
  const std::string text = "GUI 运行失败: " + failure;
  if (st.env.show_error) {
    st.env.show_error(text);
  } else {
    ShowErrorBox(text);
  }
  st.error_box_open = false;
}

// The web view cannot start: remembered, said on standard error, and shown in the error box
// unless the window was started hidden (a silent start stays silent until the window is asked
// for). The window's loop goes on, and with it the tray and the backend.
void Fail(Window::State& st, const std::string& why) {
  {
    std::lock_guard lock(st.mu);
    if (!st.failure.empty()) return;
    st.failure = why;
  }
  std::fprintf(stderr, "GUI 运行失败: %s\n", why.c_str());
  if (!st.options.StartHidden) ShowFailure(st);
}

std::string RuntimeMissing(HRESULT hr) {
  return "WebView2 运行时不可用（" + HexResult(hr) +
         "），请安装 Microsoft Edge WebView2 运行时（Evergreen）后重新启动程序";
}

RECT ViewBounds(HWND hwnd, bool frameless) {
  RECT r{};
  GetClientRect(hwnd, &r);
  if (frameless && !IsZoomed(hwnd)) InflateRect(&r, -kResizeBorder, -kResizeBorder);
  return r;
}

void OnControllerReady(const StatePtr& st, wv2::ICoreWebView2Controller* controller) {
  HWND hwnd = st->hwnd.load();
  controller->AddRef();
  st->controller = controller;
  if (FAILED(controller->get_CoreWebView2(&st->view)) || st->view == nullptr) {
    Fail(*st, "WebView2 未能创建页面视图");
    return;
  }
  {
    ComPtr<wv2::ICoreWebView2Controller2> c2;
    if (SUCCEEDED(controller->QueryInterface(wv2::IID_ICoreWebView2Controller2,
                                             reinterpret_cast<void**>(&c2.p)))) {
      const WindowOptions& o = st->options;
      c2->put_DefaultBackgroundColor(
          wv2::Color{o.BackgroundA, o.BackgroundR, o.BackgroundG, o.BackgroundB});
    }
  }
  controller->put_Bounds(ViewBounds(hwnd, st->options.Frameless));
  controller->put_IsVisible(IsIconic(hwnd) ? FALSE : TRUE);

  wv2::EventRegistrationToken token{};
  // Only the bridge's own pages are shown in the window; anything else is refused (the page opens
  // outside addresses through the browser binding), and so are new windows.
  auto* starting = new NavigationStarting(
      [st](wv2::ICoreWebView2*, wv2::INavigationStartingEventArgs* args) -> HRESULT {
        LPWSTR uri = nullptr;
        if (FAILED(args->get_Uri(&uri)) || !SameOrigin(TakeCoString(uri), st->origin)) {
          args->put_Cancel(TRUE);
        }
        return S_OK;
      });
  st->view->add_NavigationStarting(starting, &token);
  starting->Release();
  auto* new_window = new NewWindowRequested(
      [](wv2::ICoreWebView2*, wv2::INewWindowRequestedEventArgs* args) -> HRESULT {
        args->put_Handled(TRUE);
        return S_OK;
      });
  st->view->add_NewWindowRequested(new_window, &token);
  new_window->Release();
  auto* completed = new NavigationCompleted([st](wv2::ICoreWebView2*, IUnknown*) -> HRESULT {
    if (st->options.OnPageLoaded) st->options.OnPageLoaded();
    return S_OK;
  });
  st->view->add_NavigationCompleted(completed, &token);
  completed->Release();
  auto* message = new WebMessageReceived(
      [st](wv2::ICoreWebView2*, wv2::IWebMessageReceivedEventArgs* args) -> HRESULT {
        LPWSTR source = nullptr;
        if (FAILED(args->get_Source(&source)) || !SameOrigin(TakeCoString(source), st->origin)) {
          return S_OK;
        }
        LPWSTR text = nullptr;
        if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;
        if (TakeCoString(text) == "drag") {
          HWND hwnd = st->hwnd.load();
          // The press began in the web view's own window: let it go, then move ours as a press
          // on a title bar would.
          ReleaseCapture();
          SendMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
        }
        return S_OK;
      });
  st->view->add_WebMessageReceived(message, &token);
  message->Release();

  // The token script must be in place before the page's own scripts run: navigate only once it
  // has been added.
  const std::wstring script =
      Widen(TokenScript(st->origin, st->options.Token) + "\n" + kDragScript);
  auto* added = new ScriptAdded([st](HRESULT hr, LPCWSTR) -> HRESULT {
    if (FAILED(hr)) {
      Fail(*st, "WebView2 未能注入页面脚本（" + HexResult(hr) + "）");
      return S_OK;
    }
    if (st->view != nullptr) st->view->Navigate(Widen(st->options.URL).c_str());
    return S_OK;
  });
  HRESULT hr = st->view->AddScriptToExecuteOnDocumentCreated(script.c_str(), added);
  added->Release();
  if (FAILED(hr)) Fail(*st, "WebView2 未能注入页面脚本（" + HexResult(hr) + "）");
}

void StartWebView(const StatePtr& st) {
  // Our own loader: the installed runtime is found through its registration and called directly,
  // so that nothing has to be shipped beside the program.
  auto runtime = FindInstalledRuntime();
  if (!runtime) {
    Fail(*st, runtime.error().message() +
                  "，请安装 Microsoft Edge WebView2 运行时（Evergreen）后重新启动程序");
    return;
  }
  // By full path only; its own DLLs beside it are found through the altered search path.
  st->runtime = LoadLibraryExW(Widen(runtime->dll).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (st->runtime == nullptr) {
    const DWORD code = GetLastError();
    Fail(*st, "无法加载 WebView2 运行时 " + runtime->dll + "（" + SystemText(code) + "）");
    return;
  }
  auto create = reinterpret_cast<wv2::CreateEnvironmentFn>(reinterpret_cast<void*>(
      GetProcAddress(st->runtime, "CreateWebViewEnvironmentWithOptionsInternal")));
  if (create == nullptr) {
    const DWORD code = GetLastError();
    Fail(*st, runtime->dll + " 不含 CreateWebViewEnvironmentWithOptionsInternal（" +
                  SystemText(code) + "）");
    return;
  }
  std::wstring data_dir = Widen(st->env.user_data_dir);
  if (data_dir.empty()) {
    const std::wstring local = EnvironmentValue(L"LOCALAPPDATA");
    if (!local.empty()) data_dir = local + L"\\Brennix\\WebView2";
  }
  auto* created = new EnvironmentCompleted(
      [st](HRESULT hr, wv2::ICoreWebView2Environment* environment) -> HRESULT {
        if (FAILED(hr) || environment == nullptr) {
          Fail(*st, RuntimeMissing(FAILED(hr) ? hr : E_FAIL));
          return S_OK;
        }
        environment->AddRef();
        st->environment = environment;
        auto* made = new ControllerCompleted(
            [st](HRESULT hr, wv2::ICoreWebView2Controller* controller) -> HRESULT {
              if (FAILED(hr) || controller == nullptr) {
                Fail(*st, "WebView2 未能创建窗口内容（" + HexResult(FAILED(hr) ? hr : E_FAIL) +
                              "）");
                return S_OK;
              }
              if (st->hwnd.load() != nullptr) OnControllerReady(st, controller);
              return S_OK;
            });
        HRESULT started = environment->CreateCoreWebView2Controller(st->hwnd.load(), made);
        made->Release();
        if (FAILED(started)) {
          Fail(*st, "WebView2 未能创建窗口内容（" + HexResult(started) + "）");
        }
        return S_OK;
      });
  HRESULT hr = create(true, wv2::kRuntimeInstalled, data_dir.empty() ? nullptr : data_dir.c_str(),
                      nullptr, created);
  created->Release();
  if (FAILED(hr)) Fail(*st, RuntimeMissing(hr));
}

void ReleaseWebView(Window::State& st) {
  if (st.controller != nullptr) st.controller->Close();
  if (st.view != nullptr) st.view->Release();
  if (st.controller != nullptr) st.controller->Release();
  if (st.environment != nullptr) st.environment->Release();
  st.view = nullptr;
  st.controller = nullptr;
  st.environment = nullptr;
  // The runtime's DLL stays loaded: it may still be called while its processes wind down.
}

// The DPI the window is shown at: its monitor's where the system tells it (Windows 10 1607 on),
// else the system's. Looked up at run time: older systems lack the call.
UINT WindowDpi(HWND hwnd) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto get_dpi = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (get_dpi != nullptr) {
    if (const UINT dpi = get_dpi(hwnd); dpi != 0) return dpi;
  }
  HDC dc = GetDC(nullptr);
  const int dpi = dc != nullptr ? GetDeviceCaps(dc, LOGPIXELSX) : 0;
  if (dc != nullptr) ReleaseDC(nullptr, dc);
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

// A length given at 96 DPI, in pixels at dpi.
int Scaled(int value, UINT dpi) {
  return MulDiv(value, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

LRESULT HitTest(HWND hwnd, LPARAM lparam) {
  POINT p{static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
  ScreenToClient(hwnd, &p);
  RECT r{};
  GetClientRect(hwnd, &r);
  if (IsZoomed(hwnd)) return HTCLIENT;
  const int border = Scaled(kResizeBorder, WindowDpi(hwnd));
  const bool left = p.x < border;
  const bool right = p.x >= r.right - border;
  const bool top = p.y < border;
  const bool bottom = p.y >= r.bottom - border;
  if (top && left) return HTTOPLEFT;
  if (top && right) return HTTOPRIGHT;
  if (bottom && left) return HTBOTTOMLEFT;
  if (bottom && right) return HTBOTTOMRIGHT;
  if (left) return HTLEFT;
  if (right) return HTRIGHT;
  if (top) return HTTOP;
  if (bottom) return HTBOTTOM;
  return HTCLIENT;
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* st = reinterpret_cast<Window::State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
  if (st == nullptr) return DefWindowProcW(hwnd, msg, wparam, lparam);
  const bool frameless = st->options.Frameless;
  switch (msg) {
    case kRunMessage: {
      std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
      (*task)();
      return 0;
    }
    case kQuitMessage:
      PostQuitMessage(0);
      return 0;
    case WM_NCCALCSIZE:
      if (frameless && wparam == TRUE) {
        // No frame and no title bar: the page draws its own. A maximised window would reach past
        // the screen by its invisible frame, so it is held to the monitor's work area.
        if (IsZoomed(hwnd)) {
          auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam);
          MONITORINFO mi{};
          mi.cbSize = sizeof(mi);
          if (GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi)) {
            params->rgrc[0] = mi.rcWork;
          }
        }
        return 0;
      }
      break;
    case WM_NCHITTEST:
      if (frameless) return HitTest(hwnd, lparam);
      break;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      const UINT dpi = WindowDpi(hwnd);
      info->ptMinTrackSize.x = Scaled(st->options.MinWidth, dpi);
      info->ptMinTrackSize.y = Scaled(st->options.MinHeight, dpi);
      // A window without a title bar would otherwise maximise over the whole monitor, taskbar
      // included.
      MONITORINFO mi{};
      mi.cbSize = sizeof(mi);
      if (frameless && GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi)) {
        info->ptMaxPosition.x = mi.rcWork.left - mi.rcMonitor.left;
        info->ptMaxPosition.y = mi.rcWork.top - mi.rcMonitor.top;
        info->ptMaxSize.x = mi.rcWork.right - mi.rcWork.left;
        info->ptMaxSize.y = mi.rcWork.bottom - mi.rcWork.top;
      }
      return 0;
    }
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale: the system proposes the size that looks the same.
      const auto* r = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (st->controller != nullptr) {
        if (wparam == SIZE_MINIMIZED) {
          st->controller->put_IsVisible(FALSE);
        } else {
          st->controller->put_Bounds(ViewBounds(hwnd, frameless));
          st->controller->put_IsVisible(TRUE);
        }
      }
      return 0;
    case WM_MOVE:
      if (st->controller != nullptr) st->controller->NotifyParentWindowPositionChanged();
      return 0;
    case WM_CLOSE:
      if (st->options.HideOnClose) {
        ShowWindow(hwnd, SW_HIDE);
      } else {
        QuitLoop(*st);
      }
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

bool RegisterWindowClass() {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    // The program's own icon when the build gave it one (resource 1).
    wc.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    wc.lpszClassName = kWindowClass;
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

// ---- Dialogs --------------------------------------------------------------------------------

enum class FileDialog { kFolder, kOpen, kSave };

base::Result<std::string> RunFileDialog(HWND owner, FileDialog kind, const DialogOptions& o) {
  ComPtr<IFileDialog> dialog;
  HRESULT hr = kind == FileDialog::kSave
                   ? CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IFileSaveDialog, reinterpret_cast<void**>(&dialog.p))
                   : CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IFileOpenDialog, reinterpret_cast<void**>(&dialog.p));
  if (FAILED(hr)) return base::Fail("打开文件对话框失败: " + HexResult(hr));
  FILEOPENDIALOGOPTIONS flags = 0;
  dialog->GetOptions(&flags);
  flags |= FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR;
  if (kind == FileDialog::kFolder) flags |= FOS_PICKFOLDERS;
  if (kind == FileDialog::kOpen) flags |= FOS_FILEMUSTEXIST;
  if (kind == FileDialog::kSave) flags |= FOS_OVERWRITEPROMPT;
  dialog->SetOptions(flags);
  if (!o.Title.empty()) dialog->SetTitle(Widen(o.Title).c_str());
  if (!o.DefaultDirectory.empty()) {
    ComPtr<IShellItem> folder;
    if (SUCCEEDED(SHCreateItemFromParsingName(Widen(o.DefaultDirectory).c_str(), nullptr,
                                              IID_IShellItem,
                                              reinterpret_cast<void**>(&folder.p)))) {
      dialog->SetFolder(folder.p);
    }
  }
  if (kind == FileDialog::kSave && !o.DefaultFilename.empty()) {
    dialog->SetFileName(Widen(o.DefaultFilename).c_str());
  }
  // Windows takes several patterns joined by ";", as the options give them.
  std::vector<std::wstring> names;
  std::vector<std::wstring> patterns;
  for (const FileFilter& f : o.Filters) {
    names.push_back(Widen(f.DisplayName));
    patterns.push_back(Widen(f.Pattern));
  }
  if (kind != FileDialog::kFolder && !names.empty()) {
    std::vector<COMDLG_FILTERSPEC> specs;
    for (size_t i = 0; i < names.size(); ++i) specs.push_back({names[i].c_str(), patterns[i].c_str()});
    dialog->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
  }
  hr = dialog->Show(owner);
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::string();
  if (FAILED(hr)) return base::Fail("打开文件对话框失败: " + HexResult(hr));
  ComPtr<IShellItem> item;
  if (FAILED(dialog->GetResult(&item.p)) || !item) return std::string();
  LPWSTR path = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
    return base::Fail("所选位置不是文件系统中的路径");
  }
  return TakeCoString(path);
}

// A modal message box; the label of the button chosen. Windows draws its own button texts: the
// options' labels are mapped by position onto OK, OK/Cancel or Yes/No/Cancel.
std::string RunMessageBox(HWND owner, const MessageOptions& o) {
  std::vector<std::string> buttons = o.Buttons;
  if (buttons.empty()) buttons.push_back("确定");
  UINT type = MB_OK;
  if (buttons.size() == 2) type = MB_OKCANCEL;
  if (buttons.size() >= 3) type = MB_YESNOCANCEL;
  if (o.Type == "warning") type |= MB_ICONWARNING;
  else if (o.Type == "error") type |= MB_ICONERROR;
  else if (o.Type == "question") type |= MB_ICONQUESTION;
  else type |= MB_ICONINFORMATION;
  const int chosen =
      MessageBoxW(owner, Widen(o.Message).c_str(), Widen(o.Title).c_str(), type | MB_SETFOREGROUND);
  switch (chosen) {
    case IDCANCEL:
      return buttons.size() == 2 ? buttons[1] : buttons.size() >= 3 ? buttons[2] : buttons[0];
    case IDNO:
      return buttons.size() >= 3 ? buttons[1] : buttons[0];
    default:
      return buttons[0];
  }
}

// ---- Clipboard --------------------------------------------------------------------------------

// Another program may hold the clipboard for a moment.
bool OpenClipboardRetrying(HWND owner) {
  for (int i = 0; i < 20; ++i) {
    if (OpenClipboard(owner)) return true;
    Sleep(25);
  }
  return false;
}

bool SetClipboardDword(UINT format, DWORD value) {
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, sizeof(DWORD));
  if (mem == nullptr) return false;
  *static_cast<DWORD*>(GlobalLock(mem)) = value;
  GlobalUnlock(mem);
  if (SetClipboardData(format, mem) == nullptr) {
    GlobalFree(mem);
    return false;
  }
  return true;
}

}  // namespace

WindowBounds CentredBounds(int width, int height, int work_left, int work_top, int work_right,
                           int work_bottom, unsigned dpi) {
  WindowBounds b;
  b.width = Scaled(width, dpi);
  b.height = Scaled(height, dpi);
  b.x = work_left + ((work_right - work_left) - b.width) / 2;
  b.y = work_top + ((work_bottom - work_top) - b.height) / 2;
  return b;
}

bool SameOrigin(const std::string& url, const std::string& origin) {
  return !origin.empty() && OriginOf(url) == origin;
}

void ShowErrorBox(const std::string& text) {
  MessageBoxW(nullptr, Widen(text).c_str(), Widen(kErrorCaption).c_str(), MB_OK | MB_ICONERROR);
}

Window::Window(EventSink sink, WindowEnv env)
    : sink_(std::move(sink)), state_(std::make_shared<State>()) {
  state_->env = std::move(env);
}

Window::~Window() { state_->ended.store(true); }

base::Error Window::Run(const WindowOptions& options) {
  StatePtr st = state_;
  st->options = options;
  st->origin = OriginOf(options.URL);
  st->thread_id.store(GetCurrentThreadId());

  // WebView2 and the shell's dialogs want a single-threaded apartment on the window's thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (!RegisterWindowClass()) {
    if (SUCCEEDED(com)) CoUninitialize();
    return base::Error::New("注册窗口类失败: " + SystemText(GetLastError()));
  }
  st->background =
      CreateSolidBrush(RGB(options.BackgroundR, options.BackgroundG, options.BackgroundB));

  RECT work{0, 0, 1024, 768};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int width = options.Width > 0 ? options.Width : 960;
  const int height = options.Height > 0 ? options.Height : 640;
  // Placed as at 96 DPI first: the window's own DPI is known once it is on a monitor.
  const WindowBounds first = CentredBounds(width, height, work.left, work.top, work.right,
                                           work.bottom, USER_DEFAULT_SCREEN_DPI);
  const DWORD style = options.Frameless ? (WS_POPUP | WS_THICKFRAME | WS_MINIMIZEBOX |
                                           WS_MAXIMIZEBOX | WS_SYSMENU | WS_CLIPCHILDREN)
                                        : (WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN);
  HWND hwnd = CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, Widen(options.Title).c_str(), style,
                              first.x, first.y, first.width, first.height, nullptr, nullptr,
                              GetModuleHandleW(nullptr), st.get());
  if (hwnd == nullptr) {
    const DWORD code = GetLastError();
    DeleteObject(st->background);
    if (SUCCEEDED(com)) CoUninitialize();
    return base::Error::New("创建窗口失败: " + SystemText(code));
  }
  SetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND, reinterpret_cast<LONG_PTR>(st->background));
  // Sized for its monitor's scale now that it is on one; the frame is recomputed once the window
  // knows its state (WM_NCCALCSIZE above).
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  if (GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &mi)) work = mi.rcWork;
  const WindowBounds b =
      CentredBounds(width, height, work.left, work.top, work.right, work.bottom, WindowDpi(hwnd));
  SetWindowPos(hwnd, nullptr, b.x, b.y, b.width, b.height,
               SWP_FRAMECHANGED | SWP_NOZORDER | SWP_NOACTIVATE);
  st->hwnd.store(hwnd);
  st->running.store(true);
  if (st->quit.load()) PostMessageW(hwnd, kQuitMessage, 0, 0);  // a Quit before there was a window

  if (options.OnStartup) options.OnStartup(this);
  StartWebView(st);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }

  st->running.store(false);
  st->ended.store(true);
  if (options.OnShutdown) options.OnShutdown();
  ReleaseWebView(*st);
  st->hwnd.store(nullptr);
  DestroyWindow(hwnd);
  // Operations queued after the end are dropped, not run.
  while (PeekMessageW(&msg, nullptr, kRunMessage, kRunMessage, PM_REMOVE)) {
    delete reinterpret_cast<std::function<void()>*>(msg.lParam);
  }
  DeleteObject(st->background);
  if (SUCCEEDED(com)) CoUninitialize();
  return base::Error();
}

void Window::WindowShow() {
  WindowOp(state_, [](State& st) {
    bool failed;
    {
      std::lock_guard lock(st.mu);
      failed = !st.failure.empty();
    }
    if (failed) {
      // An empty frame would help nobody: say again why there is no window.
      ShowFailure(st);
      return;
    }
    HWND hwnd = st.hwnd.load();
    ShowWindow(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(hwnd);
  });
}

void Window::WindowHide() {
  WindowOp(state_, [](State& st) { ShowWindow(st.hwnd.load(), SW_HIDE); });
}

void Window::WindowMinimise() {
  WindowOp(state_, [](State& st) { ShowWindow(st.hwnd.load(), SW_MINIMIZE); });
}

void Window::WindowUnminimise() {
  WindowOp(state_, [](State& st) {
    HWND hwnd = st.hwnd.load();
    if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
  });
}

void Window::WindowToggleMaximise() {
  WindowOp(state_, [](State& st) {
    HWND hwnd = st.hwnd.load();
    ShowWindow(hwnd, IsZoomed(hwnd) ? SW_RESTORE : SW_MAXIMIZE);
  });
}

void Window::WindowSetAlwaysOnTop(bool on_top) {
  WindowOp(state_, [on_top](State& st) {
    SetWindowPos(st.hwnd.load(), on_top ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  });
}

base::Result<std::string> Window::OpenDirectoryDialog(const DialogOptions& options) {
  return Ask<std::string>(state_, [options](State& st) {
    return RunFileDialog(st.hwnd.load(), FileDialog::kFolder, options);
  });
}

base::Result<std::string> Window::OpenFileDialog(const DialogOptions& options) {
  return Ask<std::string>(state_, [options](State& st) {
    return RunFileDialog(st.hwnd.load(), FileDialog::kOpen, options);
  });
}

base::Result<std::string> Window::SaveFileDialog(const DialogOptions& options) {
  return Ask<std::string>(state_, [options](State& st) {
    return RunFileDialog(st.hwnd.load(), FileDialog::kSave, options);
  });
}

base::Result<std::string> Window::MessageDialog(const MessageOptions& options) {
  return Ask<std::string>(state_, [options](State& st) -> base::Result<std::string> {
    HWND owner = st.hwnd.load();
    return RunMessageBox(IsWindowVisible(owner) ? owner : nullptr, options);
  });
}

base::Error Window::ClipboardSetText(const std::string& text) {
  auto done = Ask<bool>(state_, [text](State& st) -> base::Result<bool> {
    const std::wstring wide = Widen(text);
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
    if (mem == nullptr) return base::Fail("写入剪贴板失败: 内存不足");
    auto* dst = static_cast<wchar_t*>(GlobalLock(mem));
    wide.copy(dst, wide.size());
    dst[wide.size()] = L'\0';
    GlobalUnlock(mem);
    if (!OpenClipboardRetrying(st.hwnd.load())) {
      GlobalFree(mem);
      return base::Fail("写入剪贴板失败: 剪贴板被其他程序占用");
    }
    EmptyClipboard();
    if (SetClipboardData(CF_UNICODETEXT, mem) == nullptr) {
      const DWORD code = GetLastError();
      CloseClipboard();
      GlobalFree(mem);
      return base::Fail("写入剪贴板失败: " + SystemText(code));
    }
    // What is copied here is a key: kept out of the clipboard history and the cloud clipboard.
    SetClipboardDword(RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing"),
                      0);
    SetClipboardDword(RegisterClipboardFormatW(L"CanIncludeInClipboardHistory"), 0);
    SetClipboardDword(RegisterClipboardFormatW(L"CanUploadToCloudClipboard"), 0);
    CloseClipboard();
    return true;
  });
  return done ? base::Error() : done.error();
}

base::Result<std::string> Window::ClipboardGetText() {
  return Ask<std::string>(state_, [](State& st) -> base::Result<std::string> {
    if (!OpenClipboardRetrying(st.hwnd.load())) {
      return base::Fail("读取剪贴板失败: 剪贴板被其他程序占用");
    }
    std::string out;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
      if (auto* text = static_cast<const wchar_t*>(GlobalLock(data))) {
        out = Narrow(text);
        GlobalUnlock(data);
      }
    }
    CloseClipboard();
    return out;
  });
}

void Window::BrowserOpenURL(const std::string& url) {
  // ShellExecuteW runs whatever it is handed: only web addresses and existing folders go to it.
  const bool web = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
  const std::wstring wide = Widen(url);
  const DWORD attrs = web ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide.c_str());
  const bool folder = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!web && !folder) {
    std::fprintf(stderr, "打开链接失败: 只支持 http/https 链接或已存在的文件夹: %s\n", url.c_str());
    return;
  }
  WindowOp(state_, [wide, folder](State&) {
    auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
        nullptr, folder ? L"explore" : L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) std::fprintf(stderr, "打开链接失败: 错误 %d\n", static_cast<int>(result));
  });
}

void Window::Quit() { QuitLoop(*state_); }

void Window::EventsEmit(const std::string& name, const Json& payload) {
  if (sink_) sink_(name, payload);
}

std::string Window::WebViewFailure() {
  std::lock_guard lock(state_->mu);
  return state_->failure;
}

bool Window::Visible() {
  HWND hwnd = state_->hwnd.load();
  return hwnd != nullptr && IsWindowVisible(hwnd);
}

void Window::Close() {
  if (HWND hwnd = state_->hwnd.load()) PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

}  // namespace brennix::shell::win32
