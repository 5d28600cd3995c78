// The overview figures and the backup list through the page's calls, over two local folders and
// an S3 storage (the fake service) that fails to list; the display texts as tables; the queue
// snapshot and the update notice.
#include <gmock/gmock.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "internal/desktop/desktop_test_util.h"
#include "internal/testfake/s3_fake.h"

namespace brennix::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The tests give these files modification times that match the times in their names, read as UTC.
// The page shows them eight hours later.
const std::string kFull = "Sales_full_a1b2c3_20240301_003000.bak.zip.enc";
const std::string kDir = "src_docs_a1b2c3_full_20240302_160000.zip";

// Changes the zone of the whole process. tzset makes the C library take up the new value at once,
// as localtime_r need not look at TZ again.
void SetTZ(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

class DashboardTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // The S3 target never lists.
    testfake::FaultRule always = testfake::Fault("ListObjectsV2");
    // The rule must outlast a single request, because the tests list the same storage many times
    // over.
    always.times = -1;
    s3_.InjectFault(always);
  }
  void TearDown() override {
    // TZ outlives the fixture, so a test that ends inside its zone loop would otherwise pass its
    // last zone on to the next test.
    SetTZ("UTC");
    DesktopTest::TearDown();
  }
  // Writes one object into a local target's folder with its modification time (zero: none set).
  void Put(const fs::path& root, const std::string& key, size_t size, int64_t unix_sec) {
    const fs::path p = root / key;
    fs::create_directories(p.parent_path());
    testutil::WriteFile(p, std::string(size, 'x'));
    if (unix_sec != 0) {
      const auto t = std::chrono::system_clock::from_time_t(unix_sec);
      // The file clock may have another epoch than the system clock, hence the conversion before
      // the time is set.
      fs::last_write_time(p, std::chrono::file_clock::from_sys(t));
    }
  }
  // Two local targets and the failing S3 one, in that priority order, under the prefix.
  void Configure(const std::string& mode = "self", const std::string& storage_lines = "") {
    // The text continues the storage section that Head leaves open, so storage_lines must be
    // indented by two spaces and end with a line break to stay valid YAML.
    WriteConfig(Head(mode) + "  prefix: backups\n" + storage_lines + "  targets:\n" +
                "    - {type: local, path: \"" + a_.string() + "\", priority: 1}\n" +
                "    - {type: local, path: \"" + b_.string() + "\", priority: 2}\n" +
                "    - {type: s3, bucket: bk, region: us-east-1, endpoint: \"" + s3_.Endpoint() +
                "\", access_key: " + s3_.options().access_key + ", secret_key: \"" +
                s3_.options().secret_key + "\", priority: 3}\n" +
                "source:\n  items:\n    - {type: file, name: docs, paths: [" +
                (dir_ / "docs").string() + "]}\n");
  }
  // 2024-03-01 00:30:00 UTC and 2024-03-02 16:00:00 UTC.
  void Fill() {
    // Six files, of which three are listed: kFull in both folders and kDir in b. The sidecar, the
    // note and the copy outside the prefix are not backups of this prefix. The dashboard counts
    // two, since kFull is one key, with 1500 + 3145728 bytes.
    Put(a_, "backups/20240301/" + kFull, 1500, 1709253000);
    Put(a_, "backups/20240301/" + kFull + ".sha256", 80, 1709253000);
    Put(a_, "backups/notes.txt", 10, 1709253000);
    Put(a_, "other/20240301/" + kFull, 10, 1709253000);
    Put(b_, "backups/20240301/" + kFull, 1500, 1709253000);
    Put(b_, "backups/20240302/" + kDir, 3 * 1024 * 1024, 1709395200);
  }

  // Initialised from dir_, so the base class has to set dir_ while it is constructed; its SetUp
  // would be too late.
  fs::path a_ = dir_ / "a";
  fs::path b_ = dir_ / "b";
  testfake::FakeS3Server s3_;
};

// A backup whose sidecar is missing, or that its target could not lock, says so in the list
// until a later run stores the sidecar; the record of the lock goes with the backup.
TEST_F(DashboardTest, ListMarksBackupsWithoutTheirSidecarOrLock) {
  Put(a_, "backups/20240301/" + kFull, 1500, 1709253000);
  fs::create_directories(dir_ / "data");
  // The second record names a backup that exists nowhere. It shows later that a deletion takes out
  // its own record and leaves the rest.
  testutil::WriteFile(dir_ / "data" / "not_locked_backups.json",
                      json{{"backups/20240301/" + kFull, "cos 对象锁设置失败: 400 InvalidRequest"},
                           {"backups/gone.zip", "x"}}
                          .dump());
  WriteConfig(Head("self") + "  prefix: backups\n  targets:\n" + "    - {type: local, path: \"" +
              a_.string() + "\", priority: 0}\n");
  ASSERT_TRUE(Build());
  shell::Json row = (*Call("GetBackupList"))["items"].at(0);
  EXPECT_EQ(row["sidecarMissing"], true);
  EXPECT_EQ(row["notLocked"], "cos 对象锁设置失败: 400 InvalidRequest");

  // Added with the application already running: the next list sees the sidecar without a rebuild,
  // as the mark is worked out from the storage on each call.
  Put(a_, "backups/20240301/" + kFull + ".sha256", 80, 1709253000);
  row = (*Call("GetBackupList"))["items"].at(0);
  EXPECT_EQ(row["sidecarMissing"], false);

  ASSERT_TRUE(Call("DeleteBackup", json::array({"backups/20240301/" + kFull}).dump()));
  const json left = json::parse(testutil::ReadFile(dir_ / "data" / "not_locked_backups.json"));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(left, (json{{"backups/gone.zip", "x"}}));
}

// Two targets written by hand on one folder (another spelling of the same path): its backups are
// listed and counted once.
TEST_F(DashboardTest, TwoTargetsOnOneFolderListAndCountItsBackupsOnce) {
  Put(a_, "backups/20240301/" + kFull, 1500, 1709253000);
  Put(a_, "backups/20240302/" + kDir, 2048, 1709395200);
  // The second path is the first with a "." step and a trailing slash, so comparing the two as
  // plain text would not find them equal.
  WriteConfig(Head("self") + "  prefix: backups\n  targets:\n" + "    - {type: local, path: \"" +
              a_.string() + "\", priority: 0}\n" + "    - {type: local, path: \"" +
              (dir_ / "." / "a" / "").string() + "\", priority: 0}\n");
  ASSERT_TRUE(Build());
  const shell::Json d = *Call("GetDashboardData");
  EXPECT_EQ(d["totalCount"], 2);
  // 3548 bytes; counting both targets would give 7096.
  EXPECT_EQ(d["totalSize"], fmtSize(1500 + 2048));
  const shell::Json list = *Call("GetBackupList");
  ASSERT_EQ(list["items"].size(), 2u) << shell::DumpJSON(list);
  // The rows belong to the first of the two targets, so index 1 does not appear.
  for (const auto& row : list["items"]) EXPECT_EQ(row["storageIndex"], 0);
  EXPECT_TRUE(list["errors"].empty());
}

TEST_F(DashboardTest, FiguresAndListOverTwoFoldersAndOneStorageThatFails) {
  Fill();
  fs::create_directories(dir_ / "data");
  testutil::WriteFile(
      dir_ / "data" / "backup_sources.json",
      json{{"backups/20240301/" + kFull, "manual"}, {"backups/20240302/" + kDir, "scheduled"}}
          .dump());
  Configure();
  ASSERT_TRUE(Build());

  // The zones lie on both sides of UTC and up to 14 hours ahead, so a time formatted in the
  // process's own zone would differ in at least one round.
  for (const char* tz : {"UTC", "America/New_York", "Asia/Tokyo", "Pacific/Kiritimati"}) {
    SetTZ(tz);
    const shell::Json d = *Call("GetDashboardData");
    // 16:00 UTC on 2 March is midnight on 3 March in China, so a missing shift would show in the
    // date as well as the hour.
    EXPECT_EQ(d["lastBackupTime"], "2024-03-03 00:00") << tz;
    EXPECT_EQ(d["totalCount"], 2) << tz;  // the same backup on two storages counts once
    EXPECT_EQ(d["totalSize"], fmtSize(1500 + 3 * 1024 * 1024)) << tz;

    const shell::Json list = *Call("GetBackupList");
    // The list has a row for each copy, unlike the count of 2 above, so that a copy can be told
    // apart by its storage.
    ASSERT_EQ(list["items"].size(), 3u) << tz;
    // Newest first; equal times keep the order of their storages.
    EXPECT_EQ(
        shell::DumpJSON(list["items"][0]),
        R"({"name":")" + kDir +
            R"(","type":"文件目录 / 完整 / 压缩","backupSource":"auto","sourceName":"本地存储 #2 · )" +
            b_.string() +
            R"(","storageType":"local","storageIndex":1,"size":"3.0 MB",)"
            R"("time":"2024-03-03 00:00:00","key":"backups/20240302/)" +
            kDir + R"(","sidecarMissing":true,"notLocked":""})")
        << tz;
    EXPECT_EQ(list["items"][1]["storageIndex"], 0);
    EXPECT_EQ(list["items"][1]["sourceName"], "本地存储 #1 · " + a_.string());
    EXPECT_EQ(list["items"][1]["time"], "2024-03-01 08:30:00");
    EXPECT_EQ(list["items"][1]["type"], "SQL 全量 / 压缩 / 加密");
    // 1500 bytes are about 0.0014 MB, which rounds to zero at one decimal.
    EXPECT_EQ(list["items"][1]["size"], "0.0 MB");
    EXPECT_EQ(list["items"][1]["backupSource"], "manual");
    EXPECT_EQ(list["items"][1]["sidecarMissing"], false);
    EXPECT_EQ(list["items"][2]["storageIndex"], 1);
    // The storage that fails costs only its own rows. Its error text after the label comes from
    // the client, so just the start is compared.
    ASSERT_EQ(list["errors"].size(), 1u);
    EXPECT_THAT(list["errors"][0].get<std::string>(), StartsWith("AWS S3 #3 · bk: "));
  }
  EXPECT_EQ(*Call("GetBackups"), (*Call("GetBackupList"))["items"]);
  EXPECT_THAT(LogText(), testing::HasSubstr("概览统计列举失败 [AWS S3 #3 · bk]: "));
  // The same failure is logged under the full label by the dashboard but under the bare type by
  // the list.
  EXPECT_THAT(LogText(), testing::HasSubstr("备份列表列举失败 [s3]: "));

  // The rest of the figures come from the editable configuration, unsaved edits included.
  ASSERT_TRUE(Call("SetBackupCompress", "[false]").has_value());
  const shell::Json d = *Call("GetDashboardData");
  EXPECT_EQ(d["compress"], false);
  EXPECT_EQ(d["sourceCount"], 1);
  // In "self" mode the configured targets are counted, so the S3 one is included although it
  // cannot be listed.
  EXPECT_EQ(d["storageCount"], 3);
  EXPECT_EQ(d["version"], ui_->Backend().GetVersion());
  EXPECT_EQ(d["storageMode"], "self");
  EXPECT_EQ(d["platformSync"]["status"], "disabled");
  EXPECT_FALSE(d.contains("update"));
}

TEST_F(DashboardTest, NothingManagedAndTheUpdateNotice) {
  // The name carries no date and time, yet it is managed; the figures rely on the file's own
  // modification time.
  Put(a_, "backups/20240301/Sales_full_1.bak", 10, 0);  // managed, the time left as written
  Configure("platform", "  storage_plan: team\n  quota_mb: 100\n");
  ASSERT_TRUE(Build());
  shell::Json d = *Call("GetDashboardData");
  EXPECT_EQ(d["totalCount"], 1);
  // Without a platform client the platform mode falls back to the configured targets.
  EXPECT_EQ(d["storageCount"], static_cast<int>(ui_->Backend().Storages().size()));
  EXPECT_EQ(d["storagePlan"], "team");
  EXPECT_EQ(d["platformSync"]["status"], "pending");

  updater::ReleaseInfo release;
  release.Version = "9.9.9";
  release.Changelog = "修复";
  release.ForceUpdate = true;
  release.FileSize = 1234;
  // Puts the release in as pending without an update server; the next dashboard call reads it from
  // the backend.
  app::AppTestPeer::NotifyPendingUpdate(ui_->Backend(), release);
  d = *Call("GetDashboardData");
  EXPECT_EQ(shell::DumpJSON(d["update"]),
            R"({"hasUpdate":true,"version":"9.9.9","changelog":"修复","forceUpdate":true,)"
            R"("fileSize":1234})");
  // The last key of the record.
  EXPECT_EQ(std::prev(d.end()).key(), "update");

  // A pending release equal to the running version is no update, so the key disappears again
  // instead of turning null.
  release.Version = ui_->Backend().GetVersion();
  app::AppTestPeer::NotifyPendingUpdate(ui_->Backend(), release);
  EXPECT_FALSE((*Call("GetDashboardData")).contains("update"));
}

TEST_F(DashboardTest, NoStorageObjectsGiveZeroFigures) {
  // Nothing is put into a_ here, and an empty target must give an empty list without an error.
  WriteConfig(Head() + "  targets:\n    - {type: local, path: \"" + a_.string() + "\"}\n");
  ASSERT_TRUE(Build());
  const shell::Json d = *Call("GetDashboardData");
  EXPECT_EQ(d["lastBackupTime"], "无");
  EXPECT_EQ(d["totalCount"], 0);
  EXPECT_EQ(d["totalSize"], "0 B");
  EXPECT_EQ(shell::DumpJSON(*Call("GetBackupList")), R"({"items":[],"errors":[]})");
}

TEST_F(DashboardTest, EachStorageIsLabelledWithItsOwnTarget) {
  // Listed in priority order: b first, then a.
  Put(a_, "backups/20240301/" + kFull, 10, 1709253000);
  // The order written and the order of priority are opposite on purpose: a is written first but
  // gets index 1, so a label looked up by written position would name the wrong folder.
  WriteConfig(Head() + "  prefix: backups\n  targets:\n    - {type: local, path: \"" + a_.string() +
              "\", priority: 2}\n    - {type: local, path: \"" + b_.string() +
              "\", priority: 1}\n");
  ASSERT_TRUE(Build());
  const shell::Json list = *Call("GetBackupList");
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["storageIndex"], 1);
  EXPECT_EQ(list["items"][0]["sourceName"], "本地存储 #2 · " + a_.string());
  EXPECT_EQ(ui_->storageDisplayName(0, "local"), "本地存储 #1 · " + b_.string());
  // Index 5 is past the two storages, so there is no target to describe: the label falls back to
  // the type's name and the index plus one.
  EXPECT_EQ(ui_->storageDisplayName(5, "s3"), "AWS S3 #6");
}

TEST_F(DashboardTest, QueueSnapshotIsTheQueuesOwnJSON) {
  WriteConfig(Head() + "  targets: []\n");
  ASSERT_TRUE(Build());
  shell::Json snap = *Call("GetBackupQueueSnapshot");
  ASSERT_TRUE(snap["generatedAt"].is_string());
  EXPECT_EQ(snap["tasks"], shell::Json::array());
  std::vector<std::string> keys;
  for (const auto& [k, v] : snap["summary"].items()) keys.push_back(k);
  // ElementsAre compares the order too, so moving a field in the summary fails here.
  EXPECT_THAT(keys, ElementsAre("total", "queued", "running", "retrying", "succeeded", "failed",
                                "canceled", "oldestQueuedAt", "nextRunAt", "longestRunning"));

  // One task running (held until released) and two waiting behind it.
  auto queue = app::AppTestPeer::Queue(ui_->Backend());
  std::promise<void> release, started;
  // A shared_future can be copied, so the task below holds its own copy and stays valid wherever
  // the queue moves it.
  auto released = release.get_future().share();
  auto task = [](std::string id, base::Time created) {
    return backup::Task{id, "docs", "full", created, {}};
  };
  backup::Task first = task("docs_full_1", base::Time::FromUnix(1700000000));
  first.Execute = [&started, released](const base::Context&) {
    started.set_value();
    released.wait();
    return base::Error();
  };
  queue->Push(std::move(first));
  // Without this wait the snapshot could catch the first task still queued, and the counts and
  // positions below would vary from run to run.
  started.get_future().wait();
  for (int i = 2; i <= 3; ++i) {
    // The creation times differ by a second, so the oldest queued one is certain: 1700000002 is
    // 22:13:22 UTC, that of docs_full_2.
    backup::Task t = task("docs_full_" + std::to_string(i), base::Time::FromUnix(1700000000 + i));
    t.Execute = [](const base::Context&) { return base::Error(); };
    queue->Push(std::move(t));
  }
  snap = *Call("GetBackupQueueSnapshot");
  // The snapshot is already taken, so letting the first task finish now cannot change the figures
  // checked below.
  release.set_value();
  // Two and not three: the running task is left out of the list and appears only in the summary,
  // whose total is 3.
  ASSERT_EQ(snap["tasks"].size(), 2u);
  // Unset times are written as the zero time; spans as integers in nanoseconds.
  EXPECT_EQ(shell::DumpJSON(snap["tasks"][0]),
            R"({"id":"docs_full_2","sourceName":"docs","backupType":"full","status":"queued",)"
            R"("queuePosition":1,"attempt":0,"maxAttempts":0,"createdAt":"2023-11-14T22:13:22Z",)"
            R"("startedAt":"0001-01-01T00:00:00Z","completedAt":"0001-01-01T00:00:00Z",)"
            R"("nextRunAt":"0001-01-01T00:00:00Z","duration":0})");
  EXPECT_EQ(snap["tasks"][1]["queuePosition"], 2);
  const shell::Json& sum = snap["summary"];
  EXPECT_EQ(sum["total"], 3);
  EXPECT_EQ(sum["queued"], 2);
  EXPECT_EQ(sum["running"], 1);
  EXPECT_EQ(sum["oldestQueuedAt"], "2023-11-14T22:13:22Z");
  EXPECT_EQ(sum["nextRunAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(sum["longestRunning"], 0);
}

// ---- Display texts ----------------------------------------------------------------------------

TEST(BackupViewTextTest, DisplayKindsLabelsSourcesAndTimes) {
  struct Kind {
    const char *name, *want;
  };
  // The kind is found by markers in the name, whatever their case, and "filecopy" decides before
  // the extension does. ".zip" counts anywhere in the name, as "a.zip.gz" shows, because an ".enc"
  // may follow it. A .bak without a marker is a plain SQL backup, and other names are file
  // backups.
  const Kind kinds[] = {
      {"Sales_full_x_20240301_020000.bak.zip.enc", "SQL 全量 / 压缩 / 加密"},
      {"src_docs_x_full_20240301_020000.zip", "文件目录 / 完整 / 压缩"},
      {"Sales_diff_20240301_020000.bak.enc", "SQL 差异 / 加密"},
      {"Sales_INCREMENTAL_1.bak", "SQL 差异"},
      {"Sales_20240301.bak", "SQL 备份"},
      {"Sales_filecopy_1.mdf.zip", "文件副本 / 压缩"},
      {"Sales_log_1.trn.zip", "文件备份 / 压缩"},
      {"a.zip.gz", "文件备份 / 压缩"},
  };
  for (const auto& k : kinds) EXPECT_EQ(backupDisplayType(k.name), k.want) << k.name;

  EXPECT_EQ(storageTypeDisplayLabel("webdav"), "WebDAV 网盘");
  EXPECT_EQ(storageTypeDisplayLabel("kodo"), "七牛云 Kodo");
  EXPECT_EQ(storageTypeDisplayLabel("smb"), "SMB 网络共享");
  // An unknown type is its own label, so a storage is not left unnamed.
  EXPECT_EQ(storageTypeDisplayLabel("ftp"), "ftp");
  EXPECT_EQ(normalizeBackupViewSource(" Manual "), "manual");
  // Spaces and case are forgiven, but a word the view does not know becomes empty and is not
  // passed through.
  EXPECT_EQ(normalizeBackupViewSource("scheduled"), "");

  for (const char* tz : {"UTC", "America/Los_Angeles", "Asia/Kolkata"}) {
    SetTZ(tz);
    EXPECT_EQ(formatBeijingDateTime(base::Time::FromUnix(1709253000)), "2024-03-01 08:30:00");
    // Before 1991 the zone kept summer time; the page's fixed zone does not.
    EXPECT_EQ(formatBeijingDateTime(base::Time::FromUnix(520000000)), "1986-06-24 20:26:40");
  }
  // These tests have no fixture to restore the zone, so it is done by hand.
  SetTZ("UTC");
  EXPECT_EQ(formatBeijingDateTime(base::Time()), "");
  // Eight hours in seconds: 8 * 3600.
  EXPECT_EQ(beijingLocation(), 28800);
}

TEST(BackupViewTextTest, ListingTimeOutAndStoragesWithoutLabels) {
  testfake::FakeS3Server slow;
  slow.PutObject("bk", "p/20240301/Sales_full_1.bak", "x", "2024-03-01T00:30:00.000Z");
  testfake::FaultRule delay = testfake::Fault("ListObjectsV2", testfake::FaultKind::kDelay);
  // Twenty times the 100 ms allowed below, so the listing runs out of time even on a slow machine.
  delay.delay = 2s;
  slow.InjectFault(delay);
  auto s3 = app::BuildStorage("s3", "", "bk", "us-east-1", slow.Endpoint(),
                              slow.options().access_key, slow.options().secret_key);
  ASSERT_TRUE(s3);
  // The empty first entry must be passed over without an error of its own. With no label function
  // the error is headed by the storage's type.
  BackupListResult r = collectBackupList("p", {nullptr, s3}, 100ms, nullptr, nullptr);
  EXPECT_TRUE(r.Items.empty());
  EXPECT_THAT(r.Errors, ElementsAre("s3: 列举超时"));

  // Answered in time: a label function that gives blanks is not used for errors only.
  r = collectBackupList(
      "p", {nullptr, s3}, 0ns, [](int i, const std::string& t) { return t + std::to_string(i); },
      nullptr);
  ASSERT_EQ(r.Items.size(), 1u);
  // "s3" followed by index 1: the empty entry before it still takes index 0, so indexes match the
  // list passed in.
  EXPECT_EQ(r.Items[0].SourceName, "s31");
  EXPECT_EQ(r.Items[0].StorageIndex, 1);
  // Without a source function the field stays empty; no default is made up.
  EXPECT_EQ(r.Items[0].BackupSource, "");
  EXPECT_EQ(r.Items[0].Time, "2024-03-01 08:30:00");
}

}  // namespace
}  // namespace brennix::desktop
