/*
 * These tests check the command-line road to SQL Server in two halves. The first feeds tables of
 * input and expected result to the quoting, parsing, decoding and login functions, with no process
 * started. The second puts fake tools on the search path, describes their answers with
 * SetScenario, calls a runner, and then reads back from the transcript which arguments,
 * environment and statement the tool received. A FakeSQLTools object has to exist before
 * findSQLToolStatic is called, because the lookup searches the path anew, and the scenario has to
 * be set before the run that uses it.
 */
#include "internal/datasource/sqlserver/tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/platform/host.h"
#include "internal/platform/process.h"
#include "internal/testfake/fake_sql_tools.h"

namespace brennix::datasource::sqlserver {
namespace {

using nlohmann::json;
using testfake::FakeSQLTools;
using testfake::SQLRule;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- Pure functions ----

TEST(SQLQuoting, NamesAndTexts) {
  // One input drives both quoting functions, so a row shows where the rules for names and for
  // texts differ.
  struct Case {
    std::string in, identifier, literal;
  };
  // Each closing bracket is doubled on its own: "]]" becomes "]]]]" in the identifier and stays
  // "]]" in the literal, while two quotes become four in the literal and stay two in the
  // identifier. The "$(...)" row passes through both unchanged, as quoting does not deal with tool
  // variables; the "-x" switch of the runner does.
  const Case cases[] = {
      {"Sales", "[Sales]", "N'Sales'"},
      {"  odd]name ", "[odd]]name]", "N'  odd]name '"},  // identifiers are trimmed, texts not
      {"O'Brien", "[O'Brien]", "N'O''Brien'"},
      {"a]]b''c", "[a]]]]b''c]", "N'a]]b''''c'"},
      {"pay$(SQLCMDPASSWORD)", "[pay$(SQLCMDPASSWORD)]", "N'pay$(SQLCMDPASSWORD)'"},
      {"数据库", "[数据库]", "N'数据库'"},
      {"", "[]", "N''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteSQLIdentifier(c.in), c.identifier) << c.in;
    EXPECT_EQ(quoteSQLStringLiteral(c.in), c.literal) << c.in;
  }
}

TEST(SQLServerConn, Forms) {
  // An empty server stands for the local one, and it keeps the "." when a named instance follows,
  // giving ".\SQLEXPRESS".
  EXPECT_EQ(serverConn("", ""), ".");
  EXPECT_EQ(serverConn("db01", "MSSQLSERVER"), "db01");
  // The default instance is matched with exact case, so the lower-case spelling is appended like a
  // named instance.
  EXPECT_EQ(serverConn("db01", "mssqlserver"), "db01\\mssqlserver");
  EXPECT_EQ(serverConn("", "SQLEXPRESS"), ".\\SQLEXPRESS");
  EXPECT_EQ(serverConn(" db01", "X "), " db01\\X ");  // not trimmed
}

TEST(SQLLines, SplitAndTrim) {
  // Cutting at line feeds yields "a\r", "\r", "", "b" and "". The two empty pieces go, but the
  // lone "\r" is not empty and stays, so a caller has to trim a piece before testing it for
  // emptiness.
  EXPECT_THAT(splitLines("a\r\n\r\n\nb\n"), ElementsAre("a\r", "\r", "b"));
  EXPECT_THAT(splitLines(""), ElementsAre());
  EXPECT_EQ(trimSpace(" \t x y\r"), "x y");
  EXPECT_EQ(trimSpace("\vx\f"), "\vx\f");  // only blanks, tabs and carriage returns
}

TEST(SQLToolAuth, ChoosesLoginAndPasswordVariable) {
  struct Case {
    std::string tool, user, password;
    std::vector<std::string> args, env;
  };
  // The rows pin three rules: a password without a user is dropped, a user with outer blanks is
  // passed on with them, and an empty password adds no environment entry. The variable is chosen
  // by the whole file name after the last slash or backslash, so "osql-wrapper" counts as sqlcmd
  // although it starts with "osql".
  const Case cases[] = {
      {"sqlcmd", "", "pw", {}, {}},
      {"sqlcmd", " \t ", "pw", {}, {}},  // blanks only: Windows authentication
      {"sqlcmd", " sa ", "pw", {"-U", " sa "}, {"SQLCMDPASSWORD=pw"}},
      {"sqlcmd", "sa", "", {"-U", "sa"}, {}},
      {"C:\\Tools\\OSQL.EXE", "sa", "pw", {"-U", "sa"}, {"OSQLPASSWORD=pw"}},
      {"/opt/bin/Osql", "sa", "pw", {"-U", "sa"}, {"OSQLPASSWORD=pw"}},
      {"C:\\Tools\\sqlcmd.exe", "sa", "pw", {"-U", "sa"}, {"SQLCMDPASSWORD=pw"}},
      {"/opt/osql-wrapper", "sa", "pw", {"-U", "sa"}, {"SQLCMDPASSWORD=pw"}},
  };
  for (const auto& c : cases) {
    SQLToolAuth auth = sqlToolAuth(c.tool, c.user, c.password);
    EXPECT_EQ(auth.args, c.args) << c.tool << " user '" << c.user << "'";
    EXPECT_EQ(auth.env, c.env) << c.tool << " user '" << c.user << "'";
  }
}

TEST(SQLToolOutputError, Markers) {
  // "MSG 1" shows that case is ignored. Level 11 is the lowest severity that counts, and a plain
  // version number or blank text has to pass as success.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"  \r\n", false},
      {"15.0.2000.5\r\n", false},
      {"Msg 207, Level 16, State 1, Server X, Line 1\r\nInvalid column name 'x'.", true},
      {"MSG 1", true},
      {"msgdb\r\nmsg archive", true},  // a database whose name holds "msg " trips it too
      {"Level 11", true},
      {"Error: Level 17 resource", false},  // severities 17 and above are not markers
      {"消息 208，级别 16，状态 1", true},
      {"批处理正在异常终止", true},
      {"Incorrect syntax near 'x'", true},
      {"Cannot open database \"x\"", true},
      {"Access is denied.", true},
  };
  for (const auto& [text, failed] : cases) {
    Error err = sqlToolOutputError(text);
    EXPECT_EQ(static_cast<bool>(err), failed) << text;
  }
  // Trimming touches the outer ends alone; the line break between the message header and its text
  // is kept.
  EXPECT_EQ(sqlToolOutputError("\r\n Msg 50000, Level 16\r\nboom \r\n").message(),
            "Msg 50000, Level 16\r\nboom");
}

TEST(SQLToolOutputInt, LastValueAndPrompts) {
  // Padding and the row-count notice are passed over to reach the 0. "1> 2> 1" is not a decimal
  // integer, so it is read as a prompt line, and that form accepts just 0 or 1; this is why "1> 2>
  // 5" gives nothing although a plain "7" is fine.
  const std::pair<std::string, std::optional<int64_t>> last[] = {
      {"1\r\n", 1},
      {"           0\r\n\r\n(1 rows affected)\r\n", 0},
      {"1> 2> 1\r\n", 1},
      {"7\r\n-1\r\n", 7},  // a line beginning with "-" is skipped
      {"NULL\r\n", std::nullopt},
      {"(0 rows affected)", std::nullopt},
      {"1> 2> 5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : last) EXPECT_EQ(sqlToolOutputLastInt(text), want) << text;

  // The prompt fields are optional, so a bare "1" is accepted. A field needs digits before its
  // ">", which rules out "x>" and ">", and a result of 2 is out of range.
  EXPECT_EQ(sqlToolOutputPromptInt("1> 2> 3> 0"), 0);
  EXPECT_EQ(sqlToolOutputPromptInt("1"), 1);
  EXPECT_EQ(sqlToolOutputPromptInt("x> 1"), std::nullopt);
  EXPECT_EQ(sqlToolOutputPromptInt("1> 2"), std::nullopt);
  EXPECT_EQ(sqlToolOutputPromptInt("> 1"), std::nullopt);
}

TEST(SQLToolDecode, GBK) {
  const std::string gbk_text = "\xCF\xFB\xCF\xA2 208";  // "消息 208" in code page 936
  EXPECT_TRUE(isGBK(gbk_text));
  EXPECT_EQ(decodeGBK(gbk_text).value(), "消息 208");

  // 0x80 lies just below the 0x81 threshold, so the text is not taken for GBK and comes back byte
  // for byte.
  const std::string lone_80 = "a\x80z";
  EXPECT_FALSE(isGBK(lone_80));
  EXPECT_EQ(decodeGBK(lone_80).value(), lone_80);
  EXPECT_EQ(decodeGBK("plain").value(), "plain");

  // 0xCF opens a two-byte character whose second byte is absent. The strict decoder fails, while
  // decodeSQLToolOutput falls back to the raw bytes so that a caller still has something to show.
  const std::string broken = "ok \xCF";  // cut-off pair
  EXPECT_FALSE(decodeGBK(broken).has_value());
  EXPECT_EQ(decodeSQLToolOutput(broken), broken);
}

// ---- Through the runner and the fake tools ----

TEST(SQLToolLookup, PrefersSqlcmdThenOsqlThenBareName) {
  {
    // osql is listed first here, yet sqlcmd is found: preference decides, not the order of
    // installation. Each fake lives in its own block, so one set of tools is gone before the next
    // is made.
    FakeSQLTools tools({"osql", "sqlcmd"});
    EXPECT_EQ(findSQLToolStatic(), tools.ToolPath("sqlcmd"));
  }
  {
    FakeSQLTools tools({"osql"});
    EXPECT_EQ(findSQLToolStatic(), tools.ToolPath("osql"));
  }
  {
    // With no tool at all the bare name is returned, and the problem surfaces at the start of the
    // process. Nothing was collected by then, so the message ends right after "output: ".
    FakeSQLTools tools(std::vector<std::string>{});
    EXPECT_EQ(findSQLToolStatic(), "sqlcmd");
    SQLToolOutput r = execSQLTool(findSQLToolStatic(), ".", "", "", {"-Q", "SELECT 1"});
    ASSERT_TRUE(r.err);
    EXPECT_THAT(r.err.message(), ::testing::StartsWith("sqlcmd error: "));
    EXPECT_THAT(r.err.message(), ::testing::EndsWith("\noutput: "));
    // The cause stays reachable inside the wrapped error, so callers can test for a missing tool
    // without reading the message.
    EXPECT_TRUE(base::Is(r.err, platform::ErrNotFound));
  }
}

TEST(SQLToolRunner, SqlcmdCommandLineAndPassword) {
  FakeSQLTools tools({"sqlcmd"});
  // The rule's text occurs in the statement below, which is how the fake picks the row to print.
  tools.SetScenario({{"login", {{"user", "sa"}, {"password", "s3cret!"}}},
                     {"rules", {SQLRule("ProductVersion", {{"rows", {{"15.0.2000.5"}}}})}}});
  ASSERT_FALSE(platform::Setenv("SQLCMDPASSWORD", "stale-inherited"));  // the appended one wins
  std::string tool = findSQLToolStatic();

  auto v = queryFirstValue(tool, "db01\\SQLEXPRESS", "sa", "s3cret!",
                           "SET NOCOUNT ON; SELECT CONVERT(VARCHAR(128), "
                           "SERVERPROPERTY('ProductVersion'))");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(*v, "15.0.2000.5");

  auto calls = tools.Transcript();
  ASSERT_EQ(calls.size(), 1u);
  // The order is fixed: connection, per-call arguments, login, then the "-x" that RunSQLTool adds
  // for sqlcmd.
  EXPECT_EQ(calls[0]["argv"],
            json({"-S", "db01\\SQLEXPRESS", "-Q",
                  "SET NOCOUNT ON; SELECT CONVERT(VARCHAR(128), SERVERPROPERTY('ProductVersion'))",
                  "-h", "-1", "-U", "sa", "-x"}));
  // The child sees the password of this login and not the stale value set in the test's own
  // environment.
  EXPECT_EQ(calls[0]["env"]["SQLCMDPASSWORD"], "s3cret!");
  EXPECT_FALSE(calls[0]["env"].contains("OSQLPASSWORD"));
  EXPECT_TRUE(calls[0]["stdin_null"]);
  // Command lines can be read by other processes on many systems, so no argument may contain even
  // part of the password.
  for (const auto& arg : calls[0]["argv"])
    EXPECT_THAT(arg.get<std::string>(), Not(HasSubstr("s3cret")));

  // A wrong password is a login failure: non-zero exit, and the password stays out of the error.
  SQLToolOutput r = execSQLTool(tool, ".", "sa", "wrong-pw", {"-Q", "SELECT 1", "-h", "-1"});
  ASSERT_TRUE(r.err);
  // This error form carries the output untrimmed, with its final line break, unlike the "SQL
  // error" form checked further down.
  EXPECT_EQ(r.err.message(),
            testfake::kSqlcmdFile +
                " error: exit status 1\noutput: Sqlcmd: Error: Microsoft ODBC Driver 17 for SQL "
                "Server : Login failed for user 'sa'..\r\n");
  // The exit status survives the wrapping, so a caller can ask for the code instead of parsing the
  // text.
  const auto* exit = base::As<platform::ExitError>(r.err);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->code(), 1);
  EXPECT_THAT(r.output, HasSubstr("Login failed"));
}

TEST(SQLToolRunner, WindowsAuthenticationPassesNoLogin) {
  FakeSQLTools tools({"sqlcmd"});
  tools.SetScenario({{"login", {{"windows", true}}}, {"rules", {SQLRule("", {{"rows", {{1}}}})}}});
  // A user of two blanks selects Windows authentication, and the password given with it has to
  // vanish from both the arguments and the environment.
  auto v = querySQLText(findSQLToolStatic(), ".", "  ", "ignored-pw", "SELECT 1");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  auto calls = tools.Transcript();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], json({"-S", ".", "-Q", "SELECT 1", "-h", "-1", "-x"}));
  EXPECT_TRUE(calls[0]["env"].empty());
}

TEST(SQLToolRunner, OsqlGetsNeitherWNorX) {
  FakeSQLTools tools({"OSQL.EXE"});
  tools.SetScenario({{"login", {{"user", "sa"}, {"password", "pw"}}},
                     {"rules", {SQLRule("", {{"rows", {{"x|1"}}}})}}});
  // The list holds "-W" twice, first as the value of "-d" and later as a switch. Dropping both
  // would leave "-d" to take "-Q" as the database name.
  SQLToolOutput r = execSQLTool(tools.ToolPath("OSQL.EXE"), ".", "sa", "pw",
                                {"-d", "-W", "-Q", "SELECT 1", "-h", "-1", "-W", "-s", "|"});
  ASSERT_FALSE(r.err) << r.err.message();
  auto calls = tools.Transcript();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["tool"], "osql");
  // The database named "-W" is a value and stays; the switch -W goes.
  EXPECT_EQ(calls[0]["argv"],
            json({"-S", ".", "-d", "-W", "-Q", "SELECT 1", "-h", "-1", "-s", "|", "-U", "sa"}));
  // The upper-case file name is still recognised as osql, which reads its password from this
  // variable.
  EXPECT_EQ(calls[0]["env"]["OSQLPASSWORD"], "pw");
}

TEST(SQLToolRunner, StatementsReachTSQLUnaltered) {
  FakeSQLTools tools({"sqlcmd"});
  tools.SetScenario({{"login", {{"user", "sa"}, {"password", "hunter2"}}},
                     {"rules", {SQLRule("", {{"rows", {{0}}}})}}});
  // The statement mixes a variable that is set for the child, an unclosed "$(x" and the usual
  // PATH. The fake has to record it character for character.
  const std::string statement = "SELECT COUNT(1) FROM sys.databases WHERE name=" +
                                quoteSQLStringLiteral("a$(SQLCMDPASSWORD)b$(x") +
                                " OR name=N'$(PATH)'";
  auto text = querySQLText(findSQLToolStatic(), ".", "sa", "hunter2", statement);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_THAT(tools.Statements(), ElementsAre(statement));

  // Control: without -x the tool substitutes, which is the leak the runner guards against.
  platform::Command raw;
  // The command is built by hand because RunSQLTool would add "-x" and so hide the substitution.
  raw.program = tools.ToolPath("sqlcmd");
  raw.args = {"-S", ".", "-Q", "SELECT N'a$(SQLCMDPASSWORD)b'", "-U", "sa"};
  raw.env = {"SQLCMDPASSWORD=hunter2"};
  (void)platform::RunProcess(base::Context::Background(), raw);
  // The variable is replaced by its value: "a", "hunter2" and "b" run together.
  EXPECT_THAT(tools.Statements().back(), HasSubstr("ahunter2b"));
}

TEST(SQLToolRunner, ErrorsReportedOnStdoutWithExitZero) {
  FakeSQLTools tools({"sqlcmd"});
  // These rules make the tool report errors in its text while it exits with 0, so the exit status
  // alone cannot reveal them.
  tools.SetScenario(
      {{"rules",
        {SQLRule("bad_column",
                 {{"error", {{"number", 207}, {"text", "Invalid column name 'x'."}}}}),
         SQLRule("gbk_error",
                 {{"encoding", "gbk"},
                  {"error", {{"number", 208}, {"lang", "zh"}, {"text", "对象名 'x' 无效。"}}}}),
         SQLRule("chinese_rows", {{"encoding", "gbk"}, {"rows", {{"销售库"}}}})}}});
  std::string tool = findSQLToolStatic();

  SQLToolOutput r = execSQLTool(tool, ".", "", "", {"-Q", "SELECT bad_column", "-h", "-1"});
  ASSERT_TRUE(r.err);
  // The message holds the trimmed output after "SQL error", which tells a failure found in the
  // text from one found by exit status.
  EXPECT_EQ(r.err.message(),
            testfake::kSqlcmdFile +
                " SQL error: Msg 207, Level 16, State 1, Server FAKE, Line 1\r\nInvalid column "
                "name 'x'.");
  EXPECT_THAT(r.output, HasSubstr("Msg 207"));

  // The source runner leaves the judgement to its caller.
  auto text =
      ExecSourceSQL(base::Context::Background(), tool, ".", "windows", "", "", "SELECT bad_column");
  // The run counts as a success and the error text arrives as ordinary output, so callers of this
  // runner have to check it with sqlToolOutputError themselves.
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr("Invalid column name 'x'."));

  // GBK output is decoded, and the Chinese severity marker is recognised.
  r = execSQLTool(tool, ".", "", "", {"-Q", "SELECT gbk_error", "-h", "-1"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(),
            testfake::kSqlcmdFile +
                " SQL error: 消息 208，级别 16，状态 1，服务器 FAKE，第 1 行\r\n对象名 'x' 无效。");
  EXPECT_THAT(r.output, Not(HasSubstr("消息")));  // the raw bytes are GBK
  auto rows = querySQLText(tool, ".", "", "", "SET NOCOUNT ON; SELECT chinese_rows");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // The text is decoded but not trimmed; the line break stays for the parsers to remove.
  EXPECT_EQ(*rows, "销售库\r\n");
}

TEST(SQLToolRunner, FirstValueSkipsPaddingAndNotices) {
  FakeSQLTools tools({"sqlcmd"});
  // The four answers are a value padded to 128 columns, a right-aligned number, an empty result
  // set and a null.
  tools.SetScenario(
      {{"rules",
        {SQLRule("padded", {{"rows", {{"15.0.2000.5"}}}, {"widths", 128}}),
         SQLRule("right", {{"rows", {{42}}}, {"widths", 11}, {"align", {"r"}}}),
         SQLRule("none", {{"rows", json::array()}}), SQLRule("null", {{"rows", {{nullptr}}}})}}});
  std::string tool = findSQLToolStatic();
  EXPECT_EQ(queryFirstValue(tool, ".", "", "", "SELECT padded").value(), "15.0.2000.5");
  EXPECT_EQ(queryFirstValue(tool, ".", "", "", "SELECT right").value(), "42");
  // No rows is a success with an empty string, not an error, so callers have to test for ""
  // themselves.
  EXPECT_EQ(queryFirstValue(tool, ".", "", "", "SELECT none").value(), "");
  // A database null arrives as the four letters "NULL" and cannot be told from a text with that
  // content.
  EXPECT_EQ(queryFirstValue(tool, ".", "", "", "SELECT null").value(), "NULL");
}

TEST(SQLToolRunner, SourceRunnerLoginOnlyUnderSQLAuth) {
  FakeSQLTools tools({"sqlcmd"});
  tools.SetScenario({{"rules", {SQLRule("", {{"rows", {{"0x0000002A"}}}})}}});
  std::string tool = findSQLToolStatic();
  auto ctx = base::Context::Background();

  ASSERT_TRUE(ExecSourceSQL(ctx, tool, "db01", "sql", "sa", "pw", "SELECT 1").has_value());
  // The user and password are given here as well, but an auth of "windows" keeps them out of the
  // run.
  ASSERT_TRUE(ExecSourceSQL(ctx, tool, "db01", "windows", "sa", "pw", "SELECT 1").has_value());
  auto calls = tools.Transcript();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["argv"], json({"-S", "db01", "-Q", "SELECT 1", "-h", "-1", "-U", "sa", "-x"}));
  EXPECT_EQ(calls[0]["env"]["SQLCMDPASSWORD"], "pw");
  EXPECT_EQ(calls[1]["argv"], json({"-S", "db01", "-Q", "SELECT 1", "-h", "-1", "-x"}));
  EXPECT_TRUE(calls[1]["env"].empty());

  // Standard error is not part of the source runner's text; a non-zero exit fails.
  tools.SetScenario(
      {{"rules", {SQLRule("", {{"stdout", "partial\n"}, {"stderr", "noise\n"}, {"exit", 2}})}}});
  auto failed = ExecSourceSQL(ctx, tool, "db01", "windows", "", "", "SELECT 1");
  ASSERT_FALSE(failed.has_value());
  // The exact comparison also proves that "noise" from standard error is left out of the message.
  EXPECT_EQ(failed.error().message(),
            testfake::kSqlcmdFile + " error: exit status 2\noutput: partial\r\n");
}

TEST(SQLToolRunner, CancelEndsTheToolAndItsChildren) {
  FakeSQLTools tools({"sqlcmd"});
  // The file serves twice: its appearance tells the test that the tool is running, and its content
  // names the two processes to look for afterwards.
  const std::string pid_file = (tools.dir() / "pids").string();
  tools.SetScenario(
      {{"rules",
        {SQLRule("", {{"sleep_ms", 60000}, {"spawn_child", true}, {"pid_file", pid_file}})}}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Waits up to 1000 times 10 ms, about ten seconds, for the file. It then cancels in either case,
  // so the test does not sit through the tool's 60-second sleep.
  std::jthread canceller([&, cancel = cancel] {
    for (int i = 0; i < 1000 && !std::filesystem::exists(pid_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });

  auto start = std::chrono::steady_clock::now();
  auto text = ExecSourceSQL(ctx, findSQLToolStatic(), ".", "windows", "", "", "WAITFOR DELAY");
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();

  ASSERT_FALSE(text.has_value());
  EXPECT_THAT(text.error().message(), ::testing::StartsWith(testfake::kSqlcmdFile + " error: "));
  // Twenty seconds leaves room for the ten-second wait above and is still far below the 60-second
  // sleep, so passing shows that the cancel ended the run.
  EXPECT_LT(took, std::chrono::seconds(20));
  int64_t tool_pid = 0, child_pid = 0;
  // A number that cannot be read leaves 0, which the two assertions below reject.
  std::ifstream(pid_file) >> tool_pid >> child_pid;
  ASSERT_GT(tool_pid, 0);
  ASSERT_GT(child_pid, 0);
  bool gone = false;
  // A process may remain visible for a moment after the runner returns, so this polls for up to
  // two seconds. Both have to be gone: the child proves that the whole process group was ended,
  // not just the tool.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !platform::ProcessRunning(tool_pid) && !platform::ProcessRunning(child_pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace brennix::datasource::sqlserver
