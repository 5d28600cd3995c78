// The Windows desktop mode under wine, on an Xvfb display (scripts/desktop-session.sh): the
// backend, the bridge, the window and the notification-area icon as the program starts them.
// Wine has no WebView2 runtime, which is the start-up failure the program must survive: the
// error box (injected here, so nothing waits for a click) and everything else running on.
#include "internal/desktop/desktop_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <sstream>

#include "internal/app/app_test_util.h"
#include "internal/shell/bridge_test_client.h"
#include "internal/ui/tray/tray.h"
#include "internal/ui/tray/win32/notify_backend.h"

namespace brennix::desktop {

using testutil::Eventually;
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace tray = ui::tray;

class WindowsDesktopTest : public app::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    WriteConfig(Head());
    tray::ResetForTest();
    icon_ = std::make_shared<tray::win32::NotifyBackend>();
  }
  void TearDown() override {
    if (result_.valid() && result_.wait_for(0s) != std::future_status::ready) {
      icon_->Activate(7);  // "退出"
      result_.wait_for(30s);
    }
    tray::ResetForTest();
    AppTest::TearDown();
  }

  HostEnv Env() {
    WindowsParts parts;
    parts.show_error = [this](const std::string& text) {
      std::lock_guard lock(mu_);
      boxes_.push_back(text);
    };
    parts.tray = icon_;
    HostEnv env = WindowsHostEnv({"brennix", "--config", ConfigPath()}, parts);
    env.hooks = hooks_;
    env.err = &err_;
    // Learns where the page is served, as the window does.
    env.serve = [this, serve = env.serve](shell::Registry& registry) {
      auto page = serve(registry);
      if (page) page_.set_value(*page);
      return page;
    };
    return env;
  }
  std::vector<std::string> Boxes() {
    std::lock_guard lock(mu_);
    return boxes_;
  }

  std::shared_ptr<tray::win32::NotifyBackend> icon_;
  std::promise<PageServer> page_;
  std::future<int> result_;
  std::ostringstream err_;
  std::mutex mu_;
  std::vector<std::string> boxes_;
};

TEST_F(WindowsDesktopTest, WithoutWebView2TheBoxShowsAndBridgeAndTrayGoOn) {
  result_ = std::async(std::launch::async, [env = Env()] { return runApp(env); });
  auto served = page_.get_future();
  ASSERT_EQ(served.wait_for(60s), std::future_status::ready) << err_.str();
  PageServer page = served.get();

  // The web view cannot start: said once, in the start-up error box.
  ASSERT_TRUE(Eventually([&] { return Boxes().size() == 1; }, 20s));
  EXPECT_THAT(Boxes()[0], StartsWith("GUI 运行失败: 未找到已安装的 WebView2 运行时"));

  // The backend still answers the page's calls over the bridge.
  const int port = std::stoi(page.URL.substr(page.URL.rfind(':') + 1));
  shell::BridgeClient client(port, page.Token);
  shell::Json answer = client.Call("GetAppVersion");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["result"], "1.0.61");

  // The icon is up; its click reaches the host, whose request for the window repeats why there
  // is none.
  ASSERT_TRUE(Eventually([&] {
    auto s = icon_->Inspect(10s);
    return s.Added && s.Menu.size() == 8;
  }));
  icon_->ClickIcon();
  ASSERT_TRUE(Eventually([&] { return Boxes().size() == 2; }));
  EXPECT_EQ(Boxes()[1], Boxes()[0]);

  // "退出" ends it all, normally.
  icon_->Activate(7);
  ASSERT_EQ(result_.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result_.get(), 0);
  EXPECT_EQ(Boxes().size(), 2u);
  EXPECT_FALSE(client.Post("/api/call", "{}")) << "the bridge stops with the window";
}

}  // namespace
}  // namespace brennix::desktop
