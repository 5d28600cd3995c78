// Update management against the fake update server (HTTP on 127.0.0.1, releases signed with a
// test key): the pending update and the once-per-version notice from checks and heartbeat
// notices, the background checker on an injected clock, and an installation that really
// replaces and starts a program.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/app/app_test_util.h"
#include "internal/base/sleep.h"
#include "internal/testfake/update_fake.h"

namespace brennix::app {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNotice = "客户端 v1.0.62 已发布，打开 Brennix 后可立即更新。";

updater::ReleaseInfo Notice(const std::string& version, bool force = false) {
  // What the heartbeat builds from the platform's update record.
  updater::ReleaseInfo r;
  r.Version = version;
  r.URL = "https://updates.example/brennix-" + version + ".exe";
  r.SHA256 = std::string(64, 'a');
  r.SignatureURL = "https://updates.example/brennix.sig";
  r.ForceUpdate = force;
  return r;
}

class UpdatesTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    fs::create_directories(dir_ / "tmp");
    hooks_.clock = &clock_;
    hooks_.sleeper = &sleeper_;
    hooks_.notifyHook = [this](const std::string& title, const std::string& message) {
      std::lock_guard lock(mu_);
      toasts_.push_back(title + "|" + message);
    };
    hooks_.setUpdateAvailableHook = [this](const std::string& version) {
      std::lock_guard lock(mu_);
      tray_.push_back("badge " + version);
    };
    hooks_.clearUpdateAvailableHook = [this] {
      std::lock_guard lock(mu_);
      tray_.push_back("clear");
    };
    hooks_.updaterOptionsHook = [this](updater::UpdaterOptions& o) {
      o.public_key_pem = testfake::UpdateSigningKeyPEM();
      o.temp_root = (dir_ / "tmp").string();
      o.timeout = 10s;
      if (tune_updater_) tune_updater_(o);
    };
  }

  std::unique_ptr<App> Start(bool auto_check = true) {
    WriteConfig(Head() + "updater:\n  update_url: " + server_.CheckURL() +
                "\n  auto_check: " + (auto_check ? "true" : "false") + "\n");
    auto app = MustNew();
    if (app) {
      app->SetOnUpdateAvailable([this](const updater::ReleaseInfo& r) {
        std::lock_guard lock(mu_);
        callbacks_.push_back(r.Version);
      });
    }
    return app;
  }

  std::vector<std::string> Toasts() {
    std::lock_guard lock(mu_);
    return toasts_;
  }
  std::vector<std::string> Tray() {
    std::lock_guard lock(mu_);
    return tray_;
  }
  std::vector<std::string> Callbacks() {
    std::lock_guard lock(mu_);
    return callbacks_;
  }
  static std::string PendingVersion(const App& app) {
    auto p = app.PendingUpdate();
    return p ? p->Version : "none";
  }

  // Moves the clock on by d and waits until the checker has settled on its next timer.
  void Advance(base::Duration d) {
    clock_.Advance(d);
    ASSERT_TRUE(sleeper_.WaitForSleepers(1));
  }

  base::FakeClock clock_{base::Time::FromUnix(1'800'000'000)};
  base::FakeSleeper sleeper_{clock_};
  testfake::UpdateServer server_;
  std::function<void(updater::UpdaterOptions&)> tune_updater_;
  std::mutex mu_;
  std::vector<std::string> toasts_;
  std::vector<std::string> tray_;
  std::vector<std::string> callbacks_;
};

TEST_F(UpdatesTest, EachNewerVersionIsToldOnceWhereverItComesFrom) {
  auto app = Start();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->GetVersion(), "1.0.61");

  // A manual check records the release and shows the badge, without toast or callback.
  auto result = app->CheckUpdate(base::Context::Background());
  EXPECT_TRUE(result.HasUpdate) << result.Error;
  EXPECT_EQ(result.OldVersion, "1.0.61");
  EXPECT_EQ(result.NewVersion, "1.0.62");
  EXPECT_EQ(PendingVersion(*app), "1.0.62");
  EXPECT_EQ(app->PendingUpdate()->URL, server_.Release()["url"]);
  EXPECT_TRUE(Toasts().empty());

  // The background check that finds it again is the one that tells the user; heartbeat notices
  // of the same version (also written "v1.0.62") tell nothing more.
  AppTestPeer::StartUpdateChecker(*app);
  ASSERT_TRUE(sleeper_.WaitForSleepers(1));
  Advance(10s);
  EXPECT_EQ(server_.Checks(), 2);
  AppTestPeer::NotifyPendingUpdate(*app, Notice("1.0.62"));
  AppTestPeer::NotifyPendingUpdate(*app, Notice("v1.0.62"));
  EXPECT_EQ(Toasts(), std::vector<std::string>{"发现新版本|" + std::string(kNotice)});
  EXPECT_EQ(Callbacks(), std::vector<std::string>{"1.0.62"});

  // A lagging notice of an older version, or one that names no recognisable version, changes
  // nothing; the running version clears the pending update.
  AppTestPeer::NotifyPendingUpdate(*app, Notice("1.0.60"));
  AppTestPeer::NotifyPendingUpdate(*app, Notice("1.0.x"));
  EXPECT_EQ(PendingVersion(*app), "1.0.62");
  EXPECT_EQ(Tray(), std::vector<std::string>(4, "badge 1.0.62"));
  AppTestPeer::NotifyPendingUpdate(*app, Notice("1.0.61"));
  EXPECT_EQ(PendingVersion(*app), "none");
  EXPECT_EQ(Tray().back(), "clear");

  // A newer urgent release is told again, with the urgent text.
  AppTestPeer::NotifyPendingUpdate(*app, Notice("1.0.63", true));
  EXPECT_EQ(PendingVersion(*app), "1.0.63");
  EXPECT_EQ(Toasts().back(), "发现新版本|客户端 v1.0.63 已发布，建议尽快打开 Brennix 完成升级。");
  EXPECT_EQ(Callbacks(), (std::vector<std::string>{"1.0.62", "1.0.63"}));
  EXPECT_EQ(Tray().back(), "badge 1.0.63");
  EXPECT_NE(LogText().find("已提醒客户端新版本: 1.0.63"), std::string::npos);
}

TEST_F(UpdatesTest, TheCheckerWaitsFromTheEndOfEachCheckAndEndsWithTheApp) {
  // Every check takes a minute on the injected clock.
  server_.OnCheck([this] { clock_.Advance(1min); });
  auto app = Start();
  ASSERT_TRUE(app);
  AppTestPeer::StartUpdateChecker(*app);
  ASSERT_TRUE(sleeper_.WaitForSleepers(1));
  EXPECT_NE(LogText().find("更新检查已启动 (首次 10s 后，间隔 6h0m0s)"), std::string::npos);

  Advance(9s);
  EXPECT_EQ(server_.Checks(), 0);
  Advance(1s);
  EXPECT_EQ(server_.Checks(), 1);
  EXPECT_NE(LogText().find("更新检查发现新版本: 1.0.62"), std::string::npos);
  Advance(6h - 1s);  // six hours after the start of the check, but not after its end
  EXPECT_EQ(server_.Checks(), 1);
  Advance(1s);
  EXPECT_EQ(server_.Checks(), 2);
  EXPECT_EQ(Toasts().size(), 1u);

  // Ended before its first check: none is made.
  app.reset();
  auto second = Start();
  ASSERT_TRUE(second);
  AppTestPeer::StartUpdateChecker(*second);
  ASSERT_TRUE(sleeper_.WaitForSleepers(1));
  second.reset();
  clock_.Advance(1h);
  EXPECT_EQ(server_.Checks(), 2);
}

TEST_F(UpdatesTest, WithoutAutomaticChecksOnlyAskedChecksAndNoticesWork) {
  auto app = Start(false);
  ASSERT_TRUE(app);
  AppTestPeer::StartUpdateChecker(*app);
  clock_.Advance(7h);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sleeper_.Sleepers(), 0);
  EXPECT_EQ(server_.Checks(), 0);
  EXPECT_EQ(LogText().find("更新检查已启动"), std::string::npos);

  EXPECT_TRUE(app->CheckUpdate(base::Context::Background()).HasUpdate);
  AppTestPeer::NotifyPendingUpdate(*app, Notice("1.0.62"));
  EXPECT_EQ(Callbacks(), std::vector<std::string>{"1.0.62"});
}

TEST_F(UpdatesTest, WithoutAnUpdaterChecksAndInstallationsSaySo) {
  auto app = Start();
  ASSERT_TRUE(app);
  AppTestPeer::DropUpdater(*app);
  for (const auto& r : {app->CheckUpdate(base::Context::Background()),
                        app->InstallUpdate(base::Context::Background())}) {
    EXPECT_EQ(r.Error, "updater not initialized");
    EXPECT_EQ(r.OldVersion, "1.0.61");
    EXPECT_FALSE(r.HasUpdate);
  }
  EXPECT_EQ(server_.Checks(), 0);
}

TEST_F(UpdatesTest, InstallationReplacesAndRestartsTheProgram) {
  // The installed program and the release are shell scripts; the new one, once started, writes
  // the arguments it was given next to itself.
  const fs::path exe = dir_ / "bin" / "brennix";
  const fs::path marker = dir_ / "bin" / "started";
  fs::create_directories(exe.parent_path());
  testutil::WriteFile(exe, "#!/bin/sh\nexit 0\n");
  fs::permissions(exe, fs::perms(0755));
  const std::string release = "#!/bin/sh\necho \"new $*\" > '" + marker.string() + "'\n";
  server_.SetPayload(release);
  tune_updater_ = [&](updater::UpdaterOptions& o) {
    o.executable_path = exe.string();
    o.restart_args = std::vector<std::string>{"--silent"};
  };
  auto app = Start();
  ASSERT_TRUE(app);

  auto result = app->InstallUpdate(base::Context::Background());
  EXPECT_EQ(result.Error, "");
  EXPECT_TRUE(result.Updated);
  EXPECT_EQ(result.NewVersion, "1.0.62");
  EXPECT_EQ(result.BackupPath, exe.string() + ".bak");
  EXPECT_EQ(testutil::ReadFile(exe), release);
  EXPECT_EQ(testutil::ReadFile(exe.string() + ".bak"), "#!/bin/sh\nexit 0\n");
  // The shell creates the file before it writes the line: wait for the line itself.
  auto started = [&] { return fs::exists(marker) ? testutil::ReadFile(marker) : std::string(); };
  for (int i = 0; i < 1000 && started() != "new --silent\n"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(started(), "new --silent\n");
}

}  // namespace
}  // namespace brennix::app
