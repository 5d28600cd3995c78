/*
 * Checks the catalogue functions against scripted SQL tools instead of a server. A test installs
 * rules that pair a statement pattern with rows, raw output or an SQL error, calls the function
 * under test, and compares its answer. Where the choice of dialect matters, it also reads the
 * transcript to see which statements were really sent. Rules must be installed before the call,
 * and clearing the transcript leaves them in force.
 */
#include "internal/datasource/sqlserver/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/datasource/sqlserver/tool.h"
#include "internal/testfake/fake_sql_tools.h"
#include "internal/testfake/fault_env.h"

namespace brennix::datasource::sqlserver {
namespace {

using nlohmann::json;
using testfake::FakeSQLTools;
using testfake::SQLError;
using testfake::SQLRule;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Patterns on the statements of the catalogue queries.
constexpr const char* kProductVersion = "ProductVersion";
constexpr const char* kAtAtVersion = "@@VERSION";
constexpr const char* kEdition = "'Edition'";
// The patterns are regular expressions, hence the escaped dots. State 0 is ONLINE in
// sys.databases, so the current list leaves out databases that are restoring or offline.
constexpr const char* kModernList = "FROM sys\\.databases WHERE state=0";
constexpr const char* kLegacyList = "FROM master\\.\\.sysdatabases WHERE 1=1";

// Result sets padded as the tools print wide columns.
json Answer(const std::string& match, json rows) {
  // Because of the padding, a parser has to trim trailing blanks before a value such as Sales can
  // compare equal.
  return SQLRule(match, {{"rows", std::move(rows)}, {"widths", 128}});
}
// Error 208 is SQL Server's "invalid object name", the natural reply to a query on a catalogue
// view that the server lacks. Tests that must tell two failures apart pass their own numbers.
json Failure(const std::string& match, int number = 208, const std::string& text = "boom") {
  return SQLError(match, number, text);
}

// A release year must not be taken for the major version: the 2019 banner yields 15, from
// 15.0.2000.5. Texts without a dotted version, such as MSDE, still yield 8 by product name, while
// 100.5 yields 0 instead of 100.
TEST(ServerVersion, MajorAndDialect) {
  const std::pair<std::string, int> cases[] = {
      {"15.0.2000.5", 15},
      {"8.00.2039", 8},
      {"Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 (X64)", 15},
      {"Microsoft SQL Server  2000 - 8.00.194 (Intel X86)", 8},
      {"Microsoft SQL Server 2000 Desktop Engine", 8},
      {"MSDE", 8},
      {"100.5", 0},
      {"  ", 0},
      {"unknown", 0},
  };
  for (const auto& [text, major] : cases)
    EXPECT_EQ(parseSQLServerMajorVersion(text), major) << text;
  // An unknown version, 0, must not count as legacy. The boundary lies between 8 and 9, since SQL
  // Server 2005 is version 9 and the first with the sys. views.
  EXPECT_FALSE(isLegacySQLServer(0));
  EXPECT_TRUE(isLegacySQLServer(8));
  EXPECT_FALSE(isLegacySQLServer(9));

  auto info = [](std::string version, std::string edition) {
    ServerInfo i;
    i.Version = std::move(version);
    i.Edition = std::move(edition);
    return i;
  };
  EXPECT_TRUE(info("16.0", "Express Edition (64-bit)").IsExpress());
  // Express is recognised from the version text too, which matters when the edition question
  // failed and left Edition empty.
  EXPECT_TRUE(info("SQL Server 2005 Express", "").IsExpress());
  EXPECT_FALSE(info("15.0", "Standard Edition").IsExpress());
  EXPECT_FALSE(info("", "").IsExpress());
}

TEST(DetectServerInfo, VersionQuestions) {
  struct Case {
    std::string name;
    std::vector<json> rules;
    ServerInfo want;
    std::string error;  // substring when detection fails
  };
  // In the third case the banner's first line ends in a blank and a second line follows, so
  // Version has to be both cut and trimmed. The last two cases settle which error is reported:
  // 4001 when both questions fail, but 4002 when the first was answered with no rows and so has no
  // error to give.
  const Case cases[] = {
      {"modern express",
       {Answer(kProductVersion, {{"15.0.2000.5"}}),
        Answer(kEdition, {{"Express Edition (64-bit)"}})},
       {"15.0.2000.5", "Express Edition (64-bit)", 15, "modern", false},
       ""},
      {"sql server 2000",
       {Answer(kProductVersion, {{"8.00.2039"}}), Answer(kEdition, {{"Desktop Engine"}})},
       {"8.00.2039", "Desktop Engine", 8, "legacy", true},
       ""},
      {"empty product version falls back to @@VERSION; edition fails",
       {Answer(kProductVersion, json::array()),
        {{"match", kAtAtVersion},
         {"stdout", "Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 (X64) \n\tSep 24 2019\n"}}},
       {"Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 (X64)", "", 15, "modern", false},
       ""},
      {"both fail: first error",
       {Failure(kProductVersion, 4001), Failure(kAtAtVersion, 4002)},
       {},
       "Msg 4001"},
      {"empty then failure: second error",
       {Answer(kProductVersion, json::array()), Failure(kAtAtVersion, 4002)},
       {},
       "Msg 4002"},
  };
  for (const auto& c : cases) {
    FakeSQLTools tools;
    tools.SetRules(c.rules);
    auto info = DetectServerInfo("db01", "", "", "");
    if (c.error.empty()) {
      ASSERT_TRUE(info.has_value()) << c.name << ": " << info.error().message();
      // The defaulted equality compares all five fields, so a wrong Mode or Legacy fails here as
      // well as a wrong version.
      EXPECT_EQ(*info, c.want) << c.name;
    } else {
      ASSERT_FALSE(info.has_value()) << c.name;
      EXPECT_THAT(info.error().message(), HasSubstr(c.error)) << c.name;
    }
  }
}

// The dialect that finally delivers the names decides Mode and Legacy, while a major version that
// was detected is kept. The last case therefore ends with major 15 and Legacy true; without any
// version, a working legacy list sets the major to 8.
TEST(ListDatabases, DialectsAndFallbacks) {
  const json modern = Answer(kProductVersion, {{"15.0.2000.5"}});
  const json legacy = Answer(kProductVersion, {{"8.00.2039"}});
  const json no_version = Failure("VERSION");
  const json names = {{"Sales"}, {"O'Brien"}};
  struct Case {
    std::string name;
    std::vector<json> rules;
    std::string mode;
    int major;
    bool is_legacy;
    bool legacy_list_ran;
  };
  // The second case also scripts an answer for the current list, "wrong", so a legacy server that
  // was asked in the wrong dialect could not pass unnoticed.
  const Case cases[] = {
      {"modern", {modern, Answer(kModernList, names)}, "modern", 15, false, false},
      {"legacy server runs only the legacy list",
       {legacy, Answer(kLegacyList, names), Answer(kModernList, {{"wrong"}})},
       "legacy",
       8,
       true,
       true},
      {"no version answer, current list works",
       {no_version, Answer(kModernList, names)},
       "modern",
       0,
       false,
       false},
      {"no version answer, only the legacy list works",
       {no_version, Failure(kModernList), Answer(kLegacyList, names)},
       "legacy-fallback",
       8,
       true,
       true},
      {"current server whose sys.databases fails",
       {modern, Failure(kModernList), Answer(kLegacyList, names)},
       "legacy-fallback",
       15,
       true,
       true},
  };
  for (const auto& c : cases) {
    FakeSQLTools tools;
    tools.SetRules(c.rules);
    DatabaseListing got = ListDatabasesWithInfo("", "", "", "");
    ASSERT_FALSE(got.err) << c.name << ": " << got.err.message();
    EXPECT_EQ(got.names, (std::vector<std::string>{"Sales", "O'Brien"})) << c.name;
    EXPECT_EQ(got.info.Mode, c.mode) << c.name;
    EXPECT_EQ(got.info.MajorVersion, c.major) << c.name;
    EXPECT_EQ(got.info.Legacy, c.is_legacy) << c.name;
    bool legacy_ran = false, modern_ran = false;
    // The transcript also holds the version questions, so the two lists are recognised by their
    // FROM clauses rather than by position.
    for (const auto& s : tools.Statements()) {
      legacy_ran = legacy_ran || s.find("master..sysdatabases") != std::string::npos;
      modern_ran = modern_ran || s.find("FROM sys.databases") != std::string::npos;
    }
    EXPECT_EQ(legacy_ran, c.legacy_list_ran) << c.name;
    // The current list is expected everywhere except on a server detected as legacy. In a fallback
    // case is_legacy is true but the mode is "legacy-fallback", so the expression gives true: the
    // current list ran first and failed.
    EXPECT_EQ(modern_ran, !(c.is_legacy && c.mode == "legacy")) << c.name;
  }
}

TEST(ListDatabases, EveryCandidateFails) {
  FakeSQLTools tools;
  // The two lists fail with different numbers, 208 and 229, which shows that the error of the last
  // candidate tried is the one returned.
  tools.SetRules({Answer(kProductVersion, {{"15.0.2000.5"}}), Failure(kModernList),
                  Failure(kLegacyList, 229, "permission denied on sysdatabases")});
  DatabaseListing got = ListDatabasesWithInfo("db01", "SQLEXPRESS", "sa", "pw");
  ASSERT_TRUE(got.err);
  EXPECT_THAT(got.err.message(),
              ::testing::StartsWith("query databases on db01\\SQLEXPRESS (" +
                                    testfake::kSqlcmdFile + "): " + testfake::kSqlcmdFile +
                                    " SQL "
                                    "error: Msg 229, Level 16"));
  EXPECT_EQ(got.info.Mode, "modern");  // the detected facts come back with the error
  EXPECT_TRUE(got.names.empty());
  auto plain = ListDatabases("db01", "SQLEXPRESS", "sa", "pw");
  ASSERT_FALSE(plain.has_value());
  EXPECT_THAT(plain.error().message(), HasSubstr("Msg 229"));
}

TEST(ListDatabases, ParsesOnlyNames) {
  std::string long_name(129, 'x');
  // Everything but Sales and HR must be dropped: the header in either case, rules of dashes, the
  // blank line, the row count and the 129-character line. The line my----db goes too, because of
  // its run of dashes.
  std::string output = "name\r\n----------\r\nSales    \r\n" + long_name +
                       "\r\n  NAME\r\nmy----db\r\n\r\n(2 rows affected)\r\n-\r\nHR\r\n";
  EXPECT_THAT(parseDatabaseListOutput(output), ElementsAre("Sales", "HR"));
  // SQL Server names hold at most 128 characters, so this length is still accepted and one more is
  // not.
  EXPECT_THAT(parseDatabaseListOutput(std::string(128, 'y') + "\r\n"),
              ElementsAre(std::string(128, 'y')));
}

TEST(ListDatabaseSizes, SizesAndWarnings) {
  FakeSQLTools tools;
  // Order matters, as the last pattern also fits statements meant for the rules above it.
  // O'Brien's current statement falls through to the NULL row, and his legacy one is caught by the
  // sysaltfiles rule, where the apostrophe is doubled inside the SQL literal.
  tools.SetRules({
      {{"match", "DB_ID\\(N'Sales'\\)"}, {"rows", {{"1048576"}}}, {"widths", 32}},
      {{"match", "sysaltfiles.*N'O''Brien'"}, {"rows", {{"8192"}}}},
      {{"match", "DB_ID"}, {"rows", {{nullptr}}}},
  });
  DatabaseSizes got = ListDatabaseSizes("", "", "", "", false, {"Sales", "Ghost", "O'Brien"});
  EXPECT_EQ(got.sizes, (std::map<std::string, int64_t>{{"Sales", 1048576}, {"O'Brien", 8192}}));
  EXPECT_THAT(
      got.warnings,
      ElementsAre("数据库 Ghost 大小读取失败: database size query returned no parsable value"));
  // O'Brien: the current statement answered NULL, so the legacy statement was asked as well.
  EXPECT_THAT(tools.Statements(), Contains(databaseSizeQuery("O'Brien", true)));

  // Only the transcript is emptied, so the Sales rule still answers. With legacy set, the current
  // statement must not be sent at all.
  tools.ClearTranscript();
  got = ListDatabaseSizes("", "", "", "", true, {"Sales"});
  EXPECT_EQ(got.sizes.at("Sales"), 1048576);
  EXPECT_THAT(tools.Statements(), ElementsAre(databaseSizeQuery("Sales", true)));
  EXPECT_THAT(databaseSizeQuery("Sales", true), HasSubstr("master..sysaltfiles WHERE dbid = "));

  // Negative numbers and lines that are not numbers are passed over until a usable value appears.
  // The largest 64-bit value is still read, whereas twenty nines overflow and give an error
  // instead of a wrapped size.
  EXPECT_EQ(parseDatabaseSizeOutput("-5\r\n12\r\n").value(), 12);
  EXPECT_EQ(parseDatabaseSizeOutput("(1 rows affected)\r\n-1\r\nx\r\n9223372036854775807").value(),
            INT64_MAX);
  EXPECT_FALSE(parseDatabaseSizeOutput("99999999999999999999\r\n").has_value());
}

TEST(DatabaseExists, Answers) {
  FakeSQLTools tools;
  tools.SetRules({
      Answer(kProductVersion, {{"15.0.2000.5"}}),
      {{"match", "name=N'O''Brien'"}, {"rows", {{1}}}, {"widths", 11}, {"align", {"r"}}},
      {{"match", "name=N'Gone'"}, {"rows", {{0}}}},
      {{"match", "name=N'Multi'"}, {"stdout", "12\r\nx\r\n1\r\n"}},
      Failure("name=N'Broken'"),
  });
  // The apostrophe must be doubled in the statement, or the rule for O''Brien would not match. The
  // answer arrives right-aligned in 11 columns, so leading blanks have to be trimmed before the 1
  // is recognised.
  EXPECT_EQ(DatabaseExists("", "", "", "", "O'Brien").value(), true);
  EXPECT_EQ(DatabaseExists("", "", "", "", "Gone").value(), false);
  EXPECT_EQ(DatabaseExists("", "", "", "", "Multi").value(), true);  // one-character lines only

  auto broken = DatabaseExists("", "", "", "", "Broken");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().message(),
              ::testing::StartsWith("query database exists on . (" + testfake::kSqlcmdFile +
                                    "): " + testfake::kSqlcmdFile + " SQL error: Msg 208"));
  // The current statement failed, so the legacy one was tried too.
  EXPECT_THAT(tools.Statements(), Contains(databaseExistsQuery("Broken", true)));

  // An empty name is answered without contacting the server. The transcript has to be cleared
  // first, since the earlier calls filled it.
  tools.ClearTranscript();
  EXPECT_EQ(DatabaseExists("", "", "", "", "").value(), false);
  EXPECT_TRUE(tools.Transcript().empty());
}

TEST(DatabaseExists, LegacyServerAsksOnlyTheLegacyCatalogue) {
  FakeSQLTools tools;
  tools.SetRules(
      {Answer(kProductVersion, {{"8.00.2039"}}), {{"match", "sysdatabases"}, {"rows", {{1}}}}});
  EXPECT_EQ(DatabaseExists(".", "MSSQLSERVER", "", "", "Sales").value(), true);
  EXPECT_THAT(tools.Statements(), Not(Contains(databaseExistsQuery("Sales", false))));
}

TEST(RestoreDefaultDirs, MasterFileDirectories) {
  FakeSQLTools tools;
  tools.SetRules({
      {{"match", "physical_name.*type = 0"},
       {"rows", {{"C:\\Program Files\\MSSQL15.MSSQLSERVER\\MSSQL\\DATA\\master.mdf"}}},
       {"widths", 260}},
      {{"match", "physical_name.*type = 1"}, {"rows", {{"NULL"}}}},
      {{"match", "fileid = 2"}, {"rows", {{"D:\\SQLLogs\\MASTLOG.LDF"}}}},
  });
  // The current statement answers the log question with the text NULL, which must not pass for a
  // path. The legacy statement on fileid 2 then supplies D:\SQLLogs\MASTLOG.LDF, from which the
  // directory is cut.
  RestoreDefaultDirs dirs = queryRestoreDefaultDirs(findSQLToolStatic(), ".", "", "");
  EXPECT_EQ(dirs.data, "C:\\Program Files\\MSSQL15.MSSQLSERVER\\MSSQL\\DATA");
  EXPECT_EQ(dirs.log, "D:\\SQLLogs");

  // An empty pattern matches every statement. The function has no error to return, so a refusal on
  // all of them shows only as two empty directories.
  tools.SetRules({Failure("", 262, "CREATE DATABASE permission denied")});
  dirs = queryRestoreDefaultDirs(findSQLToolStatic(), ".", "", "");
  EXPECT_EQ(dirs.data, "");
  EXPECT_EQ(dirs.log, "");

  EXPECT_TRUE(isSQLDataFile("x\\A.NDF"));
  // Only the end of the path counts: .mdf in the middle belongs to a directory name.
  EXPECT_FALSE(isSQLDataFile("x.mdf\\file"));
  EXPECT_FALSE(isSQLDataFile("backup.bak"));
}

TEST(ServerLocality, MachineNames) {
  // Names are compared after blanks, leading backslashes, the instance and the domain are removed,
  // ignoring case. Two empty names do not match, so a missing answer can never make a server look
  // local.
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"DB01\\SQLEXPRESS", "db01", true},
      {"db01.corp.example", "DB01", true},
      {"\\\\DB01", "db01", true},
      {" db01 ", "db01.corp", true},
      {"", "", false},
      {"db02", "db01", false},
      {".hidden", ".hidden", true},  // a leading dot is not a cut
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(sameMachineName(a, b), want) << a << " / " << b;
}

TEST(ServerLocality, AsksTheServer) {
  FakeSQLTools tools;
  // The first question returns no rows and the second fails, so the name comes from @@SERVERNAME.
  // DB01\SQLEXPRESS and db01.corp both reduce to db01 and match.
  tools.SetRules({Answer("MachineName", json::array()), Failure("'ServerName'"),
                  Answer("@@SERVERNAME", {{"DB01\\SQLEXPRESS"}})});
  testfake::FaultEnv env;
  EXPECT_EQ(IsConnectedServerLocal("", "", "", "", env.WithHostname("db01.corp")).value(), true);
  EXPECT_EQ(IsConnectedServerLocal("", "", "", "", env.WithHostname("db02")).value(), false);

  env.hostname = []() -> Result<std::string> { return base::Fail("no name"); };
  auto no_host = IsConnectedServerLocal("", "", "", "", env);
  ASSERT_FALSE(no_host.has_value());
  EXPECT_EQ(no_host.error().message(), "读取本机名称失败: no name");

  // When the questions succeed without rows there is no SQL error to pass on, so a message of its
  // own is expected. Further down, once some question fails, that failure is returned instead.
  tools.SetRules({Answer("", json::array())});
  auto none = IsConnectedServerLocal("", "", "", "", env.WithHostname("db01"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "无法确认 SQL Server 实际所在机器: SQL Server 未返回机器名");

  tools.SetRules({Answer("MachineName", json::array()), Failure("")});
  auto failed = queryConnectedServerMachineName("", "", "", "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(),
              ::testing::StartsWith(testfake::kSqlcmdFile + " SQL error: Msg 208"));
}

}  // namespace
}  // namespace brennix::datasource::sqlserver
