// The point-in-time, diagnosis and integrity bindings as the page calls them: the request's JSON
// keys, the records' keys, the page's empty target with one, two or no SQL Server sources, and a
// failed execution that reaches the page as its error only.
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>

#include "internal/desktop/desktop_test_util.h"
#include "internal/testfake/fake_sql_tools.h"

namespace brennix::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Drives the restore bindings through JSON calls against a real configuration, with stored backups
// as small files and SQL Server played by scripted rules. Configure writes the store and the
// settings, Build then creates the application from them, and Instance loads the fake server's
// answers before the first call that needs SQL. The host name is read here so that the fake
// instance can claim to run on this very machine. The later tests give no rules, since their calls
// must fail or finish without SQL.
std::string Hostname() {
  // The zeroed buffer and the size less one keep a terminator at the end even if the name is cut
  // short.
  char buf[256] = {};
  ::gethostname(buf, sizeof(buf) - 1);
  return buf;
}

// The fake SQL tools live as long as one test, so rules and transcript start fresh each time.
class DesktopPitrTest : public DesktopTest {
 protected:
  // Takes the source items as YAML lines, already indented, because they are appended directly
  // below the items key. It must run before Build, which reads the file.
  void Configure(const std::string& items) {
    fs::create_directories(dir_ / "store" / "20240101");
    // The names carry what the backend needs: database, kind and time. The content is a dummy, as
    // the fake server never reads it.
    for (const char* name : {"sales_full_20240101_010000.bak", "sales_log_20240101_013000.trn",
                             "sales_log_20240101_023000.trn"}) {
      testutil::WriteFile(dir_ / "store" / "20240101" / name, "BAK");
    }
    WriteConfig("app:\n  data_dir: data\nbackup:\n  cache_dir: " + (dir_ / "cache").string() +
                "\n  encrypt: false\nstorage:\n  mode: self\n  targets:\n"
                "    - {type: local, path: " +
                (dir_ / "store").string() + "}\nsource:\n  items:\n" + items);
  }
  // The extra rules go in front of the standard ones, so a failing "^RESTORE LOG" is met before
  // the general RESTORE rule that would also match it.
  void Instance(std::vector<json> extra = {}) {
    std::vector<json> rules = std::move(extra);
    // Reporting this host's own name makes the instance look local rather than remote.
    rules.push_back({{"match", "MachineName"}, {"rows", {{Hostname()}}}});
    rules.push_back({{"match", "FILELISTONLY"}, {"rows", {{"Sales", R"(D:\d\Sales.mdf)", "D"}}}});
    rules.push_back({{"match", "ProductVersion"}, {"rows", {{"15.0.2000.5"}}}});
    rules.push_back({{"match", "'Edition'"}, {"rows", {{"Developer Edition"}}}});
    rules.push_back({{"match", "COUNT\\(1\\) FROM sys\\.databases"}, {"rows", {{"1"}}}});
    rules.push_back({{"match", "^RESTORE (DATABASE|LOG)"}, {"stdout", "RESTORE done.\n"}});
    fake_.SetRules(rules);
  }
  // The request as the page sends it: no target, replace on, keepStaging off.
  static std::string Request(bool confirm) {
    json req = {{"database", "sales"},
                {"stopAt", "2024-01-01 02:00:00"},
                {"restoreTargetId", ""},
                {"replace", true},
                {"confirm", confirm},
                {"stagingDir", ""},
                {"dataDir", ""},
                {"logDir", ""},
                {"relocations",
                 json::array({{{"logicalName", "Sales"}, {"physicalPath", R"(E:\d\Sales.mdf)"}}})},
                {"keepStaging", false}};
    // The arguments of a call form an array, here with the request as its single element.
    return json::array({req}).dump();
  }

  testfake::FakeSQLTools fake_;
};

TEST_F(DesktopPitrTest, OneSourcePreviewsExecutesAndChecks) {
  Configure("    - {type: sqlserver, name: Sales, databases: [Sales]}\n");
  ASSERT_TRUE(Build());
  Instance();

  auto candidates = Call("GetPointInTimeCandidates");
  ASSERT_TRUE(candidates) << candidates.error().message();
  ASSERT_EQ(candidates->size(), 1u);
  // Comparing the whole text also fixes the order of the keys. Both logs count, and the stop range
  // spans their two times.
  EXPECT_EQ((*candidates)[0].dump(),
            R"({"database":"sales","fullKey":"20240101/sales_full_20240101_010000.bak",)"
            R"("diffKey":"","logCount":2,"earliestStopAt":"2024-01-01T01:30:00Z",)"
            R"("latestStopAt":"2024-01-01T02:30:00Z"})");

  auto preview = Call("PreviewPointInTimeRestore", Request(false));
  ASSERT_TRUE(preview) << preview.error().message();
  std::vector<std::string> keys;
  for (const auto& [k, _] : preview->items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("database", "stopAt", "fullBackup", "diffBackup", "logBackups",
                                "steps", "warnings", "blocking", "blockingReason", "targetDisplay",
                                "remote", "stagingDir", "relocations", "dataDir", "logDir"));
  EXPECT_EQ((*preview)["blocking"], false) << (*preview)["blockingReason"];
  EXPECT_EQ((*preview)["relocations"].dump(),
            R"([{"logicalName":"Sales","physicalPath":"E:\\d\\Sales.mdf"}])");
  // The stop time 02:00 lies between the logs of 01:30 and 02:30, so the second log is needed as
  // well: one full backup and two logs make three steps.
  EXPECT_EQ((*preview)["steps"].size(), 3u);

  auto done = Call("ExecutePointInTimeRestore", Request(true));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ((*done)["executedSteps"], 3);
  EXPECT_THAT((*done)["elapsed"].get<std::string>(), MatchesRegex("[0-9]+s"));

  // A failed execution: the page sees the error's text and nothing of the result.
  Instance({{{"match", "^RESTORE LOG"}, {"error", {{"number", 4305}, {"text", "too recent"}}}}});
  // Same request as the successful run; only the scripted error on the log step differs.
  auto failed = Call("ExecutePointInTimeRestore", Request(true));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("too recent"));

  // Without confirmation the page's call is refused.
  auto unconfirmed = Call("ExecutePointInTimeRestore", Request(false));
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().message(), "按时间点恢复会覆盖目标数据库，需要先确认");

  // SetRules replaces the earlier rules. A rule with neither rows nor an error is a check that
  // reports nothing, which counts as healthy.
  fake_.SetRules({{{"match", "DBCC CHECKDB"}}});
  auto summary = Call("CheckDatabaseIntegrity", R"(["sales", true])");
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ((*summary)["healthy"], true);
  EXPECT_EQ((*summary)["passed"], 1);
  // The lower-case "sales" above finds the source named Sales, while "hr" matches no source at
  // all.
  EXPECT_EQ(Call("CheckDatabaseIntegrity", R"(["hr", true])").error().message(),
            "未找到 SQL Server 数据源 hr");
}

// Both sources hold a database named Sales, so the database name can't settle which instance is
// meant.
TEST_F(DesktopPitrTest, ThePagesEmptyTargetNeedsExactlyOneSource) {
  Configure(
      "    - {type: sqlserver, name: A, databases: [Sales]}\n"
      "    - {type: sqlserver, name: B, server: db02, databases: [Sales]}\n");
  ASSERT_TRUE(Build());
  auto candidates = Call("GetPointInTimeCandidates");
  ASSERT_TRUE(candidates);
  // Candidates come from the stored files and not from the sources, so two sources don't double
  // the entry.
  EXPECT_EQ(candidates->size(), 1u);
  const std::string several = "检测到多个 SQL Server 数据源，请明确选择恢复目标实例";
  EXPECT_EQ(Call("PreviewPointInTimeRestore", Request(false)).error().message(), several);
  EXPECT_EQ(Call("ExecutePointInTimeRestore", Request(true)).error().message(), several);
  EXPECT_EQ(Call("DiagnoseRestoreTarget", Request(false)).error().message(), several);
  // An empty transcript proves that the refusals came before any SQL tool was run.
  EXPECT_TRUE(fake_.Transcript().empty());
}

// The store still holds the SQL backups although only a folder source is configured, so listing
// works while everything that needs an instance is refused.
TEST_F(DesktopPitrTest, WithoutSQLSourcesOnlyCandidatesAreListed) {
  Configure("    - {type: file, name: docs, paths: [/tmp]}\n");
  ASSERT_TRUE(Build());
  auto candidates = Call("GetPointInTimeCandidates");
  ASSERT_TRUE(candidates);
  EXPECT_EQ(candidates->size(), 1u);
  const std::string none = "尚未配置 SQL Server 数据源，无法执行按时间点恢复";
  EXPECT_EQ(Call("PreviewPointInTimeRestore", Request(false)).error().message(), none);
  EXPECT_EQ(Call("ExecutePointInTimeRestore", Request(true)).error().message(), none);
  EXPECT_EQ(Call("DiagnoseRestoreTarget", Request(false)).error().message(), none);
}

}  // namespace
}  // namespace brennix::desktop
