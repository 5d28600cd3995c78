// The Windows window under wine, on an Xvfb display (scripts/desktop-session.sh). Wine has no
// WebView2 runtime, so what runs here is the window without its page: the start-up failure
// reported through the (injected) error box, the loop going on, the window operations and the
// clipboard; and a stand-in runtime, registered as the runtime's updater registers it for one
// user, found and called. The page inside the window is tested on Linux through the GTK window
// and the test shell; the WebView2 page runs on Windows only.
#include "internal/shell/win32/window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "internal/testutil/testutil.h"

namespace brennix::shell::win32 {

using testutil::Eventually;
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr wchar_t kEdgeUpdateKey[] = L"Software\\Microsoft\\EdgeUpdate";
constexpr wchar_t kRuntimeClientKey[] =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

bool KeyExists(const wchar_t* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

bool SetText(HKEY key, const wchar_t* name, const std::wstring& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// The stand-in runtime installed in a scratch folder and registered for this user where the
// runtime's updater registers it; both are removed again. The prefix's other tests never run
// beside these (the desktop tests take turns), so the registration is seen by this test alone.
class RegisteredRuntime {
 public:
  explicit RegisteredRuntime(const std::string& version) {
    if (KeyExists(kRuntimeClientKey)) {
      skip_ = "a WebView2 runtime is already registered for this user in the prefix";
      return;
    }
    created_edge_update_ = !KeyExists(kEdgeUpdateKey);
    dll_folder_ = folder_.path() / version / "EBWebView" / "x64";
    std::filesystem::create_directories(dll_folder_);
    std::filesystem::copy_file(testutil::PathFromText(BRENNIX_FAKE_WEBVIEW2_RUNTIME),
                               dll_folder_ / "EmbeddedBrowserWebView.dll");
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kRuntimeClientKey, 0, nullptr, 0, KEY_WRITE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
      skip_ = "cannot write the runtime's registration";
      return;
    }
    registered_ = true;
    const bool written = SetText(key, L"pv", std::filesystem::path(version).wstring()) &&
                         SetText(key, L"location", folder_.path().wstring()) &&
                         SetText(key, L"name", L"Microsoft Edge WebView2 Runtime");
    RegCloseKey(key);
    if (!written) skip_ = "cannot write the runtime's registration";
  }
  ~RegisteredRuntime() {
    // The window keeps the runtime loaded for good; once it has ended, the test lets it go so
    // that its folder can be removed (after a failure the window may still run: left loaded).
    const std::wstring dll = (dll_folder_ / "EmbeddedBrowserWebView.dll").wstring();
    while (!::testing::Test::HasFailure()) {
      HMODULE loaded = GetModuleHandleW(dll.c_str());
      if (loaded == nullptr) break;
      FreeLibrary(loaded);
    }
    if (!registered_) return;
    RegDeleteTreeW(HKEY_CURRENT_USER, created_edge_update_ ? kEdgeUpdateKey : kRuntimeClientKey);
    if (!created_edge_update_) RegDeleteKeyW(HKEY_CURRENT_USER, kRuntimeClientKey);
  }
  RegisteredRuntime(const RegisteredRuntime&) = delete;
  RegisteredRuntime& operator=(const RegisteredRuntime&) = delete;

  const std::string& skip() const { return skip_; }
  // The line the stand-in wrote when it was called; empty before.
  std::string Call() const {
    std::ifstream in(dll_folder_ / "call.txt");
    std::string line;
    std::getline(in, line);
    return line;
  }

 private:
  testutil::TempDir folder_;
  std::filesystem::path dll_folder_;
  bool created_edge_update_ = false;
  bool registered_ = false;
  std::string skip_;
};

// The profile folder the window gives the runtime when it is not told one.
std::string DefaultProfileFolder() {
  wchar_t local[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
  return testutil::PathText(std::filesystem::path(std::wstring(local, n))) + "\\Brennix\\WebView2";
}

class WindowTest : public ::testing::Test {
 protected:
  // Runs the window on a thread of its own, as the host runs it on the main thread.
  void Start(WindowEnv env, bool hidden) {
    env.show_error = [this](const std::string& text) {
      std::lock_guard lock(mu_);
      boxes_.push_back(text);
    };
    const int before = startups_.load();
    window_ = std::make_unique<Window>(nullptr, std::move(env));
    WindowOptions o;
    o.Title = "Brennix";
    o.Width = 960;
    o.Height = 640;
    o.MinWidth = 800;
    o.MinHeight = 500;
    o.Frameless = true;
    o.HideOnClose = true;
    o.StartHidden = hidden;
    o.URL = "http://127.0.0.1:9/";
    o.Token = "t";
    o.OnStartup = [this](Shell*) { ++startups_; };
    o.OnShutdown = [this] { ++shutdowns_; };
    result_ = std::async(std::launch::async, [this, o] { return window_->Run(o); });
    ASSERT_TRUE(Eventually([&] { return startups_.load() == before + 1; }, 20s));
  }
  void TearDown() override {
    if (window_ && result_.valid()) {
      window_->Quit();
      result_.wait();
    }
  }
  std::vector<std::string> Boxes() {
    std::lock_guard lock(mu_);
    return boxes_;
  }

  std::unique_ptr<Window> window_;
  std::future<base::Error> result_;
  std::atomic<int> startups_{0};
  std::atomic<int> shutdowns_{0};
  std::mutex mu_;
  std::vector<std::string> boxes_;
};

TEST_F(WindowTest, NoRuntimeSaysSoOnceAndTheLoopGoesOn) {
  // Wine's prefix has no runtime registered (the tests that register one remove it again).
  Start({}, false);
  ASSERT_TRUE(Eventually([&] { return Boxes().size() == 1; }, 20s));
  EXPECT_EQ(Boxes()[0],
            "GUI 运行失败: 未找到已安装的 WebView2 运行时，请安装 Microsoft Edge WebView2 "
            "运行时（Evergreen）后重新启动程序");

  // The window stays a window: its operations and the clipboard answer, and asking for it
  // repeats why it cannot show instead of showing an empty frame.
  window_->WindowShow();
  ASSERT_TRUE(Eventually([&] { return Boxes().size() == 2; }));
  EXPECT_FALSE(window_->Visible());
  ASSERT_FALSE(window_->ClipboardSetText("密钥 key-1"));
  auto text = window_->ClipboardGetText();
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, "密钥 key-1");

  window_->Quit();
  window_->Quit();  // a second quit changes nothing
  ASSERT_EQ(result_.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(result_.get());
  EXPECT_EQ(shutdowns_.load(), 1);
  EXPECT_EQ(Boxes().size(), 2u);
  // After the loop nothing is carried to it any more.
  EXPECT_FALSE(window_->ClipboardGetText().has_value());
}

TEST_F(WindowTest, NoRuntimeAndAHiddenStartStaysSilentUntilTheWindowIsAskedFor) {
  Start({}, true);
  ASSERT_TRUE(Eventually([&] { return !window_->WebViewFailure().empty(); }, 20s));
  EXPECT_THAT(window_->WebViewFailure(), StartsWith("未找到已安装的 WebView2 运行时"));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Boxes().empty()) << "a silent start shows no box by itself";

  window_->WindowUnminimise();
  window_->WindowShow();
  ASSERT_TRUE(Eventually([&] { return Boxes().size() == 1; }));
  EXPECT_THAT(Boxes()[0], StartsWith("GUI 运行失败: 未找到已安装的 WebView2 运行时"));
  EXPECT_THAT(Boxes()[0], HasSubstr("Evergreen"));

  // The close control only hides; the loop ends on Quit alone.
  window_->Close();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(result_.wait_for(0s), std::future_status::timeout);
  window_->Quit();
  ASSERT_EQ(result_.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(shutdowns_.load(), 1);
}

TEST_F(WindowTest, TheRegisteredRuntimeIsCalledWithTheProfileFolder) {
  RegisteredRuntime runtime("124.0.2478.51");
  if (!runtime.skip().empty()) GTEST_SKIP() << runtime.skip();
  // Neither a loader beside the program nor a copy of the runtime there: only the registration.
  Start({}, false);
  ASSERT_TRUE(Eventually([&] { return Boxes().size() == 1; }, 20s));
  // Called as Microsoft's loader calls it: the flag set, the installed runtime, no options, and
  // the window's own profile folder; its answer through the handler is the window's failure.
  EXPECT_EQ(runtime.Call(), "1|0|none|" + DefaultProfileFolder());
  EXPECT_THAT(Boxes()[0], StartsWith("GUI 运行失败: WebView2 运行时不可用（系统错误 0x80070032"));

  // A profile folder the host names is the one passed on; a runtime that refuses at once (not
  // through the handler) fails the same way.
  window_->Quit();
  ASSERT_EQ(result_.wait_for(20s), std::future_status::ready);
  testutil::TempDir profile;
  WindowEnv env;
  env.user_data_dir = testutil::PathText(profile / "配置 WebView2");
  SetEnvironmentVariableW(L"BRENNIX_FAKE_WEBVIEW2_ANSWER", L"return");
  Start(env, true);
  const bool failed = Eventually([&] { return !window_->WebViewFailure().empty(); }, 20s);
  SetEnvironmentVariableW(L"BRENNIX_FAKE_WEBVIEW2_ANSWER", nullptr);
  ASSERT_TRUE(failed);
  EXPECT_EQ(runtime.Call(), "1|0|none|" + env.user_data_dir);
  EXPECT_THAT(window_->WebViewFailure(), StartsWith("WebView2 运行时不可用（系统错误 0x80070032"));
  window_->Quit();  // before the stand-in is taken away
  ASSERT_EQ(result_.wait_for(20s), std::future_status::ready);
}

TEST(WindowOriginTest, OnlyTheBridgesOwnOriginNavigates) {
  const std::string origin = "http://127.0.0.1:5000";
  struct Case {
    std::string url;
    bool same;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:5000/", true},
           {"http://127.0.0.1:5000/assets/index.js?x=1#y", true},
           {"http://127.0.0.1:5000", true},
           {"http://127.0.0.1:50001/", false},  // a longer port is another origin
           {"http://127.0.0.1:5000@evil.example/", false},
           {"https://127.0.0.1:5000/", false},
           {"file:///C:/Windows/", false},
           {"", false},
       }) {
    EXPECT_EQ(SameOrigin(c.url, origin), c.same) << c.url;
  }
  EXPECT_FALSE(SameOrigin("http://127.0.0.1:5000/", ""));
}

// The program is per-monitor DPI-aware: the system no longer scales its window, which therefore
// opens at the options' size (given at 96 DPI) times the monitor's scale.
TEST(WindowBoundsTest, SizeFollowsTheMonitorsScaleCentredInItsWorkArea) {
  struct Case {
    unsigned dpi;
    int left, top, right, bottom;  // the work area
    WindowBounds want;
  } cases[] = {
      {96, 0, 0, 1920, 1040, {480, 200, 960, 640}},
      {144, 0, 0, 2880, 1560, {720, 300, 1440, 960}},        // 150%
      {120, 0, 0, 1600, 860, {200, 30, 1200, 800}},          // 125%
      {192, 1920, 40, 5760, 2160, {2880, 460, 1920, 1280}},  // 200%, a second monitor
  };
  for (const auto& c : cases) {
    WindowBounds got = CentredBounds(960, 640, c.left, c.top, c.right, c.bottom, c.dpi);
    EXPECT_EQ(std::make_tuple(got.x, got.y, got.width, got.height),
              std::make_tuple(c.want.x, c.want.y, c.want.width, c.want.height))
        << c.dpi;
  }
}

}  // namespace
}  // namespace brennix::shell::win32
