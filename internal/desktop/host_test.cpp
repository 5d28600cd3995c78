/*
 * Checks the desktop host inside the test process, with a test shell for the window and a
 * recording backend for the tray. The argument helpers are tested as plain functions. For a full
 * run, runApp goes on a thread of its own while the test clicks tray items, starts further
 * instances and reads the recorded window operations; the exit code is collected at the end.
 * Start-up failures call runApp directly, as it returns at once. The window buttons are tested
 * without runApp, through the bindings of an App that was given a test shell.
 */
#include "internal/desktop/host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "internal/app/app_test_util.h"
#include "internal/desktop/app.h"
#include "internal/desktop/desktop_test_util.h"
#include "internal/shell/test_loop.h"
#include "internal/ui/tray/recording.h"
#include "internal/ui/tray/tray.h"

namespace brennix::desktop {

using testutil::Eventually;
namespace {

using namespace std::chrono_literals;
namespace tray = ui::tray;

TEST(HostArgsTest, HiddenFlagAndConfigurationPath) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
    std::string path;
  };
  // A hidden flag counts at any place after the program name, while "--config" counts only as the
  // first argument and with a value after it. So "--silent --config /etc/x.yaml" starts hidden but
  // uses the default path. Matching is exact: other case, one dash or an "=" form is ignored.
  const std::vector<Case> cases = {
      {{"brennix"}, false, "/opt/b/config.yaml"},
      {{"brennix", "--silent"}, true, "/opt/b/config.yaml"},
      {{"brennix", "--config", "/etc/x.yaml", "--minimized"}, true, "/etc/x.yaml"},
      {{"brennix", "--config"}, false, "/opt/b/config.yaml"},
      {{"brennix", "--config=/etc/x.yaml"}, false, "/opt/b/config.yaml"},
      {{"brennix", "--silent", "--config", "/etc/x.yaml"}, true, "/opt/b/config.yaml"},
      {{"brennix", "--SILENT", "-minimized", "--silent=1"}, false, "/opt/b/config.yaml"},
      {{"--silent"}, false, "/opt/b/config.yaml"},  // the program name itself never counts
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hiddenStartFlag(c.args), c.hidden) << ::testing::PrintToString(c.args);
    EXPECT_EQ(desktopConfigPath(c.args, "/opt/b"), c.path) << ::testing::PrintToString(c.args);
  }
  // With no known executable folder the path falls back to the working directory.
  EXPECT_EQ(desktopConfigPath({"brennix"}, ""), "./config.yaml");
#ifdef _WIN32
  // One kind of separator: the path reaches the log and the protection tool as it is.
  EXPECT_EQ(desktopConfigPath({"brennix"}, "C:\\Brennix"), "C:\\Brennix\\config.yaml");
#endif

  shell::WindowOptions o = desktopWindowOptions(true, "http://127.0.0.1:1/", "t");
  EXPECT_EQ(o.Title, "Brennix");
  EXPECT_EQ((std::vector<int>{o.Width, o.Height, o.MinWidth, o.MinHeight}),
            (std::vector<int>{960, 640, 800, 500}));
  EXPECT_TRUE(o.Frameless && o.HideOnClose && o.StartHidden);
  EXPECT_EQ((std::vector<int>{o.BackgroundR, o.BackgroundG, o.BackgroundB, o.BackgroundA}),
            (std::vector<int>{249, 250, 251, 255}));
}

// Polls pred for up to ten seconds.
class Borrowed : public shell::WindowLoop {
 public:
  // runApp owns and destroys this wrapper, while the shared pointer keeps the real loop and its
  // shell alive for the test.
  explicit Borrowed(std::shared_ptr<shell::WindowLoop> loop) : loop_(std::move(loop)) {}
  shell::Shell& shell() override { return loop_->shell(); }
  base::Error Run(const shell::WindowOptions& o) override { return loop_->Run(o); }

 private:
  std::shared_ptr<shell::WindowLoop> loop_;
};

// runApp on the test shell's loop and the recording tray, in a thread of the test.
class HostTest : public app::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    WriteConfig(Head());
    tray_ = std::make_shared<tray::RecordingBackend>();
    // The tray keeps its state per process, so each test clears it before setting its own backend,
    // and TearDown clears it again.
    tray::ResetForTest();
    tray::SetBackend(tray_);
  }
  void TearDown() override {
    // A test that failed half-way still ends its runApp.
    if (s_ != nullptr && result_.valid()) s_->Quit();
    // runApp uses the fixture's members and the tray, so it must have ended before either is taken
    // down. After Finish has called get() the future is no longer valid and this is skipped.
    if (result_.valid()) result_.wait();
    tray::ResetForTest();
    AppTest::TearDown();
  }

  HostEnv Env(std::vector<std::string> args) {
    HostEnv env;
    env.args = std::move(args);
    env.runtime_dir = runtime_.str();
    env.exe_dir = dir_.str();
    env.hooks = hooks_;
    env.err = &err_;
    // Called on the thread that runs runApp, so the tests read errors_ only after that call has
    // ended.
    env.show_error = [this](const std::string& text) { errors_.push_back(text); };
    env.serve = [](shell::Registry&) -> base::Result<PageServer> {
      return PageServer{
          .URL = "http://127.0.0.1:9/", .Token = "t", .Emit = nullptr, .Stop = nullptr};
    };
    // The loop stays the test's, so its shell can be read after runApp returned.
    env.window = [this](auto emit) -> base::Result<std::unique_ptr<shell::WindowLoop>> {
      auto loop = std::make_shared<shell::TestWindowLoop>(std::move(emit));
      loops_.push_back(loop);
      // A promise takes one value, so this factory may run only once per test; a test with a
      // further start relies on that start ending before it makes a window.
      shell_.set_value(&loop->test_shell());
      return std::unique_ptr<shell::WindowLoop>(new Borrowed(loop));
    };
    return env;
  }
  // Starts runApp on a thread; the shell once its loop exists.
  shell::TestShell* Start(std::vector<std::string> args) {
    // The environment is moved into the task, so it lives as long as the runApp call that refers
    // to it.
    result_ =
        std::async(std::launch::async, [this, env = Env(std::move(args))] { return runApp(env); });
    auto got = shell_.get_future();
    // Times out when runApp ended before it made a window; the caller then gets null and has to
    // stop there.
    if (got.wait_for(20s) != std::future_status::ready) return nullptr;
    s_ = got.get();
    // The icon is started from the start-up hook on another thread, so a click before this point
    // could come too early.
    EXPECT_TRUE(tray_->WaitReady(10s));
    return s_;
  }
  int Finish() {
    // Gives -1 for a host that did not end in time, which differs from the 0 and 1 that runApp
    // returns.
    if (result_.wait_for(30s) != std::future_status::ready) return -1;
    return result_.get();
  }

  testutil::TempDir runtime_;
  std::shared_ptr<tray::RecordingBackend> tray_;
  std::promise<shell::TestShell*> shell_;
  shell::TestShell* s_ = nullptr;
  std::vector<std::shared_ptr<shell::TestWindowLoop>> loops_;
  std::future<int> result_;
  std::ostringstream err_;
  std::vector<std::string> errors_;
};

TEST_F(HostTest, TrayActionsInOrderThenQuitStopsEverythingOnce) {
  shell::TestShell* s = Start({"brennix"});
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(Eventually([&] { return s->Window().Visible; })) << "shown once the page loaded";
  // The operations of the first show lie before this index, so the counts below cover the burst
  // alone.
  const auto shown = s->Window().Operations.size();

  // Ten actions at once: each pause and resume in turn, with the window brought forward between
  // (the update item shows while an update is pending).
  tray::SetUpdateAvailable("9.9.9");
  // Five of the ten raise the window: four open items and the update item. The other five
  // alternate between pause and resume.
  const std::vector<tray::MenuAction> burst = {tray::MenuPauseBackups,  tray::MenuOpenWindow,
                                               tray::MenuResumeBackups, tray::MenuOpenWindow,
                                               tray::MenuPauseBackups,  tray::MenuInstallUpdate,
                                               tray::MenuResumeBackups, tray::MenuOpenWindow,
                                               tray::MenuPauseBackups,  tray::MenuOpenWindow};
  for (auto a : burst) ASSERT_TRUE(tray_->Click(a));
  // Not enough by itself, because the last step of a raise follows 300 ms later; hence the wait
  // for 5 * 4 = 20 operations after it.
  ASSERT_TRUE(tray_->WaitIdle(10s));
  // Each raise is unminimise, show, on top, and 300 ms later not on top.
  EXPECT_TRUE(Eventually([&] { return s->Window().Operations.size() >= shown + 5 * 4; }));
  const std::vector<std::string> ops = s->Window().Operations;
  int raised = 0;
  // Each raise goes on top once, so this counts raises and leaves their other steps out.
  for (size_t i = shown; i < ops.size(); ++i) raised += ops[i] == "on-top";
  EXPECT_EQ(raised, 5);
  EXPECT_TRUE(s->Window().Visible);

  ASSERT_TRUE(tray_->Click(tray::MenuQuit));
  EXPECT_EQ(Finish(), 0);
  // The quit item must reach the shell exactly once, and the shutdown that follows must not ask
  // for another quit.
  EXPECT_EQ(s->Window().QuitCount, 1);
  EXPECT_EQ(tray_->quit_calls(), 1) << "the icon is removed once";
  EXPECT_TRUE(errors_.empty());
}

TEST_F(HostTest, HiddenStartShowsNothingUntilALaterPlainStart) {
  shell::TestShell* s = Start({"brennix", "--silent"});
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->Window().Visible);

  // A later plain start hands over to this one and brings its window forward.
  HostEnv second = Env({"brennix"});
  // Replaced so that a start which wrongly got this far would fail with 1 and not the expected 0.
  second.window = [](auto) -> base::Result<std::unique_ptr<shell::WindowLoop>> {
    return base::Fail("a second instance must not open a window");
  };
  // Runs on the test's own thread with the same runtime directory, so it finds the lock held by
  // the first host and returns after signalling it.
  EXPECT_EQ(runApp(second), 0);
  // The first host's watcher thread raises the window, so it may appear shortly after the second
  // start has returned.
  EXPECT_TRUE(Eventually([&] { return s->Window().Visible; }));

  // A hidden later start changes nothing.
  s->WindowHide();
  const auto ops = s->Window().Operations.size();
  EXPECT_EQ(runApp(Env({"brennix", "--minimized"})), 0);
  EXPECT_EQ(s->Window().Operations.size(), ops);
  s->Quit();
  EXPECT_EQ(Finish(), 0);
}

TEST_F(HostTest, StartUpFailuresGoToTheMessageBox) {
  // A configuration the backend cannot start from (a key that is no key).
  WriteConfig("app:\n  data_dir: data\nbackup:\n  encrypt: true\n  encryption_key: not-hex\n");
  HostEnv env = Env({"brennix"});
  EXPECT_EQ(runApp(env), 1);
  ASSERT_EQ(errors_.size(), 1u);
  // rfind with position 0 tests for a prefix; what follows it is the backend's own wording and is
  // left open.
  EXPECT_EQ(errors_[0].rfind("启动失败: init engine: ", 0), 0u) << errors_[0];

  // The lock's folder cannot be used.
  errors_.clear();
  env = Env({"brennix"});
  // Neither folder exists, so the lock cannot be made. The configuration is still the bad one, so
  // this message also shows that the lock is taken before the App is built.
  env.runtime_dir = (dir_ / "missing" / "deeper").string();
  EXPECT_EQ(runApp(env), 1);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].rfind("启动单实例保护失败: ", 0), 0u) << errors_[0];

  // The window cannot be made: message box and standard error.
  errors_.clear();
  // A usable configuration again, otherwise the start would end at the App and not reach the
  // window.
  WriteConfig(Head());
  env = Env({"brennix"});
  env.window = [](auto) -> base::Result<std::unique_ptr<shell::WindowLoop>> {
    return base::Fail("no display");
  };
  EXPECT_EQ(runApp(env), 1);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "GUI 运行失败: no display");
  // Holds this one line only: the two earlier failures went to the message box and not to standard
  // error.
  EXPECT_EQ(err_.str(), "GUI 运行失败: no display\n");
}

class WindowBindingsTest : public DesktopTest {};

TEST_F(WindowBindingsTest, ButtonsHideMinimiseMaximiseAndOnlyQuitQuits) {
  ASSERT_TRUE(Build());
  shell::TestShell s;
  // Hands the shell to the App; before this the window methods would find none and do nothing.
  ui_->startup(&s);
  s.WindowShow();
  struct Step {
    std::string method;
    bool visible, minimised, maximised;
    int quits;
  };
  // The steps build on each other, so a state lasts until a later step changes it: the window
  // stays minimised from the second step on, and the two toggles maximise and restore it.
  const std::vector<Step> steps = {
      {"WindowClose", false, false, false, 0},
      {"WindowMinimize", false, true, false, 0},
      {"WindowToggleMaximize", false, true, true, 0},
      {"WindowToggleMaximize", false, true, false, 0},
      {"MinimizeToTray", false, true, false, 0},
      {"AppQuit", false, true, false, 1},
  };
  for (const Step& st : steps) {
    // The step before hid the window, so it is shown again to be minimised from a visible state.
    if (st.method == "WindowMinimize") s.WindowShow();
    ASSERT_TRUE(Call(st.method)) << st.method;
    auto w = s.Window();
    EXPECT_EQ(w.Minimised, st.minimised) << st.method;
    EXPECT_EQ(w.Maximised, st.maximised) << st.method;
    EXPECT_EQ(w.QuitCount, st.quits) << st.method;
    // Visibility is compared only for the two hiding buttons and for quit; the minimise and toggle
    // steps are judged by their own flags.
    if (st.method != "WindowMinimize" && st.method.rfind("WindowToggle", 0) != 0) {
      EXPECT_EQ(w.Visible, st.visible) << st.method;
    }
  }
  // The shell is a local of this test and the App belongs to the fixture, so the App is shut down
  // while the shell still exists.
  ui_->shutdown();
}

}  // namespace
}  // namespace brennix::desktop
