// The alert-centre and audit bindings through the page's calls, over the backend's real alert
// file and audit log, with the test shell answering the save dialog.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "internal/app/alert_center.h"
#include "internal/base/error_cause.h"
#include "internal/desktop/desktop_test_util.h"

namespace brennix::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Each test starts from a built and started App. Alerts go in through the alert file and audit
// records through the backend, and both are read back by bound method name with a JSON array of
// arguments, the way the page calls them.
class AlertsBindingsTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // Set before Build so that the App is made with the fixed clock; the audit times and the
    // export file names expected below come from it.
    hooks_.clock = &clock_;
    WriteConfig(Head());
    ASSERT_TRUE(Build());
    ui_->startup(&shell_);
  }
  // Stores the alerts (newest first) as the alert centre keeps them.
  void StoreAlerts(const std::vector<app::ClientAlert>& alerts) {
    // The store borrows its mutex, so the mutex is declared first and outlives the store.
    std::mutex mu;
    app::AlertStore store(ui_->Backend().DataDir(), mu);
    // saveAlerts returns an error that tests true on failure. A fatal assertion here leaves only
    // this helper, not the test that called it.
    ASSERT_FALSE(store.saveAlerts(alerts));
  }
  // The two times carry different offsets on purpose: 02:00:07+08:00 must show as 02:00:07, not as
  // 18:00:07 of the day before, so a conversion to UTC would be noticed.
  static app::ClientAlert Alert(const std::string& id, const std::string& severity,
                                const std::string& category = "backup") {
    return {.ID = id,
            .Time = "2026-03-01T02:00:07+08:00",
            .Severity = severity,
            .Category = category,
            .Title = "标题 " + id,
            .Message = "消息 " + id,
            .Source = "src",
            .Acknowledged = false,
            .Occurrences = 1,
            .LastSeenAt = "2026-03-01T03:04:05Z"};
  }
  // Keeps the order of the view, so one ElementsAre checks both the filter and the order.
  static std::vector<std::string> Ids(const shell::Json& view) {
    std::vector<std::string> out;
    for (const auto& a : view["alerts"]) out.push_back(a["id"].get<std::string>());
    return out;
  }

  base::FakeClock clock_{base::Time::FromUnix(1'800'000'000)};  // 2027-01-15 08:00:00 UTC
  shell::TestShell shell_;
};

TEST_F(AlertsBindingsTest, AlertCenterViewsLimitsAndFilter) {
  // The odd one out: its time cannot be parsed and must come back unchanged, blanks included, and
  // its category is unknown and must fall back to 系统.
  app::ClientAlert odd = Alert("a5", "info", "system");
  odd.Time = " not a time ";
  odd.Category = "weird";
  StoreAlerts({Alert("a1", "critical", "guard"), Alert("a2", "warning"),
               Alert("a3", "critical", "drill"), Alert("a4", "warning", "system"), odd});

  shell::Json all = *Call("GetAlertCenter", R"(["", 300])");
  EXPECT_THAT(Ids(all), ElementsAre("a1", "a2", "a3", "a4", "a5"));
  // Compared as one text, which pins the field names and their order in AlertView::JSONFields as
  // well as the values.
  EXPECT_EQ(
      shell::DumpJSON(all["alerts"][0]),
      R"({"id":"a1","time":"2026-03-01 02:00:07","severity":"critical","severityText":"严重",)"
      R"("category":"guard","categoryText":"勒索防护","title":"标题 a1","message":"消息 a1",)"
      R"("source":"src","acknowledged":false,"occurrences":1,)"
      R"("lastSeenAt":"2026-03-01 03:04:05"})");
  EXPECT_EQ(all["alerts"][1]["severityText"], "警告");
  EXPECT_EQ(all["alerts"][1]["categoryText"], "备份");
  EXPECT_EQ(all["alerts"][2]["categoryText"], "恢复演练");
  EXPECT_EQ(all["alerts"][3]["categoryText"], "系统");
  EXPECT_EQ(all["alerts"][4]["severityText"], "提示");
  EXPECT_EQ(all["alerts"][4]["categoryText"], "系统");
  EXPECT_EQ(all["alerts"][4]["time"], " not a time ");

  // The counts cover every listed alert, whatever the filter.
  shell::Json critical = *Call("GetAlertCenter", R"([" Critical ", 300])");
  EXPECT_EQ(critical["total"], 5);
  EXPECT_EQ(critical["unacknowledged"], 5);
  EXPECT_EQ(critical["critical"], 2);
  EXPECT_EQ(critical["warning"], 2);
  EXPECT_EQ(critical["info"], 1);
  // The wording is not pinned here, only that the filter leaves it alone.
  EXPECT_EQ(critical["topIssue"], all["topIssue"]);
  // " Critical " finds both critical alerts, so the filter is trimmed and its case ignored.
  EXPECT_THAT(Ids(critical), ElementsAre("a1", "a3"));
  // Limit 0 is out of range and becomes 100, which still covers all five alerts.
  EXPECT_THAT(Ids(*Call("GetAlertCenter", R"(["ALL", 0])")),
              ElementsAre("a1", "a2", "a3", "a4", "a5"));
  // An unknown severity is no error; it just matches nothing.
  EXPECT_TRUE(Ids(*Call("GetAlertCenter", R"(["nothing", 100])")).empty());

  // The limit bounds what is listed and counted; outside 1..300 it is 100.
  shell::Json two = *Call("GetAlertCenter", R"(["all", 2])");
  // Five alerts are stored, but the limit cuts the list before the counting, so the total is 2.
  EXPECT_EQ(two["total"], 2);
  EXPECT_THAT(Ids(two), ElementsAre("a1", "a2"));
  std::vector<app::ClientAlert> many;
  // 150 lies between the fallback of 100 and the maximum of 300, so a replaced limit gives 100 and
  // an accepted one 150.
  for (int i = 0; i < 150; ++i) many.push_back(Alert("m" + std::to_string(i), "warning"));
  StoreAlerts(many);
  EXPECT_EQ((*Call("GetAlertCenter", R"(["", 301])"))["total"], 100);
  EXPECT_EQ((*Call("GetAlertCenter", R"(["", -1])"))["alerts"].size(), 100u);
  EXPECT_EQ((*Call("GetAlertCenter", R"(["", 300])"))["total"], 150);
}

TEST_F(AlertsBindingsTest, Acknowledgements) {
  StoreAlerts({Alert("a1", "critical"), Alert("a2", "warning"), Alert("a3", "info")});
  EXPECT_EQ(*Call("GetUnacknowledgedAlertCount"), 3);
  ASSERT_TRUE(Call("AcknowledgeAlert", R"(["a2"])").has_value());
  EXPECT_EQ(*Call("GetUnacknowledgedAlertCount"), 2);
  // a2 is the only warning, so index 0 of the filtered list is the alert just acknowledged.
  EXPECT_EQ((*Call("GetAlertCenter", R"(["warning", 10])"))["alerts"][0]["acknowledged"], true);
  // An empty id and an unknown id fail with messages of their own.
  for (const auto& [id, message] : {std::pair{"", "告警编号不能为空"}, {"nope", "未找到该告警"}}) {
    auto r = Call("AcknowledgeAlert", shell::Json::array({id}).dump());
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error().message(), message);
  }
  // Two alerts, a1 and a3, are still open at this point.
  ASSERT_TRUE(Call("AcknowledgeAllAlerts").has_value());
  EXPECT_EQ(*Call("GetUnacknowledgedAlertCount"), 0);
}

TEST_F(AlertsBindingsTest, AuditViews) {
  app::App& backend = ui_->Backend();
  // With the two records below this makes 232, more than the fallback limit of 200 and less than
  // the maximum of 1000, so the two can be told apart.
  for (int i = 0; i < 230; ++i)
    backend.RecordOperation("backup", "t" + std::to_string(i), "d", "success");
  // An action without a label of its own; its label is the action name itself.
  backend.RecordOperation("custom_x", "target", "detail", "failed");
  backend.RecordOperation("platform_sync", "storage", "同步", "success");

  shell::Json views = *Call("GetOperationAudit", R"(["", 0])");
  ASSERT_EQ(views.size(), 200u);
  // Newest first: platform_sync is at 0, custom_x at 1, and the backups follow from 2, starting
  // with t229. The operator depends on who runs the test, so it is asked for rather than written
  // out.
  EXPECT_EQ(shell::DumpJSON(views[1]),
            R"({"time":"2027-01-15 08:00:00","action":"custom_x","label":"custom_x",)"
            R"("target":"target","detail":"detail","result":"failed","operator":")" +
                app::currentOperator() + R"("})");
  EXPECT_EQ(views[0]["label"], "平台同步");
  EXPECT_EQ(views[2]["label"], app::AuditActionLabel("backup"));
  EXPECT_EQ(views[2]["target"], "t229");
  EXPECT_EQ((*Call("GetOperationAudit", R"(["", 1001])")).size(), 200u);
  EXPECT_EQ((*Call("GetOperationAudit", R"(["", 1000])")).size(), 232u);
  shell::Json sync = *Call("GetOperationAudit", R"(["PLATFORM_SYNC", 5])");
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0]["detail"], "同步");
  // The two newest records are not backups. Cutting to 3 before filtering would leave one, so
  // getting 3 shows that the filter runs before the limit, unlike in the alert centre.
  EXPECT_EQ((*Call("GetOperationAudit", R"(["backup", 3])")).size(), 3u);
}

// A failed record's chain is shown as one sentence behind our own words; notes of ours after it
// and every other record stay as stored, and so does the record itself.
TEST_F(AlertsBindingsTest, AuditDetailsOfFailuresInThePagesWords) {
  // In order: a known cause replaces the chain; the same with a note after "；" kept; a reason
  // already in our words stays; an unrecognised chain becomes the unknown cause; a skipped record
  // is left alone; a failed text without our words in front is left alone.
  const struct {
    const char* detail;
    const char* result;
    // Built from ErrorCauseText, so a new wording of a cause needs no change here.
    std::string shown;
  } cases[] = {
      {"恢复到 /r 失败: no storage found with key: 20261218/a.zip.enc", "failed",
       "恢复到 /r 失败: " + std::string(base::ErrorCauseText(base::ErrorCause::kBackupNotStored))},
      {"全量备份失败（已重试2次）: /srv/d: stat /srv/d: no such file or directory"
       "；1 个备份未锁定（对象锁未生效，锁定期内仍可被删除）: k1",
       "failed",
       "全量备份失败（已重试2次）: " +
           std::string(base::ErrorCauseText(base::ErrorCause::kNotFound)) +
           "；1 个备份未锁定（对象锁未生效，锁定期内仍可被删除）: k1"},
      {"删除备份失败: 拒绝删除非受管备份文件: 20260301/notes.txt", "failed",
       "删除备份失败: 拒绝删除非受管备份文件: 20260301/notes.txt"},
      {"导入加密密钥失败: decrypt: EOF", "failed",
       "导入加密密钥失败: " + std::string(base::ErrorCauseText(base::ErrorCause::kUnknown))},
      {"全量备份已跳过: 无变化", "skipped", "全量备份已跳过: 无变化"},
      {"/srv/x: gone", "failed", "/srv/x: gone"},
  };
  app::App& backend = ui_->Backend();
  for (const auto& c : cases) backend.RecordOperation("backup", "t", c.detail, c.result);
  shell::Json views = *Call("GetOperationAudit", R"(["", 0])");
  // Must hold before the loop, which pairs views and cases by index.
  ASSERT_EQ(views.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    // With six cases, view 0 belongs to case 5 and view 5 to case 0.
    const auto& c = cases[std::size(cases) - 1 - i];  // newest first
    EXPECT_EQ(views[i]["detail"], c.shown) << c.detail;
  }
  // Read from the backend, past the view: the newest and the oldest record still hold their
  // original texts.
  EXPECT_EQ(backend.ListOperations("", 1)[0].Detail, "/srv/x: gone");
  EXPECT_EQ(backend.ListOperations("", 10).back().Detail, cases[0].detail);
}

TEST_F(AlertsBindingsTest, AuditExportThroughTheSaveDialog) {
  ui_->Backend().RecordOperation("backup", "db", "d", "success");
  ui_->Backend().RecordOperation("config", "settings", "s", "success");
  const fs::path out = dir_ / "out" / "audit.json";
  fs::create_directories(out.parent_path());

  // Cancelled: an empty result and nothing written.
  shell::Json cancelled = *Call("ExportOperationAuditDialog", R"(["JSON"])");
  // No answer was queued, which the test shell treats as a cancelled dialog. The format stays
  // empty too, although JSON was asked for.
  EXPECT_EQ(shell::DumpJSON(cancelled), R"({"path":"","count":0,"format":"","message":""})");
  EXPECT_TRUE(fs::is_empty(out.parent_path()));

  // The blanks around the path must be gone from both the file written and the path returned.
  shell_.QueueDialogAnswer({.Value = " " + out.string() + " ", .Error = ""});
  shell::Json done = *Call("ExportOperationAuditDialog", R"([" JSON "])");
  EXPECT_EQ(done["path"], out.string());
  EXPECT_EQ(done["count"], 2);
  EXPECT_EQ(done["format"], "json");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may read or write the export.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(shell::Json::parse(testutil::ReadFile(out)).size(), 2u);

  const auto dialogs = shell_.FileDialogs();
  // The cancelled dialog counts as well, so index 1 is the one that saved.
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].Title, "导出操作审计");
  EXPECT_EQ(dialogs[1].DefaultDirectory, "");
  // The stamp is the fixture clock's 2027-01-15 08:00:00.
  EXPECT_EQ(dialogs[1].DefaultFilename, "Brennix-操作审计-20270115-080000.json");
  ASSERT_EQ(dialogs[1].Filters.size(), 1u);
  EXPECT_EQ(dialogs[1].Filters[0].DisplayName, "JSON 文件");
  EXPECT_EQ(dialogs[1].Filters[0].Pattern, "*.json");

  // Blank is CSV; another format fails before any dialog; a dialog failure is the error.
  (void)Call("ExportOperationAuditDialog", R"(["  "])");
  EXPECT_EQ(shell_.FileDialogs().back().Filters[0].Pattern, "*.csv");
  EXPECT_EQ(shell_.FileDialogs().back().DefaultFilename, "Brennix-操作审计-20270115-080000.csv");
  auto xls = Call("ExportOperationAuditDialog", R"(["xls"])");
  ASSERT_FALSE(xls.has_value());
  EXPECT_EQ(xls.error().message(), "导出格式只支持 csv 或 json");
  // Still the two JSON dialogs and the blank one: the format was refused before a dialog opened.
  EXPECT_EQ(shell_.FileDialogs().size(), 3u);
  // An empty value with an error text is a failure; an empty value without one is a cancellation.
  shell_.QueueDialogAnswer({.Value = "", .Error = "no display"});
  auto failed = Call("ExportOperationAuditDialog", R"(["csv"])");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "no display");

  // The plain export is the backend's.
  const fs::path csv = dir_ / "out" / "audit.csv";
  shell::Json plain =
      *Call("ExportOperationAudit", shell::Json::array({csv.string(), "csv"}).dump());
  EXPECT_EQ(plain["path"], csv.string());
  // Still the two records made at the top, so the exports before this one added none.
  EXPECT_EQ(plain["count"], 2);
}

}  // namespace
}  // namespace brennix::desktop
