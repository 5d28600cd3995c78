/*
 * Exercises the guard at three levels: the free path and message helpers, the cycle's analysis and
 * scan called directly, and a started monitor fed by real file changes. A friend class opens the
 * private steps, and the fixture supplies a temporary folder, a fake clock and a list that
 * collects callback calls. With the clock standing still, tests move time by hand to land on
 * either side of the 60-second, 5-minute and 30-minute limits. Tests that call Start wait for a
 * change to be recorded before they analyse or assert, since notifications arrive on other
 * threads.
 */
#include "internal/guard/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "internal/base/strings.h"
#include "internal/testutil/testutil.h"

namespace brennix::guard {

using testutil::Eventually;

// Drives the cycle's steps directly and looks at the recorded changes.
class MonitorPeer {
 public:
  static void RunCycle(Monitor& m) { m.runCycle(); }
  static void Analyze(Monitor& m) { m.analyzeEvents(); }
  static void Scan(Monitor& m) { m.scanFiles(); }
  // Puts a change straight into the history, past the watcher and the exclusion of directories, so
  // bursts can use paths such as "/d/x" that do not exist on disk.
  static void Record(Monitor& m, const std::string& path, std::string_view op) {
    m.recordEvent(path, op);
  }
  // Copies the history under the lock; callers can then loop over it while the event task of a
  // started monitor keeps adding to it.
  static std::vector<Event> Events(Monitor& m) {
    std::lock_guard lock(m.mu);
    return {m.events.begin(), m.events.end()};
  }
  static size_t SeenKeys(Monitor& m) {
    std::lock_guard lock(m.mu);
    return m.seenAlerts.size();
  }
  // Takes the lock itself, because raiseAlertFor changes the alert list and the seen keys, which
  // mu guards. This path never calls the threat callback, as raiseAlertFor passes trigger as
  // false.
  static void Raise(Monitor& m, const std::string& path, std::string_view level,
                    const std::string& message) {
    std::lock_guard lock(m.mu);
    m.raiseAlertFor(path, level, message);
  }
};

namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;
using testutil::TempDir;

// A fixed starting instant keeps ages and serialised times the same on every run.
const base::Time kStart = base::Time::FromUnix(1'700'000'000);

// Bytes with a fixed seed: the standard defines mt19937's sequence, so a given size and seed yield
// the same content everywhere, and a content check cannot pass on one run and fail on the next.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// Counts alerts of one level whose message contains the text anywhere. A short text therefore
// gathers several kinds: "文件头异常" also matches "实时检测: 数据库文件头异常". Give the full wording and path
// when one finding is meant.
int Count(const std::vector<Alert>& alerts, std::string_view level, std::string_view text) {
  int n = 0;
  for (const auto& a : alerts) {
    if (a.Level == level && base::Contains(a.Message, text)) ++n;
  }
  return n;
}

// Shared setup for tests that need a monitor. Monitors are locals of the test bodies, so they are
// destroyed, tasks included, before the folder, clock and list they refer to.
class MonitorTest : public testing::Test {
 protected:
  // An empty list stands in for the registered extensions, so what is installed on the machine
  // does not influence which extensions count as uncommon. The source is set outside the monitor,
  // hence the reset in TearDown.
  void SetUp() override {
    setRegisteredExtsSource(
        [] { return base::Result<std::vector<std::string>>(std::vector<std::string>{}); });
  }
  void TearDown() override { setRegisteredExtsSource(nullptr); }

  // A monitor on the fake clock whose cycle only runs when a test asks for it.
  std::unique_ptr<Monitor> Make(RuleConfig rules, std::vector<std::string> excluded = {}) {
    Options o;
    o.clock = &clock_;
    // Real-time checks run without the usual half-second wait, and a day between cycles keeps the
    // cycle task from adding alerts to those a test counts.
    o.settle_wait = base::Duration(0);
    o.cycle_interval = std::chrono::hours(24);
    o.excluded_dirs = std::move(excluded);
    auto m = New({dir_.str()}, rules, std::move(o));
    // Runs with the monitor's lock held, so it may do no more than store the alert; calling
    // GetAlerts or GetStatus from here would lock the same mutex again.
    m->SetOnThreat([this](const Alert& a) { threats_.push_back(a); });
    return m;
  }

  // A path below the test's folder written as the system writes it (`\` on Windows), as the
  // monitor reports it.
  std::string Path(const std::string& rel) const {
    auto p = dir_ / rel;
    return testutil::PathText(p.make_preferred());
  }

  // Creates missing parent folders first and returns the path in the monitor's own spelling, so
  // the result can be compared with event paths and alert texts directly.
  std::string Write(const std::string& rel, const std::string& data) {
    auto p = dir_ / rel;
    fs::create_directories(p.parent_path());
    testutil::WriteFile(p, data);
    return Path(rel);
  }

  // Waits until the monitor recorded a change of path with operation op.
  bool Recorded(Monitor& m, const std::string& path, std::string_view op) {
    // Polls, since a notification arrives some time after the file operation. Path and operation
    // must both match exactly: a create of the same file does not satisfy a wait for its write.
    // Call it before the clock moves past the event window, after which an analysis drops the
    // event.
    return Eventually([&] {
      for (const auto& e : MonitorPeer::Events(m)) {
        if (e.Path == path && e.Operation == op) return true;
      }
      return false;
    });
  }

  TempDir dir_;
  // The monitor keeps a reference to this clock, so advancing it here changes the age of its
  // events and alerts at once.
  base::FakeClock clock_{kStart};
  std::vector<Alert> threats_;
};

TEST(GuardHelpersTest, AlertReasonKeepsTheKindOfFinding) {
  // The cut is at the last ": ", not the first; otherwise just "实时检测" would remain and different
  // real-time findings would share one reason.
  EXPECT_EQ(alertReason("实时检测: 不常见的文件扩展名 (.a1b2c3d): /d/x.a1b2c3d"),
            "实时检测: 不常见的文件扩展名 (.a1b2c3d)");
  EXPECT_EQ(alertReason("文件头异常 (可能被加密): /d/x.doc"), "文件头异常 (可能被加密)");
  // The drive's colon has no space after it and is no separator, but the ": " within the file name
  // is, so the first part of the path stays in the reason.
  EXPECT_EQ(alertReason("检测到勒索软件扩展名: C:\\a: b.locked"), "检测到勒索软件扩展名: C:\\a");
  EXPECT_EQ(alertReason("no separator"), "no separator");
}

TEST(GuardHelpersTest, WhitelistRules) {
  // Covers untidy input: a blank rule that must match nothing, spaces around an extension, upper
  // case, and a trailing slash.
  const std::vector<std::string> rules = {"  ", R"(D:\Data\Tmp)", " .BIN ", ".env", "/srv/keep/"};
  EXPECT_TRUE(whitelisted(rules, R"(d:\data\tmp\x.doc)"));
  EXPECT_TRUE(whitelisted(rules, R"(D:\Data\Tmp)"));
  // A path rule ends at a separator: Tmp covers Tmp itself and what lies below it, but not Tmp2,
  // although the text starts alike.
  EXPECT_FALSE(whitelisted(rules, R"(D:\Data\Tmp2\x.doc)"));
  EXPECT_TRUE(whitelisted(rules, "/any/where/file.bin"));
  EXPECT_TRUE(whitelisted(rules, "/any/where/.env"));  // a dotfile by its name
  // The path is resolved before it is compared: a/../b.doc becomes /srv/keep/b.doc, which is still
  // under the rule.
  EXPECT_TRUE(whitelisted(rules, "/srv/keep/a/../b.doc"));
  EXPECT_FALSE(whitelisted(rules, "/srv/keeper/b.doc"));
  EXPECT_FALSE(whitelisted({}, "/srv/keep/b.doc"));
  EXPECT_TRUE(whitelisted({R"(E:\)"}, R"(e:\any\x.doc)"));  // a whole drive
  EXPECT_EQ(cleanGuardPath(R"(C:\a\.\b\..\c\)"), "C:/a/c");
  // A ".." above the root is dropped, while one that leads a relative path has nothing to cancel
  // and is kept.
  EXPECT_EQ(cleanGuardPath("/../x//y"), "/x/y");
  EXPECT_EQ(cleanGuardPath("../x"), "../x");
}

TEST_F(MonitorTest, BurstsRaiseTriggeringAlertsAndTheCallbackRunsOncePerFiveMinutes) {
  auto m = Make({.RenameThreshold = 2,
                 .ExtChange = true,
                 .WriteStormMulitply = 4,
                 .WriteStormThreshold = 0,  // falls back to the multiplier
                 .DeleteThreshold = 3});
  for (int i = 0; i < 3; ++i) MonitorPeer::Record(*m, "/d/del" + std::to_string(i), "delete");
  // One rename stays below the threshold of 2 and raises nothing. The create on the next line
  // counts twice: with the three writes it makes the 4 in the write alert, and its suffix gives
  // the third alert.
  MonitorPeer::Record(*m, "/d/a", "rename");
  MonitorPeer::Record(*m, "/d/a.txt.locked", "create");
  for (int i = 0; i < 3; ++i) MonitorPeer::Record(*m, "/d/w" + std::to_string(i), "write");
  MonitorPeer::Analyze(*m);
  auto alerts = m->GetAlerts();
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[0].Message, "大量删除操作 (3 次/分钟)，可能为勒索软件行为");
  EXPECT_EQ(alerts[1].Message, "大量写入操作 (4 次/分钟)，可能为异常加密或覆盖行为");
  EXPECT_EQ(alerts[2].Message, "检测到勒索软件扩展名: /d/a.txt.locked");
  for (const auto& a : alerts) EXPECT_EQ(a.Level, "critical");
  // Three alerts in one analysis yield one callback, for the first of them; the others fall inside
  // its five minutes.
  ASSERT_EQ(threats_.size(), 1u);
  EXPECT_EQ(threats_[0].Message, alerts[0].Message);

  // The next cycle still sees the same minute: the alerts come again, the callback does not.
  clock_.Advance(seconds(30));
  MonitorPeer::Analyze(*m);
  EXPECT_EQ(m->GetAlerts().size(), 6u);
  EXPECT_EQ(threats_.size(), 1u);

  // Past the window the events are gone.
  clock_.Advance(seconds(31));
  MonitorPeer::Analyze(*m);
  EXPECT_EQ(m->GetAlerts().size(), 6u);
  EXPECT_TRUE(MonitorPeer::Events(*m).empty());

  // Five minutes after the last callback a new burst calls it again.
  clock_.Advance(minutes(4));
  MonitorPeer::Record(*m, "/d/r1", "rename");
  MonitorPeer::Record(*m, "/d/r2", "rename");
  MonitorPeer::Analyze(*m);
  ASSERT_EQ(threats_.size(), 2u);
  EXPECT_EQ(threats_[1].Message, "大量重命名操作 (2 次/分钟)，可能为勒索软件行为");
}

TEST_F(MonitorTest, ThresholdsOfZeroAndExtChangeOffRaiseNothing) {
  auto m = Make({.RenameThreshold = 0,
                 .ExtChange = false,
                 .WriteStormMulitply = 0,
                 .WriteStormThreshold = -1,
                 .DeleteThreshold = 0});
  for (int i = 0; i < 50; ++i) {
    MonitorPeer::Record(*m, "/d/x" + std::to_string(i) + ".locked", "delete");
    MonitorPeer::Record(*m, "/d/y" + std::to_string(i), "rename");
    MonitorPeer::Record(*m, "/d/z" + std::to_string(i), "create");
  }
  MonitorPeer::Analyze(*m);
  EXPECT_TRUE(m->GetAlerts().empty());
}

TEST_F(MonitorTest, HeldEventsStayBounded) {
  auto m = Make({});
  // Ten records more than the limit, all at the same instant, so the size bound alone, not age,
  // can shorten the history.
  for (size_t i = 0; i < Monitor::kMaxEvents + 10; ++i) MonitorPeer::Record(*m, "/d/f", "write");
  auto events = MonitorPeer::Events(*m);
  EXPECT_EQ(events.size(), Monitor::kMaxEvents);
}

TEST_F(MonitorTest, ScanFindsEncryptedFilesAndRaisesOneBatchAlertPerDirectory) {
  auto m = Make({.CheckFileHeader = true});
  // Three files whose extensions expect a signature, starting with bytes of no known type.
  Write("enc/a.doc", RandomBytes(100, 1).replace(0, 4, "XXXX"));
  Write("enc/b.xls", "garbage!");
  Write("enc/c.mdf", "garbage!");
  Write("enc/d.txt", "plain text");
  // Two findings in another directory (a bad signature, content that looks encrypted): no
  // batch alert there.
  Write("two/x.pdf", "nope!!!!");
  // 128 KiB of random bytes give the entropy check plenty of data. This and x.pdf make two
  // findings, one short of the three that raise a batch alert in enc.
  Write("two/big.csv", RandomBytes(1 << 17, 2));
  MonitorPeer::Scan(*m);
  auto alerts = m->GetAlerts();
  // Four bad headers: a.doc, b.xls and c.mdf in enc, x.pdf in two. The csv counts under entropy
  // instead, and the plain text file is no finding.
  EXPECT_EQ(Count(alerts, "critical", "文件头异常 (可能被加密): "), 4);
  EXPECT_EQ(Count(alerts, "critical", "文件熵值异常 (疑似被加密): " + Path("two/big.csv")), 1);
  EXPECT_EQ(Count(alerts, "critical", "目录内发现"), 1);
  EXPECT_EQ(Count(alerts, "critical",
                  "目录内发现 3 个文件异常（疑似批量加密）: " + Path("enc") + "，例如 " +
                      Path("enc/a.doc")),
            1);
  // Five single-file findings are recorded without calling back; the one call comes from the
  // directory's batch alert.
  ASSERT_EQ(threats_.size(), 1u);
  EXPECT_TRUE(base::Contains(threats_[0].Message, "目录内发现"));

  // Each scan counts the files again: per-file alerts stay quiet for 30 minutes, the batch
  // alert does not.
  clock_.Advance(seconds(30));
  MonitorPeer::Scan(*m);
  alerts = m->GetAlerts();
  EXPECT_EQ(Count(alerts, "critical", "文件头异常"), 4);
  EXPECT_EQ(Count(alerts, "critical", "目录内发现"), 2);
  EXPECT_EQ(threats_.size(), 1u);
  // 30 minutes and 30 seconds after the first scan, so the per-file keys have expired and the four
  // header alerts come again, making 8.
  clock_.Advance(minutes(30));
  MonitorPeer::Scan(*m);
  EXPECT_EQ(Count(m->GetAlerts(), "critical", "文件头异常"), 8);
}

TEST_F(MonitorTest, GenuineDatabaseBackupsAreNotFindings) {
  auto m = Make({.CheckFileHeader = true});
  std::string mtf = "TAPE" + std::string(1020, '\0');
  // Three backups in one folder on purpose: if they were taken for bad headers, they would reach
  // the batch limit and call the threat callback, which pauses backups.
  for (const char* name : {"full.bak", "diff.bak", "old.bak"})
    Write(std::string("sql/") + name, mtf);
  Write("sql/legacy.bak", std::string("MTF\x04", 4) + std::string(100, '\0'));
  // The explicit length matters: without it the string would end at the first zero byte and the
  // header would be two bytes long.
  Write("sql/data.mdf", std::string("\x01\x0F\x00\x00", 4) + std::string(100, '\0'));
  MonitorPeer::Scan(*m);
  EXPECT_TRUE(m->GetAlerts().empty());
  EXPECT_TRUE(threats_.empty());
}

TEST_F(MonitorTest, OwnFilesUnderExcludedDirectoriesRaiseNothing) {
  const std::string cache = (dir_ / "cache").string();
  auto m = Make({.ExtChange = true, .CheckFileHeader = true, .DeleteThreshold = 1},
                {cache + "/", (dir_ / "nowhere").string()});
  for (int i = 0; i < 3; ++i)
    Write("cache/db_" + std::to_string(i) + ".zip.enc", RandomBytes(300, i));
  Write("cache/part/x.bak", "not a backup");
  Write("cachet/y.enc", "outside the cache");  // a sibling whose name only starts alike
  // The monitor was never started, so there are no recorded changes and the alert below can only
  // come from the scan half of the cycle.
  MonitorPeer::RunCycle(*m);
  auto alerts = m->GetAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Message, "检测到勒索软件扩展名: " + Path("cachet/y.enc"));
  // The same files in a guarded directory of their own count like any other.
  Write("mine/z.enc", "x");
  MonitorPeer::Scan(*m);
  EXPECT_EQ(Count(m->GetAlerts(), "critical", Path("mine/z.enc")), 1);
}

TEST_F(MonitorTest, WhitelistExemptsContentChecksButNotRansomwareSuffixes) {
  auto m = Make({.CheckFileHeader = true});
  // One rule of each kind: a folder, and an extension that would otherwise be reported as
  // uncommon.
  m->SetWhitelist({(dir_ / "tmp").string(), ".a1b2c3d"});
  Write("tmp/a.doc", "garbage!");
  Write("tmp/b.doc", "garbage!");
  Write("tmp/c.doc", "garbage!");
  // Without the folder rule, tmp would give three bad headers, a batch alert and an entropy alert.
  // The ransomware suffix of e.locked is reported regardless.
  Write("tmp/d.txt", RandomBytes(1 << 17, 3));
  Write("tmp/e.locked", "x");
  Write("f.a1b2c3d", "x");
  MonitorPeer::Scan(*m);
  auto alerts = m->GetAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Message, "检测到勒索软件扩展名: " + Path("tmp/e.locked"));
}

TEST_F(MonitorTest, SkippedMetadataAndEmptyFilesAreNotLookedAt) {
  auto m = Make({.CheckFileHeader = true});
  Write("node_modules/a.locked", "x");
  // Directory names are compared without regard to case and at any depth.
  Write("src/Node_Modules/deep/b.locked", "x");
  Write(".git/objects/c.doc", "garbage!");
  Write("__MACOSX/d.doc", "garbage!");
  Write("._e.doc", "garbage!");
  // An empty file has no leading bytes to compare, so its .doc extension must not count as a bad
  // header.
  Write("empty.doc", "");
  MonitorPeer::Scan(*m);
  EXPECT_TRUE(m->GetAlerts().empty());
}

TEST_F(MonitorTest, NoticesAreAggregatedPerDirectoryAndDeduplicated) {
  auto m = Make({.CheckFileHeader = true});
  // The signature of the older Office format, which fits .doc but not .docx: a known type under
  // the wrong name is a notice, whereas unrecognised bytes are critical.
  const std::string ole = std::string("\xD0\xCF\x11\xE0", 4) + "rest";
  Write("docs/a.docx", ole);
  Write("docs/b.docx", ole);
  Write("docs/c.x9y8z7w", "x");
  Write("docs/d.q1w2e3r", "x");
  MonitorPeer::Scan(*m);
  auto alerts = m->GetAlerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].Level, "notice");
  EXPECT_EQ(alerts[0].Message, "文件扩展名与内容不一致：2 个文件（例如 .docx 实为 .doc: " +
                                   Path("docs/a.docx") + "）");
  EXPECT_EQ(alerts[1].Message,
            "不常见的文件扩展名：2 个文件（例如 " + Path("docs/c.x9y8z7w") + "）");
  EXPECT_TRUE(threats_.empty());

  // Silent at 29 minutes and raised again at exactly 30, so the window's end is exclusive and the
  // suppressed scan in between does not extend it. Two new notices bring the total to 4.
  clock_.Advance(minutes(29));
  MonitorPeer::Scan(*m);
  EXPECT_EQ(m->GetAlerts().size(), 2u);
  clock_.Advance(minutes(1));
  MonitorPeer::Scan(*m);
  EXPECT_EQ(m->GetAlerts().size(), 4u);
}

TEST_F(MonitorTest, AlertListKeepsTheNewestHundredAndKeysArePruned) {
  auto m = Make({});
  for (int i = 0; i < 5000; ++i) {
    MonitorPeer::Raise(*m, "/d/f" + std::to_string(i), "notice", "n: /d/f" + std::to_string(i));
  }
  auto alerts = m->GetAlerts();
  ASSERT_EQ(alerts.size(), 100u);
  EXPECT_EQ(alerts.front().Message, "n: /d/f4900");
  EXPECT_EQ(alerts.back().Message, "n: /d/f4999");
  // The 4096 mark starts pruning but is no hard limit: keys still inside the 30 minutes stay,
  // since dropping them would let their alerts repeat early.
  EXPECT_EQ(MonitorPeer::SeenKeys(*m), 5000u);  // all younger than 30 minutes
  clock_.Advance(minutes(30));
  MonitorPeer::Raise(*m, "/d/new", "notice", "n: /d/new");
  EXPECT_EQ(MonitorPeer::SeenKeys(*m), 1u);  // above 4096 the old keys go
}

TEST_F(MonitorTest, StatusFollowsTheLifecycleAndCriticalAlerts) {
  auto m = Make({.DeleteThreshold = 1});
  EXPECT_EQ(m->GetStatus(), "stopped");
  m->Start();
  EXPECT_EQ(m->GetStatus(), "safe");
  MonitorPeer::Record(*m, "/d/x", "delete");
  MonitorPeer::Analyze(*m);
  EXPECT_EQ(m->GetStatus(), "threat");
  // The alert is 4:59 old here and exactly 5:00 after the next step, where it no longer counts as
  // a threat.
  clock_.Advance(minutes(4) + seconds(59));
  EXPECT_EQ(m->GetStatus(), "threat");
  clock_.Advance(seconds(1));
  EXPECT_EQ(m->GetStatus(), "safe");
  m->Stop();
  EXPECT_EQ(m->GetStatus(), "stopped");
  m->Start();  // a stopped monitor stays stopped
  EXPECT_EQ(m->GetStatus(), "stopped");
  m->Stop();
}

TEST_F(MonitorTest, AlertSerialisesWithItsKeys) {
  // UTC() is what gives the "Z" suffix. The JSON library keeps object keys sorted by default, so
  // the dump can be compared as text.
  nlohmann::json j = Alert{"critical", "m", base::Time::FromUnix(1'700'000'000).UTC()};
  EXPECT_EQ(j.dump(), R"({"level":"critical","message":"m","time":"2023-11-14T22:13:20Z"})");
}

// Real change notifications from here on.

TEST_F(MonitorTest, RenameToARansomwareSuffixIsSeenInRealTimeInTheCycleAndInTheScan) {
  // Written before Start, so that the monitor sees just the rename, not the file's creation.
  const std::string before = Write("report.txt", "quarterly figures");
  auto m = Make({.RenameThreshold = 5, .ExtChange = true, .CheckFileHeader = true});
  m->Start();
  const std::string after = before + ".locked";
  fs::rename(before, after);
  // A rename shows up as two events: "rename" for the old path and "create" for the new one. The
  // suffix check depends on the second.
  ASSERT_TRUE(Recorded(*m, before, "rename"));
  ASSERT_TRUE(Recorded(*m, after, "create"));
  ASSERT_TRUE(Eventually([&] {
    return Count(m->GetAlerts(), "critical", "实时检测: 勒索软件扩展名文件被创建: " + after) == 1;
  }));
  EXPECT_TRUE(threats_.empty());  // real-time alerts never trigger

  MonitorPeer::RunCycle(*m);
  auto alerts = m->GetAlerts();
  // Two alerts with the same text: the analysis raises one from the create event and may call
  // back, the scan raises one for the file on disk and may not. The earlier real-time alert
  // suppresses neither.
  EXPECT_EQ(Count(alerts, "critical", "检测到勒索软件扩展名: " + after), 2);  // analysis + scan
  ASSERT_EQ(threats_.size(), 1u);
  EXPECT_EQ(threats_[0].Message, "检测到勒索软件扩展名: " + after);
  EXPECT_EQ(m->GetStatus(), "threat");

  // The next cycle repeats the analysis alert; the scan's per-file alert waits 30 minutes.
  clock_.Advance(seconds(30));
  MonitorPeer::RunCycle(*m);
  EXPECT_EQ(Count(m->GetAlerts(), "critical", "检测到勒索软件扩展名: " + after), 3);
  m->Stop();
}

TEST_F(MonitorTest, WriteStormAndMassDeletionOnRealFiles) {
  auto m = Make({.WriteStormThreshold = 10, .DeleteThreshold = 5});
  m->Start();
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) paths.push_back(Write("f" + std::to_string(i) + ".txt", "data"));
  // Waits for the writes before deleting, so that a quick removal cannot swallow them. Six files,
  // each created and written, give at least 12 events against a threshold of 10.
  for (const auto& p : paths) ASSERT_TRUE(Recorded(*m, p, "write"));
  for (const auto& p : paths) fs::remove(p);  // real-time checks find the files gone
  for (const auto& p : paths) ASSERT_TRUE(Recorded(*m, p, "delete"));
  MonitorPeer::Analyze(*m);
  auto alerts = m->GetAlerts();
  EXPECT_EQ(Count(alerts, "critical", "大量删除操作 (6 次/分钟)"), 1);
  // The number is left out of this text because the system may report several writes for one file;
  // deletions come once per file, so 6 is exact above.
  EXPECT_EQ(Count(alerts, "critical", "大量写入操作"), 1);
  EXPECT_EQ(Count(alerts, "critical", "实时检测"), 0);
  EXPECT_EQ(threats_.size(), 1u);
  m->Stop();
}

TEST_F(MonitorTest, ExtensionChangeAndContentChecksInRealTime) {
  auto m = Make({.CheckFileHeader = true});
  m->Start();
  // The content fits .doc, so the original name gives no finding. After the rename, the unusual
  // extension alone is reported, as a notice.
  const std::string doc = Write("plan.doc", std::string("\xD0\xCF\x11\xE0", 4) + "ok");
  const std::string renamed = Path("plan.a1b2c3d");
  fs::rename(doc, renamed);
  const std::string bad_db = Write("db.mdf", "garbage!");
  const std::string zipped = Write("old.xls", "PK\x03\x04zipped");
  const std::string noisy = Write("dump.sql", RandomBytes(1 << 17, 4));
  // The workers finish in no fixed order, so the test waits for four alerts and then looks for
  // each by its text.
  ASSERT_TRUE(Eventually([&] { return m->GetAlerts().size() >= 4; }));
  auto alerts = m->GetAlerts();
  EXPECT_EQ(Count(alerts, "notice", "实时检测: 不常见的文件扩展名 (.a1b2c3d): " + renamed), 1);
  EXPECT_EQ(Count(alerts, "critical", "实时检测: 数据库文件头异常: " + bad_db), 1);
  EXPECT_EQ(
      Count(alerts, "notice", "实时检测: 文件扩展名与实际格式不一致 (.xls 实为 .zip): " + zipped),
      1);
  EXPECT_EQ(Count(alerts, "critical", "实时检测: 文件熵值异常 (疑似加密): " + noisy), 1);
  EXPECT_TRUE(threats_.empty());
  m->Stop();
}

TEST_F(MonitorTest, NewDirectoriesAndTreesMovedInAreWatched) {
  TempDir outside;
  fs::create_directories(outside / "tree/inner");
  auto m = Make({});
  m->Start();
  fs::create_directory(dir_ / "sub");
  // Waiting at each level keeps the test from running ahead of the monitor, which has to start
  // watching a new directory before changes inside it can be seen.
  ASSERT_TRUE(Recorded(*m, Path("sub"), "create"));
  fs::create_directory(dir_ / "sub/deeper");
  ASSERT_TRUE(Recorded(*m, Path("sub/deeper"), "create"));
  const std::string deep = Write("sub/deeper/x.txt", "x");
  EXPECT_TRUE(Recorded(*m, deep, "write"));

  // The move announces "tree" alone; "inner" already exists and gets no event of its own, so its
  // changes are seen only if the whole tree below a new directory is taken up.
  fs::rename(outside / "tree", dir_ / "tree");
  ASSERT_TRUE(Recorded(*m, Path("tree"), "create"));
  const std::string inner = Write("tree/inner/y.txt", "y");
  EXPECT_TRUE(Recorded(*m, inner, "write"));

  // Skipped directories are not watched, even when created later.
  fs::create_directory(dir_ / "node_modules");
  Write("node_modules/z.txt", "z");
  // Written last as a fence: once its event is there, earlier changes have had their turn, so the
  // absence of node_modules means it was ignored and not merely late.
  const std::string marker = Write("marker.txt", "m");
  ASSERT_TRUE(Recorded(*m, marker, "write"));
  for (const auto& e : MonitorPeer::Events(*m)) {
    EXPECT_FALSE(base::Contains(e.Path, "node_modules")) << e.Path;
  }
  m->Stop();
}

TEST_F(MonitorTest, ChangesUnderAnExcludedDirectoryAreIgnored) {
  fs::create_directories(dir_ / "cache/parts");
  // With a deletion threshold of 1, the single removal in the cache would already raise an alert
  // if it were recorded.
  auto m = Make({.CheckFileHeader = true, .DeleteThreshold = 1}, {(dir_ / "cache").string()});
  m->Start();
  Write("cache/backup.zip.enc", RandomBytes(1000, 5));
  Write("cache/parts/p1.enc", "x");
  fs::remove(dir_ / "cache/backup.zip.enc");
  const std::string marker = Write("marker.txt", "m");
  ASSERT_TRUE(Recorded(*m, marker, "write"));
  for (const auto& e : MonitorPeer::Events(*m)) {
    EXPECT_FALSE(base::Contains(e.Path, Path("cache"))) << e.Path;
  }
  MonitorPeer::RunCycle(*m);
  EXPECT_TRUE(m->GetAlerts().empty());
  m->Stop();
}

// A guarded folder that lies inside an excluded one (a source on the drive a local target takes
// whole) is watched and scanned; an exclusion inside the guarded folder still holds.
TEST_F(MonitorTest, AGuardedFolderInsideAnExcludedOneIsWatched) {
  fs::create_directories(dir_ / "work/cache");
  Options o;
  o.clock = &clock_;
  o.settle_wait = base::Duration(0);
  o.cycle_interval = std::chrono::hours(24);
  // The first exclusion contains the guarded folder and must give way to it; the second lies
  // inside it and must hold.
  o.excluded_dirs = {dir_.str(), (dir_ / "work/cache").string()};
  auto m = New({(dir_ / "work").string()}, {}, std::move(o));
  m->Start();
  Write("work/cache/own.locked", "x");
  const std::string marker = Write("work/marker.txt", "m");
  ASSERT_TRUE(Recorded(*m, marker, "write"));
  for (const auto& e : MonitorPeer::Events(*m)) {
    EXPECT_FALSE(base::Contains(e.Path, Path("work/cache"))) << e.Path;
  }
  Write("work/x.locked", "x");
  MonitorPeer::Scan(*m);
  // The scan files it, and so may the watcher's own check of the write, whichever comes first:
  // every alert names that file, none the one in the excluded folder.
  const std::string locked = Path("work/x.locked");
  auto alerts = m->GetAlerts();
  ASSERT_FALSE(alerts.empty());
  for (const auto& a : alerts) {
    EXPECT_TRUE(a.Message == "检测到勒索软件扩展名: " + locked ||
                a.Message == "实时检测: 勒索软件扩展名文件被创建: " + locked)
        << a.Message;
  }
  m->Stop();
}

TEST_F(MonitorTest, TheCycleRunsOnItsOwnAndWithoutAWatcher) {
  Write("x.locked", "x");
  Options o;
  // The cycle waits in real time, 10 milliseconds, while the clock for alert ages stands still.
  // Repeated scans thus stay within the 30-minute window and the count remains 1, however many
  // cycles run.
  o.clock = &clock_;
  o.cycle_interval = std::chrono::milliseconds(10);
  // Neither a watcher that cannot be created nor a missing guarded directory may stop the cycle
  // from scanning the rest.
  o.new_watcher = [] {
    return base::Result<std::unique_ptr<platform::ChangeWatcher>>(base::Fail("no watcher"));
  };
  auto m = New({dir_.str(), (dir_ / "missing").string()}, {}, std::move(o));
  m->Start();
  EXPECT_TRUE(Eventually([&] { return Count(m->GetAlerts(), "critical", "x.locked") == 1; }));
  m->Stop();
}

TEST_F(MonitorTest, StopJoinsEveryTaskWhileChangesKeepComing) {
  auto m = Make({.WriteStormThreshold = 1});
  m->Start();
  std::atomic<bool> stop{false};
  // Keep assertions that return early out of the stretch up to join(): destroying a thread that is
  // still joinable ends the whole test program.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) Write("churn" + std::to_string(i % 50) + ".txt", "data");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Called while files are still being written, so Stop has to finish with notifications and
  // checks under way; the writer is told to end only afterwards.
  m->Stop();
  stop = true;
  writer.join();
  EXPECT_EQ(m->GetStatus(), "stopped");
}

}  // namespace
}  // namespace brennix::guard
