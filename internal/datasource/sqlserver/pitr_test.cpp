/*
 * Tests point-in-time restore at two levels. The first tests call the planner, the timestamp
 * reader and the log selection directly, with no server and no files. The fixture tests then run
 * whole restores against a fake sqlcmd, with small real files in a temporary directory, because
 * execution examines each step's file before it calls the tool. They compare the returned outcome
 * with the transcript of statements, which shows where a run stopped.
 */
#include "internal/datasource/sqlserver/pitr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/testfake/fake_sql_tools.h"

namespace brennix::datasource::sqlserver {
namespace {

using nlohmann::json;
using testfake::FakeSQLTools;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A local time on 2 January 2024, the same day as the log names below, so a case can be read by
// its hours and minutes alone.
base::Time At(int hour, int minute) { return base::LocalDate(2024, 1, 2, hour, minute); }

// Covers trimming, quoting and the options of each step in one plan. The "]" in the database name
// is doubled inside the brackets, and the quote in "O'Brien" is doubled inside the literal, so
// neither can end its token early.
TEST(PointInTimePlan, StatementsInOrder) {
  RestoreRequest req;
  req.Database = " Sa]les ";
  req.FullBackup = R"( D:\r\Sales_full.bak )";
  req.DiffBackup = R"(D:\r\O'Brien_diff.bak)";
  req.LogBackups = {R"(D:\r\log_1.trn)", R"( D:\r\log_2.trn )"};
  req.StopAt = At(2, 30);
  // With Replace off, the full statement has no REPLACE while the differential one still does,
  // which shows that the second does not come from the request.
  req.Replace = false;
  // The first entry alone becomes a MOVE clause; one without a logical name and one with a blank
  // target are left out.
  req.Relocations = {{"Sales", R"(E:\Data\Sales.mdf)"}, {"", R"(E:\x.ndf)"}, {"Log", " "}};
  auto plan = BuildPointInTimeRestorePlan(req);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->Database, "Sa]les");
  EXPECT_EQ(plan->StopAt, req.StopAt);
  EXPECT_THAT(
      plan->Steps,
      ElementsAre(
          RestoreStep{
              "full", R"(D:\r\Sales_full.bak)",
              R"(RESTORE DATABASE [Sa]]les] FROM DISK=N'D:\r\Sales_full.bak' WITH NORECOVERY, MOVE N'Sales' TO N'E:\Data\Sales.mdf';)",
              false},
          RestoreStep{
              "diff", R"(D:\r\O'Brien_diff.bak)",
              R"(RESTORE DATABASE [Sa]]les] FROM DISK=N'D:\r\O''Brien_diff.bak' WITH REPLACE, NORECOVERY;)",
              false},
          RestoreStep{
              "log", R"(D:\r\log_1.trn)",
              R"(RESTORE LOG [Sa]]les] FROM DISK=N'D:\r\log_1.trn' WITH STOPAT=N'2024-01-02T02:30:00', NORECOVERY;)",
              false},
          RestoreStep{
              "log", R"(D:\r\log_2.trn)",
              R"(RESTORE LOG [Sa]]les] FROM DISK=N'D:\r\log_2.trn' WITH STOPAT=N'2024-01-02T02:30:00', RECOVERY;)",
              true}));

  // Without a differential backup: the full step and the single log step, which recovers.
  req.DiffBackup = "  ";
  // With a single log the same step is both first and last, so it carries the stop time and also
  // recovers the database.
  req.LogBackups = {R"(D:\r\Sales_log_3.trn)"};
  req.Replace = true;
  req.Relocations.clear();
  req.Database = "Sales";
  plan = BuildPointInTimeRestorePlan(req);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->Steps.size(), 2u);
  EXPECT_EQ(
      plan->Steps[0].SQL,
      R"(RESTORE DATABASE [Sales] FROM DISK=N'D:\r\Sales_full.bak' WITH REPLACE, NORECOVERY;)");
  EXPECT_EQ(
      plan->Steps[1].SQL,
      R"(RESTORE LOG [Sales] FROM DISK=N'D:\r\Sales_log_3.trn' WITH STOPAT=N'2024-01-02T02:30:00', RECOVERY;)");
  EXPECT_TRUE(plan->Steps[1].Recovery);

  // STOPAT is the request's own clock reading, not converted to this machine's zone.
  req.StopAt = base::Time::Date(2024, 1, 2, 2, 30, 0, 0, -5 * 3600);
  // The clock reading 02:30 at five hours behind UTC must appear unchanged in the statement; a
  // conversion would show another hour on a machine in a different zone.
  plan = BuildPointInTimeRestorePlan(req);
  EXPECT_THAT(plan->Steps[1].SQL, HasSubstr("STOPAT=N'2024-01-02T02:30:00'"));
}

// Starts from a request that passes and spoils it in one way per case, so the expected message can
// be traced to that change.
TEST(PointInTimePlan, Validation) {
  RestoreRequest ok;
  ok.Database = "Sales";
  ok.FullBackup = "f.bak";
  ok.StopAt = At(2, 0);
  ok.LogBackups = {"a.trn"};
  struct Case {
    std::string want;
    std::function<void(RestoreRequest&)> change;
  };
  const Case cases[] = {
      {"database name is required", [](RestoreRequest& r) { r.Database = " \t"; }},
      {"full backup is required", [](RestoreRequest& r) { r.FullBackup = " "; }},
      {"stop time is required", [](RestoreRequest& r) { r.StopAt = base::Time(); }},
      {"point-in-time restore requires at least one log backup",
       [](RestoreRequest& r) { r.LogBackups.clear(); }},
      {"log backup 2 is empty",
       [](RestoreRequest& r) {
         // The second and third entries are both blank, and the error names the second, the first
         // one met.
         r.LogBackups = {"a.trn", "   ", ""};
       }},
      // The first failing check wins.
      {"database name is required", [](RestoreRequest& r) { r = RestoreRequest(); }},
  };
  for (const auto& c : cases) {
    // Works on a copy, so a change made by one case cannot leak into the next.
    RestoreRequest req = ok;
    c.change(req);
    auto plan = BuildPointInTimeRestorePlan(req);
    ASSERT_FALSE(plan) << c.want;
    EXPECT_EQ(plan.error().message(), c.want);
  }
  EXPECT_EQ(restoreStepLabel("full"), "全量备份");
  EXPECT_EQ(restoreStepLabel("diff"), "差异备份");
  EXPECT_EQ(restoreStepLabel("log"), "事务日志");
  // An unknown kind is passed through, so a message built from it still names something.
  EXPECT_EQ(restoreStepLabel("other"), "other");
}

// Each name probes one part of the parsing: the path separators, an upper-case extension, the
// stacked suffixes, or where the date pair stands. Names without a valid pair must give the zero
// time, which the selection treats as untimed.
TEST(BackupTimestamp, FromFileNames) {
  struct Case {
    std::string name;
    base::Time want;
  };
  const base::Time t = base::LocalDate(2024, 1, 2, 3, 4, 5);
  // "20240102_030405" has exactly two parts, the fewest that can form a pair. Month 13 and the
  // seven-digit date are rejected by the parse and not adjusted to a nearby date.
  const Case cases[] = {
      {"Sales_log_s0123456789abcdef_20240102_030405.trn.zip.enc", t},
      {R"(C:\cache\X_20240102_030405.BAK)", t},
      {"dir/x_20240102_030405.bak", t},
      {"x_20240102_030405.bak.enc", t},
      {"x_20240102_030405.bak", t},
      {"x_20240102_030405", t},
      // The pairs are tried from the back; later parts that are no date do not hide it.
      {"Sales_20240102_030405_copy_2.trn", t},
      {"x.bak", {}},
      {"20240102_030405", t},
      {"x_20241302_030405.bak", {}},  // month 13
      {"x_2024010_030405.bak", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SQLBackupTimestamp(c.name), c.want) << c.name;
  }
}

// Checks which logs are kept and in what order. The inputs are shuffled on purpose, since the
// caller's order must not matter.
TEST(LogChainSelection, GapsOverlapsAndOrder) {
  const std::string l1 = R"(D:\r\Sales_log_20240102_010000.trn)";
  const std::string l2 = R"(D:\r\Sales_log_20240102_020000.trn.zip.enc)";
  // This path sorts before the "D:" ones as text although its time is later, so sorting by path
  // alone would fail the first case.
  const std::string l3 = "/r/Sales_log_20240102_030000.trn";
  const std::string l3b = "/r/Sales_log_again_20240102_030000.trn";  // same time: by path
  const std::string l5 = "/r/Sales_log_20240102_050000.trn";         // after a gap
  const std::string untimed = "/r/manual.trn";
  struct Case {
    std::string name;
    std::vector<std::string> in;
    base::Time stop;
    std::vector<std::string> want;
  };
  // In the case "overlap at one time, path order", l3 and l3b are both from 03:00 and the stop is
  // 02:30. l3 comes first because "2" sorts before "a", it already reaches the stop time, and l3b
  // is left out. With the stop at 04:00 both lie before it, so both are kept and l5 ends the walk.
  const Case cases[] = {
      {"holds the stop time", {l3, l1, l2}, At(2, 30), {l1, l2, l3}},
      {"stop on a backup's own time", {l2, l3, l1}, At(2, 0), {l1, l2}},
      {"stop after the last", {l1, l3, l2}, At(4, 0), {l1, l2, l3}},
      {"stop before the first", {l2, l1, l3}, At(0, 30), {l1}},
      {"untimed first, always", {l2, untimed, l1}, At(0, 30), {untimed, l1}},
      {"blank entries dropped", {" ", l1, "", " " + l2 + " "}, At(1, 30), {l1, l2}},
      {"overlap at one time, path order", {l3b, l3, l1}, At(2, 30), {l1, l3}},
      {"overlap before the stop", {l3b, l5, l3}, At(4, 0), {l3, l3b, l5}},
      {"a gap does not stop the walk", {l5, l1}, At(3, 0), {l1, l5}},
      {"nothing", {}, At(3, 0), {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(SelectLogBackupsForStopAt(c.in, c.stop), ElementsAreArray(c.want)) << c.name;
  }
}

// Runs against the fake sqlcmd with real backup files in a temporary directory.
class PointInTimeExecution : public ::testing::Test {
 protected:
  void SetUp() override {
    // The contents do not matter, because the fake tool never restores them; the files just have
    // to be there for the check made before the first statement.
    for (const char* name : {"full.bak", "diff.bak", "log1.trn", "log2.trn"}) {
      testutil::WriteFile(fake_.dir() / name, "backup");
    }
    // The spaces around the server name must be gone from the connection text, which is expected
    // to be "db01\Sales".
    req_.Server = " db01 ";
    req_.Instance = "Sales";
    req_.User = "sa";
    req_.Password = "pw";
    req_.Database = "Orders";
    req_.FullBackup = File("full.bak");
    req_.DiffBackup = File("diff.bak");
    req_.LogBackups = {File("log1.trn"), File("log2.trn")};
    req_.StopAt = At(2, 30);
  }

  std::string File(const std::string& name) const { return (fake_.dir() / name).string(); }

  // The file list, the server facts and the existence answer of a healthy instance; extra rules
  // come first and win.
  json Scenario(std::vector<json> extra, const std::string& exists = "1") const {
    // The order of the list matters: the first matching rule answers, so a test can override one
    // reply and keep the healthy ones for the rest.
    std::vector<json> rules = std::move(extra);
    rules.push_back(
        {{"match", "FILELISTONLY"},
         {"rows",
          {{"Orders", R"(D:\d\Orders.mdf)", "D"}, {"Orders_log", R"(D:\d\Orders_log.ldf)", "L"}}}});
    rules.push_back({{"match", "ProductVersion"}, {"rows", {{"15.0.2000.5"}}}});
    rules.push_back({{"match", "'Edition'"}, {"rows", {{"Developer Edition"}}}});
    rules.push_back({{"match", "COUNT\\(1\\) FROM sys\\.databases"}, {"rows", {{exists}}}});
    // Anchored to the two statement forms that change the database, so it does not answer RESTORE
    // FILELISTONLY, which has its own rule above.
    rules.push_back({{"match", "^RESTORE (DATABASE|LOG)"}, {"stdout", "RESTORE done.\n"}});
    return {{"rules", rules}};
  }

  // Leaves out the probe, which also begins with RESTORE but changes nothing, so the counts below
  // are counts of restore steps.
  std::vector<std::string> RestoreStatements() const {
    std::vector<std::string> out;
    for (const auto& s : fake_.Statements()) {
      if (s.starts_with("RESTORE DATABASE") || s.starts_with("RESTORE LOG")) out.push_back(s);
    }
    return out;
  }

  FakeSQLTools fake_;
  RestoreRequest req_;
};

// The request has a full backup, a differential one and two logs, hence four steps. This is the
// baseline that the failure tests below depart from.
TEST_F(PointInTimeExecution, RunsEveryStepThenConfirmsTheDatabase) {
  fake_.SetScenario(Scenario({}));
  auto r = ExecutePointInTimeRestore(base::Context::Background(), req_);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.outcome->Database, "Orders");
  EXPECT_EQ(r.outcome->StopAt, "2024-01-02 02:30:00");
  EXPECT_EQ(r.outcome->ExecutedSteps, 4);
  EXPECT_EQ(r.outcome->TotalSteps, 4);
  EXPECT_EQ(r.outcome->FailedStepKind, "");

  // Planning runs nothing, so it can be repeated here to get the expected statements. The
  // comparison covers their order as well as their text.
  auto plan = BuildPointInTimeRestorePlan(req_);
  std::vector<std::string> want;
  for (const auto& s : plan->Steps) want.push_back(s.SQL);
  EXPECT_THAT(RestoreStatements(), ElementsAreArray(want));
  auto calls = fake_.Transcript();
  // The probe runs first; the existence check comes last.
  EXPECT_THAT(calls.front()["statement"].get<std::string>(), HasSubstr("FILELISTONLY"));
  EXPECT_THAT(calls.back()["statement"].get<std::string>(), HasSubstr("COUNT(1)"));
  for (const auto& call : calls) {
    // Skips the queries about the server and the database; the next check skips the file listing,
    // leaving the restore steps.
    if (!call["statement"].get<std::string>().starts_with("RESTORE ")) continue;
    if (call["statement"].get<std::string>().find("FILELISTONLY") != std::string::npos) continue;
    // The password must reach the tool through the environment and not through the arguments.
    EXPECT_EQ(call["argv"], json({"-S", "db01\\Sales", "-Q", call["statement"], "-U", "sa", "-x"}));
    EXPECT_EQ(call["env"]["SQLCMDPASSWORD"], "pw");
  }
}

// Breaks the differential step in two ways: an error in the output of a tool that exits normally,
// and a failing exit status. Both must stop the run at the same place with the same outcome
// fields.
TEST_F(PointInTimeExecution, StepFailures) {
  struct Case {
    std::string name;
    json rule;  // answers the differential step
    std::string error_prefix;
    std::string output;
  };
  // The two prefixes differ because the paths build their text differently. With an error marker
  // the message continues with the server's own text, while with a bad exit it gives the status
  // first and then the output.
  const Case cases[] = {
      {"error marker with a normal exit",
       {{"match", "^RESTORE DATABASE.*diff"},
        {"error", {{"number", 3013}, {"text", "RESTORE DATABASE is terminating abnormally."}}}},
       "执行 差异备份 恢复步骤失败: Msg 3013, Level 16",
       "Msg 3013"},
      {"failure status",
       {{"match", "^RESTORE DATABASE.*diff"},
        {"stdout", "Sqlcmd: Error: broken pipe\n"},
        {"exit", 1}},
       "执行 差异备份 恢复步骤失败: exit status 1\n输出: Sqlcmd: Error: broken pipe",
       "Sqlcmd: Error: broken pipe"},
  };
  for (const auto& c : cases) {
    // The transcript carries over between cases, so it is cleared to keep the statement count
    // below to the current run.
    fake_.ClearTranscript();
    fake_.SetScenario(Scenario({c.rule}));
    auto r = ExecutePointInTimeRestore(base::Context::Background(), req_);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_THAT(r.err.message(), StartsWith(c.error_prefix)) << c.name;
    ASSERT_TRUE(r.outcome) << c.name;
    // Just the full step has completed; the failed differential step is not counted, although its
    // statement was sent and appears in the transcript.
    EXPECT_EQ(r.outcome->ExecutedSteps, 1) << c.name;
    EXPECT_EQ(r.outcome->TotalSteps, 4) << c.name;
    EXPECT_EQ(r.outcome->FailedStepKind, "diff") << c.name;
    EXPECT_THAT(r.outcome->FailedStepSQL, StartsWith("RESTORE DATABASE [Orders] FROM DISK=N'"));
    EXPECT_THAT(r.outcome->Output, HasSubstr(c.output)) << c.name;
    // Nothing after the failed step runs, not even the existence check.
    EXPECT_EQ(RestoreStatements().size(), 2u) << c.name;
    EXPECT_THAT(fake_.Statements().back(), HasSubstr("diff.bak")) << c.name;
  }
}

// The steps succeed and the final check does not. The count of 0 means that the database is not
// there, and the outcome still reports four executed steps, so the caller knows that the server
// was changed.
TEST_F(PointInTimeExecution, DatabaseMissingAfterwards) {
  fake_.SetScenario(Scenario({}, "0"));
  auto r = ExecutePointInTimeRestore(base::Context::Background(), req_);
  EXPECT_EQ(r.err.message(),
            "恢复命令已执行，但未找到数据库 Orders；请检查 SQL Server 输出与数据文件路径");
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.outcome->ExecutedSteps, 4);

  // Here the question itself fails, with exit status 2. The message must say that existence could
  // not be confirmed, and must not claim that the database is absent.
  fake_.SetScenario(Scenario({{{"match", "COUNT\\(1\\)"}, {"exit", 2}}}));
  r = ExecutePointInTimeRestore(base::Context::Background(), req_);
  EXPECT_THAT(r.err.message(),
              StartsWith("恢复命令已执行，但无法确认目标数据库 Orders 是否存在: query database"));
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.outcome->ExecutedSteps, 4);
}

TEST_F(PointInTimeExecution, StopsBeforeAnyStatement) {
  fake_.SetScenario(Scenario({}));
  // A step file this machine cannot examine: nothing runs at all.
  RestoreRequest req = req_;
  // The missing file belongs to the last step, which shows that the files of the whole plan are
  // examined before the tool is called for the first one.
  req.LogBackups[1] = File("missing.trn");
  auto r = ExecutePointInTimeRestore(base::Context::Background(), req);
  EXPECT_FALSE(r.outcome);
  EXPECT_THAT(r.err.message(), StartsWith("恢复所需的备份文件不可读（事务日志）: stat "));
  // The not-found cause must survive the wrapping, so that callers can test for it without reading
  // the message.
  EXPECT_TRUE(base::Is(r.err, base::ErrNotExist));
  EXPECT_THAT(fake_.Transcript(), IsEmpty());

  // The instance cannot read the full backup: the probe's error and hint, no restore statement.
  fake_.SetScenario(
      Scenario({{{"match", "FILELISTONLY"},
                 {"error", {{"number", 3201}, {"text", "Cannot open backup device 'x'."}}}}}));
  r = ExecutePointInTimeRestore(base::Context::Background(), req_);
  EXPECT_FALSE(r.outcome);
  EXPECT_THAT(r.err.message(),
              AllOf(StartsWith("执行前校验失败: " + testfake::kSqlcmdFile + " SQL error: Msg 3201"),
                    HasSubstr("Cannot open backup device 'x'.\nSQL Server 无法读取该备份文件")));
  // The probe itself is in the transcript, so the check here is on the restore statements and not
  // on the whole transcript as above.
  EXPECT_THAT(RestoreStatements(), IsEmpty());

  // A plan error comes back as it is.
  req = req_;
  // Removing the logs makes planning fail, so the message carries no prefix from a later stage.
  req.LogBackups.clear();
  r = ExecutePointInTimeRestore(base::Context::Background(), req);
  EXPECT_EQ(r.err.message(), "point-in-time restore requires at least one log backup");
  EXPECT_FALSE(r.outcome);
}

// The tool would sleep for 60 seconds, so the test ends early only if the cancellation really
// reaches the running process.
TEST_F(PointInTimeExecution, HangingToolIsCancelled) {
  // The first log step hangs; cancelling the context once it runs kills it and ends the run.
  const std::string started = File("hanging");
  fake_.SetScenario(
      Scenario({{{"match", "^RESTORE LOG.*log1"}, {"sleep_ms", 60000}, {"pid_file", started}}}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Waits for the file that the fake writes once it is running, so the cancellation lands in the
  // middle of the step. A fixed delay could fire before the step had started.
  std::jthread canceller([&started, cancel = cancel] {
    while (!std::filesystem::exists(started)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  auto begun = std::chrono::steady_clock::now();
  auto r = ExecutePointInTimeRestore(ctx, req_);
  canceller.join();
  // The limit of 30 seconds is half the sleep, which leaves room for a slow machine and still
  // fails if the tool is left to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.message(), StartsWith("执行 事务日志 恢复步骤失败: context canceled"));
  // The cause must remain recognisable as a cancellation, so a caller can tell it from a restore
  // that the server refused.
  EXPECT_TRUE(base::Is(r.err, base::Canceled)) << r.err.message();
  ASSERT_TRUE(r.outcome);
  // The full and differential steps were done, and the hanging log step does not count. Its
  // statement had been sent, though, so the transcript holds three.
  EXPECT_EQ(r.outcome->ExecutedSteps, 2);
  EXPECT_EQ(r.outcome->FailedStepKind, "log");
  EXPECT_EQ(RestoreStatements().size(), 3u);

  // A run on a context that has already ended starts no statement.
  fake_.ClearTranscript();
  fake_.SetScenario(Scenario({}));
  // Uses the context cancelled above. The outcome is present with zero steps done, because the run
  // got as far as its first step and failed there, unlike the early stops tested before, which
  // return no outcome.
  r = ExecutePointInTimeRestore(ctx, req_);
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.outcome->ExecutedSteps, 0);
  EXPECT_EQ(r.outcome->FailedStepKind, "full");
  EXPECT_THAT(RestoreStatements(), IsEmpty());
}

}  // namespace
}  // namespace brennix::datasource::sqlserver
