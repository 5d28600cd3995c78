/*
 * Runs the verification against a fake of the SQL tools whose rules tie a pattern in the statement
 * to the output and exit code it answers with. Those answers steer the state, object, consistency
 * and key table checks in turn, and the tests compare statuses, verdict, blocking reasons, command
 * lines and JSON. The fake clock stands still during a run, so times are exact and durations are
 * 0. The last test calls the assessments and output readers directly, without a tool.
 */
#include "internal/datasource/sqlserver/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testfake/fake_sql_tools.h"

namespace brennix::datasource::sqlserver {
namespace {

using nlohmann::json;
using testfake::FakeSQLTools;
using testfake::SQLError;
using testfake::SQLRows;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using std::chrono::milliseconds;

// The expected reports carry this time with the offset +08:00, so the local zone has to be eight
// hours ahead of UTC.
base::Time Now() { return base::LocalDate(2024, 5, 6, 7, 8, 9); }

// These are regular expressions, hence the escaped dots. Each must fit the text of just one kind
// of statement, or a rule would answer the wrong check.
constexpr const char* kState = "FROM sys\\.databases WHERE name = ";
constexpr const char* kObjects = "FROM sys\\.tables";
constexpr const char* kDBCC = "DBCC CHECKDB";

// One row of one column.
json Rows(const std::string& match, const std::string& line) { return SQLRows(match, {{line}}); }

// Keeps the order of the run, so a check that is missing, added or moved fails the comparison as
// surely as a wrong status.
std::vector<std::string> Statuses(const VerifyReport& r) {
  std::vector<std::string> out;
  for (const auto& c : r.Checks) out.push_back(c.Name + ":" + c.Status);
  return out;
}

// Timeout stays zero, so runs with these options pass no time limit to the tool.
VerifyOptions Opts(bool physical_only, bool skip_dbcc, std::vector<TableExpect> tables = {}) {
  VerifyOptions o;
  o.PhysicalOnly = physical_only;
  o.SkipDBCC = skip_dbcc;
  o.KeyTables = std::move(tables);
  return o;
}

VerifyTarget Orders() { return {"db01", "Sales", "", "", "Orders"}; }

TEST(VerifyTargetName, DisplayAndTimeout) {
  EXPECT_EQ((VerifyTarget{"", "MSSQLSERVER", "", "", "Orders"}).DisplayName(), "./Orders");
  EXPECT_EQ((VerifyTarget{" db01 ", " Sales ", "", "", " Orders "}).DisplayName(),
            "db01\\Sales/Orders");
  // The default instance name is dropped whatever its case, and the slash stays even with no
  // database name.
  EXPECT_EQ((VerifyTarget{"db01", "mssqlserver", "", "", ""}).DisplayName(), "db01/");
  RestoreRequest req = VerifyTarget{"s", "i", "u", "p", "d"}.asRestoreRequest();
  // Each field holds a different letter, so two fields swapped in the conversion would change the
  // joined text.
  EXPECT_EQ(req.Server + req.Instance + req.User + req.Password + req.Database, "siupd");

  // Halves round up: 1400 ms gives 1 and 1500 ms gives 2. 200 ms would round to 0 and is raised to
  // 1, while zero and negative durations yield no arguments.
  const std::pair<base::Duration, std::vector<std::string>> timeouts[] = {
      {milliseconds(1400), {"-t", "1"}}, {milliseconds(1600), {"-t", "2"}},
      {milliseconds(1500), {"-t", "2"}}, {milliseconds(200), {"-t", "1"}},
      {base::Duration::zero(), {}},      {milliseconds(-5), {}},
  };
  for (const auto& [timeout, want] : timeouts) {
    EXPECT_THAT(verifyTimeoutArgs(timeout), ElementsAreArray(want));
  }
}

TEST(VerifyRestored, Verdicts) {
  // The columns come back as one pipe-separated row: state, access mode, recovery model and the
  // read-only flag.
  const json online = Rows(kState, "ONLINE|MULTI_USER|FULL|0");
  const json objects = Rows(kObjects, "12|3|4");
  // A rule with a pattern alone lets the statement succeed without output. For DBCC that means no
  // errors found; the "not listed" case uses the same shape for the state query, where no row
  // means no such database.
  const json dbcc_clean = {{"match", kDBCC}};
  struct Case {
    std::string name;
    std::vector<json> rules;
    VerifyOptions opts;
    std::vector<std::string> checks;
    std::string overall;
    // Holds one entry per failed check. Warnings lower the verdict without appearing here.
    std::vector<std::string> blocking;
    std::string detail;  // of the last check
  };
  // A failed state check ends the run, but a failed object count still lets DBCC run. A skipped
  // check does not lower the verdict. Key tables can at worst warn: 41 rows against 42 expected is
  // a mismatch, error 208 reads as missing or unreadable, and another failure is quoted with its
  // error, all joined by "；" in one detail. Names are trimmed and an empty schema becomes dbo, so
  // " Orders " is counted as [dbo].[Orders].
  const std::vector<Case> cases = {
      {"clean",
       {online, objects, dbcc_clean},
       {},
       {"数据库状态:pass", "对象数量:pass", "一致性检查:pass"},
       "pass",
       {},
       "完整一致性检查通过"},
      {"left restoring: nothing else runs",
       {Rows(kState, "RESTORING|MULTI_USER|FULL|0")},
       {},
       {"数据库状态:fail"},
       "fail",
       {"数据库状态未通过"},
       "数据库 Orders 当前状态为 RESTORING，不是 ONLINE"},
      {"not listed",
       {{{"match", kState}}},
       {},
       {"数据库状态:fail"},
       "fail",
       {"数据库状态未通过"},
       "实例上找不到数据库 Orders，恢复可能没有真正落库"},
      {"unreachable: the tool's output is the detail",
       {{{"stdout", "Sqlcmd: Error: Login timeout expired.\n"}, {"exit", 1}}},
       {},
       {"数据库状态:fail"},
       "fail",
       {"数据库状态未通过"},
       "Sqlcmd: Error: Login timeout expired."},
      {"single user and read-only: single user only",
       {Rows(kState, "online|single_user|SIMPLE|1"), objects, dbcc_clean},
       Opts(true, false),
       {"数据库状态:warning", "对象数量:pass", "一致性检查:pass"},
       "warning",
       {},
       "物理一致性检查通过（PHYSICAL_ONLY）"},
      {"read-only",
       {Rows(kState, "ONLINE|MULTI_USER|FULL|1"), objects, dbcc_clean},
       Opts(false, true),
       {"数据库状态:warning", "对象数量:pass", "一致性检查:skipped"},
       "warning",
       {},
       "按配置跳过 DBCC CHECKDB"},
      {"views and procedures but no table",
       {online, Rows(kObjects, "0|5|7"), dbcc_clean},
       {},
       {"数据库状态:pass", "对象数量:fail", "一致性检查:pass"},
       "fail",
       {"对象数量未通过"},
       "完整一致性检查通过"},
      {"corrupt",
       {online, objects,
        SQLError(kDBCC, 8928, "Object ID 5, index ID 0: Page (1:153) could not be processed.")},
       {},
       {"数据库状态:pass", "对象数量:pass", "一致性检查:fail"},
       "fail",
       {"一致性检查未通过"},
       "Msg 8928, Level 16, State 1, Server FAKE, Line 1\r\nObject ID 5, index ID 0: Page (1:153) "
       "could not be processed."},
      {"skipped consistency check keeps a clean database usable",
       {online, objects},
       Opts(false, true),
       {"数据库状态:pass", "对象数量:pass", "一致性检查:skipped"},
       "pass",
       {},
       "按配置跳过 DBCC CHECKDB"},
      {"key tables all blank",
       {online, objects, dbcc_clean},
       Opts(false, false, {{"dbo", "  ", 5}, {"", "", -1}}),
       {"数据库状态:pass", "对象数量:pass", "一致性检查:pass", "关键表行数:skipped"},
       "pass",
       {},
       "未指定关键表"},
      {"key tables counted",
       {online, objects, dbcc_clean, Rows("\\[dbo\\]\\.\\[Orders\\]", "42"),
        Rows("\\[sales\\]\\.\\[Lines\\]", "0")},
       Opts(false, false, {{"", " Orders ", 42}, {" sales ", "Lines", -1}}),
       {"数据库状态:pass", "对象数量:pass", "一致性检查:pass", "关键表行数:pass"},
       "pass",
       {},
       "已核对 2 张表，行数与预期一致"},
      {"key table problems only warn",
       {online,
        objects,
        dbcc_clean,
        Rows("\\[dbo\\]\\.\\[Orders\\]", "41"),
        SQLError("\\[Gone\\]", 208, "Invalid object name 'dbo.Gone'."),
        {{"match", "\\[Locked\\]"}, {"stdout", "Sqlcmd: Error: Connection lost.\n"}, {"exit", 1}}},
       Opts(false, false, {{"", "Orders", 42}, {"", "Gone", -1}, {"", "Locked", -1}}),
       {"数据库状态:pass", "对象数量:pass", "一致性检查:pass", "关键表行数:warning"},
       "warning",
       {},
       "dbo.Orders 行数 41，预期 42；dbo.Gone 不存在或不可读；dbo.Locked 无法统计: " +
           testfake::kSqlcmdFile +
           " error: "
           "exit status 1\noutput: Sqlcmd: Error: Connection lost.\r\n"},
  };
  FakeSQLTools fake;
  base::FakeClock clock(Now());
  for (const auto& c : cases) {
    // Each case needs its own rules in place before its run, since the one fake serves them all.
    fake.SetScenario({{"rules", c.rules}});
    VerifyReport r = VerifyRestoredDatabase(base::Context::Background(), c.opts, Orders(), clock);
    EXPECT_THAT(Statuses(r), ElementsAreArray(c.checks)) << c.name;
    EXPECT_EQ(r.Overall, c.overall) << c.name;
    // A warning verdict is not usable either, although its blocking list is empty.
    EXPECT_EQ(r.Usable, c.overall == "pass") << c.name;
    EXPECT_THAT(r.Blocking, ElementsAreArray(c.blocking)) << c.name;
    // back() on an empty vector is undefined, so the test has to stop here when there are no
    // checks.
    ASSERT_FALSE(r.Checks.empty());
    EXPECT_EQ(r.Checks.back().Detail, c.detail) << c.name;
  }
}

TEST(VerifyRestored, CommandLinesAndReport) {
  FakeSQLTools fake;
  // The COUNT_BIG pattern fits the statements of both key tables, so one rule answers both with
  // NULL.
  fake.SetScenario({{"rules",
                     {Rows(kState, "ONLINE|MULTI_USER|FULL|0"),
                      Rows(kObjects, "12|3|4"),
                      {{"match", kDBCC}},
                      Rows("COUNT_BIG", "NULL")}}});
  base::FakeClock clock(Now());
  // The spaces must be trimmed, and the quote shows the two ways of quoting: doubled in the
  // literal N'Ord''ers', unchanged inside the brackets of [Ord'ers].
  VerifyTarget target{"db01", "Sales", "verifier", "pw", " Ord'ers "};
  VerifyOptions opts;
  opts.Timeout = milliseconds(1600);
  opts.KeyTables = {{"", "Any", -1}, {"", "Zero", 0}};
  VerifyReport r = VerifyRestoredDatabase(base::Context::Background(), opts, target, clock);

  std::vector<json> calls = fake.Transcript();
  // Three fixed checks and two key tables make five calls. The indexing below relies on it.
  ASSERT_EQ(calls.size(), 5u);
  const std::vector<std::string> statements = fake.Statements();
  EXPECT_EQ(statements[0],
            "SET NOCOUNT ON; SELECT state_desc + N'|' + user_access_desc + N'|' + "
            "recovery_model_desc + N'|' + CONVERT(VARCHAR(1), is_read_only) FROM sys.databases "
            "WHERE name = N'Ord''ers'");
  // USE has to come first because sys.tables, sys.views and sys.procedures describe the current
  // database, while sys.databases above covers the whole server.
  EXPECT_EQ(statements[1],
            "SET NOCOUNT ON; USE [Ord'ers]; SELECT CONVERT(VARCHAR(20), COUNT(*)) + N'|' + "
            "CONVERT(VARCHAR(20), (SELECT COUNT(*) FROM sys.views)) + N'|' + CONVERT(VARCHAR(20), "
            "(SELECT COUNT(*) FROM sys.procedures)) FROM sys.tables");
  // NO_INFOMSGS suppresses the informational messages. The database is named in the command
  // itself, so no USE is needed.
  EXPECT_EQ(statements[2], "SET NOCOUNT ON; DBCC CHECKDB ([Ord'ers]) WITH NO_INFOMSGS;");
  EXPECT_EQ(statements[3],
            "SET NOCOUNT ON; USE [Ord'ers]; SELECT CONVERT(VARCHAR(20), COUNT_BIG(*)) FROM "
            "[dbo].[Any]");
  // "-h -1" and "-W" remove the headers and the padding, leaving a bare row to parse; the DBCC
  // call has no row to read and goes without them. "-x" stops sqlcmd from replacing $(name)
  // variables inside a statement. The 1600 ms limit arrives as "-t 2".
  EXPECT_EQ(calls[0]["argv"], json({"-S", "db01\\Sales", "-Q", statements[0], "-h", "-1", "-W",
                                    "-t", "2", "-U", "verifier", "-x"}));
  EXPECT_EQ(calls[2]["argv"],
            json({"-S", "db01\\Sales", "-Q", statements[2], "-t", "2", "-U", "verifier", "-x"}));
  // The password travels in the environment; the argument lists above contain the user but no
  // password.
  EXPECT_EQ(calls[4]["env"]["SQLCMDPASSWORD"], "pw");

  // A NULL count reads as 0: any count is accepted for -1, and 0 matches 0.
  EXPECT_EQ(r.Checks.back().Status, "pass");
  // ordered_json keeps the order of insertion, which the text comparison depends on. The empty
  // blocking list and remedies are absent from the text.
  nlohmann::ordered_json j = r;
  EXPECT_EQ(
      j.dump(),
      R"({"target":"db01\\Sales/Ord'ers","database":"Ord'ers","overall":"pass","usable":true,"checks":[)"
      R"({"name":"数据库状态","status":"pass","detail":"ONLINE，访问模式 MULTI_USER，恢复模式 FULL","durationMs":0},)"
      R"({"name":"对象数量","status":"pass","detail":"12 张表、3 个视图、4 个存储过程","durationMs":0},)"
      R"({"name":"一致性检查","status":"pass","detail":"完整一致性检查通过","durationMs":0},)"
      R"({"name":"关键表行数","status":"pass","detail":"已核对 2 张表，行数与预期一致","durationMs":0}],)"
      R"("tableCounts":[{"schema":"dbo","table":"Any","actual":0,"expected":-1,"matched":true},)"
      R"({"schema":"dbo","table":"Zero","actual":0,"expected":0,"matched":true}],)"
      R"("startedAt":"2024-05-06T07:08:09+08:00","elapsed":"0s"})");

  // The options arrive from the user interface as JSON.
  auto parsed = json::parse(R"({"physicalOnly":true,"keyTables":[{"table":"T","expected":-1}]})")
                    .get<VerifyOptions>();
  EXPECT_TRUE(parsed.PhysicalOnly);
  // skipDbcc is absent from the input and falls back to false.
  EXPECT_FALSE(parsed.SkipDBCC);
  ASSERT_EQ(parsed.KeyTables.size(), 1u);
  EXPECT_EQ(parsed.KeyTables[0].Table, "T");
  EXPECT_EQ(parsed.KeyTables[0].Expected, -1);
  // The 1600 ms timeout set above does not appear, and the empty schemas stay empty: dbo is filled
  // in for the count, not written back to the options.
  EXPECT_EQ(
      nlohmann::ordered_json(opts).dump(),
      R"({"physicalOnly":false,"skipDbcc":false,"keyTables":[{"schema":"","table":"Any","expected":-1},{"schema":"","table":"Zero","expected":0}]})");
}

// A name of spaces counts as empty. The report is still complete, with one failed parameter check
// and a blocking reason, and the empty transcript proves that no tool was started.
TEST(VerifyRestored, BlankDatabaseRunsNothing) {
  FakeSQLTools fake;
  base::FakeClock clock(Now());
  VerifyReport r =
      VerifyRestoredDatabase(base::Context::Background(), {}, {"", "", "", "", "  "}, clock);
  nlohmann::ordered_json j = r;
  EXPECT_EQ(
      j.dump(),
      R"({"target":"./","database":"","overall":"fail","usable":false,"checks":[)"
      R"({"name":"参数检查","status":"fail","detail":"数据库名为空","remedy":"请指定恢复后的数据库名后再执行验证。","durationMs":0}],)"
      R"("blocking":["未指定待验证的数据库"],"startedAt":"2024-05-06T07:08:09+08:00","elapsed":"0s"})");
  EXPECT_THAT(fake.Transcript(), IsEmpty());
}

TEST(VerifyRestored, ElapsedAndOutputCut) {
  // Pure assessments: the elapsed time of a statement and a long failure output.
  VerifyStatementRun run{std::string(700, 'e'), Error::New("boom"), 1234};
  VerifyCheck c = assessDBCC(run, false);
  EXPECT_EQ(c.DurationMS, 1234);
  // When the tool printed something, that text is the detail rather than the error "boom". 700
  // characters are cut to 500 and an ellipsis is added.
  EXPECT_EQ(c.Detail, std::string(500, 'e') + "…");
  // Without output the assessments fall back to the error text, each behind its own prefix.
  run.Output = "";
  EXPECT_EQ(assessObjectCounts(run, {}).Detail, "无法统计数据库对象: boom");
  EXPECT_EQ(assessDatabaseState("Orders", run, {}).Detail, "无法读取数据库状态: boom");
  EXPECT_EQ(assessDBCC(run, true).Detail, "执行 DBCC CHECKDB 失败: boom");

  // The first line with a pipe wins over an earlier line without one, so a message printed ahead
  // of the row is passed over. If no line has a pipe, the first non-blank line is taken.
  EXPECT_EQ(firstPipeLine("\r\n  x  \r\n a|b \n"), "a|b");
  EXPECT_EQ(firstPipeLine("\r\n  x  \r\n"), "x");
  EXPECT_EQ(partAt("a| b |c", 1), "b");
  // An index past the last part gives an empty string, so a short row does not fail.
  EXPECT_EQ(partAt("a|b", 2), "");
  EXPECT_EQ(parseInt64OrZero(" 42 "), 42);
  // Text that is not a number reads as 0, which is how the NULL counts above come to match an
  // expected 0.
  EXPECT_EQ(parseInt64OrZero("NULL"), 0);
}

}  // namespace
}  // namespace brennix::datasource::sqlserver
