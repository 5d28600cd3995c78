/*
 * Runs backups, change checks and data-file copies against scripted SQL tools, so no server is
 * needed. A fixture test gives the fake a list of rules, builds a source on a temporary cache
 * directory and a fixed clock, calls the source, then compares the outcome with the recorded tool
 * calls and the files on disk. The first rule whose pattern matches a statement answers it, so
 * narrow rules must stand before catch-all ones. Change detection needs its calls in order: Backup
 * reads the LSN, FileStored remembers it, and only then can HasChanged answer false. The plain
 * tests check naming, statement texts, file copying and local host names without the fixture.
 */
#include "internal/datasource/sqlserver/source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/datasource/sqlserver/source_steps.h"
#include "internal/platform/acl.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/host.h"
#include "internal/testfake/fake_sql_tools.h"

namespace brennix::datasource::sqlserver {
namespace {

using testfake::FakeSQLTools;
using testfake::SQLError;
using testfake::SQLRows;
using testfake::SQLRule;
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The first 8 bytes of the digest, so it fits only sources whose server is "srv" and whose
// instance is the default one.
constexpr const char* kSrvTag = "s5e12afeaaf89408e";  // SHA-256("srv")
// The wall-clock reading of the tests' clock, 03:04:05 at UTC+8. The same moment in UTC would read
// 20240101_190405.
constexpr const char* kStamp = "20240102_030405";
// The digest expected for the file the fake tool creates. It belongs to the 11 bytes "FAKE BACKUP"
// and must change with that content.
constexpr const char* kFakeBackupSHA256 =
    "436f8c192eee82b954bc0aa9e9b2393cd98962562a953a89af57f05bf35b5f1a";

// An absolute path written the Linux way ("/c/cache/"), in this system's form: on Windows on
// drive C: with its separators.
std::string Abs(std::string path) {
#ifdef _WIN32
  // "/c/cache/x.bak" becomes "C:\c\cache\x.bak". The argument must begin with "/", since "C:"
  // before a bare name would give a path relative to the drive's current folder.
  std::replace(path.begin(), path.end(), '/', '\\');
  return "C:" + path;
#else
  return path;
#endif
}

// Puts a backslash before each character that has a meaning in a regular expression, so a
// temporary folder's path can stand literally in a rule. "C:\t.x" becomes "C:\\t\.x"; unescaped,
// Windows separators would be read as escapes.
std::string RegexEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Answers both forms of the master file lookup with no output. The source then has no server
// folder to try, and the cache path is its only candidate.
json NoMasterPath() {
  return SQLRule("master\\.\\.sysaltfiles|DB_ID\\(N'master'\\)", {{"stdout", ""}});
}
// A matching statement succeeds and leaves a file at the path it names, which is what the source
// needs to see before it accepts a backup.
json CreatesFile(const std::string& match) {
  return SQLRule(match, {{"create_file", true}, {"stdout", "BACKUP DATABASE successfully\n"}});
}
// A matching statement gets a server error, which makes the source go on to its next statement.
json Refuses(const std::string& match) {
  return SQLError(match, 1844, "BACKUP DATABASE WITH COMPRESSION is not supported");
}
// The pattern names no database, so every database of a source reads the same LSN.
json LSN(const std::string& value) { return SQLRows("dm_db_log_stats", {{value}}); }

// Holds what one test shares: the scripted tools with their transcript, the cache directory and
// the clock. GoogleTest builds a new instance for each test, so rules and files do not carry over
// between tests, though they do between the cases of a loop inside one.
class SourceTest : public ::testing::Test {
 protected:
  SourceTest() : clock_(base::Time::Date(2024, 1, 2, 3, 4, 5, 0, 8 * 3600)) {}

  // Builds a source for server "srv" on the fixture's cache and clock. The source keeps a pointer
  // to the clock, so it must not outlive the fixture.
  std::unique_ptr<SQLServerSource> Make(std::vector<std::string> dbs,
                                        std::vector<Option> extra = {}) {
    std::vector<Option> opts = {WithServer("srv"), WithDatabases(std::move(dbs)),
                                WithCacheDir(cache_.str())};
    // Appended last because New applies options in order: an extra option for the same setting
    // wins over the default given here.
    opts.insert(opts.end(), extra.begin(), extra.end());
    auto s = New("db", opts);
    s->SetClock(&clock_);
    // With no folders to search, a failed backup cannot pick up real data files of the machine
    // that runs the tests.
    s->SetDataFileSearchRoots({});
    return s;
  }
  std::string CachePath(const std::string& name) const { return (cache_ / name).string(); }
  void Rules(std::vector<json> rules) { fake_.SetRules(std::move(rules)); }
  // Picks the recorded calls whose statement contains the needle, in transcript order. The needle
  // is plain text, unlike the patterns of rules, so paths go in unescaped.
  std::vector<json> Calls(const std::string& needle) const {
    std::vector<json> out;
    for (const json& c : fake_.Transcript()) {
      // A call recorded without a statement counts as an empty one, so it is left out instead of
      // raising an error.
      if (c.value("statement", "").find(needle) != std::string::npos) out.push_back(c);
    }
    return out;
  }

  FakeSQLTools fake_;
  testutil::TempDir cache_;
  base::FakeClock clock_;
  base::Context ctx_ = base::Context::Background();
};

TEST(SourceSetup, DefaultsAndNames) {
  auto s = New("n");
  EXPECT_EQ(s->Name(), "n");
  EXPECT_EQ(s->Type(), "sqlserver");
  // The two spaces surround the empty instance name.
  EXPECT_EQ(s->Status(), "SQL Server  (0 databases)");
  EXPECT_EQ(SourceSteps::serverInstance(*s), "localhost");
  EXPECT_EQ(SourceSteps::backupSourceTag(*s), "s49960de5880e8c68");
  EXPECT_THAT(s->RequiredFullBackupPrefixes(), IsEmpty());

  // The source is a temporary that lives until the end of the full expression, long enough for the
  // tag to be computed and returned by value.
  auto tag = [](std::string server, std::string instance) {
    return SourceSteps::backupSourceTag(
        *New("x", {WithServer(std::move(server)), WithInstance(std::move(instance))}));
  };
  EXPECT_EQ(tag("srv", ""), kSrvTag);
  EXPECT_EQ(tag("srv", "MSSQLSERVER"), kSrvTag);
  // Blanks around the server name and its case do not matter, because the text is trimmed and
  // lower-cased before hashing.
  EXPECT_EQ(tag(" SRV\t", ""), kSrvTag);
  // Only the spelling "MSSQLSERVER" is dropped as the default instance. Here both sides hash
  // "srv\mssqlserver", so they agree with each other but differ from the tag of plain "srv".
  EXPECT_EQ(tag("srv", "mssqlserver"), tag("SRV", "MSSQLServer"));
  EXPECT_NE(tag("srv", "mssqlserver"), kSrvTag);
  EXPECT_EQ(tag("srv", "SQL01"), "s8f313a8ce9c936c8");

  auto named = New("x", {WithServer("srv"), WithInstance("SQL01"),
                         WithDatabases({"Sales", "a/b\\c"}), WithCacheDir("/tmp/c")});
  EXPECT_EQ(SourceSteps::serverInstance(*named), "srv\\SQL01");
  EXPECT_EQ(named->Status(), "SQL Server SQL01 (2 databases)");
  // The prefixes follow database order and end in "_" after the tag, so they match this instance's
  // full backups whatever their stamp.
  EXPECT_THAT(named->RequiredFullBackupPrefixes(),
              ElementsAre("Sales_full_s8f313a8ce9c936c8_", "a_b_c_full_s8f313a8ce9c936c8_"));
}

TEST(SourceSetup, BackupTypesAndPaths) {
  const std::pair<std::string, std::string> types[] = {
      {"log", "log"},
      {" TRN ", "log"},
      {"TransactionLog", "log"},
      {"Transaction_Log", "log"},
      {"diff", "differential"},
      {"INCREMENTAL", "differential"},
      {"differential", "differential"},
      {"", "full"},
      {"full", "full"},
      {"weekly", "full"},
  };
  // Case and surrounding blanks are ignored, and an empty or unknown word such as "weekly" means a
  // full backup rather than an error.
  for (const auto& [in, want] : types) EXPECT_EQ(normalizeSQLBackupType(in), want) << in;

  base::FakeClock clock(base::Time::Date(2024, 1, 2, 3, 4, 5, 0, 8 * 3600));
  auto s = New("x", {WithServer("srv"), WithCacheDir(Abs("/c/./cache/"))});
  s->SetClock(&clock);
  // The type goes through the same normalization: "TRANSACTION_LOG" gives "log" and the .trn
  // extension, the other kinds give .bak. The "/./" of the cache directory is cleaned away.
  EXPECT_EQ(SourceSteps::backupPath(*s, "a/b\\c", "TRANSACTION_LOG"),
            Abs("/c/cache/a_b_c_log_") + kSrvTag + "_" + kStamp + ".trn");
  // The file name carries the short word "diff", not the normalized "differential".
  EXPECT_EQ(SourceSteps::backupPath(*s, "Sales", " Incremental"),
            Abs("/c/cache/Sales_diff_") + kSrvTag + "_" + kStamp + ".bak");
  EXPECT_EQ(SourceSteps::backupPath(*s, "Sales", "whatever"),
            Abs("/c/cache/Sales_full_") + kSrvTag + "_" + kStamp + ".bak");
  // A relative cache directory is made absolute.
  auto rel = New("x", {WithServer("srv")});
  rel->SetClock(&clock);
  // Without WithCacheDir the directory is "cache", resolved against the current directory. The
  // server needs a full path, as it does not share this process's working directory.
  EXPECT_EQ(
      SourceSteps::backupPath(*rel, "S", "full"),
      (fs::current_path() / "cache" / (std::string("S_full_") + kSrvTag + "_" + kStamp + ".bak"))
          .string());
}

TEST(SourceSetup, StatementCandidates) {
  // The order goes from the most demanding statement to the plainest, so an older or smaller
  // edition of the server still finds one it accepts.
  EXPECT_THAT(backupDatabaseSQLCandidates("S", "/c/x.bak", true),
              ElementsAre("BACKUP DATABASE [S] TO DISK=N'/c/x.bak' WITH DIFFERENTIAL, COMPRESSION, "
                          "CHECKSUM, INIT, FORMAT;",
                          "BACKUP DATABASE [S] TO DISK=N'/c/x.bak' WITH DIFFERENTIAL, CHECKSUM, "
                          "INIT, FORMAT;",
                          "BACKUP DATABASE [S] TO DISK=N'/c/x.bak' WITH DIFFERENTIAL, INIT;"));
  // Each kind of quoting doubles its own closing character: "]" in the bracketed name, "'" in the
  // path literal.
  EXPECT_THAT(
      backupLogSQLCandidates("a]b", "/c/it's.trn"),
      ElementsAre("BACKUP LOG [a]]b] TO DISK=N'/c/it''s.trn' WITH CHECKSUM, INIT, STATS=10;",
                  "BACKUP LOG [a]]b] TO DISK=N'/c/it''s.trn' WITH INIT;"));

  // The second candidate keeps the file name and takes the folder of the server's path. It is
  // dropped when it equals the cache path regardless of case, as with "/c/CACHE/" below, so the
  // same file is not tried twice.
  const std::string cached = Abs("/c/cache/x.bak");
  EXPECT_THAT(buildSQLServerBackupPathCandidates(cached, " " + Abs("/srv/DATA/master.mdf") + " "),
              ElementsAre(cached, Abs("/srv/DATA/x.bak")));
  // A trailing separator marks a folder, so "DATA" is kept instead of being cut off as a file
  // name.
  EXPECT_THAT(buildSQLServerBackupPathCandidates(cached, Abs("/srv/DATA/")),
              ElementsAre(cached, Abs("/srv/DATA/x.bak")));
  // The master file in the cache directory itself, none at all, or a bare file name.
  EXPECT_THAT(buildSQLServerBackupPathCandidates(cached, Abs("/c/CACHE/master.mdf")),
              ElementsAre(cached));
  EXPECT_THAT(buildSQLServerBackupPathCandidates(cached, "  "), ElementsAre(cached));
  EXPECT_THAT(buildSQLServerBackupPathCandidates(cached, "master.mdf"), ElementsAre(cached));
}

TEST_F(SourceTest, FullBackupCommandLineAndRecord) {
  Rules({NoMasterPath(), CreatesFile("^BACKUP DATABASE.*COMPRESSION"),
         LSN("0000002a:00000190:0001")});
  // The login goes on the command line but the password only into the tool's environment, where it
  // does not show among the process arguments.
  auto s = Make({"Sales"}, {WithSQLAuth("sa", "pw")});

  BackupOutcome out = s->Backup(ctx_, "Full");
  ASSERT_FALSE(out.err) << out.err.message();
  const std::string name = std::string("Sales_full_") + kSrvTag + "_" + kStamp + ".bak";
  ASSERT_THAT(out.files, SizeIs(1));
  const BackupFile& f = out.files[0];
  EXPECT_EQ(f.Path, CachePath(name));
  EXPECT_EQ(f.Name, name);
  EXPECT_EQ(f.Size, 11);
  EXPECT_EQ(f.SHA256, kFakeBackupSHA256);
  // The metadata keeps the caller's spelling "Full", while the file name uses the normalized
  // "full".
  EXPECT_EQ(f.Metadata,
            (std::map<std::string, std::string>{{"database", "Sales"}, {"backup_type", "Full"}}));

  auto backups = Calls("BACKUP DATABASE");
  ASSERT_THAT(backups, SizeIs(1));
  // The whole argument list is compared because its order is fixed: connection, query, then login.
  // In sqlcmd, -x turns off $(...) substitution.
  EXPECT_EQ(backups[0]["argv"], json({"-S", "srv", "-Q",
                                      "BACKUP DATABASE [Sales] TO DISK=N'" + CachePath(name) +
                                          "' WITH COMPRESSION, CHECKSUM, INIT, FORMAT;",
                                      "-U", "sa", "-x"}));
  EXPECT_EQ(backups[0]["env"], json({{"SQLCMDPASSWORD", "pw"}}));
  auto lsn = Calls("dm_db_log_stats");
  ASSERT_THAT(lsn, SizeIs(1));
  // SET NOCOUNT ON drops the row-count line and "-h -1" the column header, so the first line of
  // output is the value itself.
  EXPECT_EQ(lsn[0]["argv"],
            json({"-S", "srv", "-Q",
                  "SET NOCOUNT ON; SELECT log_end_lsn FROM sys.dm_db_log_stats(DB_ID(N'Sales'))",
                  "-h", "-1", "-U", "sa", "-x"}));
}

TEST_F(SourceTest, ServerRefusingCompressionGetsTheNextStatement) {
  // The refusal must come first: the first statement contains both COMPRESSION and CHECKSUM and
  // would otherwise match the rule that creates a file.
  Rules({NoMasterPath(), Refuses("COMPRESSION"), CreatesFile("^BACKUP DATABASE.*CHECKSUM"),
         LSN("1")});
  auto s = Make({"Sales"});
  BackupOutcome out = s->Backup(ctx_, "incremental");
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_THAT(out.files, SizeIs(1));
  EXPECT_EQ(out.files[0].Name, std::string("Sales_diff_") + kSrvTag + "_" + kStamp + ".bak");
  EXPECT_EQ(out.files[0].Metadata.at("backup_type"), "incremental");
  auto backups = Calls("BACKUP DATABASE");
  ASSERT_THAT(backups, SizeIs(2));
  EXPECT_THAT(backups[1]["statement"].get<std::string>(),
              HasSubstr("WITH DIFFERENTIAL, CHECKSUM, INIT, FORMAT;"));
  // Windows authentication: no login, no password variable.
  EXPECT_EQ(backups[1]["argv"].size(), 5u);
  EXPECT_EQ(backups[1]["env"], json::object());
}

TEST_F(SourceTest, ServerWritesIntoItsOwnDirectory) {
  testutil::TempDir server_dir;
  const std::string server_dir_s = server_dir.str();
  // The rule for the server's folder stands before the general "^BACKUP" refusal. Statements on
  // the cache path therefore fail, and the same statement on the folder of master.mdf succeeds.
  Rules({{{"match", "sys\\.master_files WHERE database_id = DB_ID\\(N'master'\\)"},
          {"rows", {{platform::JoinPath(server_dir_s, "master.mdf")}}}},
         CreatesFile("TO DISK=N'" + RegexEscape(server_dir_s + platform::kPathSeparator)),
         {{"match", "^BACKUP"},
          {"stdout", "Cannot open backup device. Access is denied.\n"},
          {"exit", 1}},
         LSN("1")});
  auto s = Make({"Sales"});
  BackupOutcome out = s->Backup(ctx_, "full");
  ASSERT_FALSE(out.err) << out.err.message();
  const std::string name = std::string("Sales_full_") + kSrvTag + "_" + kStamp + ".bak";
  ASSERT_THAT(out.files, SizeIs(1));
  // The file reported is the copy in the cache, not the one the server wrote.
  EXPECT_EQ(out.files[0].Path, CachePath(name));
  EXPECT_EQ(testutil::ReadFile(CachePath(name)), "FAKE BACKUP");
  EXPECT_FALSE(fs::exists(server_dir / name));  // the server-side copy is removed
  // Three statements on the cache path, then the first one on the server's directory.
  auto backups = Calls("BACKUP DATABASE");
  ASSERT_THAT(backups, SizeIs(4));
  EXPECT_THAT(
      backups[3]["statement"].get<std::string>(),
      HasSubstr("TO DISK=N'" + platform::JoinPath(server_dir_s, name) + "' WITH COMPRESSION"));
}

// What a run leaves in the server's own folder, whatever failed: nothing.
TEST_F(SourceTest, NoBackupFileStaysInTheServersFolder) {
  const std::string name = std::string("Sales_full_") + kSrvTag + "_" + kStamp + ".bak";
  struct Case {
    std::string what;
    json server_answer;  // to every statement on the server's folder
    bool cache_blocked;  // the copy into the cache cannot be made
  };
  const Case cases[] = {
      {"the statement fails after the server began the file",
       {{"create_file", true}, {"stdout", "Msg 3013, Level 16\n"}, {"exit", 1}},
       false},
      {"the copy into the cache fails", {{"create_file", true}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir server_dir;
    const std::string server_dir_s = server_dir.str();
    json on_server = c.server_answer;
    // The pattern is added per case because each case has its own temporary folder.
    on_server["match"] = "TO DISK=N'" + RegexEscape(server_dir_s + platform::kPathSeparator);
    // The lookup of master's file must precede the general "master_files|sysaltfiles" rule. That
    // later rule leaves the data-file copy with nothing to copy, so the run really fails.
    Rules({{{"match", "sys\\.master_files WHERE database_id = DB_ID\\(N'master'\\)"},
            {"rows", {{platform::JoinPath(server_dir_s, "master.mdf")}}}},
           on_server,
           {{"match", "^BACKUP"}, {"stdout", "Access is denied.\n"}, {"exit", 1}},
           {{"match", "master_files|sysaltfiles"}, {"stdout", ""}},
           LSN("1")});
    // Without this the count of three statements would include those of the case before.
    fake_.ClearTranscript();
    // Each case starts without a cache directory, so the source has to create it unless the
    // blocking folder below already did.
    fs::remove_all(cache_.path());
    if (c.cache_blocked) fs::create_directories(cache_ / name);  // a folder where the copy goes
    BackupOutcome out = Make({"Sales"})->Backup(ctx_, "full");
    EXPECT_THAT(out.files, IsEmpty());
    // The message says that the backup of 1 database failed.
    EXPECT_THAT(out.err.message(), HasSubstr("1 个数据库备份失败"));
    // In the second case the statements succeed and only the copy fails, yet the remaining two are
    // still run.
    EXPECT_THAT(Calls("TO DISK=N'" + server_dir_s), SizeIs(3));  // each statement was tried
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(server_dir.path())) {
      left.push_back(testutil::PathText(e.path().filename()));
    }
    EXPECT_THAT(left, IsEmpty());
  }
}

// The server writes into the run's private folder, which the source prepared for it: under wine
// the fake tool (this account) writes there after the folder's access list was replaced.
TEST_F(SourceTest, ServerWritesIntoTheRunFolder) {
  auto run_dir = platform::MakePrivateTempDir(cache_.str(), ".run-");
  ASSERT_TRUE(run_dir) << run_dir.error().message();
  // Only a path inside the run folder gets a file. A statement aimed at the cache directory itself
  // would match no BACKUP rule.
  Rules({NoMasterPath(), CreatesFile("TO DISK=N'" + RegexEscape(*run_dir)), LSN("1")});
  auto s = Make({"Sales"});
  // Makes "srv" count as this machine whatever the host running the test is called.
  s->SetLocalServerCheck([](std::string_view) { return true; });
  // The run folder travels in the context, and the backup is then placed there instead of in the
  // cache directory.
  BackupOutcome out = s->Backup(datasource::WithRunDir(ctx_, *run_dir), "full");
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_THAT(out.files, SizeIs(1));
  EXPECT_EQ(platform::DirOf(out.files[0].Path), *run_dir);
  EXPECT_EQ(testutil::ReadFile(out.files[0].Path), "FAKE BACKUP");
  EXPECT_THAT(Calls("BACKUP DATABASE"), SizeIs(1));
}

TEST_F(SourceTest, RunFolderOpenToTheInstancesServiceAccount) {
#ifndef _WIN32
  GTEST_SKIP() << "Windows only: Linux keeps modes, not access lists";
#else
  BRENNIX_SKIP_UNDER_WINE("a protected access list reads back with an entry wine adds");
  auto run_dir = platform::MakePrivateTempDir(cache_.str(), ".run-");
  ASSERT_TRUE(run_dir) << run_dir.error().message();
  Rules({NoMasterPath(), CreatesFile("^BACKUP"), LSN("1")});
  auto s = Make({"Sales"}, {WithInstance("SALES")});
  s->SetLocalServerCheck([](std::string_view) { return true; });
  ASSERT_FALSE(s->Backup(datasource::WithRunDir(ctx_, *run_dir), "full").err);
  auto entries = platform::acl::ReadEntries(*run_dir);
  ASSERT_TRUE(entries) << entries.error().message();
  // Windows names the service of a named instance "MSSQL$" plus the instance, so "SALES" gives
  // MSSQL$SALES. The check below asks only that this entry is present and leaves room for others.
  const platform::acl::Entry service{platform::acl::ServiceSid("MSSQL$SALES"),
                                     platform::acl::kFolderAddFiles, 0};
  EXPECT_THAT(*entries, ::testing::Contains(service));
#endif
}

TEST_F(SourceTest, LogBackupsAndRecoveryModel) {
  // The rules for Simple and Broken come before the one that answers FULL for any other database.
  Rules({NoMasterPath(),
         {{"match", "recovery_model_desc.*N'Simple'"}, {"rows", {{"SIMPLE"}}}},
         {{"match", "recovery_model_desc.*N'Broken'"}, {"exit", 1}},
         {{"match", "recovery_model_desc"}, {"rows", {{"FULL"}}}},
         CreatesFile("^BACKUP LOG.*CHECKSUM"),
         LSN("1")});
  auto s = Make({"Simple", "Broken", "Full"});
  BackupOutcome out = s->Backup(ctx_, "log");
  ASSERT_FALSE(out.err) << out.err.message();
  // Simple is left out because the simple recovery model allows no log backups. Broken is still
  // backed up: a recovery model that cannot be read does not stop the attempt.
  ASSERT_THAT(out.files, SizeIs(2));
  EXPECT_EQ(out.files[0].Name, std::string("Broken_log_") + kSrvTag + "_" + kStamp + ".trn");
  EXPECT_EQ(out.files[1].Metadata.at("database"), "Full");

  auto models = Calls("recovery_model_desc");
  ASSERT_THAT(models, SizeIs(3));
  // Besides the header, -W removes trailing blanks, so the model's name arrives without padding.
  EXPECT_EQ(models[0]["argv"],
            json({"-S", "srv", "-h", "-1", "-W", "-Q",
                  "SET NOCOUNT ON; SELECT recovery_model_desc FROM sys.databases WHERE name = "
                  "N'Simple';",
                  "-x"}));
  auto logs = Calls("BACKUP LOG");
  ASSERT_THAT(logs, SizeIs(2));
  EXPECT_EQ(logs[0]["statement"], "BACKUP LOG [Broken] TO DISK=N'" + out.files[0].Path +
                                      "' WITH CHECKSUM, INIT, STATS=10;");

  // A database in simple recovery alone is skipped without failing the run.
  fake_.ClearTranscript();
  BackupOutcome skipped = Make({"Simple"})->Backup(ctx_, "trn");
  EXPECT_FALSE(skipped.err);
  // A skipped database is neither a file nor a failure, which keeps a run over simple-recovery
  // databases from counting as failed.
  EXPECT_THAT(skipped.files, IsEmpty());
  EXPECT_THAT(Calls("BACKUP"), IsEmpty());
}

TEST_F(SourceTest, NamesThatNeedQuoting) {
  Rules({NoMasterPath(), CreatesFile("^BACKUP DATABASE"), LSN("1")});
  // Each part tests one rule: "]" ends a bracketed name, "'" ends a string literal, "$(PATH)" is
  // sqlcmd variable syntax, and "/" cannot stand in a file name.
  const std::string db = "Q]1'$(PATH)/x";
  BackupOutcome out = Make({db})->Backup(ctx_, "full");
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_THAT(out.files, SizeIs(1));
  const std::string name = std::string("Q]1'$(PATH)_x_full_") + kSrvTag + "_" + kStamp + ".bak";
  EXPECT_EQ(out.files[0].Name, name);
  EXPECT_EQ(out.files[0].Metadata.at("database"), db);
  auto backups = Calls("BACKUP DATABASE");
  ASSERT_THAT(backups, SizeIs(1));
  // The path sits in a string literal, so its quote is doubled and its "]" is not. In the
  // bracketed database name of the statement it is the other way round.
  std::string quoted_path = CachePath("Q]1''$(PATH)_x_full_") + kSrvTag + "_" + kStamp + ".bak";
  EXPECT_EQ(backups[0]["statement"], "BACKUP DATABASE [Q]]1'$(PATH)/x] TO DISK=N'" + quoted_path +
                                         "' WITH COMPRESSION, CHECKSUM, INIT, FORMAT;");
  // The lookup uses the real database name with its "/", not the file-name form with "_".
  EXPECT_EQ(
      Calls("dm_db_log_stats")[0]["statement"],
      "SET NOCOUNT ON; SELECT log_end_lsn FROM sys.dm_db_log_stats(DB_ID(N'Q]1''$(PATH)/x'))");
}

TEST_F(SourceTest, FailedDatabasesAreReported) {
  auto ctx = ctx_;
  struct Case {
    std::string name;
    std::vector<std::string> dbs;
    std::string type;
    size_t files;
    std::string error;  // substring; empty: no error
  };
  // A failed full backup reports an error only after the data-file copy has found nothing either.
  // A failed log backup has no such fallback and carries the tool's exit status. One success among
  // the databases is enough for the run to return no error.
  const Case cases[] = {
      {"every full backup fails, nothing to copy", {"Bad"}, "full", 0, "1 个数据库备份失败"},
      {"log backup fails", {"Bad"}, "log", 0, "Bad: exit status 1"},
      {"one of two fails", {"Bad", "Good"}, "full", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rules({NoMasterPath(),
           {{"match", "recovery_model_desc"}, {"rows", {{"FULL"}}}},
           {{"match", "^BACKUP .*\\[Bad\\]"}, {"stdout", "Msg 3201\n"}, {"exit", 1}},
           CreatesFile("^BACKUP .*\\[Good\\]"),
           {{"match", "master_files|sysaltfiles"}, {"stdout", ""}},
           LSN("1")});
    BackupOutcome out = Make(c.dbs)->Backup(ctx, c.type);
    EXPECT_THAT(out.files, SizeIs(c.files));
    if (c.error.empty()) {
      EXPECT_FALSE(out.err) << out.err.message();
    } else {
      ASSERT_TRUE(out.err);
      EXPECT_THAT(out.err.message(), HasSubstr(c.error));
    }
  }

  // The cases above recorded BACKUP statements, which would spoil the check that a cancelled run
  // sends none.
  fake_.ClearTranscript();
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  BackupOutcome out = Make({"Good"})->Backup(cancelled, "full");
  EXPECT_TRUE(base::Is(out.err, base::Canceled));
  EXPECT_THAT(Calls("BACKUP"), IsEmpty());

  // A cache directory that cannot be made stops the run before any statement.
  testutil::WriteFile(cache_ / "file", "x");
  // The parent "file" is a regular file, so no directory can be created below it.
  auto blocked = New("x", {WithDatabases({"Good"}), WithCacheDir(CachePath("file") + "/sub")});
  out = blocked->Backup(ctx_, "full");
  ASSERT_TRUE(out.err);
  EXPECT_THAT(out.err.message(), HasSubstr("create cache dir: "));
}

TEST_F(SourceTest, DataFileCopyOfServerReportedFiles) {
  testutil::TempDir data;
  testutil::WriteFile(data / "Sales.mdf", "primary");
  testutil::WriteFile(data / "Sales_1.ndf", "second");
  testutil::WriteFile(data / "Sales_2.NDF", "third");
  // Two of the reported lines must be passed over without failing the copy: missing.ldf, which
  // does not exist, and a line that is not a path to a data file.
  Rules({NoMasterPath(),
         {{"match", "^BACKUP"}, {"exit", 1}},
         {{"match", "sys\\.master_files WHERE database_id = DB_ID\\(N'Sales'\\)"},
          {"rows",
           {{(data / "Sales.mdf").string()},
            {(data / "missing.ldf").string()},
            {"not a data file"},
            {(data / "Sales_1.ndf").string()},
            {(data / "Sales_2.NDF").string()}}}}});
  BackupOutcome out = Make({"Sales"})->Backup(ctx_, "diff");
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_THAT(out.files, SizeIs(3));
  const std::string prefix = std::string("Sales_filecopy_") + kStamp;
  EXPECT_EQ(out.files[0].Name, prefix + ".mdf");
  // Names are compared without regard to case, since ".ndf" and ".NDF" would be one file on
  // Windows. The second .ndf file therefore gets "_2" before its extension.
  EXPECT_EQ(out.files[1].Name, prefix + ".ndf");
  EXPECT_EQ(out.files[2].Name, prefix + "_2.NDF");  // does not overwrite the .ndf copy
  EXPECT_EQ(testutil::ReadFile(out.files[2].Path), "third");
  EXPECT_EQ(out.files[0].Path, CachePath(prefix + ".mdf"));
  EXPECT_EQ(out.files[0].Size, 7);
  // The type recorded is "file_copy" and not the requested "diff", so a copy can be told from a
  // real backup; source_file keeps where it came from.
  EXPECT_EQ(out.files[0].Metadata,
            (std::map<std::string, std::string>{{"backup_type", "file_copy"},
                                                {"database", "Sales"},
                                                {"source_file", (data / "Sales.mdf").string()}}));
  EXPECT_THAT(Calls("BACKUP DATABASE"), SizeIs(3));
}

TEST_F(SourceTest, DataFileSearchTakesOnlyTheDatabasesOwnFiles) {
  testutil::TempDir root;
  fs::create_directories(root / "MSSQL" / "DATA");
  // Three of these belong to Sales: its exact name, in either folder, or its name followed by "_",
  // in any case. MySales and Sales2 merely contain the name, and .bak is not a data-file
  // extension.
  for (const char* name :
       {"MSSQL/DATA/Sales.mdf", "MSSQL/DATA/SALES_log.LDF", "MSSQL/DATA/MySales.mdf",
        "MSSQL/DATA/Sales2.mdf", "MSSQL/DATA/Sales.bak", "Sales.ndf"}) {
    testutil::WriteFile(root / name, name);
  }
  // The catalog lookups fail too, because the folders are searched only when the server names no
  // files.
  Rules({NoMasterPath(),
         {{"match", "^BACKUP"}, {"exit", 1}},
         {{"match", "master_files|sysaltfiles"}, {"error", {{"number", 208}}}}});
  auto s = Make({"Sales"});
  // A root that does not exist is passed over, and the next one is still searched.
  s->SetDataFileSearchRoots({(root / "missing").string(), root.str()});
  s->SetLocalServerCheck([](std::string_view server) { return server == "srv"; });
  BackupOutcome out = s->Backup(ctx_, "full");
  ASSERT_FALSE(out.err) << out.err.message();
  std::vector<std::string> sources;
  for (const auto& f : out.files) sources.push_back(f.Metadata.at("source_file"));
  // The search enters subfolders and its result is in path order, capitals first: "SALES_log.LDF"
  // precedes "Sales.mdf" because "A" sorts before "a".
  EXPECT_THAT(sources, ElementsAre((root / "MSSQL" / "DATA" / "SALES_log.LDF").string(),
                                   (root / "MSSQL" / "DATA" / "Sales.mdf").string(),
                                   (root / "Sales.ndf").string()));

  // A remote server's files are not on this machine: no search, and the run fails.
  s->SetLocalServerCheck([](std::string_view) { return false; });
  out = s->Backup(ctx_, "full");
  EXPECT_THAT(out.files, IsEmpty());
  ASSERT_TRUE(out.err);
  // The message says that no physical files of database Sales were found.
  EXPECT_THAT(out.err.message(), HasSubstr("未找到数据库 Sales 的物理文件"));
}

TEST_F(SourceTest, ChangeCheckAnswers) {
  struct Case {
    std::string name;
    json answer;  // the rule for the LSN statement
    bool changed;
  };
  // Only a readable LSN equal to the remembered one means unchanged. Every failure counts as
  // changed, so a doubtful answer costs an extra backup and never a missed one.
  const Case cases[] = {
      {"same LSN", LSN("0000002a:00000190:0001"), false},
      {"moved LSN", LSN("0000002a:00000198:0001"), true},
      {"missing view",
       {{"match", "dm_db_log_stats"},
        {"error", {{"number", 208}, {"text", "Invalid object name 'sys.dm_db_log_stats'."}}}},
       true},
      {"tool fails", {{"match", "dm_db_log_stats"}, {"exit", 1}}, true},
      {"NULL", LSN("NULL"), true},
      {"no row", {{"match", "dm_db_log_stats"}, {"stdout", ""}}, true},
  };
  auto s = Make({"Sales"});
  Rules({NoMasterPath(), CreatesFile("^BACKUP"), LSN("0000002a:00000190:0001")});
  EXPECT_EQ(s->HasChanged(ctx_), true);  // nothing stored yet
  BackupOutcome out = s->Backup(ctx_, "full");
  ASSERT_THAT(out.files, SizeIs(1));
  EXPECT_EQ(s->HasChanged(ctx_), true);  // made but not stored
  // Moves the LSN read after this backup into the remembered state that the cases below are
  // compared with.
  s->FileStored(out.files[0]);

  for (const auto& c : cases) {
    // Replaces the earlier rules, so each case's answer is the only one the fake can give.
    Rules({c.answer});
    EXPECT_EQ(s->HasChanged(ctx_), c.changed) << c.name;
  }
  // Checking records nothing: the moved LSN still counts as a change until a backup is stored.
  Rules({LSN("0000002a:00000198:0001")});
  EXPECT_EQ(s->HasChanged(ctx_), true);
  EXPECT_EQ(s->HasChanged(ctx_), true);
}

TEST_F(SourceTest, ChangeStateFollowsStoredFiles) {
  // Both databases read the same LSN, so the results below differ only by which file was reported
  // as stored.
  Rules({NoMasterPath(), CreatesFile("^BACKUP"), LSN("1:1:1")});
  auto s = Make({"A", "B"});
  BackupOutcome out = s->Backup(ctx_, "full");
  ASSERT_THAT(out.files, SizeIs(2));
  s->FileStored(out.files[0]);
  EXPECT_EQ(s->HasChanged(ctx_), true);  // B's file never reached a storage
  s->FileStored(out.files[1]);
  EXPECT_EQ(s->HasChanged(ctx_), false);
  s->FileStored(out.files[1]);  // a repeated report changes nothing
  EXPECT_EQ(s->HasChanged(ctx_), false);

  // No databases: never changed, and the server is not asked.
  fake_.ClearTranscript();
  // With no database to compare, there is nothing that could have changed.
  EXPECT_EQ(Make({})->HasChanged(ctx_), false);
  EXPECT_THAT(fake_.Transcript(), IsEmpty());
}

TEST(CopyFile, CopiesAndReportsFailures) {
  testutil::TempDir dir;
  // Large enough that a copy made in small blocks needs several rounds to finish.
  testutil::WriteFile(dir / "src", std::string(200000, 'z'));
  testutil::WriteFile(dir / "dst", "old content that is longer");
  // An Error converts to true when it holds a failure, so false here means the copy succeeded.
  ASSERT_FALSE(copyFile((dir / "src").string(), (dir / "dst").string()));
  EXPECT_EQ(testutil::ReadFile(dir / "dst"), std::string(200000, 'z'));
  // A missing source is reported as such and leaves no empty destination that could pass for a
  // copy.
  Error err = copyFile((dir / "nope").string(), (dir / "dst2").string());
  EXPECT_TRUE(base::Is(err, base::ErrNotExist));
  EXPECT_FALSE(fs::exists(dir / "dst2"));
}

TEST(LocalServer, Names) {
  // Blanks and case are ignored here as well, and an empty name means the local machine.
  for (const char* name : {"", " . ", "(local)", "LOCALHOST", "127.0.0.1"})
    EXPECT_TRUE(IsLocalServerName(name)) << name;
  // The ".invalid" ending is reserved and never resolves, so this cannot match the host that runs
  // the test.
  EXPECT_FALSE(IsLocalServerName("no-such-host-zz9.example.invalid"));
}

}  // namespace
}  // namespace brennix::datasource::sqlserver
