// The desktop backend for real: GTK under Xvfb, a private session bus, and dunst as the
// notification daemon (scripts/desktop-session.sh starts them; see CMakeLists.txt).
#include "internal/ui/tray/gtk/desktop_backend.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/logger/logger.h"
#include "internal/platform/process.h"
#include "internal/testutil/testutil.h"
#include "internal/ui/tray/gtk/icons.h"
#include "internal/ui/tray/tray.h"

namespace brennix::ui::tray::gtk {

using testutil::Eventually;
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Upper bound for one Inspect call. Inspect returns as soon as the loop answers, so the full ten
// seconds pass only when the loop is stuck.
constexpr auto kWait = 10s;

// Flattens the menu to one string per entry, with "-" for a separator, so a single ElementsAre
// checks labels, order and grouping together.
std::vector<std::string> Labels(const DesktopBackend::IconState& s) {
  std::vector<std::string> labels;
  for (const auto& item : s.Menu) labels.push_back(item.Separator ? "-" : item.Label);
  return labels;
}

// The tray is driven through free functions, so its state outlives a test. The fixture resets it
// on both sides and gives each test a log directory of its own.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under scripts/desktop-session.sh";
    ASSERT_NE(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    ResetForTest();
    // Init returns an error that converts to true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(logger::Init(logs_.str(), logger::Level::kInfo));
  }
  void TearDown() override {
    ResetForTest();
    // TearDown runs before the fixture's members are destroyed, so the log is closed while the
    // directory of logs_ still exists.
    logger::Close();
  }

  // Returns the concrete type because Inspect and Activate are not part of Backend. Call it before
  // tray::Run(), so that Run finds this backend.
  std::shared_ptr<DesktopBackend> Use(LoopOwner owner) {
    auto backend = std::make_shared<DesktopBackend>(owner);
    SetBackend(backend);
    return backend;
  }
  // Waits until the icon shows its whole menu.
  DesktopBackend::IconState AwaitIcon(DesktopBackend& backend) {
    DesktopBackend::IconState s;
    EXPECT_TRUE(Eventually([&] {
      s = backend.Inspect(kWait);
      // Inspect lists separators and hidden entries too, so the count is 8 with or without an
      // update: six entries and two separators.
      return s.Exists && s.Menu.size() == 8;
    }));
    return s;
  }
  std::string Log() { return testutil::ReadFile(logs_ / "logs" / "brennix.log"); }

  testutil::TempDir logs_;
};

using WithDaemon = DesktopTest;
using WithoutDaemon = DesktopTest;

TEST_F(WithDaemon, IconAndMenuOnItsOwnThread) {
  auto backend = Use(LoopOwner::kOwnThread);
  // Status and update are set before Run, so the first menu and title have to reflect what was
  // stored earlier.
  SetStatus("running");
  SetUpdateAvailable("1.0.62");
  auto actions = tray::Run();

  DesktopBackend::IconState s = AwaitIcon(*backend);
  EXPECT_EQ(s.ID, "Brennix");
  EXPECT_TRUE(s.IconName.ends_with("/brennix.png")) << s.IconName;
  // The icon's name is a full path here, so the file behind it can be compared byte for byte with
  // the largest embedded image.
  EXPECT_EQ(testutil::ReadFile(s.IconName), kIconImages.back().png);
  EXPECT_THAT(Labels(s), ElementsAre("打开管理", "发现新版本 v1.0.62，打开更新", "-", "立即备份",
                                     "暂停备份", "恢复备份", "-", "退出"));
  EXPECT_EQ(s.Menu[0].Tooltip, "打开备份管理窗口");
  EXPECT_EQ(s.Menu[7].Tooltip, "退出程序");
  EXPECT_TRUE(s.Menu[1].Visible);
  EXPECT_EQ(s.Title, "Brennix 发现新版本 v1.0.62");
  EXPECT_THAT(Log(), HasSubstr("INFO 系统托盘已启动"));

  // Without an update the entry is hidden, not removed, so later ids stay put, and the title falls
  // back to the status text.
  ClearUpdateAvailable();
  EXPECT_TRUE(Eventually([&] {
    s = backend->Inspect(kWait);
    return !s.Menu[1].Visible && s.Title == "Brennix 正在备份...";
  }));

  // Ids count separators as well: 0 and 1 are entries, 2 is the first "-", so 3 is "立即备份" and 7 is
  // "退出".
  backend->Activate(3);
  EXPECT_EQ(actions->Receive(), MenuBackupNow);
  backend->Activate(7);  // "退出"
  EXPECT_EQ(actions->Receive(), MenuQuit);
  EXPECT_EQ(actions->Receive(), std::nullopt);  // closed once the icon is gone
  Stop();
  // The backend deletes the icon's folder before it reports the exit, so the path saved in s must
  // be gone by now.
  EXPECT_FALSE(std::filesystem::exists(s.IconName));
}

TEST_F(WithDaemon, ToastsReachTheDaemonInPostingOrder) {
  Use(LoopOwner::kOwnThread);
  Notify("备份完成", "posted before the icon was ready");
  tray::Run();
  Notify("发现新版本", "posted once ready");

  // dunst keeps what it has shown in its history once closed.
  auto history = [] {
    auto dunstctl = [](std::string arg) {
      platform::Command cmd;
      cmd.program = "dunstctl";
      cmd.args = {std::move(arg)};
      return platform::RunProcess(base::Context::Background(), cmd);
    };
    // Every poll closes what is on screen first, so a toast that appears after one poll is moved
    // to the history for the next.
    EXPECT_FALSE(dunstctl("close-all").err);
    platform::ProcessResult r = dunstctl("history");
    EXPECT_FALSE(r.err) << r.err.message();
    // With exceptions turned off, bad output gives a discarded value that is not an object. The
    // list then stays empty and the caller polls again.
    nlohmann::json parsed = nlohmann::json::parse(r.output, nullptr, false);
    std::vector<nlohmann::json> toasts;
    if (parsed.is_object() && parsed["data"].is_array() && parsed["data"][0].is_array()) {
      for (const auto& n : parsed["data"][0]) toasts.push_back(n);
    }
    // The history lists the newest first; the ids count up in showing order.
    std::sort(toasts.begin(), toasts.end(), [](const auto& a, const auto& b) {
      // The parameters are auto, so get is a dependent name and needs the template keyword.
      return a["id"]["data"].template get<int>() < b["id"]["data"].template get<int>();
    });
    return toasts;
  };
  std::vector<nlohmann::json> toasts;
  // Exactly two are expected, so the daemon's history must not hold toasts from elsewhere. ASSERT
  // stops the test before the indexing below if they never arrive.
  ASSERT_TRUE(Eventually([&] { return (toasts = history()).size() == 2; }));
  EXPECT_EQ(toasts[0]["appname"]["data"], "Brennix");
  EXPECT_EQ(toasts[0]["summary"]["data"], "备份完成");
  EXPECT_EQ(toasts[0]["body"]["data"], "posted before the icon was ready");
  EXPECT_EQ(toasts[1]["appname"]["data"], "Brennix");
  EXPECT_EQ(toasts[1]["summary"]["data"], "发现新版本");
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("系统通知发送失败")));
}

// The desktop window's case: GTK initialised and its loop run by the host's own thread.
TEST_F(WithDaemon, OnAMainLoopTheHostRuns) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // A null context means the default main context, the one the backend posts its callbacks to.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::jthread host([loop] { g_main_loop_run(loop); });

  auto backend = Use(LoopOwner::kHost);
  auto actions = tray::Run();
  DesktopBackend::IconState s = AwaitIcon(*backend);
  EXPECT_EQ(s.Title, "Brennix 运行正常");
  backend->Activate(0);
  EXPECT_EQ(actions->Receive(), MenuOpenWindow);

  // The host's shutdown hook may stop the tray from its own loop.
  g_idle_add(
      [](gpointer) -> gboolean {
        tray::Stop();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  // Blocks until the idle callback has stopped the tray, which orders the checks below after the
  // teardown.
  EXPECT_EQ(actions->Receive(), std::nullopt);
  // Quitting leaves the host's loop running, so this is a real answer from the loop and not a
  // timeout.
  EXPECT_FALSE(backend->Inspect(kWait).Exists);
  EXPECT_FALSE(std::filesystem::exists(s.IconName));

  // The loop is released only after the join, because the host thread uses it until
  // g_main_loop_run returns.
  g_main_loop_quit(loop);
  host.join();
  g_main_loop_unref(loop);
}

TEST_F(WithDaemon, IconImagesAreThePNGsTheySayTheyAre) {
  std::vector<int> sizes;
  for (const IconImage& image : kIconImages) {
    sizes.push_back(image.size);
    // Naming the type makes the loader refuse other image formats instead of detecting them.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(image.png.data()),
                                        image.png.size(), nullptr));
    // Closing fails on incomplete data, which the write alone may accept.
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), image.size);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), image.size);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    // The pixbuf belongs to the loader, so the loader is released only after the last check on it.
    g_object_unref(loader);
  }
  // Ascending order matters: the backend writes kIconImages.back() as the largest image.
  EXPECT_THAT(sizes, ElementsAre(16, 24, 32, 48, 64, 128, 256));
}

// Same fixture under another suite name, so a test filter can run it in a session without a
// notification daemon.
TEST_F(WithoutDaemon, IconStartsAndAToastIsLoggedAndDropped) {
  auto backend = Use(LoopOwner::kOwnThread);
  tray::Run();
  AwaitIcon(*backend);
  Notify("备份失败", "no daemon to show it");  // returns: nothing waits for a daemon
  // Read without polling: the icon is up, so Notify tries the toast and logs the failure before it
  // returns.
  EXPECT_THAT(Log(), HasSubstr("WARN 系统通知发送失败: "));
  EXPECT_THAT(Log(), HasSubstr("org.freedesktop.Notifications"));
}

}  // namespace
}  // namespace brennix::ui::tray::gtk
