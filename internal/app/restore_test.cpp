// Restore of stored backups through the real engine with local targets: the file road, the
// encryption-key check, the work folder, the full-backup search over every storage, the restore
// targets and the name functions.
#include <gmock/gmock.h>
#include <zip.h>

#include <filesystem>
#include <map>

#include "internal/app/app_test_util.h"
#include "internal/base/strings.h"

namespace brennix::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs backups and restores through real Apps on local target folders and compares whole folder
// trees afterwards. The fixture creates a small docs folder, Configure writes the configuration
// that the next MustNew reads, Backup stores docs and returns the object key, and Put plants
// objects or sidecars directly in a target. Results are judged by Tree, which turns a folder into
// a comparable map, and by the App's audit, alerts and log. The last test needs no App and checks
// the name functions alone.
const std::string kKey1 = std::string(64, '1');
const std::string kKey2 = std::string(64, '2');

// Every file and folder under root by relative path ("<dir>" for folders).
std::map<std::string, std::string> Tree(const fs::path& root) {
  // A missing root gives the same empty map as an empty folder, so a test that must tell them
  // apart has to use fs::exists. The map orders its keys, which makes two trees comparable
  // whatever order the iterator visits them in.
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "<dir>" : testutil::ReadFile(e.path());
  }
  return out;
}

// Entry names go into the archive as given, without cleaning, which is what lets a test store a
// name such as ../evil.txt.
void WriteZip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& files) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, data] : files) {
    // The last argument 0 leaves the buffer with the caller. The library reads it no later than
    // zip_close, so files has to outlive that call, as it does here.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  // The archive is written to disk only now, so a failed write shows up here and not at
  // zip_file_add.
  ASSERT_EQ(zip_close(za), 0);
}

class AppRestoreTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    fs::create_directories(dir_ / "docs" / "sub");
    testutil::WriteFile(dir_ / "docs" / "a.txt", "alpha");
    std::string binary;
    // 7919 is odd, so the products modulo 256 run through all 256 byte values before repeating,
    // zero bytes included. The largest product, 69999 * 7919 = 554,322,081, still fits an int.
    for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) % 256));
    testutil::WriteFile(dir_ / "docs" / "sub" / "b.bin", binary);
  }

  // Compressed, encrypted backups of docs to the local targets given (store first); sources
  // are appended as they are.
  void Configure(const std::string& key_lines, const std::string& more_sources = "",
                 const std::vector<std::string>& stores = {"store"}) {
    // key_lines continue the backup section and are followed directly by the storage section, so
    // they need an indent of two spaces and a closing line end. Retries are off, so a failure
    // expected by a test is reported at once.
    std::string yaml =
        "app:\n  data_dir: data\nbackup:\n  cache_dir: " + (dir_ / "cache").string() +
        "\n  retry_count: 0\n  compress: true\n" + key_lines +
        "storage:\n  mode: self\n  targets:\n";
    for (const auto& s : stores) {
      // The folders are created up front because a target that does not exist cannot be listed.
      fs::create_directories(dir_ / s);
      yaml += "    - {type: local, path: " + (dir_ / s).string() + "}\n";
    }
    // docs is written first, which makes it the front source that Backup uses and source:0 for the
    // restore targets; more_sources follow from source:1 on.
    yaml += "source:\n  items:\n    - {type: file, name: docs, paths: [" +
            (dir_ / "docs").string() + "]}\n" + more_sources;
    WriteConfig(yaml);
  }
  static std::string Encrypted(const std::string& key) {
    return "  encrypt: true\n  encryption_key: " + key + "\n";
  }

  // A forced full backup of docs; its object key.
  std::string Backup(App& app) {
    auto run = AppTestPeer::Engine(app)->ExecuteBackupWithOptions(
        base::Context::Background(), *AppTestPeer::Sources(app).front(), "full",
        backup::ExecuteOptions{.Force = true});
    EXPECT_FALSE(run.err) << run.err.message();
    // On a failure the key is empty and the test goes on, because EXPECT_FALSE only records the
    // error.
    return run.err || run.result.Files.empty() ? "" : run.result.Files[0].StorageKey;
  }
  // Puts an object into a local target as the engine would have stored it.
  void Put(const std::string& store, const std::string& key, const std::string& data) {
    // No sidecar is written along with the object; a test that needs one puts it under the key
    // plus .sha256.
    fs::create_directories((dir_ / store / key).parent_path());
    testutil::WriteFile(dir_ / store / key, data);
  }

  std::vector<AuditEntry> Audits(App& app) { return app.ListOperations("restore", 100); }

  std::map<std::string, std::string> Docs() { return Tree(dir_ / "docs"); }
};

TEST_F(AppRestoreTest, EncryptedDirectoryBackupRestoresByteForByteAndLeavesNoWorkFiles) {
  Configure(Encrypted(kKey1));
  auto app = MustNew();
  ASSERT_TRUE(app);
  const std::string key = Backup(*app);
  ASSERT_TRUE(base::HasSuffix(key, ".zip.enc")) << key;

  const fs::path out = dir_ / "out";
  auto summary = app->RestoreFileBackup(base::Context::Background(), key, out.string());
  ASSERT_TRUE(summary) << summary.error().message();
  // Equality of the trees also proves that no work folder remains, since any extra entry would
  // show up in the map.
  EXPECT_EQ(Tree(out), Docs());
  EXPECT_EQ(summary->Dir, out.string());
  // The two files are a.txt and sub/b.bin; the folder sub is not counted.
  EXPECT_EQ(summary->FileCount, 2);
  EXPECT_TRUE(base::HasPrefix(summary->Path, out.string() + "/")) << summary->Path;
  EXPECT_TRUE(fs::exists(summary->Path));

  auto audits = Audits(*app);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Target, key);
  EXPECT_EQ(audits[0].Detail, "恢复到 " + out.string() + "（2 个文件）");
  EXPECT_EQ(audits[0].Result, "success");
  EXPECT_THAT(LogText(), HasSubstr("备份已恢复: 恢复到 " + out.string()));

  // Into a folder that already holds files: same names are replaced, the others stay, and the
  // work folders of both restores are gone.
  testutil::WriteFile(out / "a.txt", "old");
  testutil::WriteFile(out / "keep.txt", "mine");
  ASSERT_TRUE(app->RestoreBackup(base::Context::Background(), key, out.string()));
  // Starts from docs, so a.txt is expected as alpha again and not as old, with keep.txt added as
  // the one foreign file.
  auto expected = Docs();
  expected["keep.txt"] = "mine";
  EXPECT_EQ(Tree(out), expected);

  // A link in the folder where the backup has a folder is never followed out of it.
  const fs::path linked = dir_ / "linked";
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(linked);
  // The backup holds sub/b.bin. Written through this link, b.bin would land in elsewhere, so the
  // restore has to fail, with elsewhere still empty and the link still in place.
  fs::create_directory_symlink(dir_ / "elsewhere", linked / "sub");
  EXPECT_FALSE(app->RestoreBackup(base::Context::Background(), key, linked.string()));
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_TRUE(fs::is_symlink(linked / "sub"));
}

TEST_F(AppRestoreTest, KeysCheckedUpFrontAndThePreviousKeyStillOpensOlderBackups) {
  Configure(Encrypted(kKey1));
  auto app = MustNew();
  ASSERT_TRUE(app);
  const std::string key = Backup(*app);
  app->Shutdown();
  // Destroyed before the new configuration is used: assigning the result of MustNew directly would
  // build the new App while the old one still exists.
  app.reset();

  // Rotated: the backup was made under what is now the previous key.
  Configure("  encrypt: true\n  encryption_key: " + kKey2 +
            "\n  encryption_key_previous: " + kKey1 + "\n");
  app = MustNew();
  ASSERT_TRUE(app);
  // The current key is kKey2, so opening this backup depends on trying encryption_key_previous as
  // well.
  auto summary = app->RestoreFileBackup(base::Context::Background(), key, (dir_ / "o1").string());
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(Tree(dir_ / "o1"), Docs());
  app->Shutdown();
  app.reset();

  // No key at all: refused before anything is downloaded, created or recorded.
  Configure("  encrypt: false\n");
  app = MustNew();
  ASSERT_TRUE(app);
  // The restore into o1 was audited already, so the check below compares with this count instead
  // of expecting zero.
  const size_t audits_before = Audits(*app).size();
  auto refused = app->RestoreFileBackup(base::Context::Background(), key, (dir_ / "o2").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "该备份已加密，但当前配置缺少加密密钥；请先恢复原备份密钥后再操作");
  EXPECT_FALSE(fs::exists(dir_ / "o2"));
  EXPECT_EQ(Audits(*app).size(), audits_before);
  EXPECT_EQ(app->UnacknowledgedAlertCount(), 0);
}

TEST_F(AppRestoreTest, InputErrorsComeFirst) {
  Configure("  encrypt: false\n");
  auto app = MustNew();
  ASSERT_TRUE(app);
  auto ctx = base::Context::Background();
  EXPECT_EQ(app->RestoreFileBackup(ctx, "  ", "x").error().message(), "备份文件不能为空");
  EXPECT_EQ(app->RestoreFileBackup(ctx, "k.zip", " ").error().message(), "请输入恢复目标目录");
  testutil::WriteFile(dir_ / "file", "x");
  // The parent of sub is a regular file, so the folder cannot be created. No object k.zip exists
  // either, yet the folder error is the one reported, as the target is prepared before the storage
  // is asked.
  auto err = app->RestoreFileBackup(ctx, "k.zip", (dir_ / "file" / "sub").string());
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().message(), ::testing::StartsWith("创建目录失败: "));
}

TEST_F(AppRestoreTest, FailedRestoresLeaveNothingAndAreAlertedAndAudited) {
  Configure(Encrypted(kKey1));
  auto app = MustNew();
  ASSERT_TRUE(app);
  const std::string key = Backup(*app);
  // The sidecar names another digest.
  Put("store", key + ".sha256", std::string(64, '0') + "  x\n");

  // The engine alone keeps no mismatched download...
  const fs::path raw = dir_ / "raw";
  ASSERT_FALSE(AppTestPeer::Engine(*app)->RestoreWithSummary(base::Context::Background(), key,
                                                             raw.string()));
  // Passes whether raw was never created or was left empty.
  EXPECT_TRUE(Tree(raw).empty());

  // ...nor does the App, and the folder's own files stay as they were.
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  testutil::WriteFile(out / "keep.txt", "mine");
  auto summary = app->RestoreFileBackup(base::Context::Background(), key, out.string());
  ASSERT_FALSE(summary);
  EXPECT_THAT(summary.error().message(), HasSubstr("SHA256"));
  EXPECT_EQ(Tree(out), (std::map<std::string, std::string>{{"keep.txt", "mine"}}));

  auto audits = Audits(*app);
  // Only the App's restore is audited; the direct call to the engine above adds no entry.
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Result, "failed");
  EXPECT_EQ(audits[0].Detail, "恢复到 " + out.string() + " 失败: " + summary.error().message());
  auto alerts = app->ListAlerts("critical", 10);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Source, "restore_failed");
  EXPECT_THAT(alerts[0].Message, HasSubstr(key));
  EXPECT_THAT(LogText(), HasSubstr("恢复备份失败: "));

  // A hostile archive: nothing outside the folder, nothing inside either; suppressed reports
  // still audit and alert.
  const fs::path zip = dir_ / "hostile.zip";
  // The harmless first.txt comes before the bad entry, so extracting entry by entry straight into
  // the target would leave it behind when the second one fails.
  WriteZip(zip, {{"first.txt", "ok"}, {"../evil.txt", "pwned"}});
  const std::string hostile = "20261216/files_docs_full_20261216_010000.zip";
  Put("store", hostile, testutil::ReadFile(zip));
  const fs::path jail = dir_ / "jail";
  // The target lies one level inside jail, so ../evil.txt would land in jail itself and appear in
  // its tree. The expected tree holds just the empty folder out.
  EXPECT_FALSE(app->RestoreBackup(WithRestoreReportSuppressed(), hostile, (jail / "out").string()));
  EXPECT_EQ(Tree(jail), (std::map<std::string, std::string>{{"out", "<dir>"}}));
  EXPECT_EQ(Audits(*app).size(), 2u);
  // The alert centre folds the repeated failure into the same alert.
  auto repeated = app->ListAlerts("critical", 10);
  ASSERT_EQ(repeated.size(), 1u);
  // The first failure concerned another object. The alert is still the same one, now with two
  // occurrences and the message of the latest.
  EXPECT_EQ(repeated[0].Occurrences, 2);
  EXPECT_THAT(repeated[0].Message, HasSubstr(hostile));

  // No such object on any storage.
  EXPECT_FALSE(app->RestoreBackup(base::Context::Background(), "20261216/none.zip",
                                  (jail / "out").string()));
  EXPECT_EQ(Tree(jail), (std::map<std::string, std::string>{{"out", "<dir>"}}));
}

TEST_F(AppRestoreTest, TheFullBackupOfADifferentialIsTheNewestOnAnyStorage) {
  Configure("  encrypt: false\n", "", {"first", "second", "third"});
  auto app = MustNew();
  ASSERT_TRUE(app);
  // The search takes its bounds from this key: the prefix nightly and the time 20261216_010000.
  const std::string diff = "nightly/20261216/Sales_diff_20261216_010000.bak";
  Put("first", diff, "diff");
  Put("first", "nightly/20261210/Sales_full_20261210_010000.bak", "old full");
  // After a failover the newer full went to the second storage.
  Put("second", "nightly/20261214/Sales_full_20261214_010000.bak", "new full");
  // Outside the prefix, another database's, and one taken after the differential.
  Put("third", "other/20261215/Sales_full_20261215_010000.bak", "x");
  Put("third", "nightly/20261215/Orders_full_20261215_010000.bak", "x");
  Put("third", "nightly/20261217/Sales_full_20261217_010000.bak", "x");

  auto ctx = base::Context::Background();
  auto full = app->findLatestFullBackup(ctx, diff, "Sales");
  ASSERT_TRUE(full) << full.error().message();
  // Under nightly the full backups of Sales are dated 10, 14 and 17 December. The last is later
  // than the differential of 16 December, so the one of the 14th wins, although it lies on another
  // storage than the differential.
  EXPECT_EQ(*full, "nightly/20261214/Sales_full_20261214_010000.bak");

  auto missing = app->findLatestFullBackup(ctx, diff, "Payroll");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "未找到 Payroll 的全量备份");
  // A storage that cannot be listed is skipped.
  fs::remove_all(dir_ / "second");
  // Without the second storage the search still succeeds and falls back to the full backup of 10
  // December on the first.
  EXPECT_EQ(*app->findLatestFullBackup(ctx, diff, "Sales"),
            "nightly/20261210/Sales_full_20261210_010000.bak");
}

TEST_F(AppRestoreTest, RestoreTargetsAreTheSQLServerSourcesByTheirPlaceInTheList) {
  // The values carry outer spaces on purpose: name and server are expected trimmed, user and
  // password unchanged, since spaces may belong to them. The empty instance becomes MSSQLSERVER.
  const std::string sql_a =
      "    - {type: sqlserver, name: \" A \", server: \" db1 \", instance: \"\", user: \" sa \", "
      "password: \" p w \", auth: sql, databases: [x]}\n";
  const std::string file_item = "    - {type: file, name: f, paths: [/tmp]}\n";
  const std::string sql_b =
      "    - {type: sqlserver, name: B, server: db2, instance: INST, databases: [y]}\n";
  Configure("  encrypt: false\n", sql_a + file_item + sql_b);
  auto app = MustNew();
  ASSERT_TRUE(app);
  // docs is source:0, A source:1, the file source:2, B source:3.
  auto targets = app->SQLRestoreTargets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].ID, "source:1");
  EXPECT_EQ(targets[0].Name, "A");
  EXPECT_EQ(targets[0].Server, "db1");
  EXPECT_EQ(targets[0].Instance, "MSSQLSERVER");
  EXPECT_EQ(targets[1].ID, "source:3");

  auto a = app->ResolveSQLRestoreTarget("source:1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->User, " sa ");
  EXPECT_EQ(a->Password, " p w ");
  EXPECT_EQ(a->Auth, "sql");
  auto b = app->ResolveSQLRestoreTarget("  source:3 ");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Name, "B");
  EXPECT_EQ(b->Instance, "INST");
  // An empty id is accepted only where the choice is clear; with two SQL Server sources it is
  // refused rather than settled by order.
  EXPECT_EQ(app->ResolveSQLRestoreTarget("").error().message(),
            "检测到多个 SQL Server 数据源，请明确选择恢复目标实例");
  // source:2 exists, but it is the file source, so it is refused like a source that is gone.
  EXPECT_EQ(app->ResolveSQLRestoreTarget("source:2").error().message(),
            "指定的 SQL Server 恢复目标已不存在，请重新选择");
  app->Shutdown();
  app.reset();

  Configure("  encrypt: false\n");
  app = MustNew();
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->SQLRestoreTargets().empty());
  // Without any SQL Server source an empty id stands for the default instance on the local
  // machine, while the explicit source:0, which is docs, is still refused.
  auto local = app->ResolveSQLRestoreTarget("");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->ID, "");
  EXPECT_EQ(local->Server, ".");
  EXPECT_EQ(local->Instance, "MSSQLSERVER");
  EXPECT_EQ(local->User, "");
  EXPECT_EQ(app->ResolveSQLRestoreTarget("source:0").error().message(),
            "指定的 SQL Server 恢复目标已不存在，请重新选择");
}

TEST(RestoreNamesTest, NamesKindsAndPrefixes) {
  const std::string tagged = "db_full_s0123456789abcdef_20261216_010000.bak.zip.enc";
  struct Case {
    std::string name, restored, db, kind;
    bool diff, sql;
  };
  // Only lower-case endings are removed: .zip.enc goes entirely, .ZIP stays, and x.bak.ZIP then
  // does not count as an SQL backup. Case matters for the database name but not for the kind, so
  // Sales_FULL_x.bak has kind full and no name. In _full_a_diff_x.bak the marker at the start
  // would leave an empty name, so _diff_ decides and the name is _full_a.
  const std::vector<Case> cases = {
      {tagged, "db_full_s0123456789abcdef_20261216_010000.bak", "db", "full", false, true},
      {"Sales_diff_x.bak.zip", "Sales_diff_x.bak", "Sales", "diff", true, true},
      {"Sales_incremental_x.bak", "Sales_incremental_x.bak", "Sales", "incremental", true, true},
      {"_full_x.bak", "_full_x.bak", "", "full", false, true},
      // A marker at the first place does not count, the next marker may.
      {"_full_a_diff_x.bak", "_full_a_diff_x.bak", "_full_a", "diff", true, true},
      {"x.bak.ZIP", "x.bak.ZIP", "", "", false, false},
      {"docs.zip.enc", "docs", "", "", false, false},
      {"Sales_FULL_x.bak", "Sales_FULL_x.bak", "", "full", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restoredBackupName(c.name), c.restored);
    EXPECT_EQ(extractDBName(c.name), c.db);
    EXPECT_EQ(backupKindFromName(c.name), c.kind);
    EXPECT_EQ(isSQLDifferentialBackupName(c.name), c.diff);
    EXPECT_EQ(isSQLBackupKey("p/20261216/" + c.name), c.sql);
  }

  EXPECT_EQ(fullBackupSearchPrefix("nightly/20261216/db_diff_x.bak.zip.enc"), "nightly");
  // Outer spaces and slashes are dropped and the backslash becomes a slash before the file name
  // and the date folder are cut off, which leaves a/b.
  EXPECT_EQ(fullBackupSearchPrefix(" /a\\b/20261216/db_diff_x.bak/ "), "a/b");
  EXPECT_EQ(fullBackupSearchPrefix("20261216/db_diff_x.bak"), "");
  EXPECT_EQ(fullBackupSearchPrefix("db_diff_x.bak"), "");

  EXPECT_EQ(formatSQLRestoreTarget("source:1", "", "db1", "MSSQLSERVER"), "db1");
  // The default instance is left out of the text whatever its case, and an empty name leaves the
  // server alone without brackets.
  EXPECT_EQ(formatSQLRestoreTarget("source:1", "", ".", "mssqlserver"), ".");
  EXPECT_EQ(formatSQLRestoreTarget("source:1", "Main", "db1", "INST"), "Main (db1\\INST)");
  EXPECT_EQ(formatSQLRestoreTarget("source:1", "Main", "db1", ""), "Main (db1)");
}

}  // namespace
}  // namespace brennix::app
