#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/base/strings.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/service/service.h"
#include "internal/testutil/testutil.h"
#include "internal/updater/updater.h"
#include "pkg/hash/hash.h"

namespace brennix::updater {
namespace {

namespace fs = std::filesystem;

std::string HexSha256(const std::string& data) { return base::HexEncode(hash::Sha256(data)); }

#ifndef _WIN32  // permission bits are Linux's; Windows keeps access lists
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
#endif

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A release of the stand-in program told apart by its tag (appended bytes), in dir as
// release_name, applied as a verified update of exe; the release started again writes
// dir/<tag>.txt.
struct AppliedRelease {
  std::string data;
  Error err;
};
AppliedRelease ApplyStandInRelease(const fs::path& dir, const fs::path& exe, const std::string& tag,
                                   const std::string& release_name,
                                   const std::string& service_name) {
  const fs::path release = dir / release_name;
  fs::copy_file(testutil::BuildPath(UPDATE_STANDIN), release);
  { std::ofstream(release, std::ios::app | std::ios::binary) << "release " << tag; }
  AppliedRelease out{testutil::ReadFile(release), {}};
  UpdaterOptions o;
  o.temp_root = testutil::PathText(dir);
  o.executable_path = testutil::PathText(exe);
  o.restart_args = std::vector<std::string>{testutil::PathText(dir / (tag + ".txt"))};
  o.service_name = service_name;
  out.err = Updater::New("1.0.61", "", "", std::move(o))
                .ApplyVerified(testutil::PathText(release), HexSha256(out.data))
                .second;
  return out;
}

TEST(InstallHelpersTest, InstallerNamesAndWindowsForms) {
  struct Case {
    const char* path;
    bool installer;
  } cases[] = {
      {"/tmp/x/Brennix-SETUP-1.0.62.exe", true},
      {"C:\\dl\\brennix_Installer.msi", true},
      {"/tmp/setup/brennix.exe", false},
      {"/tmp/x/brennix-1.0.62.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isInstallerPackage(c.path), c.installer) << c.path;

  EXPECT_EQ(hardenStagedDirArgs("C:\\Temp\\brennix_update_staged", "S-1-5-21-1-2-3-1001"),
            (std::vector<std::string>{"C:\\Temp\\brennix_update_staged", "/inheritance:r",
                                      "/grant:r", "*S-1-5-21-1-2-3-1001:(OI)(CI)(F)",
                                      "*S-1-5-18:(OI)(CI)(F)", "*S-1-5-32-544:(OI)(CI)(F)"}));
  EXPECT_EQ(formatSID(1, 5, {21, 3623811015u, 3361044348u, 30300820u, 1013}),
            "S-1-5-21-3623811015-3361044348-30300820-1013");
  EXPECT_EQ(formatSID(1, 5, {18}), "S-1-5-18");
  EXPECT_EQ(formatSID(1, 0x123456789ABCull, {7}), "S-1-0x123456789ABC-7");
}

// A fake installed program: "app/brennix" (mode 0750) with a leftover backup, a downloaded
// release beside it, and recording stand-ins for the process start and the launcher.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app);
    testutil::WriteFile(exe, "old program");
    fs::permissions(exe, fs::perms(0750));
    testutil::WriteFile(exe.string() + ".bak", "leftover from an earlier update");
    fs::create_directories(dl);
  }

  Updater Make() {
    UpdaterOptions o;
    o.temp_root = temp_root.string();
    o.executable_path = exe.string();
    o.restart_args = std::vector<std::string>{"--silent"};
    o.start_process = [this](const std::string& program, const std::vector<std::string>& args) {
      started.push_back(program + " " + base::Join(args, " "));
      events.push_back("process " + testutil::ReadFile(exe));
      return start_error;
    };
    o.service.query = [this](const std::string& path) -> Result<service::Installed> {
      EXPECT_EQ(path, exe.string());
      if (query_error) return base::Fail(query_error);
      return service_found;
    };
    // Each call is logged with the program then under the executable's name.
    auto next = [](std::vector<Error>& errors) {
      Error err = errors.empty() ? Error() : errors.front();
      if (!errors.empty()) errors.erase(errors.begin());
      return err;
    };
    o.service.stop = [this, next] {
      events.push_back("stop " + testutil::ReadFile(exe));
      return next(stop_errors);
    };
    o.service.start = [this, next] {
      events.push_back("start " + testutil::ReadFile(exe));
      return next(start_errors);
    };
    o.start_installer = [this](const std::string& path) {
      launched.push_back(path);
      launched_data = testutil::ReadFile(path);
      return launch_error;
    };
    o.after_stage_copy = [this](const std::string& path) {
      if (tamper) testutil::WriteFile(path, "swapped");
    };
    return Updater::New("1.0.61", "", "", std::move(o));
  }

  std::string Download(const std::string& name, const std::string& data) {
    testutil::WriteFile(dl / name, data);
    return (dl / name).string();
  }

  testutil::TempDir tmp;
  fs::path app = tmp / "app";
  fs::path exe = app / "brennix";
  fs::path dl = tmp / "dl";
  fs::path temp_root = tmp.path();
  std::vector<std::string> started;
  std::vector<std::string> launched;
  std::string launched_data;
  Error start_error;
  Error launch_error;
  bool tamper = false;
  // The service as the fake manager shows it (none installed), its failures in order, and the
  // service and process starts seen.
  service::Installed service_found;
  Error query_error;
  std::vector<Error> stop_errors;
  std::vector<Error> start_errors;
  std::vector<std::string> events;
};

TEST_F(InstallTest, PlainRouteReplacesTheExecutableAndKeepsABackup) {
  const std::string file = Download("brennix-1.0.62.exe", "new program");
  auto [backup, err] = Make().ApplyVerified(file, base::ToUpper(HexSha256("new program")));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(backup, exe.string() + ".bak");
  EXPECT_EQ(testutil::ReadFile(exe), "new program");
#ifndef _WIN32
  EXPECT_EQ(ModeOf(exe), 0750u);
#endif
  EXPECT_EQ(testutil::ReadFile(backup), "old program");
  EXPECT_EQ(started, (std::vector<std::string>{exe.string() + " --silent"}));
  EXPECT_EQ(Names(app), (std::vector<std::string>{"brennix", "brennix.bak"}));
}

TEST_F(InstallTest, PlainRouteFailuresLeaveTheOldExecutable) {
  // The new program cannot be started: the old one is back under its name.
  start_error = Error::New("fork/exec brennix: exec format error");
  const std::string file = Download("brennix-1.0.62.exe", "new program");
  auto [backup, err] = Make().ApplyVerified(file, HexSha256("new program"));
  EXPECT_EQ(err.message(), "restart: fork/exec brennix: exec format error");
  EXPECT_EQ(backup, exe.string() + ".bak");
  EXPECT_EQ(testutil::ReadFile(exe), "old program");

  // The file changed after it was verified: refused before anything moves.
  started.clear();
  testutil::WriteFile(exe.string() + ".bak", "leftover");
  auto [backup2, err2] = Make().ApplyVerified(file, HexSha256("what was verified"));
  EXPECT_EQ(err2.message(), "暂存更新包校验失败，已拒绝执行");
  EXPECT_EQ(backup2, "");
  EXPECT_EQ(testutil::ReadFile(exe), "old program");
  EXPECT_EQ(testutil::ReadFile(exe.string() + ".bak"), "leftover");
  EXPECT_EQ(Names(app), (std::vector<std::string>{"brennix", "brennix.bak"}));
  EXPECT_TRUE(started.empty());

  // No digest at all proves nothing.
  for (const char* digest : {"", "  ", "abc"}) {
    auto [b, e] = Make().ApplyVerified(file, digest);
    EXPECT_EQ(e.message(), "拒绝安装：校验值格式无效") << digest;
  }
}

// A service running from the executable is stopped before its file is replaced and started on
// the new one, before the new program starts; every failure puts the old program back with the
// service running it again.
TEST_F(InstallTest, PlainRouteRestartsTheServiceOnTheNewExecutable) {
  const service::Installed running{true, true, true, 4242};
  const Error denied = Error::New("Access is denied.");
  const Error died = Error::New("service Brennix stopped at start (exit code 1)");
  struct Case {
    const char* name;
    service::Installed found;
    Error query_error;
    std::vector<Error> stop_errors;
    std::vector<Error> start_errors;
    Error process_error;
    std::string error;  // empty: the update succeeds
    std::vector<std::string> events;
  } cases[] = {
      {"not installed", {}, {}, {}, {}, {}, "", {"process new program"}},
      {"another program's", {true, false, true, 7}, {}, {}, {}, {}, "", {"process new program"}},
      {"stopped", {true, true, false, 0}, {}, {}, {}, {}, "", {"process new program"}},
      {"running",
       running,
       {},
       {},
       {},
       {},
       "",
       {"stop old program", "start new program", "process new program"}},
      {"query fails", running, denied, {}, {}, {}, "query service Brennix: Access is denied.", {}},
      {"stop refused",
       running,
       {},
       {denied},
       {},
       {},
       "stop service Brennix: Access is denied.",
       {"stop old program"}},
      {"new program fails as the service",
       running,
       {},
       {},
       {died},
       {},
       "start service Brennix: " + died.message(),
       {"stop old program", "start new program", "stop new program", "start old program"}},
      {"and the old one too",
       running,
       {},
       {},
       {died, died},
       {},
       "start service Brennix: " + died.message() + "; start service failed: " + died.message(),
       {"stop old program", "start new program", "stop new program", "start old program"}},
      {"the new program cannot start",
       running,
       {},
       {},
       {},
       Error::New("exec format error"),
       "restart: exec format error",
       {"stop old program", "start new program", "process new program", "stop new program",
        "start old program"}},
      {"the service is this process",
       {true, true, true, platform::CurrentProcessId()},
       {},
       {},
       {},
       {},
       "stop service Brennix: the update runs inside the service",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(exe, "old program");
    service_found = c.found;
    query_error = c.query_error;
    stop_errors = c.stop_errors;
    start_errors = c.start_errors;
    start_error = c.process_error;
    events.clear();
    const std::string file = Download("brennix-1.0.62.exe", "new program");
    auto [backup, err] = Make().ApplyVerified(file, HexSha256("new program"));
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(testutil::ReadFile(exe), c.error.empty() ? "new program" : "old program");
    const std::vector<std::string> kept = c.error.empty()
                                              ? std::vector<std::string>{"brennix", "brennix.bak"}
                                              : std::vector<std::string>{"brennix"};
    EXPECT_EQ(Names(app), kept);
  }
}

// A backup still in use (a process runs from it) cannot be deleted on Windows; the update goes on
// with it set aside, and a later update removes what was set aside.
TEST(InstallRealProcessTest, BackupStillRunningDoesNotBlockTheUpdate) {
  testutil::TempDir tmp;
  const fs::path standin = testutil::BuildPath(UPDATE_STANDIN);
  const std::string ext = standin.extension().string();
  const fs::path exe = tmp / ("brennix" + ext);
  const std::string bak = testutil::PathText(exe) + ".bak";
  fs::copy_file(standin, exe);
  fs::copy_file(standin, testutil::PathFromText(bak));
  const std::string held_marker = testutil::PathText(tmp / "held.txt");
  const std::string go = testutil::PathText(tmp / "go");
  platform::Command held;
  held.program = bak;
  held.args = {held_marker, "--wait", go};
  ASSERT_FALSE(platform::StartProcess(held));
  ASSERT_TRUE(
      testutil::Eventually([&] { return fs::exists(testutil::PathFromText(held_marker)); }));

  auto update = [&](const std::string& tag) {
    const auto [data, err] =
        ApplyStandInRelease(tmp.path(), exe, tag, "brennix-" + tag + ext, "BrennixUpdateTestNone");
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(testutil::ReadFile(exe) == data) << "the release is in place";
    EXPECT_TRUE(testutil::Eventually([&] { return fs::exists(tmp / (tag + ".txt")); }));
  };
  auto set_aside = [&] {
    std::vector<std::string> out;
    for (const auto& name : Names(tmp.path())) {
      if (base::HasPrefix(name, "brennix" + ext + ".bak.")) out.push_back(name);
    }
    return out;
  };

  update("1.0.62");
#ifdef _WIN32
  EXPECT_EQ(set_aside().size(), 1u) << "the held backup moved aside";
#endif
  testutil::WriteFile(testutil::PathFromText(go), "");  // the held program may end now
  ASSERT_TRUE(testutil::Eventually([&] {
    // The stand-in replaces its file whole; in between there is none to read.
    std::ifstream in(testutil::PathFromText(held_marker), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return base::HasSuffix(text, " ended");
  }));
  int attempt = 0;
  ASSERT_TRUE(testutil::Eventually([&] {
    // Its end is written just before the process ends: an update may still find it held.
    update("1.0.63-" + std::to_string(++attempt));
    return set_aside().empty();
  }));
}

// The real service manager (wine's under wine): the stand-in installed as a service runs the old
// file; after the update it runs the new one, and a second update is not blocked by the first
// one's backup.
TEST(InstallRealServiceTest, ServiceRunsTheNewExecutableAfterTheUpdate) {
#ifndef _WIN32
  GTEST_SKIP() << "needs systemd and root to install a service here; the stop and start sequence "
                  "is tested through the injected controller (InstallTest)";
#else
  static constexpr char kName[] = "BrennixUpdateTest";
  auto [word, status_err] = service::Status(kName);
  if (status_err && base::Is(status_err, base::ErrPermission)) {
    GTEST_SKIP() << "needs administrator rights";
  }
  ASSERT_FALSE(status_err) << status_err.message();
  if (word != "not_installed") (void)service::Remove(kName);  // left by an interrupted run
  struct Cleanup {
    ~Cleanup() { (void)service::Remove(kName); }
  } cleanup;

  testutil::TempDir tmp;
  const fs::path standin = testutil::BuildPath(UPDATE_STANDIN);
  const fs::path exe = tmp / "brennix.exe";
  fs::copy_file(standin, exe);
  const fs::path log = tmp / "service.txt";
  auto log_is = [&](const std::string& want) {
    return testutil::Eventually([&] { return fs::exists(log) && testutil::ReadFile(log) == want; });
  };
  ASSERT_FALSE(service::Install(kName, "d", "x", testutil::PathText(exe)));
  std::string want = "service size=" + std::to_string(fs::file_size(exe)) + "\n";
  ASSERT_TRUE(log_is(want)) << testutil::ReadFile(log);

  for (const std::string tag : {"1.0.62", "1.0.63"}) {
    const auto [data, err] =
        ApplyStandInRelease(tmp.path(), exe, tag, "brennix-" + tag + ".exe", kName);
    ASSERT_FALSE(err) << tag << ": " << err.message();
    want += "stopped\nservice size=" + std::to_string(data.size()) + "\n";
    EXPECT_TRUE(log_is(want)) << tag << ": " << testutil::ReadFile(log);
    EXPECT_EQ(service::Status(kName).first, "running");
  }
#endif
}

// The real thing: the program runs from its file while an installation renames that file to
// ".bak", puts the release in its place and starts it with the same arguments.
TEST(InstallRealProcessTest, RunningExecutableIsReplacedAndStartedAgain) {
  testutil::TempDir tmp;
  const fs::path standin = testutil::BuildPath(UPDATE_STANDIN);
  const std::string ext = standin.extension().string();  // ".exe" on Windows
  const fs::path exe = tmp / ("brennix" + ext);
  fs::copy_file(standin, exe);
  fs::create_directories(tmp / "dl");
  const fs::path release = tmp / "dl" / ("brennix-1.0.62" + ext);
  fs::copy_file(standin, release);
  // A different file that still runs: data after the end of a program is never read.
  { std::ofstream(release, std::ios::app | std::ios::binary) << "release 1.0.62"; }
  const std::string release_data = testutil::ReadFile(release);
  const std::string old_data = testutil::ReadFile(exe);

  const std::string old_marker = testutil::PathText(tmp / "old.txt");
  const std::string go = testutil::PathText(tmp / "go");
  platform::Command old_run;
  old_run.program = testutil::PathText(exe);
  old_run.args = {old_marker, "--wait", go};
  ASSERT_FALSE(platform::StartProcess(old_run));
  ASSERT_TRUE(testutil::Eventually([&] { return fs::exists(testutil::PathFromText(old_marker)); }));

  const std::string new_marker = testutil::PathText(tmp / "new.txt");
  UpdaterOptions o;
  o.temp_root = tmp.str();
  o.executable_path = testutil::PathText(exe);
  o.restart_args = std::vector<std::string>{new_marker, "--silent"};
  auto updater = Updater::New("1.0.61", "", "", std::move(o));
  auto [backup, err] = updater.ApplyVerified(testutil::PathText(release), HexSha256(release_data));
  testutil::WriteFile(testutil::PathFromText(go), "");  // the old program may end now
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(backup, testutil::PathText(exe) + ".bak");
  EXPECT_EQ(testutil::ReadFile(testutil::PathFromText(backup)), old_data);
  EXPECT_EQ(testutil::ReadFile(exe), release_data);
  ASSERT_TRUE(testutil::Eventually([&] { return fs::exists(testutil::PathFromText(new_marker)); }));
  EXPECT_EQ(testutil::ReadFile(testutil::PathFromText(new_marker)), "started --silent restarted=1");
  // The old program ends before its folder goes.
  const std::string old_ended = "started --wait " + go + " restarted= ended";
  EXPECT_TRUE(testutil::Eventually(
      [&] { return testutil::ReadFile(testutil::PathFromText(old_marker)) == old_ended; }));
}

TEST_F(InstallTest, PlainRouteAcrossFileSystems) {
  const fs::path shm = "/dev/shm";
  struct stat a {
  }, b{};
  if (::stat(testutil::PathText(shm).c_str(), &a) != 0 ||
      ::stat(testutil::PathText(app).c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system beside the temp folder";
  }
  testutil::TempDir shm_dir_owner;  // only for a unique name
  const fs::path file = shm / ("brennix-test-" + shm_dir_owner.path().filename().string());
  testutil::WriteFile(file, "new program");
  auto [backup, err] = Make().ApplyVerified(file.string(), HexSha256("new program"));
  fs::remove(file);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(testutil::ReadFile(exe), "new program");
}

TEST_F(InstallTest, InstallerIsStagedCheckedAndLaunched) {
  const std::string file = Download("Brennix-Setup-1.0.62.exe", "installer");
  auto [backup, err] = Make().ApplyVerified(file, HexSha256("installer"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(backup, "");
  ASSERT_EQ(launched.size(), 1u);
  const fs::path staged_dir = temp_root / "brennix_update_staged";
  EXPECT_EQ(fs::path(launched[0]).parent_path(), staged_dir);
  EXPECT_TRUE(base::HasPrefix(fs::path(launched[0]).filename().string(), "brennix-update-"));
  EXPECT_EQ(fs::path(launched[0]).extension(), ".exe");
  EXPECT_EQ(launched_data, "installer");
#ifndef _WIN32
  EXPECT_EQ(ModeOf(staged_dir), 0700u);
#endif
  EXPECT_FALSE(fs::exists(file)) << "the download is gone once staged";
  EXPECT_TRUE(fs::exists(launched[0])) << "the staged copy is left for the installer";
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(testutil::ReadFile(exe), "old program");
}

TEST_F(InstallTest, InstallerRefusals) {
  const fs::path staged_dir = temp_root / "brennix_update_staged";
  // The launcher fails: the staged copy is deleted.
  launch_error = Error::New("pkexec: Not authorized");
  std::string file = Download("setup.exe", "installer");
  auto [b1, e1] = Make().ApplyVerified(file, HexSha256("installer"));
  EXPECT_EQ(e1.message(), "start installer: pkexec: Not authorized");
  EXPECT_TRUE(Names(staged_dir).empty());

  // The staged copy is altered before its second check: deleted, never launched.
  launch_error = Error();
  launched.clear();
  tamper = true;
  file = Download("setup.exe", "installer");
  auto [b2, e2] = Make().ApplyVerified(file, HexSha256("installer"));
  EXPECT_EQ(e2.message(), "暂存更新包校验失败，已拒绝执行");
  EXPECT_TRUE(Names(staged_dir).empty());
  EXPECT_TRUE(launched.empty());

  // The download changed since it was verified.
  tamper = false;
  auto [b3, e3] = Make().ApplyVerified(file, HexSha256("verified installer"));
  EXPECT_EQ(e3.message(), "更新包在安装前被修改，已拒绝执行（期望 " +
                              HexSha256("verified installer") + "，实际 " + HexSha256("installer") +
                              "）");

  // An empty digest does not start the installer unchecked.
  auto [b4, e4] = Make().ApplyVerified(file, "");
  EXPECT_EQ(e4.message(), "拒绝安装：校验值格式无效");
  EXPECT_TRUE(launched.empty());

#ifndef _WIN32
  // A staging folder left open to others is tightened before use.
  fs::permissions(staged_dir, fs::perms::all);
  auto [b5, e5] = Make().ApplyVerified(file, HexSha256("installer"));
  EXPECT_FALSE(e5) << e5.message();
  EXPECT_EQ(ModeOf(staged_dir), 0700u);
#endif
}

TEST_F(InstallTest, ForeignStagingFolderRefused) {
#ifdef _WIN32
  BRENNIX_SKIP_ON_WINDOWS("owners as user numbers; Windows gives the folder an access list");
#else
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  const fs::path staged_dir = temp_root / "brennix_update_staged";
  fs::create_directory(staged_dir);
  ASSERT_EQ(::chown(staged_dir.c_str(), 65534, 65534), 0);
  const std::string file = Download("setup.exe", "installer");
  auto [backup, err] = Make().ApplyVerified(file, HexSha256("installer"));
  EXPECT_TRUE(base::HasPrefix(err.message(), "收紧更新包暂存目录权限失败: ")) << err.message();
  EXPECT_TRUE(launched.empty());
  EXPECT_TRUE(fs::exists(file));
#endif
}

}  // namespace
}  // namespace brennix::updater
