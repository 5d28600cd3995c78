#include "internal/datasource/sqlserver/statements.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testfake/fake_sql_tools.h"

namespace brennix::datasource::sqlserver {

void PrintTo(const FileRelocation& r, std::ostream* os) {
  *os << "{" << r.LogicalName << " -> " << r.PhysicalPath << "}";
}
void PrintTo(const EntryRelocation& r, std::ostream* os) {
  PrintTo(r.Relocation, os);
  *os << "@" << r.Entry;
}

namespace {

using nlohmann::json;
using testfake::FakeSQLTools;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

TEST(BackupStatement, OptionsAndQuoting) {
  struct Case {
    bool diff, compression, checksum;
    std::string want;
  };
  const Case cases[] = {
      {true, true, true,
       R"(BACKUP DATABASE [Sales] TO DISK=N'D:\bak\Sales.bak' WITH DIFFERENTIAL, COMPRESSION, CHECKSUM, INIT, FORMAT;)"},
      {false, false, true,
       R"(BACKUP DATABASE [Sales] TO DISK=N'D:\bak\Sales.bak' WITH CHECKSUM, INIT, FORMAT;)"},
      {false, true, false,
       R"(BACKUP DATABASE [Sales] TO DISK=N'D:\bak\Sales.bak' WITH COMPRESSION, INIT, FORMAT;)"},
      {false, false, false, R"(BACKUP DATABASE [Sales] TO DISK=N'D:\bak\Sales.bak' WITH INIT;)"},
      {true, false, false,
       R"(BACKUP DATABASE [Sales] TO DISK=N'D:\bak\Sales.bak' WITH DIFFERENTIAL, INIT;)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backupDatabaseSQLWithOptions("Sales", R"(D:\bak\Sales.bak)", c.diff, c.compression,
                                           c.checksum),
              c.want);
  }
  EXPECT_EQ(backupDatabaseSQLWithOptions(" a]b'c ", "/x/it's.bak", false, false, false),
            "BACKUP DATABASE [a]]b'c] TO DISK=N'/x/it''s.bak' WITH INIT;");
}

TEST(RestoreStatement, RecoveryAndMoves) {
  EXPECT_EQ(restoreDatabaseSQL("Sales", R"(D:\r\S.bak)", false),
            R"(RESTORE DATABASE [Sales] FROM DISK=N'D:\r\S.bak' WITH REPLACE, RECOVERY;)");
  std::vector<FileRelocation> moves = {{" Sales ", R"( E:\Data\Sales_T.mdf )"},
                                       {"", R"(E:\x.ndf)"},
                                       {"Ghost", "  "},
                                       {"Sales_log", R"(E:\L\O'Brien_log.ldf)"}};
  EXPECT_EQ(
      restoreDatabaseSQLWithRelocations("S]T", "/r/a'b.bak", true, moves),
      "RESTORE DATABASE [S]]T] FROM DISK=N'/r/a''b.bak' WITH REPLACE, NORECOVERY, "
      R"(MOVE N'Sales' TO N'E:\Data\Sales_T.mdf', MOVE N'Sales_log' TO N'E:\L\O''Brien_log.ldf';)");
}

TEST(RestoreFileList, Parsing) {
  std::string output =
      "Sales|D:\\Data\\Sales.mdf|D|PRIMARY|123\r\n"
      "\r\n"
      "(3 rows affected)\r\n"
      "----|----|-\r\n"
      "Sales_log | D:\\Data\\Sales_log.ldf | l |NULL|1\r\n"
      "|D:\\Data\\orphan.ndf|D\r\n"
      "Catalog|D:\\ft\\cat|F\r\n"
      "Snap|D:\\Data\\snap|S\r\n"
      "NoBars D:\\x.mdf D\r\n"
      "Two|columns\r\n"
      "Empty||D\r\n";
  EXPECT_THAT(parseRestoreFileListOutput(output),
              ElementsAre(RestoreFileEntry{"Sales", R"(D:\Data\Sales.mdf)", "D"},
                          RestoreFileEntry{"Sales_log", R"(D:\Data\Sales_log.ldf)", "L"},
                          RestoreFileEntry{"Catalog", R"(D:\ft\cat)", "F"}));

  json j = RestoreFileEntry{"a", "b", "L"};
  EXPECT_EQ(j.dump(), R"({"logicalName":"a","physicalName":"b","type":"L"})");
  EXPECT_EQ(j.get<RestoreFileEntry>(), (RestoreFileEntry{"a", "b", "L"}));
}

TEST(RestoreRelocations, NamesAndTally) {
  std::vector<RestoreFileEntry> files = {
      {"Sales", R"(D:\Data\Sales.mdf)", "D"},   {"Sales_log", R"(D:\Logs\Sales_log.ldf)", "L"},
      {"Sales2", R"(D:\Data\Sales2.ndf)", "D"}, {"Sales3", R"(D:\Data\Sales3.NDF)", "D"},
      {"Cat", "/var/opt/ft/catalog", "F"},      {"  ", R"(D:\Data\skip.ndf)", "D"},
  };
  auto r = buildRestoreRelocations("Sales_Test", files);
  EXPECT_THAT(r, ElementsAre(EntryRelocation{{"Sales", R"(D:\Data\Sales_Test.mdf)"}, 0},
                             EntryRelocation{{"Sales_log", R"(D:\Logs\Sales_Test_log.ldf)"}, 1},
                             EntryRelocation{{"Sales2", R"(D:\Data\Sales_Test.ndf)"}, 2},
                             EntryRelocation{{"Sales3", R"(D:\Data\Sales_Test_2.NDF)"}, 3},
                             EntryRelocation{{"Cat", "/var/opt/ft/Sales_Test_file.ndf"}, 4}));

  // Placing: the log file to the log directory, the rest to the data directory.
  auto placed = applyRestoreTargetDirs(r, files, R"(E:\SQL\Data)", "/logs/");
  EXPECT_THAT(RelocationsOf(placed),
              ElementsAre(FileRelocation{"Sales", R"(E:\SQL\Data\Sales_Test.mdf)"},
                          FileRelocation{"Sales_log", "/logs/Sales_Test_log.ldf"},
                          FileRelocation{"Sales2", R"(E:\SQL\Data\Sales_Test.ndf)"},
                          FileRelocation{"Sales3", R"(E:\SQL\Data\Sales_Test_2.NDF)"},
                          FileRelocation{"Cat", R"(E:\SQL\Data\Sales_Test_file.ndf)"}));
  // No log directory: the data directory; neither: paths unchanged.
  EXPECT_EQ(applyRestoreTargetDirs(r, files, "C:\\", " ")[1].Relocation.PhysicalPath,
            R"(C:\Sales_Test_log.ldf)");
  EXPECT_EQ(applyRestoreTargetDirs(r, files, "", ""), r);
}

TEST(RestoreRelocations, TargetNameSanitising) {
  std::vector<RestoreFileEntry> files = {{"d", "/data/x.mdf", "D"},
                                         {"l", "/data/x_log.ldf", "L"},
                                         {"n", "/data/noext", "D"},
                                         {"m", "/data/noext_log", "L"}};
  EXPECT_THAT(RelocationsOf(buildRestoreRelocations("a:b/c*?\"<>|\\d", files)),
              ElementsAre(FileRelocation{"d", "/data/a_b_c_______d.mdf"},
                          FileRelocation{"l", "/data/a_b_c_______d_log.ldf"},
                          FileRelocation{"n", "/data/a_b_c_______d_2.mdf"},
                          FileRelocation{"m", "/data/a_b_c_______d_log_2.ldf"}));
  EXPECT_THAT(RelocationsOf(buildRestoreRelocations("  ", files)),
              ElementsAre(FileRelocation{"d", "/data/restored_database.mdf"},
                          FileRelocation{"l", "/data/_log.ldf"},
                          FileRelocation{"n", "/data/restored_database_2.mdf"},
                          FileRelocation{"m", "/data/_log_2.ldf"}));
}

TEST(BackupFileDatabasePart, FromNames) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(D:\r\Sales_full_s0123456789abcdef_20240102_030405.bak)", "Sales"},
      {"/r/My_full_Db_full_s0123456789abcdef_20240102_030405.BAK.zip.enc", "My_full_Db"},
      {"/r/Sales_diff_s0123456789abcdef_20240102_030405.bak", "Sales"},
      {"/r/Sales_log_s0123456789abcdef_20240102_030405.trn", ""},
      {"/r/_full_x.bak", ""},
      {"/r/staged-1234.bak", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(BackupFileDatabasePart(path), want) << path;
}

// The answers a healthy server gives around a restore.
std::vector<json> RestoreRules(bool exists = true) {
  return {
      {{"match", "RESTORE FILELISTONLY"},
       {"rows",
        {{"Sales", "/srv/data/Sales.mdf", "D"}, {"Sales_log", "/srv/logs/Sales_log.ldf", "L"}}}},
      {{"match", "sys\\.master_files.*type = 0"}, {"rows", {{"/inst/DATA/master.mdf"}}}},
      {{"match", "sys\\.master_files.*type = 1"}, {"rows", {{"/inst/LOG/mastlog.ldf"}}}},
      {{"match", "ProductVersion"}, {"rows", {{"15.0.2000.5"}}}},
      {{"match", "'Edition'"}, {"rows", {{"Standard"}}}},
      {{"match", "COUNT\\(1\\) FROM sys\\.databases"}, {"rows", {{exists ? "1" : "0"}}}},
      {{"match", "^RESTORE DATABASE"}, {"stdout", "RESTORE DATABASE successfully processed.\n"}},
  };
}

std::vector<json> CallsMatching(const FakeSQLTools& fake, const std::string& prefix) {
  std::vector<json> out;
  for (const json& call : fake.Transcript()) {
    if (call.value("statement", "").starts_with(prefix)) out.push_back(call);
  }
  return out;
}

TEST(RestoreDatabase, FullAndDifferentialWithRelocations) {
  FakeSQLTools fake;
  fake.SetScenario({{"rules", RestoreRules()}});
  auto ctx = base::Context::Background();

  ASSERT_FALSE(
      RestoreDatabase(ctx, "db1", "INST", "sa", "p$w", "/stage/full.bak", "", "Sales_Test"));
  auto restores = CallsMatching(fake, "RESTORE DATABASE");
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(restores[0]["argv"],
            json({"-S", "db1\\INST", "-Q",
                  "RESTORE DATABASE [Sales_Test] FROM DISK=N'/stage/full.bak' WITH REPLACE, "
                  "RECOVERY, MOVE N'Sales' TO N'/inst/DATA/Sales_Test.mdf', MOVE N'Sales_log' TO "
                  "N'/inst/LOG/Sales_Test_log.ldf';",
                  "-U", "sa", "-x"}));
  EXPECT_EQ(restores[0]["env"], json({{"SQLCMDPASSWORD", "p$w"}}));
  auto list = CallsMatching(fake, "SET NOCOUNT ON; RESTORE FILELISTONLY");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["statement"],
            "SET NOCOUNT ON; RESTORE FILELISTONLY FROM DISK=N'/stage/full.bak'");

  fake.ClearTranscript();
  ASSERT_FALSE(
      RestoreDatabase(ctx, ".", "MSSQLSERVER", "", "", "/s/full.bak", "/s/diff.bak", "Sales_Test"));
  restores = CallsMatching(fake, "RESTORE DATABASE");
  ASSERT_EQ(restores.size(), 2u);
  EXPECT_THAT(restores[0]["statement"].get<std::string>(),
              StartsWith("RESTORE DATABASE [Sales_Test] FROM DISK=N'/s/full.bak' WITH REPLACE, "
                         "NORECOVERY, MOVE"));
  EXPECT_EQ(restores[1]["statement"],
            "RESTORE DATABASE [Sales_Test] FROM DISK=N'/s/diff.bak' WITH REPLACE, RECOVERY;");
  EXPECT_EQ(restores[1]["argv"][1], ".");
  EXPECT_EQ(restores[1]["env"], json::object());
}

TEST(RestoreDatabase, UnreadableFileListFallsBackOnlyForTheSameDatabase) {
  FakeSQLTools fake;
  std::vector<json> rules = RestoreRules();
  rules[0] = {{"match", "RESTORE FILELISTONLY"},
              {"error", {{"number", 3201}, {"text", "Cannot open backup device"}}}};
  fake.SetScenario({{"rules", rules}});
  auto ctx = base::Context::Background();
  const std::string full = "/s/Sales_full_s0123456789abcdef_20240102_030405.bak";

  // Another database's name: the recorded paths are the backed-up database's files.
  Error err = RestoreDatabase(ctx, ".", "", "", "", full, "", "Sales_Copy");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("Sales_Copy"));
  EXPECT_THAT(err.message(), HasSubstr("Cannot open backup device"));
  EXPECT_THAT(CallsMatching(fake, "RESTORE DATABASE"), IsEmpty());
  // A staged name that tells nothing is refused too.
  EXPECT_TRUE(RestoreDatabase(ctx, ".", "", "", "", "/s/tmp123.bak", "", "Sales"));
  EXPECT_THAT(CallsMatching(fake, "RESTORE DATABASE"), IsEmpty());

  // The same database: back to the recorded paths, without MOVE.
  ASSERT_FALSE(RestoreDatabase(ctx, ".", "", "", "", full, "", " sales "));
  auto restores = CallsMatching(fake, "RESTORE DATABASE");
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(restores[0]["statement"],
            "RESTORE DATABASE [sales] FROM DISK=N'" + full + "' WITH REPLACE, RECOVERY;");
}

TEST(RestoreDatabase, Failures) {
  struct Case {
    std::string name;
    json failing_rule;  // put first, so it wins
    std::string diff;
    bool exists;
    std::string want;  // the whole message
  };
  const Case cases[] = {
      {"full exits non-zero",
       {{"match", "^RESTORE DATABASE.*full"}, {"stdout", "boom\n"}, {"exit", 1}},
       "",
       true,
       "恢复全量备份失败: exit status 1\n输出: boom\r\n"},
      {"full prints an error",
       {{"match", "^RESTORE DATABASE.*full"},
        {"error", {{"number", 3159}, {"level", 16}, {"text", "tail of the log"}}}},
       "",
       true,
       "恢复全量备份失败: Msg 3159, Level 16, State 1, Server FAKE, Line 1\r\ntail of the log"},
      {"differential prints an error",
       {{"match", "^RESTORE DATABASE.*diff"}, {"error", {{"number", 3136}, {"text", "no"}}}},
       "/s/diff.bak",
       true,
       "恢复增量备份失败: Msg 3136, Level 16, State 1, Server FAKE, Line 1\r\nno"},
      {"database missing afterwards",
       {{"match", "^$"}},
       "",
       false,
       "恢复命令已执行，但未在目标实例中找到数据库 T；请检查 SQL Server "
       "输出、目标实例和数据文件路径"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSQLTools fake;
    std::vector<json> rules = RestoreRules(c.exists);
    rules.insert(rules.begin(), c.failing_rule);
    fake.SetScenario({{"rules", rules}});
    Error err =
        RestoreDatabase(base::Context::Background(), ".", "", "", "", "/s/full.bak", c.diff, "T");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
  }
}

TEST(DropDatabase, StatementAndFailures) {
  FakeSQLTools fake;
  std::vector<json> rules = {json{{"match", "DROP DATABASE \\[ok"}, {"stdout", ""}},
                             json{{"match", "DROP DATABASE"}, {"exit", 1}}};
  fake.SetScenario({{"rules", rules}});
  auto ctx = base::Context::Background();

  ASSERT_FALSE(DropDatabase(ctx, ".", "", "", "", "   "));
  EXPECT_THAT(fake.Transcript(), IsEmpty());

  ASSERT_FALSE(DropDatabase(ctx, "h", "I", "u", "", " ok]'$(PATH) "));
  auto calls = fake.Transcript();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"],
            json({"-S", "h\\I", "-Q",
                  "IF DB_ID(N'ok]''$(PATH)') IS NOT NULL BEGIN ALTER DATABASE [ok]]'$(PATH)] SET "
                  "SINGLE_USER WITH ROLLBACK IMMEDIATE; DROP DATABASE [ok]]'$(PATH)]; END",
                  "-U", "u", "-x"}));

  Error err = DropDatabase(ctx, ".", "", "", "", "gone");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "删除临时数据库失败: exit status 1\n输出: ");
}

}  // namespace
}  // namespace brennix::datasource::sqlserver
