/*
 * Checks the tool command lines, written files, log lines and error texts behind the settings
 * functions, mostly without touching the machine. Recording seams take the place of the tool runs
 * and note them, and the fixture's answer_ decides what a tool seems to give back. A test sets
 * answer_, calls a function, then compares its result, the recorded calls and the log. Two tests
 * run on both systems; the others are split by platform. One Windows test stands outside the
 * fixture and runs the real tools.
 */
#include "internal/selfprotect/system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/logger/logger.h"
#include "internal/platform/host.h"
#include "internal/platform/process.h"
#include "internal/platform/wintools.h"
#include "internal/testutil/system_seams.h"
#include "internal/testutil/testutil.h"

namespace brennix::selfprotect {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Gives each test its own temporary directory, an open log inside it and seams that record tool
// runs. Results are Errors, which are true when something failed, so ASSERT_FALSE on a call means
// that it succeeded.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(logger::Init((dir_ / "data").string(), logger::Level::kInfo));
    // The hook reads answer_ at the moment of the call, so a test changes the next reply by
    // assigning to it. A test that installs its own hook cuts answer_ off until it puts one like
    // this back.
    seams_.hook = [this](const platform::Command&) { return answer_; };
  }
  // Closes the log before the members are destroyed, so the file is no longer open when the
  // temporary directory goes away.
  void TearDown() override { logger::Close(); }
  std::string Log() { return testutil::ReadFile(dir_ / "data" / "logs" / "brennix.log"); }
  std::vector<std::string> Calls() const { return seams_.Tools(); }

  testutil::TempDir dir_;
  // Built from dir_, so dir_ must stay declared above it: members are initialized in the order of
  // their declaration.
  testutil::RecordingSystemSeams seams_{dir_.str()};
  // The default is empty output and no error, so a tool succeeds silently unless the test says
  // otherwise.
  platform::ProcessResult answer_;
};

#if !defined(_WIN32)
TEST_F(SystemTest, ProtectPath) {
  // Nothing there: no error, no change, no tool.
  EXPECT_FALSE(ProtectPath((dir_ / "missing").string()));

  testutil::WriteFileWithMode(dir_ / "config.yaml", "x", fs::perms(0600));
  ASSERT_FALSE(ProtectPath((dir_ / "config.yaml").string()));
  EXPECT_EQ(fs::status(dir_ / "config.yaml").permissions(), fs::perms(0600))
      << "never widened for the users";
  // Starting from 0666 shows that the access of group and others is really taken away, not just
  // left absent as in the step before.
  fs::permissions(dir_ / "config.yaml", fs::perms(0666));
  ASSERT_FALSE(ProtectPath((dir_ / "config.yaml").string()));
  EXPECT_EQ(fs::status(dir_ / "config.yaml").permissions(), fs::perms(0600));

  fs::create_directories(dir_ / "appdata");
  // A directory goes the other way: 0700 is opened to 0755, so others can read and enter it.
  fs::permissions(dir_ / "appdata", fs::perms(0700));
  ASSERT_FALSE(ProtectPath((dir_ / "appdata").string()));
  EXPECT_EQ(fs::status(dir_ / "appdata").permissions(), fs::perms(0755));
  EXPECT_THAT(Log(), HasSubstr("[PROTECT] 已设置 NTFS 保护: " + (dir_ / "appdata").string()));
  // Covers the whole test: the modes are set directly, with no child process.
  EXPECT_THAT(Calls(), IsEmpty());
}

#endif

TEST_F(SystemTest, CurrentAccount) {
  // The environment belongs to the whole process, so the old value is kept to be put back for
  // later tests.
  const auto saved = platform::LookupEnv("USERNAME");

  // One CSV row as whoami prints it, account name first and SID second. The result takes the SID
  // with a "*" in front, the form in which icacls accepts a SID instead of a name.
  answer_ = {"\"host\\admin\",\"S-1-5-21-1-2-3-1001\"\r\n", {}};
  EXPECT_EQ(currentUserICACLSSid(), "*S-1-5-21-1-2-3-1001");
  EXPECT_THAT(Calls(), ElementsAre("whoami /user /fo csv /nh"));

  // With whoami failing, the lookup has to fall back to USERNAME, and once that is unset as well
  // it has nothing left to give.
  answer_ = {"", base::Error::Make<platform::ExitError>(1, 0, false)};
  ASSERT_FALSE(platform::Setenv("USERNAME", "admin"));
  EXPECT_EQ(currentUserICACLSSid(), "admin");
  ASSERT_FALSE(platform::Unsetenv("USERNAME"));
  auto r = currentUserICACLSSid();
  // Restored before the assertions below, because a failing ASSERT leaves the test at once and
  // would skip it.
  if (saved) (void)platform::Setenv("USERNAME", *saved);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "无法获取当前用户 SID 或用户名");
}

TEST_F(SystemTest, ToolOutputIsDecoded) {
  // sc's answer for a missing service on a Simplified Chinese Windows, in code page 936.
  const std::string gbk =
      "[SC] OpenService \xca\xa7\xb0\xdc 1060:\r\n\r\n\xd6\xb8\xb6\xa8\xb5\xc4\xb7\xfe\xce\xf1"
      "\xce\xb4\xd7\xf7\xce\xaa\xd2\xd1\xb0\xb2\xd7\xb0\xb5\xc4\xb7\xfe\xce\xf1\xb4\xe6\xd4\xda"
      "\xa1\xa3\r\n\r\n";
  // The blank line between the two sentences stays; only the line ends at the very end are
  // trimmed.
  EXPECT_EQ(decodeWindowsCommandOutput(gbk),
            "[SC] OpenService 失败 1060:\r\n\r\n指定的服务未作为已安装的服务存在。");
  // Text that is valid UTF-8 already must pass through unconverted, since reading it as GBK would
  // garble it.
  EXPECT_EQ(decodeWindowsCommandOutput("  已是 UTF-8\n"), "已是 UTF-8");
}

#if defined(_WIN32)

// sc's answer for an existing service on a Simplified Chinese Windows, in code page 936.
const std::string kScExistsGbk =
    "[SC] CreateService \xca\xa7\xb0\xdc 1073:\r\n\r\n\xd6\xb8\xb6\xa8\xb5\xc4\xb7\xfe"
    "\xce\xf1\xd2\xd1\xb4\xe6\xd4\xda\xa1\xa3\r\n\r\n";
// The same answer after decoding and trimming, as it has to appear in the error text.
const char kScExistsText[] = "[SC] CreateService 失败 1073:\r\n\r\n指定的服务已存在。";

// Builds the result of a tool that ran and exited with code; Failed(5, ...) reads as "exit status
// 5" in the error message.
platform::ProcessResult Failed(int code, std::string output) {
  return {std::move(output), base::Error::Make<platform::ExitError>(code, 0, false)};
}

TEST_F(SystemTest, ProtectPathRunsIcaclsForTheCurrentAccount) {
  EXPECT_FALSE(ProtectPath((dir_ / "missing").string()));
  EXPECT_THAT(Calls(), IsEmpty()) << "nothing there: no tool";

  testutil::WriteFile(dir_ / "config.yaml", "x");
  fs::create_directories(dir_ / "appdata");
  const std::string file = testutil::PathText(dir_ / "config.yaml");
  const std::string folder = testutil::PathText(dir_ / "appdata");
  // ProtectPath runs two programs that need different replies, so the hook chooses by program:
  // whoami names the account, icacls succeeds without output.
  seams_.hook = [](const platform::Command& cmd) -> platform::ProcessResult {
    if (cmd.program == "whoami") return {"\"host\\admin\",\"S-1-5-21-1-2-3-1001\"\r\n", {}};
    return {};
  };
  ASSERT_FALSE(ProtectPath(file));
  ASSERT_FALSE(ProtectPath(folder));
  // whoami appears twice because the account is looked up anew for each path. The folder's grants
  // carry (OI)(CI), which passes them on to files and subfolders, and it has one more than the
  // file: read and execute for the built-in Users group, S-1-5-32-545.
  EXPECT_THAT(Calls(),
              ElementsAre("whoami /user /fo csv /nh",
                          "icacls " + file +
                              " /inheritance:r /grant:r *S-1-5-21-1-2-3-1001:(F) /grant:r "
                              "*S-1-5-18:(F) /grant:r *S-1-5-32-544:(F)",
                          "whoami /user /fo csv /nh",
                          "icacls " + folder +
                              " /inheritance:r /grant:r *S-1-5-21-1-2-3-1001:(OI)(CI)(F) "
                              "/grant:r *S-1-5-18:(OI)(CI)(F) /grant:r *S-1-5-32-544:(OI)(CI)(F) "
                              "/grant:r *S-1-5-32-545:(OI)(CI)(RX)"));
  EXPECT_THAT(Log(), HasSubstr("[PROTECT] 已设置 NTFS 保护: " + folder));

  // Now whoami still succeeds and icacls alone fails, so the error comes from the second step.
  seams_.hook = [](const platform::Command& cmd) -> platform::ProcessResult {
    if (cmd.program == "whoami") return {"\"host\\admin\",\"S-1-5-21-9\"\r\n", {}};
    return Failed(5, "\xbe\xdc\xbe\xf8\xb7\xc3\xce\xca\xa1\xa3\r\n");  // 拒绝访问。
  };
  EXPECT_EQ(ProtectPath(file).message(), "icacls 执行失败: exit status 5, output: 拒绝访问。");
}

TEST_F(SystemTest, ServiceThroughTheDesktopRoute) {
  const std::string exe = "C:\\Program Files\\Brennix\\brennix.exe";
  ASSERT_FALSE(InstallService(exe, "Brennix", "Brennix 数据库备份防护工具"));
  EXPECT_THAT(Calls(),
              ElementsAre("sc create Brennix binPath= \"" + exe +
                              "\" --service start= auto DisplayName= Brennix 数据库备份防护工具",
                          "sc description Brennix 数据备份防护工具 - 自动备份与安全监控服务",
                          "sc failure Brennix reset= 86400 actions= "
                          "restart/5000/restart/10000/restart/30000"));
  EXPECT_THAT(Log(), HasSubstr("[PROTECT] 服务已注册: Brennix"));

  // A service of that name: sc's own refusal, decoded.
  answer_ = Failed(1073, kScExistsGbk);
  EXPECT_EQ(InstallService(exe, "Brennix", "x").message(),
            std::string("创建服务失败: exit status 1073, output: ") + kScExistsText);

  // Description and recovery failing leave a registered service.
  seams_.calls.clear();
  // The first argument of sc is its subcommand, so create succeeds while description and failure
  // both fail.
  seams_.hook = [](const platform::Command& cmd) -> platform::ProcessResult {
    if (cmd.args.front() != "create") return Failed(1, "no");
    return {};
  };
  EXPECT_FALSE(InstallService(exe, "Brennix", "x"));
  // Three calls mean that the failed description did not keep the recovery settings from being
  // tried. The list was cleared beforehand, so earlier runs are not counted.
  EXPECT_EQ(Calls().size(), 3u);

  // Brings back the reply through answer_, which the hook above had replaced.
  seams_.hook = [this](const platform::Command&) { return answer_; };
  // Both this reply and the RUNNING one come without an error, so the service counts as installed
  // either way and the STATE line alone decides whether it runs.
  answer_ = {"SERVICE_NAME: Brennix\r\n        STATE              : 1  STOPPED\r\n", {}};
  EXPECT_TRUE(IsServiceInstalled("Brennix"));
  EXPECT_FALSE(IsServiceRunning("Brennix"));
  answer_ = {"SERVICE_NAME: Brennix\r\n        STATE              : 4  RUNNING\r\n", {}};
  EXPECT_TRUE(IsServiceRunning("Brennix"));
  answer_ = Failed(1060, "");
  EXPECT_FALSE(IsServiceInstalled("Brennix"));
  EXPECT_FALSE(IsServiceRunning("Brennix"));

  seams_.calls.clear();
  answer_ = {};
  ASSERT_FALSE(UninstallService("Brennix"));
  // Compares the raw call list, where the sleep is recorded as well, to pin the order: stop, wait
  // 2000 ms, delete.
  EXPECT_THAT(seams_.calls, ElementsAre("sc stop Brennix", "sleep 2000", "sc delete Brennix"));
  EXPECT_THAT(Log(), HasSubstr("[PROTECT] 服务已卸载: Brennix"));
  // Stop and delete now both fail, yet the message speaks of the delete, as the result of the stop
  // is ignored.
  answer_ = Failed(1060, "[SC] OpenService FAILED 1060\r\n");
  EXPECT_EQ(UninstallService("Brennix").message(),
            "删除服务失败: exit status 1060, output: [SC] OpenService FAILED 1060");
}

TEST_F(SystemTest, AutoStartThroughReg) {
  const std::string exe = "C:\\Program Files\\Brennix\\brennix.exe";
  const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  ASSERT_FALSE(EnableAutoStart(exe, "Brennix"));
  // True because the pretended reg query succeeds; the seams do not store the value that was
  // added.
  EXPECT_TRUE(IsAutoStartEnabled("Brennix"));
  EXPECT_FALSE(DisableAutoStart("Brennix"));
  EXPECT_THAT(Calls(), ElementsAre("reg add " + key + " /v Brennix /t REG_SZ /d \"" + exe +
                                       "\" --silent /f",
                                   "reg query " + key + " /v Brennix",
                                   "reg delete " + key + " /v Brennix /f"));
  EXPECT_THAT(Log(), HasSubstr("[PROTECT] 开机自启已启用: Brennix"));
  answer_ = Failed(1, "ERROR: Access is denied.\r\n");
  EXPECT_EQ(EnableAutoStart(exe, "Brennix").message(),
            "设置开机自启失败: exit status 1, output: ERROR: Access is denied.");
  // A query that fails for whatever reason reads as not enabled, here with the same access error.
  EXPECT_FALSE(IsAutoStartEnabled("Brennix"));
  EXPECT_FALSE(DisableAutoStart("Brennix")) << "never fails";
}

// The real tools: the autostart value lands in the registry and is read back, and the service is
// registered with the real service manager (wine's, under wine) and removed again.
TEST(SystemToolsTest, AutoStartAndServiceForReal) {
  // No fixture and so no seams here: the tools really run, and the log has to be opened and closed
  // by hand.
  testutil::TempDir dir;
  ASSERT_FALSE(logger::Init((dir / "data").string(), logger::Level::kInfo));
  // A name of its own keeps the test away from an entry or service registered as Brennix.
  const std::string name = "BrennixToolsTest";
  const std::string exe = "C:\\Program Files\\Brennix Test\\brennix.exe";
  (void)DisableAutoStart(name);
  // The removal just before clears what an aborted run may have left, so the test starts from a
  // known state.
  ASSERT_FALSE(IsAutoStartEnabled(name));
  ASSERT_FALSE(EnableAutoStart(exe, name));
  EXPECT_TRUE(IsAutoStartEnabled(name));
  // IsAutoStartEnabled tells only that the value exists, so the query is run directly to see its
  // type and its quoted command line.
  platform::Command query = platform::RegQueryRunCommand(name);
  auto r = platform::RunProcess(base::Context::Background(), query);
  ASSERT_FALSE(r.err) << r.output;
  EXPECT_THAT(r.output, HasSubstr("REG_SZ"));
  EXPECT_THAT(r.output, HasSubstr("\"" + exe + "\" --silent"));
  ASSERT_FALSE(DisableAutoStart(name));
  EXPECT_FALSE(IsAutoStartEnabled(name));

  if (IsServiceInstalled(name)) (void)UninstallService(name);
  ASSERT_FALSE(InstallService(exe, name, "Brennix 测试服务"));
  EXPECT_TRUE(IsServiceInstalled(name));
  EXPECT_FALSE(IsServiceRunning(name)) << "registered, not started";
  // Only the prefix is compared, since the rest is the tool's own wording and depends on the
  // system.
  EXPECT_THAT(InstallService(exe, name, "x").message(), testing::StartsWith("创建服务失败: "));
  ASSERT_FALSE(UninstallService(name));
  EXPECT_FALSE(IsServiceInstalled(name));
  logger::Close();
}

#else

TEST_F(SystemTest, ServiceThroughTheDesktopRoute) {
  const std::string exe = "/opt/My Apps/brennix";
  ASSERT_FALSE(InstallService(exe, "Brennix", "Brennix 数据库备份防护工具"));
  // Registered and enabled, not started.
  EXPECT_THAT(Calls(), ElementsAre("systemctl daemon-reload", "systemctl enable Brennix.service"));
  const std::string unit = testutil::ReadFile(dir_ / "units" / "Brennix.service");
  EXPECT_THAT(unit, HasSubstr("Description=Brennix 数据库备份防护工具 - 数据备份防护工具 - "
                              "自动备份与安全监控服务\n"));
  // The path holds a space, so it must be quoted in the unit for systemd to take it as one
  // program.
  EXPECT_THAT(unit, HasSubstr("ExecStart=\"/opt/My Apps/brennix\" --service\n"));
  EXPECT_THAT(unit, HasSubstr("RestartSec=5\n"));
  EXPECT_THAT(Log(), HasSubstr("[PROTECT] 服务已注册: Brennix"));

  // A second registration fails and leaves the unit as it was.
  seams_.calls.clear();
  // Another path and display name are used on purpose: had the unit been rewritten, the comparison
  // with the saved text would show it.
  base::Error err = InstallService("/other", "Brennix", "x");
  EXPECT_EQ(err.message(), "创建服务失败: 服务 Brennix 已存在, output: ");
  EXPECT_EQ(testutil::ReadFile(dir_ / "units" / "Brennix.service"), unit);
  EXPECT_THAT(Calls(), IsEmpty());

  // The state is read from LoadState and ActiveState: loaded and inactive is installed but not
  // running, and not-found is not installed even though the call itself succeeded.
  answer_ = {"LoadState=loaded\nActiveState=inactive\n", {}};
  EXPECT_TRUE(IsServiceInstalled("Brennix"));
  EXPECT_FALSE(IsServiceRunning("Brennix"));
  answer_ = {"LoadState=loaded\nActiveState=active\n", {}};
  EXPECT_TRUE(IsServiceRunning("Brennix"));
  answer_ = {"LoadState=not-found\nActiveState=inactive\n", {}};
  EXPECT_FALSE(IsServiceInstalled("Brennix"));
  // When systemctl itself fails the state is unknown, and both questions are answered with no.
  answer_ = {"", base::Error::Make<platform::ExitError>(1, 0, false)};
  EXPECT_FALSE(IsServiceInstalled("Brennix"));
  EXPECT_FALSE(IsServiceRunning("Brennix"));

  answer_ = {};
  ASSERT_FALSE(UninstallService("Brennix"));
  EXPECT_FALSE(fs::exists(dir_ / "units" / "Brennix.service"));
  EXPECT_THAT(Log(), HasSubstr("[PROTECT] 服务已卸载: Brennix"));
  // The unit file is gone by now, so a second removal is an error, unlike DisableAutoStart on a
  // missing entry.
  err = UninstallService("Brennix");
  EXPECT_THAT(err.message(), testing::StartsWith("删除服务失败: remove "));

  // A failing systemctl: its error and output in the text.
  answer_ = {"Access denied\n", base::Error::Make<platform::ExitError>(1, 0, false)};
  // The unit was removed above, so the call gets past the check for an existing one and reaches
  // the failing systemctl.
  err = InstallService(exe, "Brennix", "x");
  EXPECT_EQ(err.message(), "创建服务失败: exit status 1, output: Access denied");
}

TEST_F(SystemTest, AutoStartIsIdempotent) {
  EXPECT_FALSE(IsAutoStartEnabled("Brennix"));
  EXPECT_FALSE(DisableAutoStart("Brennix"));
  // The second round writes over an entry that is already there and must succeed just the same.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(EnableAutoStart("/opt/My Apps/brennix", "Brennix"));
    EXPECT_TRUE(IsAutoStartEnabled("Brennix"));
  }
  EXPECT_THAT(testutil::ReadFile(dir_ / "autostart" / "Brennix.desktop"),
              HasSubstr("Exec=\"/opt/My Apps/brennix\" --silent\n"));
  EXPECT_THAT(Log(), HasSubstr("[PROTECT] 开机自启已启用: Brennix"));
  // In the second round there is nothing left to remove, which is no error either.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(DisableAutoStart("Brennix"));
    EXPECT_FALSE(IsAutoStartEnabled("Brennix"));
  }
  // The name becomes a file name in the autostart directory, so one with path steps is refused.
  EXPECT_THAT(EnableAutoStart("/x", "../evil").message(), HasSubstr("设置开机自启失败: "));
}

#endif  // _WIN32

}  // namespace
}  // namespace brennix::selfprotect
