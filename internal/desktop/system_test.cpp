// The version, update, service, autostart and configuration-copy bindings through the page's
// calls: the fake update server with the test signing key and a fake executable, the system
// settings under recorded seams, and the configuration copy on the fake S3 service.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/base/error_cause.h"
#include "internal/desktop/desktop_test_util.h"
#include "internal/testfake/s3_fake.h"
#include "internal/testfake/update_fake.h"
#include "internal/testutil/system_seams.h"

namespace brennix::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs the update bindings against a fake server and a throwaway executable. A test first calls
// Start with an update address, then reaches the bindings through Call or Install. The process
// exit is replaced by a recorder, so a successful installation does not end the test program.
class UpdateBindingsTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(exe_.parent_path());
    // A script that starts and exits with 0 stands for the running version. The server's payload
    // differs from it only by a trailing comment line, so the file's text tells which version is
    // in place.
    testutil::WriteFile(exe_, "#!/bin/sh\nexit 0\n");
    fs::permissions(exe_, fs::perms(0755));
    server_.SetPayload("#!/bin/sh\nexit 0\n# 1.0.62\n");
    // The hook points the updater at the fake executable; without that path an installation would
    // aim at something other than this file. The key has to match the one the fake server signs
    // with.
    hooks_.updaterOptionsHook = [this](updater::UpdaterOptions& o) {
      o.public_key_pem = testfake::UpdateSigningKeyPEM();
      o.temp_root = (dir_ / "tmp").string();
      o.timeout = 10s;
      o.executable_path = exe_.string();
      o.restart_args = std::vector<std::string>{"--silent"};
    };
  }
  // Returns false when the application cannot be built, so tests assert on it. The exit recorder
  // is set before startup, ahead of any call that could install. With auto_check off, a test can
  // count the checks it asked for.
  bool Start(const std::string& update_url) {
    WriteConfig(Head() + "updater:\n  update_url: \"" + update_url + "\"\n  auto_check: false\n");
    if (!Build()) return false;
    // InstallUpdate calls this from a background task while the test waits, so the list is changed
    // under the mutex and the waiter is woken.
    AppTestPeer::SetExitProcess(*ui_, [this](int code) {
      std::lock_guard lock(mu_);
      exits_.push_back(code);
      exited_.notify_all();
    });
    ui_->startup(&shell_);
    return true;
  }
  // Failures of an installation arrive in the "error" field of a normal result, so the value is
  // taken without testing for a rejection.
  shell::Json Install() { return *Call("InstallUpdate"); }
  std::vector<int> Exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }

  const fs::path exe_ = dir_ / "bin" / "brennix";
  testfake::UpdateServer server_;
  shell::TestShell shell_;
  // Guards exits_; exited_ is signalled after each entry is added.
  std::mutex mu_;
  std::condition_variable exited_;
  std::vector<int> exits_;
};

TEST_F(UpdateBindingsTest, VersionAndCheck) {
  // An update server that is not there: the failure is in the result, never a rejection.
  ASSERT_TRUE(Start("http://127.0.0.1:1/v1/updates/check"));
  EXPECT_EQ(*Call("GetAppVersion"), "1.0.61");
  auto none = Call("CheckUpdate");
  ASSERT_TRUE(none.has_value());
  // CheckUpdate also sets hasUpdate when only a new version is known, so false here means that no
  // version came back either.
  EXPECT_EQ((*none)["hasUpdate"], false);
  // One sentence with the cause, not the request's chain.
  EXPECT_EQ((*none)["error"], base::ErrorCauseText(base::ErrorCause::kConnectionRefused));
  EXPECT_EQ((*none)["oldVersion"], "1.0.61");
}

// The server offers 1.0.62 and the program is 1.0.61, so the check has something to report. The
// executable must still hold its old text afterwards.
TEST_F(UpdateBindingsTest, CheckFindsTheNewerRelease) {
  ASSERT_TRUE(Start(server_.CheckURL()));
  auto found = *Call("CheckUpdate");
  EXPECT_EQ(found["hasUpdate"], true);
  EXPECT_EQ(found["newVersion"], "1.0.62");
  EXPECT_EQ(found["error"], "");
  EXPECT_EQ(testutil::ReadFile(exe_), "#!/bin/sh\nexit 0\n") << "a check installs nothing";
}

// Runs four installations in a row in one application. InstallUpdate keeps a result only after a
// success, so each failed or needless one leaves the next call free to try again.
TEST_F(UpdateBindingsTest, FailedOrNeedlessInstallationsLeaveTheProcessRunning) {
  ASSERT_TRUE(Start(server_.CheckURL()));
  // A release whose file does not have the announced digest.
  nlohmann::json bad = server_.Release();
  // SHA-256 in hex takes 64 characters, so the digest has the right form and only its value
  // disagrees with the file.
  bad["sha256"] = std::string(64, '0');
  server_.SetData(bad);
  auto broken = Install();
  EXPECT_EQ(broken["error"], base::ErrorCauseText(base::ErrorCause::kIntegrity));
  // The installation failed, but the new version is known by then, and that alone makes hasUpdate
  // true.
  EXPECT_EQ(broken["hasUpdate"], true);

  // A new file that is no program for this system: installed, refused at the restart and put
  // back.
  server_.ResetData();
  server_.SetPayload("not a program\n");
  auto unstartable = Install();
  EXPECT_EQ(unstartable["error"], base::ErrorCauseText(base::ErrorCause::kCannotStart));
  // Puts the startable payload back, so that the next case depends on the version alone.
  server_.SetPayload("#!/bin/sh\nexit 0\n# 1.0.62\n");

  // Nothing newer than the running version.
  nlohmann::json same = server_.Release();
  same["version"] = "1.0.61";
  server_.SetData(same);
  auto current = Install();
  EXPECT_EQ(current["hasUpdate"], false);
  EXPECT_EQ(current["error"], "");

  // Comes last because the application has no updater from here on. The failure has no cause of
  // its own to explain, so the page gets the general sentence.
  app::AppTestPeer::DropUpdater(ui_->Backend());
  auto missing = Install();
  EXPECT_EQ(missing["error"], base::ErrorCauseText(base::ErrorCause::kUnknown));
  EXPECT_EQ(missing["hasUpdate"], false);

  EXPECT_THAT(Exits(), IsEmpty());
  EXPECT_EQ(shell_.Window().QuitCount, 0);
  EXPECT_EQ(testutil::ReadFile(exe_), "#!/bin/sh\nexit 0\n");
}

// Holds the first installation inside its server check, where it owns installUpdateMu, and starts
// a second one meanwhile. The second must block on the mutex and then return the stored result
// instead of installing again.
TEST_F(UpdateBindingsTest, ASecondInstallationWaitsForTheFirstAndEndsNoSecondTime) {
  ASSERT_TRUE(Start(server_.CheckURL()));
  std::promise<void> checking;
  std::promise<void> go;
  std::shared_future<void> go_future = go.get_future().share();
  std::atomic<bool> first_check{true};
  server_.OnCheck([&] {
    // Only the first check stops here. A second one would pass straight through and show up in the
    // count below, where setting the promise twice would throw.
    if (first_check.exchange(false)) {
      checking.set_value();
      go_future.wait();
    }
  });

  auto first = std::async(std::launch::async, [this] { return Install(); });
  // Once the check has begun, the first call surely holds the mutex, so the second cannot overtake
  // it.
  checking.get_future().wait();
  auto second = std::async(std::launch::async, [this] { return Install(); });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << "the second call waits";
  go.set_value();
  // Taken before the installation can have finished its exit delay, so the time measured below
  // includes that whole delay.
  const auto installed_at = std::chrono::steady_clock::now();

  const shell::Json a = first.get();
  const shell::Json b = second.get();
  EXPECT_EQ(a["error"], "");
  EXPECT_EQ(a["hasUpdate"], true);
  EXPECT_EQ(a["newVersion"], "1.0.62");
  EXPECT_EQ(b, a);
  EXPECT_EQ(server_.Checks(), 1) << "installed once";
  EXPECT_EQ(testutil::ReadFile(exe_), "#!/bin/sh\nexit 0\n# 1.0.62\n");

  std::unique_lock lock(mu_);
  // The predicate covers an exit recorded before this wait began; its notification would otherwise
  // be missed.
  ASSERT_TRUE(exited_.wait_for(lock, 10s, [this] { return !exits_.empty(); }));
  const auto waited = std::chrono::steady_clock::now() - installed_at;
  EXPECT_EQ(exits_, std::vector<int>{0});
  // The exit task sleeps 1200 ms. The bound is 100 ms lower because the first call may run on a
  // little before installed_at is read.
  EXPECT_GE(waited, 1100ms);
  // The task calls Quit before the exit function, so the count is already final once an exit has
  // been recorded.
  EXPECT_EQ(shell_.Window().QuitCount, 1) << "the shell is asked to quit first";
}

// Keeps autostart entries and service units under the temporary directory and records the tools
// that are run, so no real system setting is touched.
class SystemBindingsTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // systemctl knows the service while its unit file is there.
    seams_.hook = [this](const platform::Command& cmd) {
      platform::ProcessResult r;
      // Only "systemctl show" gets a made-up answer, taken from whether the unit file exists.
      // Installing and removing the service therefore changes what the next query reports; other
      // commands get a default result.
      if (cmd.program == "systemctl" && !cmd.args.empty() && cmd.args[0] == "show") {
        r.output = fs::exists(dir_ / "sys" / "units" / "Brennix.service")
                       ? "LoadState=loaded\nActiveState=inactive\n"
                       : "LoadState=not-found\nActiveState=inactive\n";
      }
      return r;
    };
  }
  std::vector<std::string> Tools() const { return seams_.Tools(); }
  testutil::RecordingSystemSeams seams_{(dir_ / "sys").string()};
};

TEST_F(SystemBindingsTest, AutostartAndService) {
  WriteConfig(Head());
  ASSERT_TRUE(Build());
  EXPECT_EQ(*Call("GetAutoStartEnabled"), false);
  ASSERT_TRUE(Call("SetAutoStart", "[false]").has_value()) << "nothing registered is fine";
  ASSERT_TRUE(Call("SetAutoStart", "[true]").has_value());
  EXPECT_EQ(*Call("GetAutoStartEnabled"), true);
  ASSERT_EQ(fs::exists(dir_ / "sys" / "autostart"), true);
  bool found = false;
  for (const auto& e : fs::directory_iterator(dir_ / "sys" / "autostart")) {
    // The entry's file name is left open; it is enough that one file in the folder starts the
    // program with --silent.
    found = found || testutil::ReadFile(e.path()).find("--silent") != std::string::npos;
  }
  EXPECT_TRUE(found);
  ASSERT_TRUE(Call("SetAutoStart", "[false]").has_value());
  EXPECT_EQ(*Call("GetAutoStartEnabled"), false);

  EXPECT_EQ(*Call("IsServiceInstalled"), false);
  ASSERT_TRUE(Call("InstallService").has_value());
  EXPECT_EQ(*Call("IsServiceInstalled"), true);
  EXPECT_THAT(Tools(), Contains(HasSubstr("systemctl enable Brennix")));
  const std::string unit = testutil::ReadFile(dir_ / "sys" / "units" / "Brennix.service");
  EXPECT_THAT(unit, HasSubstr("Description=Brennix 数据库备份防护工具"));

  // Installed already: nothing changes.
  const size_t calls = Tools().size();
  ASSERT_TRUE(Call("InstallService").has_value());
  EXPECT_EQ(Tools().size(), calls + 1) << "only asked whether it exists";
  EXPECT_EQ(testutil::ReadFile(dir_ / "sys" / "units" / "Brennix.service"), unit);

  ASSERT_TRUE(Call("UninstallService").has_value());
  EXPECT_EQ(*Call("IsServiceInstalled"), false);
  EXPECT_THAT(Call("UninstallService").error().message(), StartsWith("删除服务失败: "));
}

// The frame's status bar learns where start-up moved an unreadable configuration; an ordinary
// start has nothing to say.
TEST_F(SystemBindingsTest, ConfigNoticeNamesTheMovedFile) {
  WriteConfig(Head());
  ASSERT_TRUE(Build());
  EXPECT_EQ(*Call("GetConfigNotice"), "");
  // The first application goes away before the file is overwritten and a second one is built on
  // it.
  ui_.reset();

  // The bracket is never closed, so this is not valid YAML and start-up has to move the file
  // aside.
  WriteConfig("app: [unclosed\n");
  ASSERT_TRUE(Build());
  const std::string moved = ui_->Backend().MovedConfigPath();
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(*Call("GetConfigNotice"),
            "原配置已隔离到 " + moved + "，请检查其中的凭据与数据源设置后重新配置");
}

TEST_F(SystemBindingsTest, ConfigurationCopyIsFetchedBackWithoutAReload) {
  testfake::FakeS3Server s3;
  // The indented lines continue the section that Head() ends in, which gives the storage prefix
  // and one S3 target.
  const std::string yaml = Head() +
                           "  prefix: p\n  targets:\n    - {type: s3, bucket: bk, "
                           "region: us-east-1, endpoint: \"" +
                           s3.Endpoint() + "\", access_key: " + s3.options().access_key +
                           ", secret_key: \"" + s3.options().secret_key + "\"}\n";
  WriteConfig(yaml);
  ASSERT_TRUE(Build());
  // Read after Build, because start-up rewrites the secrets in their protected form; comparing
  // with yaml would fail.
  const std::string saved = testutil::ReadFile(ConfigPath());
  EXPECT_EQ(Call("RestoreConfigFromCloud").error().message(), "所有存储后端均无可用配置备份");
  EXPECT_EQ(testutil::ReadFile(ConfigPath()), saved);

  // The copy as another save of this machine left it: its secrets in the protected form.
  std::string copy = saved;
  const auto at = copy.find("channel: stable");
  ASSERT_NE(at, std::string::npos);
  // The 15 characters are the length of "channel: stable". The changed channel tells the fetched
  // copy from the saved file.
  copy.replace(at, 15, "channel: beta");
  s3.PutObject("bk", "p/_system/config.yaml", copy);
  auto restored = Call("RestoreConfigFromCloud");
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  EXPECT_EQ(testutil::ReadFile(ConfigPath()), copy);
  EXPECT_EQ(testutil::ReadFile(ConfigPath() + ".bak"), saved);
  // The file on disk has changed, but the configuration in memory still has the channel it was
  // built with.
  EXPECT_NE(ui_->Backend().Cfg().Updater.Channel, "beta") << "not reloaded";
}

TEST_F(SystemBindingsTest, ObjectLockSetAndShownThroughThePage) {
  testfake::FakeS3Server s3;
  fs::create_directories(dir_ / "local");
  WriteConfig(Head() + "  targets:\n    - {type: local, path: " + (dir_ / "local").string() +
              "}\n    - {type: s3, bucket: bk, region: us-east-1, endpoint: \"" + s3.Endpoint() +
              "\", access_key: " + s3.options().access_key + ", secret_key: \"" +
              s3.options().secret_key + "\"}\n");
  ASSERT_TRUE(Build());
  struct Case {
    std::string args;
    std::string want;
  };
  // Target 0 is local and target 1 is S3, so index 5 is out of range. 4294967296 is 2^32: cut to
  // 32 bits it would become 0 and give the local target's message instead. The last case has a
  // valid target but no lock days.
  for (const Case& c : std::vector<Case>{
           {"[0, true, 7]", "存储类型 local 不支持对象锁，无法开启不可变备份"},
           {"[5, true, 7]", "存储位置不存在"},
           {"[4294967296, true, 7]", "存储位置不存在"},
           {"[1, true, 0]", "请设置锁定天数（建议不低于 7 天）"},
       }) {
    auto r = Call("SetObjectLock", c.args);
    ASSERT_FALSE(r.has_value()) << c.args;
    EXPECT_EQ(r.error().message(), c.want) << c.args;
  }
  ASSERT_TRUE(Call("SetObjectLock", "[1, true, 30]").has_value());
  // Reads the setting from the file, while the next line reads the application's own copy; both
  // must have it.
  EXPECT_TRUE(FileConfig().Storage.Targets[1].ObjectLock);
  EXPECT_EQ(ui_->cfg().Storage.Targets[1].LockDays, 30) << "merged back into the editable copy";
  auto status = *Call("GetWORMStatus");
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["lockDays"], 30);
}

}  // namespace
}  // namespace brennix::desktop
