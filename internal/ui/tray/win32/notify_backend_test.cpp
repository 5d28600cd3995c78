// The Windows backend for real: the notification area of wine's own shell, on an Xvfb display
// (scripts/desktop-session.sh; see CMakeLists.txt). The menu is read back from the HMENU and the
// clicks arrive as the messages the notification area and the menu send to the icon's window.
#include "internal/ui/tray/win32/notify_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "internal/logger/logger.h"
#include "internal/testutil/testutil.h"
#include "internal/ui/tray/tray.h"
#include "internal/ui/tray/win32/icons.h"

namespace brennix::ui::tray::win32 {

using testutil::Eventually;
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kWait = 10s;

// The titles of the items the menu shows; "-" for a separator.
std::vector<std::string> Shown(const NotifyBackend::IconState& s) {
  std::vector<std::string> titles;
  for (const auto& item : s.Menu) {
    if (item.Visible) titles.push_back(item.Separator ? "-" : item.Title);
  }
  return titles;
}

class NotifyBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    ASSERT_FALSE(logger::Init(logs_.str(), logger::Level::kInfo));
    backend_ = std::make_shared<NotifyBackend>();
    SetBackend(backend_);
  }
  void TearDown() override {
    ResetForTest();
    logger::Close();
  }

  NotifyBackend::IconState AwaitIcon() {
    NotifyBackend::IconState s;
    EXPECT_TRUE(Eventually([&] {
      s = backend_->Inspect(kWait);
      return s.Added && s.Menu.size() == 8;
    }));
    return s;
  }
  std::string Log() { return testutil::ReadFile(logs_ / "logs" / "brennix.log"); }

  testutil::TempDir logs_;
  std::shared_ptr<NotifyBackend> backend_;
};

TEST_F(NotifyBackendTest, IconMenuTooltipAndClicks) {
  SetStatus("running");
  SetUpdateAvailable("1.0.62");
  auto actions = tray::Run();

  NotifyBackend::IconState s = AwaitIcon();
  EXPECT_TRUE(s.HasImage);
  EXPECT_EQ(s.Tooltip, "Brennix 发现新版本 v1.0.62");
  EXPECT_THAT(Shown(s), ElementsAre("打开管理", "发现新版本 v1.0.62，打开更新", "-", "立即备份",
                                    "暂停备份", "恢复备份", "-", "退出"));
  EXPECT_EQ(s.Menu[0].Tooltip, "打开备份管理窗口");
  EXPECT_EQ(s.Menu[1].Tooltip, "打开备份管理窗口查看并安装新版本");
  EXPECT_THAT(Log(), HasSubstr("INFO 系统托盘已启动"));

  // The update item leaves the menu; the tooltip follows the status again.
  ClearUpdateAvailable();
  EXPECT_TRUE(Eventually([&] {
    s = backend_->Inspect(kWait);
    return !s.Menu[1].Visible && s.Tooltip == "Brennix 正在备份...";
  }));
  EXPECT_THAT(Shown(s), ElementsAre("打开管理", "-", "立即备份", "暂停备份", "恢复备份", "-",
                                    "退出"));

  // A click on the icon, then the menu's items by the commands the menu sends.
  backend_->ClickIcon();
  EXPECT_EQ(actions->Receive(), MenuOpenWindow);
  backend_->Activate(3);
  EXPECT_EQ(actions->Receive(), MenuBackupNow);
  backend_->Activate(5);
  EXPECT_EQ(actions->Receive(), MenuResumeBackups);
  backend_->Activate(7);  // "退出"
  EXPECT_EQ(actions->Receive(), MenuQuit);
  EXPECT_EQ(actions->Receive(), std::nullopt);  // closed once the icon is gone
  Stop();
  EXPECT_FALSE(backend_->Inspect(1s).Added);
}

TEST_F(NotifyBackendTest, ToastsAsBalloonsBeforeAndAfterReady) {
  Notify("备份完成", "posted before the icon was ready");
  tray::Run();
  AwaitIcon();
  Notify("发现新版本", std::string(400, 'x'));  // longer than a balloon holds: cut, not refused
  EXPECT_THAT(Log(), Not(HasSubstr("系统通知发送失败")));

  // Once the icon is gone there is nothing to attach a balloon to: logged, not thrown.
  Stop();
  Notify("备份失败", "after the icon");
  EXPECT_THAT(Log(), HasSubstr("WARN 系统通知发送失败: "));
}

TEST(IconImagesTest, SevenSquarePNGsSmallestFirst) {
  std::vector<int> sizes;
  for (const IconImage& image : kIconImages) {
    sizes.push_back(image.size);
    ASSERT_GT(image.png.size(), 24u);
    EXPECT_EQ(image.png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    // The IHDR chunk's width and height, big-endian, right after its header.
    auto be32 = [&](size_t at) {
      auto b = [&](size_t i) { return static_cast<unsigned char>(image.png[at + i]); };
      return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    };
    EXPECT_EQ(be32(16), image.size);
    EXPECT_EQ(be32(20), image.size);
  }
  EXPECT_THAT(sizes, ElementsAre(16, 24, 32, 48, 64, 128, 256));
}

}  // namespace
}  // namespace brennix::ui::tray::win32
