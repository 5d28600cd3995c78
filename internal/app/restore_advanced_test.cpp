// The backend's preview, advanced restore and restore with verification over the real engine
// with local targets and the fake sqlcmd: the order of the checks, the differential chain, the
// local-instance rule, the Express warning, the work folder and the platform reports.
#include <gmock/gmock.h>
#include <zip.h>

#include <filesystem>

#include "internal/app/app_test_util.h"
#include "internal/app/restore_test_util.h"
#include "internal/base/strings.h"
#include "internal/platform/host.h"
#include "internal/testfake/fake_sql_tools.h"
#include "internal/testfake/platform_fake.h"

namespace brennix::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using restoretest::kDiff;
using restoretest::kFull;
using restoretest::kNewerFull;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The complete refusal for the target Main at db1\INST when its server reports another machine.
// The restore and the preview must both return it word for word, without a wrapper.
const std::string kRemoteText =
    "当前自动数据库恢复只支持本机 SQL Server；目标 Main (db1\\INST) 是远程实例。请在 SQL Server "
    "所在机器运行客户端进行恢复，或先按文件模式下载备份后由管理员复制到服务器可访问目录手工恢复";

// The fake server gives this name as its MachineName. That makes db1\INST count as local although
// "db1" need not be this machine's name.
std::string ThisMachine() {
  auto host = platform::Hostname();
  return host ? *host : "localhost";
}

// A healthy server on this machine (or on machine) around a restore; exists answers the
// existence check, edition the edition question.
std::vector<json> ServerRules(bool exists, const std::string& edition = "Standard Edition",
                              const std::string& machine = ThisMachine()) {
  // Earlier rules win over later ones: tests change one answer by inserting a rule at the front.
  // The general RESTORE DATABASE rule therefore answers only when no inserted rule has matched
  // first.
  return {
      testfake::SQLRows("'MachineName'", {{machine}}),
      {{"match", "RESTORE FILELISTONLY"},
       {"rows",
        {{"Sales", "/srv/data/Sales.mdf", "D"}, {"Sales_log", "/srv/logs/Sales.ldf", "L"}}}},
      {{"match", "sys\\.master_files.*type = 0"}, {"rows", {{"/inst/DATA/master.mdf"}}}},
      {{"match", "sys\\.master_files.*type = 1"}, {"rows", {{"/inst/LOG/mastlog.ldf"}}}},
      {{"match", "ProductVersion"}, {"rows", {{"15.0.2000.5"}}}},
      {{"match", "'Edition'"}, {"rows", {{edition}}}},
      {{"match", "COUNT\\(1\\) FROM sys\\.databases"}, {"rows", {{exists ? "1" : "0"}}}},
      {{"match", "^RESTORE DATABASE"}, {"stdout", "RESTORE DATABASE successfully processed.\n"}},
      testfake::SQLRows("FROM sys\\.databases WHERE name = ", {{"ONLINE|MULTI_USER|FULL|0"}}),
      testfake::SQLRows("FROM sys\\.tables", {{"12|3|4"}}),
      {{"match", "DBCC CHECKDB"}},
  };
}

// ASSERT_* leaves only this helper when it fails, so the calling test runs on with the failure
// recorded. ZIP_TRUNCATE discards an archive already at the path.
void WriteZip(const fs::path& path, const std::string& entry, const std::string& data) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr);
  // The 0 leaves the buffer with the caller: libzip does not copy or free it, so data has to stay
  // valid until zip_close, which is when the archive is written.
  zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
  ASSERT_GE(zip_file_add(za, entry.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  ASSERT_EQ(zip_close(za), 0);
}

// The fixture owns the fake sqlcmd, while each test holds its app as a local, so the app is gone
// before the fake is.
class AdvancedRestoreTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // A default for tests that set no rules of their own: a healthy local server on which the
    // target database does not exist yet.
    sql_.SetRules(ServerRules(false));
  }

  // Local targets first and second, a folder source, the SQL Server items and extra lines.
  void Configure(const std::string& sql_items, const std::string& extra = "",
                 const std::string& backup_lines = "") {
    WriteConfig(restoretest::TwoTargetsConfig(dir_.path(), (dir_ / "cache").string(), sql_items,
                                              extra, backup_lines));
  }
  static std::string SQLItem(const std::string& name, const std::string& server,
                             const std::string& instance) {
    return restoretest::SQLItem(name, server, instance);
  }
  void Put(const std::string& store, const std::string& key, const std::string& data) {
    restoretest::Put(dir_.path(), store, key, data);
  }
  std::string Dest() const { return (dir_ / "dest").string(); }
  // An empty mode leaves the choice to the backup's name, as "auto" does.
  RestoreOptions Options(const std::string& key, const std::string& mode = "") const {
    RestoreOptions o;
    o.Key = key;
    o.DestDir = Dest();
    o.Mode = mode;
    return o;
  }
  std::vector<std::string> Restores() const { return restoretest::Restores(sql_); }
  // What is left in the destination.
  std::vector<std::string> LeftOver() const { return restoretest::LeftOver(Dest()); }

  testfake::FakeSQLTools sql_;
};

TEST_F(AdvancedRestoreTest, DifferentialChainInOrderThroughAWorkFolderOfItsOwn) {
  Configure(SQLItem("Main", "db1", "INST"));
  Put("first", kDiff, "diff");
  // The older full backup lies beside the differential in the first store and the newer one in the
  // second, so the right choice proves that the search covers both stores and goes by date, not by
  // nearness.
  Put("first", kFull, "old full");
  Put("second", kNewerFull, "new full");
  auto app = MustNew();
  ASSERT_TRUE(app);
  sql_.SetRules(ServerRules(true));

  base::Error err = app->RestoreBackupAdvanced(base::Context::Background(), Options(kDiff));
  ASSERT_FALSE(err) << err.message();
  // The locality question first, then the file list of the newest full backup, the full backup
  // without recovery and the differential with it, all on the source's connection.
  auto calls = sql_.Transcript();
  // Four is the least the chain needs: the locality question, the file list and two restore
  // statements. Further queries are allowed.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_THAT(calls[0]["statement"].get<std::string>(), HasSubstr("'MachineName'"));
  // argv[1] is the server argument of the sqlcmd call.
  for (const auto& c : calls) EXPECT_EQ(c["argv"][1], "db1\\INST");
  auto restores = Restores();
  ASSERT_EQ(restores.size(), 2u);
  // The folder name ends in a random part, so the statements are checked by their start and by the
  // file name at the end of the path.
  const std::string work = Dest() + "/_restore_tmp_";
  EXPECT_THAT(restores[0], StartsWith("RESTORE DATABASE [Sales] FROM DISK=N'" + work));
  EXPECT_THAT(restores[0], HasSubstr("/Sales_full_20261214_010000.bak' WITH REPLACE, NORECOVERY"));
  EXPECT_THAT(restores[1], StartsWith("RESTORE DATABASE [Sales] FROM DISK=N'" + work));
  EXPECT_THAT(restores[1], HasSubstr("/Sales_diff_20261216_010000.bak' WITH REPLACE, RECOVERY;"));
  EXPECT_TRUE(LeftOver().empty());
  // Both downloads were audited; neither raised an alert.
  auto audits = app->ListOperations("restore", 10);
  // One entry for each downloaded file and none for the database restore itself. The order is left
  // open.
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_THAT((std::vector<std::string>{audits[0].Target, audits[1].Target}),
              ::testing::UnorderedElementsAre(kDiff, kNewerFull));
  EXPECT_EQ(app->UnacknowledgedAlertCount(), 0);

  // A full backup alone under a new name: one restore with recovery.
  sql_.ClearTranscript();
  // The blanks and the capital letter show that the mode is normalised, and the blanks around the
  // name below that it is trimmed.
  RestoreOptions named = Options(kFull, " Database ");
  named.DBName = " Sales_Copy ";
  err = app->RestoreBackupAdvanced(base::Context::Background(), named);
  ASSERT_FALSE(err) << err.message();
  restores = Restores();
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_THAT(restores[0], StartsWith("RESTORE DATABASE [Sales_Copy] FROM DISK=N'" + work));
  EXPECT_THAT(restores[0], HasSubstr("_full_20261210_010000.bak' WITH REPLACE, RECOVERY, MOVE"));
  EXPECT_TRUE(LeftOver().empty());

  // The server's failure comes back unchanged; the work folder goes all the same.
  sql_.ClearTranscript();
  auto rules = ServerRules(true);
  // The rule stands in front of the general one and needs "diff" in the statement. The full backup
  // still restores, and the failure strikes between the two steps of the chain.
  rules.insert(rules.begin(), json{{"match", "^RESTORE DATABASE.*diff"},
                                   {"error", {{"number", 3136}, {"text", "cannot restore"}}}});
  sql_.SetRules(rules);
  err = app->RestoreBackupAdvanced(base::Context::Background(), Options(kDiff));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("恢复增量备份失败: Msg 3136"));
  EXPECT_TRUE(LeftOver().empty());

  // No full backup for the differential: nothing reaches the restore.
  fs::remove_all(dir_ / "second");
  // With the second store gone too, no full backup of Sales is left. The differential itself
  // stays, so it is downloaded before the search fails and the work folder really has something to
  // remove.
  fs::remove_all(dir_ / "first" / "nightly" / "20261210");
  sql_.ClearTranscript();
  err = app->RestoreBackupAdvanced(base::Context::Background(), Options(kDiff));
  EXPECT_EQ(err.message(), "找不到对应的全量备份: 未找到 Sales 的全量备份");
  EXPECT_TRUE(Restores().empty());
  EXPECT_TRUE(LeftOver().empty());
}

// The server opens the downloads from a working directory of its own: a relative destination
// reaches it as an absolute path.
TEST_F(AdvancedRestoreTest, TheServerIsGivenAbsolutePaths) {
  Configure(SQLItem("Main", "db1", "INST"));
  Put("first", kFull, "full");
  auto app = MustNew();
  ASSERT_TRUE(app);
  sql_.SetRules(ServerRules(true));
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process. It is put back before the first assertion
  // that could leave the test, or later tests would run from here.
  fs::current_path(dir_.path());
  RestoreOptions relative = Options(kFull);
  relative.DestDir = "dest";
  base::Error err = app->RestoreBackupAdvanced(base::Context::Background(), relative);
  // Read back from the system and not taken from dir_, because the system may spell the path
  // differently when a symbolic link lies on the way.
  const fs::path here = fs::current_path();
  fs::current_path(before);
  ASSERT_FALSE(err) << err.message();
  auto restores = Restores();
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_THAT(restores[0], StartsWith("RESTORE DATABASE [Sales] FROM DISK=N'" +
                                      (here / "dest").string() + "/_restore_tmp_"));
  EXPECT_TRUE(LeftOver().empty());
}

TEST_F(AdvancedRestoreTest, ChecksComeBeforeAnyDownloadAndAccessBeforeTheRestore) {
  // Both encryption keys are blanked, which is what makes the ".enc" backup below unrestorable.
  Configure(SQLItem("Main", "db1", "INST"), "",
            "  encryption_key: \"\"\n  encryption_key_previous: \"\"\n");
  Put("first", kFull, "full");
  Put("first", "nightly/20261210/Sales_full_20261210_020000.bak.enc", "sealed");
  // An archive whose entry is not the name the restore expects: the instance would find no file.
  fs::create_directories(dir_ / "first" / "nightly" / "20261211");
  // The restore expects "Sales_full_20261211_010000.bak" in the work folder, but unpacking yields
  // "other.bak". The download succeeds and the failure comes only at the access check.
  WriteZip(dir_ / "first" / "nightly" / "20261211" / "Sales_full_20261211_010000.bak.zip",
           "other.bak", "x");
  auto app = MustNew();
  ASSERT_TRUE(app);

  struct Case {
    std::string name;
    RestoreOptions opts;
    std::vector<json> rules;
    std::string error;  // exact, or the start when it ends in "…"
    // Whether any sqlcmd call is expected: refusals that need no answer from the server must not
    // contact it.
    bool reaches_server;
  };
  RestoreOptions blank_dest = Options(kFull);
  blank_dest.DestDir = " ";
  RestoreOptions other_target = Options(kFull);
  // Index 0 in the source list is the folder source, so the ID is well formed but names no SQL
  // Server target.
  other_target.RestoreTargetID = "source:0";
  // The cases follow the order of the checks, from the blank key to the file access, and each must
  // stop at its own step.
  const std::vector<Case> cases = {
      {"blank key", Options(" "), ServerRules(false), "备份文件不能为空", false},
      {"encrypted without a key", Options("nightly/20261210/Sales_full_20261210_020000.bak.enc"),
       ServerRules(false), "该备份已加密，但当前配置缺少加密密钥；请先恢复原备份密钥后再操作",
       false},
      {"blank destination", blank_dest, ServerRules(false), "请输入恢复目标目录", false},
      {"a folder backup as a database",
       Options("20261216/files_docs_full_20261216_010000.zip", "database"), ServerRules(false),
       "当前备份解包后不是 .bak 文件，不能按数据库恢复", false},
      {"a mode of no kind", Options(kFull, "files"), ServerRules(false),
       "不支持的恢复模式: files，请选择 file、database 或 auto", false},
      {"a target that is gone", other_target, ServerRules(false),
       "指定的 SQL Server 恢复目标已不存在，请重新选择", false},
      {"a remote instance", Options(kFull), ServerRules(false, "Standard", "OTHERBOX"), kRemoteText,
       true},
      {"an instance that cannot tell where it runs",
       Options(kFull),
       {{{"match", "."}, {"stdout", "Login failed\n"}, {"exit", 1}}},
       "无法确认目标 SQL Server 位于本机，已按远程目标阻止自动恢复: 无法确认 SQL Server "
       "实际所在机器: "
       "…",
       true},
      {"the instance could not read the restored file",
       Options("nightly/20261211/Sales_full_20261211_010000.bak.zip"), ServerRules(false),
       "准备 SQL Server 恢复文件权限失败: …", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql_.SetRules(c.rules);
    sql_.ClearTranscript();
    // Audit entries pile up over the cases, so each case counts only what it added itself.
    const size_t audits_before = app->ListOperations("restore", 100).size();
    base::Error err = app->RestoreBackupAdvanced(base::Context::Background(), c.opts);
    ASSERT_TRUE(err);
    if (base::HasSuffix(c.error, "…")) {
      // "…" takes three bytes in UTF-8, so cutting three off leaves the fixed beginning of the
      // message. What follows it depends on the environment.
      EXPECT_THAT(err.message(), StartsWith(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
    EXPECT_TRUE(Restores().empty());
    EXPECT_EQ(!sql_.Transcript().empty(), c.reaches_server);
    // Only the case that got past the locality check downloaded anything.
    const size_t downloads = app->ListOperations("restore", 100).size() - audits_before;
    EXPECT_EQ(downloads, c.name == "the instance could not read the restored file" ? 1u : 0u);
    EXPECT_TRUE(LeftOver().empty());
  }
}

TEST_F(AdvancedRestoreTest, FolderModeRestoresIntoTheDestination) {
  // No SQL Server item is configured, so success shows that a folder restore needs no target.
  Configure("");
  auto app = MustNew();
  ASSERT_TRUE(app);
  // A real backup made by the engine, so the key and the archive have the form that a restore
  // meets in use. Force is set for this run.
  auto run = AppTestPeer::Engine(*app)->ExecuteBackupWithOptions(
      base::Context::Background(), *AppTestPeer::Sources(*app).front(), "full",
      backup::ExecuteOptions{.Force = true});
  ASSERT_FALSE(run.err) << run.err.message();
  const std::string key = run.result.Files[0].StorageKey;

  // The key's restored file is no ".bak", so " AUTO " is trimmed, lower-cased and resolved to
  // "file".
  base::Error err = app->RestoreBackupAdvanced(base::Context::Background(), Options(key, " AUTO "));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(testutil::ReadFile(fs::path(Dest()) / "a.txt"), "alpha");
  // Only the restored file may remain: neither the archive nor a work folder is left beside it.
  EXPECT_THAT(LeftOver(), ElementsAre("a.txt"));
  EXPECT_TRUE(sql_.Transcript().empty());

  // A key that no store holds passes the checks and fails in the download, so the error carries
  // the wrapper of file mode.
  err =
      app->RestoreBackupAdvanced(base::Context::Background(), Options("20261216/none.zip", "file"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("下载、校验、解密或解压失败: no storage found with key"));
}

TEST_F(AdvancedRestoreTest, EveryCallReportsAtMostOnceToThePlatform) {
  testfake::FakePlatformServer platform;
  Configure(SQLItem("Main", "db1", "INST"),
            "license:\n  server_url: \"" + platform.Endpoint() + "\"\n  device_token: \"tok-1\"\n");
  Put("first", kDiff, "diff");
  Put("second", kNewerFull, "full");
  auto app = MustNew();
  ASSERT_TRUE(app);
  sql_.SetRules(ServerRules(true));
  // Drops whatever the app sent while starting, so only the calls below are counted.
  platform.ClearRequests();

  const auto bg = base::Context::Background();
  // The preview must add nothing to the reports, even though it looks for the full backup.
  ASSERT_TRUE(app->PreviewRestoreBackup(Options(kDiff)));
  ASSERT_FALSE(app->RestoreBackupAdvanced(bg, Options(kDiff)));
  // The mode is empty and the name is no ".bak", so this failure is reported under "file".
  ASSERT_TRUE(app->RestoreBackupAdvanced(bg, Options("20261216/none.zip")));
  ASSERT_TRUE(app->RestoreBackupAdvanced(bg, Options("")));  // refused before the work
  RestoreOptions verify = Options(kDiff);
  verify.Verify.emplace();
  // Restore and verification together make one report, the one of the inner restore; the
  // verification is only audited.
  ASSERT_TRUE(app->RestoreBackupAdvancedWithVerify(bg, verify));
  // The access check fails (the archive holds another file than its name says): one failed
  // report with the wrapped error.
  fs::create_directories(dir_ / "first" / "nightly" / "20261215");
  WriteZip(dir_ / "first" / "nightly" / "20261215" / "Sales_full_20261215_010000.bak.zip",
           "other.bak", "x");
  ASSERT_TRUE(app->RestoreBackupAdvanced(
      bg, Options("nightly/20261215/Sales_full_20261215_010000.bak.zip")));
  // The app has to be gone before the requests are read, or a report still on its way would be
  // missed.
  app.reset();  // the reports are sent by tasks the backend joins

  std::vector<std::string> sent;
  for (const auto& r : platform.Requests("/v1/restores/report")) {
    auto body = r.Json();
    // A missing mode or status shows up as "?", so it fails the comparison below instead of
    // passing unseen.
    sent.push_back(body.value("restore_mode", "?") + " " + body.value("status", "?") + " " +
                   body.value("error_message", ""));
  }
  // Six calls leave four reports: the preview and the blank key send none. A success carries no
  // error text, which is why its entry ends in a blank. The tasks may finish in any order.
  EXPECT_THAT(sent, ::testing::UnorderedElementsAre(
                        "database success ", StartsWith("file failed 下载、校验、解密或解压失败: "),
                        "database success ",
                        StartsWith("database failed 准备 SQL Server 恢复文件权限失败: ")));
}

TEST_F(AdvancedRestoreTest, VerificationIsAuditedAndAnUnusableDatabaseIsNoError) {
  // The quoted empty instance leaves the server name alone on the command line: "db2" without a
  // backslash.
  Configure(SQLItem("Main", "db1", "INST") + SQLItem("Other", "db2", "\"\""));
  Put("first", kFull, "full");
  auto app = MustNew();
  ASSERT_TRUE(app);
  auto rules = ServerRules(true);
  sql_.SetRules(rules);

  RestoreOptions opts = Options(kFull, "database");
  // The folder source has index 0 and Main index 1, so this picks Other and shows that the ID
  // decides, not the first SQL Server item.
  opts.RestoreTargetID = "source:2";
  opts.Verify.emplace();
  opts.Verify->PhysicalOnly = true;
  auto verified = app->RestoreBackupAdvancedWithVerify(base::Context::Background(), opts);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(verified->Database, "Sales");
  EXPECT_EQ(verified->Mode, "database");
  EXPECT_EQ(verified->Verify.Overall, "pass");
  for (const auto& call : sql_.Transcript()) EXPECT_EQ(call["argv"][1], "db2");
  EXPECT_THAT(sql_.Statements().back(), HasSubstr("PHYSICAL_ONLY"));
  // The limit of 1 returns the latest entry, which is the verification's and not the one of the
  // download before it.
  auto audits = app->ListOperations("restore", 1);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Target, kFull);
  EXPECT_EQ(audits[0].Detail, "恢复后验证 Sales: " + summarizeVerifyForAudit(&verified->Verify));
  EXPECT_THAT(audits[0].Detail, StartsWith("恢复后验证 Sales: overall=pass；"));
  EXPECT_EQ(audits[0].Result, "success");

  // A database left restoring: the result comes back, audited as failed and logged.
  rules.insert(rules.begin(), testfake::SQLRows("FROM sys\\.databases WHERE name = ",
                                                {{"RESTORING|MULTI_USER|FULL|0"}}));
  sql_.SetRules(rules);
  auto unusable = app->RestoreBackupAdvancedWithVerify(base::Context::Background(), opts);
  // The call still yields a value: the restore went through, and only the state found afterwards
  // is bad.
  ASSERT_TRUE(unusable) << unusable.error().message();
  EXPECT_FALSE(unusable->Verify.Usable);
  audits = app->ListOperations("restore", 1);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_THAT(audits[0].Detail, StartsWith("恢复后验证 Sales: overall=fail；"));
  EXPECT_EQ(audits[0].Result, "failed");
  EXPECT_THAT(LogText(), HasSubstr("恢复后验证未通过 Sales: overall=fail；"));
  EXPECT_TRUE(LeftOver().empty());

  struct Refusal {
    std::string mode;
    bool with_verify;
    std::string error;
  };
  // Without options the call is refused first, whatever the mode; with them a file restore is
  // refused because it leaves no database to check.
  for (const Refusal& r : std::vector<Refusal>{{"database", false, "未提供恢复后验证参数"},
                                               {"file", true, "只有数据库恢复支持恢复后验证"}}) {
    RestoreOptions o = Options(kFull, r.mode);
    if (r.with_verify) o.Verify.emplace();
    auto got = app->RestoreBackupAdvancedWithVerify(base::Context::Background(), o);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.error);
  }
}

TEST_F(AdvancedRestoreTest, PreviewWarnsOfExpressFirstAndRefusesARemoteInstance) {
  Configure(SQLItem("Main", "db1", "INST"));
  Put("first", kDiff, "diff");
  Put("second", kNewerFull, "full");
  fs::create_directories(dir_ / "busy");
  // The folder must not be empty: the file preview below reads it as its destination.
  testutil::WriteFile(dir_ / "busy" / "x.txt", "x");
  auto app = MustNew();
  ASSERT_TRUE(app);
  sql_.SetRules(ServerRules(true, "Express Edition (64-bit)"));

  auto diff = app->PreviewRestoreBackup(Options(kDiff, " Database "));
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_EQ(diff->Mode, "database");
  EXPECT_EQ(diff->RestoredName, "Sales_diff_20261216_010000.bak");
  EXPECT_EQ(diff->DBName, "Sales");
  EXPECT_TRUE(diff->IsSQLBackup);
  // The differential is in the first store and its full backup in the second, so FullKey also
  // shows that the preview searches both.
  EXPECT_TRUE(diff->NeedsFull);
  EXPECT_EQ(diff->FullKey, kNewerFull);
  EXPECT_EQ(diff->TargetDisplay, "Main (db1\\INST)");
  EXPECT_THAT(diff->Steps,
              ElementsAre("下载当前备份文件", "下载对应全量备份: Sales_full_20261214_010000.bak",
                          "先以 NORECOVERY 恢复全量备份", "再以 RECOVERY 恢复差异备份",
                          "目标数据库: Sales"));
  // The order is part of the check: the Express advice comes before the note on the existing
  // database.
  ASSERT_EQ(diff->Warnings.size(), 2u);
  EXPECT_THAT(diff->Warnings[0], StartsWith("当前目标实例为 SQL Server Express。"));
  EXPECT_EQ(
      diff->Warnings[1],
      "目标数据库 Sales 已存在，实际恢复会使用 WITH REPLACE 覆盖；如需保留原库，请改为新的库名。");
  EXPECT_EQ(diff->RiskLevel, "high");
  EXPECT_FALSE(diff->Blocking);
  EXPECT_TRUE(diff->RequiresConfirmation);
  EXPECT_THAT(diff->RiskMessages,
              ElementsAre(StartsWith("目标数据库 Sales 已存在"), StartsWith("这是差异/增量备份"),
                          StartsWith("备份完整性尚未完成内容校验")));

  // A name the file does not tell, on a standard server with no such database.
  sql_.SetRules(ServerRules(false));
  // "_full_" stands at the very start, so no database name comes before it. The file was never
  // stored: the preview of a full backup works from the key alone.
  auto unnamed = app->PreviewRestoreBackup(Options("nightly/20261216/_full_x.bak"));
  ASSERT_TRUE(unnamed) << unnamed.error().message();
  EXPECT_EQ(unnamed->DBName, "restored_db");
  EXPECT_THAT(unnamed->Warnings, ElementsAre("无法从文件名识别数据库名，将默认恢复到 restored_db"));
  EXPECT_THAT(unnamed->Steps,
              ElementsAre("下载当前备份文件", "直接恢复全量备份", "目标数据库: restored_db"));
  RestoreOptions renamed = Options(kNewerFull);
  renamed.DBName = " Sales_Copy ";
  auto fresh = app->PreviewRestoreBackup(renamed);
  ASSERT_TRUE(fresh);
  // The single warning shows that the Express advice is absent on a standard edition and that the
  // typed name was trimmed.
  EXPECT_THAT(fresh->Warnings, ElementsAre("将恢复到新数据库 Sales_Copy。"));
  EXPECT_EQ(fresh->RiskLevel, "medium");

  // A folder: four steps and the folder's risk; nothing is asked of the server.
  sql_.ClearTranscript();
  RestoreOptions folder = Options("20261216/files_docs_full_20261216_010000.zip");
  // This destination already holds x.txt, which goes into the folder's risk assessment.
  folder.DestDir = (dir_ / "busy").string();
  auto files = app->PreviewRestoreBackup(folder);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->Mode, "file");
  EXPECT_EQ(files->Steps.size(), 4u);
  EXPECT_TRUE(files->Warnings.empty());
  EXPECT_EQ(files->RiskLevel, "high");
  EXPECT_TRUE(sql_.Transcript().empty());

  struct Refusal {
    RestoreOptions opts;
    std::vector<json> rules;
    std::string error;
  };
  // "database." must not pass as "database", since modes are compared whole. The Orders case has
  // full backups of Sales at hand, yet none may stand in for another database.
  const std::vector<Refusal> refusals = {
      {Options(""), ServerRules(false), "备份文件不能为空"},
      {Options(kFull, "database."), ServerRules(false),
       "不支持的恢复模式: database.，请选择 file、database 或 auto"},
      {Options(kFull), ServerRules(false, "Standard", "OTHERBOX"), kRemoteText},
      {Options("nightly/20261216/Orders_diff_20261216_010000.bak"), ServerRules(false),
       "差异备份需要对应全量备份: 未找到 Orders 的全量备份"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.error);
    sql_.SetRules(r.rules);
    auto got = app->PreviewRestoreBackup(r.opts);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.error);
  }
}

TEST(AdvancedRestoreFunctions, ModesNamesAndSummaries) {
  struct ModeCase {
    std::string mode;
    bool is_sql;
    std::string want;
  };
  // The last case shows that an explicit mode wins over the kind of backup: "File" stays a file
  // restore even for a ".bak".
  for (const auto& c : std::vector<ModeCase>{{" Database ", false, "database"},
                                             {"", true, "database"},
                                             {"AUTO", false, "file"},
                                             {"File", true, "file"}}) {
    EXPECT_EQ(normalizeRestoreMode(c.mode, c.is_sql), c.want) << c.mode;
  }

  struct NameCase {
    std::string key;
    std::string db;
    std::string want;
  };
  // The first key loses ".enc" and then ".zip" before the name is read up to "_full_". The third
  // has a name of blanks only, which counts as none given, and a file that tells nothing either.
  for (const auto& c : std::vector<NameCase>{
           {"p/20261216/Sales_full_20261216_010000.bak.zip.enc", "", "Sales"},
           {"p/20261216/Sales_diff_20261216_010000.bak", " Copy ", "Copy"},
           {"p/20261216/_full_x.bak", "  ", "restored_db"},
       }) {
    RestoreOptions o;
    o.Key = c.key;
    o.DBName = c.db;
    EXPECT_EQ(resolveRestoreDBName(o), c.want) << c.key;
  }

  // A missing report must give a text and not be dereferenced, because the result goes into an
  // audit entry.
  EXPECT_EQ(summarizeVerifyForAudit(nullptr), "无报告");
  datasource::sqlserver::VerifyReport report;
  report.Overall = "warning";
  for (const auto& [name, status] : std::vector<std::pair<std::string, std::string>>{
           {"数据库状态", "pass"}, {"DBCC", "warning"}}) {
    datasource::sqlserver::VerifyCheck check;
    check.Name = name;
    check.Status = status;
    report.Checks.push_back(check);
  }
  // The separators are full-width characters, so an ASCII comma or semicolon here would not match.
  EXPECT_EQ(summarizeVerifyForAudit(&report), "overall=warning；数据库状态=pass，DBCC=warning");

  RestorePreview p;
  datasource::sqlserver::ServerInfo info;
  info.Edition = "Standard Edition";
  // Both editions go through the same preview object: the standard one must add nothing, and the
  // Express one exactly one warning.
  appendExpressRestorePreviewWarning(p, info);
  EXPECT_TRUE(p.Warnings.empty());
  info.Edition = "Express Edition";
  appendExpressRestorePreviewWarning(p, info);
  EXPECT_EQ(p.Warnings.size(), 1u);
}

}  // namespace
}  // namespace brennix::app
