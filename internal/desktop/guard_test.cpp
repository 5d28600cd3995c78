// The guard bindings through the page's calls, with the real monitor over a temp folder (real
// inotify, a short analysis cycle, the injected clock) and the real audit log.
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/desktop/desktop_test_util.h"

namespace brennix::desktop {

using testutil::Eventually;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

class GuardBindingsTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // Alert times come from this clock, which lets a test compare a shown time exactly.
    hooks_.clock = &clock_;
    hooks_.guardOptionsHook = [](guard::Options& o) {
      // A short cycle without settling time keeps the waits in Eventually brief.
      o.cycle_interval = 50ms;
      o.settle_wait = 0ms;
    };
    // Has to exist before Build starts the monitor, since inotify can only watch a path that is
    // there.
    fs::create_directories(dir_ / "docs");
  }
  // A directory source over docs (or none) and the guard section.
  void Configure(const std::string& guard, bool with_source = true) {
    // The guard text is spliced in under "guard:", so it must consist of indented lines and end
    // with a newline. Without a source the items become an explicit empty list.
    WriteConfig(Head() + "guard:\n" + guard + "source:\n  items:\n" +
                (with_source
                     ? "    - {type: file, name: docs, paths: [" + (dir_ / "docs").string() + "]}\n"
                     : "    []\n"));
  }
  shell::Json Status() { return *Call("GetGuardStatus"); }
  // The audit records of the guard, oldest first, as "target|detail|result".
  std::vector<std::string> Audit() {
    std::vector<std::string> out;
    for (const auto& e : ui_->Backend().ListOperations("guard", 100)) {
      // The log lists the newest record first; inserting each one at the front turns that round.
      out.insert(out.begin(), e.Target + "|" + e.Detail + "|" + e.Result);
    }
    return out;
  }

  // The tests here do not advance it, so all alerts of one test carry the same time.
  base::FakeClock clock_{base::Time::FromUnix(1'800'000'000)};
};

TEST_F(GuardBindingsTest, SwitchOnAndOffFollowsTheMonitorAndIsSaved) {
  Configure("  enable: false\n");
  ASSERT_TRUE(Build());
  // Comparing the whole text pins the field names, their order and the null for a missing
  // whitelist.
  EXPECT_EQ(shell::DumpJSON(Status()),
            R"({"enabled":false,"status":"disabled","alerts":[],"whitelist":null})");

  ASSERT_TRUE(Call("SetGuardEnabled", "[true]").has_value());
  EXPECT_EQ(ui_->Backend().GuardStatus(), "safe");
  EXPECT_EQ(Status()["enabled"], true);
  EXPECT_EQ(Status()["status"], "safe");
  // The monitor already runs, yet the file still has the old value: only SaveConfig writes the
  // switch.
  EXPECT_FALSE(FileConfig().Guard.Enable);
  ASSERT_TRUE(Call("SaveConfig").has_value());
  EXPECT_TRUE(FileConfig().Guard.Enable);

  ASSERT_TRUE(Call("SetGuardEnabled", "[false]").has_value());
  EXPECT_EQ(ui_->Backend().GuardStatus(), "disabled");
  EXPECT_EQ(Status()["status"], "disabled");
  ASSERT_TRUE(Call("SaveConfig").has_value());
  EXPECT_FALSE(FileConfig().Guard.Enable);
  // Each saved switch is audited as a settings change.
  int audited = 0;
  for (const auto& e : ui_->Backend().ListOperations("config", 100)) {
    // Adds 1 for a record that names the guard switch and 0 for other settings records, so the two
    // saves above give 2.
    audited += e.Detail.find("勒索防护开关") != std::string::npos;
  }
  EXPECT_EQ(audited, 2);

  // Switched off on the page while the monitor still runs: the page says disabled.
  ui_->Backend().StartGuard();
  EXPECT_EQ(ui_->Backend().GuardStatus(), "safe");
  EXPECT_EQ(Status()["status"], "disabled");
}

TEST_F(GuardBindingsTest, SwitchedOnWithoutDirectoriesIsSafe) {
  Configure("  enable: false\n", /*with_source=*/false);
  ASSERT_TRUE(Build());
  ASSERT_TRUE(Call("SetGuardEnabled", "[true]").has_value());
  // The backend has nothing to watch and says "disabled", while the view below turns that into
  // "safe" because the switch is on.
  EXPECT_EQ(ui_->Backend().GuardStatus(), "disabled");  // no monitor
  EXPECT_EQ(shell::DumpJSON(Status()),
            R"({"enabled":true,"status":"safe","alerts":[],"whitelist":null})");
}

TEST_F(GuardBindingsTest, ThreatIgnoreAndResume) {
  // Six files against a rename threshold of 5, so renaming them all goes past it.
  for (int i = 0; i < 6; ++i) testutil::WriteFile(dir_ / "docs" / ("f" + std::to_string(i)), "x");
  Configure("  enable: true\n  rules: {rename_threshold: 5}\n");
  ASSERT_TRUE(Build());
  EXPECT_EQ(Call("IsBackupPaused")->get<bool>(), false);
  EXPECT_EQ(Status()["status"], "safe");

  for (int i = 0; i < 6; ++i) {
    fs::rename(dir_ / "docs" / ("f" + std::to_string(i)),
               dir_ / "docs" / ("f" + std::to_string(i) + ".locked"));
  }
  ASSERT_TRUE(Eventually([&] { return Call("IsBackupPaused")->get<bool>(); }));
  // The monitor may still add alerts: what it held before the call is the tail of the view.
  const auto before = ui_->Backend().GuardAlerts();
  shell::Json status = Status();
  EXPECT_EQ(status["status"], "threat");
  const shell::Json& views = status["alerts"];
  ASSERT_GE(views.size(), before.size());
  // At least two are needed, because one is ignored further down and the list must not be empty
  // then.
  ASSERT_GE(before.size(), 2u);
  for (size_t i = 0; i < before.size(); ++i) {
    // Counts from the end, since the view is newest first and the backend oldest first. With 4
    // views and 3 earlier alerts, before[0] is views[3], before[2] is views[1], and views[0] is
    // the newcomer.
    EXPECT_EQ(views[views.size() - 1 - i]["message"], before[i].Message) << i;
  }
  bool critical_seen = false;
  for (const auto& a : views) {
    const std::string time = a["time"];
    EXPECT_THAT(time,
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
    EXPECT_EQ(a["key"],
              a["level"].get<std::string>() + "|" + time + "|" + a["message"].get<std::string>());
    EXPECT_EQ(a["ignored"], false);
    if (a["level"] == "critical") {
      critical_seen = true;
      EXPECT_EQ(a["detail"], kGuardCriticalAdvice);
    } else {
      EXPECT_EQ(a["detail"], kGuardNoticeAdvice);
    }
  }
  EXPECT_TRUE(critical_seen);
  // An exact match is possible only because the clock stands still between the alert and this
  // line.
  EXPECT_EQ(views[0]["time"], base::FormatLocal(clock_.Now(), "2006-01-02 15:04:05"));

  // Ignoring one alert hides it alone.
  const std::string key = views[0]["key"];
  // A binding takes its arguments as one JSON array, so even a single key is wrapped; dump() also
  // escapes whatever the message contains.
  ASSERT_TRUE(Call("IgnoreGuardAlert", json::array({key}).dump()).has_value());
  shell::Json after = Status()["alerts"];
  EXPECT_FALSE(after.empty());
  for (const auto& a : after) EXPECT_NE(a["key"], key);

  ASSERT_TRUE(Call("ResumeBackup").has_value());
  EXPECT_EQ(Call("IsBackupPaused")->get<bool>(), false);
  // Resuming while nothing is paused is still recorded.
  ASSERT_TRUE(Call("ResumeBackup").has_value());
  // The list is compared whole, so an extra or missing guard record fails the test as well as a
  // wrong order.
  EXPECT_EQ(Audit(), (std::vector<std::string>{"ignore-alert|忽略安全告警 " + key + "|success",
                                               "resume|手动恢复因安全告警暂停的备份|success",
                                               "resume|手动恢复因安全告警暂停的备份|success"}));
}

TEST_F(GuardBindingsTest, WhitelistRules) {
  Configure("  enable: true\n  whitelist: [/srv/cache]\n");
  ASSERT_TRUE(Build());
  // One case for blank input, then cases that cover the forbidden characters. The Windows path is
  // refused for its quotes; its backslashes alone would pass.
  const std::pair<std::string, std::string> refused[] = {
      {"   ", "例外规则不能为空"},
      {"*.tmp", "例外规则不支持通配符或非法字符，请填写扩展名（如 .custom）或目录路径"},
      {"a?b", "例外规则不支持通配符或非法字符，请填写扩展名（如 .custom）或目录路径"},
      {"C:\\data\\\"x\"", "例外规则不支持通配符或非法字符，请填写扩展名（如 .custom）或目录路径"},
      {"<x>", "例外规则不支持通配符或非法字符，请填写扩展名（如 .custom）或目录路径"},
      {"a|b", "例外规则不支持通配符或非法字符，请填写扩展名（如 .custom）或目录路径"},
  };
  for (const auto& [rule, text] : refused) {
    auto r = Call("AddGuardWhitelistRule", json::array({rule}).dump());
    ASSERT_FALSE(r.has_value()) << rule;
    EXPECT_EQ(r.error().message(), text) << rule;
  }
  // A refused rule returns before the record is written, so the log is still empty after all six.
  EXPECT_TRUE(Audit().empty());

  // An unsaved page edit goes into the file with the rule: the rule is committed at once.
  ASSERT_TRUE(Call("SetBackupCompress", "[false]").has_value());
  ASSERT_TRUE(Call("AddGuardWhitelistRule", R"([" .erp2024a "])").has_value());
  // Differs from the stored rule only in case, so the list must keep the first spelling and not
  // grow.
  ASSERT_TRUE(Call("AddGuardWhitelistRule", R"([".ERP2024A"])").has_value());
  // Read from the file without a SaveConfig call, which shows that adding a rule writes it by
  // itself.
  auto file = FileConfig();
  EXPECT_EQ(file.Guard.Whitelist, (std::vector<std::string>{"/srv/cache", ".erp2024a"}));
  EXPECT_FALSE(file.Backup.Compress);
  EXPECT_EQ(Status()["whitelist"], json({"/srv/cache", ".erp2024a"}));

  // The running monitor has the rule: a file with that uncommon extension raises no notice,
  // one with another does.
  testutil::WriteFile(dir_ / "docs" / "report.erp2024a", "plain business data");
  // The control for the check below: it is written after the excepted file, so once its notice has
  // arrived, the lack of one for the first file means something.
  testutil::WriteFile(dir_ / "docs" / "report.crm2024b", "plain business data");
  ASSERT_TRUE(Eventually([&] {
    for (const auto& a : ui_->Backend().GuardAlerts()) {
      if (a.Message.find("report.crm2024b") != std::string::npos) return true;
    }
    return false;
  }));
  for (const auto& a : ui_->Backend().GuardAlerts()) {
    EXPECT_THAT(a.Message, ::testing::Not(HasSubstr("report.erp2024a")));
  }
  const shell::Json notices = Status()["alerts"];
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices[0]["level"], "notice");
  EXPECT_EQ(notices[0]["detail"], kGuardNoticeAdvice);

  // Found despite the different case; the absent rule on the next line changes nothing in the
  // list.
  ASSERT_TRUE(Call("RemoveGuardWhitelistRule", R"(["/SRV/CACHE"])").has_value());
  ASSERT_TRUE(Call("RemoveGuardWhitelistRule", R"([".absent"])").has_value());
  EXPECT_EQ(FileConfig().Guard.Whitelist, std::vector<std::string>{".erp2024a"});
  ASSERT_TRUE(Call("RemoveGuardWhitelistRule", R"([".Erp2024A"])").has_value());
  EXPECT_TRUE(FileConfig().Guard.Whitelist.empty());
  // A default json value is null, which is what the view sends once the last rule is gone.
  EXPECT_EQ(Status()["whitelist"], json());

  // The records hold the rule as the user gave it, trimmed for an add, and not the spelling stored
  // in the list. The second add and the removal of ".absent" appear although neither changed the
  // list.
  EXPECT_EQ(Audit(),
            (std::vector<std::string>{"whitelist-add|添加监控例外规则 .erp2024a|success",
                                      "whitelist-add|添加监控例外规则 .ERP2024A|success",
                                      "whitelist-remove|移除监控例外规则 /SRV/CACHE|success",
                                      "whitelist-remove|移除监控例外规则 .absent|success",
                                      "whitelist-remove|移除监控例外规则 .Erp2024A|success"}));
}

}  // namespace
}  // namespace brennix::desktop
