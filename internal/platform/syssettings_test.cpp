// The Linux way of the machine settings (file modes, units, autostart entries, the program's
// group). Windows changes them with its own tools, tested with selfprotect's operations and as
// command lines in wintools_test.cpp.
#include "internal/platform/syssettings.h"

#if !defined(_WIN32)

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "internal/testutil/system_seams.h"
#include "internal/testutil/testutil.h"

namespace brennix::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Gives each test a fresh temporary folder and seams that record tool calls, ownership changes and
// sleeps instead of carrying them out. A test may first put a canned result in answers_, then
// calls an operation and compares calls_ with the expected commands in order. An Error tests true
// when it holds a failure, so ASSERT_FALSE around an operation means that it succeeded.
class SeamsTest : public ::testing::Test {
 protected:
  static fs::perms Perms(const fs::path& p) { return fs::status(p).permissions(); }

  testutil::TempDir dir_;
  // Has to be declared after dir_, whose path initialises it; the two references below bind into
  // it and so come after it.
  testutil::RecordingSystemSeams seams_{dir_.str()};
  std::vector<std::string>& calls_ = seams_.calls;
  // Keyed by the bare tool name, so one entry answers every call of that tool, whatever its
  // arguments.
  std::map<std::string, ProcessResult>& answers_ = seams_.answers;
};

TEST_F(SeamsTest, RestrictAccessModes) {
  testutil::WriteFileWithMode(dir_ / "config.yaml", "x", fs::perms(0644));
  ASSERT_FALSE(RestrictAccess((dir_ / "config.yaml").string(), false));
  EXPECT_EQ(Perms(dir_ / "config.yaml"), fs::perms(0600));

  fs::create_directories(dir_ / "data");
  // Without the set-group-id bit, group write goes too: 0777 becomes 0755.
  fs::permissions(dir_ / "data", fs::perms(0777));
  ASSERT_FALSE(RestrictAccess((dir_ / "data").string(), true));
  EXPECT_EQ(Perms(dir_ / "data"), fs::perms(0755));

  // The program group's write and set-group-id bits stay.
  ASSERT_EQ(::chmod((dir_ / "data").c_str(), 02777), 0);
  ASSERT_FALSE(RestrictAccess((dir_ / "data").string(), true));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "data").c_str(), &st), 0);
  // Starting from 02777 only the write bit for others is dropped: 0755 plus the kept 02000 and
  // 0020 gives 02775.
  EXPECT_EQ(st.st_mode & 07777, 02775u);
}

TEST_F(SeamsTest, AutoStartEntry) {
  // The path holds each character that needs care in an Exec line. Two escapings stack: quoting
  // puts a backslash before the quote, the dollar and the backslash, then the desktop file's
  // string rule doubles every backslash. So one backslash ends up as four, and a dollar gets two
  // in front. The percent sign is doubled instead, as a single one would start a field code.
  const std::string exe = "/opt/My Apps/bren\"nix$1%\\x";
  EXPECT_EQ(AutoStartEntryText("Brennix", exe),
            "[Desktop Entry]\nType=Application\nName=Brennix\n"
            "Exec=\"/opt/My Apps/bren\\\\\"nix\\\\$1%%\\\\\\\\x\" --silent\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");

  const fs::path entry = dir_ / "autostart" / "Brennix.desktop";
  EXPECT_FALSE(AutoStartEntryExists("Brennix"));
  // The second round writes over an existing entry, which must succeed and leave the same text and
  // mode.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(WriteAutoStartEntry("Brennix", "/opt/My Apps/brennix"));
    EXPECT_TRUE(AutoStartEntryExists("Brennix"));
    EXPECT_THAT(testutil::ReadFile(entry), HasSubstr("Exec=\"/opt/My Apps/brennix\" --silent\n"));
    EXPECT_EQ(Perms(entry), fs::perms(0644));
  }
  // The second round removes an entry that is already gone, which counts as success.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(RemoveAutoStartEntry("Brennix"));
    EXPECT_FALSE(AutoStartEntryExists("Brennix"));
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "autostart")) << "no temporary file left";
}

TEST_F(SeamsTest, AutoStartFolderFromTheEnvironment) {
  // Drops the fixture's autostart folder, since a folder set there would keep the environment from
  // being consulted.
  SetSystemSeams({});
  // Environment variables belong to the whole process, so they are put back at the end; nullopt
  // marks one that was unset, as opposed to empty. The checks in between are EXPECTs because a
  // failing ASSERT would return before the restore.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"XDG_CONFIG_HOME", "HOME"}) {
    const char* v = ::getenv(name);
    saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  ::setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  EXPECT_EQ(AutoStartEntryPath("Brennix"),
            (dir_ / "cfg" / "autostart" / "Brennix.desktop").string());
  // A relative XDG_CONFIG_HOME does not count.
  ::setenv("XDG_CONFIG_HOME", "cfg", 1);
  EXPECT_EQ(AutoStartEntryPath("Brennix"),
            (dir_ / "home" / ".config" / "autostart" / "Brennix.desktop").string());
  // Without a home there is no folder, rather than one relative to the working directory.
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(AutoStartEntryPath("Brennix").has_value());
  EXPECT_TRUE(WriteAutoStartEntry("Brennix", "/bin/true"));
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

TEST_F(SeamsTest, NamesThatLeaveTheFolderAreRefused) {
  // ".." consists of permitted characters only, so a check of the character set alone would let it
  // through. "unit@1" has the form of a template instance.
  for (const char* name : {"", "..", "a/b", "x y", "a\nb", "unit@1"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ServiceUnitPath(name).has_value());
    EXPECT_TRUE(WriteAutoStartEntry(name, "/bin/true"));
    EXPECT_FALSE(QueryService(name).has_value());
  }
  // The names are refused before any command is run, not by systemctl.
  EXPECT_THAT(calls_, IsEmpty());
}

TEST_F(SeamsTest, UnitText) {
  // The percent sign in the path is doubled in ExecStart because systemd expands specifiers there.
  ServiceUnit unit{"Brennix", "/opt/My Apps/bren%nix", "Brennix 数据库备份防护工具", "说明", 5};
  auto text = ServiceUnitText(unit);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "[Unit]\nDescription=Brennix 数据库备份防护工具 - 说明\n"
            "After=network-online.target\nWants=network-online.target\n\n"
            "[Service]\nType=simple\nExecStart=\"/opt/My Apps/bren%%nix\" --service\n"
            "WorkingDirectory=/opt/My Apps\nRestart=on-failure\nRestartSec=5\n\n"
            "[Install]\nWantedBy=multi-user.target\n");
  // Zero leaves the RestartSec line out altogether, rather than writing a delay of 0.
  unit.restart_sec = 0;
  // Inside the quotes, the quote and the backslash get a backslash, while the dollar is doubled to
  // stop systemd from expanding a variable.
  unit.exe = "/opt/a\"b\\c$d";
  text = ServiceUnitText(unit);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr("ExecStart=\"/opt/a\\\"b\\\\c$$d\" --service\n"));
  EXPECT_THAT(*text, Not(HasSubstr("RestartSec")));
  // A line break would turn the rest of the path into a directive of its own, so the text is
  // refused instead of escaped.
  unit.exe = "/opt/a\nExecStartPre=/bin/evil";
  EXPECT_FALSE(ServiceUnitText(unit).has_value());
}

TEST_F(SeamsTest, RegisterAndUnregister) {
  ServiceUnit unit{"Brennix", "/opt/brennix/brennix", "Brennix", "d", 5};
  ASSERT_FALSE(RegisterService(unit));
  const fs::path file = dir_ / "units" / "Brennix.service";
  EXPECT_TRUE(ServiceUnitExists("Brennix"));
  EXPECT_EQ(Perms(file), fs::perms(0644));
  // The reload comes first so that systemd knows the new unit file when it is enabled. No start is
  // among the calls.
  EXPECT_THAT(calls_, ElementsAre("systemctl daemon-reload", "systemctl enable Brennix.service"));

  calls_.clear();
  ASSERT_FALSE(StartService("Brennix"));
  EXPECT_THAT(calls_, ElementsAre("systemctl start Brennix.service"));

  calls_.clear();
  ASSERT_FALSE(UnregisterService("Brennix"));
  EXPECT_FALSE(fs::exists(file));
  // The pause is recorded in milliseconds, so the test doesn't wait the two seconds.
  EXPECT_THAT(calls_, ElementsAre("systemctl stop Brennix.service", "sleep 2000",
                                  "systemctl disable Brennix.service", "systemctl daemon-reload"));
  // Nothing left to remove.
  EXPECT_TRUE(UnregisterService("Brennix"));

  // A failing systemctl comes back with its output.
  answers_["systemctl"] = ProcessResult{"Failed to enable unit: Access denied\n",
                                        base::Error::Make<ExitError>(1, 0, false)};
  ToolFailure failure;
  base::Error err = RegisterService(unit, &failure);
  EXPECT_EQ(err.message(), "exit status 1");
  // The line break that ended the tool's output is trimmed.
  EXPECT_EQ(failure.output, "Failed to enable unit: Access denied");
}

// The cases cover both orders of the two properties. A unit that is not found also reports itself
// inactive, so the load state has to be looked at before the active state, or it would read as
// "stopped".
TEST_F(SeamsTest, SystemctlShow) {
  struct Case {
    const char* output;
    const char* word;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\n", "running"},
      {"ActiveState=inactive\nLoadState=loaded\n", "stopped"},
      {"LoadState=loaded\nActiveState=failed\n", "stopped"},
      {"LoadState=loaded\nActiveState=activating\n", "other"},
      {"LoadState=loaded\nActiveState=deactivating\n", "other"},
      {"LoadState=not-found\nActiveState=inactive\n", "not_installed"},
      {"", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(ServiceStateWord(ParseSystemctlShow(c.output)), c.word);
  }
  answers_["systemctl"] = ProcessResult{"LoadState=loaded\nActiveState=active\n", {}};
  auto state = QueryService("Brennix");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->active_state, "active");
  EXPECT_THAT(calls_, ElementsAre("systemctl show -p LoadState -p ActiveState Brennix.service"));
  // The output is parsed as Key=Value lines, so the command doesn't ask for combined output.
  EXPECT_FALSE(SystemctlShowCommand("Brennix").combine_output);
}

TEST_F(SeamsTest, ProgramGroup) {
  testutil::WriteFileWithMode(dir_ / "machine.key", "k", fs::perms(0640));
  fs::create_directories(dir_ / "app");
  // The group exists already: groupadd's status 9 is fine.
  answers_["groupadd"] = ProcessResult{"groupadd: group 'brennix' already exists\n",
                                       base::Error::Make<ExitError>(9, 0, false)};
  // The key comes before the folder, and the recorded group changes keep that order.
  ASSERT_FALSE(ShareWithProgramGroup({(dir_ / "machine.key").string(), (dir_ / "app").string()}));
  EXPECT_THAT(calls_, ElementsAre("groupadd --system brennix",
                                  "chgrp brennix " + (dir_ / "machine.key").string(),
                                  "chgrp brennix " + (dir_ / "app").string()));
  EXPECT_EQ(Perms(dir_ / "machine.key"), fs::perms(0640));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "app").c_str(), &st), 0);
  // The folder gains group write and set-group-id: 0755 with 0020 and 02000 is 02775.
  EXPECT_EQ(st.st_mode & 07777, 02775u);

  answers_["groupadd"] =
      ProcessResult{"groupadd: Permission denied.\n", base::Error::Make<ExitError>(10, 0, false)};
  // With no paths, groupadd still runs, so its status 10 is what fails here; unlike 9, it is
  // passed on with the tool's name and trimmed output.
  base::Error err = ShareWithProgramGroup({});
  EXPECT_EQ(err.message(), "groupadd: exit status 10, output: groupadd: Permission denied.");
  EXPECT_THAT(ProgramGroupHint(), HasSubstr("usermod -aG brennix"));
}

}  // namespace
}  // namespace brennix::platform

#endif  // !_WIN32
