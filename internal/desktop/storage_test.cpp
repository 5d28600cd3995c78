// The storage bindings through the page's calls: masked secrets and their round trip, the
// validation texts, the mode, the connection test on a local folder and on the fake S3 service,
// and the platform sync on demand against the fake platform.
#include <gmock/gmock.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/error_cause.h"
#include "internal/desktop/desktop_test_util.h"
#include "internal/testfake/platform_fake.h"
#include "internal/testfake/s3_fake.h"

namespace brennix::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class StorageBindingsTest : public DesktopTest {
 protected:
  // A configuration with the given targets (YAML list items) and storage lines.
  void Configure(const std::string& targets, const std::string& storage_lines = "",
                 const std::string& mode = "self", const std::string& tail = "") {
    WriteConfig(Head(mode) + storage_lines + "  targets:\n" + targets + tail);
  }
  // The error text of a call, empty when it succeeded.
  std::string ErrorOf(const std::string& method, const json& args) {
    auto r = Call(method, args.dump());
    return r ? "" : r.error().message();
  }
  shell::Json Targets() { return (*Call("GetStorageConfig"))["targets"]; }
  json S3Input(const testfake::FakeS3Server& s3) const {
    return {{"type", "s3"},
            {"bucket", "bk"},
            {"region", "us-east-1"},
            {"endpoint", s3.Endpoint()},
            {"accessKey", s3.options().access_key},
            {"secretKey", s3.options().secret_key}};
  }
};

TEST(StorageMaskTest, ShortSecretsShowNothingLongOnesTheirLastFourCharacters) {
  struct Case {
    std::string secret, mask;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "******"},
      {"pass1234", "******"},  // a WebDAV password of 8 characters
      {"fifteen-bytes!!", "******"},
      {"sixteen-bytes!!!", "******s!!!"},
      {"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "******EKEY"},
      {"0123456789abcd密钥口令", "******密钥口令"},  // whole characters, never a byte of one
  };
  for (const auto& c : cases) EXPECT_EQ(maskSecret(c.secret), c.mask) << c.secret;
  EXPECT_TRUE(isMaskedSecret("", "pass1234"));
  EXPECT_TRUE(isMaskedSecret(" ****** ", "pass1234"));
  EXPECT_FALSE(isMaskedSecret("pas***234", "pass1234"));  // the old mask is no longer shown
  EXPECT_FALSE(isMaskedSecret("new-secret", "pass1234"));
  EXPECT_FALSE(isMaskedSecret("", ""));
  EXPECT_FALSE(isMaskedSecret("******", ""));
  EXPECT_TRUE(isMaskedSecret("******EKEY", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"));
  EXPECT_FALSE(isMaskedSecret("******", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"));
}

TEST(StorageModeTest, PlatformModeMergesByThePagesRule) {
  struct Case {
    const char *local, *platform, *want;
  };
  const Case cases[] = {{" self ", "", "self"},           {"self", "platform", "platform"},
                        {"both", "self", "self"},         {"self", " both ", "self"},
                        {"platform", "both", "platform"}, {"both", "both", "platform"},
                        {"", "both", "platform"}};
  for (const auto& c : cases) {
    EXPECT_EQ(applyEntitlementStorageMode(c.local, c.platform), c.want)
        << c.local << " | " << c.platform;
  }
}

TEST_F(StorageBindingsTest, SecretsAreMaskedAndAMaskSentBackKeepsTheStoredSecret) {
  Configure(
      "    - {type: webdav, endpoint: \"https://dav.example/b\", access_key: alice, "
      "secret_key: pass1234, priority: 5}\n"
      "    - {type: s3, bucket: bk, access_key: AK, secret_key: "
      "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY, priority: 2}\n"
      "    - {type: local, path: /srv/b, priority: 2}\n",
      "  storage_plan: team\n  quota_mb: 4096\n  storage_used_mb: 12\n");
  ASSERT_TRUE(Build());
  const shell::Json view = *Call("GetStorageConfig");
  EXPECT_EQ(view["mode"], "self");
  EXPECT_EQ(view["backendCount"], 3);
  EXPECT_EQ(view["storagePlan"], "team");
  EXPECT_EQ(view["storageQuotaMB"], 4096);
  EXPECT_EQ(view["storageUsedMB"], 12);
  EXPECT_EQ(
      shell::DumpJSON(view["targets"][0]),
      R"({"type":"webdav","path":"","bucket":"","region":"","endpoint":"https://dav.example/b",)"
      R"("accessKey":"alice","secretKey":"******","objectLock":false,"lockDays":0,)"
      R"("priority":5,"primary":false})");
  EXPECT_EQ(view["targets"][1]["secretKey"], "******EKEY");
  EXPECT_EQ(view["targets"][1]["primary"], true);  // the first of the lowest priority
  EXPECT_EQ(view["targets"][2]["secretKey"], "");
  EXPECT_EQ(view["targets"][2]["primary"], false);

  // Each target sent back as the page shows it, then with the field emptied: nothing changes.
  for (int i = 0; i < 3; ++i) {
    json shown = view["targets"][i];
    ASSERT_EQ(ErrorOf("UpdateStorageTarget", json::array({i, shown})), "");
    shown["secretKey"] = "";
    ASSERT_EQ(ErrorOf("UpdateStorageTarget", json::array({i, shown})), "");
  }
  config::Config c = ui_->cfg();
  EXPECT_EQ(c.Storage.Targets[0].SecretKey, "pass1234");
  EXPECT_EQ(c.Storage.Targets[1].SecretKey, "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  EXPECT_EQ(c.Storage.Targets[2].SecretKey, "");

  // A new secret replaces the stored one; the edit is saved only by SaveConfig.
  json changed = view["targets"][0];
  changed["secretKey"] = "n3w-pass";
  ASSERT_EQ(ErrorOf("UpdateStorageTarget", json::array({0, changed})), "");
  EXPECT_EQ(ui_->cfg().Storage.Targets[0].SecretKey, "n3w-pass");
  EXPECT_EQ(FileConfig().Storage.Targets[0].SecretKey, "pass1234");
  ASSERT_TRUE(Call("SaveConfig").has_value());
  EXPECT_EQ(FileConfig().Storage.Targets[0].SecretKey, "n3w-pass");
  EXPECT_EQ(FileConfig().Storage.Targets[1].SecretKey, "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
}

// A folder takes one target: another spelling of a folder in use (the empty path's default
// folder included) is refused; a target keeps only the fields of its own kind.
TEST_F(StorageBindingsTest, OneTargetPerFolderAndOnlyTheFieldsOfItsKind) {
  Configure("    - {type: local, path: backup}\n    - {type: smb, path: \"//nas/share\"}\n");
  ASSERT_TRUE(Build());
  const std::string in_use = ui_->cfg().Storage.Targets[0].Path;  // resolved: absolute
  const std::string refused = "该目录已被其他存储后端使用（第 1 个）：" + in_use;
  struct Case {
    const char* method;  // "add", or "update" of target 2 (the one added below)
    json input;
    std::string want;
  };
  const Case cases[] = {
      {"add", {{"type", "local"}}, refused},  // the empty path means "./backup"
      {"add", {{"type", "local"}, {"path", "./backup/"}}, refused},
      {"add", {{"type", "local"}, {"path", in_use + "/x/.."}}, refused},
      {"add",
       {{"type", "smb"}, {"path", "//NAS/share/"}},
       "该目录已被其他存储后端使用（第 2 个）：//nas/share"},
      {"add", {{"type", "webdav"}, {"endpoint", "https://dav"}}, ""},  // no folder of its own
      {"update", {{"type", "local"}, {"path", "backup"}}, refused},
  };
  ASSERT_EQ(ErrorOf("AddStorageTarget", json::array({{{"type", "local"}, {"path", "other"}}})), "");
  for (const auto& c : cases) {
    const std::string got = std::string(c.method) == "add"
                                ? ErrorOf("AddStorageTarget", json::array({c.input}))
                                : ErrorOf("UpdateStorageTarget", json::array({2, c.input}));
    EXPECT_EQ(got, c.want) << c.method << " " << c.input.dump();
  }
  // A target may keep its own folder.
  EXPECT_EQ(
      ErrorOf("UpdateStorageTarget", json::array({2, {{"type", "local"}, {"path", "other"}}})), "");

  // A WebDAV address and login typed before switching to a local folder are not kept, nor a
  // stored password sent back as its mask; a WebDAV target keeps no path or bucket.
  const json typed = {{"path", "/srv/x"},          {"bucket", "b"},        {"region", "r"},
                      {"endpoint", "https://dav"}, {"accessKey", "alice"}, {"secretKey", "pw"}};
  json local = typed;
  local["type"] = "local";
  json webdav = typed;
  webdav["type"] = "webdav";
  ASSERT_EQ(ErrorOf("UpdateStorageTarget", json::array({2, webdav})), "");
  local["secretKey"] = "";
  ASSERT_EQ(ErrorOf("UpdateStorageTarget", json::array({2, local})), "");
  ASSERT_EQ(ErrorOf("AddStorageTarget", json::array({webdav})), "");
  const auto targets = ui_->cfg().Storage.Targets;
  ASSERT_EQ(targets.size(), 5u);
  const auto& l = targets[2];
  EXPECT_EQ(l.Path, "/srv/x");
  EXPECT_EQ(l.Bucket + l.Region + l.Endpoint + l.AccessKey + l.SecretKey, "");
  const auto& w = targets[4];
  EXPECT_EQ(w.Path + w.Bucket + w.Region, "");
  EXPECT_EQ(w.Endpoint, "https://dav");
  EXPECT_EQ(w.AccessKey, "alice");
  EXPECT_EQ(w.SecretKey, "pw");
}

// Two targets written by hand on one folder: either can still be edited in place; only a move
// onto a folder in use is refused.
TEST_F(StorageBindingsTest, TargetsAlreadySharingAFolderCanStillBeEdited) {
  Configure("    - {type: local, path: backup}\n    - {type: local, path: ./backup/}\n");
  ASSERT_TRUE(Build());
  EXPECT_EQ(ErrorOf("UpdateStorageTarget",
                    json::array({1, {{"type", "local"}, {"path", "./backup/"}, {"priority", 4}}})),
            "");
  EXPECT_EQ(ui_->cfg().Storage.Targets[1].Priority, 4);
  EXPECT_EQ(ErrorOf("UpdateStorageTarget", json::array({1, {{"type", "local"}, {"path", "b2"}}})),
            "");
  EXPECT_THAT(
      ErrorOf("UpdateStorageTarget", json::array({1, {{"type", "local"}, {"path", "backup"}}})),
      StartsWith("该目录已被其他存储后端使用（第 1 个）："));
}

TEST_F(StorageBindingsTest, AddUpdateAndDeleteValidateEachKind) {
  Configure("    - {type: s3, bucket: bk, access_key: AK, secret_key: SK}\n");
  ASSERT_TRUE(Build());
  struct Case {
    const char* method;  // "add" or "update" (of target 0)
    json input;
    std::string want;  // the error text, empty for success
  };
  const Case cases[] = {
      {"add", {{"type", "s3"}, {"accessKey", "a"}, {"secretKey", "b"}}, "存储桶名称不能为空"},
      {"add",
       {{"type", "cos"}, {"bucket", "b"}, {"accessKey", "a"}},
       "AccessKey 和 SecretKey 不能为空"},
      {"add",
       {{"type", "oss"}, {"bucket", "b"}, {"secretKey", "s"}},
       "AccessKey 和 SecretKey 不能为空"},
      {"add", {{"type", "kodo"}, {"bucket", "b"}, {"accessKey", "a"}, {"secretKey", "s"}}, ""},
      {"add", {{"type", "smb"}}, "网络路径不能为空"},
      {"add", {{"type", "smb"}, {"path", "//nas/share"}}, ""},
      {"add", {{"type", "webdav"}, {"path", "/x"}}, "WebDAV 地址不能为空"},
      {"add", {{"type", "webdav"}, {"endpoint", "https://dav"}}, ""},
      {"add", {{"type", "ftp"}, {"path", "/x"}}, "不支持的存储类型: ftp"},
      {"add", {{"type", "S3"}, {"bucket", "b"}}, "不支持的存储类型: S3"},
      {"update", {{"type", "s3"}}, "存储桶名称不能为空"},
      {"update", {{"type", "smb"}}, "SMB 路径不能为空"},
      {"update", {{"type", "local"}}, "本地存储路径不能为空"},
      {"update", {{"type", "webdav"}}, "WebDAV 地址不能为空"},
      {"update", {{"type", "ftp"}}, "不支持的存储类型: ftp"},
  };
  for (const auto& c : cases) {
    const size_t before = ui_->cfg().Storage.Targets.size();
    const std::string got = std::string(c.method) == "add"
                                ? ErrorOf("AddStorageTarget", json::array({c.input}))
                                : ErrorOf("UpdateStorageTarget", json::array({0, c.input}));
    EXPECT_EQ(got, c.want) << c.method << " " << c.input.dump();
    EXPECT_EQ(ui_->cfg().Storage.Targets.size(), before + (c.want.empty() && c.method[0] == 'a'));
  }
  // A failed update changed nothing.
  EXPECT_EQ(ui_->cfg().Storage.Targets[0].Bucket, "bk");

  // Updating the S3 target without keys keeps the stored secret; the access key follows the
  // input as shown in full.
  ASSERT_EQ(ErrorOf("UpdateStorageTarget",
                    json::array({0, {{"type", "s3"}, {"bucket", "bk2"}, {"accessKey", "AK"}}})),
            "");
  EXPECT_EQ(ui_->cfg().Storage.Targets[0].Bucket, "bk2");
  EXPECT_EQ(ui_->cfg().Storage.Targets[0].SecretKey, "SK");

  // An empty local path becomes the default folder; priorities are clamped into 0..99.
  ASSERT_EQ(ErrorOf("AddStorageTarget", json::array({{{"type", "local"}, {"priority", 150}}})), "");
  ASSERT_EQ(ErrorOf("AddStorageTarget",
                    json::array({{{"type", "local"}, {"path", "/b"}, {"priority", -5}}})),
            "");
  auto targets = ui_->cfg().Storage.Targets;
  ASSERT_EQ(targets.size(), 6u);
  EXPECT_EQ(targets[4].Path, "./backup");
  EXPECT_EQ(targets[4].Priority, 99);
  EXPECT_EQ(targets[5].Priority, 0);

  // Index checks, and a deletion keeps the order of the rest.
  EXPECT_EQ(ErrorOf("UpdateStorageTarget", json::array({6, {{"type", "local"}, {"path", "/p"}}})),
            "无效索引");
  EXPECT_EQ(ErrorOf("UpdateStorageTarget", json::array({-1, {{"type", "local"}, {"path", "/p"}}})),
            "无效索引");
  EXPECT_EQ(ErrorOf("DeleteTarget", json::array({6})), "无效索引");
  ASSERT_EQ(ErrorOf("DeleteTarget", json::array({0})), "");
  targets = ui_->cfg().Storage.Targets;
  ASSERT_EQ(targets.size(), 5u);
  EXPECT_EQ(targets[0].Type, "kodo");
  EXPECT_EQ(targets[4].Path, "/b");
  EXPECT_EQ(FileConfig().Storage.Targets.size(), 1u);
}

TEST_F(StorageBindingsTest, ModeAndPlatformAddressEditTheEditableConfiguration) {
  Configure("    []\n", "", "self", "license:\n  server_url: \"https://keep.example\"\n");
  ASSERT_TRUE(Build());
  ASSERT_TRUE(Call("SetStorageMode", R"(["platform"])").has_value());
  EXPECT_EQ((*Call("GetStorageConfig"))["mode"], "platform");
  EXPECT_EQ(FileConfig().Storage.Mode, "self");
  ASSERT_TRUE(Call("SetPlatformStorageURL", R"(["https://p.example/api//"])").has_value());
  config::Config c = ui_->cfg();
  EXPECT_EQ(c.Storage.PlatformURL, "https://p.example/api");
  EXPECT_EQ(c.License.ServerURL, "https://keep.example");
  EXPECT_EQ(*Call("NeedSetupWizard"), false);

  // With no server address the platform's address becomes it.
  ASSERT_FALSE(ui_->updateEditableConfig([](config::Config& e) {
    e.License.ServerURL.clear();
    return base::Error();
  }));
  ASSERT_TRUE(Call("SetPlatformStorageURL", R"(["https://p.example/"])").has_value());
  EXPECT_EQ(ui_->cfg().License.ServerURL, "https://p.example");
}

// ---- The connection test ----------------------------------------------------------------------

TEST_F(StorageBindingsTest, ConnectionTestOnALocalFolderLeavesNothing) {
  Configure("    []\n");
  ASSERT_TRUE(Build());
  const fs::path store = dir_ / "store";
  fs::create_directories(store);
  EXPECT_EQ(ErrorOf("TestStorageConnection",
                    json::array({{{"type", "local"}, {"path", store.string()}}})),
            "");
  // The test folder may stay; no object does.
  for (const auto& e : fs::recursive_directory_iterator(store)) {
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  }
  EXPECT_EQ(ErrorOf("TestStorageConnection", json::array({{{"type", "ftp"}}})),
            "不支持的存储类型: ftp");
}

TEST_F(StorageBindingsTest, ConnectionTestOnTheFakeS3UsesTheStoredSecretAndCleansUp) {
  testfake::FakeS3Server s3;
  json target = S3Input(s3);
  Configure("    - {type: s3, bucket: bk, region: us-east-1, endpoint: \"" + s3.Endpoint() +
            "\", access_key: " + s3.options().access_key + ", secret_key: \"" +
            s3.options().secret_key + "\"}\n");
  ASSERT_TRUE(Build());
  // The page sends the mask back with the target's index: the stored secret signs the requests.
  target["secretKey"] = maskSecret(s3.options().secret_key);
  target["index"] = 0;
  ASSERT_EQ(ErrorOf("TestStorageConnection", json::array({target})), "");
  for (const auto& r : s3.Requests()) EXPECT_EQ(r.auth_code, "") << r.operation;
  auto puts = s3.Requests("PutObject");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_THAT(puts[0].key, testing::MatchesRegex(R"(\.brennix_test/[0-9]+\.txt)"));
  EXPECT_EQ(puts[0].body_size, 32u);
  EXPECT_EQ(s3.Requests("GetObject").size(), 1u);
  EXPECT_FALSE(s3.Object("bk", puts[0].key).has_value());

  // Without the index the mask is no secret: the service refuses the signature.
  target.erase("index");
  const std::string refused = ErrorOf("TestStorageConnection", json::array({target}));
  // The step and one sentence with the cause; the service's answer is only in the log.
  EXPECT_EQ(refused, "上传测试文件失败: " +
                         std::string(base::ErrorCauseText(base::ErrorCause::kAuthRefused)));

  // A refused upload: its step's text, and the clean-up still tries the delete.
  s3.ClearRequests();
  s3.InjectFault(testfake::Fault("PutObject", testfake::FaultKind::kStatus, 403, "AccessDenied"));
  const std::string err = ErrorOf("TestStorageConnection", json::array({S3Input(s3)}));
  EXPECT_EQ(err, "上传测试文件失败: " +
                     std::string(base::ErrorCauseText(base::ErrorCause::kAuthRefused)));
  puts = s3.Requests("PutObject");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(s3.Requests("DeleteObject").size(), 1u);
  EXPECT_FALSE(s3.Object("bk", puts[0].key).has_value());

  // A download that does not match, and a listing that fails.
  s3.InjectFault(testfake::Fault("ListObjectsV2", testfake::FaultKind::kStatus, 500));
  const std::string server_error(base::ErrorCauseText(base::ErrorCause::kServerError));
  EXPECT_EQ(ErrorOf("TestStorageConnection", json::array({S3Input(s3)})),
            "列出测试文件失败: " + server_error);
  s3.InjectFault(testfake::Fault("GetObject", testfake::FaultKind::kStatus, 500));
  EXPECT_EQ(ErrorOf("TestStorageConnection", json::array({S3Input(s3)})),
            "下载测试文件失败: " + server_error);
  s3.InjectFault(testfake::Fault("DeleteObject", testfake::FaultKind::kStatus, 500));
  EXPECT_EQ(ErrorOf("TestStorageConnection", json::array({S3Input(s3)})),
            "删除测试文件失败: " + server_error);
  for (const auto& p : s3.Requests("PutObject")) EXPECT_FALSE(s3.Object("bk", p.key).has_value());

  // An unreachable service fails at the first step.
  json closed = S3Input(s3);
  closed["endpoint"] = "http://127.0.0.1:1";
  EXPECT_EQ(ErrorOf("TestStorageConnection", json::array({closed})),
            "连接失败: " + std::string(base::ErrorCauseText(base::ErrorCause::kConnectionRefused)));
}

// ---- The platform sync on demand --------------------------------------------------------------

class PlatformSyncNowTest : public StorageBindingsTest {
 protected:
  void Start(const std::string& mode, const std::string& storage_lines = "") {
    // What every build of the storages fetches.
    platform_.SetData("/v1/config/storage", {{"config_version", 3}});
    WriteConfig(
        "app:\n  data_dir: data\nbackup:\n  cache_dir: cache\n  encrypt: false\n"
        "  encryption_key: \"" +
        kKey1 + "\"\nstorage:\n  mode: " + mode + "\n" + storage_lines +
        "license:\n  server_url: \"" + platform_.Endpoint() + "\"\n  device_token: tok-1\n");
    ASSERT_TRUE(Build());
  }
  // The audit records of the sync, oldest first, as "detail|result".
  std::vector<std::string> Audit() {
    std::vector<std::string> out;
    for (const auto& e : ui_->Backend().ListOperations("platform_sync", 100)) {
      out.insert(out.begin(), e.Detail + "|" + e.Result);
    }
    return out;
  }

  const std::string kKey1 = std::string(64, '1');
  const std::string kKey2 = std::string(64, '2');
  testfake::FakePlatformServer platform_;
};

TEST_F(PlatformSyncNowTest, OutsideThePlatformModesNothingIsAsked) {
  Start("self");
  EXPECT_EQ(shell::DumpJSON(*Call("SyncPlatformConfigNow")),
            R"({"status":"disabled","lastSyncTime":"","lastError":"","changed":false})");
  EXPECT_TRUE(platform_.Requests("/v1/config/sync").empty());
  EXPECT_TRUE(Audit().empty());
  EXPECT_EQ((*Call("GetDashboardData"))["platformSync"]["status"], "disabled");
}

TEST_F(PlatformSyncNowTest, UnchangedChangedAndRefused) {
  Start("platform", "  prefix: old/prefix\n  config_version: 3\n");
  EXPECT_EQ((*Call("GetDashboardData"))["platformSync"]["status"], "pending");

  // Unchanged: the device's credential and version are sent; nothing is written.
  const std::string before = testutil::ReadFile(dir_ / "config.yaml");
  auto view = Call("SyncPlatformConfigNow");
  ASSERT_TRUE(view.has_value()) << view.error().message();
  EXPECT_EQ((*view)["status"], "success");
  EXPECT_EQ((*view)["changed"], false);
  EXPECT_THAT((*view)["lastSyncTime"].get<std::string>(),
              testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})"));
  auto sent = platform_.Requests("/v1/config/sync");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Json()["config_version"], 3);
  EXPECT_EQ(sent[0].Header("X-Device-Token"), "tok-1");
  EXPECT_EQ(testutil::ReadFile(dir_ / "config.yaml"), before);

  // Changed: committed at once, the mode merged by the page's rule, the first pool's prefix
  // taken as it comes (empty), the platform's key current and the old one kept as previous.
  const json pushed = {
      {"config_version", 7},
      {"storage_mode", "both"},
      {"storage_plan", "team"},
      {"storage_quota_mb", 4096},
      {"storage_used_mb", 12},
      {"storage_expires", "2027-06-30"},
      {"encrypt_key", kKey2},
      {"storages", json::array({{{"type", "s3"}, {"bucket", "bk"}, {"prefix", ""}}})}};
  platform_.SetData("/v1/config/sync", {{"changed", true}, {"config", pushed}});
  platform_.SetData("/v1/config/storage", pushed);
  view = Call("SyncPlatformConfigNow");
  ASSERT_TRUE(view.has_value()) << view.error().message();
  EXPECT_EQ((*view)["changed"], true);
  config::Config file = FileConfig();
  EXPECT_EQ(file.Storage.ConfigVersion, 7);
  EXPECT_EQ(file.Storage.Mode, "platform");
  EXPECT_EQ(file.Storage.StoragePlan, "team");
  EXPECT_EQ(file.Storage.QuotaMB, 4096);
  EXPECT_EQ(file.Storage.StorageUsedMB, 12);
  EXPECT_EQ(file.Storage.StorageExpires, "2027-06-30");
  EXPECT_EQ(file.Storage.Prefix, "");
  EXPECT_EQ(file.Backup.EncryptionKey, kKey2);
  EXPECT_EQ(file.Backup.EncryptionKeyPrevious, kKey1);
  EXPECT_EQ((*Call("GetStorageConfig"))["storagePlan"], "team");

  // Refused: the error goes to the page and stays in the view.
  platform_.InjectFault(
      testfake::PlatformReply("/v1/config/sync", 200, R"({"code":401,"message":"设备凭证无效"})"));
  view = Call("SyncPlatformConfigNow");
  ASSERT_FALSE(view.has_value());
  EXPECT_THAT(view.error().message(), HasSubstr("设备凭证无效"));
  const shell::Json shown = (*Call("GetDashboardData"))["platformSync"];
  EXPECT_EQ(shown["status"], "error");
  EXPECT_EQ(shown["lastError"], view.error().message());

  EXPECT_THAT(Audit(),
              testing::ElementsAre("同步平台配置成功，无变更|success",
                                   "同步平台配置成功，配置版本 7，存储套餐 team|success",
                                   "同步平台配置失败: " + view.error().message() + "|failed"));
}

}  // namespace
}  // namespace brennix::desktop
