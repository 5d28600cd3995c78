// The brand record, the log view, the opener of web addresses and the folder picker through the
// page's calls, with the test shell, real files and a fake xdg-open on the search path.
#include "internal/desktop/brand_logs.h"

#include <gmock/gmock.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/base/strings.h"
#include "internal/desktop/desktop_test_util.h"

namespace brennix::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BrandLogsTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    WriteConfig(Head());
    ASSERT_TRUE(Build());
    ui_->startup(&shell_);
  }
  void TearDown() override {
    if (!saved_path_.empty()) ::setenv("PATH", saved_path_.c_str(), 1);
    DesktopTest::TearDown();
  }
  // Points the editable configuration (unsaved) at a data directory of the test's own, so that
  // nothing the backend logs meanwhile reaches the log under test.
  fs::path LogFile() {
    const fs::path data = dir_ / "logview";
    EXPECT_FALSE(ui_->updateEditableConfig([&](config::Config& c) {
      c.App.DataDir = data.string();
      return base::Error();
    }));
    fs::create_directories(data / "logs");
    return data / "logs" / "brennix.log";
  }
  std::string Logs() { return Call("GetLogs")->get<std::string>(); }
  // A fake xdg-open that writes its argument count and arguments, one a line, to the file
  // returned.
  fs::path FakeXdgOpen() {
    const fs::path bin = dir_ / "bin";
    const fs::path out = dir_ / "xdg-open.args";
    testutil::WriteFileWithMode(bin / "xdg-open",
                                "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + out.string() +
                                    ".tmp'\nmv '" + out.string() + ".tmp' '" + out.string() + "'\n",
                                fs::perms::owner_all);
    saved_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
    return out;
  }

  shell::TestShell shell_;
  std::string saved_path_;
};

TEST_F(BrandLogsTest, BrandRecordAndLogo) {
  const fs::path exe = dir_ / "exe";
  fs::create_directories(exe / "img");
  AppTestPeer::SetBrandDir(*ui_, exe.string());
  // Nothing beside the executable: the defaults.
  EXPECT_EQ(shell::DumpJSON(*Call("GetBrandInfo")),
            R"({"company_name":"Brennix","product_name":"Brennix","support_url":""})");

  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  testutil::WriteFile(exe / "img" / "Logo.PNG", png);
  testutil::WriteFile(exe / "logo.png", "default logo");
  testutil::WriteFile(exe / "logo.jpg", png);
  testutil::WriteFile(exe / "empty.png", "");
  testutil::WriteFile(exe / "max.png", std::string(kBrandLogoMaxBytes, 'x'));
  testutil::WriteFile(exe / "big.png", std::string(kBrandLogoMaxBytes + 1, 'x'));
  testutil::WriteFile(dir_ / "outside.png", png);
  struct Case {
    std::string logo_file;
    std::string want;  // the logo's contents, empty for no logo
  };
  const Case cases[] = {
      {"img/Logo.PNG", png},
      {"  ", "default logo"},  // blank: logo.png
      {"max.png", std::string(kBrandLogoMaxBytes, 'x')},
      {"../outside.png", ""},
      {"img/../logo.png", ""},
      {(dir_ / "outside.png").string(), ""},
      {"\\outside.png", ""},
      {"C:outside.png", ""},
      {"logo.jpg", ""},
      {"logo.png.jpg", ""},
      {"img.png/Logo", ""},
      {"empty.png", ""},
      {"big.png", ""},
      {"missing.png", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logo_file);
    shell::Json brand{{"product_name", "数据卫士"},
                      {"company_name", "某公司"},
                      {"support_url", "https://support.example"},
                      {"logo_file", c.logo_file}};
    testutil::WriteFile(exe / "brand.json", brand.dump());
    shell::Json info = *Call("GetBrandInfo");
    EXPECT_EQ(info["product_name"], "数据卫士");
    EXPECT_EQ(info["company_name"], "某公司");
    EXPECT_EQ(info["support_url"], "https://support.example");
    if (c.want.empty()) {
      EXPECT_FALSE(info.contains("logo_data_url"));
    } else {
      EXPECT_EQ(info["logo_data_url"], "data:image/png;base64," + base::Base64Encode(c.want));
    }
  }
}

TEST_F(BrandLogsTest, LogTail) {
  const fs::path log = LogFile();
  EXPECT_EQ(Logs(), kNoLogFile);

  // Exactly the limit: whole, without the head.
  const std::string line = "[2026-03-01 10:00:00] INFO 备份完成 0123456789\n";  // ASCII + CJK
  std::string whole;
  while (whole.size() + line.size() <= static_cast<size_t>(kLogTailBytes)) whole += line;
  whole = std::string(kLogTailBytes - whole.size(), 'a') + whole;
  ASSERT_EQ(whole.size(), static_cast<size_t>(kLogTailBytes));
  testutil::WriteFile(log, whole);
  EXPECT_EQ(Logs(), whole);

  // One byte more: the head, and the cut first line is gone.
  testutil::WriteFile(log, "b" + whole);
  std::string want = std::string(kLogTailHead) + "\n" + whole.substr(whole.find('\n') + 1);
  EXPECT_EQ(Logs(), want);

  // Far larger, with lines to clean in the tail.
  std::string big(3 * kLogTailBytes, 'x');
  big += "\n[2026-03-01 10:00:01] INFO 启动 机器指纹: 0123456789abcdef\n";
  big += "[2026-03-01 10:00:02] INFO 上传 https://cos.example/bucket, 完成\n";
  testutil::WriteFile(log, big);
  std::string got = Logs();
  EXPECT_EQ(got, std::string(kLogTailHead) +
                     "\n[2026-03-01 10:00:01] INFO 启动 设备标识: 已隐藏\n"
                     "[2026-03-01 10:00:02] INFO 上传 [地址已隐藏], 完成\n");

  // No line break in the tail, cut inside a character: shown from the first whole character.
  const std::string han = "日";  // three bytes
  std::string text;
  while (text.size() < static_cast<size_t>(kLogTailBytes) + 100) text += han;
  testutil::WriteFile(log, text);  // the tail starts one byte into a character
  ASSERT_EQ(text.size() % 3, 0u);
  got = Logs();
  ASSERT_TRUE(base::HasPrefix(got, std::string(kLogTailHead) + "\n"));
  const std::string shown = got.substr(std::string(kLogTailHead).size() + 1);
  EXPECT_TRUE(base::IsValidUTF8(shown));
  EXPECT_TRUE(base::HasSuffix(text, shown));
  EXPECT_EQ(shown.size(), static_cast<size_t>(kLogTailBytes) - 2);
}

TEST(SanitizeClientLogs, Rules) {
  struct Case {
    std::string line, want;
  };
  const std::string t = "[2026-03-01 10:00:00] INFO ";
  const Case cases[] = {
      // 1-4: the phrase and everything after it replaced.
      {t + "客户端启动，机器指纹: abcdef0123 存储后端: cos", t + "客户端启动，设备标识: 已隐藏"},
      {t + "平台客户端已初始化: https://api.example", t + "平台连接已初始化"},
      {t + "平台存储配置已同步 (prefix=tenants/a)", t + "平台存储配置已同步"},
      {t + "检测到平台配置变更，重新加载", t + "检测到存储配置更新"},
      // 5: the storage phrase and its label.
      {t + "上传完成 存储后端: cos (bucket=x)", t + "上传完成 存储后端: COS"},
      {t + "平台存储: kodo 已就绪", t + "存储后端: Kodo"},
      {t + "存储后端: local disk", t + "存储后端: 本地存储"},
      {t + "存储后端: WebDav endpoint=https://dav.example", t + "存储后端: WebDAV"},
      {"平台存储: s3", "存储后端: S3"},
      {t + "主存储后端: oss 平台存储: smb", t + "主存储后端: OSS"},
      {t + "存储后端:cos", t + "存储后端:cos"},  // no blank after the colon: no label
      {t + "存储后端: ftp", t + "存储后端: ftp"},
      // 6.1 addresses.
      {"下载 https://a.example/x?y=1, 重试 2", "下载 [地址已隐藏], 重试 2"},
      {"地址 http://h/p，完成", "地址 [地址已隐藏]，完成"},
      {"(http://h/p) ok\tend", "([地址已隐藏]) ok\tend"},
      {"HTTPS://X.example ftp://x http:// x", "HTTPS://X.example ftp://x http:// x"},
      // 6.2 platform paths.
      {"路径 tenants/t1/machines/abc 完成", "路径 [路径已隐藏] 完成"},
      {"见customers/c1,结束", "见[路径已隐藏],结束"},
      {"mytenants/x customers/ x", "mytenants/x customers/ x"},
      // 6.3 settings.
      {"prefix=abc region=r1", "prefix=[已隐藏] region=[已隐藏]"},
      {"bucket=b,endpoint=e) version=2", "bucket=[已隐藏],endpoint=[已隐藏]) version=[已隐藏]"},
      {"subprefix=x prefix_x=1 region= x", "subprefix=x prefix_x=1 region= x"},
      {"endpoint=https://h/x", "endpoint=[已隐藏]"},
      // 6.4 shortened identities.
      {"设备 0123abcd...89abcdef 在线", "设备 已隐藏 在线"},
      {"x0123456789ABCDEF...fedcba9876543210y", "x已隐藏y"},
      {"0123abc...89abcdef 0123abcd..89abcdef", "0123abc...89abcdef 0123abcd..89abcdef"},
      {"上传 https://h/x bucket=b 设备 aaaaaaaa...bbbbbbbb",
       "上传 [地址已隐藏] bucket=[已隐藏] 设备 已隐藏"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeClientLogLine(c.line), c.want) << c.line;

  EXPECT_EQ(sanitizeClientLogs(" \n\t"), " \n\t");
  EXPECT_EQ(sanitizeClientLogs("a\nprefix=x\r\n平台存储: kodo\n"),
            "a\nprefix=[已隐藏]\r\n存储后端: Kodo\n");
  EXPECT_EQ(storageBackendLogLabel("存储后端: Local"), "本地存储");
  EXPECT_EQ(storageBackendLogLabel("平台存储: local"), "");
  EXPECT_EQ(logPrefixBeforeStorage("a 平台存储: x 存储后端: y"), "a 平台存储: x ");
  EXPECT_EQ(logPrefixBeforeStorage("nothing"), "");
}

TEST_F(BrandLogsTest, OpenExternalURL) {
  const fs::path out = FakeXdgOpen();
  const std::pair<std::string, std::string> refused[] = {
      {"", "链接为空"},
      {"   ", "链接为空"},
      {"ftp://example.com", "只支持打开 http/https 链接"},
      {"HTTPS://EXAMPLE.COM", "只支持打开 http/https 链接"},
      {"file:///etc/passwd", "只支持打开 http/https 链接"},
      {"--help", "只支持打开 http/https 链接"},
  };
  for (const auto& [url, message] : refused) {
    auto r = Call("OpenExternalURL", shell::Json::array({url}).dump());
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().message(), message);
  }
  EXPECT_FALSE(fs::exists(out));

  // Handed over as one argument, never through a shell.
  const std::string url = "https://example.com/a?b=1&c=$(touch pwned);`id`";
  ASSERT_TRUE(Call("OpenExternalURL", shell::Json::array({"  " + url + " "}).dump()).has_value());
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(out) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(testutil::ReadFile(out), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists("pwned"));

  // A handler that cannot be started is the error.
  ::setenv("PATH", (dir_ / "nowhere").c_str(), 1);
  auto r = Call("OpenExternalURL", R"(["http://example.com"])");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("xdg-open"));
}

TEST_F(BrandLogsTest, BrowseDirectory) {
  shell_.QueueDialogAnswer({.Value = "/srv/data", .Error = ""});
  EXPECT_EQ(*Call("BrowseDirectory"), "/srv/data");
  EXPECT_EQ(*Call("BrowseDirectory"), "");  // cancelled
  shell_.QueueDialogAnswer({.Value = "", .Error = "dialog failed"});
  auto r = Call("BrowseDirectory");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "dialog failed");
  const auto dialogs = shell_.FileDialogs();
  ASSERT_EQ(dialogs.size(), 3u);
  for (const auto& d : dialogs) {
    EXPECT_EQ(d.Title, "选择备份目录");
    EXPECT_EQ(d.DefaultDirectory, "");
  }
}

}  // namespace
}  // namespace brennix::desktop
