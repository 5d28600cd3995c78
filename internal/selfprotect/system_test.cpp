#include "internal/selfprotect/system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/logger/logger.h"
#include "internal/platform/process.h"
#include "internal/testutil/system_seams.h"
#include "internal/testutil/testutil.h"

namespace brennix::selfprotect {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(logger::Init((dir_ / "data").string(), logger::Level::kInfo));
    seams_.hook = [this](const platform::Command&) { return answer_; };
  }
  void TearDown() override { logger::Close(); }
  std::string Log() { return testutil::ReadFile(dir_ / "data" / "logs" / "brennix.log"); }
  std::vector<std::string> Calls() const { return seams_.Tools(); }

  testutil::TempDir dir_;
  testutil::RecordingSystemSeams seams_{dir_.str()};
  platform::ProcessResult answer_;
};

TEST_F(SystemTest, ProtectPath) {
  // Nothing there: no error, no change, no tool.
  EXPECT_FALSE(ProtectPath((dir_ / "missing").string()));

  testutil::WriteFileWithMode(dir_ / "config.yaml", "x", fs::perms(0600));
  ASSERT_FALSE(ProtectPath((dir_ / "config.yaml").string()));
  EXPECT_EQ(fs::status(dir_ / "config.yaml").permissions(), fs::perms(0600))
      << "never widened for the users";
  fs::permissions(dir_ / "config.yaml", fs::perms(0666));
  ASSERT_FALSE(ProtectPath((dir_ / "config.yaml").string()));
  EXPECT_EQ(fs::status(dir_ / "config.yaml").permissions(), fs::perms(0600));

  fs::create_directories(dir_ / "appdata");
  fs::permissions(dir_ / "appdata", fs::perms(0700));
  ASSERT_FALSE(ProtectPath((dir_ / "appdata").string()));
  EXPECT_EQ(fs::status(dir_ / "appdata").permissions(), fs::perms(0755));
  EXPECT_THAT(Log(), HasSubstr("[PROTECT] 已设置 NTFS 保护: " + (dir_ / "appdata").string()));
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(SystemTest, CurrentAccount) {
  const char* old = ::getenv("USERNAME");
  std::string saved = old ? old : "";

  answer_ = {"\"host\\admin\",\"S-1-5-21-1-2-3-1001\"\r\n", {}};
  EXPECT_EQ(currentUserICACLSSid(), "*S-1-5-21-1-2-3-1001");
  EXPECT_THAT(Calls(), ElementsAre("whoami /user /fo csv /nh"));

  answer_ = {"", base::Error::Make<platform::ExitError>(1, 0, false)};
  ::setenv("USERNAME", "admin", 1);
  EXPECT_EQ(currentUserICACLSSid(), "admin");
  ::unsetenv("USERNAME");
  auto r = currentUserICACLSSid();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "无法获取当前用户 SID 或用户名");
  if (old) ::setenv("USERNAME", saved.c_str(), 1);
}

TEST_F(SystemTest, ToolOutputIsDecoded) {
  // sc's answer for a missing service on a Simplified Chinese Windows, in code page 936.
  const std::string gbk =
      "[SC] OpenService \xca\xa7\xb0\xdc 1060:\r\n\r\n\xd6\xb8\xb6\xa8\xb5\xc4\xb7\xfe\xce\xf1"
      "\xce\xb4\xd7\xf7\xce\xaa\xd2\xd1\xb0\xb2\xd7\xb0\xb5\xc4\xb7\xfe\xce\xf1\xb4\xe6\xd4\xda"
      "\xa1\xa3\r\n\r\n";
  EXPECT_EQ(decodeWindowsCommandOutput(gbk),
            "[SC] OpenService 失败 1060:\r\n\r\n指定的服务未作为已安装的服务存在。");
  EXPECT_EQ(decodeWindowsCommandOutput("  已是 UTF-8\n"), "已是 UTF-8");
}

TEST_F(SystemTest, ServiceThroughTheDesktopRoute) {
  const std::string exe = "/opt/My Apps/brennix";
  ASSERT_FALSE(InstallService(exe, "Brennix", "Brennix 数据库备份防护工具"));
  // Registered and enabled, not started.
  EXPECT_THAT(Calls(), ElementsAre("systemctl daemon-reload", "systemctl enable Brennix.service"));
  const std::string unit = testutil::ReadFile(dir_ / "units" / "Brennix.service");
  EXPECT_THAT(unit, HasSubstr("Description=Brennix 数据库备份防护工具 - 数据备份防护工具 - "
                              "自动备份与安全监控服务\n"));
  EXPECT_THAT(unit, HasSubstr("ExecStart=\"/opt/My Apps/brennix\" --service\n"));
  EXPECT_THAT(unit, HasSubstr("RestartSec=5\n"));
  EXPECT_THAT(Log(), HasSubstr("[PROTECT] 服务已注册: Brennix"));

  // A second registration fails and leaves the unit as it was.
  seams_.calls.clear();
  base::Error err = InstallService("/other", "Brennix", "x");
  EXPECT_EQ(err.message(), "创建服务失败: 服务 Brennix 已存在, output: ");
  EXPECT_EQ(testutil::ReadFile(dir_ / "units" / "Brennix.service"), unit);
  EXPECT_THAT(Calls(), IsEmpty());

  answer_ = {"LoadState=loaded\nActiveState=inactive\n", {}};
  EXPECT_TRUE(IsServiceInstalled("Brennix"));
  EXPECT_FALSE(IsServiceRunning("Brennix"));
  answer_ = {"LoadState=loaded\nActiveState=active\n", {}};
  EXPECT_TRUE(IsServiceRunning("Brennix"));
  answer_ = {"LoadState=not-found\nActiveState=inactive\n", {}};
  EXPECT_FALSE(IsServiceInstalled("Brennix"));
  answer_ = {"", base::Error::Make<platform::ExitError>(1, 0, false)};
  EXPECT_FALSE(IsServiceInstalled("Brennix"));
  EXPECT_FALSE(IsServiceRunning("Brennix"));

  answer_ = {};
  ASSERT_FALSE(UninstallService("Brennix"));
  EXPECT_FALSE(fs::exists(dir_ / "units" / "Brennix.service"));
  EXPECT_THAT(Log(), HasSubstr("[PROTECT] 服务已卸载: Brennix"));
  err = UninstallService("Brennix");
  EXPECT_THAT(err.message(), testing::StartsWith("删除服务失败: remove "));

  // A failing systemctl: its error and output in the text.
  answer_ = {"Access denied\n", base::Error::Make<platform::ExitError>(1, 0, false)};
  err = InstallService(exe, "Brennix", "x");
  EXPECT_EQ(err.message(), "创建服务失败: exit status 1, output: Access denied");
}

TEST_F(SystemTest, AutoStartIsIdempotent) {
  EXPECT_FALSE(IsAutoStartEnabled("Brennix"));
  EXPECT_FALSE(DisableAutoStart("Brennix"));
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(EnableAutoStart("/opt/My Apps/brennix", "Brennix"));
    EXPECT_TRUE(IsAutoStartEnabled("Brennix"));
  }
  EXPECT_THAT(testutil::ReadFile(dir_ / "autostart" / "Brennix.desktop"),
              HasSubstr("Exec=\"/opt/My Apps/brennix\" --silent\n"));
  EXPECT_THAT(Log(), HasSubstr("[PROTECT] 开机自启已启用: Brennix"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(DisableAutoStart("Brennix"));
    EXPECT_FALSE(IsAutoStartEnabled("Brennix"));
  }
  EXPECT_THAT(EnableAutoStart("/x", "../evil").message(), HasSubstr("设置开机自启失败: "));
}

}  // namespace
}  // namespace brennix::selfprotect
