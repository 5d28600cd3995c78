/*
 * Checks the pre-restore diagnosis and the DBCC CHECKDB run at two levels. The assembly tests fill
 * a RestoreDiagnosisFacts by hand and compare the checks, the ready flag and the blocking text
 * built from it, so no tool runs. The other tests put a fake sqlcmd in place, give it a scenario
 * of match rules, call the real functions and then read back the statements and arguments the fake
 * received. A scenario has to be set before the call that uses it, and the transcript is cleared
 * wherever a later count of statements must start from zero. Texts are compared word for word, so
 * a changed message in the diagnosis needs the same change here.
 */
#include "internal/datasource/sqlserver/diagnose.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/datasource/sqlserver/tool.h"
#include "internal/testfake/fake_sql_tools.h"

namespace brennix::datasource::sqlserver {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// DiagnosticCheck. Inside the unnamed namespace below it would not be found, and failures would
// print raw bytes.
void PrintTo(const DiagnosticCheck& c, std::ostream* os) {
  *os << "{" << c.Name << ", " << c.Status << ", " << c.Detail << ", " << c.Remedy << "}";
}

namespace {

using nlohmann::json;
using testfake::FakeSQLTools;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Expected when the login has db_owner but neither server role.
constexpr const char* kRolesRemedyWeak =
    "建议使用 sysadmin 或 dbcreator 账号执行恢复；只有 db_owner 时无法覆盖已被占用的数据库。";
// Expected for an existing database both with and without REPLACE. It is also pasted unescaped
// into the expected JSON, so it must not contain a plain double quote or a backslash.
constexpr const char* kExistsRemedy =
    "请勾选“目标数据库已存在时覆盖（REPLACE）”，或先备份并删除/改名现有数据库。";

// A function: the test main pins the time zone only after static initialisation.
base::Time Now() { return base::LocalDate(2024, 5, 6, 7, 8, 9); }

// Fills the struct by position, so it depends on the field order of RestoreRoleFacts.
// DBBackupOperator stays false.
RestoreRoleFacts Roles(std::string login, bool sysadmin, bool dbcreator, bool owner = false) {
  return {std::move(login), sysadmin, dbcreator, owner, false};
}

// Reduces each check to "Name:Status". Comparing the whole list therefore also proves which checks
// are present and in what order, while details and remedies are left to separate expectations.
std::vector<std::string> Statuses(const RestoreDiagnosis& d) {
  std::vector<std::string> out;
  for (const auto& c : d.Checks) out.push_back(c.Name + ":" + c.Status);
  return out;
}

// Each block restarts from a copy of base, so facts set for one case cannot leak into the next.
// When all four checks are present their order is roles, backup file, database, paths, which is
// what the indexes into Checks rely on.
TEST(RestoreDiagnosisAssembly, ReadyAndBlocked) {
  RestoreDiagnosisFacts base;
  base.Target = "db01";
  base.Database = "Sales";

  // A sysadmin, no backup file, a new database and reported default directories.
  RestoreDiagnosisFacts f = base;
  f.Roles = Roles("sa", true, false);
  // An answer of "does not exist". This differs from a failed Result, which gives a warning, and
  // from an absent optional, which drops the database check altogether.
  f.Exists = Result<bool>(false);
  f.DefaultDirs = RestoreDefaultDirs{R"(D:\Data)", R"(E:\Logs)"};
  RestoreDiagnosis d = assembleRestoreDiagnosis(f, Now());
  EXPECT_THAT(
      d.Checks,
      ElementsAre(
          DiagnosticCheck{"连接与角色", "pass", "以 sa 连接成功，具备 sysadmin 权限", ""},
          DiagnosticCheck{"备份文件可读性", "skipped", "未提供备份文件路径，已跳过", ""},
          DiagnosticCheck{"目标数据库状态", "pass", "数据库 Sales 当前不存在，可直接创建", ""},
          DiagnosticCheck{"数据文件路径", "pass",
                          R"(目标实例默认目录: 数据 D:\Data / 日志 E:\Logs)", ""}));
  // The skipped backup check does not block.
  EXPECT_TRUE(d.Ready);
  EXPECT_EQ(d.BlockingText, "");

  // Only db_owner on an existing database: ready with REPLACE, blocked without.
  f = base;
  f.Roles = Roles("app", false, false, true);
  f.Exists = Result<bool>(true);
  f.Replace = true;
  // Only the log directory is missing. The path check still names the data directory and marks the
  // log one as not returned.
  f.DefaultDirs = RestoreDefaultDirs{R"(D:\Data)", ""};
  d = assembleRestoreDiagnosis(f, Now());
  EXPECT_EQ(d.Checks[0],
            (DiagnosticCheck{"连接与角色", "warning",
                             "以 app 连接成功；对 Sales 的 db_owner=true，db_backupoperator=false",
                             kRolesRemedyWeak}));
  EXPECT_EQ(d.Checks[2],
            (DiagnosticCheck{"目标数据库状态", "warning", "数据库 Sales 已存在", kExistsRemedy}));
  EXPECT_EQ(d.Checks[3].Detail, R"(目标实例默认目录: 数据 D:\Data / 日志 未返回)");
  EXPECT_TRUE(d.Ready);
  // Replace is the only fact that changes here, so it alone turns the database check from warning
  // to fail.
  f.Replace = false;
  d = assembleRestoreDiagnosis(f, Now());
  EXPECT_EQ(d.Checks[2].Status, "fail");
  EXPECT_FALSE(d.Ready);
  EXPECT_EQ(d.BlockingText, "目标数据库已存在但未启用覆盖");

  // No rights at all, and an empty login name.
  f = base;
  f.Roles = Roles("", false, false);
  // The existence query itself failed. That is only a warning, so the blocking text below names
  // the missing rights and nothing else.
  f.Exists = Result<bool>(base::Fail("query database exists on db01 (sqlcmd): boom"));
  // Asked, but both directories came back empty: the path check appears as a warning. With the
  // optional left absent and no relocations there would be no path check.
  f.DefaultDirs = RestoreDefaultDirs{};
  d = assembleRestoreDiagnosis(f, Now());
  EXPECT_THAT(Statuses(d), ElementsAre("连接与角色:fail", "备份文件可读性:skipped",
                                       "目标数据库状态:warning", "数据文件路径:warning"));
  EXPECT_EQ(d.Checks[0].Detail,
            "以 当前账号 连接成功；对 Sales 的 db_owner=false，db_backupoperator=false");
  EXPECT_EQ(d.Checks[2].Detail,
            "无法确认数据库 Sales 是否存在: query database exists on db01 (sqlcmd): boom");
  EXPECT_EQ(d.Checks[3].Detail, "未指定数据/日志目录，将沿用备份内的原始路径");
  EXPECT_EQ(d.BlockingText, "账号缺少 sysadmin/dbcreator/db_owner 权限");

  // No database name: a login without roles is only warned; no database check.
  f = base;
  f.Database = "";
  f.Roles = Roles("app", false, false);
  d = assembleRestoreDiagnosis(f, Now());
  EXPECT_THAT(Statuses(d), ElementsAre("连接与角色:warning", "备份文件可读性:skipped"));
  // Without a database name the detail leaves out the db_owner and db_backupoperator part.
  EXPECT_EQ(d.Checks[0].Detail, "以 app 连接成功");

  // An unreachable instance: no database check, the path check only with relocations, and the
  // backup file problems are reported in the same order as their checks.
  f = base;
  f.Roles = base::Fail("sqlcmd error: exit status 1\noutput: Login failed");
  f.BackupPath = "/r/a.bak";
  f.ProbeErr = Error::New("RESTORE FILELISTONLY returned no parsable files");
  // A hint of blanks counts as no hint, so the general remedy expected below is used.
  f.ProbeHint = "  ";
  d = assembleRestoreDiagnosis(f, Now());
  EXPECT_THAT(Statuses(d), ElementsAre("连接与角色:fail", "备份文件可读性:fail"));
  EXPECT_EQ(d.Checks[0].Detail,
            "无法读取服务器角色: sqlcmd error: exit status 1\noutput: Login failed");
  EXPECT_EQ(d.Checks[1].Remedy,
            "请把备份文件放到 SQL Server 服务账号可访问的路径；远程实例需要配置 UNC "
            "暂存目录并授予读取权限。");
  EXPECT_EQ(d.BlockingText, "无法连接目标实例；目标实例读不到备份文件");
  // Relocations alone bring the path check in, though DefaultDirs is absent. It lands at index 2
  // because the database check is missing.
  f.Relocations = {{"Sales", R"(D:\SQLData\a.mdf)"}};
  // A default Error means no error. Clearing the probe error and setting the local one shows that
  // each has its own detail and its own blocking reason.
  f.ProbeErr = Error();
  f.LocalFileErr = Error::New("stat /r/a.bak: no such file or directory");
  d = assembleRestoreDiagnosis(f, Now());
  EXPECT_THAT(Statuses(d),
              ElementsAre("连接与角色:fail", "备份文件可读性:fail", "数据文件路径:pass"));
  EXPECT_EQ(d.Checks[1].Detail, "本机无法读取备份文件: stat /r/a.bak: no such file or directory");
  EXPECT_EQ(d.BlockingText, "无法连接目标实例；本机读不到备份文件");
}

// Each relocation is judged by the directory part of its path, not by the whole path.
TEST(RestoreDiagnosisAssembly, RelocationPaths) {
  struct Case {
    std::vector<FileRelocation> relocations;
    std::string status, detail;
  };
  // Traced: "C:\db.mdf" gives "C:", a drive letter alone, which passes. "db.mdf" and "\db.mdf"
  // give an empty directory, which is not reported. "C:rel\x.ndf" gives "C:rel", where no
  // separator follows the colon, so it fails. The logical name " c " is reported trimmed, and
  // several bad paths are joined with "；" in their given order.
  const Case cases[] = {
      {{{"a", R"(C:\db.mdf)"}}, "pass", "已指定 1 个文件的重定位路径"},
      {{{"a", R"(data\db.mdf)"}}, "fail", "a → 非绝对路径 data"},
      {{{"a", "db.mdf"}, {"b", R"(\db.mdf)"}}, "pass", "已指定 2 个文件的重定位路径"},
      {{{"a", R"(D:\SQLData\a.mdf)"}, {"b", R"(\\srv\share\a_log.ldf)"}},
       "pass",
       "已指定 2 个文件的重定位路径"},
      {{{"a", "D:/SQLData/a.mdf"}, {"b", R"(C:rel\x.ndf)"}, {" c ", R"(x\y\z.ldf)"}},
       "fail",
       R"(b → 非绝对路径 C:rel；c → 非绝对路径 x\y)"},
  };
  for (const auto& c : cases) {
    RestoreDiagnosisFacts f;
    f.Roles = Roles("sa", true, false);
    f.Relocations = c.relocations;
    RestoreDiagnosis d = assembleRestoreDiagnosis(f, Now());
    // Stops the test before Checks[2] is read out of range. The three checks are roles, the
    // skipped backup file and the paths, since Exists is not set.
    ASSERT_EQ(d.Checks.size(), 3u) << c.detail;
    EXPECT_EQ(d.Checks[2].Status, c.status) << c.detail;
    EXPECT_EQ(d.Checks[2].Detail, c.detail);
    EXPECT_EQ(d.Ready, c.status == "pass");
    if (c.status == "fail") {
      EXPECT_EQ(d.Checks[2].Remedy, R"(请填写目标实例上的绝对路径，例如 D:\SQLData。)");
      EXPECT_EQ(d.BlockingText, "数据文件路径不是绝对路径");
    }
  }
  // The blanks are trimmed before the last separator is looked for.
  EXPECT_EQ(filepathDir(R"( C:\a\b.mdf )"), R"(C:\a)");
  EXPECT_EQ(filepathDir("/x.mdf"), "");
  EXPECT_EQ(filepathDir("x.mdf"), "");
  EXPECT_TRUE(isAbsoluteSQLPath("C:"));
  EXPECT_FALSE(isAbsoluteSQLPath("C"));
  // One leading backslash has no drive, so it does not count as absolute; two are needed.
  EXPECT_FALSE(isAbsoluteSQLPath(R"(\x)"));
}

// The ordered JSON type keeps the keys in the order they are written, which makes comparing the
// dumped text possible. The first dump also shows that backupPath and an empty remedy are left
// out.
TEST(RestoreDiagnosisAssembly, JSONForm) {
  RestoreDiagnosisFacts f;
  f.Target = R"(.\SQLEXPRESS)";
  f.Database = "Sales";
  f.Roles = Roles("sa", true, false);
  f.Exists = Result<bool>(true);
  RestoreDiagnosis d = assembleRestoreDiagnosis(f, Now());
  nlohmann::ordered_json j = d;
  EXPECT_EQ(
      j.dump(),
      R"({"target":".\\SQLEXPRESS","database":"Sales","ready":false,"checks":[)"
      R"({"name":"连接与角色","status":"pass","detail":"以 sa 连接成功，具备 sysadmin 权限"},)"
      R"({"name":"备份文件可读性","status":"skipped","detail":"未提供备份文件路径，已跳过"},)"
      R"({"name":"目标数据库状态","status":"fail","detail":"数据库 Sales 已存在","remedy":")" +
          std::string(kExistsRemedy) +
          R"("}],"blockingText":"目标数据库已存在但未启用覆盖","generatedAt":"2024-05-06T07:08:09+08:00"})");
  // With a path set and no blocking reason, the two optional keys swap: backupPath appears and
  // blockingText goes.
  f.BackupPath = "/r/a.bak";
  f.Exists = Result<bool>(false);
  j = assembleRestoreDiagnosis(f, Now());
  EXPECT_EQ(j["backupPath"], "/r/a.bak");
  EXPECT_FALSE(j.contains("blockingText"));
}

// The answers of an instance for the diagnosis; a rule of the test comes first.
json DiagnosisScenario(std::vector<json> extra) {
  std::vector<json> rules = std::move(extra);
  // Login, sysadmin and dbcreator in one row, separated by "|". The next rule answers db_owner and
  // db_backupoperator in the same way.
  rules.push_back({{"match", "IS_SRVROLEMEMBER"}, {"rows", {{"CORP\\restore|0|1"}}}});
  rules.push_back({{"match", "IS_ROLEMEMBER"}, {"rows", {{"1|0"}}}});
  rules.push_back({{"match", "FILELISTONLY"}, {"rows", {{"Sales", R"(D:\d\Sales.mdf)", "D"}}}});
  rules.push_back({{"match", "ProductVersion"}, {"rows", {{"16.0.1000.6"}}}});
  rules.push_back({{"match", "'Edition'"}, {"rows", {{"Standard Edition"}}}});
  rules.push_back(
      {{"match", "COUNT\\(1\\) FROM sys\\.databases WHERE name=N'Sales'"}, {"rows", {{"0"}}}});
  // The answer is the path of a file; the diagnosis reports only its directory, here
  // "D:\MSSQL\DATA".
  rules.push_back({{"match", "type = 0"}, {"rows", {{R"(D:\MSSQL\DATA\master.mdf)"}}}});
  rules.push_back({{"match", "type = 1"}, {"rows", {{R"(L:\MSSQL\LOG\mastlog.ldf)"}}}});
  return {{"rules", rules}};
}

TEST(RestoreDiagnosisRun, AgainstTheInstance) {
  FakeSQLTools fake;
  // The file must really exist, because the diagnosis also reads it from this machine and not only
  // through the instance.
  testutil::WriteFile(fake.dir() / "Sales.bak", "backup");
  const std::string backup = (fake.dir() / "Sales.bak").string();
  RestoreRequest req;
  req.Server = "db01";
  // The name of the default instance, so the target below is "db01" with no instance part.
  req.Instance = "MSSQLSERVER";
  req.User = "restore";
  req.Password = "pw";
  req.Database = "Sales";
  base::FakeClock clock(Now());

  fake.SetScenario(DiagnosisScenario({}));
  // The blanks around the database and the path are there to be trimmed; the result holds both
  // without them.
  RestoreDiagnosis d =
      DiagnoseRestorePermissions(base::Context::Background(), " Sales ", " " + backup, req, clock);
  EXPECT_THAT(Statuses(d), ElementsAre("连接与角色:pass", "备份文件可读性:pass",
                                       "目标数据库状态:pass", "数据文件路径:pass"));
  EXPECT_EQ(d.Checks[0].Detail, "以 CORP\\restore 连接成功，具备 dbcreator 权限");
  EXPECT_EQ(d.Checks[3].Detail, R"(目标实例默认目录: 数据 D:\MSSQL\DATA / 日志 L:\MSSQL\LOG)");
  EXPECT_TRUE(d.Ready);
  EXPECT_EQ(d.Target, "db01");
  EXPECT_EQ(d.Database, "Sales");
  EXPECT_EQ(d.BackupPath, backup);
  EXPECT_EQ(d.GeneratedAt, "2024-05-06T07:08:09+08:00");
  std::vector<std::string> statements = fake.Statements();
  ASSERT_GE(statements.size(), 2u);
  EXPECT_EQ(
      statements[0],
      "SET NOCOUNT ON; SELECT CONVERT(NVARCHAR(128), SUSER_SNAME()) + N'|' + CONVERT(VARCHAR(8), "
      "ISNULL(IS_SRVROLEMEMBER(N'sysadmin'), 0)) + N'|' + CONVERT(VARCHAR(8), "
      "ISNULL(IS_SRVROLEMEMBER(N'dbcreator'), 0))");
  // IS_ROLEMEMBER answers for the current database, so the statement has to switch to the target
  // first.
  EXPECT_THAT(statements[1], StartsWith("SET NOCOUNT ON; USE [Sales]; SELECT "));
  // The exact list also proves that the password is not among the arguments, where other processes
  // could see it.
  EXPECT_EQ(fake.Transcript()[0]["argv"],
            json({"-S", "db01", "-Q", statements[0], "-h", "-1", "-W", "-U", "restore", "-x"}));

  // An unreachable instance: the database and default directories are not asked.
  fake.ClearTranscript();
  fake.SetScenario({{"rules",
                     {{{"match", "FILELISTONLY"}, {"rows", {{"Sales", "D:\\d\\Sales.mdf", "D"}}}},
                      {{"exit", 1}, {"stdout", "Sqlcmd: Error: Login timeout expired.\n"}}}}});
  d = DiagnoseRestorePermissions(base::Context::Background(), "Sales", "", req, clock);
  EXPECT_THAT(Statuses(d), ElementsAre("连接与角色:fail", "备份文件可读性:skipped"));
  EXPECT_THAT(d.BlockingText, StartsWith("无法连接目标实例"));
  // Once the role query has failed nothing more is asked, and the empty backup path needs no
  // listing.
  EXPECT_EQ(fake.Statements().size(), 1u);

  // A login that is not even db_owner (the database does not exist, so its role query fails), a
  // backup the instance cannot open, and a relocation into a relative directory.
  fake.SetScenario(DiagnosisScenario(
      {{{"match", "IS_SRVROLEMEMBER"}, {"rows", {{"app|0|0"}}}},
       {{"match", "IS_ROLEMEMBER"},
        {"error", {{"number", 911}, {"text", "Database 'Sales' does not exist."}}}},
       {{"match", "FILELISTONLY"},
        {"error", {{"number", 3201}, {"text", "Cannot open backup device."}}}}}));
  req.Relocations = {{"Sales", R"(data\Sales.mdf)"}};
  d = DiagnoseRestorePermissions(base::Context::Background(), "Sales", backup, req, clock);
  EXPECT_THAT(Statuses(d), ElementsAre("连接与角色:fail", "备份文件可读性:fail",
                                       "目标数据库状态:pass", "数据文件路径:fail"));
  // The failed query for the database roles does not fail the whole lookup: both roles count as
  // false and the login is still reported.
  EXPECT_EQ(d.Checks[0].Detail,
            "以 app 连接成功；对 Sales 的 db_owner=false，db_backupoperator=false");
  EXPECT_THAT(d.Checks[1].Detail, StartsWith("SQL Server 无法读取该备份文件: " +
                                             testfake::kSqlcmdFile + " SQL error: Msg 3201"));
  EXPECT_THAT(d.Checks[1].Remedy, HasSubstr("远程实例需要配置暂存目录"));
  // The reasons follow the order of the checks. The database check passed and adds none.
  EXPECT_EQ(d.BlockingText,
            "账号缺少 sysadmin/dbcreator/db_owner "
            "权限；目标实例读不到备份文件；数据文件路径不是绝对路径");
}

// In the first answer the line without bars is passed over and "old|1|1" is replaced by the later
// " sa | 1 | 0 ", whose fields are trimmed. In the second, "0 |x" wins over "1|1", and "x" is not
// 1, so both database roles are false.
TEST(RestoreRoles, LastRoleLineDecides) {
  FakeSQLTools fake;
  fake.SetScenario({{"rules",
                     {{{"match", "IS_SRVROLEMEMBER"},
                       {"stdout", "Changed database context.\nold|1|1\n sa | 1 | 0 \n"}},
                      {{"match", "IS_ROLEMEMBER"}, {"stdout", "1|1\n0 |x\n"}}}}});
  auto roles = queryRestoreRoles(findSQLToolStatic(), ".", "", "", "Sales");
  ASSERT_TRUE(roles) << roles.error().message();
  EXPECT_EQ(roles->Login, "sa");
  EXPECT_TRUE(roles->SysAdmin);
  EXPECT_FALSE(roles->DBCreator);
  EXPECT_FALSE(roles->DBOwner);
  EXPECT_FALSE(roles->DBBackupOperator);

  // No database: one statement only.
  fake.ClearTranscript();
  // A blank database name counts as none, so the USE statement is never sent.
  EXPECT_TRUE(queryRestoreRoles(findSQLToolStatic(), ".", "", "", "  "));
  EXPECT_EQ(fake.Statements().size(), 1u);

  fake.SetScenario(
      {{"rules", {{{"match", "IS_SRVROLEMEMBER"}, {"stdout", "\n(1 rows affected)\n"}}}}});
  roles = queryRestoreRoles(findSQLToolStatic(), ".", "", "", "Sales");
  // A run of the tool that prints no role line is an error, not a login without rights.
  ASSERT_FALSE(roles);
  EXPECT_EQ(roles.error().message(), "SQL Server 未返回角色信息");
}

TEST(IntegrityCheck, ResultsPerDatabase) {
  FakeSQLTools fake;
  const std::string corrupt =
      "Msg 8928, Level 16, State 1, Line 1\nObject ID 581577110, index ID 0: Page (1:153) could "
      "not be processed.\nCHECKDB found 0 allocation errors and 1 consistency errors in database "
      "'Broken'.";
  // The first rule prints an error report without setting an exit code, the second makes the tool
  // itself fail, and the last prints nothing, which counts as a pass.
  fake.SetScenario({{"rules",
                     {{{"match", "\\[Broken\\]"}, {"stdout", corrupt + "\n"}},
                      {{"match", "\\[Locked\\]"},
                       {"stdout", "Sqlcmd: Error: Login failed for user 'app'.\n"},
                       {"exit", 1}},
                      {{"match", "DBCC CHECKDB"}}}}});
  base::FakeClock clock(Now());
  RestoreRequest req;
  req.Instance = "SQLEXPRESS";
  IntegrityCheckSummary s = CheckDatabaseIntegrity(
      base::Context::Background(), {" Good ", "", "Broken", "Locked"}, true, req, clock);
  // An empty server name stands for the local machine, written as ".".
  EXPECT_EQ(s.Target, R"(.\SQLEXPRESS)");
  EXPECT_EQ(s.StartedAt, "2024-05-06T07:08:09+08:00");
  // The fake clock is not moved, so the elapsed time and each duration are exactly "0s".
  EXPECT_EQ(s.Elapsed, "0s");
  EXPECT_EQ(s.Passed, 1);
  EXPECT_EQ(s.Failed, 2);
  EXPECT_EQ(s.Skipped, 0);
  EXPECT_FALSE(s.Healthy);
  // Four names were given; the empty one is dropped and not counted as skipped.
  ASSERT_EQ(s.Results.size(), 3u);
  EXPECT_EQ(fake.Statements()[0],
            "SET NOCOUNT ON; DBCC CHECKDB ([Good]) WITH NO_INFOMSGS, PHYSICAL_ONLY;");
  // Without a user there is no -U. The -h and -W options of the role query are missing too.
  EXPECT_EQ(fake.Transcript()[0]["argv"],
            json({"-S", R"(.\SQLEXPRESS)", "-Q", fake.Statements()[0], "-x"}));
  nlohmann::ordered_json j = s;
  EXPECT_EQ(j["results"][0].dump(),
            R"({"database":"Good","status":"pass","detail":"完整性检查通过","duration":"0s"})");
  // The consistency error is shown as it was printed, with the consistency remedy.
  EXPECT_EQ(s.Results[1].Status, "fail");
  // Line breaks inside the report are kept as "\r\n"; the one at its end is removed.
  EXPECT_EQ(s.Results[1].Detail,
            "Msg 8928, Level 16, State 1, Line 1\r\nObject ID 581577110, index ID 0: Page (1:153) "
            "could not be processed.\r\nCHECKDB found 0 allocation errors and 1 consistency errors "
            "in database 'Broken'.");
  EXPECT_THAT(s.Results[1].Remedy, StartsWith("数据库报告一致性错误"));
  // A tool that could not run is a permission or access problem.
  EXPECT_THAT(s.Results[2].Detail, StartsWith("执行 DBCC CHECKDB 失败: " + testfake::kSqlcmdFile +
                                              " error: exit status 1"));
  EXPECT_THAT(s.Results[2].Remedy, StartsWith("请确认账号具备该数据库的 db_owner 权限"));
  EXPECT_THAT(j.dump(), HasSubstr(R"("passed":1,"failed":2,"skipped":0,"results":[)"));

  // Long output is cut at 500 bytes.
  fake.SetScenario({{"rules", {{{"stdout", "Msg 8928, Level 16\n" + std::string(600, 'x')}}}}});
  s = CheckDatabaseIntegrity(base::Context::Background(), {"Big"}, false, req, clock);
  // The output is over 600 bytes, so 500 are kept and the ellipsis adds its own 3 bytes in UTF-8,
  // giving 503.
  EXPECT_EQ(s.Results[0].Detail.size(), 500u + std::string("…").size());
  EXPECT_THAT(s.Results[0].Detail, ::testing::EndsWith("x…"));
}

TEST(IntegrityCheck, CancelledBetweenDatabases) {
  FakeSQLTools fake;
  const std::string pid_file = (fake.dir() / "running").string();
  const std::string release = (fake.dir() / "release").string();
  // The first check runs until the test has cancelled the context, which does not interrupt it,
  // and the databases after it are skipped.
  fake.SetScenario(
      {{"rules",
        {{{"match", "\\[One\\]"}, {"pid_file", pid_file}, {"wait_for", release}},
         {{"match", "DBCC CHECKDB"}}}}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    // Waits until the fake is running the first check. Cancelling earlier could end the context
    // before "One" starts, and it would be skipped as well.
    while (!std::filesystem::exists(pid_file))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
    // Must come after the cancel. If the first check were released earlier, "Two" could start
    // before the context had ended.
    std::ofstream(release).put('\n');
  });
  // Uses the overload without a clock, so the first duration is real time and is not compared.
  IntegrityCheckSummary s =
      CheckDatabaseIntegrity(ctx, {"One", "Two", "Three"}, false, RestoreRequest());
  canceller.join();
  ASSERT_EQ(s.Results.size(), 3u);
  EXPECT_EQ(s.Results[0].Status, "pass");
  for (int i : {1, 2}) {
    EXPECT_EQ(s.Results[i].Status, "skipped");
    EXPECT_EQ(s.Results[i].Detail, "任务已取消");
    EXPECT_EQ(s.Results[i].Duration, "0s");
  }
  EXPECT_EQ(s.Passed, 1);
  EXPECT_EQ(s.Skipped, 2);
  // Healthy only means that no database failed; skipped ones do not clear it.
  EXPECT_TRUE(s.Healthy);
  // The skipped databases never reached the tool.
  EXPECT_EQ(fake.Statements().size(), 1u);
}

}  // namespace
}  // namespace brennix::datasource::sqlserver
