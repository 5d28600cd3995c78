// The Windows window under wine, on an Xvfb display (scripts/desktop-session.sh). Wine has no
// WebView2 runtime, so what runs here is the window without its page: the start-up failure
// reported through the (injected) error box, the loop going on, the window operations and the
// clipboard. The page inside the window is tested on Linux through the GTK window and the test
// shell; the WebView2 part runs on Windows only.
#include "internal/shell/win32/window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

WindowEnv WithLoader(const std::string& path) {
  WindowEnv env;
  env.loader_path = path;
  return env;
}

class WindowTest : public ::testing::Test {
 protected:
  // Runs the window on a thread of its own, as the host runs it on the main thread.
  void Start(WindowEnv env, bool hidden) {
    env.show_error = [this](const std::string& text) {
      std::lock_guard lock(mu_);
      boxes_.push_back(text);
    };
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
    ASSERT_TRUE(Eventually([&] { return startups_.load() == 1; }, 20s));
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

TEST_F(WindowTest, NoLoaderBesideTheProgramSaysSoOnceAndTheLoopGoesOn) {
  testutil::TempDir empty;
  Start(WithLoader(testutil::PathText(empty / "WebView2Loader.dll")), false);
  ASSERT_TRUE(Eventually([&] { return Boxes().size() == 1; }, 20s));
  EXPECT_THAT(Boxes()[0], StartsWith("GUI 运行失败: 无法加载 WebView2 加载器 "));
  EXPECT_THAT(Boxes()[0], HasSubstr("WebView2Loader.dll"));
  EXPECT_THAT(window_->WebViewFailure(), HasSubstr("系统错误 126"));  // module not found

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
  // The stand-in loader answers as the real one does without the runtime.
  Start(WithLoader(BRENNIX_FAKE_WEBVIEW2_LOADER), true);
  ASSERT_TRUE(Eventually([&] { return !window_->WebViewFailure().empty(); }, 20s));
  EXPECT_THAT(window_->WebViewFailure(), StartsWith("WebView2 运行时不可用（0x80070002）"));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Boxes().empty()) << "a silent start shows no box by itself";

  window_->WindowUnminimise();
  window_->WindowShow();
  ASSERT_TRUE(Eventually([&] { return Boxes().size() == 1; }));
  EXPECT_THAT(Boxes()[0], StartsWith("GUI 运行失败: WebView2 运行时不可用"));
  EXPECT_THAT(Boxes()[0], HasSubstr("Evergreen"));

  // The close control only hides; the loop ends on Quit alone.
  window_->Close();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(result_.wait_for(0s), std::future_status::timeout);
  window_->Quit();
  ASSERT_EQ(result_.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(shutdowns_.load(), 1);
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
