// Reports to the platform against the fake platform service: backup and restore bodies byte for
// byte, alert raising and forwarding, storage usage from a listing, nothing sent without a
// credential, and a slow platform that never holds up a backup.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <memory>

#include "internal/app/platform_test_util.h"
#include "internal/base/error_cause.h"
#include "internal/base/sleep.h"
#include "internal/config/store.h"

namespace brennix::app {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;
using json = nlohmann::json;

constexpr const char* kBackupReport = "/v1/backups/report";

TEST(ReportFunctions, AlertCategoriesAndFailureTypes) {
  const std::pair<std::string, std::string> categories[] = {
      {"backup_failed", "backup"},
      {" Upload_Failed ", "backup"},
      {"restore_failed", "restore"},
      {"restore_drill_failed", "drill"},
      {"RESTORE_DRILL_FAILED", "restore"},  // the drill word is looked for as written
      {"cache_space_low", "storage"},
      {"storage_quota_low", "storage"},
      {"ransomware_threat", "guard"},
      {"license_expired", "system"},
      {"", "system"},
  };
  for (const auto& [type, category] : categories) {
    EXPECT_EQ(alertCategoryForType(type), category) << type;
  }
  const std::pair<std::string, std::string> failures[] = {
      {"缓存目录可用空间不足: 需要 5 GiB", "cache_space_low"},
      {"upload docs.zip: status=500", "upload_failed"},
      {"UPLOAD refused", "upload_failed"},
      {"上传失败", "upload_failed"},
      {"compress: disk full", ""},
  };
  for (const auto& [text, type] : failures) EXPECT_EQ(backupFailureAlertType(text), type) << text;
}

TEST(ReportFunctions, RestoreReportBody) {
  const base::Time start = base::Time::Now();
  const base::Error err = base::Error::New("磁盘已满");
  struct Case {
    std::string key, status;
    std::string name, error;
  } cases[] = {
      {"tenants/x/20260301/db_FULL.bak.zip", "failed", "db_FULL.bak.zip", "磁盘已满"},
      {"tenants/x/20260301/db_FULL.bak.zip", "success", "db_FULL.bak.zip", ""},
      {"a/b/", "failed", "b", "磁盘已满"},
      {"", "failed", "", "磁盘已满"},
  };
  for (const auto& c : cases) {
    auto r = buildRestoreReport(c.key, "D:/restore", "file", c.status, err, start, start + 1500ms);
    EXPECT_EQ(r.restored_name, c.name) << c.key;
    EXPECT_EQ(r.error_message, c.error);
    EXPECT_EQ(r.duration_ms, 1500);
    EXPECT_EQ(r.db_name, "");
  }
}

class ReportsTest : public PlatformTest {
 protected:
  std::unique_ptr<App> Authorised(testfake::FakePlatformServer& platform,
                                  const std::string& token = kPlatformToken,
                                  const std::string& mode = "self",
                                  const std::string& storage_lines = "") {
    WriteConfig(Sections(mode, "", storage_lines) + License(platform, token));
    return MustNew();
  }
};

backup::BackupResult TwoCopies() {
  backup::BackupResult r;
  r.SourceName = "docs";
  r.SourceType = "file";
  r.Type = "full";
  r.Status = "success";
  r.TotalBytes = 300;
  backup::BackupFileResult first;
  first.FileName = "docs_1.zip";
  first.StorageKey = "p/20260301/docs_1.zip";
  first.StorageType = "s3";
  first.OriginalSize = 100;
  first.FinalSize = 120;
  backup::BackupFileResult second = first;
  second.StorageType = "local";
  second.FinalSize = 150;
  second.SHA256 = "abc";
  backup::BackupFileResult unnamed;
  r.Files = {first, second, unnamed};
  backup::BackupStorageResult attempt;
  attempt.FileName = "docs_1.zip";
  attempt.PoolKey = "pk";
  attempt.PoolName = "池";
  attempt.Role = storage::kRolePlatformManaged;
  attempt.StorageType = "s3";
  attempt.Bucket = "b";
  attempt.Region = "r";
  attempt.Endpoint = "e";
  attempt.Prefix = "p";
  attempt.ObjectKey = "p/20260301/docs_1.zip";
  attempt.Status = "success";
  attempt.FileSize = 120;
  attempt.SHA256 = "abc";
  r.StorageResults = {attempt};
  return r;
}

TEST_F(ReportsTest, BackupReportBodies) {
  testfake::FakePlatformServer platform;
  auto app = Authorised(platform);
  ASSERT_TRUE(app);
  const backup::BackupResult r = TwoCopies();
  ASSERT_FALSE(AppTestPeer::SendBackupResult(*app, &r, "", "schedule"));
  ASSERT_FALSE(AppTestPeer::SendBackupResult(*app, &r, "上传失败", " MANUAL "));
  ASSERT_FALSE(AppTestPeer::SendBackupResult(*app, nullptr, "引擎未初始化", "manual_backup"));
  const std::string files =
      R"("files":[{"file_name":"docs_1.zip","file_size":150,"sha256":"abc",)"
      R"("storage_key":"p/20260301/docs_1.zip","storage_type":"s3","original_size":100}],)";
  const std::string attempts =
      R"("storage_results":[{"file_name":"docs_1.zip","pool_key":"pk","pool_name":"池",)"
      R"("storage_type":"s3","bucket":"b","region":"r","endpoint":"e","prefix":"p",)"
      R"("object_key":"p/20260301/docs_1.zip","status":"success","file_size":120,)"
      R"("sha256":"abc","error_message":""}]})";
  const std::string want[] = {
      R"({"source_type":"file","source_name":"docs","backup_source":"auto","backup_type":"full",)"
      R"("status":"success","total_bytes":300,"total_files":3,"error_message":"",)" +
          files + attempts,
      R"({"source_type":"file","source_name":"docs","backup_source":"manual",)"
      R"("backup_type":"full","status":"failed","total_bytes":300,"total_files":3,)"
      R"("error_message":"上传失败",)" +
          files + attempts,
      R"({"source_type":"","source_name":"","backup_source":"manual","backup_type":"",)"
      R"("status":"failed","total_bytes":0,"total_files":0,"error_message":"引擎未初始化",)"
      R"("files":null,"storage_results":null})",
  };
  const auto sent = platform.Requests(kBackupReport);
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i].body, want[i]) << i;

  // The platform refusing the record is the synchronous report's error.
  platform.InjectFault(
      testfake::PlatformReply(kBackupReport, 200, R"({"code":500,"message":"记录失败"})"));
  EXPECT_TRUE(AppTestPeer::SendBackupResult(*app, &r, "", "manual"));
}

TEST_F(ReportsTest, NothingIsSentWithoutACredential) {
  testfake::FakePlatformServer platform;
  auto app = Authorised(platform, "");
  ASSERT_TRUE(app);
  const backup::BackupResult r = TwoCopies();
  EXPECT_EQ(AppTestPeer::SendBackupResult(*app, &r, "", "manual").message(),
            "设备尚未完成平台授权，无法确认服务端备份记录");
  AppTestPeer::ReportBackupResult(*app, &r, "", "manual");
  AppTestPeer::ReportBackupFailureAlert(*app, "docs", "full", base::Error::New("上传失败"));
  app->ReportRestoreResult("k/a.zip", "/t", "file", "success", {}, base::Time::Now());
  app.reset();  // joins whatever was started
  EXPECT_TRUE(platform.Requests().empty());
  // The alert is still kept locally.
  app = Authorised(platform, "");
  EXPECT_EQ(app->ListAlerts("", 10).size(), 1u);
}

TEST_F(ReportsTest, FailureAlertsAreStoredAndForwarded) {
  testfake::FakePlatformServer platform;
  auto app = Authorised(platform);
  ASSERT_TRUE(app);
  AppTestPeer::ReportBackupFailureAlert(*app, "docs", "full",
                                        base::Error::New("upload docs_1.zip: 上传失败"));
  AppTestPeer::ReportBackupFailureAlert(*app, "db", "full",
                                        base::Error::New("缓存目录可用空间不足: 剩余 1 GiB"));
  // A folder of the source gone: the alert names the cause, not the chain.
  AppTestPeer::ReportBackupFailureAlert(
      *app, "docs", "full",
      base::Join({base::SourcePathFailed("/srv/docs", base::SysError("stat /srv/docs", ENOENT))}));
  AppTestPeer::ReportBackupFailureAlert(*app, "docs", "full", base::Error());
  app->ReportRestoreFailure("k/a.zip", "/t", base::Error::New("解密失败"));

  struct Stored {
    std::string category, source;
    bool operator==(const Stored&) const = default;
  };
  std::vector<Stored> stored;
  for (const auto& a : app->ListAlerts("", 10)) stored.push_back({a.Category, a.Source});
  EXPECT_THAT(stored, UnorderedElementsAre(
                          Stored{"backup", "upload_failed"}, Stored{"storage", "cache_space_low"},
                          Stored{"backup", "docs"}, Stored{"restore", "restore_failed"}));
  for (const auto& a : app->ListAlerts("", 10)) {
    if (a.Source == "docs") {
      EXPECT_EQ(a.Message.find("/srv/docs"), std::string::npos) << a.Message;
    }
  }
  app.reset();
  std::vector<std::string> types;
  for (const auto& req : platform.Requests("/v1/alerts/report")) {
    const json body = req.Json();
    EXPECT_EQ(body["severity"], "critical");
    types.push_back(body["alert_type"]);
  }
  EXPECT_THAT(types, UnorderedElementsAre("upload_failed", "cache_space_low", "backup_failed",
                                          "restore_failed"));
  const auto alerts = platform.Requests("/v1/alerts/report");
  const auto generic = std::find_if(alerts.begin(), alerts.end(), [](const auto& req) {
    return req.Json()["alert_type"] == "backup_failed";
  });
  ASSERT_NE(generic, alerts.end());
  EXPECT_EQ(generic->Json()["title"], "备份失败");
  EXPECT_EQ(generic->Json()["message"],
            "数据源: docs\n备份类型: full\n错误: " +
                std::string(base::ErrorCauseText(base::ErrorCause::kSourceMissing)));
}

TEST_F(ReportsTest, RestoreReportReachesThePlatform) {
  base::FakeClock clock(base::Time::Now());
  hooks_.clock = &clock;
  testfake::FakePlatformServer platform;
  auto app = Authorised(platform);
  ASSERT_TRUE(app);
  app->ReportRestoreResult("tenants/x/20260301/docs_1.zip", "/restore", "auto", "failed",
                           base::Error::New("解密失败"), clock.Now() - 2500ms);
  app.reset();
  const auto sent = platform.Requests("/v1/restores/report");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"backup_key":"tenants/x/20260301/docs_1.zip","restored_name":"docs_1.zip",)"
            R"("restore_mode":"auto","target_dir":"/restore","db_name":"","status":"failed",)"
            R"("error_message":"解密失败","duration_ms":2500})");
}

TEST_F(ReportsTest, UsageFromTheFirstStorageThatLists) {
  testfake::FakePlatformServer platform;  // no pools: the fallback comes first
  testfake::FakeS3Server refusing;
  testfake::FakeS3Server listing;
  auto fault = testfake::Fault("ListObjectsV2", testfake::FaultKind::kStatus, 403, "AccessDenied");
  fault.times = -1;
  refusing.InjectFault(fault);
  for (int i = 0; i < 3; ++i) {
    listing.PutObject("bk", "usage/20260301/f" + std::to_string(i), std::string(1 << 20, 'x'));
  }
  listing.PutObject("bk", "other/big", std::string(5 << 20, 'y'));
  auto target = [](const testfake::FakeS3Server& s3) {
    return "    - {type: s3, bucket: bk, region: us-east-1, endpoint: \"" + s3.Endpoint() +
           "\", access_key: " + s3.options().access_key + ", secret_key: \"" +
           s3.options().secret_key + "\"}\n";
  };
  auto app = Authorised(
      platform, kPlatformToken, "both",
      "  prefix: usage\n  storage_used_mb: 99\n  targets:\n" + target(refusing) + target(listing));
  ASSERT_TRUE(app);
  ASSERT_EQ(app->Storages().size(), 3u);
  AppTestPeer::UpdateLocalStorageUsage(*app);
  EXPECT_EQ(app->Cfg().Storage.StorageUsedMB, 3);
  const auto sent = platform.Requests("/v1/storage/usage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"fingerprint":")" + std::string(64, 'a') + R"(","used_mb":3})");
  EXPECT_EQ(config::Load(ConfigPath())->Storage.StorageUsedMB, 99);

  // Nothing lists: nothing changes, nothing is told.
  listing.InjectFault(fault);
  AppTestPeer::UpdateLocalStorageUsage(*app);
  EXPECT_EQ(platform.Requests("/v1/storage/usage").size(), 1u);
  EXPECT_EQ(app->Cfg().Storage.StorageUsedMB, 3);
}

TEST_F(ReportsTest, SlowPlatformNeverHoldsUpABackup) {
  testfake::FakePlatformServer platform;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  platform.Route("POST", kBackupReport, [released, answered](const testfake::PlatformRequest&) {
    released.wait_for(30s);
    answered->store(true);
    testfake::PlatformAnswer ok;
    ok.body = R"({"code":0,"message":"ok"})";
    return ok;
  });
  WriteConfig(
      Sections("self", "",
               "  targets:\n    - {type: local, path: \"" + (dir_ / "target").string() + "\"}\n") +
      Source() + License(platform));
  auto app = MustNew();
  ASSERT_TRUE(app);
  auto runs = app->BackupNowDetailed(bg_);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "success") << runs[0].Error;
  // The run is over while its report still waits for the platform.
  EXPECT_FALSE(answered->load());
  release.set_value();
  app.reset();
  EXPECT_TRUE(answered->load());
  EXPECT_EQ(platform.Requests(kBackupReport).size(), 1u);
}

}  // namespace
}  // namespace brennix::app
