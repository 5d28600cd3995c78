// Manual runs from the page and the pushed events, through the real engine with directory
// sources and a local target.
#include <gmock/gmock.h>

#include <cmath>
#include <filesystem>

#include "internal/base/error_cause.h"
#include "internal/desktop/desktop_test_util.h"

namespace brennix::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Events = std::vector<shell::TestShell::Event>;

// Tests call Configure, then Start, then page calls. Items are written as config text before the
// App is built, so a test sets up its sources before Start.
class ManualBackupTest : public DesktopTest {
 protected:
  // The items text must already be indented to sit under the items key; "    []\n" gives an empty
  // list. With retry_count 0 a failing source is not retried, and encryption is off.
  void Configure(const std::string& items) {
    fs::create_directories(dir_ / "target");
    WriteConfig(
        "app:\n  data_dir: data\nbackup:\n  cache_dir: cache\n  encrypt: false\n  retry_count: 0\n"
        "storage:\n  mode: self\n  targets:\n    - {type: local, path: " +
        (dir_ / "target").string() + "}\nsource:\n  items:\n" + items);
  }
  // With make false the config still names the folder but nothing creates it, so the source fails
  // when the run reaches it, not at Start.
  std::string Item(const std::string& name, bool make = true) {
    if (make) fs::create_directories(dir_ / name);
    if (make) testutil::WriteFile(dir_ / name / "a.txt", "contents of " + name);
    return "    - {type: file, name: " + name + ", paths: [" + (dir_ / name).string() + "]}\n";
  }
  // Build must succeed before ui_ is used, hence the early return. Events land in shell_ once
  // startup has been given it.
  bool Start() {
    if (!Build()) return false;
    ui_->startup(&shell_);
    return true;
  }
  // The status events so far.
  std::vector<shell::Json> Statuses() {
    std::vector<shell::Json> out;
    for (const auto& e : shell_.Events()) {
      if (e.Name == "backup:status") out.push_back(e.Payload);
    }
    return out;
  }
  // Waits for the n-th status event with a "runs" key (the final one of a manual run).
  shell::Json WaitFinal(size_t n = 1) {
    // Stays null if the wait times out, which also records a test failure.
    shell::Json last;
    EXPECT_TRUE(shell_.WaitForEvents(
        [&](const Events& events) {
          // The predicate scans the whole event list on each call, so the count restarts at 0. It
          // covers the shell's whole life: a test's second manual run needs n = 2, not 1.
          size_t seen = 0;
          for (const auto& e : events) {
            if (e.Name == "backup:status" && e.Payload.contains("runs") && ++seen == n) {
              last = e.Payload;
              return true;
            }
          }
          return false;
        },
        60s));
    return last;
  }

  shell::TestShell shell_;
};

// GetLastBackupRuns gives null until a manual run has finished and a list afterwards, so an empty
// list still tells the page that a run took place.
TEST_F(ManualBackupTest, NoSourcesRunsEmptyAndTheLastRunsGoFromNullToEmpty) {
  Configure("    []\n");
  ASSERT_TRUE(Start());
  EXPECT_EQ(shell::DumpJSON(*Call("GetLastBackupRuns")), "null");
  EXPECT_EQ(*Call("BackupNow"), "全量备份已启动");
  auto final_event = WaitFinal();
  // With no runs, all_skipped starts out false, so the result is "done" and not "skipped".
  EXPECT_EQ(shell::DumpJSON(final_event),
            R"({"status":"done","message":"全量备份完成","runs":[]})");
  auto statuses = Statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(shell::DumpJSON(statuses[0]), R"({"status":"running","message":"全量备份进行中..."})");
  // Needs no further wait: runManualBackup stores the views before it emits the final event.
  EXPECT_EQ(shell::DumpJSON(*Call("GetLastBackupRuns")), "[]");
}

TEST_F(ManualBackupTest, OneFailureMakesTheRunAnErrorWithBothViews) {
  // The good source comes first, so the search for a failure has to pass over its empty error to
  // reach the second view.
  Configure(Item("docs") + Item("missing", false));
  ASSERT_TRUE(Start());
  EXPECT_EQ(*Call("BackupNow"), "全量备份已启动");
  auto final_event = WaitFinal();
  ASSERT_EQ(final_event["runs"].size(), 2u);
  const auto& ok = final_event["runs"][0];
  const auto& bad = final_event["runs"][1];
  EXPECT_EQ(final_event["status"], "error");
  // The status bar and the view name the missing folder, not the chain of what failed.
  const std::string cause(base::ErrorCauseText(base::ErrorCause::kSourceMissing));
  EXPECT_EQ(final_event["message"], "备份失败: " + cause);
  EXPECT_EQ(bad["error"], cause);
  EXPECT_EQ(bad["status"], "failed");

  // Every key of a view, in order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : ok.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "sourceName", "sourceType", "backupType", "status", "skipReason", "error",
                      "duration", "fileCopies", "totalSize", "skippedFiles", "skippedReason",
                      "skippedSamples", "storageTypes", "startedAt", "completedAt"}));
  EXPECT_EQ(ok["sourceName"], "docs");
  EXPECT_EQ(ok["sourceType"], "file");
  EXPECT_EQ(ok["backupType"], "full");
  EXPECT_EQ(ok["status"], "success");
  EXPECT_EQ(ok["fileCopies"], 1);
  EXPECT_EQ(ok["storageTypes"], shell::Json::parse(R"(["local"])"));
  EXPECT_EQ(ok["skippedSamples"], shell::Json::array());
  // The space matters: "1.0 KB" does not end with " B", so this also checks that the size stayed
  // under 1024 bytes.
  EXPECT_THAT(ok["totalSize"].get<std::string>(), ::testing::EndsWith(" B"));
  EXPECT_THAT(ok["startedAt"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(*Call("GetLastBackupRuns"), final_event["runs"]);

  // The engine's progress reached the page as it came.
  bool progressed = false;
  for (const auto& e : shell_.Events()) progressed |= e.Name == "backup:progress";
  EXPECT_TRUE(progressed);
}

TEST_F(ManualBackupTest, PausedRunsAreSkipped) {
  Configure(Item("docs") + Item("logs"));
  ASSERT_TRUE(Start());
  // The next lines read the events without waiting, so the paused event must have arrived by the
  // time Pause returns.
  ui_->Backend().Pause();
  // The pause reaches the page as a status event of its own.
  ASSERT_FALSE(Statuses().empty());
  EXPECT_EQ(shell::DumpJSON(Statuses()[0]), R"({"status":"paused","message":"备份已暂停"})");
  const std::string reason = "检测到安全风险，备份已暂停。请先确认文件安全后再恢复备份。";
  EXPECT_EQ(*Call("BackupNow"), "全量备份已启动");
  auto full = WaitFinal(1);
  EXPECT_EQ(full["status"], "skipped");
  // A full run that is skipped shows the first non-empty skip reason; an incremental one, below,
  // shows its fixed text instead.
  EXPECT_EQ(full["message"], reason);
  EXPECT_EQ(full["runs"].size(), 2u);

  EXPECT_EQ(*Call("BackupIncremental"), "增量备份已启动");
  auto incremental = WaitFinal(2);
  EXPECT_EQ(incremental["status"], "skipped");
  EXPECT_EQ(incremental["message"], "增量备份已跳过");
  auto statuses = Statuses();
  // Index 3 follows from the order: paused, running and skipped for the full run, then running for
  // the incremental one.
  EXPECT_EQ(shell::DumpJSON(statuses[3]), R"({"status":"running","message":"增量备份进行中..."})");
}

TEST_F(ManualBackupTest, QueuedRunsReportStatusWithoutRuns) {
  Configure(Item("docs") + Item("logs"));
  ASSERT_TRUE(Start());
  // This goes to the backend directly, past App::BackupNow and runManualBackup. The events come
  // through onBackupStatus with two keys, and the last runs are never stored, so they stay null.
  ui_->Backend().BackupNow();  // the tray's backup
  ASSERT_TRUE(shell_.WaitForEvents(
      [](const Events& events) {
        // WaitFinal would time out here because no event has "runs", so the wait counts statuses
        // other than "running", one for each of the two sources.
        int finals = 0;
        for (const auto& e : events)
          finals += e.Name == "backup:status" && e.Payload["status"] != "running";
        return finals == 2;
      },
      60s));
  auto statuses = Statuses();
  ASSERT_EQ(statuses.size(), 4u);
  // Even positions are "running" and odd ones "done", which holds only if one source finishes
  // before the next starts.
  for (size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i].size(), 2u) << statuses[i];
    EXPECT_EQ(statuses[i]["status"], i % 2 == 0 ? "running" : "done") << statuses[i];
  }
  EXPECT_EQ(shell::DumpJSON(*Call("GetLastBackupRuns")), "null");
}

TEST_F(ManualBackupTest, ProgressAndUpdatePayloads) {
  // With no sources and no run started, the three events checked by index below are exactly those
  // the test triggers.
  Configure("    []\n");
  ASSERT_TRUE(Start());
  backup::ProgressInfo p;
  p.Phase = "upload";
  p.FileName = "db.zip";
  p.Current = 1;
  p.Total = 2;
  // The fraction is cut off, not rounded: 99.9 must arrive as 99, so the page does not show 100
  // early.
  p.Percentage = 99.9;
  // Set to show that it is left out of the payload; bytesDone appears as 0 because the test does
  // not set it.
  p.BytesTotal = 1000;
  AppTestPeer::Progress(*ui_, p);
  p.Percentage = std::nan("");  // a report over nothing
  AppTestPeer::Progress(*ui_, p);

  updater::ReleaseInfo r;
  r.Version = "1.0.62";
  r.Changelog = "修复";
  r.ReleaseNotes = "ignored";
  // The notice copies ForceUpdate, a separate field, so the payload still says forceUpdate false.
  r.Force = true;
  r.FileSize = 1234;
  AppTestPeer::UpdateAvailable(*ui_, r);

  auto events = shell_.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Name, "backup:progress");
  EXPECT_EQ(shell::DumpJSON(events[0].Payload),
            R"({"phase":"upload","fileName":"db.zip","current":1,"total":2,"percentage":99,)"
            R"("bytesDone":0})");
  EXPECT_EQ(events[1].Payload["percentage"], 0);
  EXPECT_EQ(events[2].Name, "update:available");
  EXPECT_EQ(shell::DumpJSON(events[2].Payload),
            R"({"hasUpdate":true,"version":"1.0.62","changelog":"修复","forceUpdate":false,)"
            R"("fileSize":1234})");
  // The window came forward before the event.
  auto window = shell_.Window();
  EXPECT_TRUE(window.Visible);
  // Guards the range built on the next line, which reads the first three operations; later ones
  // are allowed.
  ASSERT_GE(window.Operations.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(window.Operations.begin(), window.Operations.begin() + 3),
            (std::vector<std::string>{"unminimise", "show", "on-top"}));
}

TEST(FormatTest, DurationsAndSizes) {
  // Zero and negative durations give a dash. Seconds run up to 60000 ms, where minutes begin:
  // 90000 / 60000 gives 1.5.
  const std::pair<int64_t, const char*> durations[] = {
      {0, "-"},         {-5, "-"},           {59900, "59.9 秒"},
      {1500, "1.5 秒"}, {60000, "1.0 分钟"}, {90000, "1.5 分钟"}};
  for (const auto& [ms, text] : durations) EXPECT_EQ(formatDurationMS(ms), text) << ms;
  // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in KB
  // and 1023.999 rounds to 1024.0. Negative sizes are printed as plain bytes.
  const std::pair<int64_t, const char*> sizes[] = {{0, "0 B"},
                                                   {-3, "-3 B"},
                                                   {1023, "1023 B"},
                                                   {1024, "1.0 KB"},
                                                   {1048575, "1024.0 KB"},
                                                   {1572864, "1.5 MB"},
                                                   {1073741824, "1.0 GB"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(fmtSize(n), text) << n;
}

}  // namespace
}  // namespace brennix::desktop
