#include "internal/cli/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/backup/engine.h"
#include "internal/base/context.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"
#include "internal/platform/dataprotect.h"
#include "internal/platform/files.h"
#include "internal/storage/local/local.h"
#ifndef _WIN32
#include "internal/testfake/s3_fake.h"
#endif
#include "internal/testutil/program.h"
#include "internal/testutil/system_seams.h"
#include "internal/testutil/testutil.h"
#include "pkg/crypto/crypto.h"

namespace brennix::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

struct Outcome {
  std::string out;
  std::string err;
  int code = -1;
};

// Starts the built program with args in dir, with a home and a machine key under dir and
// without the service manager's INVOCATION_ID or a display; standard output and error go to
// files in dir.
testutil::StartedProgram StartProgram(const fs::path& dir, const std::vector<std::string>& args,
                                      const std::vector<std::string>& env = {}) {
  testutil::ProgramOptions opts;
  opts.program = BRENNIX_EXE;
  opts.args = args;
  opts.dir = testutil::PathText(dir);
  opts.unset = {"INVOCATION_ID", "DISPLAY", "WAYLAND_DISPLAY"};
  opts.env = {"HOME=" + testutil::PathText(dir),
              "BRENNIX_MACHINE_KEY=" + testutil::PathText(dir / ".machine.key")};
  opts.env.insert(opts.env.end(), env.begin(), env.end());
  opts.out = dir / ".stdout";
  opts.err = dir / ".stderr";
  auto program = testutil::StartedProgram::Start(opts);
  if (!program.started()) ADD_FAILURE() << program.error();
  return program;
}

// Waits for the program started in dir and collects what it wrote.
Outcome FinishProgram(const fs::path& dir, testutil::StartedProgram& program) {
  const fs::path out_file = dir / ".stdout", err_file = dir / ".stderr";
  Outcome o;
  if (!program.started()) return o;
  o.code = program.Wait();
  o.out = testutil::ReadFile(out_file);
  o.err = testutil::ReadFile(err_file);
#ifdef _WIN32
  // A Windows program's text streams end their lines with "\r\n".
  for (std::string* text : {&o.out, &o.err}) *text = base::ReplaceAll(*text, "\r\n", "\n");
#endif
  fs::remove(out_file);
  fs::remove(err_file);
  return o;
}

Outcome RunProgram(const fs::path& dir, const std::vector<std::string>& args) {
  auto program = StartProgram(dir, args);
  return FinishProgram(dir, program);
}

std::string HelpText() {
  std::ostringstream s;
  printHelp(s);
  return s.str();
}

TEST(HelpTest, UsageTextAsShown) {
  EXPECT_EQ(HelpText(),
            "Brennix 数据库备份防护工具 v1.0.61\n"
            "用法:\n"
            "  brennix                    以普通程序运行（双击或命令行）\n"
            "  brennix --config <path>   指定配置文件\n"
            "  brennix --diagnose        输出 Legacy/服务/配置诊断信息\n"
            "  brennix --backup-now      立即执行一次全量手动备份\n"
            "  brennix --install         安装 Windows 服务 (自动启动)\n"
            "  brennix --uninstall       卸载 Windows 服务\n"
            "  brennix --status          查询服务状态\n"
            "  brennix --version         显示版本\n"
            "  brennix --help            显示帮助\n");
}

// The mode and configuration path each argument list picks, and what the program then does.
TEST(CommandLineTest, ArgumentTable) {
  testutil::TempDir dir;
  const std::string report = "Brennix Diagnostics\n";
  const std::string on_a = "Config: " + (dir / "a.yaml").string() + "\n";
  const std::string help = HelpText();
  // What no mode (or an unknown one) does: the desktop window, which says there is no display
  // here; a build without the window shows the help.
#ifdef BRENNIX_DESKTOP_MODULE
  const std::optional<std::string> desktop_out = "";
  const std::string desktop_err = "GUI 运行失败: 无法打开图形显示";
  const int desktop_code = 1;
#elif defined(BRENNIX_DESKTOP_WINDOW)
  const std::optional<std::string> desktop_out = "";
  const std::string desktop_err = "GUI 运行失败: ";
  const int desktop_code = 1;
#else
  const std::optional<std::string> desktop_out = help;
  const std::string desktop_err;
  const int desktop_code = 0;
#endif
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> mode;
    std::string path;
    // Standard output: equal to `out` when set, else holding every text of `out_has`.
    std::optional<std::string> out;
    std::vector<std::string> out_has;
    std::string err_prefix;  // empty: no standard error at all
    int code;
  } cases[] = {
      {{}, std::nullopt, "./config.yaml", desktop_out, {}, desktop_err, desktop_code},
      {{"--config", "a.yaml"}, std::nullopt, "a.yaml", desktop_out, {}, desktop_err, desktop_code},
      {{"--config", "a.yaml", "--diagnose"}, "--diagnose", "a.yaml", {}, {report, on_a}, "", 0},
      {{"--config=a.yaml", "--diagnose"}, "--diagnose", "a.yaml", {}, {report, on_a}, "", 0},
      {{"--diagnose", "--config", "a.yaml"}, "--diagnose", "a.yaml", {}, {report, on_a}, "", 0},
      {{"--config", "--diagnose"},
       std::nullopt,
       "--diagnose",
       desktop_out,
       {},
       desktop_err,
       desktop_code},
      {{"--config"}, std::nullopt, "./config.yaml", desktop_out, {}, desktop_err, desktop_code},
      {{"--config=", "--diagnose"}, "--diagnose", "", "", {}, "诊断失败: ", 1},
      {{"--config=a.yaml", "--config", "b.yaml", "--diagnose"},
       "--diagnose",
       "a.yaml",
       {},
       {on_a},
       "",
       0},
      {{"--Diagnose"}, "--Diagnose", "./config.yaml", desktop_out, {}, desktop_err, desktop_code},
      {{"--HELP"}, "--HELP", "./config.yaml", desktop_out, {}, desktop_err, desktop_code},
      {{"-V"}, "-V", "./config.yaml", desktop_out, {}, desktop_err, desktop_code},
      {{"--silent"}, "--silent", "./config.yaml", desktop_out, {}, desktop_err, desktop_code},
      {{"-h"}, "-h", "./config.yaml", help, {}, "", 0},
      {{"--version", "--help"}, "--version", "./config.yaml", "Brennix v1.0.61\n", {}, "", 0},
      {{"-v"}, "-v", "./config.yaml", "Brennix v1.0.61\n", {}, "", 0},
      {{"--service"}, "--service", "./config.yaml", "", {}, "服务运行失败: ", 1},
  };
  for (const auto& c : cases) {
    const std::string label = "args: " + base::Join(c.args, " ");
    Args args = {"brennix"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(commandArg(args), c.mode) << label;
    EXPECT_EQ(resolveConfigPath(args), c.path) << label;
#ifdef _WIN32
    // The desktop window runs from the program's own folder, keeps its configuration there and
    // opens its window: not something to run from a test. Its rows check the parsing only.
    if (!c.err_prefix.empty() && c.err_prefix == desktop_err) {
      std::printf("not run on Windows (the desktop window): %s\n", label.c_str());
      continue;
    }
#endif

    Outcome o = RunProgram(dir.path(), c.args);
    if (c.out) {
      EXPECT_EQ(o.out, *c.out) << label;
    }
    for (const auto& text : c.out_has) EXPECT_THAT(o.out, HasSubstr(text)) << label;
    if (c.err_prefix.empty()) {
      EXPECT_EQ(o.err, "") << label;
    } else {
      EXPECT_THAT(o.err, AllOf(StartsWith(c.err_prefix), EndsWith("\n"))) << label;
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << label << ": " << o.err;
    }
    EXPECT_EQ(o.code, c.code) << label;
  }
  // "--config --diagnose" names a configuration but no mode: nothing reads or creates it.
  EXPECT_FALSE(fs::exists(dir / "--diagnose"));
  EXPECT_FALSE(fs::exists(dir / "config.yaml"));
}

TEST(DiagnoseTest, MissingFileIsCreatedWithDefaults) {
  testutil::TempDir dir;
  Outcome o = RunProgram(dir.path(), {"--config", "conf/new.yaml", "--diagnose"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(fs::exists(dir / "conf" / "new.yaml"));
  auto lines = base::Split(o.out, "\n");
  ASSERT_GE(lines.size(), 15u) << o.out;
  EXPECT_EQ(lines[0], "Brennix Diagnostics");
  EXPECT_EQ(lines[1], "Version: 1.0.61");
  EXPECT_EQ(lines[2], "Mode: Legacy-compatible native GUI plus command/service runtime");
  EXPECT_EQ(lines[3], "WebView2: not required");
#ifdef _WIN32
  EXPECT_EQ(lines[4], "OS/Arch: windows/amd64");
#else
  EXPECT_EQ(lines[4], "OS/Arch: linux/amd64");
#endif
  EXPECT_THAT(lines[5], StartsWith("Hostname: "));
  EXPECT_EQ(lines[6], "Executable: " + fs::canonical(BRENNIX_EXE).string());
  EXPECT_EQ(lines[7], "Config: " + (dir / "conf" / "new.yaml").string());
  EXPECT_THAT(lines[8], StartsWith("Data Dir: "));
  EXPECT_THAT(lines[9], StartsWith("Cache Dir: "));
  EXPECT_EQ(lines[10], "Sources: 0");
  EXPECT_THAT(lines[11], StartsWith("Storage Mode: "));
  EXPECT_THAT(lines[12], StartsWith("Storage Targets: "));
  EXPECT_THAT(lines[13], StartsWith("Service Brennix: "));
  EXPECT_EQ(lines[14], "");
}

TEST(DiagnoseTest, ValidationProblemsAreTheLastLineAndNoFailure) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "config.yaml",
                      "app:\n  data_dir: \"\"\nstorage:\n  mode: bogus\nsource:\n  items:\n"
                      "    - type: file\n      name: a\n      paths: [a]\n"
                      "    - type: file\n      name: b\n      paths: [b]\n");
  Outcome o = RunProgram(dir.path(), {"--diagnose"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(o.out, HasSubstr("\nSources: 2\n"));
  EXPECT_THAT(o.out, HasSubstr("\nStorage Mode: bogus\n"));
  EXPECT_THAT(o.out, EndsWith("\nConfig Warnings: app.data_dir is required; storage.mode must be "
                              "'platform', 'self' or 'both'\n"));
}

TEST(DiagnoseTest, UnparsableConfigurationFailsAndStaysInPlace) {
  testutil::TempDir dir;
  const std::string broken = "app: [\n";
  testutil::WriteFile(dir / "config.yaml", broken);
  Outcome o = RunProgram(dir.path(), {"--diagnose"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, StartsWith("诊断失败: "));
  EXPECT_EQ(testutil::ReadFile(dir / "config.yaml"), broken);
}

TEST(DiagnoseTest, ServiceStateText) {
  testutil::TempDir dir;
  const std::string path = (dir / "config.yaml").string();
  struct Case {
    StatusFunc status;
    std::string line;
  } cases[] = {
      {nullptr, "Service Brennix: unknown\n"},
      {[](const std::string& name) {
         return std::pair<std::string, base::Error>(name == "Brennix" ? "running" : "?", {});
       },
       "Service Brennix: running\n"},
      {[](const std::string&) {
         return std::pair<std::string, base::Error>("", base::Error::New("connect SCM: denied"));
       },
       "Service Brennix: error: connect SCM: denied\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    ASSERT_FALSE(printDiagnostics(out, path, c.status));
    EXPECT_THAT(out.str(), HasSubstr(c.line));
  }
}

// Install, status and removal through the command line, with units under a temporary folder and
// systemctl recorded.
TEST(ServiceModesTest, InstallStatusUninstall) {
  BRENNIX_SKIP_ON_WINDOWS(
      "systemd units; on Windows the service is registered with the service control manager, "
      "which a test leaves alone");
  testutil::TempDir dir;
  platform::SetMachineKeyPath((dir / "key" / "machine.key").string());
  testutil::RecordingSystemSeams seams(dir.str());
  auto run = [](std::vector<std::string> args) {
    args.insert(args.begin(), "brennix");
    std::ostringstream out, err;
    int code = Main(args, out, err);
    return Outcome{out.str(), err.str(), code};
  };

  Outcome installed = run({"--install"});
  EXPECT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(installed.out, "服务安装成功\n");
  const std::string unit = testutil::ReadFile(dir / "units" / "Brennix.service");
  const std::string exe = *platform::ExecutablePath();
  EXPECT_THAT(unit, HasSubstr("ExecStart=\"" + exe + "\" --service\n"));
  EXPECT_THAT(unit, Not(HasSubstr("--config")));
  EXPECT_THAT(unit, HasSubstr("Brennix 数据库备份防护工具"));
  EXPECT_THAT(unit, HasSubstr("SQL Server 与文件目录的定时备份与防护工具"));

  Outcome again = run({"--install"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "安装服务失败: 服务 Brennix 已存在\n");

  seams.answers["systemctl"] = {"LoadState=loaded\nActiveState=active\n", {}};
  Outcome status = run({"--config", "x.yaml", "--status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.out, "Brennix 服务状态: running\n");
  seams.answers["systemctl"] = {"", base::Error::Make<platform::ExitError>(1, 0, false)};
  Outcome no_manager = run({"--status"});
  EXPECT_EQ(no_manager.code, 1);
  EXPECT_THAT(no_manager.err, StartsWith("查询服务状态失败: connect SCM: exit status 1"));

  seams.answers.clear();
  seams.calls.clear();
  Outcome removed = run({"--uninstall"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "服务卸载成功\n");
  EXPECT_FALSE(fs::exists(dir / "units" / "Brennix.service"));
  EXPECT_THAT(seams.Tools(), ::testing::Contains("systemctl stop Brennix.service"));
  Outcome gone = run({"--uninstall"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_THAT(gone.err, StartsWith("卸载服务失败: open service Brennix: "));
  platform::SetMachineKeyPath("");
}

// The example of ./run.sh, copied into a temporary folder: the stored backup restores the sample
// folder byte for byte with the key the run saved in the configuration.
TEST(BackupNowTest, ExampleBackupRestoresByteForByte) {
  testutil::TempDir dir;
  const fs::path example = BRENNIX_EXAMPLE_DIR;
  fs::copy(example / "config.yaml", dir / "config.yaml");
  fs::copy(example / "sample", dir / "sample", fs::copy_options::recursive);

  Outcome o = RunProgram(dir.path(), {"--config", "config.yaml", "--backup-now"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, EndsWith("手动备份已完成\n"));
  EXPECT_EQ(o.err, "");

  std::vector<std::string> keys;
  bool has_sidecar = false;
  for (const auto& e : fs::recursive_directory_iterator(dir / "target")) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), dir / "target").generic_string();
    if (rel.ends_with(".sha256")) {
      has_sidecar = true;
    } else {
      keys.push_back(rel);
    }
  }
  ASSERT_EQ(keys.size(), 1u) << base::Join(keys, ", ");
  EXPECT_TRUE(has_sidecar);

  platform::SetMachineKeyPath((dir / ".machine.key").string());
  auto cfg = config::Load((dir / "config.yaml").string());
  platform::SetMachineKeyPath("");
  ASSERT_TRUE(cfg) << cfg.error().message();
  auto key = crypto::KeyFromHex(cfg->Backup.EncryptionKey);
  ASSERT_TRUE(key) << "the run saves its generated key";
  auto engine = backup::New({backup::WithStorage(storage::local::New((dir / "target").string())),
                             backup::WithEncrypt(true, *key),
                             backup::WithCacheDir((dir / "restore-cache").string())});
  ASSERT_FALSE(engine->Restore(base::Context::Background(), keys[0], (dir / "restored").string()));

  // Every sample file comes back under its own relative path, somewhere in the restored tree.
  int compared = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "sample")) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), dir / "sample").generic_string();
    std::optional<fs::path> found;
    for (const auto& r : fs::recursive_directory_iterator(dir / "restored")) {
      if (r.is_regular_file() && r.path().generic_string().ends_with("/" + rel)) found = r.path();
    }
    ASSERT_TRUE(found) << rel;
    EXPECT_EQ(testutil::ReadFile(*found), testutil::ReadFile(e.path())) << rel;
    ++compared;
  }
  EXPECT_EQ(compared, 3);
}

TEST(BackupNowTest, LastFailingSourceIsReportedAfterShutdown) {
  testutil::TempDir dir;
  const std::string head =
      "app:\n  data_dir: data\nbackup:\n  cache_dir: cache\n  encrypt: false\n"
      "storage:\n  mode: self\n  targets:\n    - type: local\n      path: target\n"
      "source:\n  items:\n";
  auto item = [](const std::string& name, const std::string& path) {
    return "    - type: file\n      name: " + name + "\n      paths: [" + path + "]\n";
  };
  fs::create_directories(dir / "present");
  testutil::WriteFile(dir / "present" / "a.txt", "a");
  struct Case {
    std::string sources;
    std::string named;      // the failing source the error names
    std::string not_named;  // and the one it does not
  } cases[] = {
      {item("first", "missing-first") + item("second", "missing-second"), "missing-second",
       "missing-first"},
      {item("first", "missing-first") + item("second", "present"), "missing-first",
       "missing-second"},
  };
  for (const auto& c : cases) {
    testutil::WriteFile(dir / "config.yaml", head + c.sources);
    Outcome o = RunProgram(dir.path(), {"--backup-now"});
    EXPECT_EQ(o.code, 1) << c.named;
    EXPECT_EQ(o.out.find("手动备份已完成"), std::string::npos);
    EXPECT_THAT(o.err, StartsWith("手动备份失败: "));
    EXPECT_THAT(o.err, HasSubstr(c.named));
    EXPECT_THAT(o.err, Not(HasSubstr(c.not_named)));
    // The backend was shut down before the program ended.
    EXPECT_THAT(testutil::ReadFile(dir / "data" / "logs" / "brennix.log"),
                HasSubstr("定时调度器已停止"));
    fs::remove(dir / "data" / "logs" / "brennix.log");
  }
}

// A run with nothing to back up is no success. A configuration written on another machine is moved
// aside, the person is told where it went, and the defaults that replace it have no source (and
// no key made up in its place): the run fails the same way.
TEST(BackupNowTest, NothingToBackUpFailsAndAMovedConfigurationIsTold) {
  BRENNIX_SKIP_ON_WINDOWS("the system keeps the machine's key: no other machine's key to use");
  testutil::TempDir dir;
  const std::string no_sources =
      "app:\n  data_dir: data\nbackup:\n  cache_dir: cache\n  encrypt: false\n"
      "storage:\n  mode: self\n  targets:\n    - type: local\n      path: target\n";
  testutil::WriteFile(dir / "config.yaml", no_sources);
  Outcome o = RunProgram(dir.path(), {"--backup-now"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out.find("手动备份已完成"), std::string::npos);
  EXPECT_EQ(o.err, std::string("手动备份失败: ") + kNoSourcesText + "\n");
  EXPECT_EQ(testutil::ReadFile(dir / "config.yaml"), no_sources) << "nothing to rewrite";

  platform::SetMachineKeyPath((dir / "other.key").string());
  config::Config other = config::Default();
  other.Backup.EncryptionKey = std::string(64, '1');
  other.Source.Items = {config::SourceItem{.Type = "file", .Name = "docs", .Paths = {"docs"}}};
  ASSERT_FALSE(config::Save((dir / "config.yaml").string(), other));
  o = RunProgram(dir.path(), {"--backup-now"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out.find("手动备份已完成"), std::string::npos);
  EXPECT_THAT(o.err, StartsWith("原配置已隔离到 ./config.yaml.broken-"));
  EXPECT_THAT(o.err, EndsWith(std::string("手动备份失败: ") + kNoSourcesText + "\n"));
  platform::SetMachineKeyPath((dir / ".machine.key").string());
  auto fresh = config::Load((dir / "config.yaml").string());
  platform::SetMachineKeyPath("");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->Backup.EncryptionKey, "");
}

// ---- Stops and crashes in the middle of a backup --------------------------------------------

// One source of incompressible data stored on a local target, slowly when limit_mbps is set.
class BackupNowStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "src");
    std::mt19937_64 gen(7);
    std::string noise(4 << 20, '\0');
    for (auto& c : noise) c = static_cast<char>(gen());
    testutil::WriteFile(dir_ / "src" / "data.bin", noise);
  }
  void Configure(int limit_mbps) {
    testutil::WriteFile(dir_ / "config.yaml",
                        "app:\n  data_dir: data\nbackup:\n  cache_dir: cache\n  encrypt: true\n"
                        "  bandwidth_limit_mbps: " +
                            std::to_string(limit_mbps) +
                            "\nstorage:\n  mode: self\n  targets:\n    - type: local\n"
                            "      path: target\nsource:\n  items:\n    - type: file\n"
                            "      name: docs\n      paths: [src]\n");
  }
  // Names of the regular files below a folder of dir.
  std::vector<std::string> FilesIn(const std::string& folder) const {
    std::vector<std::string> out;
    if (!fs::exists(dir_ / folder)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / folder)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir_ / folder).string());
    }
    return out;
  }
  // Started with a slow upload; returns once the upload has begun on the target (a file there
  // that was not before).
  testutil::StartedProgram StartSlowRun() {
    Configure(1);
    const size_t before = FilesIn("target").size();
    auto program = StartProgram(dir_.path(), {"--backup-now"});
    for (int i = 0; i < 1200 && FilesIn("target").size() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_GT(FilesIn("target").size(), before) << "the upload did not begin";
    return program;
  }

  testutil::TempDir dir_;
};

TEST_F(BackupNowStopTest, TerminationCancelsTheRunAndLeavesNothingBehind) {
  BRENNIX_SKIP_UNDER_WINE("console control events");
  // SIGTERM, then SIGINT; a CTRL_BREAK_EVENT each time on Windows.
  for (bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "interrupt" : "terminate");
    auto program = StartSlowRun();
    ASSERT_TRUE(program.started());
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(program.Stop(interrupt));
    Outcome o = FinishProgram(dir_.path(), program);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10));
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "手动备份失败: 收到停止信号，备份已中止\n");
    EXPECT_THAT(FilesIn("cache"), IsEmpty());
    // Only the resumable part of the upload, under a name no backup has.
    for (const auto& name : FilesIn("target")) EXPECT_THAT(name, EndsWith(".bnxpart"));
  }
  Configure(0);
  Outcome o = RunProgram(dir_.path(), {"--backup-now"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(FilesIn("cache"), IsEmpty());
}

// Killed runs leave folders in the cache; the next run removes them and nothing else. Every
// file of a run and every stored object is its owner's only.
TEST_F(BackupNowStopTest, KilledRunsLeaveNothingAfterTheNextRunAndEverythingIsOwnerOnly) {
  fs::create_directories(dir_ / "cache");
  fs::permissions(dir_ / "cache", fs::perms(0755));
  testutil::WriteFile(dir_ / "cache" / "notes_full_20260101_000000.zip", "not ours");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto program = StartSlowRun();
    ASSERT_TRUE(program.started());
#ifndef _WIN32  // permission bits; Windows keeps an access list, which wine does not read back
    EXPECT_EQ(fs::status(dir_ / "cache").permissions() & fs::perms::all, fs::perms(0700));
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "cache")) {
      if (e.is_regular_file() && e.path().filename() != ".lock" &&
          e.path().parent_path() != dir_ / "cache") {
        EXPECT_EQ(e.status().permissions() & fs::perms::all, fs::perms(0600)) << e.path();
      }
    }
#endif
    program.Kill();
    FinishProgram(dir_.path(), program);
  }
  // Each run removed what the run killed before it had left; the last one's files are there.
  EXPECT_GE(FilesIn("cache").size(), 3u);

  Configure(0);
  Outcome o = RunProgram(dir_.path(), {"--backup-now"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(FilesIn("cache"), ::testing::ElementsAre("notes_full_20260101_000000.zip"));
  bool stored = false;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "target")) {
    if (!e.is_regular_file()) continue;
    stored = stored || e.path().filename().string().ends_with(".zip.enc");
#ifndef _WIN32
    EXPECT_EQ(e.status().permissions() & fs::perms::all, fs::perms(0600)) << e.path();
#endif
  }
  EXPECT_TRUE(stored);
}

#ifndef _WIN32
// The names of files the dynamic loader mapped into a run, from its LD_DEBUG=files trace: those
// the program needs from the start and those loaded later (the desktop module, libcurl, and what
// they need).
std::vector<std::string> LoadedFiles(const std::string& trace) {
  std::vector<std::string> files;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("file=");
    if (at == std::string::npos || line.find("generating link map") == std::string::npos) continue;
    files.push_back(line.substr(at + 5, line.find(' ', at) - at - 5));
  }
  return files;
}

// Those of files whose names hold one of names.
std::vector<std::string> FilesNamed(const std::vector<std::string>& files,
                                    std::initializer_list<const char*> names) {
  std::vector<std::string> found;
  for (const auto& f : files) {
    for (const char* name : names) {
      if (f.find(name) != std::string::npos) found.push_back(f);
    }
  }
  return found;
}

// libcurl with the TLS, Kerberos and LDAP libraries beneath it, and the page's server library,
// which brings libssl and starts OpenSSL as it loads.
std::vector<std::string> HttpLibraries(const std::vector<std::string>& files) {
  return FilesNamed(files, {"libcurl", "libssl", "libcpp-httplib", "libgssapi", "libldap"});
}

// A mode that makes requests loads libcurl when it needs it: a backup to the fake S3 service
// stores its file. With a damaged library in its place the run fails and says which.
TEST(HttpLibraryTest, ABackupToAnObjectStoreLoadsLibcurlWhenItNeedsIt) {
  testfake::FakeS3Server s3;
  testutil::TempDir dir;
  fs::copy(fs::path(BRENNIX_EXAMPLE_DIR) / "sample", dir / "sample", fs::copy_options::recursive);
  testutil::WriteFile(
      dir / "config.yaml",
      "app:\n  data_dir: data\nbackup:\n  compress: true\n  encrypt: true\n  retry_count: 0\n"
      "  cache_dir: cache\nstorage:\n  mode: self\n  targets:\n"
      "    - {type: s3, bucket: bk, region: us-east-1, endpoint: \"" +
          s3.Endpoint() + "\", access_key: " + s3.options().access_key + ", secret_key: \"" +
          s3.options().secret_key +
          "\", priority: 1}\n"
          "source:\n  items:\n    - {type: file, name: sample, paths: [sample]}\n");
  const std::vector<std::string> args = {"--config", "config.yaml", "--backup-now"};

  auto program = StartProgram(dir.path(), args, {"LD_DEBUG=files"});
  Outcome o = FinishProgram(dir.path(), program);
  ASSERT_EQ(o.code, 0) << o.out;
  EXPECT_THAT(o.out, EndsWith("手动备份已完成\n"));
  EXPECT_THAT(LoadedFiles(o.err), testing::Contains(HasSubstr("libcurl.so.4")));
  std::vector<std::string> keys;
  for (const auto& r : s3.Requests("PutObject")) {
    EXPECT_EQ(r.auth_code, "") << r.key;
    keys.push_back(r.key);
  }
  EXPECT_THAT(keys, testing::Contains(EndsWith(".zip.enc")));

  const fs::path libs = dir / "libs";
  fs::create_directories(libs);
  testutil::WriteFile(libs / "libcurl.so.4", "not a library\n");
  s3.ClearRequests();
  program = StartProgram(dir.path(), args, {"LD_LIBRARY_PATH=" + libs.string()});
  o = FinishProgram(dir.path(), program);
  EXPECT_NE(o.code, 0);
  EXPECT_THAT(o.out + o.err,
              HasSubstr("load libcurl: " + (libs / "libcurl.so.4").string() + ": file too short"));
  EXPECT_THAT(s3.Requests(), IsEmpty());
}
#endif

#ifdef BRENNIX_DESKTOP_MODULE
std::vector<std::string> DesktopLibraries(const std::vector<std::string>& files) {
  return FilesNamed(files, {"libgtk-", "libgdk-", "libwebkit2gtk", "libjavascriptcoregtk",
                            "libayatana", "libnotify", "brennix-desktop"});
}

// The modes that show no window neither load nor need the desktop libraries: a machine without
// a display, or without those libraries' packages, runs them. The window mode loads them itself.
// Nor do they load the HTTP libraries before a request is made: mapping them cost a short run
// more than everything else it does.
TEST(DesktopModuleTest, OnlyTheWindowModeLoadsTheDesktopLibraries) {
  testutil::TempDir dir;
  const fs::path example = BRENNIX_EXAMPLE_DIR;
  fs::copy(example / "config.yaml", dir / "config.yaml");
  fs::copy(example / "sample", dir / "sample", fs::copy_options::recursive);

  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"--version"}, 0},
      {{"--help"}, 0},
      {{"--config", "config.yaml", "--diagnose"}, 0},
      {{"--config", "config.yaml", "--backup-now"}, 0},
      {{"--service"}, 1},  // not started by the service manager
  };
  for (const auto& c : cases) {
    const std::string label = base::Join(c.args, " ");
    auto program = StartProgram(dir.path(), c.args, {"LD_DEBUG=files"});
    Outcome o = FinishProgram(dir.path(), program);
    EXPECT_EQ(o.code, c.code) << label << ": " << o.out;
    auto files = LoadedFiles(o.err);
    EXPECT_THAT(files, testing::Contains(HasSubstr("libc.so"))) << label << ": no trace";
    EXPECT_THAT(DesktopLibraries(files), IsEmpty()) << label;
    EXPECT_THAT(HttpLibraries(files), IsEmpty()) << label;
  }

  // No mode: the window, which loads the module and its libraries before it finds no display.
  auto program = StartProgram(dir.path(), {}, {"LD_DEBUG=files"});
  Outcome o = FinishProgram(dir.path(), program);
  EXPECT_EQ(o.code, 1);
  const auto files = LoadedFiles(o.err);
  EXPECT_THAT(DesktopLibraries(files),
              testing::IsSupersetOf({HasSubstr("brennix-desktop.so"), HasSubstr("libwebkit2gtk"),
                                     HasSubstr("libgtk-3")}));
  // The page's server comes with the module.
  EXPECT_THAT(files, testing::Contains(HasSubstr("libcpp-httplib")));
  EXPECT_THAT(o.err, HasSubstr("GUI 运行失败: 无法打开图形显示"));
}

// Without the module beside it the window mode says what is missing; the command line runs on.
TEST(DesktopModuleTest, WithoutTheModuleTheWindowModeSaysSo) {
  testutil::TempDir dir;
  const fs::path alone = dir / "bin" / "brennix";
  fs::create_directories(alone.parent_path());
  fs::copy_file(BRENNIX_EXE, alone);

  testutil::ProgramOptions opts;
  opts.program = alone.string();
  opts.dir = dir.path().string();
  opts.unset = {"INVOCATION_ID"};
  opts.env = {"HOME=" + dir.path().string()};
  opts.out = dir / ".stdout";
  opts.err = dir / ".stderr";
  for (const auto& [args, code, err] :
       std::vector<std::tuple<std::vector<std::string>, int, std::string>>{
           {{},
            1,
            "GUI 运行失败: 桌面组件未安装（需要 " +
                (alone.parent_path() / "brennix-desktop.so").string()},
           {{"--version"}, 0, ""}}) {
    opts.args = args;
    auto program = testutil::StartedProgram::Start(opts);
    ASSERT_TRUE(program.started()) << program.error();
    Outcome o = FinishProgram(dir.path(), program);
    EXPECT_EQ(o.code, code) << base::Join(args, " ");
    if (err.empty()) {
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(o.out, "Brennix v1.0.61\n");
    } else {
      EXPECT_THAT(o.err, AllOf(StartsWith(err), HasSubstr("brennix-desktop.so: cannot open"),
                               EndsWith("\n")));
    }
  }
}
#endif

}  // namespace
}  // namespace brennix::cli
