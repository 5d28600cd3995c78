// Point-in-time restore, restore-target diagnosis and integrity check over seeded backups on two
// local targets (the second holding what a failover put there), with the fake sqlcmd playing
// the instance: candidates, plans and their blocking reasons, execution with and without
// staging, and the audit records and alerts.
#include <gmock/gmock.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "internal/app/app_test_util.h"
#include "internal/base/strings.h"
#include "internal/testfake/fake_sql_tools.h"

namespace brennix::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The buffer starts zeroed and the call may fill all but its last byte, so even a truncated name
// stays terminated; a failed call gives an empty string. The tests hand this name to Instance as
// the MachineName answer, which is what makes the fake instance count as local.
std::string Hostname() {
  char buf[256] = {};
  ::gethostname(buf, sizeof(buf) - 1);
  return buf;
}

// Every entry below root whose name starts with prefix, at any depth.
std::vector<std::string> Named(const fs::path& root, const std::string& prefix) {
  // Matches files and folders alike and returns full paths in no particular order, so callers
  // compare counts or emptiness, or take any one element.
  std::vector<std::string> out;
  // Constructing the iterator on a missing folder would throw, and tests ask about the cache or
  // staging folder when it may not exist.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (base::HasPrefix(e.path().filename().string(), prefix)) out.push_back(e.path().string());
  }
  return out;
}

// Fixture that writes the seeded backups before each test but builds no App: a test calls Build
// with the sources it needs, and Instance when the fake sqlcmd has to answer.
class AppPitrTest : public AppTest {
 protected:
  void SetUp() override {
    // The zone is fixed right after the base set-up because the times in the seeded file names are
    // read as local time. In POSIX notation CST-8 lies eight hours east of UTC, so
    // sales_log_20240101_003000 is expected as 2024-01-01T00:30:00+08:00.
    AppTest::SetUp();
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    Seed();
  }
  void TearDown() override {
    // Null when a test never called Build. The App is shut down and destroyed before the base
    // tear-down, so nothing of it still runs while the fixture below it is taken apart.
    if (app_) app_->Shutdown();
    app_.reset();
    AppTest::TearDown();
  }

  // Two local targets and the given sources.
  void Configure(const std::string& sources) {
    // Encryption is off and retries are zero, so seeded files are usable as plain bytes and a
    // failing step is not repeated.
    std::string yaml =
        "app:\n  data_dir: data\nbackup:\n  cache_dir: " + (dir_ / "cache").string() +
        "\n  encrypt: false\n  retry_count: 0\nstorage:\n  mode: self\n"
        "  targets:\n";
    // The order matters: s1 becomes the first target and s2 the second, the one that stands for
    // the failover target.
    for (const char* s : {"s1", "s2"}) {
      fs::create_directories(dir_ / s);
      yaml += "    - {type: local, path: " + (dir_ / s).string() + "}\n";
    }
    // The sources arrive as ready list items, already indented to sit under items; a source text
    // with other indentation would break the YAML.
    WriteConfig(yaml + "source:\n  items:\n" + sources);
  }
  // The databases argument is pasted in as a YAML flow list, so several go in as "[Sales,
  // Broken]". The name is quoted so that blanks around it survive. An empty server is the default
  // local instance, which plans show as a dot.
  static std::string SQLSource(const std::string& name, const std::string& server = "",
                               const std::string& databases = "[Sales]") {
    return "    - {type: sqlserver, name: \"" + name + "\", server: \"" + server +
           "\", databases: " + databases + "}\n";
  }
  // The fixture keeps ownership; the reference is good until app_ is reset or Build runs again. A
  // test that wants a second App shuts the first one down before calling this.
  App& Build(const std::string& sources = SQLSource("Sales")) {
    Configure(sources);
    app_ = MustNew();
    return *app_;
  }

  void Put(const std::string& store, const std::string& name, const std::string& data = "BAK") {
    // The day folder is part of the storage key, so a file put here is listed as "20240101/" plus
    // its name. The same name in both stores is therefore one key on two targets.
    const fs::path p = dir_ / store / "20240101" / name;
    fs::create_directories(p.parent_path());
    testutil::WriteFile(p, data);
  }
  // Full backups at 01:00 and 13:00 (the later one on the failover target), a differential at
  // 07:00, log backups every hour from 00:30, one of them on both targets; and small databases
  // that show the edges.
  void Seed() {
    // The digest for this file is seeded at the end of Seed and covers the default content "BAK",
    // so changing that default means changing the digest too.
    Put("s1", "sales_full_20240101_010000.bak");
    Put("s1", "sales_diff_20240101_070000.bak");
    // Thirteen logs, 00:30 to 12:30. The first is older than the 01:00 full backup, which lets the
    // tests tell the span of the logs from what can be restored.
    for (int h = 0; h <= 12; ++h) Put("s1", fmt::format("sales_log_20240101_{:02}3000.trn", h));
    Put("s2", "sales_full_20240101_130000.bak");
    // Same key as the last log of the loop above; this is the duplicate that must be counted once.
    Put("s2", "sales_log_20240101_123000.trn");
    Put("s2", "sales_log_20240101_133000.trn");
    Put("s2", "sales_log_20240101_143000.trn");
    // The capital letter is deliberate: candidates are expected under "orders", while plans must
    // still show the file name as stored.
    Put("s1", "Orders_full_20240101_010000.bak");
    Put("s1", "Orders_log_20240101_020000.trn");
    // A full backup with no log beside it: left out of the candidates, and blocked when a plan is
    // asked for.
    Put("s1", "nolog_full_20240101_010000.bak");
    Put("s1", "odd_full_20240101_010000.bak");
    Put("s1", "odd_log_20240101_020000.trn");
    // Has the log marker but no time in its name, which exercises the rule for logs whose time
    // cannot be read.
    Put("s1", "odd_log_manual.trn");
    Put("s1", "broken_full_20240101_010000.bak");
    // Named as an archive but holding plain text, so it is picked for a plan and only fails while
    // the files are being prepared.
    Put("s1", "broken_log_20240101_020000.trn.zip", "not a zip");
    Put("s1", "docs_full_20240101_010000.zip");
    Put("s1", "sales_full_20240101_010000.bak.sha256",  // the digest of "BAK"
        "e2ce3ffa952678c6a2aa3d10849f307b6acf57ab3266a6d6fe5b782d454f3187");
  }

  // A healthy instance on machine; extra rules come first and win.
  void Instance(const std::string& machine, std::vector<json> extra = {}) {
    // The extra rules are placed ahead of the standard ones because the first match wins; a test
    // can so break one statement and leave the rest healthy.
    std::vector<json> rules = std::move(extra);
    // The machine name decides local or remote: this host's own name gives a local plan, "DB01" a
    // remote one that needs a staging directory.
    rules.push_back({{"match", "MachineName"}, {"rows", {{machine}}}});
    // Each row is logical name, physical path and type, D for data and L for log. Generated
    // relocations are built from these logical names.
    rules.push_back(
        {{"match", "FILELISTONLY"},
         {"rows", {{"Sales", R"(D:\d\Sales.mdf)", "D"}, {"Sales_log", R"(D:\d\Sales.ldf)", "L"}}}});
    rules.push_back({{"match", "ProductVersion"}, {"rows", {{"15.0.2000.5"}}}});
    rules.push_back({{"match", "'Edition'"}, {"rows", {{"Developer Edition"}}}});
    // A count of one tells the App that the target database already exists, the case in which
    // Replace matters.
    rules.push_back({{"match", "COUNT\\(1\\) FROM sys\\.databases"}, {"rows", {{"1"}}}});
    // The anchor keeps this rule to real restores; RESTORE FILELISTONLY is answered by its own
    // rule above.
    rules.push_back({{"match", "^RESTORE (DATABASE|LOG)"}, {"stdout", "RESTORE done.\n"}});
    // Where the files of master lie gives the default directories: the folder of this path is
    // expected as the plan's DataDir, and that of the next rule's path as LogDir.
    rules.push_back({{"match", "type = 0"}, {"rows", {{R"(D:\MSSQL\DATA\master.mdf)"}}}});
    rules.push_back({{"match", "type = 1"}, {"rows", {{R"(L:\MSSQL\LOG\mastlog.ldf)"}}}});
    fake_.SetRules(rules);
  }

  // Replace is set because the fake instance reports the database as existing. Confirm stays
  // false, so a test that executes has to set it itself.
  static PointInTimeRequest Req(const std::string& db, const std::string& stop_at) {
    PointInTimeRequest r;
    r.Database = db;
    r.StopAt = stop_at;
    r.Replace = true;
    return r;
  }
  // Keeps the order in which the statements ran, so index 0 is the full backup. Queries and
  // RESTORE FILELISTONLY are filtered out, which is why a preview can read file lists and still
  // yield an empty result here.
  std::vector<std::string> RestoreStatements() const {
    std::vector<std::string> out;
    for (const auto& s : fake_.Statements()) {
      if (s.starts_with("RESTORE DATABASE") || s.starts_with("RESTORE LOG")) out.push_back(s);
    }
    return out;
  }
  // The App's own download folders under the cache; empty after a call means it cleaned up behind
  // itself.
  std::vector<std::string> WorkDirs() const { return Named(dir_ / "cache", "pitr-"); }
  // The tests read the latest record with at(0), so they rely on the newest entry coming first.
  std::vector<AuditEntry> Audits(const std::string& action) {
    return app_->ListOperations(action, 100);
  }

  // Declared before app_ so that, members being destroyed in reverse order, the fake tools outlive
  // the App that calls them.
  testfake::FakeSQLTools fake_;
  std::unique_ptr<App> app_;
};

// A plain TEST without the fixture, as the functions checked here need neither an App nor files.
// It therefore sets the time zone itself before parsing any stop time.
TEST(PitrNamesTest, KindsStopTimesLabelsAndTexts) {
  struct Kind {
    std::string key, db, kind;
  };
  // The cases cover both path separators, any letter case and stacked suffixes.
  // "my_log_db_full_..." has a log marker inside the database name, so a parser that stopped at
  // the first marker would report database "my" and kind "log" instead of "my_log_db" and "full".
  for (const Kind& c : std::vector<Kind>{
           {"p/20240101/Sales_FULL_20240101_010000.bak.zip.enc", "sales", "full"},
           {"20240101\\sales_log_20240101_013000.trn", "sales", "log"},
           {"a/sales_diff_20240101_070000.bak.zip", "sales", "diff"},
           {"a/sales_incremental_20240101_070000.bak", "sales", "diff"},
           {"a/my_log_db_full_20240101_010000.bak", "my_log_db", "full"},
           {"a/_full_20240101.bak", "", ""},             // no name before the marker
           {"a/docs_full_20240101_010000.zip", "", ""},  // not a database backup
           {"a/sales_20240101_010000.bak", "", ""},
       }) {
    auto [db, kind] = sqlBackupKindFromKey(c.key);
    EXPECT_EQ(db, c.db) << c.key;
    EXPECT_EQ(kind, c.kind) << c.key;
  }

  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  struct Stop {
    std::string text, shown;  // shown empty: refused
  };
  // Blanks around the text, the T separator and missing seconds are accepted. The case with +02:00
  // must print the same wall-clock time it was given, which shows that it is not converted to the
  // local zone.
  for (const Stop& c : std::vector<Stop>{
           {" 2024-01-01 10:30:15 ", "2024-01-01 10:30:15"},
           {"2024-01-01T10:30:15", "2024-01-01 10:30:15"},
           {"2024-01-01 10:30", "2024-01-01 10:30:00"},
           {"2024-01-01T10:30:15+02:00", "2024-01-01 10:30:15"},
           {"2024/01/01 10:30", ""},
           {"yesterday", ""},
       }) {
    auto t = parseStopAt(c.text);
    if (c.shown.empty()) {
      // Asserting first keeps error() from being called on a result that holds a value.
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().message(), "恢复时间点格式不正确，请使用 2006-01-02 15:04:05");
      continue;
    }
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->Format(base::kLayoutDateTime), c.shown) << c.text;
  }
  // Read in local time; a text with an offset keeps it.
  EXPECT_EQ(parseStopAt("2024-01-01 10:30")->Unix(), base::LocalDate(2024, 1, 1, 10, 30).Unix());
  // Local 10:30 at +08:00 is 02:30 UTC, eight hours before 10:30Z, hence the negative difference
  // of 28800 seconds.
  EXPECT_EQ(parseStopAt("2024-01-01 10:30")->Unix() - parseStopAt("2024-01-01T10:30:00Z")->Unix(),
            -8 * 3600);
  // Blank input has its own message, distinct from that for a wrong format.
  EXPECT_EQ(parseStopAt("  ").error().message(), "请选择恢复时间点");

  EXPECT_EQ(pointInTimeStepLabel("full"), "恢复全量");
  EXPECT_EQ(pointInTimeStepLabel("diff"), "恢复差异");
  EXPECT_EQ(pointInTimeStepLabel("log"), "应用事务日志");
  // An unknown kind comes back unchanged rather than as an empty label.
  EXPECT_EQ(pointInTimeStepLabel("other"), "other");
  EXPECT_EQ(pointInTimeRemoteSuffix(R"(\\db\st)"), R"(（远程实例，暂存目录 \\db\st）)");
  // Blankness is judged on the trimmed text, but the winner is returned with its own blanks
  // intact.
  EXPECT_EQ(firstNonEmptyText({" ", "", " a ", "b"}), " a ");
  EXPECT_EQ(firstNonEmptyText({"  "}), "");
}

// Candidates are worked out from the stored names alone, so this test sets no rules for the fake
// instance and ends by checking that no statement was sent.
TEST_F(AppPitrTest, CandidatesComeFromEveryTargetOncePerKey) {
  App& app = Build();
  auto list = app.GetPointInTimeRestoreCandidates();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 4u);  // nolog has no log backup; docs is no database backup
  EXPECT_EQ((*list)[0].Database, "broken");
  EXPECT_EQ((*list)[1].Database, "odd");
  // Names are folded to lower case and sorted, so the files stored as "Orders" appear between
  // "odd" and "sales".
  EXPECT_EQ((*list)[2].Database, "orders");
  const PointInTimeCandidate& sales = (*list)[3];
  EXPECT_EQ(sales.Database, "sales");
  // The newest full backup lies only on the second target, so finding it proves that both were
  // listed.
  EXPECT_EQ(sales.FullKey, "20240101/sales_full_20240101_130000.bak");
  // The newest of each kind is reported on its own. This differential from 07:00 is older than the
  // 13:00 full and cannot be applied to it; choosing a chain that fits is left to the plan.
  EXPECT_EQ(sales.DiffKey, "20240101/sales_diff_20240101_070000.bak");
  EXPECT_EQ(sales.LogCount, 15);  // 13 on the first target, 3 on the second, one of them twice
  // Comes from the oldest log at 00:30, although the oldest full backup is from 01:00; a stop time
  // in between is offered here and blocked later by the plan.
  EXPECT_EQ(sales.EarliestStopAt, "2024-01-01T00:30:00+08:00");
  EXPECT_EQ(sales.LatestStopAt, "2024-01-01T14:30:00+08:00");
  // An unreadable log time counts as the earliest: a day before now.
  const PointInTimeCandidate& odd = (*list)[1];
  auto earliest = base::ParseRFC3339(odd.EarliestStopAt);
  ASSERT_TRUE(earliest);
  // The expected value moves with the clock, so a minute of tolerance covers the time between the
  // App's reading and this one.
  EXPECT_NEAR(static_cast<double>(earliest->Unix()),
              static_cast<double>(base::Time::Now().Unix() - 24 * 3600), 60);
  EXPECT_EQ(odd.LatestStopAt, "2024-01-01T02:00:00+08:00");
  EXPECT_THAT(fake_.Statements(), IsEmpty());
}

// Each case gives a stop time and the exact chain expected: the newest full before it, the newest
// differential between the two if there is one, then the logs in order up to the first one taken
// after the stop time.
TEST_F(AppPitrTest, PlansPickTheBackupsUpToTheStopTime) {
  App& app = Build();
  Instance(Hostname());
  struct Case {
    std::string db, stop_at;
    std::string full, diff;
    std::vector<std::string> logs;
  };
  // Worked for 09:40: the 01:00 full, the 07:00 differential, then the logs of 07:30, 08:30 and
  // 09:30. The 10:30 log is needed as well, because the changes made between 09:30 and 09:40 are
  // only in that one.
  for (const Case& c : std::vector<Case>{
           {"sales",
            "2024-01-01 09:40:00",
            "sales_full_20240101_010000.bak",
            "sales_diff_20240101_070000.bak",
            {"sales_log_20240101_073000.trn", "sales_log_20240101_083000.trn",
             "sales_log_20240101_093000.trn", "sales_log_20240101_103000.trn"}},
           // After the newest log: the newer full, every log after it; the differential taken
           // before that full is not used.
           {"sales",
            "2024-01-02 08:00",
            "sales_full_20240101_130000.bak",
            "",
            {"sales_log_20240101_133000.trn", "sales_log_20240101_143000.trn"}},
           // Before the differential: the differential taken after the stop time is not used.
           {"sales",
            "2024-01-01 05:10:00",
            "sales_full_20240101_010000.bak",
            "",
            {"sales_log_20240101_013000.trn", "sales_log_20240101_023000.trn",
             "sales_log_20240101_033000.trn", "sales_log_20240101_043000.trn",
             "sales_log_20240101_053000.trn"}},
           // Letter case of the request does not matter.
           {" ORDERS ",
            "2024-01-01 01:30:00",
            "Orders_full_20240101_010000.bak",
            "",
            {"Orders_log_20240101_020000.trn"}},
           // A log without a readable time is never left out and comes first.
           {"odd",
            "2024-01-01 01:30:00",
            "odd_full_20240101_010000.bak",
            "",
            {"odd_log_manual.trn", "odd_log_20240101_020000.trn"}},
       }) {
    auto p = app.PreviewPointInTimeRestore(Req(c.db, c.stop_at));
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_FALSE(p->Blocking) << c.stop_at << ": " << p->BlockingReason;
    // The plan repeats the database as typed apart from the outer blanks: " ORDERS " becomes
    // "ORDERS", while the matching ignores case.
    EXPECT_EQ(p->Database, base::TrimSpace(c.db));
    EXPECT_EQ(p->FullBackup, c.full) << c.stop_at;
    EXPECT_EQ(p->DiffBackup, c.diff) << c.stop_at;
    EXPECT_EQ(p->LogBackups, c.logs) << c.stop_at;
    // One step for the full backup, one for a differential if used, one per log; for the 09:40
    // case 1 + 1 + 4 = 6. Asserted so that front() and back() below have something to read.
    ASSERT_EQ(p->Steps.size(), 1 + (c.diff.empty() ? 0 : 1) + c.logs.size());
    EXPECT_EQ(p->Steps.front(), "恢复全量: " + c.full);
    EXPECT_EQ(p->Steps.back(), "应用事务日志: " + c.logs.back());
    // Local because Instance was given this host's name.
    EXPECT_FALSE(p->Remote);
    // The source's name, then its server; the empty server is shown as a dot.
    EXPECT_EQ(p->TargetDisplay, "Sales (.)");
    EXPECT_EQ(p->DataDir, R"(D:\MSSQL\DATA)");
    EXPECT_EQ(p->LogDir, R"(L:\MSSQL\LOG)");
  }

  // The same request without seconds, to check how the stop time is normalised and to pin the
  // exact warnings.
  auto p = app.PreviewPointInTimeRestore(Req("sales", "2024-01-01 09:40"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->StopAt, "2024-01-01 09:40:00");
  EXPECT_EQ(p->Steps[1], "恢复差异: sales_diff_20240101_070000.bak");
  EXPECT_THAT(
      p->Warnings,
      ElementsAre("恢复会覆盖目标实例上的数据库 sales（使用了 REPLACE 时），请确认目标实例正确。",
                  "将按顺序应用 4 个事务日志备份，最后停在 2024-01-01 09:40:00。"));
  // Previews change no database and leave no working copy.
  EXPECT_THAT(RestoreStatements(), IsEmpty());
  // The download folder under the cache must be gone although the preview had to fetch the
  // backups.
  EXPECT_THAT(WorkDirs(), IsEmpty());
}

// A plan that cannot run is still a successful call, with Blocking set and the reason in the plan;
// only unusable input makes the call itself fail. The two are tested apart.
TEST_F(AppPitrTest, BlockingReasonsAndInputErrors) {
  App& app = Build();
  Instance(Hostname());
  struct Case {
    std::string db, stop_at, reason, warning;
  };
  // At 00:45 a log from 00:30 exists, but the oldest full is from 01:00, so there is nothing to
  // start from. The reason for "broken" ends with the cause of the failed unpacking, so only its
  // beginning is compared.
  for (const Case& c : std::vector<Case>{
           {"nosuch", "2024-01-01 09:00", "未找到数据库 nosuch 的全量备份", ""},
           {"sales", "2024-01-01 00:45",
            "目标时间点 2024-01-01 00:45:00 早于所有全量备份，无法按时间点恢复", ""},
           {"nolog", "2024-01-01 09:00",
            "数据库 nolog 在该时间点之前没有事务日志备份，无法按时间点恢复",
            "请确认数据源已开启“事务日志备份”计划，并且数据库处于完整恢复模式。"},
           {"broken", "2024-01-01 09:00",
            "下载恢复所需备份失败: broken_log_20240101_020000.trn.zip: ", ""},
       }) {
    auto p = app.PreviewPointInTimeRestore(Req(c.db, c.stop_at));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_TRUE(p->Blocking) << c.db;
    EXPECT_THAT(p->BlockingReason, StartsWith(c.reason));
    if (!c.warning.empty()) {
      EXPECT_THAT(p->Warnings, ElementsAre(c.warning));
    }
    // A blocked plan lists no steps, so a caller cannot show part of a chain as if it could run.
    EXPECT_THAT(p->Steps, IsEmpty());
  }

  // The instance's location unknown, then the instance unable to read the full backup.
  Instance(Hostname(), {{{"match", "MachineName"}, {"exit", 1}, {"stderr", "no route"}}});
  auto p = app.PreviewPointInTimeRestore(Req("sales", "2024-01-01 09:40"));
  ASSERT_TRUE(p);
  EXPECT_THAT(p->BlockingReason, StartsWith("无法确认目标 SQL Server 位置: "));
  // Everything up to reading the backup is healthy again, so this failure is the only one left to
  // block the plan.
  Instance(Hostname(), {{{"match", "FILELISTONLY"},
                         {"error", {{"number", 3201}, {"text", "Cannot open backup device"}}}}});
  p = app.PreviewPointInTimeRestore(Req("sales", "2024-01-01 09:40"));
  ASSERT_TRUE(p);
  EXPECT_THAT(p->BlockingReason, StartsWith("目标实例无法读取恢复所需的备份文件: "));
  ASSERT_FALSE(p->Warnings.empty());
  // The last warning gives the hint about a staging directory, since an instance that cannot open
  // the file may not see this machine's disk.
  EXPECT_THAT(p->Warnings.back(), HasSubstr("远程实例需要配置暂存目录"));
  // With directories asked for, the same failure ends the plan earlier.
  auto with_dirs = Req("sales", "2024-01-01 09:40");
  // Asking for a directory means building MOVE targets, and these need the logical names from the
  // file list. The same unreadable backup is thus met during relocation, and the reason differs.
  with_dirs.DataDir = R"(E:\data)";
  p = app.PreviewPointInTimeRestore(with_dirs);
  ASSERT_TRUE(p);
  EXPECT_THAT(p->BlockingReason, StartsWith("无法读取备份文件列表，不能生成重定位: "));
  EXPECT_THAT(p->BlockingReason, HasSubstr("；SQL Server 无法读取该备份文件"));

  // Bad input fails the call before anything is listed or downloaded.
  fake_.ClearTranscript();
  struct Bad {
    std::string db, stop_at, error;
  };
  for (const Bad& c : std::vector<Bad>{
           {"sales", "2024/01/01 10:30", "恢复时间点格式不正确，请使用 2006-01-02 15:04:05"},
           {"sales", "", "请选择恢复时间点"},
           {" ", "2024-01-01 10:30", "请选择要恢复的数据库"},
       }) {
    auto bad = app.PreviewPointInTimeRestore(Req(c.db, c.stop_at));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), c.error);
    // Confirm is set so that the error seen is the one for the input and not the one for a missing
    // confirmation. Preview and execution must refuse with the same text.
    auto [result, err] = app.ExecutePointInTimeRestore([&] {
      auto r = Req(c.db, c.stop_at);
      r.Confirm = true;
      return r;
    }());
    EXPECT_EQ(err.message(), c.error);
  }
  auto unknown = Req("sales", "2024-01-01 10:30");
  // Only one source is configured, so index 9 points past the list, as a stale choice would after
  // sources were removed.
  unknown.RestoreTargetID = "source:9";
  EXPECT_EQ(app.PreviewPointInTimeRestore(unknown).error().message(),
            "指定的 SQL Server 恢复目标已不存在，请重新选择");
  // The transcript was cleared before the bad inputs, so this covers just those calls.
  EXPECT_THAT(fake_.Statements(), IsEmpty());
  EXPECT_THAT(WorkDirs(), IsEmpty());
}

// Checks where database files are placed: first from the requested directories, then from pairs
// given outright, in the plan and in the statements that run.
TEST_F(AppPitrTest, RelocationsGivenOrGenerated) {
  App& app = Build();
  Instance(Hostname());
  auto req = Req("sales", "2024-01-01 09:40");
  req.DataDir = R"(E:\data)";
  req.LogDir = R"(F:\log)";
  auto p = app.PreviewPointInTimeRestore(req);
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->Blocking) << p->BlockingReason;
  // The file names come from the requested database "sales", not from the logical name or the old
  // path: the data file becomes sales.mdf in the data directory and the log sales_log.ldf in the
  // log directory.
  EXPECT_THAT(p->Relocations,
              ElementsAre(RelocationTarget{"Sales", R"(E:\data\sales.mdf)"},
                          RelocationTarget{"Sales_log", R"(F:\log\sales_log.ldf)"}));
  // The instance's default directories are left out of the plan once relocations place the files.
  EXPECT_EQ(p->DataDir, "");
  EXPECT_THAT(p->Warnings, ::testing::Contains(R"(数据文件 Sales → E:\data\sales.mdf)"));

  // Given pairs win; one with a blank path is shown but not used.
  req.Relocations = {{"Sales", R"(G:\x\s.mdf)"}, {"Sales_log", " "}};
  req.Confirm = true;
  auto [result, err] = app.ExecutePointInTimeRestore(req);
  ASSERT_FALSE(err) << err.message();
  auto statements = RestoreStatements();
  // Full, differential and four logs; the asserted size guards the indexing below.
  ASSERT_EQ(statements.size(), 6u);
  EXPECT_THAT(statements[0], HasSubstr(R"(MOVE N'Sales' TO N'G:\x\s.mdf')"));
  // The pair with a blank path yields no MOVE clause at all, so that file stays where the backup
  // says.
  EXPECT_THAT(statements[0], ::testing::Not(HasSubstr("Sales_log")));
  p = app.PreviewPointInTimeRestore(req);
  ASSERT_TRUE(p);
  // The plan returns the pairs as given, the blank one included, which is why its warning below
  // ends in an arrow with nothing after it.
  EXPECT_EQ(p->Relocations, req.Relocations);
  EXPECT_THAT(p->Warnings, ::testing::Contains("数据文件 Sales_log →  "));
}

// The whole local run: refusal without confirmation, then the order and options of each statement,
// the result, the clean-up, the audit record and the log.
TEST_F(AppPitrTest, LocalExecutionRunsEveryStepAndKeepsNothing) {
  App& app = Build();
  Instance(Hostname());
  auto req = Req("sales", "2024-01-01 09:40");
  // Without confirmation nothing happens at all.
  auto [r0, e0] = app.ExecutePointInTimeRestore(req);
  EXPECT_EQ(e0.message(), "按时间点恢复会覆盖目标数据库，需要先确认");
  // The full transcript is checked, not just the restores: an unconfirmed call must not even query
  // the instance.
  EXPECT_THAT(fake_.Transcript(), IsEmpty());
  EXPECT_THAT(WorkDirs(), IsEmpty());

  req.Confirm = true;
  req.StagingDir = (dir_ / "stage").string();  // not needed for a local instance
  auto [result, err] = app.ExecutePointInTimeRestore(req);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(result.Database, "sales");
  EXPECT_EQ(result.StopAt, "2024-01-01 09:40:00");
  EXPECT_EQ(result.ExecutedSteps, 6);
  EXPECT_EQ(result.TotalSteps, 6);
  EXPECT_EQ(result.Steps.size(), 6u);
  EXPECT_FALSE(result.Remote);
  // The requested directory is ignored rather than reported, and further down it is checked that
  // it was never created.
  EXPECT_EQ(result.StagingDir, "");
  EXPECT_THAT(result.Elapsed, MatchesRegex("[0-9]+s"));  // whole seconds, however long it took

  auto statements = RestoreStatements();
  ASSERT_EQ(statements.size(), 6u);
  EXPECT_THAT(statements[0], StartsWith("RESTORE DATABASE [sales]"));
  EXPECT_THAT(statements[0], HasSubstr("sales_full_20240101_010000.bak"));
  // Follows from Replace in the request; the fake reports the database as already there.
  EXPECT_THAT(statements[0], HasSubstr("REPLACE"));
  EXPECT_THAT(statements[1], HasSubstr("sales_diff_20240101_070000.bak"));
  // Indexes 2 to 5 are the logs. Each carries the stop time, and only the last brings the database
  // online; recovering earlier would make SQL Server refuse the logs that follow.
  for (size_t i = 2; i < 6; ++i) {
    EXPECT_THAT(statements[i], StartsWith("RESTORE LOG [sales]"));
    EXPECT_THAT(statements[i], HasSubstr("STOPAT="));
    // The leading blank matters: NORECOVERY contains RECOVERY, so without it the check on the last
    // log would pass for either option.
    EXPECT_THAT(statements[i], HasSubstr(i == 5 ? " RECOVERY" : "NORECOVERY"));
  }
  // The log taken after the stop time comes last, as it is the one that holds 09:40.
  EXPECT_THAT(statements[5], HasSubstr("sales_log_20240101_103000.trn"));
  EXPECT_THAT(statements[5], HasSubstr("2024-01-01T09:40:00"));

  EXPECT_THAT(WorkDirs(), IsEmpty());
  // Staging on a local run would have created this folder.
  EXPECT_FALSE(fs::exists(dir_ / "stage"));
  auto audits = Audits("restore");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Target, "sales");
  EXPECT_EQ(audits[0].Detail, "按时间点恢复到 2024-01-01 09:40:00 成功，共应用 6 步");
  EXPECT_EQ(audits[0].Result, "success");
  EXPECT_THAT(LogText(), HasSubstr("按时间点恢复完成（sales → 2024-01-01 09:40:00，共 6 步）"));
}

// Follows one remote request through its stages: no staging directory, one that cannot be written,
// a preview, a clean run, kept copies and a failed step. Later counts depend on what earlier parts
// left in the staging folder.
TEST_F(AppPitrTest, RemoteExecutionStagesCleansAndKeepsOnFailure) {
  App& app = Build(SQLSource("Sales", "db01"));
  // Differs from this host's name, so the instance counts as remote and cannot read files on this
  // machine's disk.
  Instance("DB01");
  auto req = Req("sales", "2024-01-01 09:40");
  req.Confirm = true;

  // No staging directory: blocked, with the example share in the warning.
  auto p = app.PreviewPointInTimeRestore(req);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Remote);
  EXPECT_THAT(p->BlockingReason, StartsWith("目标实例 db01 不在本机"));
  EXPECT_THAT(p->Warnings, ElementsAre(HasSubstr(R"(\\数据库服务器\BrennixStaging)")));
  auto [r0, e0] = app.ExecutePointInTimeRestore(req);
  // Execution goes through the same plan and turns its blocking reason into the error.
  EXPECT_EQ(e0.message(), p->BlockingReason);

  // A share or a relative folder this machine cannot write to: blocked, nothing written here.
  for (const std::string& dir : {std::string(R"(\\srv\share)"), std::string("stage")}) {
    req.StagingDir = dir;
    p = app.PreviewPointInTimeRestore(req);
    ASSERT_TRUE(p);
    EXPECT_THAT(p->BlockingReason, StartsWith("复制备份到暂存目录失败: ")) << dir;
  }
  // On this platform a path with backslashes is just a relative name, so a careless copy would
  // land below the working directory; that is why the search starts there.
  EXPECT_THAT(Named(fs::current_path(), "brennix-restore-"), IsEmpty());
  EXPECT_THAT(WorkDirs(), IsEmpty());

  const fs::path stage = dir_ / "stage";
  // The blanks check that the directory is trimmed before it is used and reported.
  req.StagingDir = " " + stage.string() + " ";
  p = app.PreviewPointInTimeRestore(req);
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->Blocking) << p->BlockingReason;
  EXPECT_EQ(p->StagingDir, stage.string());
  EXPECT_THAT(p->Warnings, ::testing::Contains("目标是远程实例，备份已复制到 " + stage.string() +
                                               "；恢复完成后会清理该目录下的本次文件。"));
  EXPECT_THAT(Named(stage, "brennix-restore-"), IsEmpty());  // a preview's copies are gone

  // Success: the statements read the staged copies, which are removed afterwards.
  fake_.ClearTranscript();
  auto [result, err] = app.ExecutePointInTimeRestore(req);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(result.Remote);
  EXPECT_EQ(result.StagingDir, stage.string());
  auto statements = RestoreStatements();
  ASSERT_EQ(statements.size(), 6u);
  // Each run puts its copies in a folder of its own below the staging directory, so cleaning up
  // removes that folder and not what else lies there.
  EXPECT_THAT(statements[0], HasSubstr(stage.string() + "/brennix-restore-"));
  EXPECT_THAT(Named(stage, "brennix-restore-"), IsEmpty());
  EXPECT_EQ(Audits("restore").at(0).Detail,
            "按时间点恢复到 2024-01-01 09:40:00 成功，共应用 6 步（远程实例，暂存目录 " +
                stage.string() + "）");

  // keepStaging: kept; two stagings in one second get folders of their own.
  req.KeepStaging = true;
  ASSERT_FALSE(app.ExecutePointInTimeRestore(req).second);
  ASSERT_FALSE(app.ExecutePointInTimeRestore(req).second);
  auto kept = Named(stage, "brennix-restore-");
  ASSERT_EQ(kept.size(), 2u);
  // All six backups of the chain are in one run's folder: the full, the differential and four
  // logs.
  EXPECT_EQ(Named(kept[0], "sales_").size(), 6u);
  EXPECT_THAT(LogText(), HasSubstr("按用户要求保留暂存目录中的备份文件: " + stage.string()));
  // Removes the two kept folders so that the count after the failed run sees that run alone. The
  // next execution has to create the staging directory again.
  fs::remove_all(stage);

  // A failed step: result and error, files kept, audited and alerted.
  req.KeepStaging = false;
  // Fails only the 09:30 log. The full, the differential and the logs of 07:30 and 08:30 succeed
  // before it, so four of six steps are done and the 10:30 log is never reached.
  Instance("DB01", {{{"match", "^RESTORE LOG.*093000"},
                     {"error", {{"number", 4305}, {"text", "The log is too recent"}}}}});
  auto [failed, ferr] = app.ExecutePointInTimeRestore(req);
  ASSERT_TRUE(ferr);
  // The result is filled in even though an error comes with it, so the caller can show how far the
  // restore got.
  EXPECT_EQ(failed.ExecutedSteps, 4);
  EXPECT_EQ(failed.TotalSteps, 6);
  EXPECT_THAT(failed.Output, HasSubstr("The log is too recent"));
  EXPECT_EQ(Named(stage, "brennix-restore-").size(), 1u);
  EXPECT_THAT(LogText(), HasSubstr("恢复失败，保留暂存文件以便排查: " + stage.string()));
  auto audit = Audits("restore").at(0);
  EXPECT_EQ(audit.Result, "failed");
  EXPECT_THAT(audit.Detail,
              StartsWith("按时间点恢复到 2024-01-01 09:40:00 失败（已完成 4/6 步）: "));
  auto alerts = app.ListAlerts("critical", 10);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Title, "按时间点恢复失败");
  EXPECT_THAT(alerts[0].Message,
              StartsWith("数据库: sales\n目标时间点: 2024-01-01 09:40:00\n错误: "));
  // Only the staged copies are kept for inspection; the local download folder goes even when the
  // restore fails.
  EXPECT_THAT(WorkDirs(), IsEmpty());
}

TEST_F(AppPitrTest, TargetsDiagnosisAndIntegrity) {
  // Both names are the same once trimmed and compared without case. This sets up the ambiguous
  // target here and the choice of the first match in the integrity check below.
  App& app = Build(SQLSource(" Sales ", "", "[Sales, Broken, Locked]") +
                   SQLSource("sales", "", "[Other]"));
  // Two sources and no target: the diagnosis cannot choose.
  EXPECT_EQ(app.DiagnoseRestoreTarget(Req("sales", "")).error().message(),
            "检测到多个 SQL Server 数据源，请明确选择恢复目标实例");

  // The rule for [Broken] stands before the general DBCC rule because the first match wins. It
  // reports the damage in its output only, without an exit code or error, so the check has to read
  // the text. Locked has no rule of its own and passes.
  fake_.SetRules({{{"match", "IS_SRVROLEMEMBER"}, {"rows", {{"CORP\\restore|1|1"}}}},
                  {{"match", "IS_ROLEMEMBER"}, {"rows", {{"1|0"}}}},
                  {{"match", "COUNT\\(1\\) FROM sys\\.databases"}, {"rows", {{"1"}}}},
                  {{"match", "type = 0"}, {"rows", {{R"(D:\MSSQL\DATA\master.mdf)"}}}},
                  {{"match", "type = 1"}, {"rows", {{R"(L:\MSSQL\LOG\mastlog.ldf)"}}}},
                  {{"match", "\\[Broken\\]"}, {"stdout", "Msg 8939, Level 16, State 98\n"}},
                  {{"match", "DBCC CHECKDB"}}});
  // The database exists on the fake instance, so the diagnosis is ready only when Replace allows
  // overwriting it.
  for (bool replace : {false, true}) {
    auto req = Req("Sales", "bad time plays no part");
    req.Replace = replace;
    // Naming the source by its index settles the choice between the two that failed above.
    req.RestoreTargetID = "source:0";
    auto d = app.DiagnoseRestoreTarget(req);
    ASSERT_TRUE(d) << d.error().message();
    bool skipped = false;
    for (const auto& c : d->Checks) {
      if (c.Status == "skipped") skipped = true;
    }
    EXPECT_TRUE(skipped);
    EXPECT_EQ(d->Ready, replace);
    // Each round writes its own audit record, and the newest is read back.
    auto audit = Audits("restore").at(0);
    EXPECT_EQ(audit.Target, "Sales");
    EXPECT_EQ(audit.Result, replace ? "success" : "failed");
    EXPECT_EQ(audit.Detail, diagnosisResultText(*d));
    EXPECT_EQ(audit.Detail,
              replace ? "恢复环境诊断：未发现阻断项" : "恢复环境诊断：" + d->BlockingText);
  }

  // The first source named sales (any case, blanks around it) only.
  auto summary = app.CheckDatabaseIntegrity(" SALES", true);
  ASSERT_TRUE(summary) << summary.error().message();
  // Sales and Locked pass, Broken fails; one failure is enough to make the summary unhealthy.
  EXPECT_EQ(summary->Passed, 2);
  EXPECT_EQ(summary->Failed, 1);
  EXPECT_FALSE(summary->Healthy);
  // "Other" belongs to the second source of the same name, so a statement about it would mean that
  // both were checked.
  for (const auto& s : fake_.Statements()) EXPECT_THAT(s, ::testing::Not(HasSubstr("[Other]")));
  // The second argument, true, asks for the quick form of the check.
  EXPECT_THAT(fake_.Statements().back(), HasSubstr("PHYSICAL_ONLY"));
  auto audit = Audits("backup").at(0);
  // The audit shows the name as the caller typed it, trimmed, and not as it is configured.
  EXPECT_EQ(audit.Target, "SALES");
  EXPECT_EQ(audit.Detail,
            "完整性检查 SALES：通过 2，失败 1，跳过 0；失败的数据库请先处理一致性错误");
  EXPECT_EQ(audit.Result, "failed");
  auto alerts = app.ListAlerts("critical", 10);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Title, "数据库完整性检查失败");
  EXPECT_EQ(alerts[0].Message, "数据源: SALES\n通过 2，失败 1\n请检查具体数据库的 DBCC 输出");

  struct Bad {
    std::string name, error;
  };
  for (const Bad& c : std::vector<Bad>{{" ", "请选择要检查的 SQL Server 数据源"},
                                       {"hr", "未找到 SQL Server 数据源 hr"}}) {
    EXPECT_EQ(app.CheckDatabaseIntegrity(c.name, false).error().message(), c.error);
  }
}

// Candidates come from the targets and so work without any SQL Server source, while preview,
// execution and diagnosis need an instance and must all refuse with the same message.
TEST_F(AppPitrTest, WithoutSQLSourcesOnlyCandidatesWork) {
  App& app = Build(
      "    - {type: sqlserver, name: all, databases: []}\n"
      "    - {type: file, name: docs, paths: [/tmp]}\n");
  // "ALL" finds the source named "all", so the error is about its empty database list and not
  // about an unknown source.
  EXPECT_EQ(app.CheckDatabaseIntegrity("ALL", false).error().message(), "数据源 ALL 未配置数据库");
  // The first App is closed before Build makes another over the same data directory and targets.
  app_->Shutdown();
  app_.reset();

  App& bare = Build("    - {type: file, name: docs, paths: [/tmp]}\n");
  auto list = bare.GetPointInTimeRestoreCandidates();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 4u);
  const std::string none = "尚未配置 SQL Server 数据源，无法执行按时间点恢复";
  EXPECT_EQ(bare.PreviewPointInTimeRestore(Req("sales", "2024-01-01 09:40")).error().message(),
            none);
  auto req = Req("sales", "2024-01-01 09:40");
  // Set so that the missing source is what stops the execution, not the missing confirmation.
  req.Confirm = true;
  EXPECT_EQ(bare.ExecutePointInTimeRestore(req).second.message(), none);
  EXPECT_EQ(bare.DiagnoseRestoreTarget(req).error().message(), none);
}

}  // namespace
}  // namespace brennix::app
