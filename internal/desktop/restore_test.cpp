// The restore road of the page through the method registry: the preview's risks, the file road
// and the database road over the real engine with local targets and the fake sqlcmd.
#include <gmock/gmock.h>

#include <filesystem>
#include <future>

#include "internal/app/restore_test_util.h"
#include "internal/base/strings.h"
#include "internal/desktop/desktop_test_util.h"
#include "internal/testfake/fake_sql_tools.h"
#include "internal/testfake/platform_fake.h"

namespace brennix::desktop {
namespace {

namespace fs = std::filesystem;
using app::restoretest::kDiff;
using app::restoretest::kFull;
using app::restoretest::kNewerFull;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The answers of a healthy server around a restore; exists answers the existence check.
std::vector<json> ServerRules(bool exists) {
  // Each rule is a pattern and its answer, and an earlier match wins, which is why tests insert an
  // overriding rule at the front. The backup records its files under /srv while master's files lie
  // under /inst, so a MOVE to /inst/DATA shows that the instance's own folders were used. The file
  // list has to stay the first entry, since one test replaces rules[0].
  return {
      {{"match", "RESTORE FILELISTONLY"},
       {"rows",
        {{"Sales", "/srv/data/Sales.mdf", "D"}, {"Sales_log", "/srv/logs/Sales.ldf", "L"}}}},
      {{"match", "sys\\.master_files.*type = 0"}, {"rows", {{"/inst/DATA/master.mdf"}}}},
      {{"match", "sys\\.master_files.*type = 1"}, {"rows", {{"/inst/LOG/mastlog.ldf"}}}},
      {{"match", "ProductVersion"}, {"rows", {{"15.0.2000.5"}}}},
      {{"match", "'Edition'"}, {"rows", {{"Standard"}}}},
      {{"match", "COUNT\\(1\\) FROM sys\\.databases"}, {"rows", {{exists ? "1" : "0"}}}},
      {{"match", "^RESTORE DATABASE"}, {"stdout", "RESTORE DATABASE successfully processed.\n"}},
  };
}

// Tests write the configuration and the backups first, then call Build, then go through the
// registry as the page does. SQL Server is replaced by sql_, which answers from rules and records
// the statements it received, while storage and unpacking run for real in the temporary folder.
class RestoreRoadTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // By default the target database does not exist. Tests that restore over one set
    // ServerRules(true).
    sql_.SetRules(ServerRules(false));
  }

  // Local targets first and second, the given source items after a folder source, and the
  // platform's lines when given.
  void Configure(const std::string& sql_items, const std::string& license = "") {
    // Has to run before Build, which starts the application from this file. The folder source
    // comes first in it, so the SQL items given here get the ids source:1, source:2 and so on.
    WriteConfig(app::restoretest::TwoTargetsConfig(dir_.path(), "cache", sql_items, license));
  }
  static std::string SQLItem(const std::string& name, const std::string& server,
                             const std::string& instance) {
    return app::restoretest::SQLItem(name, server, instance);
  }
  // store is "first" or "second", the folder behind one of the two local targets, so a test
  // chooses which storage holds a backup.
  void Put(const std::string& store, const std::string& key, const std::string& data) {
    app::restoretest::Put(dir_.path(), store, key, data);
  }
  std::string Dest() const { return (dir_ / "dest").string(); }

  base::Result<shell::Json> CallWith(const std::string& method, const json& opts) {
    // The registry takes its arguments as an array in the shell's own JSON type, so the options
    // are converted through text and wrapped as the single argument.
    return registry_.Call(method, shell::Json::array({shell::Json::parse(opts.dump())}));
  }
  // The RESTORE statements the server received, in order.
  std::vector<std::string> Restores() const { return app::restoretest::Restores(sql_); }
  // Work folders left in the destination.
  std::vector<std::string> LeftOver() const { return app::restoretest::LeftOver(Dest()); }

  testfake::FakeSQLTools sql_;
};

// Walks the preview through its risk levels, then checks whole records, name handling and
// refusals. The older full backup lies beside the differential on the first storage and the newer
// one on the second, so naming the newer one proves that all storages were searched. The Orders
// differential has no full backup anywhere.
TEST_F(RestoreRoadTest, PreviewRisks) {
  Configure(SQLItem("Main", "db1", "INST"));
  Put("first", kDiff, "diff");
  Put("first", kFull, "old full");
  Put("second", kNewerFull, "new full");
  Put("first", "nightly/20261216/Orders_diff_20261216_010000.bak", "orphan");
  Put("first", "20261216/files_docs_full_20261216_010000.zip", "zip");
  fs::create_directories(dir_ / "empty");
  fs::create_directories(dir_ / "busy");
  testutil::WriteFile(dir_ / "busy" / "x.txt", "x");
  ASSERT_TRUE(Build());

  // Expected in each case below, because the preview reports the health as "unchecked" whatever
  // the backup is.
  const std::string health = "备份完整性尚未完成内容校验，建议先执行校验后再恢复。";
  // exists sets what the fake server answers about the target database. risk_messages is compared
  // as a whole list, so an extra message or another order fails the case.
  struct Case {
    std::string name;
    json opts;
    bool exists;
    std::string level;
    bool blocking;
    std::vector<std::string> risk_messages;
  };
  // The Windows drive case expects a machine that has no drive letters. It is run in database mode
  // because the same folder check has to cover the work folder as well as a plain file restore.
  const std::vector<Case> cases = {
      {"full over an existing database",
       {{"key", kFull}, {"mode", "auto"}, {"restoreTargetId", "source:1"}},
       true,
       "high",
       false,
       {"目标数据库 Sales 已存在，恢复会覆盖现有数据库；请确认已完成额外备份或改用新的数据库名。",
        health}},
      {"folder not empty",
       {{"key", "20261216/files_docs_full_20261216_010000.zip"},
        {"mode", "file"},
        {"destDir", (dir_ / "busy").string()}},
       false,
       "high",
       false,
       {(dir_ / "busy").string() +
            " 中已有文件，恢复会覆盖同名文件；请确认该目录内容可以覆盖，或换一个空目录。",
        health}},
      {"empty folder: only the unchecked health",
       {{"key", "20261216/files_docs_full_20261216_010000.zip"},
        {"destDir", (dir_ / "empty").string()}},
       false,
       "medium",
       false,
       {health}},
      {"differential with its full",
       {{"key", kDiff}, {"mode", "database"}},
       false,
       "medium",
       false,
       {"这是差异/增量备份，恢复前需要先恢复 1 个依赖备份；请确认依赖链完整且顺序正确。", health}},
      {"a relative folder would land under the working directory: blocked",
       {{"key", "20261216/files_docs_full_20261216_010000.zip"}, {"destDir", "restore"}},
       false,
       "critical",
       true,
       {"恢复目录不可用：restore 不是绝对路径；请填写本机上的绝对路径。", health}},
      {"a Windows drive this machine lacks, also as the database's work folder: blocked",
       {{"key", kFull}, {"mode", "database"}, {"destDir", R"(C:\restore)"}},
       false,
       "critical",
       true,
       {"恢复目录不可用：C:\\restore 不是本机可访问的路径；请填写本机上的绝对路径。", health}},
      {"differential as a file: no dependency can be given",
       {{"key", kDiff}, {"mode", "file"}, {"destDir", (dir_ / "empty").string()}},
       false,
       "critical",
       true,
       {"差异/增量备份缺少对应的全量备份依赖，当前不能安全恢复。", health}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, so one case's existing database does not leak into the next. The
    // file cases send no query and ignore it.
    sql_.SetRules(ServerRules(c.exists));
    auto got = CallWith("PreviewRestoreBackup", c.opts);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)["riskLevel"], c.level);
    EXPECT_EQ((*got)["blocking"], c.blocking);
    // True throughout: the unchecked health alone already gives "medium", so no case here comes
    // without a confirmation.
    EXPECT_EQ((*got)["requiresConfirmation"], true);
    EXPECT_EQ((*got)["riskMessages"].get<std::vector<std::string>>(), c.risk_messages);
  }

  // The id counts all sources from 0, and the folder source takes source:0. Main is therefore
  // source:1, and the folder source itself does not appear among the targets.
  EXPECT_EQ(shell::DumpJSON(*Call("GetSQLRestoreTargets")),
            R"([{"ID":"source:1","Name":"Main","Server":"db1","Instance":"INST"}])");

  // The whole record of a differential whose newer full sits on the second storage.
  auto diff = CallWith("PreviewRestoreBackup", {{"key", kDiff}, {"mode", "auto"}});
  ASSERT_TRUE(diff);
  // Comparing the whole text catches a field that was added, lost or renamed, which checks on
  // single fields would miss. No target was given, so targetDisplay is empty and a warning names
  // the default server in its place.
  EXPECT_EQ(shell::DumpJSON(*diff), shell::DumpJSON(shell::Json::parse(R"({
    "mode": "database", "restoredName": "Sales_diff_20261216_010000.bak", "dbName": "Sales",
    "isSqlBackup": true, "needsFull": true,
    "fullKey": "nightly/20261214/Sales_full_20261214_010000.bak",
    "steps": ["下载当前备份文件", "下载对应全量备份: Sales_full_20261214_010000.bak",
              "先以 NORECOVERY 恢复全量备份", "再以 RECOVERY 恢复差异备份", "目标数据库: Sales"],
    "warnings": ["未指定目标实例，将使用数据源中第一个 SQL Server：Main (db1\\INST)。如需恢复到其它实例，请在恢复对话框中选择。"],
    "riskLevel": "medium", "blocking": false, "requiresConfirmation": true,
    "riskMessages": ["这是差异/增量备份，恢复前需要先恢复 1 个依赖备份；请确认依赖链完整且顺序正确。",
                     "备份完整性尚未完成内容校验，建议先执行校验后再恢复。"],
    "targetDisplay": ""})")));
  // The existence check ran on the first source's connection.
  EXPECT_THAT(sql_.Transcript().back()["argv"].dump(), HasSubstr("db1\\\\INST"));

  // A folder preview has four steps and null warnings; nothing was downloaded anywhere.
  auto folder =
      CallWith("PreviewRestoreBackup", {{"key", "20261216/files_docs_full_20261216_010000.zip"}});
  ASSERT_TRUE(folder);
  EXPECT_EQ((*folder)["mode"], "file");
  EXPECT_EQ((*folder)["steps"].size(), 4u);
  // Null and not an empty list, because no warning was added and the optional was not created.
  EXPECT_TRUE((*folder)["warnings"].is_null());
  EXPECT_EQ((*folder)["dbName"], "");
  // The earlier file preview pointed at this folder and must not have written into it.
  EXPECT_TRUE(fs::is_empty(dir_ / "empty"));

  // With a target and a new name; the existence check failing is only a warning.
  sql_.SetRules({{{"match", "."}, {"stdout", "Login failed\n"}, {"exit", 1}}});
  // The id carries blanks on both sides and is still found, so a padded id resolves like a plain
  // one.
  auto named =
      CallWith("PreviewRestoreBackup",
               {{"key", kFull}, {"dbName", "Sales_Copy"}, {"restoreTargetId", " source:1 "}});
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ((*named)["dbName"], "Sales_Copy");
  EXPECT_EQ((*named)["targetDisplay"], "Main (db1\\INST)");
  // Exactly one warning: the chosen target removes the one about the default server, and the
  // failed check replaces those about an existing or a new database.
  ASSERT_EQ((*named)["warnings"].size(), 1u);
  EXPECT_THAT((*named)["warnings"][0].get<std::string>(),
              StartsWith("无法检查目标数据库是否已存在: "));

  // The name is checked as the restore will use it: " Sales" is the existing Sales.
  sql_.SetRules(ServerRules(true));
  // No target is given here, so the query runs on the first source. The high level shows that the
  // existing Sales was recognised in spite of the blanks.
  auto spaced = CallWith("PreviewRestoreBackup", {{"key", kFull}, {"dbName", " Sales "}});
  ASSERT_TRUE(spaced);
  EXPECT_EQ((*spaced)["dbName"], "Sales");
  EXPECT_EQ((*spaced)["riskLevel"], "high");
  EXPECT_THAT(sql_.Statements().back(), HasSubstr("WHERE name=N'Sales'"));

  struct Refusal {
    json opts;
    std::string error;
  };
  // These end the preview instead of adding a risk. source:0 is the folder source, so as a restore
  // target it counts as gone, and the Orders differential fails when its full backup is looked up.
  const std::vector<Refusal> refusals = {
      {{{"key", ""}}, "备份文件不能为空"},
      {{{"key", "20261216/files_docs_full_20261216_010000.zip"}, {"mode", "database"}},
       "当前备份解包后不是 .bak 文件，不能按数据库恢复"},
      {{{"key", kFull}, {"restoreTargetId", "source:0"}},
       "指定的 SQL Server 恢复目标已不存在，请重新选择"},
      {{{"key", "nightly/20261216/Orders_diff_20261216_010000.bak"}},
       "差异备份需要对应全量备份: 未找到 Orders 的全量备份"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.opts.dump());
    auto got = CallWith("PreviewRestoreBackup", r.opts);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.error);
  }
}

// Four restores of the same differential: one that works, one the server rejects halfway, one
// whose file list cannot be read and one without a full backup. After each of them the destination
// must hold no work folder. The last one deletes backups, so it has to stay last.
TEST_F(RestoreRoadTest, DifferentialChainRestoresOverTheNewestFullAndCleansUp) {
  Configure(SQLItem("Main", "db1", "INST"));
  Put("first", kDiff, "diff");
  Put("first", kFull, "old full");
  Put("second", kNewerFull, "new full");
  ASSERT_TRUE(Build());
  sql_.SetRules(ServerRules(true));

  // Neither a mode nor a database name is given: the .bak name selects the database road and
  // supplies Sales.
  auto done = CallWith("RestoreBackupAdvanced", {{"key", kDiff}, {"destDir", Dest()}});
  ASSERT_TRUE(done) << done.error().message();
  auto restores = Restores();
  ASSERT_EQ(restores.size(), 2u);
  // The rest of the folder's name differs from run to run, so only this beginning is compared.
  const std::string work = Dest() + "/_restore_tmp_";
  EXPECT_THAT(restores[0], StartsWith("RESTORE DATABASE [Sales] FROM DISK=N'" + work));
  // The full backup from the second storage goes first. NORECOVERY keeps the database open for the
  // differential, and MOVE places the data file under the instance's own folder instead of the
  // recorded /srv/data.
  EXPECT_THAT(restores[0],
              HasSubstr("/Sales_full_20261214_010000.bak' WITH REPLACE, NORECOVERY, MOVE N'Sales' "
                        "TO N'/inst/DATA/Sales.mdf'"));
  EXPECT_THAT(restores[1], StartsWith("RESTORE DATABASE [Sales] FROM DISK=N'" + work));
  // RECOVERY on the last statement brings the database online. It needs no MOVE, because the full
  // backup has already placed the files.
  EXPECT_THAT(restores[1], HasSubstr("/Sales_diff_20261216_010000.bak' WITH REPLACE, RECOVERY;"));
  // The list of files was read from the full backup, over the first source's connection.
  auto calls = sql_.Transcript();
  EXPECT_THAT(calls[0]["statement"].get<std::string>(),
              HasSubstr("RESTORE FILELISTONLY FROM DISK=N'" + work));
  EXPECT_THAT(calls[0]["statement"].get<std::string>(), HasSubstr("Sales_full_20261214"));
  // The second argument is the server the tool was told to reach, here the first source because no
  // target was chosen.
  EXPECT_EQ(calls[0]["argv"][1], "db1\\INST");
  EXPECT_TRUE(LeftOver().empty());

  // Both downloads were audited into the work folder.
  auto audits = ui_->Backend().ListOperations("restore", 10);
  // One record for the differential and one for its full backup. The targets are compared without
  // order, since the test does not depend on which is listed first.
  ASSERT_EQ(audits.size(), 2u);
  std::vector<std::string> targets = {audits[0].Target, audits[1].Target};
  EXPECT_THAT(targets, ::testing::UnorderedElementsAre(kDiff, kNewerFull));
  EXPECT_THAT(audits[0].Detail, HasSubstr(work));

  // Under a new name, quoted as a name; the server's failure comes back unchanged and the work
  // folder goes all the same.
  sql_.ClearTranscript();
  // The new rule stands before the general one and matches only a statement that contains "diff".
  // The full backup is therefore restored and the differential fails with 3136, a failure in the
  // middle of the chain.
  sql_.SetRules([] {
    auto rules = ServerRules(true);
    rules.insert(rules.begin(), json{{"match", "^RESTORE DATABASE.*diff"},
                                     {"error", {{"number", 3136}, {"text", "cannot restore"}}}});
    return rules;
  }());
  auto failed = CallWith("RestoreBackupAdvanced",
                         {{"key", kDiff}, {"destDir", Dest()}, {"dbName", " Sales]Copy "}});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("恢复增量备份失败: Msg 3136"));
  restores = Restores();
  // Two statements show that the failure came from the second step and not from the full backup.
  ASSERT_EQ(restores.size(), 2u);
  // The blanks around the name are gone, and the closing bracket is doubled as T-SQL requires
  // inside a bracketed name. In the file path below it stays single, because there it is part of a
  // string.
  EXPECT_THAT(restores[0], StartsWith("RESTORE DATABASE [Sales]]Copy] FROM DISK=N'"));
  EXPECT_THAT(restores[0], HasSubstr("TO N'/inst/DATA/Sales]Copy.mdf'"));
  EXPECT_TRUE(LeftOver().empty());

  // A file list that cannot be read: the backup's recorded paths belong to Sales, so a restore
  // under another name is refused before any RESTORE.
  sql_.ClearTranscript();
  // rules[0] is the file list answer in ServerRules, and it is replaced by an error. Without the
  // list there are no logical names to write MOVE clauses from.
  sql_.SetRules([] {
    auto rules = ServerRules(true);
    rules[0] = json{{"match", "RESTORE FILELISTONLY"},
                    {"error", {{"number", 3201}, {"text", "Cannot open backup device"}}}};
    return rules;
  }());
  auto unlisted = CallWith("RestoreBackupAdvanced",
                           {{"key", kDiff}, {"destDir", Dest()}, {"dbName", "Sales_Copy"}});
  ASSERT_FALSE(unlisted);
  EXPECT_THAT(unlisted.error().message(), HasSubstr("Cannot open backup device"));
  // No RESTORE DATABASE was sent, so the files recorded in the backup, which belong to Sales, were
  // not touched.
  EXPECT_TRUE(Restores().empty());
  EXPECT_TRUE(LeftOver().empty());

  // A differential whose full backup is gone: nothing reaches the server.
  fs::remove_all(dir_ / "second");
  // The older full backup has to go too; otherwise the search would settle for it and the restore
  // would go ahead.
  fs::remove_all(dir_ / "first" / "nightly" / "20261210");
  sql_.ClearTranscript();
  auto orphan = CallWith("RestoreBackupAdvanced", {{"key", kDiff}, {"destDir", Dest()}});
  ASSERT_FALSE(orphan);
  // The first half is added by the restore and the second half comes from the search, so the user
  // learns which database lacks a full backup.
  EXPECT_EQ(orphan.error().message(), "找不到对应的全量备份: 未找到 Sales 的全量备份");
  EXPECT_TRUE(Restores().empty());
  EXPECT_TRUE(LeftOver().empty());
}

// Two restores run at once into one destination. With a shared work folder they would write the
// same Sales_full file, and the first to finish would delete it under the other.
TEST_F(RestoreRoadTest, ConcurrentRestoresIntoOneDestinationUseTheirOwnWorkFolders) {
  Configure(SQLItem("Main", "db1", "INST"));
  Put("first", kFull, "full");
  ASSERT_TRUE(Build());
  sql_.SetRules(ServerRules(true));
  std::vector<std::future<base::Error>> runs;
  for (const char* db : {"A", "B"}) {
    // db is captured by value because the loop variable changes while the task runs. launch::async
    // forces a thread for each restore, where a deferred one would only run at get() and the two
    // would not overlap.
    runs.push_back(std::async(std::launch::async, [this, db] {
      RestoreOptions opts;
      opts.Key = kFull;
      opts.DestDir = Dest();
      opts.DBName = db;
      return ui_->RestoreBackupAdvanced(opts);
    }));
  }
  // get() waits for the restore, so both are done before the transcript is read. An Error counts
  // as true when it holds a failure.
  for (auto& r : runs) {
    base::Error err = r.get();
    EXPECT_FALSE(err) << err.message();
  }
  auto restores = Restores();
  ASSERT_EQ(restores.size(), 2u);
  // Cuts the work folder out of a statement. The 7 is the length of DISK=N' and the cut ends
  // before the file name: DISK=N'/d/_restore_tmp_1/Sales_full_x.bak' gives /d/_restore_tmp_1.
  auto folder = [](const std::string& statement) {
    auto from = statement.find("DISK=N'") + 7;
    return statement.substr(from, statement.find("/Sales_full") - from);
  };
  // Only the difference is checked, since which restore reached the server first is not fixed.
  EXPECT_NE(folder(restores[0]), folder(restores[1]));
  // A full backup alone is restored with RECOVERY at once.
  for (const auto& r : restores) EXPECT_THAT(r, HasSubstr(".bak' WITH REPLACE, RECOVERY, MOVE"));
  EXPECT_TRUE(LeftOver().empty());
}

// The restore is followed by checks on a chosen second server, first with a healthy database and
// then with one stuck in restoring. Refused calls come last.
TEST_F(RestoreRoadTest, VerificationAfterTheRestore) {
  // Other is source:2, after the folder source and Main. Its instance is passed as a quoted empty
  // string, so its server is addressed as plain db2 without an instance part.
  Configure(SQLItem("Main", "db1", "INST") + SQLItem("Other", "db2", "\"\""));
  Put("first", kFull, "full");
  ASSERT_TRUE(Build());
  // The restore rules come first and the answers for the checks are added after them. The database
  // state comes back as one row with its fields separated by bars. DBCC CHECKDB has neither rows
  // nor an error, which counts as a pass.
  auto rules = ServerRules(true);
  rules.push_back(
      testfake::SQLRows("FROM sys\\.databases WHERE name = ", {{"ONLINE|MULTI_USER|FULL|0"}}));
  rules.push_back(testfake::SQLRows("FROM sys\\.tables", {{"12|3|4"}}));
  rules.push_back({{"match", "DBCC CHECKDB"}});
  sql_.SetRules(rules);

  // Used for both runs, so only the server's answers differ between the passing and the failing
  // one.
  const json opts = {{"key", kFull},
                     {"destDir", Dest()},
                     {"mode", "database"},
                     {"restoreTargetId", "source:2"},
                     {"verify", {{"physicalOnly", true}}}};
  // The restore and all checks happen inside this one call; the test looks at the returned report
  // and then at what the server was sent.
  auto verified = CallWith("RestoreBackupAdvancedWithVerify", opts);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ((*verified)["database"], "Sales");
  EXPECT_EQ((*verified)["mode"], "database");
  EXPECT_EQ((*verified)["verify"]["overall"], "pass");
  EXPECT_EQ((*verified)["verify"]["target"], "db2/Sales");
  // The restore and the checks went to the chosen target.
  for (const auto& call : sql_.Transcript()) EXPECT_EQ(call["argv"][1], "db2");
  // The physicalOnly option from the page has to arrive in the integrity check, which is the last
  // statement sent.
  EXPECT_THAT(sql_.Statements().back(), HasSubstr("PHYSICAL_ONLY"));

  // A database left restoring fails the verification, not the call.
  rules.insert(rules.begin(), testfake::SQLRows("FROM sys\\.databases WHERE name = ",
                                                {{"RESTORING|MULTI_USER|FULL|0"}}));
  // The inserted rule hides the ONLINE answer, which is still in the list behind it.
  sql_.SetRules(rules);
  auto failed = CallWith("RestoreBackupAdvancedWithVerify", opts);
  // The call itself has to succeed: the restore was carried out, and the page needs the report to
  // show what is wrong with the database.
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ((*failed)["verify"]["overall"], "fail");
  EXPECT_EQ((*failed)["verify"]["blocking"], shell::Json::parse(R"(["数据库状态未通过"])"));
  EXPECT_TRUE(LeftOver().empty());

  struct Refusal {
    json opts;
    std::string error;
  };
  // The first has no verify part. The others pass an empty one, which counts as given, so they get
  // as far as the mode check. "Database" is refused there because the mode is compared exactly.
  const std::vector<Refusal> refusals = {
      {{{"key", kFull}, {"destDir", Dest()}}, "未提供恢复后验证参数"},
      {{{"key", kFull}, {"destDir", Dest()}, {"mode", "Database"}, {"verify", json::object()}},
       "只有数据库恢复支持恢复后验证"},
      {{{"key", kFull}, {"destDir", Dest()}, {"mode", "file"}, {"verify", json::object()}},
       "只有数据库恢复支持恢复后验证"},
  };
  for (const auto& r : refusals) {
    auto got = CallWith("RestoreBackupAdvancedWithVerify", r.opts);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.error);
  }
}

// Covers restoring plain files, from a real backup to its files, and then the calls that must fail
// without leaving anything in the destination.
TEST_F(RestoreRoadTest, FileRoad) {
  Configure("");
  ASSERT_TRUE(Build());
  // A real backup of the folder source is made, so the restore has a genuine archive to unpack.
  // Force is set so that the run does not depend on whether a backup is due.
  auto run = app::AppTestPeer::Engine(ui_->Backend())
                 ->ExecuteBackupWithOptions(base::Context::Background(),
                                            *app::AppTestPeer::Sources(ui_->Backend()).front(),
                                            "full", backup::ExecuteOptions{.Force = true});
  // err holds a failure when it is true. The key below is read from the result, so the test has to
  // stop here if the run failed.
  ASSERT_FALSE(run.err) << run.err.message();
  const std::string key = run.result.Files[0].StorageKey;

  // Call takes the argument array as text: here the key and the destination, in the order of the
  // method's parameters.
  auto got = Call("RestoreFileBackup", json::array({key, Dest()}).dump());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(shell::DumpJSON(*got), R"({"dir":")" + Dest() + R"(","fileCount":1})");
  EXPECT_EQ(testutil::ReadFile(fs::path(Dest()) / "a.txt"), "alpha");
  // The archive itself and any temporary folder are gone, and only the restored file is there.
  EXPECT_THAT(LeftOver(), ElementsAre("a.txt"));

  // "Database" takes the database road for any file; the page's own calls are refused plainly.
  EXPECT_EQ(Call("RestoreFileBackup", json::array({key, " "}).dump()).error().message(),
            "请输入恢复目标目录");
  // A folder that is no absolute path here is refused before anything is written.
  for (const std::string relative : {"restore", R"(C:\restore)"}) {
    EXPECT_THAT(Call("RestoreFileBackup", json::array({key, relative}).dump()).error().message(),
                HasSubstr("恢复目录不可用：" + relative));
    // The same folder is also refused on the general road, which shares the check.
    EXPECT_THAT(
        CallWith("RestoreBackupAdvanced", {{"key", key}, {"destDir", relative}}).error().message(),
        HasSubstr("恢复目录不可用"));
    // The relative name is resolved against the test's own working directory, which is where a
    // missing check would have created the folder.
    EXPECT_FALSE(fs::exists(relative));
  }
  // On the machine this test expects, an absolute path starts with a slash, so the suggested
  // default would itself pass the folder check.
  const std::string home_default = Call("GetDefaultRestoreDir")->get<std::string>();
  EXPECT_EQ(home_default.front(), '/') << home_default;
  EXPECT_EQ(Call("RestoreBackup", json::array({key, ""}).dump()).error().message(),
            "请输入恢复目标目录");
  // The backup does not exist. The backend answers only yes or no, so the message points to the
  // log and gives no cause.
  EXPECT_EQ(
      Call("RestoreBackup", json::array({"20261216/none.zip", Dest()}).dump()).error().message(),
      "恢复失败，请查看日志");
  // The same missing backup with mode "Database": it is not "file", so the database road is taken
  // although the key is a zip, and the failure comes from its first step, the download.
  EXPECT_EQ(CallWith("RestoreBackupAdvanced",
                     {{"key", "20261216/none.zip"}, {"destDir", Dest()}, {"mode", "Database"}})
                .error()
                .message(),
            "下载备份文件失败");
  // The failed database restore had already made its work folder. The list is the same as before,
  // so the folder was removed.
  EXPECT_THAT(LeftOver(), ElementsAre("a.txt"));
  // Only the folder source is configured, and the page gets an empty array it can loop over, not
  // null.
  EXPECT_EQ(*Call("GetSQLRestoreTargets"), shell::Json::array());
}

// Makes one call of each kind and compares the reports the fake platform received. A call that
// reported twice, or a refused call or a preview that reported at all, would show up as an extra
// entry.
TEST_F(RestoreRoadTest, EveryCallReportsOnceToThePlatform) {
  testfake::FakePlatformServer platform;
  // The license lines point the backend at the fake server, which is what makes it send reports in
  // this test.
  Configure(SQLItem("Main", "db1", "INST"),
            "license:\n  server_url: \"" + platform.Endpoint() + "\"\n  device_token: \"tok-1\"\n");
  Put("first", kDiff, "diff");
  Put("second", kNewerFull, "full");
  ASSERT_TRUE(Build());
  // The verifying restore below needs answers for its checks too, or its report would not say
  // "success".
  auto rules = ServerRules(true);
  rules.push_back(
      testfake::SQLRows("FROM sys\\.databases WHERE name = ", {{"ONLINE|MULTI_USER|FULL|0"}}));
  rules.push_back(testfake::SQLRows("FROM sys\\.tables", {{"12|3|4"}}));
  rules.push_back({{"match", "DBCC CHECKDB"}});
  sql_.SetRules(rules);
  // Gives the test a folder backup with a real key, for the restores further down that are meant
  // to succeed.
  auto run = app::AppTestPeer::Engine(ui_->Backend())
                 ->ExecuteBackupWithOptions(base::Context::Background(),
                                            *app::AppTestPeer::Sources(ui_->Backend()).front(),
                                            "full", backup::ExecuteOptions{.Force = true});
  ASSERT_FALSE(run.err) << run.err.message();
  const std::string folder_key = run.result.Files[0].StorageKey;
  // The platform's clock runs an hour ahead: durations are still measured on the local clock.
  ui_->Backend().RecordServerTime((base::Time::Now() + std::chrono::hours(1)).FormatRFC3339());
  // Whatever the backup and the start sent is dropped, so only the calls below are counted.
  platform.ClearRequests();

  // One (mode, status) per call; the downloads inside a call never report.
  ASSERT_TRUE(CallWith("PreviewRestoreBackup", {{"key", kDiff}}));
  // Reported as "auto success": no mode was given, and the report carries what was asked for and
  // not the road taken. The two downloads inside stay silent.
  ASSERT_TRUE(CallWith("RestoreBackupAdvanced", {{"key", kDiff}, {"destDir", Dest()}}));
  // Gives "file failed", which shows that a failed restore is reported too.
  ASSERT_FALSE(CallWith("RestoreBackupAdvanced",
                        {{"key", "20261216/none.zip"}, {"destDir", Dest()}, {"mode", "file"}}));
  // Gives "file success". This report comes from the backend, as App::RestoreFileBackup sends
  // none.
  ASSERT_TRUE(Call("RestoreFileBackup", json::array({folder_key, Dest()}).dump()));
  // Gives "database success", one report for the restore and its verification together.
  ASSERT_TRUE(CallWith("RestoreBackupAdvancedWithVerify",
                       {{"key", kDiff}, {"destDir", Dest()}, {"verify", json::object()}}));
  // Refused for the missing verify part before any work starts, so it adds no report.
  ASSERT_FALSE(CallWith("RestoreBackupAdvancedWithVerify", {{"key", kDiff}, {"destDir", Dest()}}));
  // Called on the backend directly, which knows of no mode, so the entry is " success" with
  // nothing before the blank. The next line repeats it with the report suppressed and must add
  // nothing.
  ASSERT_TRUE(ui_->Backend().RestoreBackup(base::Context::Background(), folder_key, Dest()));
  ASSERT_TRUE(ui_->Backend().RestoreBackup(app::WithRestoreReportSuppressed(), folder_key, Dest()));
  ui_.reset();  // the reports are sent by tasks the backend joins

  std::vector<std::string> sent;
  for (const auto& r : platform.Requests("/v1/restores/report")) {
    auto body = r.Json();
    // A missing field would appear as "?" and fail the comparison below instead of stopping the
    // test here.
    sent.push_back(body.value("restore_mode", "?") + " " + body.value("status", "?"));
    // The default of -1 makes a missing duration fail as well. Mixing the two clocks would be off
    // by an hour, 3600000 ms: below zero in one direction, and far above the limit of 60000 on the
    // next line in the other.
    EXPECT_GE(body.value("duration_ms", int64_t{-1}), 0);
    EXPECT_LT(body.value("duration_ms", int64_t{-1}), 60000);
  }
  // Each report goes out on a task of its own, so they may arrive in any order.
  EXPECT_THAT(sent, ::testing::UnorderedElementsAre("auto success", "file failed", "file success",
                                                    "database success", " success"));
}

}  // namespace
}  // namespace brennix::desktop
