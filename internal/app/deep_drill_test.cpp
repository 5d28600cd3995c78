// The deep restore drill over local targets and the fake sqlcmd: a database backup restored into
// a temporary database that is always dropped, an archive unpacked and removed, the entry with
// its history, audit and alert, the drill lock shared with the light drill, and the candidate
// and name functions.
#include <gmock/gmock.h>
#include <stdlib.h>
#include <time.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "internal/app/app_test_util.h"
#include "internal/base/sleep.h"
#include "internal/base/strings.h"
#include "internal/platform/host.h"
#include "internal/storage/metadata.h"
#include "internal/testfake/fake_sql_tools.h"
#include "pkg/crypto/crypto.h"

namespace brennix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The newer of the two full backups the tests store. The text before "_full_" in the file name,
// "Sales", becomes the candidate's database name, and from there the middle part of kDrillDB.
const std::string kSQLKey = "nightly/20261215/Sales_full_20261215_010000.bak";
const std::string kOlderSQLKey = "nightly/20261210/Sales_full_20261210_010000.bak";
// Follows from kSQLKey and the time set in SetUp: "Sales" plus 2026-12-16 11:59:30. Changing the
// clock or the key means changing this name too, because the restore, check and drop assertions
// compare against it.
const std::string kDrillDB = "BrennixDrill_Sales_20261216_115930";
// 64 hex digits, so a key of 32 bytes. The same text goes into the config and through KeyFromHex,
// which lets the app decrypt an archive that the test encrypted itself.
const std::string kKeyHex = std::string(64, '7');

// The answers of a server on which the whole drill succeeds. The machine name is this host's own,
// so the instance counts as local. The two master file rows supply the instance's data and log
// folders: "/inst/DATA/master.mdf" leads to the restored file "/inst/DATA/<drill database>.mdf".
std::vector<json> ServerRules() {
  auto host = platform::Hostname();
  return {
      testfake::SQLRows("'MachineName'", {{host ? *host : "localhost"}}),
      {{"match", "RESTORE FILELISTONLY"},
       {"rows",
        {{"Sales", "/srv/data/Sales.mdf", "D"}, {"Sales_log", "/srv/logs/Sales.ldf", "L"}}}},
      {{"match", "sys\\.master_files.*type = 0"}, {"rows", {{"/inst/DATA/master.mdf"}}}},
      {{"match", "sys\\.master_files.*type = 1"}, {"rows", {{"/inst/LOG/mastlog.ldf"}}}},
      {{"match", "COUNT\\(1\\) FROM sys\\.databases"}, {"rows", {{"1"}}}},
      {{"match", "^RESTORE DATABASE"}, {"stdout", "RESTORE DATABASE successfully processed.\n"}},
      testfake::SQLRows("FROM sys\\.databases WHERE name = ", {{"ONLINE|MULTI_USER|FULL|0"}}),
      testfake::SQLRows("FROM sys\\.tables", {{"12|3|4"}}),
      {{"match", "DBCC CHECKDB"}},
      {{"match", "DROP DATABASE"}},
  };
}

// The rules with one rule put in front of them.
std::vector<json> With(json first) {
  // The failing cases depend on the front place: their rule has the same "match" as a standard one
  // further down, and it must be met first to replace the successful answer.
  auto rules = ServerRules();
  rules.insert(rules.begin(), std::move(first));
  return rules;
}

// Fixture for drills against two local folders and a scripted SQL Server. A test calls Configure
// first, fills the targets with Put, builds the app with MustNew, and may then call FolderBackup,
// which needs the running app. Statements and LeftInWorkDir show afterwards what reached the
// server and what stayed on disk.
class DeepDrillTest : public AppTest {
 protected:
  // The zone is set before LocalDate reads it, so 11:59:30 local is also 11:59:30 UTC on any
  // machine. The entry ID, the database name and the "Z" time in StartedAt all rest on that.
  void SetUp() override {
    AppTest::SetUp();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    clock_ = std::make_unique<base::FakeClock>(base::LocalDate(2026, 12, 16, 11, 59, 30));
    sleeper_ = std::make_unique<base::FakeSleeper>(*clock_);
    // The hooks take plain pointers while the fixture keeps ownership, so they have to be filled
    // before a test builds its app and the objects must outlive it.
    hooks_.clock = clock_.get();
    hooks_.sleeper = sleeper_.get();
    sql_.SetRules(ServerRules());
  }

  // Local targets first and second, a folder source and, when with_sql, a SQL Server source.
  void Configure(bool with_sql, const std::string& backup_lines = "  encrypt: false\n") {
    // backup_lines is pasted into the "backup:" section as it is, so it needs two spaces of indent
    // and a closing newline on each line, or the YAML after it changes meaning.
    fs::create_directories(dir_ / "docs");
    testutil::WriteFile(dir_ / "docs" / "a.txt", "alpha");
    std::string yaml = "app:\n  data_dir: data\nbackup:\n  cache_dir: " + Cache().string() +
                       "\n  retry_count: 0\n" + backup_lines +
                       "storage:\n  mode: self\n  targets:\n";
    for (const char* s : {"first", "second"}) {
      fs::create_directories(dir_ / s);
      yaml += "    - {type: local, path: " + (dir_ / s).string() + "}\n";
    }
    // The folder source is written ahead of the SQL Server one because FolderBackup takes the
    // first source of the app and expects it to be docs.
    yaml += "source:\n  items:\n    - {type: file, name: docs, paths: [" +
            (dir_ / "docs").string() + "]}\n";
    if (with_sql) {
      yaml +=
          "    - {type: sqlserver, name: Main, server: db1, instance: INST, user: sa, "
          "password: pw, databases: [Sales]}\n";
    }
    WriteConfig(yaml);
  }
  fs::path Cache() const { return dir_ / "cache"; }
  // An object in a local target, modified at the given time.
  void Put(const std::string& store, const std::string& key, const std::string& data,
           std::chrono::system_clock::time_point modified) {
    const fs::path p = dir_ / store / key;
    fs::create_directories(p.parent_path());
    testutil::WriteFile(p, data);
    // Set after the write, since writing the file would stamp it with the present time. The drill
    // picks the newest backup by this time, not by the date inside the key.
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(modified));
  }
  // A real folder backup of docs, moved into store; its object key.
  std::string FolderBackup(App& app, const std::string& store) {
    // Runs the real engine instead of writing bytes by hand, so the archive has the layout and the
    // checksum sidecar that the drill's restore expects.
    auto run = AppTestPeer::Engine(app)->ExecuteBackupWithOptions(
        base::Context::Background(), *AppTestPeer::Sources(app).front(), "full",
        backup::ExecuteOptions{.Force = true});
    EXPECT_FALSE(run.err) << run.err.message();
    // EXPECT_FALSE records the failure but does not stop the function, so this return keeps
    // Files[0] from being read on a run that produced nothing.
    if (run.err) return "";
    const std::string key = run.result.Files[0].StorageKey;
    if (store != "first") {
      // The engine stored the archive in "first". The object and its ".sha256" sidecar move
      // together, so that the checksum still lies beside the archive when the drill looks in the
      // other store.
      for (const std::string& k : {key, key + ".sha256"}) {
        fs::create_directories((dir_ / store / k).parent_path());
        fs::rename(dir_ / "first" / k, dir_ / store / k);
      }
    }
    return key;
  }
  // Finds the text anywhere in a statement, not just at its start, and keeps the order in which
  // the server received them. "RESTORE DATABASE" does not pick up the "RESTORE FILELISTONLY"
  // queries.
  std::vector<std::string> Statements(const std::string& start) const {
    std::vector<std::string> out;
    for (const auto& s : sql_.Statements()) {
      if (s.find(start) != std::string::npos) out.push_back(s);
    }
    return out;
  }
  // What the drills left in their work folder.
  std::vector<std::string> LeftInWorkDir() const {
    std::vector<std::string> out;
    const fs::path work = Cache() / "restore-drills";
    // A work folder that was not created counts as nothing left. The walk below lists directories
    // as well as files, so an empty result also means that the "sql" and "file" subfolders are
    // gone.
    if (!fs::exists(work)) return out;
    for (const auto& e : fs::recursive_directory_iterator(work)) out.push_back(e.path());
    return out;
  }

  std::unique_ptr<base::FakeClock> clock_;
  // Built on the clock, so it is declared after it and destroyed before it.
  std::unique_ptr<base::FakeSleeper> sleeper_;
  testfake::FakeSQLTools sql_;
};

// The full passing run. Of the three database objects the differential is the newest but no
// candidate, so the full backup from 24 hours ago wins over the one from 48 hours ago. The archive
// comes from the second store, giving two samples.
TEST_F(DeepDrillTest, RestoresADatabaseAndAnArchiveAndLeavesNothing) {
  Configure(true);
  const auto now = std::chrono::system_clock::now();
  Put("first", kOlderSQLKey, "old full", now - 48h);
  Put("first", kSQLKey, "full", now - 24h);
  Put("first", "nightly/20261216/Sales_diff_20261216_010000.bak", "diff", now);
  auto app = MustNew();
  ASSERT_TRUE(app);
  const std::string zip_key = FolderBackup(*app, "second");
  // The first storage is a cloud target here: the two samples come from storages of two kinds.
  StorageList list = app->Storages();
  storage::StorageMeta meta;
  meta.StorageType = "cos";
  // Changes the kind the storage reports while the objects still come from the local folder. With
  // "cos" and "local" among the samples the entry's storage type becomes "mixed"; with one kind it
  // would be that kind's name, as the failure test shows with "local".
  list[0] = storage::WithStorageMetadata(list[0], meta);
  AppTestPeer::SetStorages(*app, list);

  auto entry = app->RunDeepRestoreDrillNow();
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->ID, "drill-deep-20261216-115930");
  EXPECT_EQ(entry->Mode, "deep");
  EXPECT_EQ(entry->Status, "passed");
  EXPECT_EQ(entry->Trigger, "manual");
  EXPECT_EQ(entry->StorageType, "mixed");
  EXPECT_EQ(entry->Message, "深度恢复通过：2 项备份已实际恢复到临时库/临时目录并校验通过");
  EXPECT_EQ(entry->SampleCount, 2);
  EXPECT_EQ(entry->PassedCount, 2);
  EXPECT_EQ(entry->FailedCount, 0);
  EXPECT_EQ(entry->StartedAt, "2026-12-16T11:59:30Z");
  EXPECT_EQ(entry->BackupVersion, "1.0.61");
  ASSERT_EQ(entry->Results.size(), 2u);
  EXPECT_EQ(entry->Results[0].Key, kSQLKey);
  // The length of "full", the content stored under kSQLKey. The older object holds "old full", 8
  // bytes, so the size also tells which of them was taken.
  EXPECT_EQ(entry->Results[0].Size, 4);
  EXPECT_TRUE(entry->Results[0].ChecksumVerified);
  EXPECT_THAT(entry->Results[0].Error, StartsWith("已恢复到临时库 " + kDrillDB +
                                                  " 并通过校验，临时库已删除；overall=pass；"));
  EXPECT_EQ(entry->Results[1].Key, zip_key);
  EXPECT_EQ(entry->Results[1].Status, "passed");
  EXPECT_EQ(entry->Results[1].Error, "已解压到临时目录并校验，共 1 个文件，临时目录已清理");
  EXPECT_EQ(entry->TotalBytes, 4 + entry->Results[1].Size);

  // Restored into the temporary database from the drill's work folder, checked physically, then
  // dropped, in this order.
  auto restores = Statements("RESTORE DATABASE");
  ASSERT_EQ(restores.size(), 1u);
  // The server reads a temporary copy in the drill's own "sql" folder, not the stored object
  // itself.
  EXPECT_THAT(restores[0],
              StartsWith("RESTORE DATABASE [" + kDrillDB + "] FROM DISK=N'" +
                         (Cache() / "restore-drills" / "sql").string() + "/_restore_tmp_"));
  // The file list names "/srv/data/Sales.mdf", the path of the original database. Moving the file
  // to the instance's data folder under the drill's name keeps the restore away from the files of
  // a live Sales database.
  EXPECT_THAT(restores[0], HasSubstr("TO N'/inst/DATA/" + kDrillDB + ".mdf'"));
  EXPECT_THAT(Statements("DBCC CHECKDB").at(0), HasSubstr("PHYSICAL_ONLY"));
  EXPECT_THAT(sql_.Statements().back(), HasSubstr("DROP DATABASE [" + kDrillDB + "]"));
  EXPECT_TRUE(LeftInWorkDir().empty());

  // One drill is visible in the history, the audit list and the summary, and they have to agree. A
  // passed drill raises no alert.
  auto history = app->loadDrillHistory();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Mode, "deep");
  EXPECT_EQ(history[0].ID, entry->ID);
  auto drills = app->ListOperations("drill", 10);
  ASSERT_EQ(drills.size(), 1u);
  EXPECT_EQ(drills[0].Target, "deep");
  EXPECT_EQ(drills[0].Detail, entry->Message);
  EXPECT_EQ(drills[0].Result, "success");
  EXPECT_EQ(app->UnacknowledgedAlertCount(), 0);
  EXPECT_EQ(app->GetRestoreDrillSummary().LastRun->Mode, "deep");
}

// Breaks one step of the drill per case and expects the same ending each time: a failed sample,
// one drop sent, an empty work folder and a critical alert. The app is shared by the cases, so its
// history grows by one entry per round.
TEST_F(DeepDrillTest, TheTemporaryDatabaseIsDroppedWhateverFails) {
  Configure(true);
  Put("first", kSQLKey, "full", std::chrono::system_clock::now());
  auto app = MustNew();
  ASSERT_TRUE(app);

  struct Case {
    std::string name;
    std::vector<json> rules;
    std::string error;  // the start of the sample's error
    bool restored;      // a RESTORE DATABASE reached the server
  };
  // In the last case the restore and the check succeed, yet the sample fails, because a database
  // left on the server has to be removed by hand and the error must name it. In the third,
  // "RESTORING" instead of "ONLINE" turns the check's overall result to fail.
  const std::vector<Case> cases = {
      {"the restore fails",
       With({{"match", "^RESTORE DATABASE"},
             {"error",
              {{"number", 3013}, {"text", "RESTORE DATABASE is terminating abnormally."}}}}),
       "恢复全量备份失败: Msg 3013", true},
      {"the file list cannot be read",
       With({{"match", "RESTORE FILELISTONLY"},
             {"error", {{"number", 3201}, {"text", "Cannot open backup device"}}}}),
       "读取备份文件列表失败，无法确认备份来自数据库 " + kDrillDB, false},
      {"the check finds the database unusable",
       With(testfake::SQLRows("FROM sys\\.databases WHERE name = ",
                              {{"RESTORING|MULTI_USER|FULL|0"}})),
       "恢复后校验未通过: overall=fail；", true},
      {"the drop fails",
       With(
           {{"match", "DROP DATABASE"},
            {"error", {{"number", 3702}, {"text", "Cannot drop database because it is in use."}}}}),
       "临时库已恢复但清理失败，请手工删除 " + kDrillDB + ": 删除临时数据库失败: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql_.SetRules(c.rules);
    // Without this the statements of earlier cases would be counted again, and the check for one
    // drop would fail from the second round on.
    sql_.ClearTranscript();
    auto entry = app->RunDeepRestoreDrillNow();
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(entry->Status, "failed");
    EXPECT_EQ(entry->StorageType, "local");
    EXPECT_EQ(entry->FailedCount, 1);
    EXPECT_EQ(entry->Message, "深度恢复未通过：1 项失败，请检查恢复权限、磁盘空间和备份链");
    ASSERT_EQ(entry->Results.size(), 1u);
    EXPECT_EQ(entry->Results[0].Status, "failed");
    EXPECT_FALSE(entry->Results[0].ChecksumVerified);
    EXPECT_THAT(entry->Results[0].Error, StartsWith(c.error));
    // Reading the file list comes before the restore, so a failure there means that no RESTORE
    // DATABASE is sent at all.
    EXPECT_EQ(Statements("RESTORE DATABASE").size(), c.restored ? 1u : 0u);
    auto drops = Statements("DROP DATABASE");
    // One drop is expected even where the restore never started, since the drill does not try to
    // work out whether the database came into being.
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_THAT(drops[0], HasSubstr("[" + kDrillDB + "]"));
    EXPECT_TRUE(LeftInWorkDir().empty());
    // The drill's critical alert is filed (beside the restore's own, when it failed inside).
    auto alerts = app->ListAlerts("", 100);
    // Searches the alerts instead of taking the first one, as the position of the drill's alert
    // depends on whether the inner restore filed its own.
    EXPECT_TRUE(std::any_of(alerts.begin(), alerts.end(), [&](const ClientAlert& a) {
      return a.Source == "restore_drill_failed" && a.Severity == "critical" &&
             a.Message == "存储: local\n样本: 1\n失败: 1\n说明: " + entry->Message;
    }));
    EXPECT_EQ(app->ListOperations("drill", 1).at(0).Result, "failed");
  }
  EXPECT_EQ(app->loadDrillHistory().size(), cases.size());
}

// A restore cut short by the drill's deadline still drops the temporary database: the drop has a
// deadline of its own.
TEST_F(DeepDrillTest, ADrillPastItsDeadlineStillDrops) {
  Configure(true);
  Put("first", kSQLKey, "full", std::chrono::system_clock::now());
  auto app = MustNew();
  ASSERT_TRUE(app);
  // Built by hand because the test skips the listing. The key alone is enough to make it a
  // database candidate; the size and time play no part in the classification.
  auto candidate = classifyDeepDrillObject({.Key = kSQLKey, .Size = 4, .ModTime = {}}, "local");
  ASSERT_TRUE(candidate);
  // A context cancelled before the call stands in for a deadline that has passed. The sample
  // function is called directly because RunDeepRestoreDrillNow takes no context from its caller.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto sample = app->deepRestoreSQLCandidate(ended, *candidate);
  EXPECT_EQ(sample.Status, "failed");
  EXPECT_THAT(sql_.Statements().back(), HasSubstr("DROP DATABASE [" + kDrillDB + "]"));
  EXPECT_TRUE(LeftInWorkDir().empty());
}

// A database backup inside an archive counts as a file: the drill decrypts and unpacks it without
// involving SQL Server, even though an instance is configured.
TEST_F(DeepDrillTest, ACompressedDatabaseBackupIsUnpackedAsAFile) {
  Configure(true, "  encrypt: true\n  encryption_key: " + kKeyHex + "\n");
  // The archive the engine makes of a database backup: one ".bak" entry, zipped and encrypted.
  const fs::path zip_path = dir_ / "Sales.zip";
  int code = 0;
  zip_t* za = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr);
  const std::string data = "FAKE BACKUP";
  // The last argument, 0, leaves the buffer with the caller. libzip reads it when the archive is
  // closed, so data has to stay alive and unchanged until zip_close returns.
  zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
  ASSERT_GE(zip_file_add(za, "Sales_full_20261215_010000.bak", src, 0), 0);
  // The archive is written to disk at this point, so it can be encrypted only after the close has
  // succeeded.
  ASSERT_EQ(zip_close(za), 0);
  // Contains both "_full_" and ".bak", but the ending ".zip.enc" decides the kind. The config has
  // encryption turned on with the matching key.
  const std::string key = "nightly/20261215/Sales_full_20261215_010000.bak.zip.enc";
  fs::create_directories((dir_ / "first" / key).parent_path());
  auto raw = crypto::KeyFromHex(kKeyHex);
  ASSERT_TRUE(raw);
  // EncryptFile returns an error that tests true on failure, so the false expected here means
  // success.
  ASSERT_FALSE(crypto::EncryptFile(zip_path.string(), (dir_ / "first" / key).string(), *raw));
  auto app = MustNew();
  ASSERT_TRUE(app);

  auto entry = app->RunDeepRestoreDrillNow();
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->Status, "passed");
  ASSERT_EQ(entry->Results.size(), 1u);
  EXPECT_EQ(entry->Results[0].Key, key);
  EXPECT_EQ(entry->Results[0].Error, "已解压到临时目录并校验，共 1 个文件，临时目录已清理");
  EXPECT_TRUE(sql_.Transcript().empty());  // no database was restored
  EXPECT_TRUE(LeftInWorkDir().empty());
  // The unpacking goes through a restore that writes an audit record of its own, naming the
  // drill's "file" folder and the single ".bak" entry.
  EXPECT_EQ(app->ListOperations("restore", 1).at(0).Detail,
            "恢复到 " + (Cache() / "restore-drills" / "file").string() + "（1 个文件）");
}

// The database backup is still chosen when no instance can take it, and it becomes a failed sample
// with its reason. The archive after it is drilled all the same, so the entry shows one passed and
// one failed, and is failed as a whole.
TEST_F(DeepDrillTest, WithoutASQLServerSourceTheArchiveIsStillDrilled) {
  Configure(false);
  Put("first", kSQLKey, "full", std::chrono::system_clock::now());
  auto app = MustNew();
  ASSERT_TRUE(app);
  FolderBackup(*app, "first");

  auto entry = app->RunDeepRestoreDrillNow();
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->Status, "failed");
  EXPECT_EQ(entry->PassedCount, 1);
  EXPECT_EQ(entry->FailedCount, 1);
  ASSERT_EQ(entry->Results.size(), 2u);
  EXPECT_EQ(entry->Results[0].Error, "未配置 SQL Server 数据源，无法执行数据库深度恢复");
  EXPECT_EQ(entry->Results[1].Status, "passed");
  EXPECT_TRUE(sql_.Transcript().empty());
}

// Neither a differential backup nor a text file is a candidate. The call then returns an error
// instead of an entry, so the history and the audit list stay as they were.
TEST_F(DeepDrillTest, NothingToRestoreIsAnErrorAndRecordsNothing) {
  Configure(true);
  Put("first", "nightly/20261216/Sales_diff_20261216_010000.bak", "diff",
      std::chrono::system_clock::now());
  Put("first", "nightly/20261216/notes.txt", "x", std::chrono::system_clock::now());
  auto app = MustNew();
  ASSERT_TRUE(app);
  auto entry = app->RunDeepRestoreDrillNow();
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().message(), "暂无可用于深度恢复的全量数据库备份或文件备份");
  EXPECT_TRUE(app->loadDrillHistory().empty());
  EXPECT_TRUE(app->ListOperations("drill", 10).empty());
}

// A deep drill waits while another drill (light or deep) holds the drill lock.
TEST_F(DeepDrillTest, WaitsForTheDrillLock) {
  Configure(true);
  Put("first", kSQLKey, "full", std::chrono::system_clock::now());
  auto app = MustNew();
  ASSERT_TRUE(app);
  auto held = app->acquireDrillLock();
  // Runs on another thread because it blocks on the lock that this thread holds. Called here
  // directly, it would wait for an unlock that could not come.
  auto deep = std::async(std::launch::async, [&] { return app->RunDeepRestoreDrillNow(); });
  // A timeout means the drill is still waiting. The empty transcript below adds that it sent
  // nothing to the server before getting the lock.
  EXPECT_EQ(deep.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(sql_.Transcript().empty());
  // Has to come before get(), which would otherwise wait forever on a drill that is itself waiting
  // for the lock.
  held.unlock();
  auto entry = deep.get();
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->Status, "passed");
}

// Checks the classification by key, then the choice between two candidates.
TEST(DeepDrillFunctions, Candidates) {
  struct Case {
    std::string key;
    std::string kind;  // "sql", "file" or "none"
    std::string database;
  };
  // Spaces around a key are trimmed from the result. The database name is the text before "_full_"
  // in the last path part, so "db1_full_20250101_020000.bak.enc" gives "db1". File candidates
  // leave it empty, even when the archive holds a database backup.
  const std::vector<Case> cases = {
      {" p/20250101/db1_full_20250101_020000.bak.enc ", "sql", "db1"},
      {"p/20250101/Sales_FULL_x.BAK", "sql", ""},  // the name part is read as written
      {"p/20250102/files_docs_full_20250102.zip.enc", "file", ""},
      {"p/20250102/db1_full_20250102_020000.bak.zip.enc", "file", ""},
      {"p/20250102/db1_full_20250102_020000.bak.sha256", "none", ""},
      {"p/20250102/db1_diff_20250102_020000.bak", "none", ""},
      {"p/20250102/readme.txt", "none", ""},
      {"weekly_full_/20250102/x.bak", "sql", ""},  // the whole key counts
  };
  for (const auto& c : cases) {
    auto got = classifyDeepDrillObject({.Key = c.key, .Size = 7, .ModTime = {}}, "cos");
    if (c.kind == "none") {
      EXPECT_FALSE(got) << c.key;
      continue;
    }
    ASSERT_TRUE(got) << c.key;
    EXPECT_EQ(got->Key, base::TrimSpace(c.key));
    EXPECT_EQ(got->IsSQL, c.kind == "sql") << c.key;
    EXPECT_EQ(got->DatabaseName, c.database) << c.key;
    EXPECT_EQ(got->StorageType, "cos");
    EXPECT_EQ(got->Size, 7);
  }

  const base::Time t = base::LocalDate(2025, 1, 2);
  auto candidate = [](const std::string& key, base::Time modified) {
    drillDeepCandidate c;
    c.Key = key;
    c.ModifiedAt = modified;
    return c;
  };
  // a and b share one time, so the greater key "b" wins in either argument order and the result
  // does not depend on the listing order. "z" is the greatest key but a day older, and it loses
  // both times: the time is compared before the key.
  const drillDeepCandidate a = candidate("a", t);
  const drillDeepCandidate b = candidate("b", t);
  const drillDeepCandidate older = candidate("z", base::LocalDate(2025, 1, 1));
  EXPECT_EQ(newerDeepCandidate(std::nullopt, older).Key, "z");
  EXPECT_EQ(newerDeepCandidate(a, b).Key, "b");
  EXPECT_EQ(newerDeepCandidate(b, a).Key, "b");
  EXPECT_EQ(newerDeepCandidate(older, a).Key, "a");
  EXPECT_EQ(newerDeepCandidate(a, older).Key, "a");
}

TEST(DeepDrillFunctions, DatabaseNames) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Single-digit parts on purpose: 8:05:09 must appear as "080509", padded to two digits each.
  const base::Time now = base::LocalDate(2026, 12, 16, 8, 5, 9);
  struct Case {
    std::string name;
    std::string part;
  };
  // In the last case "]", ";" and the space become three underscores, and the four made from ";
  // --" at the end are stripped. A name therefore cannot close the square brackets around it in a
  // statement. For "销售 DB" the three leading characters turn into underscores and are stripped,
  // leaving "DB".
  const std::vector<Case> cases = {
      {"销售 DB", "DB"},
      {" Sales-2024.Q1 ", "Sales_2024_Q1"},
      {"___", "db"},
      {"", "db"},
      {"库", "db"},
      {std::string(60, 'a'), std::string(40, 'a')},
      {"ab]; DROP DATABASE x; --", "ab___DROP_DATABASE_x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drillDatabaseName(c.name, now), "BrennixDrill_" + c.part + "_20261216_080509")
        << c.name;
  }
}

}  // namespace
}  // namespace brennix::app
