// The run history: the record made of an engine result, the file kept at 500 entries, an
// unreadable file set aside, the queued run's record, and two processes recording at once.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/app/app_test_util.h"
#include "internal/base/sleep.h"

namespace brennix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the app on a fake clock fixed at noon on 16 December 2026, with one local target and the
// history file under data. hooks_ takes plain pointers to the clock and sleeper, so the fixture
// must own both for as long as an app uses them.
class RunHistoryTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The time zone has to be set first: LocalDate uses local time, and the tests expect this
    // instant to be written as 12:00:00Z.
    clock_ = std::make_unique<base::FakeClock>(base::LocalDate(2026, 12, 16, 12, 0, 0));
    sleeper_ = std::make_unique<base::FakeSleeper>(*clock_);
    hooks_.clock = clock_.get();
    hooks_.sleeper = sleeper_.get();
    fs::create_directories(dir_ / "target");
    WriteConfig(Head() + "  targets:\n    - {type: local, path: " + (dir_ / "target").string() +
                "}\n");
  }

  fs::path HistoryFile() const { return dir_ / "data" / "backup-runs.json"; }

  // Leaves times, error and storage results unset, so the record made from it has duration 0 and
  // no optional keys.
  static backup::BackupResult Result(const std::string& name, const std::string& status) {
    backup::BackupResult r;
    r.SourceName = name;
    r.Type = "full";
    r.Status = status;
    return r;
  }

  // Declared before sleeper_, which refers to it, because members are destroyed in reverse order.
  std::unique_ptr<base::FakeClock> clock_;
  std::unique_ptr<base::FakeSleeper> sleeper_;
};

TEST(RunRecordTest, FieldsOfTheEngineResult) {
  backup::BackupResult r;
  r.SourceName = "sales";
  r.Type = "incremental";
  r.Status = "failed";
  r.TotalBytes = 1234;
  r.SkippedFiles = 2;
  r.Files.resize(3);
  // A repeated type and an empty one, to show that both are dropped and the order is kept.
  for (const char* t : {"cos", "", "cos", "s3"}) {
    backup::BackupStorageResult s;
    s.StorageType = t;
    r.StorageResults.push_back(s);
  }
  r.Error = "  upload failed  ";
  r.StartedAt = base::Time::FromUnixNano(1'000'000'000'000'000'000);
  // 2500.999 ms, so rounding up instead of cutting would show as 2501.
  r.CompletedAt = r.StartedAt + 2500999us;
  // This instant is 22:13:20 UTC on 14 November; at +08:00 it falls on the next day, so the
  // expected text shows that the offset was kept.
  const auto rec = NewBackupRunRecord(r, "auto", base::Time::FromUnix(1700000000).In(8 * 3600));
  // Comparing the whole dump also fixes the order of the keys.
  EXPECT_EQ(
      ToJSON(rec).dump(),
      R"({"time":"2023-11-15T06:13:20+08:00","sourceName":"sales","backupType":"incremental",)"
      R"("status":"failed","trigger":"auto","fileCopies":3,"totalBytes":1234,)"
      R"("skippedFiles":2,"storageTypes":["cos","s3"],"error":"upload failed",)"
      R"("durationMs":2500})");

  // Empty lists and texts are left out; unset times give 0.
  backup::BackupResult bare;
  bare.StartedAt = r.StartedAt;
  const auto plain = ToJSON(NewBackupRunRecord(bare, "manual", base::Time::FromUnix(0).UTC()));
  EXPECT_FALSE(plain.contains("storageTypes"));
  EXPECT_FALSE(plain.contains("error"));
  EXPECT_EQ(plain["durationMs"], 0);
}

// The limit counts bytes, and the ellipsis comes on top of it. In the mixed case 1 + 99 × 3 = 298
// bytes are kept, since one more character would pass 300. A text of exactly 300 bytes is left
// alone.
TEST(RunRecordTest, LongErrorsAreCutOnACharacterBoundary) {
  const struct {
    std::string error;
    std::string want;
  } cases[] = {
      {std::string(400, 'e'), std::string(300, 'e') + "…"},
      // One byte, then three-byte characters: the 100th would end at byte 301.
      {"x" +
           [] {
             std::string s;
             for (int i = 0; i < 133; ++i) s += "错";
             return s;
           }(),
       "x" +
           [] {
             std::string s;
             for (int i = 0; i < 99; ++i) s += "错";
             return s;
           }() +
           "…"},
      {std::string(300, 'e'), std::string(300, 'e')},
  };
  for (const auto& c : cases) {
    backup::BackupResult r;
    r.Error = c.error;
    EXPECT_EQ(NewBackupRunRecord(r, "auto", base::Time::FromUnix(0)).Error, c.want);
  }
}

TEST_F(RunHistoryTest, KeepsTheNewest500AndListsWithLimits) {
  nlohmann::json old = nlohmann::json::array();
  // Fills the file to the limit, so a single new run must push one out. The entries lack most
  // keys, which must decode to defaults.
  for (int i = 0; i < 500; ++i) {
    old.push_back({{"time", "2026-12-01T00:00:00Z"},
                   {"sourceName", "old-" + std::to_string(i)},
                   {"status", "success"}});
  }
  fs::create_directories(HistoryFile().parent_path());
  testutil::WriteFile(HistoryFile(), old.dump());
  auto app = MustNew();
  ASSERT_TRUE(app);
  const auto r = Result("new", "success");
  app->RecordBackupRun(&r, "auto");
  // A null result must add nothing; a second insert would push old-498 out as well and fail the
  // check of the last entry.
  app->RecordBackupRun(nullptr, "auto");

  const auto file = nlohmann::json::parse(testutil::ReadFile(HistoryFile()));
  ASSERT_EQ(file.size(), 500u);
  EXPECT_EQ(file[0]["sourceName"], "new");
  EXPECT_EQ(file[0]["time"], "2026-12-16T12:00:00Z");
  EXPECT_EQ(file[499]["sourceName"], "old-498") << "the oldest entry dropped out";
  EXPECT_TRUE(testutil::ReadFile(HistoryFile()).starts_with("[\n  {\n    \"time\""));
  EXPECT_EQ(fs::status(HistoryFile()).permissions() & fs::perms::all, fs::perms(0640));

  // Zero, negative and too large limits all fall back to the default of 100.
  for (int limit : {0, 501, -1}) EXPECT_EQ(app->ListBackupRuns(limit).size(), 100u) << limit;
  EXPECT_EQ(app->ListBackupRuns(500).size(), 500u);
  auto two = app->ListBackupRuns(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].SourceName, "old-0");
  // Only the new run lies within a day of the trusted time.
  EXPECT_EQ(app->recentBackupRuns(24h).size(), 1u);
  app->Shutdown();
}

TEST_F(RunHistoryTest, UnparsableFileIsSetAsideAndReplaced) {
  fs::create_directories(HistoryFile().parent_path());
  // Valid JSON, but with a number where the time text belongs, so it is the record decoding that
  // fails and not the parser.
  testutil::WriteFile(HistoryFile(), "[{\"time\": 5}]");
  auto app = MustNew();
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->ListBackupRuns(10).empty());
  const auto r = Result("docs", "skipped");
  app->RecordBackupRun(&r, "manual");
  auto runs = app->ListBackupRuns(10);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Trigger, "manual");
  int kept = 0;
  // The end of the set-aside file's name is not fixed, so it is found by its prefix. Comparing the
  // contents shows that the old bytes were kept unchanged.
  for (const auto& e : fs::directory_iterator(HistoryFile().parent_path())) {
    if (e.path().filename().string().starts_with("backup-runs.json.broken-")) {
      kept += testutil::ReadFile(e.path()) == "[{\"time\": 5}]" ? 1 : 0;
    }
  }
  EXPECT_EQ(kept, 1);
  app->Shutdown();
}

TEST_F(RunHistoryTest, QueuedRunIsRecorded) {
  fs::create_directories(dir_ / "docs");
  testutil::WriteFile(dir_ / "docs" / "a.txt", "abc");
  WriteConfig(Head() + "  targets:\n    - {type: local, path: " + (dir_ / "target").string() +
              "}\nsource:\n  items:\n    - {type: file, name: docs, paths: [" +
              (dir_ / "docs").string() + "]}\n");
  auto app = MustNew();
  ASSERT_TRUE(app);
  AppTestPeer::QueueRun(*app, "docs", "full", true, "manual");
  std::vector<BackupRunRecord> runs;
  // The run finishes in the background, so the test polls for up to 3000 × 10 ms = 30 seconds. It
  // sleeps in real time, as the fake sleeper would not wait for the worker.
  for (int i = 0; i < 3000 && runs.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    runs = app->ListBackupRuns(10);
  }
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].SourceName, "docs");
  EXPECT_EQ(runs[0].Status, "success");
  EXPECT_EQ(runs[0].Trigger, "manual");
  EXPECT_EQ(runs[0].FileCopies, 1);
  EXPECT_EQ(runs[0].StorageTypes, std::vector<std::string>{"local"});
  app->Shutdown();
}

// The desktop process and the service record at the same time: no run is lost.
TEST_F(RunHistoryTest, TwoProcessesRecordingAtOnceKeepBoth) {
  // Two children make 80 records, well below the limit of 500, so a missing one can only be a lost
  // update and not the trimming.
  constexpr int kRuns = 40;
  const bool ok = testutil::RunChildrenTogether(2, [&](int i) -> std::function<int()> {
    auto made = New(ConfigPath(), hooks_);
    if (!made) return nullptr;
    // std::function needs a callable that can be copied, so the app is held by a shared_ptr that
    // the returned lambda captures.
    std::shared_ptr<App> app(std::move(*made));
    return [app, i] {
      for (int n = 0; n < kRuns; ++n) {
        // Names such as p0-0 and p1-39 are unique across both children, which lets the set below
        // tell a lost record from one stored twice.
        const auto r = Result("p" + std::to_string(i) + "-" + std::to_string(n), "success");
        app->RecordBackupRun(&r, "auto");
      }
      return 0;
    };
  });
  ASSERT_TRUE(ok);
  auto app = MustNew();
  ASSERT_TRUE(app);
  auto runs = app->ListBackupRuns(500);
  ASSERT_EQ(runs.size(), 2u * kRuns);
  std::set<std::string> names;
  for (const auto& r : runs) names.insert(r.SourceName);
  EXPECT_EQ(names.size(), 2u * kRuns);
  app->Shutdown();
}

}  // namespace
}  // namespace brennix::app
