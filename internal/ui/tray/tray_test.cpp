/*
 * Drives the tray's free functions against a RecordingBackend and checks the menu, tooltips,
 * toasts and quit calls it recorded. The tray is one per process, so the fixture resets it around
 * each test and installs a new backend before Run. Clicks are handled on the backend's loop, so
 * tests that depend on them wait on the backend or on the channel before they check the outcome.
 */
#include "internal/ui/tray/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/logger/logger.h"
#include "internal/testutil/testutil.h"
#include "internal/ui/tray/recording.h"

namespace brennix::ui::tray {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Only a limit: the waits return as soon as their condition holds, so a generous value does not
// slow a passing run.
constexpr auto kWait = 10s;

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before SetBackend, which is ignored while a channel exists, and the reset also
    // drops the backend.
    ResetForTest();
    backend_ = std::make_shared<RecordingBackend>();
    SetBackend(backend_);
    ASSERT_FALSE(logger::Init(logs_.str(), logger::Level::kInfo));
  }
  void TearDown() override {
    // The loop is joined before the logger closes, because it may log until it ends.
    ResetForTest();
    logger::Close();
  }

  std::shared_ptr<ActionChannel> Start() {
    // The qualified name is needed: testing::Test has a member named Run, which a plain call would
    // find instead.
    auto channel = tray::Run();
    EXPECT_TRUE(backend_->WaitReady(kWait));
    return channel;
  }
  std::string Log() { return testutil::ReadFile(logs_ / "logs" / "brennix.log"); }

  // Waits until the channel holds n actions.
  bool AwaitQueued(const ActionChannel& channel, size_t n) {
    auto until = std::chrono::steady_clock::now() + kWait;
    // Waits for exactly n, so it suits a count that settles there, such as a full channel.
    while (channel.Queued() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  testutil::TempDir logs_;
  std::shared_ptr<RecordingBackend> backend_;
};

TEST_F(TrayTest, MenuAsBuilt) {
  Start();
  EXPECT_TRUE(backend_->icon_set());
  using E = RecordingBackend::Entry;
  // Order matters as well as content. The update item is in the list from the start, hidden and
  // without a title, so its position never changes.
  std::vector<E> want = {
      {false, "打开管理", "打开备份管理窗口", MenuOpenWindow, true},
      {false, "", "打开备份管理窗口查看并安装新版本", MenuInstallUpdate, false},
      {true, "", "", std::nullopt, true},
      {false, "立即备份", "立即执行一次全量备份", MenuBackupNow, true},
      {false, "暂停备份", "暂停所有备份任务", MenuPauseBackups, true},
      {false, "恢复备份", "恢复备份任务", MenuResumeBackups, true},
      {true, "", "", std::nullopt, true},
      {false, "退出", "退出程序", MenuQuit, true},
  };
  std::vector<E> got = backend_->menu();
  // Ends the test on a mismatch, which keeps the loop below from indexing past the shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Separator, want[i].Separator);
    EXPECT_EQ(got[i].Title, want[i].Title);
    EXPECT_EQ(got[i].Tooltip, want[i].Tooltip);
    EXPECT_EQ(got[i].Action, want[i].Action);
    EXPECT_EQ(got[i].Visible, want[i].Visible);
  }
  EXPECT_THAT(Log(), HasSubstr("INFO 系统托盘已启动"));
}

TEST_F(TrayTest, TooltipTable) {
  struct Case {
    std::string status, version, tooltip;
  };
  // The "paused", empty and "Idle" rows pin the fallback to the bare name and the case-sensitive
  // match; the last two show that a version replaces the status text.
  const std::vector<Case> cases = {
      {"idle", "", "Brennix 运行正常"},
      {"running", "", "Brennix 正在备份..."},
      {"error", "", "Brennix 异常，请查看日志"},
      {"paused", "", "Brennix"},
      {"", "", "Brennix"},
      {"Idle", "", "Brennix"},
      {"error", "1.0.62", "Brennix 发现新版本 v1.0.62"},
      {"running", "2.0", "Brennix 发现新版本 v2.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(trayTooltip(c.status, c.version), c.tooltip);

  // Through the icon, once ready.
  Start();
  for (const Case& c : cases) {
    // Only the status is set here, so rows with a version would not match;
    // UpdateItemShownAndHidden covers those through the icon.
    if (!c.version.empty()) continue;
    SetStatus(c.status);
    EXPECT_EQ(backend_->tooltip(), c.tooltip) << c.status;
  }
}

TEST_F(TrayTest, StatusSetBeforeRunShownOnceReady) {
  SetStatus("running");
  EXPECT_TRUE(backend_->tooltips().empty());
  Start();
  // The start-up tooltip, then the recorded status: never the idle text.
  EXPECT_THAT(backend_->tooltips(), ElementsAre("Brennix", "Brennix 正在备份..."));
}

TEST_F(TrayTest, UpdateItemShownAndHidden) {
  SetUpdateAvailable("1.0.62");  // recorded before the icon exists
  Start();
  // Menu index: entry 0 opens the window, entry 1 is the update item.
  const size_t kUpdate = 1;
  EXPECT_EQ(backend_->tooltip(), "Brennix 发现新版本 v1.0.62");
  EXPECT_EQ(backend_->menu()[kUpdate].Title, "发现新版本 v1.0.62，打开更新");
  EXPECT_TRUE(backend_->menu()[kUpdate].Visible);

  SetStatus("error");  // the version wins whatever the status
  EXPECT_EQ(backend_->tooltip(), "Brennix 发现新版本 v1.0.62");
  SetUpdateAvailable("1.0.63");
  EXPECT_EQ(backend_->menu()[kUpdate].Title, "发现新版本 v1.0.63，打开更新");

  // The icon is already running, so this only fetches the channel that Start returned.
  auto channel = tray::Run();
  ASSERT_TRUE(backend_->Click(MenuInstallUpdate));
  EXPECT_EQ(channel->Receive(), MenuInstallUpdate);

  ClearUpdateAvailable();
  EXPECT_FALSE(backend_->menu()[kUpdate].Visible);
  // The "error" status was recorded while the version hid it, and shows again now.
  EXPECT_EQ(backend_->tooltip(), "Brennix 异常，请查看日志");
  EXPECT_FALSE(backend_->Click(MenuInstallUpdate));  // a hidden item cannot be chosen
}

TEST_F(TrayTest, ToastsBeforeReadyShownInPostingOrder) {
  Notify("备份完成", "one");
  Notify("备份失败", "two");
  Notify("发现新版本", "three");
  EXPECT_TRUE(backend_->toasts().empty());
  Start();
  EXPECT_THAT(backend_->toasts(),
              ElementsAre(Toast{"Brennix", "备份完成", "one"}, Toast{"Brennix", "备份失败", "two"},
                          Toast{"Brennix", "发现新版本", "three"}));
  Notify("主存储写入失败", "now");  // shown at once
  EXPECT_EQ(backend_->toasts().size(), 4u);
  EXPECT_EQ(backend_->toasts().back().Title, "主存储写入失败");
}

TEST_F(TrayTest, PendingToastsBoundedOldestDropped) {
  // 25 toasts for 20 places: numbers 1 to 5 are dropped, and 6 to 25 remain in order.
  const int posted = static_cast<int>(kMaxPendingToasts) + 5;
  for (int i = 1; i <= posted; ++i) Notify("t", std::to_string(i));
  Start();
  std::vector<Toast> shown = backend_->toasts();
  ASSERT_EQ(shown.size(), kMaxPendingToasts);
  EXPECT_EQ(shown.front().Body, "6");
  EXPECT_EQ(shown.back().Body, std::to_string(posted));
}

TEST_F(TrayTest, ToastsFromManyThreadsAroundStartKeepEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  {
    // The threads join at the end of this block, so all 200 posts have been made before the
    // results are read.
    std::vector<std::jthread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) Notify(std::to_string(t), std::to_string(i));
      });
    }
    // Started amid the posting, so some toasts can take the waiting queue and others the direct
    // path.
    tray::Run();
  }
  ASSERT_TRUE(backend_->WaitReady(kWait));
  // Starts at -1 so that a thread's toast 0 already counts as an advance.
  std::vector<int> next(kThreads, -1);
  for (const Toast& toast : backend_->toasts()) {
    int t = std::stoi(toast.Title);
    int i = std::stoi(toast.Body);
    EXPECT_GT(i, next[t]) << "thread " << t;  // dropped ones may be missing, none reordered
    next[t] = i;
  }
  // Toasts are dropped only while 20 are waiting, so at least 20 of the 200 survive however the
  // threads interleave.
  EXPECT_GE(backend_->toasts().size(), kMaxPendingToasts);
}

TEST_F(TrayTest, FailedToastLoggedAndDropped) {
  // Set before both toasts, so the flush in OnReady and the direct path in Notify each meet the
  // failure.
  backend_->FailToasts(base::Error::New("GDBus.Error: no notification daemon"));
  Notify("pending", "b");
  Start();
  Notify("at once", "b");
  EXPECT_TRUE(backend_->toasts().empty());
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("WARN 系统通知发送失败: GDBus.Error: no notification daemon"));
  backend_->FailToasts({});
  Notify("later", "b");
  // Only the new toast is there: the two that failed are not tried again.
  ASSERT_EQ(backend_->toasts().size(), 1u);
  EXPECT_EQ(backend_->toasts()[0].Title, "later");
}

TEST_F(TrayTest, ActionsWaitOnAFullChannelAndArriveInOrder) {
  auto channel = Start();
  const std::vector<MenuAction> cycle = {MenuOpenWindow, MenuBackupNow, MenuPauseBackups,
                                         MenuResumeBackups};
  std::vector<MenuAction> clicked;
  for (int i = 0; i < 20; ++i) {
    MenuAction a = cycle[i % cycle.size()];
    // One click goes to the icon itself, to show that it sends MenuOpenWindow in the same order as
    // the menu's actions.
    if (i == 7) {
      backend_->ClickIcon();
      a = MenuOpenWindow;
    } else {
      ASSERT_TRUE(backend_->Click(a));
    }
    clicked.push_back(a);
  }
  // Ten fill the channel; the icon's loop waits with the next while ten more clicks queue.
  ASSERT_TRUE(AwaitQueued(*channel, kActionChannelSize));
  // Gives the loop time to push an eleventh action, which would show if Send did not wait.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(channel->Queued(), kActionChannelSize);
  std::vector<MenuAction> received;
  // Each Receive frees one place, which lets the waiting handler finish and the next queued click
  // run.
  while (received.size() < clicked.size()) {
    auto a = channel->Receive();
    ASSERT_TRUE(a);
    received.push_back(*a);
  }
  EXPECT_THAT(received, ElementsAreArray(clicked));
  EXPECT_TRUE(backend_->WaitIdle(kWait));
  EXPECT_FALSE(channel->TryReceive());
}

TEST_F(TrayTest, QuitItemSendsQuitEndsTheIconOnceAndLaterStopDoesNothing) {
  auto channel = Start();
  ::testing::internal::CaptureStderr();
  // Left unread across the quit, to show that closing the channel does not discard it.
  ASSERT_TRUE(backend_->Click(MenuBackupNow));
  ASSERT_TRUE(backend_->Click(MenuQuit));
  // The stderr line is written by OnExit, so the capture is read only after the loop has ended.
  ASSERT_TRUE(backend_->WaitExited(kWait));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("托盘已退出\n"));

  // What was sent before the quit still arrives; then the channel is closed.
  EXPECT_EQ(channel->Receive(), MenuBackupNow);
  EXPECT_EQ(channel->Receive(), MenuQuit);
  EXPECT_EQ(channel->Receive(), std::nullopt);
  EXPECT_EQ(backend_->quit_calls(), 1);

  Stop();
  Stop();
  EXPECT_EQ(backend_->quit_calls(), 1);
  EXPECT_EQ(tray::Run(), channel);

  // Later calls still record; the icon is gone, toasts still show.
  size_t tooltips = backend_->tooltips().size();
  SetStatus("error");
  SetUpdateAvailable("9.9");
  EXPECT_EQ(backend_->tooltips().size(), tooltips);
  Notify("备份完成", "after quit");
  EXPECT_EQ(backend_->toasts().size(), 1u);
}

TEST_F(TrayTest, StopReleasesAnIconWaitingOnAFullChannel) {
  auto channel = Start();
  // 13 clicks: ten fill the channel, the eleventh blocks in its handler and two stay queued behind
  // it.
  for (size_t i = 0; i < kActionChannelSize + 3; ++i) ASSERT_TRUE(backend_->Click(MenuBackupNow));
  ASSERT_TRUE(AwaitQueued(*channel, kActionChannelSize));
  Stop();  // must not hang: the waiting handler gives up
  EXPECT_FALSE(backend_->running());
  EXPECT_EQ(backend_->quit_calls(), 1);
  size_t drained = 0;
  while (channel->Receive()) drained++;
  // The blocked action is lost at the close; it does not slip in when reading makes room.
  EXPECT_EQ(drained, kActionChannelSize);
}

TEST_F(TrayTest, StopBeforeRunStartsNothing) {
  SetStatus("running");
  Notify("kept", "b");
  Stop();
  auto channel = tray::Run();
  EXPECT_TRUE(channel->closed());
  EXPECT_EQ(channel->Receive(), std::nullopt);
  EXPECT_FALSE(backend_->running());
  EXPECT_FALSE(backend_->icon_set());
  // Stop found no channel, so it had no started backend to quit.
  EXPECT_EQ(backend_->quit_calls(), 0);
}

TEST_F(TrayTest, RecordsOnlyWhenNeverStarted) {
  // The service and the command line never start the icon.
  SetStatus("running");
  SetUpdateAvailable("1.0.62");
  ClearUpdateAvailable();
  Notify("备份完成", "b");
  EXPECT_FALSE(backend_->running());
  EXPECT_TRUE(backend_->tooltips().empty());
  EXPECT_TRUE(backend_->toasts().empty());
  EXPECT_TRUE(backend_->menu().empty());
}

}  // namespace
}  // namespace brennix::ui::tray
