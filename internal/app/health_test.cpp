// The health factors as tables at a fixed instant, and the overview, report and export of an App
// over hand-made backups on local targets, its run history, drills and alerts, on an injected
// clock.
#include <gmock/gmock.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/app/app_test_util.h"
#include "internal/backup/cache.h"
#include "internal/base/sleep.h"

namespace brennix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2027-01-15 08:00:00 UTC, the same instant that the backup name in Perfect carries. The factor
// tests depend on no real clock.
const base::Time kNow = base::Time::FromUnix(1'800'000'000);

// Inputs that earn 30+20+20+10+10+10 = 100: a backup one hour old, a drill passed a day ago, no
// alerts, one storage and the guard on. A case then needs to spoil only the one thing it tests.
HealthInputs Perfect() {
  HealthInputs in;
  in.now = kNow;
  in.files = {{"20270115/docs_full_20270115_080000.zip", 10, kNow - 1h}};
  in.storages = 1;
  RestoreDrillEntry drill;
  drill.Status = "passed";
  drill.CompletedAt = (kNow - 24h).FormatRFC3339();
  in.last_drill = drill;
  in.guard = true;
  return in;
}

// Only the two fields that the scoring reads are filled in.
ClientAlert Alert(const std::string& severity, bool acknowledged) {
  ClientAlert a;
  a.Severity = severity;
  a.Acknowledged = acknowledged;
  return a;
}

// Each case changes a perfect set of inputs and checks one factor in full; the other five must
// keep their scores, which shows that the factors do not influence one another.
TEST(HealthFactorsTest, Table) {
  struct Case {
    const char* name;
    std::function<void(HealthInputs&)> change;
    // Position in the result: 0 freshness, 1 drill, 2 alerts, 3 availability, 4 capacity, 5
    // ransomware protection.
    size_t factor;
    const char* status;
    int score;
    std::string detail;
  };
  // These helpers return the change to apply later. The returned function must capture by value,
  // because the helper's parameters are gone by the time the loop calls it.
  auto newest = [](base::Duration age) {
    return [age](HealthInputs& in) { in.files[0].ModTime = kNow - age; };
  };
  auto drill = [](const char* status, std::string completed) {
    return [=](HealthInputs& in) {
      // Writes through the optional without a test, which holds because Perfect sets a drill.
      in.last_drill->Status = status;
      in.last_drill->CompletedAt = completed;
    };
  };
  auto alerts = [](std::vector<ClientAlert> list) {
    return [=](HealthInputs& in) { in.alerts = list; };
  };
  auto quota = [](int64_t quota_mb, int64_t used_mb) {
    return [=](HealthInputs& in) {
      in.quota_mb = quota_mb;
      in.used_mb = used_mb;
    };
  };
  // The time cases sit on both sides of each bound: 26h and 72h belong to the better side, one
  // second more to the worse. The texts round down, so 72h and 1s still reads as 3 days although
  // it already scores as a risk.
  const Case cases[] = {
      {"fresh at 26h", newest(26h), 0, "ok", 30, "最近备份在 26 小时前，备份新鲜"},
      {"26h and 1s", newest(26h + 1s), 0, "warning", 20, "最近备份在 26 小时前"},
      {"72h", newest(72h), 0, "warning", 20, "最近备份在 3 天前"},
      {"above 72h", newest(72h + 1s), 0, "risk", 0, "最近备份在 3 天前，已明显超期"},
      {"no backup", [](HealthInputs& in) { in.files.clear(); }, 0, "risk", 0,
       "尚未找到任何备份文件"},
      {"no times", [](HealthInputs& in) { in.files[0].ModTime = base::Time(); }, 0, "warning", 15,
       "备份文件缺少时间信息"},
      {"recent", newest(30s), 0, "ok", 30, "最近备份在 刚刚，备份新鲜"},
      {"drill never run", [](HealthInputs& in) { in.last_drill.reset(); }, 1, "warning", 5,
       "尚未执行过恢复演练"},
      {"drill failed", drill("failed", kNow.FormatRFC3339()), 1, "risk", 0,
       "最近一次恢复演练未通过"},
      {"drill 46 days old", drill("passed", (kNow - 46 * 24h).FormatRFC3339()), 1, "warning", 10,
       "恢复演练结果已超过 45 天"},
      {"drill time unreadable", drill("passed", "last week"), 1, "warning", 10,
       "恢复演练结果已超过 45 天"},
      {"drill 45 days old", drill("passed", (kNow - 45 * 24h).FormatRFC3339()), 1, "ok", 20,
       "最近演练在 45 天前 通过"},
      {"drill skipped", drill("skipped", kNow.FormatRFC3339()), 1, "warning", 5,
       "最近一次恢复演练已跳过"},
      {"fresh files, no success this week", [](HealthInputs& in) { in.recent_successes = 0; }, 0,
       "warning", 10, "近 7 天没有成功的备份执行记录"},
      {"undated files, no success this week",
       [](HealthInputs& in) {
         // Both conditions apply; the missing success wins, giving 10 points instead of the 15 for
         // undated files.
         in.recent_successes = 0;
         in.files[0].ModTime = base::Time();
       },
       0, "warning", 10, "近 7 天没有成功的备份执行记录"},
      {"stale files, no success this week",
       [](HealthInputs& in) {
         // One hour past the 72 hour bound: the risk with 0 points outranks the softer warning
         // about missing runs.
         in.recent_successes = 0;
         in.files[0].ModTime = kNow - 73h;
       },
       0, "risk", 0, "最近备份在 3 天前，已明显超期"},
      {"fresh files with a success", [](HealthInputs& in) { in.recent_successes = 1; }, 0, "ok", 30,
       "最近备份在 1 小时前，备份新鲜"},
      {"criticals acknowledged",
       alerts({Alert("critical", true), Alert("critical", true), Alert("critical", true)}), 2, "ok",
       20, "没有未处理的告警"},
      {"critical open", alerts({Alert("warning", false), Alert("critical", false)}), 2, "risk", 0,
       "1 条严重告警未处理"},
      {"warnings open", alerts({Alert("warning", false), Alert("warning", false)}), 2, "warning",
       10, "2 条警告告警未处理"},
      {"info open", alerts({Alert("info", false), Alert("warning", true)}), 2, "ok", 20,
       "没有未处理的告警"},
      {"no storage", [](HealthInputs& in) { in.storages = 0; }, 3, "risk", 0, "没有可用的存储目标"},
      {"listing failed", [](HealthInputs& in) { in.listing_failed = true; }, 3, "warning", 5,
       "部分存储目标列举失败"},
      {"storages reachable", [](HealthInputs& in) { in.storages = 3; }, 3, "ok", 10,
       "3 个存储目标均可访问"},
      {"quota 899 of 1000", quota(1000, 899), 4, "ok", 10, "存储容量充足"},
      {"quota 900 of 1000", quota(1000, 900), 4, "warning", 5, "存储用量已达 90%"},
      {"over quota", quota(1000, 1500), 4, "warning", 5, "存储用量已达 150%"},
      {"no quota", quota(0, 900), 4, "ok", 10, "存储容量充足"},
      {"encrypted, no fixed key",
       [](HealthInputs& in) {
         // Two blanks, not an empty string, so the case also shows that the key is trimmed before
         // it is judged.
         in.encrypt = true;
         in.key = "  ";
       },
       5, "warning", 5, "已开启加密备份但未固定密钥"},
      {"encrypted with a key",
       [](HealthInputs& in) {
         in.encrypt = true;
         in.key = std::string(64, 'a');
       },
       5, "ok", 10, "勒索防护已开启"},
      {"guard off, encrypted, no key",
       [](HealthInputs& in) {
         // The key is missing too, but the text must name the guard, whose absence is judged
         // first.
         in.guard = false;
         in.encrypt = true;
       },
       5, "warning", 5, "勒索防护监控未开启"},
  };
  // The baseline for the comparison in the loop below.
  const auto perfect = ScoreHealthFactors(Perfect());
  int perfect_score = 0;
  for (const auto& f : perfect) perfect_score += f.Score;
  // Fatal, because every case is measured against this baseline and would mean little if it were
  // not perfect.
  ASSERT_EQ(perfect_score, 100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so no change leaks into the next one.
    HealthInputs in = Perfect();
    c.change(in);
    const auto factors = ScoreHealthFactors(in);
    // Fatal as well: the lines below index into the vector, and a missing factor would make them
    // read past its end.
    ASSERT_EQ(factors.size(), 6u);
    EXPECT_EQ(factors[c.factor].Status, c.status);
    EXPECT_EQ(factors[c.factor].Score, c.score);
    EXPECT_EQ(factors[c.factor].Detail, c.detail);
    // Advice is absent exactly when the factor has full points, with one exception: open warning
    // alerts cost 10 points but come without advice.
    EXPECT_EQ(factors[c.factor].Advice.empty(),
              c.score == factors[c.factor].Max ||
                  factors[c.factor].Detail.find("警告告警") != std::string::npos);
    // Every other factor keeps its perfect score.
    for (size_t i = 0; i < factors.size(); ++i) {
      if (i != c.factor) {
        EXPECT_EQ(factors[i].Score, perfect[i].Score) << factors[i].Name;
      }
    }
  }
  // Pins the order of the factors, on which the indexes in the table and the lines of the report
  // depend.
  const std::vector<std::string> names = {"备份新鲜度", "恢复演练", "告警处理",
                                          "存储可用性", "存储容量", "勒索防护"};
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(perfect[i].Name, names[i]);
  // These add up to 100, the figure the report prints as the top score.
  const int maxes[] = {30, 20, 20, 10, 10, 10};
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(perfect[i].Max, maxes[i]);
}

// Covers the helpers that turn scores, statuses and ages into words. The grades change at 90, 75
// and 60, and the table holds each of these scores plus 89 and 59 just below.
TEST(HealthFactorsTest, GradesLabelsAndAges) {
  const struct {
    int score;
    const char* grade;
    const char* summary;
  } grades[] = {
      {100, "优秀", "数据保护状态良好，请保持当前备份与演练节奏。"},
      {90, "优秀", "数据保护状态良好，请保持当前备份与演练节奏。"},
      {89, "良好", "整体可用，但仍有需要关注的评分项。"},
      {75, "良好", "整体可用，但仍有需要关注的评分项。"},
      {60, "需关注", "存在明显风险项，建议尽快按建议处理。"},
      {59, "高风险", "数据保护不可靠，请优先处理风险项。"},
      {0, "高风险", "数据保护不可靠，请优先处理风险项。"},
  };
  for (const auto& g : grades) {
    EXPECT_EQ(healthGrade(g.score), std::make_pair(std::string(g.grade), std::string(g.summary)))
        << g.score;
  }
  EXPECT_EQ(healthStatusLabel("ok"), "正常");
  EXPECT_EQ(healthStatusLabel("warning"), "需关注");
  EXPECT_EQ(healthStatusLabel("risk"), "风险");
  // An unknown status comes back unchanged instead of being hidden behind a label.
  EXPECT_EQ(healthStatusLabel("odd"), "odd");
  EXPECT_EQ(RestoreDrillStatusLabel("failed"), "未通过");
  EXPECT_EQ(RestoreDrillStatusLabel("skipped"), "已跳过");
  EXPECT_EQ(RestoreDrillStatusLabel("passed"), "通过");
  // An empty status reads as passed, in line with ScoreHealthFactors, which singles out only
  // failed and skipped.
  EXPECT_EQ(RestoreDrillStatusLabel(""), "通过");
  // Each unit is rounded down: below a minute is just now, hours run up to 47h 59min, and days
  // begin at 48 hours.
  const std::pair<base::Duration, const char*> ages[] = {
      {59s, "刚刚"},         {60s, "1 分钟前"},          {59min, "59 分钟前"},
      {1h, "1 小时前"},      {47h + 59min, "47 小时前"}, {48h, "2 天前"},
      {30 * 24h, "30 天前"},
  };
  for (const auto& [age, want] : ages) EXPECT_EQ(humanizeAge(age), want);
}

// An App over real files in a test directory, with a clock standing at noon on 16 December 2026. A
// test sets up the configuration, backups and runs first and creates the App after them.
class HealthTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Computed after the zone is fixed to UTC; the report prints local times, so its expected text
    // would otherwise depend on the machine.
    now_ = base::LocalDate(2026, 12, 16, 12, 0, 0);
    clock_ = std::make_unique<base::FakeClock>(now_);
    sleeper_ = std::make_unique<base::FakeSleeper>(*clock_);
    // The hooks hold plain pointers, so the clock and the sleeper are members of the fixture and
    // must outlive the App that uses them.
    hooks_.clock = clock_.get();
    hooks_.sleeper = sleeper_.get();
  }

  // Local targets "t" (and one that cannot be listed), quota figures, the guard off.
  void Configure(bool failing_target, const std::string& storage_lines = "") {
    fs::create_directories(dir_ / "t");
    // The extra lines are pasted in front of the targets and must bring their own indentation of
    // two spaces, or the YAML changes its meaning.
    std::string yaml = Head() + storage_lines +
                       "  targets:\n    - {type: local, path: " + (dir_ / "t").string() + "}\n";
    if (failing_target) {
      // A regular file where the second target needs a parent directory: its path cannot exist, so
      // its listing fails while the first target still answers. Export uses the same file to block
      // a directory from being created.
      testutil::WriteFile(dir_ / "plain", "not a directory");
      yaml += "    - {type: local, path: " + (dir_ / "plain" / "sub").string() + "}\n";
    }
    // With the guard off, the protection factor gives 5 of 10 in all tests of this fixture, so
    // their best possible score is 95.
    WriteConfig(yaml + "guard:\n  enable: false\n");
  }

  // Also used for sidecars and for files that are no backup. The content is filler: the overview
  // looks at names, sizes and times, and at whether a sidecar exists, not at the digest in it.
  void StoreBackup(const std::string& key, size_t size, base::Duration age) {
    const fs::path p = dir_ / "t" / key;
    fs::create_directories(p.parent_path());
    testutil::WriteFile(p, std::string(size, 'b'));
    // The modification time is what the listing reports as the age of the backup, so it has to be
    // set after the content is written.
    ASSERT_FALSE(testutil::SetModTime(p, now_ - age));
  }

  // The run history with runs at the given ages before now.
  void WriteRuns(const std::vector<std::tuple<base::Duration, std::string, std::string>>& runs) {
    // Replaces the whole history file; a second call in a test does not add to the first.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [age, status, error] : runs) {
      list.push_back({{"time", (now_ - age).FormatRFC3339()},
                      {"sourceName", "docs"},
                      {"backupType", "full"},
                      {"status", status},
                      {"error", error}});
    }
    fs::create_directories(dir_ / "data");
    testutil::WriteFile(dir_ / "data" / "backup-runs.json", list.dump());
  }

  // The fixture of the whole report (see the expected text below).
  std::unique_ptr<App> ReportFixture() {
    // The failing target and 900 of 1000 MB cost 5 points each. With the guard off and one open
    // warning alert the total is 30+20+10+5+5+5 = 75.
    Configure(true, "  quota_mb: 1000\n  storage_used_mb: 900\n");
    // Together with the older backup of 524288 bytes this makes the 1.50 MB of the report. Its age
    // of 10 hours puts it at 02:00, the latest backup.
    StoreBackup("20261216/docs_full_20261216_020000.zip", 1048576, 10h);
    StoreBackup("20261216/docs_full_20261216_020000.zip.sha256", 64, 10h);
    StoreBackup("20261215/docs_full_20261215_020000.zip", 524288, 34h);
    StoreBackup("20261215/docs_full_20261215_020000.zip.sha256", 64, 34h);
    // Not named like a managed backup, and newer than both of them: if it were counted, the total,
    // the size and the time of the latest backup would all be wrong.
    StoreBackup("notes.txt", 5, 1h);
    // The first two runs fall into the daily window and the first four into the weekly one; the
    // run from eight days ago belongs to neither. The blanks around one error text and the empty
    // text of the other test the trimming and the substitute wording.
    WriteRuns({{1h, "success", ""},
               {2h, "failed", " 磁盘已满 "},
               {30h, "failed", ""},
               {3 * 24h, "skipped", ""},
               {8 * 24h, "failed", "old"}});
    auto app = MustNew();
    // A fatal assertion needs a function returning void, so a null App is handed back for the test
    // to assert on.
    if (!app) return app;
    RestoreDrillEntry drill;
    drill.ID = "drill-1";
    drill.Status = "passed";
    drill.Message = "恢复演练通过：1 个样本均可下载并校验通过";
    drill.CompletedAt = (now_ - 48h).FormatRFC3339();
    EXPECT_FALSE(app->appendDrillHistory(drill));
    // The warning stays open and costs 10 points. The critical one is acknowledged below; left
    // open, it would bring the factor down to 0.
    app->RaiseAlert("warning", "storage", "空间偏少", "m", "s1");
    auto critical = app->RaiseAlert("critical", "backup", "备份失败", "m", "s2");
    EXPECT_FALSE(app->AcknowledgeAlert(critical.ID));
    return app;
  }

  base::Time now_;
  std::unique_ptr<base::FakeClock> clock_;
  std::unique_ptr<base::FakeSleeper> sleeper_;
};

// Compared character for character, blank lines included. The rate is 50% because only the two
// runs of the last 24 hours count, and no risk is listed since the lowered factors are all
// warnings.
constexpr const char* kDailyReport = R"(# 数据保护日报

生成时间: 2026-12-16 12:00:00

## 健康评分

- 当前评分: 75/100（良好）
- 结论: 整体可用，但仍有需要关注的评分项。
- 最近备份: 2026-12-16 02:00:00
- 备份副本: 2 个，合计 1.50 MB
- 备份成功率: 50%（1/2 次成功）

## 评分明细

- 备份新鲜度: 30/30（正常）— 最近备份在 10 小时前，备份新鲜
- 恢复演练: 20/20（正常）— 最近演练在 2 天前 通过
- 告警处理: 10/20（需关注）— 1 条警告告警未处理
- 存储可用性: 5/10（需关注）— 部分存储目标列举失败
  - 建议: 请检查存储权限和网络连通性。
- 存储容量: 5/10（需关注）— 存储用量已达 90%
  - 建议: 建议扩容或清理历史备份。
- 勒索防护: 5/10（需关注）— 勒索防护监控未开启
  - 建议: 建议开启安全监控，异常加密时会自动暂停备份。

## 备份执行

- 成功: 1 次
- 失败: 1 次
- 跳过: 0 次

失败记录:
- 2026-12-16 10:00:00 docs（full）: 磁盘已满

## 恢复演练

- 最近演练: 2026-12-14 12:00:00，通过
- 结果: 恢复演练通过：1 个样本均可下载并校验通过
- 尚未开设定时恢复演练，建议开启以便定期确认备份真的可以恢复。

## 告警与风险

- 未处理告警: 1 条（严重 0，警告 1）
- 风险项: 无
)";

// Checks the text and the fields of the report, then asks the same App for the overview, whose run
// window is a week even beside a daily report.
TEST_F(HealthTest, WholeDailyReport) {
  auto app = ReportFixture();
  ASSERT_TRUE(app);
  const auto report = app->GenerateHealthReport("daily");
  EXPECT_EQ(report.Content, kDailyReport);
  EXPECT_EQ(report.Period, "daily");
  EXPECT_EQ(report.Title, "数据保护日报");
  EXPECT_EQ(report.GeneratedAt, "2026-12-16T12:00:00Z");
  EXPECT_EQ(report.Score, 75);
  EXPECT_EQ(report.Grade, "良好");

  const auto o = app->GetHealthOverview();
  EXPECT_EQ(o.BackupTotal, 2);
  EXPECT_EQ(o.TotalSize, 1048576 + 524288);
  EXPECT_EQ(o.LastBackupAt, "2026-12-16T02:00:00Z");
  EXPECT_TRUE(o.Risks.empty());
  // Seven days: one success among three attempts (the skipped run is no attempt).
  EXPECT_EQ(o.BackupSucceeded, 1);
  EXPECT_EQ(o.SuccessRate, 33);
  const auto j = ToJSON(o);
  // An empty list of risks becomes null in the JSON, and a factor without advice has no such key
  // at all.
  EXPECT_TRUE(j["risks"].is_null());
  EXPECT_EQ(j["factors"].size(), 6u);
  EXPECT_EQ(j["factors"][0].contains("advice"), false);
  app->Shutdown();
}

// The same data over seven days: the failure from 30 hours ago and the skipped run now count, the
// one from eight days ago still does not.
TEST_F(HealthTest, WeeklyAgainstDailyPeriods) {
  auto app = ReportFixture();
  ASSERT_TRUE(app);
  // The second spelling shows that blanks and capitals in the period do not matter.
  for (const char* period : {"weekly", " WEEKLY "}) {
    const auto weekly = app->GenerateHealthReport(period);
    EXPECT_EQ(weekly.Period, "weekly");
    EXPECT_EQ(weekly.Title, "数据保护周报");
    const std::string& md = weekly.Content;
    EXPECT_TRUE(md.starts_with("# 数据保护周报\n\n")) << md;
    // Three attempts, one success: 100 / 3 cut to 33. The skipped run appears in its own line but
    // not in the rate.
    EXPECT_NE(md.find("- 备份成功率: 33%（1/3 次成功）\n"), std::string::npos) << md;
    // Newest failure first. Thirty hours before noon on the 16th is 06:00 on the 15th, and the
    // empty error text shows as the substitute.
    EXPECT_NE(md.find("- 成功: 1 次\n- 失败: 2 次\n- 跳过: 1 次\n\n失败记录:\n"
                      "- 2026-12-16 10:00:00 docs（full）: 磁盘已满\n"
                      "- 2026-12-15 06:00:00 docs（full）: 未设置\n\n## 恢复演练"),
              std::string::npos)
        << md;
  }
  EXPECT_EQ(app->GenerateHealthReport("monthly").Period, "daily");
  app->Shutdown();
}

TEST_F(HealthTest, RatesWithoutAttemptsAndTheFiveNewestFailures) {
  Configure(false);
  // Two skipped runs are no attempts, and the success lies outside the week, so there is nothing
  // to compute a rate from.
  WriteRuns({{1h, "skipped", ""}, {2h, "skipped", ""}, {9 * 24h, "success", ""}});
  auto app = MustNew();
  ASSERT_TRUE(app);
  auto o = app->GetHealthOverview();
  EXPECT_EQ(o.SuccessRate, -1);
  EXPECT_EQ(o.BackupSucceeded, 0);
  // No backup 0, no drill yet 5, no alerts 20, storage reachable 10, no quota reached 10, guard
  // off 5. Of these only the missing backup has status risk, hence the single entry below.
  EXPECT_EQ(o.Score, 0 + 5 + 20 + 10 + 10 + 5);
  EXPECT_EQ(o.Risks, std::vector<std::string>{"备份新鲜度：尚未找到任何备份文件"});
  EXPECT_NE(
      app->GenerateHealthReport("weekly").Content.find("- 备份成功率: 本周期暂无备份执行记录\n"),
      std::string::npos);
  app->Shutdown();

  std::vector<std::tuple<base::Duration, std::string, std::string>> failures;
  // The number in the error text equals the age in hours, so e1 is the newest failure and e6 the
  // oldest.
  for (int i = 1; i <= 6; ++i) {
    failures.emplace_back(std::chrono::hours(i), "failed", "e" + std::to_string(i));
  }
  WriteRuns(failures);
  // A new App over the rewritten history; the earlier one has been shut down before the file was
  // replaced.
  app = MustNew();
  ASSERT_TRUE(app);
  const std::string md = app->GenerateHealthReport("daily").Content;
  // The blank line right after e5 shows that it closes the list, with no sixth entry behind it.
  EXPECT_NE(md.find("docs（full）: e5\n\n"), std::string::npos) << md;
  EXPECT_EQ(md.find("e6"), std::string::npos) << "only the five newest failures";
  EXPECT_LT(md.find("e1"), md.find("e2"));
  app->Shutdown();
}

// With fresh backups and a successful run, the drill is the only factor at risk, so the list of
// risks must hold its line and nothing else.
TEST_F(HealthTest, FailedDrillIsARisk) {
  Configure(false);
  StoreBackup("20261216/docs_full_20261216_020000.zip", 10, 1h);
  StoreBackup("20261216/docs_full_20261216_020000.zip.sha256", 64, 1h);
  WriteRuns({{1h, "success", ""}});
  auto app = MustNew();
  ASSERT_TRUE(app);
  RestoreDrillEntry drill;
  drill.Status = "failed";
  drill.CompletedAt = now_.FormatRFC3339();
  ASSERT_FALSE(app->appendDrillHistory(drill));
  const auto o = app->GetHealthOverview();
  EXPECT_EQ(o.Risks, std::vector<std::string>{"恢复演练：最近一次恢复演练未通过"});
  EXPECT_EQ(o.Score, 30 + 0 + 20 + 10 + 10 + 5);
  EXPECT_NE(app->GenerateHealthReport("daily").Content.find(
                "- 风险项:\n  - 恢复演练：最近一次恢复演练未通过\n"),
            std::string::npos);
  app->Shutdown();
}

// Backups that cannot be checked (no sidecar) or are not stored yet (kept in the cache).
TEST_F(HealthTest, UncheckableAndUnsentBackupsAreRisks) {
  Configure(false);
  // The one backup without a sidecar; the older one has its own, so the count must be 1 and not 2.
  StoreBackup("20261216/docs_full_20261216_020000.zip", 10, 1h);
  StoreBackup("20261216/docs_full_20261216_010000.zip", 10, 2h);
  StoreBackup("20261216/docs_full_20261216_010000.zip.sha256", 64, 2h);
  fs::create_directories(dir_ / "cache");
  backup::KeptBackup kept;
  kept.Path = (dir_ / "cache" / "docs_full_20261216_030000.zip").string();
  kept.Source = "docs";
  kept.Size = 1048576;
  testutil::WriteFile(kept.Path, std::string(1048576, 'k'));
  // The file alone is not enough for this setup: the kept backup is also recorded, with the size
  // that the risk line adds up.
  ASSERT_FALSE(backup::RecordKeptBackup(kept));
  auto app = MustNew();
  ASSERT_TRUE(app);
  // The order is fixed: missing sidecars first, then kept backups. The missing drill and the
  // absence of runs only give warnings and so add no lines.
  const std::vector<std::string> want = {
      "校验文件缺失：1 个备份缺少 SHA256 校验文件，恢复和演练时无法校验完整性",
      "未上传备份：缓存目录中保留了 1 个未能上传的备份文件（1.00 MB），下次备份时补传"};
  EXPECT_EQ(app->GetHealthOverview().Risks, want);
  EXPECT_NE(
      app->GenerateHealthReport("daily").Content.find("  - " + want[0] + "\n  - " + want[1] + "\n"),
      std::string::npos);
  app->Shutdown();
}

// Backups in the storage but no successful run of this machine in the week: the score is held
// below the top grade and the report says why.
TEST_F(HealthTest, NoSuccessfulRunThisWeekIsNeverExcellent) {
  Configure(false, "");
  StoreBackup("20261216/docs_full_20261216_020000.zip", 10, 1h);
  // The only success is eight days old, one day outside the window, so the fresh file in the
  // storage does not earn its 30 points.
  WriteRuns({{2h, "failed", "磁盘已满"}, {3h, "skipped", ""}, {8 * 24h, "success", ""}});
  auto app = MustNew();
  ASSERT_TRUE(app);
  RestoreDrillEntry drill;
  drill.Status = "passed";
  drill.CompletedAt = now_.FormatRFC3339();
  ASSERT_FALSE(app->appendDrillHistory(drill));
  const auto o = app->GetHealthOverview();
  // 75 in all. With 30 for freshness it would be 95, above the 90 that the top grade needs.
  EXPECT_EQ(o.Score, 10 + 20 + 20 + 10 + 10 + 5);
  EXPECT_NE(o.Grade, "优秀");
  const std::string md = app->GenerateHealthReport("weekly").Content;
  EXPECT_NE(md.find("- 备份新鲜度: 10/30（需关注）— 近 7 天没有成功的备份执行记录\n"),
            std::string::npos)
      << md;
  app->Shutdown();
}

// Tries the forms of a target path in turn: blank, an existing directory, a file in a new
// directory, and one that cannot be created.
TEST_F(HealthTest, Export) {
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  auto app = ReportFixture();
  ASSERT_TRUE(app);

  // A blank path leads to Documents below the home directory, with a name built from the title and
  // the injected time.
  auto home = app->ExportHealthReport("daily", "  ");
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_EQ(home->Path,
            (dir_ / "home" / "Documents" / "Brennix-数据保护日报-20261216-120000.md").string());
  EXPECT_EQ(home->Count, 1);
  EXPECT_EQ(home->Format, "markdown");
  EXPECT_EQ(home->Message, "已导出数据保护日报，健康评分 75");
  EXPECT_EQ(testutil::ReadFile(home->Path), kDailyReport);
  // Exactly read and write for the owner; any bit for the group or others fails the test.
  EXPECT_EQ(fs::status(home->Path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  fs::create_directories(dir_ / "reports");
  // For an existing directory the default name is used inside it.
  auto in_dir = app->ExportHealthReport("weekly", (dir_ / "reports").string());
  ASSERT_TRUE(in_dir) << in_dir.error().message();
  EXPECT_EQ(in_dir->Path, (dir_ / "reports" / "Brennix-数据保护周报-20261216-120000.md").string());
  EXPECT_TRUE(fs::is_regular_file(in_dir->Path));

  // The missing parent directory is created on the way.
  auto named = app->ExportHealthReport("daily", (dir_ / "new" / "h.md").string());
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_TRUE(fs::is_regular_file(dir_ / "new" / "h.md"));

  // The parent is the plain file written by Configure, so no directory can be made there and the
  // export stops before writing.
  auto blocked = app->ExportHealthReport("daily", (dir_ / "plain" / "h.md").string());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("创建报告目录失败: "))
      << blocked.error().message();

  auto audit = app->ListOperations("maintenance", 10);
  // Three of the four exports succeeded; the refused one returns before RecordOperation is
  // reached.
  ASSERT_EQ(audit.size(), 3u) << "the refused export is not audited";
  EXPECT_EQ(audit[0].Target, "health-report");
  EXPECT_EQ(audit[0].Detail, "导出数据保护日报，健康评分 75（良好）");
  EXPECT_EQ(audit[0].Result, "success");
  EXPECT_NE(LogText().find("已导出数据保护日报到 " + home->Path), std::string::npos);
  app->Shutdown();
}

}  // namespace
}  // namespace brennix::app
