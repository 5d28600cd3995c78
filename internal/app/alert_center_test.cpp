#include "internal/app/alert_center.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <set>

#include "internal/testutil/testutil.h"

namespace brennix::app {
namespace {

namespace fs = std::filesystem;
using base::Time;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Made at run time, once the test's time zone is in force.
Time T0() { return base::LocalDate(2026, 3, 1, 2, 0, 7, 123456789); }

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class AlertStoreTest : public ::testing::Test {
 protected:
  AlertStore Store() { return AlertStore(data_dir_, mu_); }
  std::string FilePath() const { return data_dir_ + "/alert-center.json"; }
  std::string FileText() const { return testutil::ReadFile(FilePath()); }
  std::vector<std::string> Titles(const std::vector<ClientAlert>& alerts) {
    std::vector<std::string> out;
    for (const auto& a : alerts) out.push_back(a.Title);
    return out;
  }

  testutil::TempDir dir_;
  std::string data_dir_ = (dir_ / "data").string();
  std::mutex mu_;
};

TEST_F(AlertStoreTest, RaiseWritesTheFileFormat) {
  ::umask(022);
  ClientAlert a =
      Store().Raise(T0(), " Critical ", "backup", " 备份失败 ", "数据源: erp\n错误: x", "");
  EXPECT_EQ(a.ID, "alert-20260301020007-456789");
  EXPECT_EQ(a.Time, "2026-03-01T02:00:07+08:00");
  EXPECT_EQ(a.LastSeenAt, a.Time);
  EXPECT_EQ(a.Severity, "critical");
  EXPECT_EQ(a.Title, "备份失败");
  EXPECT_EQ(a.Occurrences, 1);
  EXPECT_FALSE(a.Acknowledged);
  EXPECT_EQ(FileText(),
            "[\n"
            "  {\n"
            "    \"id\": \"alert-20260301020007-456789\",\n"
            "    \"time\": \"2026-03-01T02:00:07+08:00\",\n"
            "    \"severity\": \"critical\",\n"
            "    \"category\": \"backup\",\n"
            "    \"title\": \"备份失败\",\n"
            "    \"message\": \"数据源: erp\\n错误: x\",\n"
            "    \"acknowledged\": false,\n"
            "    \"occurrences\": 1,\n"
            "    \"lastSeenAt\": \"2026-03-01T02:00:07+08:00\"\n"
            "  }\n"
            "]\n");
  struct stat st {};
  ASSERT_EQ(::stat(FilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A time in another zone is stamped with the local offset.
  EXPECT_EQ(Store().Raise(T0().UTC() + hours(7), "x", "c", "t2", "m", "s").Time,
            "2026-03-01T09:00:07+08:00");
}

TEST_F(AlertStoreTest, RepeatsFoldWithinSixHours) {
  struct Case {
    const char* name;
    base::Duration after;
    const char* source;
    bool folds;
  } cases[] = {
      {"ten minutes", minutes(10), "erp", true},
      {"exactly six hours", hours(6), "erp", true},
      {"six hours and a second", hours(6) + seconds(1), "erp", false},
      {"another source", minutes(1), "crm", false},
  };
  // Stored times have whole seconds; a start on a whole second makes "exactly" exact.
  const Time start = base::LocalDate(2026, 3, 1, 2, 0, 7);
  for (const auto& c : cases) {
    fs::remove_all(data_dir_);
    AlertStore store = Store();
    ClientAlert first = store.Raise(start, "warning", "backup", "备份失败", "one", "erp");
    ClientAlert second =
        store.Raise(start + c.after, "critical", "restore", "备份失败", "two", c.source);
    auto alerts = store.List("", 0);
    if (!c.folds) {
      ASSERT_EQ(alerts.size(), 2u) << c.name;
      EXPECT_EQ(alerts[0].ID, second.ID) << "the new entry goes in front";
      EXPECT_EQ(alerts[1].Occurrences, 1);
      continue;
    }
    ASSERT_EQ(alerts.size(), 1u) << c.name;
    const ClientAlert& a = alerts[0];
    EXPECT_EQ(second.ID, first.ID);
    EXPECT_EQ(a.ID, first.ID);
    EXPECT_EQ(a.Time, first.Time);
    EXPECT_EQ(a.Category, "backup");
    EXPECT_EQ(a.Occurrences, 2);
    EXPECT_EQ(a.Message, "two");
    EXPECT_EQ(a.Severity, "critical");
    EXPECT_EQ(a.LastSeenAt, (start + c.after).FormatRFC3339());
  }
}

// A count read back at the largest value stays there rather than wrapping to a negative one.
TEST_F(AlertStoreTest, RepeatsOfAnAlertCountedToTheLimitStayAtTheLimit) {
  fs::create_directories(data_dir_);
  const Time start = base::LocalDate(2026, 3, 1, 2, 0, 7);
  testutil::WriteFile(FilePath(), R"([{"id":"a1","title":"备份失败","source":"erp",)"
                                  R"("occurrences":9223372036854775807,"lastSeenAt":")" +
                                      start.FormatRFC3339() + "\"}]");
  ClientAlert again =
      Store().Raise(start + minutes(1), "warning", "backup", "备份失败", "m", "erp");
  EXPECT_EQ(again.ID, "a1");
  EXPECT_EQ(again.Occurrences, std::numeric_limits<int64_t>::max());
  auto alerts = Store().List("", 0);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Occurrences, std::numeric_limits<int64_t>::max());
}

TEST_F(AlertStoreTest, AcknowledgedRepeatStaysAcknowledged) {
  AlertStore store = Store();
  ClientAlert a =
      store.Raise(T0(), "critical", "guard", "勒索软件威胁检测", "m", "ransomware_threat");
  ASSERT_FALSE(store.Acknowledge("  " + a.ID + " "));
  store.Raise(T0() + minutes(5), "critical", "guard", "勒索软件威胁检测", "m2",
              "ransomware_threat");
  auto alerts = store.List("all", 10);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_TRUE(alerts[0].Acknowledged);
  EXPECT_EQ(alerts[0].Occurrences, 2);
  EXPECT_EQ(store.UnacknowledgedCount(), 0);
}

TEST_F(AlertStoreTest, KeepsTheNewest300) {
  AlertStore store = Store();
  for (int i = 0; i < 301; ++i) {
    store.Raise(T0() + seconds(i), "info", "system", "t" + std::to_string(i), "m", "");
  }
  auto alerts = store.List("", 300);
  ASSERT_EQ(alerts.size(), 300u);
  EXPECT_EQ(alerts.front().Title, "t300");
  EXPECT_EQ(alerts.back().Title, "t1") << "the oldest dropped off";
  EXPECT_EQ(store.UnacknowledgedCount(), 300);
}

TEST_F(AlertStoreTest, TextsAreCutOnCharacterBoundaries) {
  struct Case {
    std::string title;
    std::string stored;
  } cases[] = {
      {std::string(120, 'a'), std::string(120, 'a')},
      {std::string(121, 'a'), std::string(120, 'a') + "…"},
      // 1 + 40 * 3 bytes: byte 120 falls inside the last character, which is left out whole.
      {"a" + Repeat("告", 40), "a" + Repeat("告", 39) + "…"},
  };
  AlertStore store = Store();
  int n = 0;
  for (const auto& c : cases) {
    ClientAlert a = store.Raise(T0(), "info", "system", c.title, std::string(1001, 'm'),
                                "  " + Repeat("源", 70));
    EXPECT_EQ(a.Title, c.stored) << n++;
    EXPECT_EQ(a.Message, std::string(1000, 'm') + "…");
    EXPECT_EQ(a.Source, Repeat("源", 66) + "…") << "210 bytes cut to 198";
  }
  auto parsed = nlohmann::json::parse(FileText(), nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << "the file stays valid JSON";
}

TEST_F(AlertStoreTest, ListFiltersAndLimits) {
  AlertStore store = Store();
  const char* severities[] = {"critical", "warning", "info", "warning", "error"};
  for (int i = 0; i < 5; ++i) {
    store.Raise(T0() + seconds(i), severities[i], "backup", "t" + std::to_string(i), "m", "");
  }
  EXPECT_THAT(Titles(store.List("Warning", 0)), ElementsAre("t3", "t1"));
  EXPECT_THAT(Titles(store.List("  ALL ", 0)), ElementsAre("t4", "t3", "t2", "t1", "t0"));
  EXPECT_THAT(Titles(store.List("info", 0)), ElementsAre("t4", "t2")) << "error became info";
  EXPECT_THAT(Titles(store.List("", 2)), ElementsAre("t4", "t3"));
  for (int i = 5; i < 150; ++i) {
    store.Raise(T0() + seconds(i), "info", "backup", "t" + std::to_string(i), "m", "");
  }
  EXPECT_EQ(store.List("", 0).size(), 100u);
  EXPECT_EQ(store.List("", 500).size(), 100u);
  EXPECT_EQ(store.List("", -1).size(), 100u);
  EXPECT_EQ(store.List("", 300).size(), 150u);

  AlertCenterSummary s = store.Summary(2);
  EXPECT_EQ(s.Total, 2);
  EXPECT_EQ(s.Info, 2);
  EXPECT_EQ(s.Unacknowledged, 2);
  EXPECT_EQ(s.Critical + s.Warning, 0);
  EXPECT_THAT(ToJSON(s).dump(),
              ::testing::StartsWith(R"({"total":2,"unacknowledged":2,"critical":0,"warning":0,)"
                                    R"("info":2,"alerts":[{"id":"alert-)"));
}

TEST(TopAlertIssueTest, PicksTheFirstOpenCriticalThenWarning) {
  auto alert = [](const char* title, const char* severity, bool ack, int64_t occurrences) {
    ClientAlert a;
    a.Title = title;
    a.Severity = severity;
    a.Acknowledged = ack;
    a.Occurrences = occurrences;
    return a;
  };
  struct Case {
    std::vector<ClientAlert> alerts;
    std::string want;
  } cases[] = {
      {{alert("C", "critical", true, 1), alert("W", "warning", false, 1)}, "W，请优先处理"},
      {{alert("C3", "critical", false, 1), alert("C2", "critical", false, 1)}, "C3，请优先处理"},
      {{alert("F", "critical", false, 3)}, "F（已出现 3 次），请优先处理"},
      {{alert("I", "info", false, 1), alert("C", "critical", true, 1)},
       "当前没有未处理的严重告警。"},
      {{}, "暂无告警，备份与恢复演练运行正常。"},
  };
  for (const auto& c : cases) EXPECT_EQ(topAlertIssue(c.alerts), c.want);
}

TEST_F(AlertStoreTest, Acknowledgements) {
  AlertStore store = Store();
  EXPECT_EQ(store.Acknowledge("   ").message(), "告警编号不能为空");
  EXPECT_EQ(store.Acknowledge("alert-x").message(), "未找到该告警");
  EXPECT_FALSE(fs::exists(FilePath())) << "nothing written";

  ASSERT_FALSE(store.AcknowledgeAll());
  EXPECT_EQ(FileText(), "null\n") << "an empty list";
  EXPECT_TRUE(store.List("", 0).empty());

  ClientAlert a = store.Raise(T0(), "critical", "backup", "a", "m", "");
  store.Raise(T0() + seconds(1), "warning", "backup", "b", "m", "");
  const std::string before = FileText();
  EXPECT_EQ(store.Acknowledge("alert-none").message(), "未找到该告警");
  EXPECT_EQ(FileText(), before);
  ASSERT_FALSE(store.Acknowledge(a.ID));
  EXPECT_EQ(store.UnacknowledgedCount(), 1);
  ASSERT_FALSE(store.AcknowledgeAll());
  EXPECT_EQ(store.UnacknowledgedCount(), 0);
  EXPECT_EQ(store.Summary(300).TopIssue, "当前没有未处理的严重告警。");
}

TEST_F(AlertStoreTest, CorruptFileIsKeptAside) {
  fs::create_directories(data_dir_);
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  for (const std::string& bad : {std::string("[{\"id\": "), std::string("{\"id\": \"x\"}"),
                                 std::string("[{\"occurrences\": \"two\"}]"), deep}) {
    testutil::WriteFile(FilePath(), bad);
    EXPECT_EQ(Store().UnacknowledgedCount(), 0) << bad.substr(0, 40);
  }
  Store().Raise(T0(), "info", "system", "new", "m", "");
  EXPECT_THAT(Titles(Store().List("", 0)), ElementsAre("new"));
  std::set<std::string> kept;
  for (const auto& e : fs::directory_iterator(data_dir_)) {
    std::string name = e.path().filename().string();
    if (name.find(".broken-") != std::string::npos) kept.insert(testutil::ReadFile(e.path()));
  }
  EXPECT_EQ(kept, (std::set<std::string>{"[{\"id\": ", "{\"id\": \"x\"}",
                                         "[{\"occurrences\": \"two\"}]", deep}));
  // A file written by hand with null and unknown keys still reads.
  testutil::WriteFile(FilePath(), R"([{"id":"a1","title":"t","extra":1,"source":null}, null])");
  auto alerts = Store().List("", 0);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].ID, "a1");
}

// The desktop process and the service raise alerts at the same time: none is lost.
TEST_F(AlertStoreTest, TwoProcessesRaisingAtOnceKeepEveryAlert) {
  constexpr int kEach = 25;
  std::vector<pid_t> pids;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::mutex mu;
      AlertStore store(data_dir_, mu);
      for (int i = 0; i < kEach; ++i) {
        store.Raise(T0() + seconds(i), "critical", "backup", "备份失败", "m",
                    "p" + std::to_string(p) + "-" + std::to_string(i));
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto alerts = Store().List("", 300);
  std::set<std::string> sources;
  for (const auto& a : alerts) sources.insert(a.Source);
  EXPECT_EQ(sources.size(), 2u * kEach);
  EXPECT_EQ(alerts.size(), 2u * kEach);
}

TEST(AlertStoreBlankDirTest, NothingIsStoredWithoutADataDirectory) {
  std::mutex mu;
  AlertStore store("  ", mu);
  EXPECT_EQ(store.alertCenterPath(), "");
  ClientAlert a = store.Raise(T0(), "warning", "backup", "t", "m", "s");
  EXPECT_EQ(a.Title, "t") << "the entry is returned all the same";
  EXPECT_TRUE(store.List("", 0).empty());
  EXPECT_EQ(store.UnacknowledgedCount(), 0);
  EXPECT_EQ(store.Acknowledge(a.ID).message(), "未找到该告警");
  EXPECT_EQ(store.AcknowledgeAll().message(), "数据目录未配置，无法保存告警");
}

}  // namespace
}  // namespace brennix::app
