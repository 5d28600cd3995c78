/*
 * Checks the command builders and output parsers purely on values, so no tool runs and no machine
 * setting changes. Builders are compared with complete argument lists, parsers with sample outputs
 * written into the tests. The table-driven tests name the current case through SCOPED_TRACE, so a
 * failure inside a loop can be traced to its entry.
 */
#include "internal/platform/wintools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace brennix::platform {
namespace {

using ::testing::ElementsAreArray;

// Puts the program in front of its arguments, so that one comparison covers both.
std::vector<std::string> Argv(const Command& cmd) {
  std::vector<std::string> out = {cmd.program};
  out.insert(out.end(), cmd.args.begin(), cmd.args.end());
  return out;
}

// Each expected list also fixes where one argument ends and the next begins: "binPath=" and its
// value are two elements, while the quoted program and its switch are one.
TEST(WinToolsTest, CommandLines) {
  // The space in the folder name makes the quoting of the command lines matter.
  const std::string exe = "C:\\Program Files\\Brennix\\brennix.exe";
  // Written out instead of taken from kRunKey, so that an accidental change of the constant fails
  // the reg cases.
  const std::string run = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  struct Case {
    const char* name;
    Command cmd;
    std::vector<std::string> argv;
  } cases[] = {
      {"whoami", WhoamiUserCommand(), {"whoami", "/user", "/fo", "csv", "/nh"}},
      {"icacls file",
       IcaclsProtectCommand("C:\\app\\config.yaml", "*S-1-5-21-1-2-3-1001", false),
       {"icacls", "C:\\app\\config.yaml", "/inheritance:r", "/grant:r", "*S-1-5-21-1-2-3-1001:(F)",
        "/grant:r", "*S-1-5-18:(F)", "/grant:r", "*S-1-5-32-544:(F)"}},
      {"icacls directory",
       IcaclsProtectCommand("C:\\app\\data", "admin", true),
       {"icacls", "C:\\app\\data", "/inheritance:r", "/grant:r", "admin:(OI)(CI)(F)", "/grant:r",
        "*S-1-5-18:(OI)(CI)(F)", "/grant:r", "*S-1-5-32-544:(OI)(CI)(F)", "/grant:r",
        "*S-1-5-32-545:(OI)(CI)(RX)"}},
      {"sc create",
       ScCreateCommand("Brennix", exe, "Brennix 数据库备份防护工具"),
       {"sc", "create", "Brennix",
        "binPath=", "\"C:\\Program Files\\Brennix\\brennix.exe\" --service", "start=", "auto",
        "DisplayName=", "Brennix 数据库备份防护工具"}},
      {"sc description",
       ScDescriptionCommand("Brennix", "数据备份防护工具 - 自动备份与安全监控服务"),
       {"sc", "description", "Brennix", "数据备份防护工具 - 自动备份与安全监控服务"}},
      {"sc failure",
       ScFailureCommand("Brennix"),
       {"sc", "failure", "Brennix", "reset=", "86400",
        "actions=", "restart/5000/restart/10000/restart/30000"}},
      {"sc stop", ScStopCommand("Brennix"), {"sc", "stop", "Brennix"}},
      {"sc delete", ScDeleteCommand("Brennix"), {"sc", "delete", "Brennix"}},
      {"sc query", ScQueryCommand("Brennix"), {"sc", "query", "Brennix"}},
      {"reg add",
       RegAddRunCommand("Brennix", exe),
       {"reg", "add", run, "/v", "Brennix", "/t", "REG_SZ", "/d",
        "\"C:\\Program Files\\Brennix\\brennix.exe\" --silent", "/f"}},
      {"reg delete", RegDeleteRunCommand("Brennix"), {"reg", "delete", run, "/v", "Brennix", "/f"}},
      {"reg query", RegQueryRunCommand("Brennix"), {"reg", "query", run, "/v", "Brennix"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Length, order and content must all match; a missing, extra or swapped argument fails the
    // case.
    EXPECT_THAT(Argv(c.cmd), ElementsAreArray(c.argv));
  }
  // whoami's SID is read from standard output alone; the failure texts of the others carry both
  // streams.
  EXPECT_FALSE(WhoamiUserCommand().combine_output);
  // Stands for the builders that return CombinedTool's result unchanged; the values passed do not
  // affect the flag.
  EXPECT_TRUE(ScCreateCommand("a", "b", "c").combine_output);
}

TEST(WinToolsTest, WhoamiSid) {
  // The second case joins three edge cases: a blank line before the record, a comma inside a
  // quoted field, and spaces around the SID that must be trimmed. The last three give no SID for
  // different reasons: an empty second field, a record with one field, and no output at all.
  struct Case {
    const char* output;
    std::optional<std::string> sid;
  } cases[] = {
      {"\"desktop-7h2\\admin\",\"S-1-5-21-3623811015-3361044348-30300820-1013\"\r\n",
       "*S-1-5-21-3623811015-3361044348-30300820-1013"},
      {"\r\n\"corp\\a,b\",\" S-1-5-21-1-2-3-500 \"\r\n", "*S-1-5-21-1-2-3-500"},
      {"\"desktop\\admin\",\"\"\r\n", std::nullopt},
      {"\"desktop\\admin\"\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // Comparing optionals keeps "no SID" apart from an empty string, so a parser returning "" or a
    // bare "*" would fail the last three cases.
    EXPECT_EQ(ParseWhoamiUserSid(c.output), c.sid);
  }
}

TEST(WinToolsTest, ScQueryRunning) {
  // The state word sits between a number and trailing padding, with more lines after it, so the
  // parser has to find it in the middle of the text.
  const std::string running =
      "\r\nSERVICE_NAME: Brennix \r\n        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
      "        STATE              : 4  RUNNING \r\n"
      "                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\r\n";
  // The service and type lines are the same as above, so the differing result has to come from the
  // state part.
  const std::string stopped =
      "\r\nSERVICE_NAME: Brennix \r\n        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
      "        STATE              : 1  STOPPED \r\n";
  EXPECT_TRUE(ScQueryShowsRunning(running));
  EXPECT_FALSE(ScQueryShowsRunning(stopped));
}

}  // namespace
}  // namespace brennix::platform
