// Object lock over the fake S3 and COS services and local targets on an injected clock: the lock
// end of one backup, the status rows and their counts, the setter's rules and texts, the guard
// lock, the audit records, and the lock headers that the next upload carries after a change.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <thread>

#include "internal/app/app_test_util.h"
#include "internal/config/store.h"
#include "internal/storage/cos/cos.h"
#include "internal/storage/metadata.h"
#include "internal/storage/storagetest/memory.h"
#include "internal/testfake/cos_fake.h"
#include "internal/testfake/s3_fake.h"
#include "internal/testutil/test_ca.h"

namespace brennix::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Names are matched as a user may type them, with spaces and mixed case, but in full: the empty
// name and "s3x" must fail.
TEST(ObjectLockTest, SupportedTypes) {
  for (const char* t : {"s3", " COS ", "oss", "Kodo"}) EXPECT_TRUE(objectLockSupported(t)) << t;
  for (const char* t : {"local", "webdav", "smb", "", "s3x"}) {
    EXPECT_FALSE(objectLockSupported(t)) << t;
  }
}

// Dates in keys are local days, so these tests fix the zone. In POSIX notation the sign is
// reversed: CST-8 is eight hours ahead of UTC, which is the +08:00 in the expected texts.
class LockTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
};

// The zero time is expected where no whole segment is a date: seven digits are too few, and the
// digits in docs_full_20250110_020000.zip are part of a longer name.
TEST_F(LockTimeTest, BackupObjectTimeIsTheFirstDateSegment) {
  struct Case {
    std::string key;
    base::Time want;
  } cases[] = {
      {"20250110/docs_full_20250110_020000.zip", base::LocalDate(2025, 1, 10)},
      {"/office/20250110/x.zip/", base::LocalDate(2025, 1, 10)},
      {"20240101/20250110/x.zip", base::LocalDate(2024, 1, 1)},  // a prefix that reads as a date
      {"backups1/20250110/x.zip", base::LocalDate(2025, 1, 10)},
      {"20250230/20250110/x.zip", base::LocalDate(2025, 1, 10)},  // no such day
      {"2025011/x.zip", {}},
      {"docs_full_20250110_020000.zip", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(backupObjectTime(c.key), c.want) << c.key;
}

TEST_F(LockTimeTest, ProtectedCountOfAListing) {
  // Noon on 12 January; the hour matters for the one-day lock at the end of this test.
  const base::Time now = base::LocalDate(2025, 1, 12, 12);
  // Modification times are given in UTC while the expected ends are local, so the test also covers
  // the conversion. 02:00 local on the 11th is 18:00 UTC on the 10th.
  auto at = [](int day, int hour) { return base::LocalDate(2025, 1, day, hour).UTC(); };
  std::vector<storage::StorageFile> files = {
      {"p/20250110/docs_full_20250110_020000.zip", 10, at(10, 2)},  // until the 17th
      {"p/20250111/docs_full_20250111_020000.zip", 10, at(11, 2)},  // until the 18th
      {"p/20250104/docs_full_20250104_020000.zip", 10, at(4, 2)},   // ended on the 11th
      {"p/20250111/docs_full_20250111_020000.zip.sha256", 1, at(11, 2)},
      {"q/20250111/docs_full_20250111_020000.zip", 10, at(11, 2)},  // another prefix
      {"p/20250111/docs_full_20250111_030000.zip", 10, {}},         // no time: never counts
  };
  // The same row is filled three times without a reset, which shows that stale counts and times
  // are overwritten.
  WORMTargetStatus row;
  fillWORMProtectedCount(row, files, "p", 7, now);
  // The backups of the 10th and the 11th count. The one of the 4th ended on the 11th, and the
  // sidecar, the foreign prefix and the missing time are skipped.
  EXPECT_EQ(row.ObjectsProtected, 2);
  EXPECT_EQ(row.ProtectedUntil, "2025-01-18T02:00:00+08:00");
  EXPECT_EQ(row.Message,
            "对象锁已开启（7 天），2 个备份在锁定窗口内，保护到 2025-01-18T02:00:00+08:00");

  // A backup the target did not lock is not counted as protected.
  fillWORMProtectedCount(row, files, "p", 7, now,
                         {{"p/20250111/docs_full_20250111_020000.zip", "refused"}});
  // With the backup of the 11th refused by the target, the latest end falls back to that of the
  // 10th, seven days on.
  EXPECT_EQ(row.ObjectsProtected, 1);
  EXPECT_EQ(row.ProtectedUntil, "2025-01-17T02:00:00+08:00");

  // With one day, the newest backup was held until 02:00 on the 12th, ten hours before now, so the
  // end must become empty again.
  fillWORMProtectedCount(row, files, "p", 1, now);
  EXPECT_EQ(row.ObjectsProtected, 0);
  EXPECT_EQ(row.ProtectedUntil, "");
  EXPECT_EQ(row.Message, "对象锁已开启（1 天），当前没有处于锁定期的备份");
}

// Set up the hooks, and the COS fake where needed, before MustNew builds the app. A later
// Configure rewrites the file, and the tests build a new app to see it.
class ObjectLockAppTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    // The app is given this clock, so a test can move time past the end of a lock without waiting.
    hooks_.clock = &clock_;
    fs::create_directories(dir_ / "target");
    fs::create_directories(dir_ / "docs");
    // A file in the source directory gives a real backup run something to store.
    testutil::WriteFile(dir_ / "docs" / "a.txt", "contents");
  }

  // The COS fake over HTTPS; the backends built from cos targets reach it through the hook.
  bool StartCOS() {
    // Must run before COS() or a configuration with a cos target is used, because both read cos_.
    testfake::FakeCOSOptions o;
    fs::create_directories(dir_ / "certs");
    // The certificate has to name the hosts of the fake, or the HTTPS client would reject the
    // connection.
    auto certs =
        testutil::MakeTestCertificates(dir_ / "certs", testfake::FakeCOSServer::HostNames(o));
    if (!certs) {
      ADD_FAILURE() << certs.error().message();
      return false;
    }
    o.tls = *certs;
    cos_ = std::make_unique<testfake::FakeCOSServer>(o);
    hooks_.storageBuiltHook = [this](storage::Storage& backend) {
      // The hook may be handed backends of other types, which the cast leaves untouched.
      auto* c = dynamic_cast<storage::cos::COSStorage*>(&backend);
      if (c == nullptr) return;
      c->SetServiceDomain(cos_->ServiceDomain());
      base::HttpClientOptions options;
      // The test CA is added to the roots of this client, so certificate checking stays on.
      options.extra_root_pems = {cos_->options().tls->ca_pem};
      options.timeout = storage::cos::kRequestTimeout;
      c->SetHttpClient(*base::HttpClient::New(options));
    };
    return true;
  }

  // The lock text is spliced in before the closing brace of a YAML flow mapping, so it has to
  // start with a comma, as in ", object_lock: true, lock_days: 5".
  std::string S3(const std::string& lock = "") const {
    return "    - {type: s3, bucket: bk, region: us-east-1, endpoint: \"" + s3_.Endpoint() +
           "\", access_key: " + s3_.options().access_key + ", secret_key: \"" +
           s3_.options().secret_key + "\"" + lock + "}\n";
  }
  std::string COS(const std::string& lock = "") const {
    return "    - {type: cos, bucket: bk, region: " + cos_->options().region +
           ", access_key: " + cos_->options().secret_id + ", secret_key: \"" +
           cos_->options().secret_key + "\"" + lock + "}\n";
  }
  std::string Local(const std::string& lock = "") const {
    return "    - {type: local, path: \"" + (dir_ / "target").string() + "\"" + lock + "}\n";
  }
  // The targets argument must already be indented list entries; more is appended at the top level
  // of the document. Retries and the update check are off, so the tests aren't slowed or disturbed
  // by them.
  void Configure(const std::string& mode, const std::string& targets,
                 const std::string& more = "") {
    WriteConfig(
        "app:\n  data_dir: data\nbackup:\n  cache_dir: cache\n  encrypt: false\n"
        "  retry_count: 0\nstorage:\n  mode: " +
        mode + "\n  targets:\n" + targets +
        "source:\n  items:\n    - {type: file, name: docs, paths: [" + (dir_ / "docs").string() +
        "]}\nupdater:\n  auto_check: false\n" + more);
  }
  std::vector<std::string> StorageAudit(App& app) {
    std::vector<std::string> lines;
    for (const auto& e : app.ListOperations("storage", 100)) {
      // Operations come newest first; inserting at the front puts the lines in the order in which
      // they happened.
      lines.insert(lines.begin(), e.Target + " | " + e.Detail + " | " + e.Result);
    }
    return lines;
  }

  base::FakeClock clock_{base::LocalDate(2026, 3, 10, 10, 0, 0)};
  testfake::FakeS3Server s3_;
  std::unique_ptr<testfake::FakeCOSServer> cos_;
};

TEST_F(ObjectLockAppTest, LockEndOfABackup) {
  Configure("self", Local());
  auto app = MustNew();
  ASSERT_TRUE(app);
  const std::string key = "20250110/docs_full_20250110_020000.zip";
  clock_.Set(base::LocalDate(2025, 1, 12));
  // With no lock configured, the date in the key has no effect and the zero time comes back.
  EXPECT_TRUE(app->backupLockedUntil(key).IsZero()) << "no target locked";

  // The longest lock of any target, whatever its type or the storage mode.
  Configure("platform", Local(", object_lock: true, lock_days: 3") +
                            "    - {type: webdav, endpoint: \"http://127.0.0.1:1/\", "
                            "object_lock: true, lock_days: 7}\n" +
                            Local(", object_lock: false, lock_days: 30"));
  // The app is built again to take up the second configuration.
  app = MustNew();
  ASSERT_TRUE(app);
  // The longest active lock is 7 days, so 10 January becomes the 17th. The 30-day entry is
  // switched off and the 3-day entry is shorter; neither the webdav type nor the platform mode
  // matters.
  EXPECT_EQ(app->backupLockedUntil(key), base::LocalDate(2025, 1, 17));
  clock_.Set(base::LocalDate(2025, 1, 17));
  EXPECT_EQ(app->backupLockedUntil(key), base::LocalDate(2025, 1, 17)) << "that instant included";
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(app->backupLockedUntil(key).IsZero());
  // The digits in the file name are no date segment, so even a configured lock gives this key no
  // end.
  EXPECT_TRUE(app->backupLockedUntil("docs_full_20250110_020000.zip").IsZero());
}

// Compares the whole JSON report for five targets, which between them take the locked,
// unsupported, days-missing and switched-off branches.
TEST_F(ObjectLockAppTest, StatusRowsCountEachTargetsOwnBackups) {
  ASSERT_TRUE(StartCOS());
  // Gives the fakes a UTC time for ten o'clock local, so day arithmetic on it ends at 10:00+08:00.
  auto utc = [](int month, int day) {
    return base::LocalDate(2026, month, day, 10).UTC().Format("2006-01-02T15:04:05.000Z");
  };
  // Against 10 March and a 5-day lock, the objects of the 8th and 9th are held until the 13th and
  // 14th. The one of 1 March ended on the 6th, and the sidecar isn't counted as a backup.
  s3_.PutObject("bk", "20260308/docs_full_20260308_020000.zip", "a", utc(3, 8));
  s3_.PutObject("bk", "20260309/docs_full_20260309_020000.zip", "b", utc(3, 9));
  s3_.PutObject("bk", "20260309/docs_full_20260309_020000.zip.sha256", "c", utc(3, 9));
  s3_.PutObject("bk", "20260301/docs_full_20260301_020000.zip", "d", utc(3, 1));
  // Twenty days old and still held: 20 February plus 30 days is 22 March, February having 28 days
  // in 2026.
  cos_->PutObject("bk", "20260220/docs_full_20260220_020000.zip", "e", utc(2, 20));
  // The priority of -1 on the second target checks that rows keep the order of the configuration
  // and that a target still gets the listing of its own bucket.
  Configure("self", S3(", object_lock: true, lock_days: 5") +
                        COS(", object_lock: true, lock_days: 30, priority: -1") + Local() +
                        S3(", object_lock: true, lock_days: 0") + S3());
  auto app = MustNew();
  ASSERT_TRUE(app);

  // The keys have to stand in the order in which ToJSON writes them, because the comparison is
  // made on the dumped text.
  auto row = [](const std::string& type, int index, bool enabled, bool supported, int days,
                int count, const std::string& until, const std::string& message) {
    return ordered_json{
        {"storageType", type},       {"index", index},          {"enabled", enabled},
        {"supported", supported},    {"readOnly", false},       {"lockDays", days},
        {"objectsProtected", count}, {"protectedUntil", until}, {"message", message}};
  };
  // The overall figure is the larger of 5 and 30 days. At 30 days there is no short-lock warning,
  // and without platform rows or a guard lock the warnings stay empty.
  ordered_json want = {
      {"enabled", true},
      {"lockDays", 30},
      {"targets",
       {row("s3", 0, true, true, 5, 2, "2026-03-14T10:00:00+08:00",
            "对象锁已开启（5 天），2 个备份在锁定窗口内，保护到 2026-03-14T10:00:00+08:00"),
        row("cos", 1, true, true, 30, 1, "2026-03-22T10:00:00+08:00",
            "对象锁已开启（30 天），1 个备份在锁定窗口内，保护到 2026-03-22T10:00:00+08:00"),
        row("local", 2, false, false, 0, 0, "", "该存储类型不支持对象锁，备份可被直接删除"),
        row("s3", 3, false, true, 0, 0, "", "已开启对象锁但未设置锁定天数，请补充天数"),
        row("s3", 4, false, true, 0, 0, "", "未开启对象锁，备份在保留期内仍可被删除")}},
      {"summary", "不可变备份已开启：备份在 30 天内不可删除、不可覆盖。"},
      {"warnings", ordered_json::array()},
      {"guardLock", false}};
  EXPECT_EQ(ToJSON(app->GetWORMStatus()).dump(2), want.dump(2));

  // A listing that fails only changes its row; a short lock draws the warning.
  testfake::FaultRule fault = testfake::Fault("ListObjectsV2");
  fault.times = -1;
  s3_.InjectFault(fault);
  Configure("self", S3(", object_lock: true, lock_days: 5"));
  app = MustNew();
  ASSERT_TRUE(app);
  WORMStatus s = app->GetWORMStatus();
  ASSERT_EQ(s.Targets.size(), 1u);
  // The lock is still configured when the listing fails, so the row and the summary must keep
  // saying so. Only the count is unknown.
  EXPECT_TRUE(s.Targets[0].Enabled);
  EXPECT_EQ(s.Targets[0].Message, "对象锁已开启（5 天），但暂时无法读取备份清单");
  EXPECT_EQ(s.Summary, "不可变备份已开启：备份在 5 天内不可删除、不可覆盖。");
  EXPECT_THAT(s.Warnings,
              ElementsAre("当前锁定天数只有 5 天，建议不低于 7 天以覆盖常见的勒索攻击发现周期。"));

  Configure("self", Local());
  app = MustNew();
  ASSERT_TRUE(app);
  s = app->GetWORMStatus();
  // With no enabled row, the advice to switch a lock on takes the place of the warning about a
  // short one.
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.LockDays, 0);
  EXPECT_EQ(s.Summary,
            "尚未开启不可变备份：勒索攻击或误删可能直接清空备份。建议对支持对象锁的云存储开启。");
  EXPECT_THAT(s.Warnings, ElementsAre("开启对象锁后，备份文件在锁定天数内无法被删除或覆盖，可显著降"
                                      "低勒索攻击抹掉备份的风险。"));
}

TEST_F(ObjectLockAppTest, PlatformPoolsAreReadOnlyRows) {
  // The local target is configured on purpose: in mode "platform" it must not appear as a row.
  Configure("platform", Local());
  auto app = MustNew();
  ASSERT_TRUE(app);
  // One store is wrapped three times below; the metadata around it alone decides which row it
  // becomes.
  auto pool = std::make_shared<storagetest::MemoryStorage>(&clock_, "cos");
  // The stored object is stamped by the fake clock with 10 March 10:00, which plus 30 days gives 9
  // April 10:00. The 9 March in its key plays no part in that.
  pool->Put("20260309/docs_full_20260309_020000.zip", "x");
  storage::StorageMeta locked;
  locked.PoolName = "华东池";
  locked.StorageType = "cos";
  locked.Role = storage::kRolePlatformManaged;
  locked.ObjectLock = true;
  locked.LockDays = 30;
  // Copied from the locked pool, so it keeps LockDays 30. The row must still be disabled, because
  // the switch is off.
  storage::StorageMeta open = locked;
  open.PoolName = "备用池";
  open.ObjectLock = false;
  storage::StorageMeta webdav = locked;
  webdav.StorageType = "webdav";
  // Replaces the storages built from the configuration with the three wrapped pools, in this
  // order.
  AppTestPeer::SetStorages(
      *app, {storage::WithStorageMetadata(pool, locked), storage::WithStorageMetadata(pool, webdav),
             storage::WithStorageMetadata(pool, open)});

  WORMStatus s = app->GetWORMStatus();
  ASSERT_EQ(s.Targets.size(), 2u) << "no configured rows in this mode, no row for webdav";
  EXPECT_EQ(ToJSON(s.Targets[0]).dump(),
            ordered_json({{"storageType", "cos"},
                          {"poolName", "华东池"},
                          {"index", 0},
                          {"enabled", true},
                          {"supported", true},
                          {"readOnly", true},
                          {"lockDays", 30},
                          {"objectsProtected", 1},
                          {"protectedUntil", "2026-04-09T10:00:00+08:00"},
                          {"message",
                           "对象锁已开启（30 天），1 个备份在锁定窗口内，保护到 "
                           "2026-04-09T10:00:00+08:00"}})
                .dump());
  // The position in the storage list, so the webdav pool skipped at 1 leaves a gap between the two
  // rows.
  EXPECT_EQ(s.Targets[1].Index, 2);
  EXPECT_FALSE(s.Targets[1].Enabled);
  EXPECT_EQ(s.Targets[1].Message, "平台未开启对象锁，备份在保留期内仍可被删除");
  EXPECT_EQ(s.Summary, "不可变备份已开启：备份在 30 天内不可删除、不可覆盖。");
  EXPECT_THAT(s.Warnings,
              ElementsAre("平台存储的对象锁由服务端存储池统一配置，客户端只显示状态。"));
  // The index and the days would be acceptable; the mode alone causes the refusal.
  EXPECT_EQ(app->SetObjectLock(0, true, 30).message(),
            "平台存储的对象锁由服务端存储池统一配置，请在服务端开启");
}

TEST_F(ObjectLockAppTest, SetterRules) {
  // Mode "both" lets the setter through, unlike "platform".
  Configure("both", S3() + Local());
  auto app = MustNew();
  ASSERT_TRUE(app);
  const std::string before = testutil::ReadFile(ConfigPath());
  // The edges are one past the last index, one below the first, and one day over the limit of
  // 3650. The local target is given valid days, so its type is what gets refused.
  struct Case {
    int index;
    bool enabled;
    int64_t days;
    std::string want;
  } refusals[] = {
      {2, true, 7, "存储位置不存在"},
      {-1, false, 0, "存储位置不存在"},
      {1, true, 7, "存储类型 local 不支持对象锁，无法开启不可变备份"},
      {0, true, 0, "请设置锁定天数（建议不低于 7 天）"},
      {0, true, 3651, "锁定天数不能超过 3650 天"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(app->SetObjectLock(c.index, c.enabled, c.days).message(), c.want);
  }
  // The refusals must leave the file byte for byte as it was, and no audit line either.
  EXPECT_EQ(testutil::ReadFile(ConfigPath()), before);
  EXPECT_THAT(StorageAudit(*app), IsEmpty());

  // A base::Error converts to true when it holds an error, so ASSERT_FALSE here and below means
  // success. 3650 is the largest accepted value.
  ASSERT_FALSE(app->SetObjectLock(0, true, 3650));
  // Read back from disk, since the change has to survive a restart and not just live in the
  // running app.
  auto saved = config::Load(ConfigPath());
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->Storage.Targets[0].ObjectLock);
  EXPECT_EQ(saved->Storage.Targets[0].LockDays, 3650);
  // The days passed along with a switch-off are ignored and zero is saved.
  ASSERT_FALSE(app->SetObjectLock(0, false, 3650));
  saved = config::Load(ConfigPath());
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(saved->Storage.Targets[0].ObjectLock);
  EXPECT_EQ(saved->Storage.Targets[0].LockDays, 0);
  ASSERT_FALSE(app->SetObjectLock(1, false, 0)) << "switching off an unsupported type is fine";
  EXPECT_THAT(StorageAudit(*app),
              ElementsAre("target:0 | 存储 s3 对象锁 开启，锁定 3650 天 | success",
                          "target:0 | 存储 s3 对象锁 关闭 | success",
                          "target:1 | 存储 local 对象锁 关闭 | success"));
  EXPECT_THAT(LogText(), HasSubstr("存储 s3 对象锁 开启，锁定 3650 天"));
}

TEST_F(ObjectLockAppTest, GuardLockForbidsSwitchingOffAndShortening) {
  // Target 0 has a lock to protect and target 1 has none, which is the difference the guard makes.
  Configure("self", S3(", object_lock: true, lock_days: 30") + S3());
  auto app = MustNew();
  ASSERT_TRUE(app);
  EXPECT_FALSE(app->wormGuardLockActive());

  const std::string no_off =
      "当前存在严重安全告警（或备份已被暂停），为避免勒索攻击抹掉备份，暂时不允许关闭不可变保护；"
      "请先处理告警";
  const std::string no_shorter =
      "当前存在严重安全告警（或备份已被暂停），暂时不允许缩短锁定天数（当前 30 天）";
  // Run once for a pause and once for an alert, so both sources must give the same refusals. Each
  // refusal leaves the 30 days in place, which the text of the second one relies on.
  auto check_locked = [&] {
    EXPECT_TRUE(app->wormGuardLockActive());
    EXPECT_EQ(app->SetObjectLock(0, false, 0).message(), no_off);
    EXPECT_EQ(app->SetObjectLock(0, true, 10).message(), no_shorter);
    WORMStatus s = app->GetWORMStatus();
    EXPECT_TRUE(s.GuardLock);
    EXPECT_THAT(
        s.Warnings,
        testing::Contains("当前存在严重安全告警，不可变保护已临时锁定，处理告警后才能调整。"));
  };

  app->Pause();
  check_locked();
  ASSERT_FALSE(app->SetObjectLock(1, false, 0)) << "a target without a lock";
  // Saving the current value again is no shortening and must pass.
  ASSERT_FALSE(app->SetObjectLock(0, true, 30)) << "the same days";
  app->Resume();
  EXPECT_FALSE(app->wormGuardLockActive());

  // Only an open critical alert of the guard counts.
  app->RaiseAlert("critical", "backup", "备份失败", "x", "upload_failed");
  app->RaiseAlert("warning", "guard", "可疑变更", "x", "guard");
  // One alert has the right level but the wrong category, the other the reverse. Both conditions
  // have to hold in one alert.
  EXPECT_FALSE(app->wormGuardLockActive());
  ClientAlert threat =
      app->RaiseAlert("critical", "guard", "勒索软件威胁检测", "x", "ransomware_threat");
  check_locked();
  // This raises the lock of target 0 to 60 days, so the final change to 10 is a real shortening.
  ASSERT_FALSE(app->SetObjectLock(0, true, 60)) << "lengthening stays allowed";
  ASSERT_FALSE(app->SetObjectLock(1, true, 7)) << "and so does switching a lock on";
  // Acknowledging the one open threat lifts the guard lock; the backup alert stays open without
  // effect.
  ASSERT_FALSE(app->AcknowledgeAlert(threat.ID));
  EXPECT_FALSE(app->wormGuardLockActive());
  ASSERT_FALSE(app->SetObjectLock(0, true, 10));
  // Five lines for the five accepted changes. The four refused attempts made in check_locked leave
  // none.
  EXPECT_THAT(StorageAudit(*app),
              ElementsAre("target:1 | 存储 s3 对象锁 关闭 | success",
                          "target:0 | 存储 s3 对象锁 开启，锁定 30 天 | success",
                          "target:0 | 存储 s3 对象锁 开启，锁定 60 天 | success",
                          "target:1 | 存储 s3 对象锁 开启，锁定 7 天 | success",
                          "target:0 | 存储 s3 对象锁 开启，锁定 10 天 | success"));
}

TEST_F(ObjectLockAppTest, ACriticalAlertHeldByTheMonitorKeepsTheGuardLock) {
  // Shortens the monitor's cycle and drops the settling wait, so the renames are noticed within
  // the time the test is ready to wait.
  hooks_.guardOptionsHook = [](guard::Options& o) {
    o.cycle_interval = std::chrono::milliseconds(50);
    o.settle_wait = std::chrono::milliseconds(0);
  };
  // The files exist before the app starts, so the renames below hit files that the monitor can
  // already know.
  for (int i = 0; i < 6; ++i) testutil::WriteFile(dir_ / "docs" / fmt::format("f{}.txt", i), "x");
  Configure("self", S3(", object_lock: true, lock_days: 30"),
            "guard:\n  enable: true\n  rules: {rename_threshold: 5}\n");
  auto app = MustNew();
  ASSERT_TRUE(app);
  EXPECT_FALSE(app->wormGuardLockActive());
  // Six renames exceed the configured threshold of five.
  for (int i = 0; i < 6; ++i) {
    fs::rename(dir_ / "docs" / fmt::format("f{}.txt", i),
               dir_ / "docs" / fmt::format("f{}.txt.locked", i));
  }
  // The pause comes first and the threat's alert right after it: wait for both, so that the
  // acknowledgement below finds the alert.
  auto threat_filed = [&] {
    for (const auto& a : app->ListAlerts("critical", 100)) {
      if (a.Source == "ransomware_threat") return true;
    }
    return false;
  };
  ASSERT_TRUE(testutil::Eventually([&] { return app->IsPaused() && threat_filed(); }));

  // Resumed and every alert acknowledged: the monitor still holds its critical alert.
  app->Resume();
  // The app is running again and the stored alerts are closed, so two of the three sources of the
  // guard lock are gone. What remains is the monitor's own list.
  ASSERT_FALSE(app->AcknowledgeAllAlerts());
  EXPECT_TRUE(app->wormGuardLockActive());
  EXPECT_THAT(app->SetObjectLock(0, false, 0).message(), HasSubstr("暂时不允许关闭不可变保护"));
  // Stopping the monitor removes the last source, and switching the lock off goes through.
  app->StopGuard();
  EXPECT_FALSE(app->wormGuardLockActive());
  ASSERT_FALSE(app->SetObjectLock(0, false, 0));
}

// After a change, the next upload to each kind of object store carries the lock.
TEST_F(ObjectLockAppTest, TheNextUploadCarriesTheLockHeaders) {
  ASSERT_TRUE(StartCOS());
  // The target text is a function, so it is built when its case runs. The fakes are borrowed
  // pointers; the fixture owns them.
  struct Case {
    std::string type;
    std::function<std::string()> target;
    testfake::FakeObjectServer* fake;
    std::string header;
  } cases[] = {
      {"s3", [&] { return S3(); }, &s3_, "x-amz-"},
      {"cos", [&] { return COS(); }, cos_.get(), "x-cos-"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.type);
    Configure("self", c.target());
    auto app = MustNew();
    ASSERT_TRUE(app);
    auto put_headers = [&] {
      // Forgets earlier requests, so the headers read below belong to the backup started next.
      c.fake->ClearRequests();
      EXPECT_FALSE(app->BackupNowSync(base::Context::Background()));
      auto puts = c.fake->Requests("PutObject");
      std::optional<std::string> mode, until;
      for (const auto& r : puts) {
        // The checksum sidecar is uploaded as well; skipping it makes the values come from the
        // backup file itself.
        if (r.key.ends_with(".sha256")) continue;
        mode = r.Header(c.header + "object-lock-mode");
        until = r.Header(c.header + "object-lock-retain-until-date");
      }
      EXPECT_FALSE(puts.empty());
      return std::pair{mode, until};
    };
    auto [mode, until] = put_headers();
    // Without a lock the header must be missing altogether, not empty.
    EXPECT_FALSE(mode.has_value());

    // The app isn't rebuilt, so the change has to reach the storage that is already in use.
    ASSERT_FALSE(app->SetObjectLock(0, true, 7));
    std::tie(mode, until) = put_headers();
    EXPECT_EQ(mode, "COMPLIANCE");
    ASSERT_TRUE(until.has_value());
    auto end = base::Parse("2006-01-02T15:04:05Z", *until);
    ASSERT_TRUE(end.has_value()) << *until;
    // Measured against the real clock. Asking for more than six days of the seven leaves room for
    // the run time and for the whole-second format.
    EXPECT_GT(*end, base::Time::Now().Add(std::chrono::hours(24 * 6)));
    // Ends this app before the next case rewrites the same configuration.
    app->Shutdown();
  }
}

}  // namespace
}  // namespace brennix::app
