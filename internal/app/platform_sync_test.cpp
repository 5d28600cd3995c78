// Platform-managed storage and the configuration sync against the fake platform service and the
// fake S3 service: pools, credential merge, fallback, in-memory values, the synced file with its
// reload and rollback, key rotations and the platform's key kept in the file.
#include <gmock/gmock.h>

#include <filesystem>

#include "internal/app/key_archive.h"
#include "internal/app/platform_test_util.h"
#include "internal/base/sleep.h"
#include "internal/config/store.h"
#include "internal/storage/metadata.h"

namespace brennix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

// Three 64-character keys that differ in one digit, so comparing strings is enough to tell which
// key is in force. 64 is also the length of the key the program makes for itself in
// KeyThatIsNoKeyIsNotTaken.
const std::string kKeyA(64, '1');
const std::string kKeyB(64, '2');
const std::string kKeyC(64, '3');

// ---- Plain functions ----------------------------------------------------------------------------

client::PlatformStorage Pool(const std::string& key, const std::string& type, const std::string& ak,
                             const std::string& sk, const std::string& prefix = "") {
  // Sets just the fields the merge and prefix checks compare. The name is derived from the key
  // ("b" gives "b-name"), and fields such as bucket and region keep their defaults, so a value
  // seen there after a merge must come from the credential.
  client::PlatformStorage p;
  p.pool_key = key;
  p.pool_name = key + "-name";
  p.type = type;
  p.access_key = ak;
  p.secret_key = sk;
  p.prefix = prefix;
  return p;
}

TEST(PlatformStorageFunctions, MergeCredentialsAndPrefix) {
  const auto a = Pool("a", "cos", "ak", "sk");
  // An access key of one blank counts as no key at all, even though the secret key is filled in.
  const auto bare = Pool("b", "oss", " ", "sk");
  const auto c = Pool("c", "kodo", "k", "s");
  const auto d = Pool("d", "s3", "", "");
  client::UploadCredential cred;
  cred.type = "s3";
  cred.bucket = "cb";
  cred.region = "r";
  cred.endpoint = "e";
  cred.access_key = "cak";
  cred.secret_key = "csk";
  cred.session_token = "st";
  cred.prefix = "cp";
  // Four pools go in and three come out. "a" and "c" have both keys and keep their order at the
  // front. "b", the first without usable keys, is completed from the credential and moves to the
  // end. "d" has no keys either, but the credential serves one pool only, so it is dropped.
  auto merged = mergeStorageCredentials({a, bare, c, d}, &cred);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].pool_key, "a");
  EXPECT_EQ(merged[1].pool_key, "c");
  const auto& m = merged[2];
  // The merged pool keeps its own identity, "b" and "b-name", while the credential replaces what
  // says where and how to connect. Its type changes from "oss" to "s3" accordingly.
  EXPECT_EQ(m.pool_key, "b");
  EXPECT_EQ(m.pool_name, "b-name");
  EXPECT_EQ(m.type, "s3");
  EXPECT_EQ(m.storage_type, "s3");
  EXPECT_EQ(m.bucket, "cb");
  EXPECT_EQ(m.access_key, "cak");
  EXPECT_EQ(m.secret_key, "csk");
  EXPECT_EQ(m.prefix, "cp");
  EXPECT_FALSE(m.object_lock);
  // Without a credential the keyless pools are dropped.
  EXPECT_EQ(mergeStorageCredentials({a, bare}, nullptr).size(), 1u);

  // A prefix set on the pool wins over the machine's identifier. Otherwise the prefix is built
  // from the first 16 characters of the identifier, so 64 times 'f' is cut to 16.
  EXPECT_EQ(machineStoragePrefix(Pool("p", "s3", "", "", "t/x/m/1"), "abc"), "t/x/m/1");
  EXPECT_EQ(machineStoragePrefix(a, std::string(64, 'f')),
            "tenants/default/machines/ffffffffffffffff");
  // An identifier shorter than 16 characters is used whole.
  EXPECT_EQ(machineStoragePrefix(a, "short"), "tenants/default/machines/short");

  // The plan is printed as it came, blanks included, but a plan of blanks alone counts as empty
  // and leaves out the whole "plan=" part.
  EXPECT_EQ(platformStorageSyncedLog(3, "p", 1, " pro "),
            "平台存储配置已同步: 3 个后端, plan= pro ");
  EXPECT_EQ(platformStorageSyncedLog(0, "p", 1, "  "), "平台存储配置已同步: 0 个后端");
}

// ---- Construction -------------------------------------------------------------------------------

struct Built {
  // The four properties by which a test tells one built storage from another. The role separates
  // platform pools, the local fallback and the user's own targets.
  std::string pool_key, type, role;
  int lock_days;
};

// Keeps the order of the list, so comparing the result with an expected vector also checks the
// order in which the storages were built.
std::vector<Built> Describe(const StorageList& list) {
  std::vector<Built> out;
  for (const auto& s : list) {
    auto m = storage::storageMetadata(*s);
    // The type is asked of the storage object itself and the rest of its metadata, so the row
    // shows which implementation was really built.
    out.push_back({m.PoolKey, s->Type(), m.Role, m.LockDays});
  }
  return out;
}

// EXPECT_EQ on two vectors of Built needs this comparison. A field added to Built must be added
// here and in PrintTo, or a difference in it goes unnoticed.
bool operator==(const Built& a, const Built& b) {
  return a.pool_key == b.pool_key && a.type == b.type && a.role == b.role &&
         a.lock_days == b.lock_days;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Built.
// Without it a failed comparison would print raw bytes.
void PrintTo(const Built& b, std::ostream* os) {
  *os << "{" << b.pool_key << "," << b.type << "," << b.role << "," << b.lock_days << "}";
}

TEST_F(PlatformTest, ConstructionBuildsThePoolsInMemoryOnly) {
  // The one pool with a real lock period: object_lock together with 30 days must come out as
  // lock_days 30.
  const json cos = {{"pool_key", "p1"},          {"pool_name", "一号"},      {"type", "cos"},
                    {"bucket", "b1-1250000000"}, {"region", "ap-guangzhou"}, {"access_key", "ak1"},
                    {"secret_key", "sk1"},       {"object_lock", true},      {"lock_days", 30}};
  // It has both keys, so it gets through the credential merge and is dropped only when the
  // storages are built.
  const json ftp = {{"pool_key", "p2"}, {"type", "ftp"}, {"access_key", "a"}, {"secret_key", "s"}};
  // The only pool without keys, and so the one that makes the program ask for a storage
  // credential.
  const json bare = {{"pool_key", "p3"}, {"pool_name", "三号"}, {"type", "oss"}, {"bucket", "b3"}};
  // Names its type under "storage_type" instead of "type", which must work as well. Its lock of 0
  // days stays 0. Its own prefix must not become the configuration's prefix: the cases that use
  // this pool still expect the machine prefix.
  const json kodo = {{"pool_key", "p4"},      {"storage_type", "kodo"}, {"access_key", "ak4"},
                     {"secret_key", "sk4"},   {"object_lock", true},    {"lock_days", 0},
                     {"prefix", "own/prefix"}};
  // When this is granted, p3 is built as "s3" and after p4. When it is refused, p3 keeps "oss" and
  // its place in front of p4.
  const json credential = {{"type", "s3"},          {"bucket", "cb"},
                           {"region", "us-east-1"}, {"endpoint", "http://127.0.0.1:9"},
                           {"access_key", "cak"},   {"secret_key", "csk"}};
  const std::string fallback = "local:fallback";
  const std::string pm = storage::kRolePlatformManaged;
  const std::string lf = storage::kRoleLocalFallback;
  const std::string sm = storage::kRoleSelfManaged;
  // local_mode is the mode written to the file, while mode and prefix are what the running
  // configuration must hold afterwards. The two modes can differ: in the refused credential case
  // the file says "platform" and the answer turns the mode in memory to "self".
  struct Case {
    std::string name, local_mode;
    json data;
    bool credential_fails;
    bool fetch_fails;
    std::vector<Built> want;
    std::string mode, prefix;
  } cases[] = {
      {"pools with and without keys, an unknown type",
       "platform",
       {{"config_version", 7},
        {"storage_plan", "pro"},
        {"storage_quota_mb", 2048},
        {"storage_used_mb", 12},
        {"storage_expires", "2027-01-01"},
        {"storages", {cos, ftp, bare, kodo}}},
       false,
       false,
       {{"p1", "cos", pm, 30},
        {"p4", "kodo", pm, 0},
        {"p3", "s3", pm, 0},
        {fallback, "local", lf, 0}},
       "platform",
       MachinePrefix()},
      {"credential refused: the keyless pool is built without keys",
       "platform",
       {{"storages", {bare, kodo}}, {"storage_mode", "self"}},
       true,
       false,
       {{"p3", "oss", pm, 0}, {"p4", "kodo", pm, 0}, {fallback, "local", lf, 0}},
       "self",
       MachinePrefix()},
      {"a single storage record",
       "both",
       {{"storages", json::array()}, {"storage", cos}, {"storage_mode", "both"}},
       false,
       false,
       {{"p1", "cos", pm, 30}, {fallback, "local", lf, 0}, {"", "local", sm, 0}},
       "both",
       MachinePrefix()},
      {"no pools: the fallback still comes",
       "platform",
       {{"config_version", 2}},
       false,
       false,
       {{fallback, "local", lf, 0}},
       "platform",
       ""},
      {"not a platform mode: nothing asked",
       "self",
       {},
       false,
       false,
       {{"", "local", sm, 0}},
       "self",
       ""},
      {"fetch fails: the configured targets only",
       "both",
       {},
       false,
       true,
       {{"", "local", sm, 0}},
       "both",
       ""},
  };
  // Every case runs with its own platform service and a freshly written file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testfake::FakePlatformServer platform;
    platform.SetData("/v1/config/storage", c.data);
    platform.SetData("/v1/storage/credential", credential);
    // The injected reply takes precedence over the data set above for the same path.
    if (c.credential_fails) {
      platform.InjectFault(testfake::PlatformReply("/v1/storage/credential", 500, "{}"));
    }
    if (c.fetch_fails) {
      platform.InjectFault(testfake::PlatformReply("/v1/config/storage", 502, "bad gateway"));
    }
    // A local target is configured in every case, but it is expected only in modes "both" and
    // "self". In "platform" mode the list must hold the pools and the fallback without it.
    const std::string targets =
        "  targets:\n    - {type: local, path: \"" + (dir_ / "target").string() + "\"}\n";
    WriteConfig(Sections(c.local_mode, "", targets) + License(platform));
    auto app = MustNew();
    ASSERT_TRUE(app);
    // In a mode without the platform, not even the request for the pools may go out.
    if (c.local_mode == "self") {
      EXPECT_TRUE(platform.Requests("/v1/config/storage").empty());
    }
    EXPECT_EQ(Describe(app->Storages()), c.want);
    // The answer's values belong in this copy, whereas the same fields read from the file below
    // must still be at their defaults.
    const config::Config in_memory = app->Cfg();
    EXPECT_EQ(in_memory.Storage.Mode, c.mode);
    EXPECT_EQ(in_memory.Storage.Prefix, c.prefix);
    // The file is never written with what the platform answers at construction.
    const config::Config file = *config::Load(ConfigPath());
    EXPECT_EQ(file.Storage.ConfigVersion, 0);
    EXPECT_EQ(file.Storage.Prefix, "");
    EXPECT_EQ(file.Storage.StoragePlan, "");
    EXPECT_EQ(file.Storage.QuotaMB, 0);
    EXPECT_EQ(file.Storage.Mode, c.local_mode);
    EXPECT_LE(platform.Requests("/v1/storage/credential").size(), 1u);
    // Chosen by the start of the case's name, so renaming the first case would silently skip these
    // checks.
    if (c.name.starts_with("pools")) {
      EXPECT_EQ(in_memory.Storage.ConfigVersion, 7);
      EXPECT_EQ(in_memory.Storage.StoragePlan, "pro");
      EXPECT_EQ(in_memory.Storage.QuotaMB, 2048);
      EXPECT_EQ(in_memory.Storage.StorageUsedMB, 12);
      EXPECT_EQ(in_memory.Storage.StorageExpires, "2027-01-01");
      const std::string log = LogText();
      EXPECT_THAT(log, HasSubstr("平台下发了未知存储类型: ftp"));
      // Four is the count after the merge and before the building: p1, p2, p4 and p3. The ftp pool
      // is included although no storage comes of it, which is why the expected list has three
      // pools and the fallback.
      EXPECT_THAT(log, HasSubstr("平台存储配置已同步: 4 个后端, plan=pro"));
      EXPECT_THAT(log, HasSubstr("平台存储: COS Object Lock=30天"));
      EXPECT_THAT(log, HasSubstr("平台模式: 已追加本地兜底存储 → " +
                                 (dir_ / "data" / "local_backup").string()));
      EXPECT_EQ(platform.Requests("/v1/storage/credential").size(), 1u);
    }
    if (c.credential_fails) {
      EXPECT_THAT(LogText(), HasSubstr("获取存储凭证失败"));
    }
    if (c.fetch_fails) {
      EXPECT_THAT(LogText(), HasSubstr("获取存储配置失败，使用本地配置"));
    }
  }
}

// ---- One pool on the fake S3 service ------------------------------------------------------------

TEST_F(PlatformTest, PlatformKeyIsSavedAndBackupsLandUnderTheMachinePrefix) {
  // The fake services are declared before the program so that they are destroyed after it and can
  // still answer while it shuts down.
  testfake::FakePlatformServer platform;
  testfake::FakeS3Server s3;
  platform.SetData("/v1/config/storage",
                   {{"config_version", 3}, {"encrypt_key", kKeyA}, {"storages", {S3Pool(s3)}}});
  // Encryption is on but no key is configured, which leaves room for the platform's key to be
  // taken.
  WriteConfig(Sections("platform", "  encrypt: true\n") + Source() + License(platform));
  auto app = MustNew();
  ASSERT_TRUE(app);
  // In the file before any backup is encrypted with it.
  EXPECT_EQ(config::Load(ConfigPath())->Backup.EncryptionKey, kKeyA);
  EXPECT_THAT(LogText(), HasSubstr("已从平台同步加密密钥"));

  auto runs = app->BackupNowDetailed(bg_);
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].Status, "success") << runs[0].Error;
  const auto& stored = runs[0].raw->StorageResults;
  ASSERT_FALSE(stored.empty());
  // The full object key, prefix included. The report and the later restore are both checked
  // against this one value.
  const std::string key = stored[0].ObjectKey;
  EXPECT_THAT(key, StartsWith(MachinePrefix() + "/"));
  EXPECT_TRUE(s3.Object("bk", key).has_value());
  // A checksum object is stored next to the backup under the same key plus ".sha256".
  EXPECT_TRUE(s3.Object("bk", key + ".sha256").has_value());
  app.reset();  // joins the report

  // Exactly one report goes out for one backup run.
  auto reports = platform.Requests("/v1/backups/report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Header("X-Device-Token").value_or(""), kPlatformToken);
  const auto body = reports[0].Json();
  EXPECT_EQ(body["source_name"], "docs");
  EXPECT_EQ(body["backup_source"], "manual");
  EXPECT_EQ(body["status"], "success");
  EXPECT_EQ(body["total_files"], 1);
  ASSERT_EQ(body["storage_results"].size(), 1u);
  const auto& row = body["storage_results"][0];
  EXPECT_EQ(row["pool_key"], "pool-s3");
  EXPECT_EQ(row["pool_name"], "华东一号");
  EXPECT_EQ(row["storage_type"], "s3");
  EXPECT_EQ(row["bucket"], "bk");
  EXPECT_EQ(row["object_key"], key);
  EXPECT_EQ(row["status"], "success");
  // The role is known to the program's own metadata but is not part of what the platform is told.
  EXPECT_FALSE(row.contains("role"));
  ASSERT_EQ(body["files"].size(), 1u);
  EXPECT_EQ(body["files"][0]["storage_key"], key);

  // A start without the platform, from a file holding that key, restores the backup.
  WriteConfig(Sections("self", "  encrypt: true\n  encryption_key: \"" + kKeyA + "\"\n",
                       "  prefix: " + MachinePrefix() +
                           "\n  targets:\n    - {type: s3, bucket: bk, region: us-east-1, "
                           "endpoint: \"" +
                           s3.Endpoint() + "\", access_key: " + s3.options().access_key +
                           ", secret_key: \"" + s3.options().secret_key + "\"}\n"));
  // In "self" mode nothing is fetched, so the prefix, the bucket and the key all have to come from
  // the file just written.
  auto later = MustNew();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Cfg().Backup.EncryptionKey, kKeyA);
  auto restored =
      AppTestPeer::Engine(*later)->RestoreWithSummary(bg_, key, (dir_ / "out").string());
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  EXPECT_EQ(testutil::ReadFile(restored->Path), "the contents of a document");
}

// An unusable key from the platform must not stop the start, nor leave encryption without a key.
TEST_F(PlatformTest, KeyThatIsNoKeyIsNotTaken) {
  testfake::FakePlatformServer platform;
  testfake::FakeS3Server s3;
  platform.SetData("/v1/config/storage",
                   {{"encrypt_key", "not-a-key"}, {"storages", {S3Pool(s3)}}});
  WriteConfig(Sections("platform", "  encrypt: true\n") + Source() + License(platform));
  // The program still starts, with a key of its own saved to the file.
  auto app = MustNew();
  ASSERT_TRUE(app);
  // The key in the file and the one in use must be the same. If they differed, backups made now
  // could not be decrypted after a restart.
  const std::string saved = config::Load(ConfigPath())->Backup.EncryptionKey;
  EXPECT_EQ(saved.size(), 64u);
  EXPECT_EQ(app->Cfg().Backup.EncryptionKey, saved);
  EXPECT_THAT(LogText(), HasSubstr("平台下发的加密密钥无效，已忽略"));
}

// ---- The sync -----------------------------------------------------------------------------------

class PlatformSyncTest : public PlatformTest {
 protected:
  // Brings the program up in platform mode with configuration version 1 and one S3 pool. A test
  // that needs other hooks, such as a fake clock, must set them before calling this, because the
  // program is built here.
  void Start(const std::string& backup_lines, const std::string& storage_lines = "") {
    platform_.SetData("/v1/config/storage", {{"config_version", 1}, {"storages", {S3Pool(s3_)}}});
    WriteConfig(Sections("platform", backup_lines, storage_lines) + Source() + License(platform_));
    // during_reload_ is looked up at each reload, not copied, so a test can set or clear it after
    // the start. The counter goes up even for a reload that then fails.
    hooks_.reloadHook = [this] {
      ++reloads_;
      if (during_reload_) during_reload_();
    };
    app_ = MustNew();
  }
  // The platform's configuration changes: the sync says so, and the storage configuration
  // that every build of the storages fetches is the new one.
  void Changed(const json& config) {
    // Both paths must change together. The sync answer decides whether anything is applied, but
    // the reload fetches the storage path again and would bring back the old pools if that one
    // stayed as it was.
    platform_.SetData("/v1/config/sync", {{"changed", true}, {"config", config}});
    platform_.SetData("/v1/config/storage", config);
  }
  // Reads from disk on each call, so it shows what was really saved and not what the program holds
  // in memory.
  config::Config File() const { return *config::Load(ConfigPath()); }

  // app_ is declared after both services and is therefore destroyed before them.
  testfake::FakePlatformServer platform_;
  testfake::FakeS3Server s3_;
  std::unique_ptr<App> app_;
  int reloads_ = 0;
  std::function<void()> during_reload_;
};

TEST_F(PlatformSyncTest, ChangedConfigurationIsWrittenAndReloaded) {
  Start("  encrypt: false\n");
  ASSERT_TRUE(app_);
  // Refused or unchanged answers apply nothing.
  const std::string untouched = testutil::ReadFile(dir_ / "config.yaml");
  // Has a different value for each field checked later, so that a field left unwritten shows up.
  const json pushed = {
      {"config_version", 9},      {"storage_plan", "team"},          {"storage_quota_mb", 4096},
      {"storage_used_mb", 0},     {"storage_expires", "2027-06-30"}, {"storage_mode", "both"},
      {"storages", {S3Pool(s3_)}}};
  Changed(pushed);
  // The HTTP status is 200 and the body carries a complete changed configuration. Only the code
  // 500 inside the body marks the refusal, so looking at the HTTP status alone would wrongly apply
  // it.
  platform_.InjectFault(testfake::PlatformReply(
      "/v1/config/sync", 200,
      json{{"code", 500}, {"message", "维护中"}, {"data", {{"changed", true}, {"config", pushed}}}}
          .dump()));
  AppTestPeer::SyncPlatformConfig(*app_);
  platform_.SetData("/v1/config/sync", {{"changed", false}});
  AppTestPeer::SyncPlatformConfig(*app_);
  // The whole file is compared byte for byte, so even rewriting it with equal values in another
  // layout would fail here.
  EXPECT_EQ(testutil::ReadFile(dir_ / "config.yaml"), untouched);
  EXPECT_EQ(reloads_, 0);
  EXPECT_EQ(platform_.Requests("/v1/config/sync").size(), 2u);
  // The device tells the version it runs.
  EXPECT_EQ(platform_.Requests("/v1/config/sync")[0].Json()["config_version"], 1);

  // The same configuration that was refused before is now accepted, which shows that the refusal
  // left nothing behind that blocks it.
  Changed(pushed);
  AppTestPeer::SyncPlatformConfig(*app_);
  EXPECT_EQ(reloads_, 1);
  const config::Config file = File();
  EXPECT_EQ(file.Storage.ConfigVersion, 9);
  EXPECT_EQ(file.Storage.Prefix, MachinePrefix());
  EXPECT_EQ(file.Storage.StoragePlan, "team");
  EXPECT_EQ(file.Storage.QuotaMB, 4096);
  EXPECT_EQ(file.Storage.StorageExpires, "2027-06-30");
  EXPECT_EQ(file.Storage.Mode, "platform");  // "both" keeps a local "platform"
  // The reload has to carry the new values into the running configuration too, not just into the
  // file.
  EXPECT_EQ(app_->Cfg().Storage.StoragePlan, "team");
  EXPECT_THAT(LogText(), HasSubstr("检测到存储配置更新"));
  // The next sync names the version now in force.
  platform_.SetData("/v1/config/sync", {{"changed", false}});
  AppTestPeer::SyncPlatformConfig(*app_);
  // Start's answer gave version 1 and the applied change gave 9. Were the old number still sent,
  // the platform could not tell that the device is up to date.
  EXPECT_EQ(platform_.Requests("/v1/config/sync").back().Json()["config_version"], 9);
}

TEST_F(PlatformSyncTest, FailedReloadRollsTheFileBackFieldByField) {
  Start("  encrypt: true\n  encryption_key: \"" + kKeyA + "\"\n",
        "  storage_plan: basic\n  quota_mb: 100\n");
  ASSERT_TRUE(app_);
  // A key the engine cannot take makes the reload fail.
  client::PlatformConfig pc;
  // Each value differs from the one in the file, so every field has something to roll back. The
  // call below hands the configuration over directly, without a sync request.
  pc.config_version = 5;
  pc.storage_plan = "team";
  pc.storage_quota_mb = 300;
  pc.storage_expires = "2027-01-01";
  pc.encrypt_key = "not-a-key";
  // Meanwhile somebody else changes the quota.
  during_reload_ = [this] {
    // Runs after the new values are in the file and before the failed reload is rolled back, the
    // moment at which another writer's change could be lost.
    ASSERT_TRUE(config::Update(ConfigPath(), [](config::Config c) -> base::Result<config::Config> {
                  c.Storage.QuotaMB = 777;
                  return c;
                }).has_value());
  };
  base::Error err = AppTestPeer::ApplySyncedPlatformConfig(*app_, &pc, "new/prefix");
  EXPECT_THAT(err.message(), StartsWith("平台配置运行态刷新失败，已回滚持久化配置: "));
  config::Config file = File();
  // Version, prefix and expiry were never in the file, so rolling back means returning to 0 and
  // empty strings.
  EXPECT_EQ(file.Storage.ConfigVersion, 0);
  EXPECT_EQ(file.Storage.Prefix, "");
  EXPECT_EQ(file.Storage.StoragePlan, "basic");
  EXPECT_EQ(file.Storage.StorageExpires, "");
  // The quota went from 100 to 300 by the sync and then to 777 by the other writer. Restoring the
  // whole old file would give 100. The rollback leaves a field alone once it no longer holds what
  // the sync wrote.
  EXPECT_EQ(file.Storage.QuotaMB, 777);
  EXPECT_EQ(file.Backup.EncryptionKey, kKeyA);
  // The rotation is undone as a whole: kKeyA is the current key again and is not listed as the
  // previous one as well.
  EXPECT_EQ(file.Backup.EncryptionKeyPrevious, "");
  // The running parts stay those of before.
  EXPECT_EQ(app_->Cfg().Backup.EncryptionKey, kKeyA);

  // The rollback's own update failing too: both errors told.
  during_reload_ = nullptr;
  int updates = 0;
  // Copied before the hook is replaced, because the new hook calls it for every update it lets
  // through.
  auto real = hooks_.configUpdateHook;
  hooks_.configUpdateHook = [&](const std::string& path, const config::ChangeFunc& change) {
    // The first update saves the platform's values and the second is the rollback. The count
    // starts before the program is rebuilt, so an update added to the start would shift it and
    // fail the wrong call.
    if (++updates == 2) return base::Result<config::Config>(base::Fail("磁盘已满"));
    return real(path, change);
  };
  // The program is rebuilt so that it runs with the hook just set.
  app_.reset();
  app_ = MustNew();
  ASSERT_TRUE(app_);
  err = AppTestPeer::ApplySyncedPlatformConfig(*app_, &pc, "");
  // This wording differs from the first failure's: it must not claim a rollback that did not
  // happen.
  EXPECT_THAT(err.message(), StartsWith("平台配置运行态刷新失败: "));
  EXPECT_THAT(err.message(), HasSubstr("；回滚持久化配置失败: 磁盘已满"));
  EXPECT_EQ(AppTestPeer::ApplySyncedPlatformConfig(*app_, nullptr, "").message(), "平台配置为空");
}

TEST_F(PlatformSyncTest, TwoRotationsKeepEveryKeyRestorable) {
  Start("  encrypt: true\n  encryption_key: \"" + kKeyA + "\"\n");
  ASSERT_TRUE(app_);
  // Object keys of the backups in the order made, matched by index with the contents expected at
  // the end.
  std::vector<std::string> keys;
  // Each call gives the source new contents, so a restore can be tied to one particular backup. A
  // failed ASSERT leaves only this lambda, not the whole test.
  auto backup = [&](const std::string& contents) {
    testutil::WriteFile(dir_ / "docs" / "a.txt", contents);
    auto runs = app_->BackupNowDetailed(bg_);
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].Status, "success") << runs[0].Error;
    keys.push_back(runs[0].raw->StorageResults.at(0).ObjectKey);
    // Distinct names: the backup names carry the time to the second.
    std::this_thread::sleep_for(1100ms);
  };
  backup("under A");
  Changed({{"config_version", 2}, {"encrypt_key", kKeyB}, {"storages", {S3Pool(s3_)}}});
  AppTestPeer::SyncPlatformConfig(*app_);
  EXPECT_EQ(File().Backup.EncryptionKey, kKeyB);
  // The replaced key is kept as the previous one, because the backup made under it still needs it.
  EXPECT_EQ(File().Backup.EncryptionKeyPrevious, kKeyA);
  EXPECT_THAT(LogText(), HasSubstr("平台加密密钥已更新，新备份将使用新密钥"));
  backup("under B");
  Changed({{"config_version", 3}, {"encrypt_key", kKeyC}, {"storages", {S3Pool(s3_)}}});
  AppTestPeer::SyncPlatformConfig(*app_);
  EXPECT_EQ(File().Backup.EncryptionKey, kKeyC);
  // The previous field holds one key only. The second rotation puts kKeyB there and pushes kKeyA
  // out, so kKeyA has to be kept somewhere else.
  EXPECT_EQ(File().Backup.EncryptionKeyPrevious, kKeyB);
  backup("under C");
  // The same key once more changes neither.
  Changed({{"config_version", 4}, {"encrypt_key", kKeyC}, {"storages", {S3Pool(s3_)}}});
  AppTestPeer::SyncPlatformConfig(*app_);
  // Treating the repeated key as a rotation would put kKeyC here as well and push kKeyB out of the
  // field.
  EXPECT_EQ(File().Backup.EncryptionKeyPrevious, kKeyB);
  // One archived key for two rotations: the current key is C, the previous is B, and only A had to
  // move out of the configuration. The repeated push adds none.
  EXPECT_EQ(ArchivedKeys(File().App.DataDir).size(), 1u);

  // After a restart every backup restores.
  app_.reset();
  app_ = MustNew();
  ASSERT_TRUE(app_);
  const char* contents[] = {"under A", "under B", "under C"};
  // The new program has nothing left in memory from the rotations, so all three keys must be found
  // again from what was saved.
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    const fs::path out = dir_ / ("restored" + std::to_string(i));
    auto restored = AppTestPeer::Engine(*app_)->RestoreWithSummary(bg_, keys[i], out.string());
    ASSERT_TRUE(restored.has_value()) << restored.error().message();
    EXPECT_EQ(testutil::ReadFile(restored->Path), contents[i]);
  }
}

TEST_F(PlatformSyncTest, LoopTicksEveryTenMinutesOnlyInAnExactPlatformMode) {
  base::FakeClock clock(base::Time::Now());
  base::FakeSleeper sleeper(clock);
  // Set before Start, which builds the program with these hooks.
  hooks_.clock = &clock;
  hooks_.sleeper = &sleeper;
  Start("  encrypt: false\n");
  ASSERT_TRUE(app_);
  AppTestPeer::StartConfigSync(*app_);
  // The loop must already be asleep before the clock moves. Otherwise its wait would begin at the
  // later time and the tick would come late.
  ASSERT_TRUE(sleeper.WaitForSleepers(1));
  // Starting the loop does not sync at once; the first request comes after a full interval.
  EXPECT_TRUE(platform_.Requests("/v1/config/sync").empty());
  // At 9 minutes 59 seconds the loop must still be sleeping, and the one second after that
  // completes the interval.
  clock.Advance(10min - 1s);
  EXPECT_EQ(sleeper.Sleepers(), 1);
  clock.Advance(1s);
  // The request is made on the loop's own thread, so the test waits for it instead of checking at
  // once.
  ASSERT_TRUE(Eventually([&] { return platform_.Requests("/v1/config/sync").size() == 1; }));
  // Back asleep before the next advance, for the same reason as at the first one.
  ASSERT_TRUE(sleeper.WaitForSleepers(1));
  clock.Advance(10min);
  ASSERT_TRUE(Eventually([&] { return platform_.Requests("/v1/config/sync").size() == 2; }));
  EXPECT_THAT(LogText(), HasSubstr("平台配置同步已启动 (每10分钟)"));
  // Ends the loop, so that a sleeper counted further down could only belong to the second program.
  app_->Shutdown();
  app_.reset();

  // A mode stored with a blank still builds the pools, but does not sync.
  WriteConfig(Sections("\"platform \"") + License(platform_));
  app_ = MustNew();
  ASSERT_TRUE(app_);
  // The storage answer set by Start still stands, and getting its pool shows that the blank is
  // ignored when the storages are built.
  EXPECT_EQ(storage::storageMetadata(*app_->Storages().at(0)).PoolKey, "pool-s3");
  // The log still holds the start message of the first loop, so only the text written from here on
  // is searched.
  const size_t before = LogText().size();
  AppTestPeer::StartConfigSync(*app_);
  EXPECT_EQ(sleeper.Sleepers(), 0);
  EXPECT_THAT(LogText().substr(before), Not(HasSubstr("平台配置同步已启动")));
}

}  // namespace
}  // namespace brennix::app
