// Guard wiring with real inotify over temp folders and a short analysis cycle; the monitor's
// clock (and so its five-minute threat limit) is the injected one.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/app/app_test_util.h"
#include "internal/base/strings.h"
#include "internal/testfake/platform_fake.h"

namespace brennix::app {

using testutil::Eventually;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class GuardTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    hooks_.clock = &clock_;
    hooks_.guardOptionsHook = [](guard::Options& o) {
      o.cycle_interval = 50ms;
      o.settle_wait = 0ms;
    };
    fs::create_directories(dir_ / "docs");
    fs::create_directories(dir_ / "target");
  }

  std::string Path(const std::string& rel) const { return (dir_ / rel).string(); }

  // A directory source over docs (and more items), a local target and the guard section.
  void Configure(const std::string& guard, const std::string& backup = "",
                 const std::string& data_dir = "data", const std::string& target = "target",
                 const std::string& more = "") {
    WriteConfig("app:\n  data_dir: " + data_dir + "\nbackup:\n" + backup +
                "storage:\n  mode: self\n  targets:\n    - {type: local, path: " + Path(target) +
                "}\nguard:\n" + guard +
                "source:\n  items:\n    - {type: file, name: docs, paths: [" + Path("docs") +
                "]}\n" + more);
  }

  // The guard's alerts that carry text.
  static int GuardCount(App& app, const std::string& text) {
    int n = 0;
    for (const auto& a : app.GuardAlerts()) n += base::Contains(a.Message, text) ? 1 : 0;
    return n;
  }
  // The threat alerts in the alert centre, and how often they were filed in all.
  static std::vector<ClientAlert> Threats(App& app) {
    std::vector<ClientAlert> out;
    for (const auto& a : app.ListAlerts("", 100)) {
      if (a.Source == "ransomware_threat") out.push_back(a);
    }
    return out;
  }
  static int64_t ThreatsFiled(App& app) {
    int64_t n = 0;
    for (const auto& a : Threats(app)) n += a.Occurrences;
    return n;
  }
  // Waits until the monitor has run `cycles` more scans that found the batch in docs.
  void WaitForScans(int cycles) {
    const std::string batch = "目录内发现";
    const int seen = Occurrences(LogText(), batch);
    ASSERT_TRUE(Eventually([&] { return Occurrences(LogText(), batch) >= seen + cycles; }));
  }

  base::FakeClock clock_{base::Time::FromUnix(1'800'000'000)};
};

TEST(GuardRulesTest, ThresholdsOfZeroOrLessBecomeTwenty) {
  config::GuardRules in;
  in.RenameThreshold = -1;
  in.WriteStormMultiplier = 0;
  in.DeleteThreshold = 3;
  in.ExtChange = true;
  in.CheckFileHeader = true;
  auto r = guardRuleConfig(in);
  EXPECT_EQ(r.RenameThreshold, 20);
  EXPECT_EQ(r.WriteStormMulitply, 0);
  EXPECT_EQ(r.WriteStormThreshold, 20);
  EXPECT_EQ(r.DeleteThreshold, 3);
  EXPECT_TRUE(r.ExtChange);
  EXPECT_TRUE(r.CheckFileHeader);
  in.WriteStormMultiplier = 7;
  EXPECT_EQ(guardRuleConfig(in).WriteStormThreshold, 7);
}

TEST_F(GuardTest, ARenameBurstPausesBackupsAndFilesOneAlertPerFiveMinutes) {
  for (int i = 0; i < 6; ++i) testutil::WriteFile(dir_ / "docs" / fmt::format("f{}.txt", i), "x");
  testfake::FakePlatformServer platform;
  Configure("  enable: true\n  rules: {rename_threshold: 5}\n",
            "  cache_dir: cache\n  encrypt: false\n", "data", "target",
            "license:\n  server_url: \"" + platform.Endpoint() + "\"\n  device_token: tok-1\n");
  auto app = MustNew();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->GuardStatus(), "safe");
  EXPECT_FALSE(app->IsPaused());

  for (int i = 0; i < 6; ++i) {
    fs::rename(dir_ / "docs" / fmt::format("f{}.txt", i),
               dir_ / "docs" / fmt::format("f{}.txt.locked", i));
  }
  ASSERT_TRUE(Eventually([&] { return app->IsPaused(); }));
  EXPECT_EQ(app->GuardStatus(), "threat");
  EXPECT_TRUE(Eventually([&] { return GuardCount(*app, "大量重命名操作 (6 次/分钟)") > 0; }));
  // Backups pause first; the alert is filed right after, on the monitor's thread.
  ASSERT_TRUE(Eventually([&] { return ThreatsFiled(*app) >= 1; }));
  auto threats = Threats(*app);
  ASSERT_EQ(threats.size(), 1u);
  EXPECT_EQ(threats[0].Occurrences, 1);
  EXPECT_EQ(threats[0].Severity, "critical");
  EXPECT_EQ(threats[0].Category, "guard");
  EXPECT_EQ(threats[0].Title, "勒索软件威胁检测");
  // Whichever check saw the renamed files first raised it: the rename burst, the batch of
  // encrypted-looking files, or their ransomware extension.
  EXPECT_TRUE(base::Contains(threats[0].Message, "可能为勒索软件行为") ||
              base::Contains(threats[0].Message, "疑似批量加密") ||
              base::Contains(threats[0].Message, "检测到勒索软件扩展名"))
      << threats[0].Message;
  const std::string log = LogText();
  EXPECT_EQ(Occurrences(log, "[GUARD] 检测到安全威胁，已暂停所有备份任务: " + threats[0].Message),
            1);
  EXPECT_EQ(Occurrences(log, "[GUARD] 请人工确认文件安全后，在界面中手动恢复备份"), 1);
  // The threat also reaches the platform, with the alert centre's title and text.
  ASSERT_TRUE(Eventually([&] { return !platform.Requests("/v1/alerts/report").empty(); }));
  const auto sent = platform.Requests("/v1/alerts/report")[0].Json();
  EXPECT_EQ(sent["alert_type"], "ransomware_threat");
  EXPECT_EQ(sent["severity"], "critical");
  EXPECT_EQ(sent["title"], "勒索软件威胁检测");
  EXPECT_EQ(sent["message"], threats[0].Message);

  // The encrypted-looking files stay, so every scan finds the batch again; within five minutes
  // of the first threat nothing more is filed, even after the user resumed.
  WaitForScans(2);
  app->Resume();
  clock_.Advance(4min);
  WaitForScans(2);
  EXPECT_FALSE(app->IsPaused());
  EXPECT_EQ(ThreatsFiled(*app), 1);
  EXPECT_EQ(platform.Requests("/v1/alerts/report").size(), 1u);

  // Past five minutes the next finding pauses again.
  clock_.Advance(2min);
  ASSERT_TRUE(Eventually([&] { return app->IsPaused(); }));
  ASSERT_TRUE(Eventually([&] { return ThreatsFiled(*app) >= 2; }));
  EXPECT_EQ(ThreatsFiled(*app), 2);
}

TEST_F(GuardTest, TheProgramsOwnFilesInsideAWatchedFolderRaiseNothing) {
  // Cache, data directory and target all lie inside the watched folder, and every rule is as
  // tight as it goes: one write, rename or deletion there would be a threat.
  Configure(
      "  enable: true\n  rules: {rename_threshold: 1, ext_change: true, "
      "write_storm_multiplier: 1, check_file_header: true, delete_threshold: 1}\n",
      "  cache_dir: " + Path("docs/cache") + "\n  encrypt: true\n", Path("docs/data"),
      "docs/target");
  testutil::WriteFile(dir_ / "docs" / "report.txt", "quarterly figures\n");
  auto app = MustNew();
  ASSERT_TRUE(app);

  ASSERT_FALSE(app->BackupNowSync(base::Context::Background()));
  int enc = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "docs" / "target")) {
    enc += e.path().extension() == ".enc" ? 1 : 0;
  }
  EXPECT_EQ(enc, 1);
  // Several analysis cycles and scans pass over the folder.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(app->GuardAlerts().empty()) << app->GuardAlerts()[0].Message;
  EXPECT_FALSE(app->IsPaused());
  EXPECT_EQ(app->GuardStatus(), "safe");

  // A file of the user's that looks encrypted is still seen.
  testutil::WriteFile(dir_ / "docs" / "report.txt.locked", "x");
  EXPECT_TRUE(Eventually([&] { return app->IsPaused(); }));
}

TEST_F(GuardTest, StartStopStatusAndWhitelist) {
  // Switched off: no monitor until it is started; starting twice builds one monitor.
  Configure("  enable: false\n", "  cache_dir: cache\n  encrypt: false\n");
  auto app = MustNew();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->GuardStatus(), "disabled");
  EXPECT_TRUE(app->GuardAlerts().empty());
  app->SetGuardWhitelist({".a1b2c3d"});  // nothing to hand it to
  app->StopGuard();
  app->StartGuard();
  app->StartGuard();
  EXPECT_EQ(app->GuardStatus(), "safe");
  EXPECT_TRUE(app->Cfg().Guard.Enable);
  EXPECT_EQ(Occurrences(LogText(), "安全监控已启动"), 1);
  EXPECT_EQ(Occurrences(LogText(), "勒索软件监控已启动"), 1);

  // Whitelisted extensions are exempt from the uncommon-extension notice; others are not.
  app->SetGuardWhitelist({".a1b2c3d"});
  testutil::WriteFile(dir_ / "docs" / "kept.a1b2c3d", "some data");
  testutil::WriteFile(dir_ / "docs" / "odd.x9y8z7w", "some data");
  ASSERT_TRUE(Eventually([&] { return GuardCount(*app, "odd.x9y8z7w") > 0; }));
  EXPECT_EQ(GuardCount(*app, "kept.a1b2c3d"), 0);

  // A reload keeps the monitor it was built with.
  fs::create_directories(dir_ / "more");
  config::Config edited = app->Cfg();
  edited.Source.Items.push_back(edited.Source.Items[0]);
  edited.Source.Items.back().Name = "more";
  edited.Source.Items.back().Paths = {Path("more")};
  ASSERT_FALSE(app->ApplyConfigEdit(nullptr, &edited));
  EXPECT_EQ(Occurrences(LogText(), "勒索软件监控已启动: 1 个目录"), 1);
  EXPECT_EQ(app->GuardStatus(), "safe");

  // Stopping drops the monitor and leaves the setting; stopping again changes nothing.
  app->StopGuard();
  app->StopGuard();
  EXPECT_EQ(app->GuardStatus(), "disabled");
  EXPECT_TRUE(app->GuardAlerts().empty());
  EXPECT_EQ(Occurrences(LogText(), "安全监控已停止"), 1);
  EXPECT_TRUE(app->Cfg().Guard.Enable);

  // A new start builds a monitor over the sources now configured.
  app->StartGuard();
  EXPECT_EQ(Occurrences(LogText(), "勒索软件监控已启动: 2 个目录"), 1);
}

TEST_F(GuardTest, NoMonitorWithoutDirectories) {
  WriteConfig(Head() +
              "guard:\n  enable: true\nsource:\n  items:\n"
              "    - {type: sqlserver, name: db, databases: [sales]}\n");
  auto app = MustNew();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->GuardStatus(), "disabled");
  app->StartGuard();
  EXPECT_EQ(app->GuardStatus(), "disabled");
  EXPECT_EQ(LogText().find("安全监控已启动"), std::string::npos);
}

}  // namespace
}  // namespace brennix::app
