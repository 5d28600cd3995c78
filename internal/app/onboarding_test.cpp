// The wizard's side of the backend: state and skipping, the preflight against recorded service
// queries, real folders, a local target and the fake S3 service, and the first-backup
// verification through the real engine with the fake platform service recording the reports.
#include "internal/app/onboarding.h"

#include <gmock/gmock.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "internal/app/app_test_util.h"
#include "internal/base/error_cause.h"
#include "internal/config/store.h"
#include "internal/datasource/sqlserver/catalog.h"
#include "internal/testfake/fake_sql_tools.h"
#include "internal/testfake/platform_fake.h"
#include "internal/testfake/s3_fake.h"
#include "internal/testutil/system_seams.h"

namespace brennix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Faults are injected on this path and the recorded requests are counted by it, so one constant
// keeps both sides on the same endpoint.
constexpr const char* kReportPath = "/v1/backups/report";
constexpr const char* kToken = "tok-7f3a9c";

// Each test writes a YAML configuration with Configure, builds an App from it with MustNew, and
// then checks the App's answers, the saved file or what the fake servers recorded. Hooks are
// filled in before MustNew. The builders return YAML fragments whose indentation already fits the
// place where Configure inserts them.
class OnboardingTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    // TZ is set first because this date is meant as local time. A POSIX offset has its sign
    // reversed, so "CST-8" is eight hours ahead of UTC, and 12:00:07 here is 04:00:07Z, the
    // verification time the state test stores.
    clock_ = std::make_unique<base::FakeClock>(base::LocalDate(2026, 3, 1, 12, 0, 7));
    // The hook holds a bare pointer while the fixture owns the clock, so an App must not outlive
    // the fixture. The tests keep theirs as locals.
    hooks_.clock = clock_.get();
    fs::create_directories(dir_ / "target");
    MakeSource("docs");
  }

  // The file has contents on purpose: a backup counts as the first one only with more than 0
  // bytes, which the "empty" folder of the failing-stage test does not deliver.
  void MakeSource(const std::string& name) {
    fs::create_directories(dir_ / name);
    testutil::WriteFile(dir_ / name / "a.txt", "contents of " + name);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string FileItem(const std::string& name) const {
    return "    - {type: file, name: " + name + ", paths: [" + Path(name) + "]}\n";
  }
  // The extra text lands inside the braces of the YAML flow mapping, so it has to start with its
  // own comma, as in ", secret_key: x".
  std::string LocalTarget(const std::string& path, const std::string& extra = "") const {
    return "    - {type: local, path: \"" + path + "\"" + extra + "}\n";
  }
  // The keys come from the fake server's own options, so the client's credentials match what that
  // server was set up with.
  std::string S3Target(const testfake::FakeS3Server& s3) const {
    return "    - {type: s3, bucket: bk, region: us-east-1, endpoint: \"" + s3.Endpoint() +
           "\", access_key: " + s3.options().access_key + ", secret_key: \"" +
           s3.options().secret_key + "\"}\n";
  }
  // A configuration: the storage mode, the targets, the source items and further sections.
  void Configure(const std::string& mode, const std::string& targets, const std::string& items,
                 const std::string& more = "") {
    // The text ends inside the storage section, right after its mode. The targets must therefore
    // be the next thing appended; once "source:" opens a new top-level key they would no longer
    // belong to storage.
    std::string yaml =
        "app:\n  data_dir: data\nbackup:\n  cache_dir: cache\n  encrypt: false\n"
        "  retry_count: 0\nstorage:\n  mode: " +
        mode + "\n";
    if (!targets.empty()) yaml += "  targets:\n" + targets;
    // An empty list leaves the whole section out instead of writing a key without a value. The
    // further sections come last and must begin at the top level, as "onboarding:" and "license:"
    // do.
    if (!items.empty()) yaml += "source:\n  items:\n" + items;
    WriteConfig(yaml + more);
  }
  std::string License(const testfake::FakePlatformServer& platform) const {
    return "license:\n  server_url: \"" + platform.Endpoint() + "\"\n  device_token: " + kToken +
           "\n";
  }

  std::unique_ptr<base::FakeClock> clock_;
  base::Context bg_ = base::Context::Background();
};

// ---- State and skipping -------------------------------------------------------------------------

TEST_F(OnboardingTest, StateAndSkip) {
  // Completed needs both halves. The status "completed" with a time of two spaces does not count,
  // and neither does a valid time beside the status "skipped".
  struct Case {
    std::string lines;
    bool completed;
  } cases[] = {
      {"  status: completed\n  first_backup_verified_at: \"2026-03-01T04:00:07Z\"\n", true},
      {"  status: completed\n  first_backup_verified_at: \"  \"\n", false},
      {"  status: skipped\n  first_backup_verified_at: \"2026-03-01T04:00:07Z\"\n", false},
      {"  status: pending\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    // Every row writes its own configuration and builds a new App, so the state under test is the
    // one read from the file, not one left by the row before.
    Configure("self", "", "", "onboarding:\n" + c.lines);
    auto app = MustNew();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->GetOnboardingState().Completed, c.completed);
  }

  // The source item plays no part in skipping. It is there so that the reload below can show that
  // saving the new status kept the rest of the configuration.
  Configure("self", "", FileItem("docs"), "onboarding:\n  status: pending\n");
  auto app = MustNew();
  ASSERT_TRUE(app);
  // The call returns an error value that tests false when nothing went wrong, so ASSERT_FALSE here
  // means success.
  ASSERT_FALSE(app->SkipOnboarding());
  const OnboardingState s = app->GetOnboardingState();
  EXPECT_EQ(s.Status, "skipped");
  EXPECT_FALSE(s.Completed);
  // Comparing the dumped text fixes the order of the keys as well as their values, since
  // ordered_json keeps insertion order.
  EXPECT_EQ(ToJSON(s).dump(),
            R"({"status":"skipped","firstBackupVerifiedAt":"","completed":false})");
  // The file is loaded again, independently of the App, to prove that the skip reached the disk
  // and not just the state in memory.
  auto file = config::Load(ConfigPath());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->Onboarding.Status, "skipped");
  EXPECT_EQ(file->Source.Items.size(), 1u);
}

// ---- Instance discovery -------------------------------------------------------------------------

// Sources that answer what the test gives them.
class ListedInstanceSources : public onboarding::InstanceSources {
 public:
  // The lists are public and are returned afresh on each read, so a test can change them after the
  // App has been built.
  std::vector<onboarding::SQLInstanceCandidate> registry, services;
  std::vector<onboarding::SQLInstanceCandidate> readRegistryInstances() override {
    return registry;
  }
  std::vector<onboarding::SQLInstanceCandidate> readServiceInstances() override { return services; }
};

TEST_F(OnboardingTest, DiscoveryAsksTheHookedSources) {
  // The test and the hooks share this one object. What is put into its lists later is what the
  // next discovery sees, with no need for a second App.
  auto sources = std::make_shared<ListedInstanceSources>();
  hooks_.instanceSources = sources;
  Configure("self", "", "");
  auto app = MustNew();
  ASSERT_TRUE(app);

  // With both lists empty, discovery reports an error instead of an empty list, so a caller need
  // not treat "none found" as a success without entries.
  auto none = app->DiscoverSQLInstances();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "未发现本机 SQL Server 实例");

  // The server is filled in only when there is a service name, so a candidate from the registry
  // alone has neither of the two.
  auto candidate = [](std::string name, std::string service, std::string source,
                      std::string error) {
    onboarding::SQLInstanceCandidate c;
    c.Name = std::move(name);
    c.Server = service.empty() ? "" : "localhost";
    c.ServiceName = std::move(service);
    c.Source = std::move(source);
    c.Error = std::move(error);
    return c;
  };
  // Three candidates become two, because "SQLEXPRESS" and "sqlexpress" differ only in case and are
  // merged. The merged entry keeps the registry's spelling, takes the service name and the error
  // from the service candidate, and lists both sources. MSSQLSERVER comes first in the result
  // although it was given last.
  sources->registry = {candidate("SQLEXPRESS", "", "registry64", "")};
  sources->services = {candidate("sqlexpress", "MSSQL$SQLEXPRESS", "service", "服务未运行"),
                       candidate("MSSQLSERVER", "MSSQLSERVER", "service", "")};
  auto found = app->DiscoverSQLInstances();
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].Name, "MSSQLSERVER");
  EXPECT_EQ((*found)[1].Name, "SQLEXPRESS");
  EXPECT_EQ((*found)[1].ServiceName, "MSSQL$SQLEXPRESS");
  EXPECT_EQ((*found)[1].Error, "服务未运行");
  EXPECT_EQ((*found)[1].Sources, (std::vector<std::string>{"registry64", "service"}));
}

// ---- Preflight ----------------------------------------------------------------------------------

TEST_F(OnboardingTest, ServiceCheckFollowsTheServiceManager) {
  testutil::TempDir seams_dir;
  testutil::RecordingSystemSeams seams(seams_dir.str());
  Configure("self", LocalTarget(Path("target")), "");
  auto app = MustNew();
  ASSERT_TRUE(app);
  // LoadState decides whether the service is installed and ActiveState whether it runs. A stopped
  // or missing service gives a warning and not a failure, because the wizard can go on without it.
  struct Case {
    std::string systemctl, status, summary, action;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\n", "pass", "备份服务已安装并运行", ""},
      {"LoadState=loaded\nActiveState=inactive\n", "warning", "备份服务已安装但未运行",
       "首次配置完成后启动服务。"},
      {"LoadState=not-found\nActiveState=inactive\n", "warning", "备份服务尚未安装",
       "完成向导后安装 Windows 服务，GUI 配置仍可继续。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.systemctl);
    // The answer changes while the App stays the same, so the preflight has to ask the service
    // manager on every run and may not keep an earlier answer.
    seams.answers["systemctl"] = platform::ProcessResult{c.systemctl, {}};
    const auto summary = app->RunOnboardingPreflight(bg_);
    // The order service, cache, storage is part of the contract: other tests here pick the cache
    // check by index 1 and the storage check by index 2.
    ASSERT_EQ(summary.Checks.size(), 3u);
    const auto& check = summary.Checks[0];
    EXPECT_EQ(check.Code, "service");
    EXPECT_EQ(check.Name, "Windows 服务");
    EXPECT_EQ(check.Status, c.status);
    EXPECT_EQ(check.Summary, c.summary);
    EXPECT_EQ(check.Action, c.action);
    EXPECT_EQ(summary.Checks[1].Code, "cache");
    EXPECT_EQ(summary.Checks[2].Code, "storage");
  }
  // The unit asked about is kOnboardingServiceName with ".service" appended.
  EXPECT_THAT(seams.Tools(),
              testing::Contains("systemctl show -p LoadState -p ActiveState Brennix.service"));
}

TEST_F(OnboardingTest, CacheCheck) {
  // A regular file used as a parent folder makes creating the cache directory below it fail for
  // every user, the superuser included.
  testutil::WriteFile(dir_ / "plain-file", "x");
  // The five extra bytes show that the figure is rounded down to whole megabytes: 900 * 1048576 +
  // 5 bytes must still read as 900 MB.
  auto free_mb = [](int64_t mb) {
    return [mb](const std::string&) { return base::Result<int64_t>(mb * 1048576 + 5); };
  };
  FreeSpaceFunc no_figure = [](const std::string&) -> base::Result<int64_t> {
    return base::Fail("statfs refused");
  };
  // A detail of "*" stands for any text that is not empty, since the system words those errors
  // itself. The rows that fail before the space check report ample space, so space cannot be the
  // cause. A minimum of 0 means the default of 1024 MB. The limit itself is enough: with a minimum
  // of 2000, 1999 MB fails and 2000 MB passes.
  struct Case {
    std::string dir;
    int64_t min_mb;
    FreeSpaceFunc free;
    std::string status, summary, detail, action;
  } cases[] = {
      {"  ", 0, free_mb(5000), "fail", "未配置缓存目录", "", "请配置可写的本地缓存目录。"},
      {Path("plain-file") + "/cache", 0, free_mb(5000), "fail", "缓存目录无法创建", "*",
       "检查路径和当前用户权限。"},
      // Nobody may create files in /proc, not even the superuser.
      {"/proc", 0, free_mb(5000), "fail", "缓存目录不可写", "*", "授予客户端和 SYSTEM 写入权限。"},
      {Path("new/cache"), 0, no_figure, "warning", "缓存目录可写，但无法读取剩余空间",
       "statfs refused", "首次备份前人工确认磁盘空间。"},
      {Path("new/cache"), 0, free_mb(900), "fail", "缓存空间不足：可用 900 MB，至少需要 1024 MB",
       "", "清理磁盘空间或更换缓存目录。"},
      {Path("new/cache"), 2000, free_mb(1999), "fail",
       "缓存空间不足：可用 1999 MB，至少需要 2000 MB", "", "清理磁盘空间或更换缓存目录。"},
      {Path("new/cache"), 2000, free_mb(2000), "pass", "目录可写，可用空间 2000 MB", "", ""},
      {Path("new/cache"), 0, free_mb(1024), "pass", "目录可写，可用空间 1024 MB", "", ""},
  };
  // The rows naming "new/cache" share one folder. The first of them has it created and the later
  // ones find it already there, so both situations are covered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    config::BackupConfig backup;
    backup.CacheDir = c.dir;
    backup.CacheMinFreeMB = c.min_mb;
    const auto check = onboardingCacheCheck(backup, c.free);
    EXPECT_EQ(check.Code, "cache");
    EXPECT_EQ(check.Status, c.status);
    EXPECT_EQ(check.Summary, c.summary);
    if (c.detail == "*") {
      EXPECT_FALSE(check.Detail.empty());
    } else {
      EXPECT_EQ(check.Detail, c.detail);
    }
    EXPECT_EQ(check.Action, c.action);
  }
  // The missing folder was made and the probe file left nothing behind.
  ASSERT_TRUE(fs::is_directory(dir_ / "new" / "cache"));
  EXPECT_TRUE(fs::is_empty(dir_ / "new" / "cache"));

  // The App asks its free-space hook about the configured folder; the default asks the system.
  std::string asked;
  hooks_.preflightFreeSpaceHook = [&](const std::string& path) {
    asked = path;
    // Shifting by 20 bits multiplies by 1048576, so this is exactly 900 MB, below the default
    // minimum of 1024 MB that applies when the configuration sets none.
    return base::Result<int64_t>(int64_t{900} << 20);
  };
  Configure("self", LocalTarget(Path("target")), "");
  auto app = MustNew();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->RunOnboardingPreflight(bg_).Checks[1].Summary,
            "缓存空间不足：可用 900 MB，至少需要 1024 MB");
  // The configured cache folder is relative, so only the last part of the path is compared, and
  // the next check confirms that the path handed to the hook names a real folder.
  EXPECT_EQ(fs::path(asked).filename(), "cache");
  EXPECT_TRUE(fs::is_directory(asked));
  // A path that does not exist yields an error and not a figure of zero, which would read as a
  // full disk. For the real folder only "more than 0" can be expected, as the amount depends on
  // the machine.
  auto real = availableOnboardingBytes("cache-does-not-exist-here");
  EXPECT_FALSE(real.has_value());
  auto here = availableOnboardingBytes(Path("target"));
  ASSERT_TRUE(here.has_value());
  EXPECT_GT(*here, 0);
}

TEST_F(OnboardingTest, StorageCheckPingsEveryTarget) {
  testfake::FakeS3Server s3;
  const std::string secret = "SECRETKEY-91f2";
  // A target fails here because its "gone-" folder was never made. Some failures give a warning
  // and only the loss of all targets gives "fail". In "platform" mode a lone local target is a
  // warning even though its ping succeeds, because it is merely the fallback.
  struct Case {
    std::string name, mode, targets, status, summary, detail;
  } cases[] = {
      {"one local", "self", LocalTarget(Path("target")), "pass", "1 个存储目标连接正常", ""},
      {"local and s3", "self", LocalTarget(Path("target")) + S3Target(s3), "pass",
       "2 个存储目标连接正常", ""},
      // The broken target's path holds its secret key: the error text must not show it.
      {"one of three unreachable", "self",
       LocalTarget(Path("target")) + S3Target(s3) +
           LocalTarget(Path("gone-" + secret), ", secret_key: " + secret),
       "warning", "2 个存储可用，1 个连接失败", "local: *"},
      {"local fallback only", "platform", LocalTarget(Path("target")), "warning",
       "本地兜底存储可用，但平台存储尚未连接", ""},
      {"all unreachable", "self", LocalTarget(Path("gone-" + secret), ", access_key: " + secret),
       "fail", "所有存储目标连接失败", "local: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The device token starts with the same secret text, so the search over all checks below would
    // also notice a leaked token.
    Configure(c.mode, c.targets, "", "license:\n  device_token: " + secret + "-tok\n");
    auto app = MustNew();
    ASSERT_TRUE(app);
    const auto summary = app->RunOnboardingPreflight(bg_);
    const auto& check = summary.Checks.at(2);
    EXPECT_EQ(check.Name, "备份存储");
    EXPECT_EQ(check.Status, c.status);
    EXPECT_EQ(check.Summary, c.summary);
    // The wording after the target's type belongs to the system, so only three things are checked:
    // the type prefix, the placeholder that replaces the secret, and the absence of the secret
    // itself.
    if (c.detail == "local: *") {
      EXPECT_THAT(check.Detail, StartsWith("local: "));
      EXPECT_THAT(check.Detail, HasSubstr("[已隐藏]"));
      EXPECT_THAT(check.Detail, Not(HasSubstr(secret)));
    } else {
      EXPECT_EQ(check.Detail, c.detail);
    }
    // Each check is searched in serialized form, which covers its other fields too, not just the
    // detail of the storage check.
    for (const auto& each : summary.Checks) {
      EXPECT_THAT(nlohmann::ordered_json(each).dump(), Not(HasSubstr(secret)));
    }
  }
}

TEST_F(OnboardingTest, StorageThatDoesNotAnswerFailsWithinTheDeadline) {
  testfake::FakeS3Server s3;
  // The answer is delayed by 3 s, longer than the caller's 500 ms but shorter than the 8 s of
  // kPreflightPingTimeout. It is thus the caller's deadline that has to end the ping.
  s3.InjectFault(testfake::Fault("HeadBucket", testfake::FaultKind::kDelay, 500, "", 3s));
  Configure("self", S3Target(s3), "");
  auto app = MustNew();
  ASSERT_TRUE(app);
  // The caller's deadline is shorter than the ping's own, and ends the ping too.
  auto [ctx, cancel] = base::WithTimeout(bg_, 500ms);
  const auto summary = app->RunOnboardingPreflight(ctx);
  cancel();
  const auto& check = summary.Checks.at(2);
  EXPECT_EQ(check.Status, "fail");
  EXPECT_EQ(check.Summary, "所有存储目标连接失败");
  EXPECT_THAT(check.Detail, StartsWith("s3: "));
  // One failed check is enough to fail the whole summary and to stop the wizard from continuing,
  // whatever the service and cache checks say.
  EXPECT_EQ(summary.Status, "fail");
  EXPECT_FALSE(summary.CanContinue);
}

TEST_F(OnboardingTest, NoStorageFailsThePreflight) {
  // The check is called directly with an empty list. Having nothing to ping must count as a
  // failure and not as "every ping succeeded".
  const auto check = onboardingStorageCheck(bg_, {}, "self");
  EXPECT_EQ(check.Status, "fail");
  EXPECT_EQ(check.Summary, "没有可用存储目标");
  EXPECT_EQ(check.Action, "请先配置至少一个存储目标。");
  const auto summary = onboarding::SummarizePreflight({check});
  EXPECT_EQ(summary.Status, "fail");
  EXPECT_FALSE(summary.CanContinue);
}

TEST_F(OnboardingTest, SecretsGatheredInOrder) {
  // Every value is different, so the expected list also proves the order: license, current and
  // previous encryption key, source passwords item by item, access key before secret key, then
  // alert channels. A channel's URL is treated as a secret too.
  config::Config c;
  c.License.DeviceToken = "t";
  c.Backup.EncryptionKey = "k";
  c.Backup.EncryptionKeyPrevious = "p";
  c.Source.Items = {config::SourceItem{.Password = "pw1"}, config::SourceItem{.Password = "pw2"}};
  c.Storage.Targets = {config::StorageTarget{.AccessKey = "ak", .SecretKey = "sk"}};
  c.Alert.Channels = {config::AlertChannel{.URL = "https://hook/x"}};
  EXPECT_THAT(preflightSecrets(c),
              ElementsAre("t", "k", "p", "pw1", "pw2", "ak", "sk", "https://hook/x"));
}

// ---- First-backup verification ------------------------------------------------------------------

TEST_F(OnboardingTest, VerificationHelpers) {
  // One good result is copied, and three of the copies each break a single condition: status, size
  // or key. Mode "self" keeps the good result and its platform-managed twin, while "both" and
  // "platform" keep the twin alone.
  backup::BackupStorageResult ok;
  ok.Status = "success";
  ok.FileSize = 5;
  ok.ObjectKey = "20260301/a.zip";
  ok.Role = storage::kRoleSelfManaged;
  auto platform = ok;
  platform.Role = storage::kRolePlatformManaged;
  auto failed = ok;
  failed.Status = "failed";
  auto empty = ok;
  empty.FileSize = 0;
  auto no_key = ok;
  // A key of blanks counts as no key at all.
  no_key.ObjectKey = "  ";
  const std::vector<backup::BackupStorageResult> all = {ok, platform, failed, empty, no_key};
  EXPECT_EQ(firstBackupStorageResults("self", all).size(), 2u);
  EXPECT_EQ(firstBackupStorageResults("both", all).size(), 1u);
  EXPECT_EQ(firstBackupStorageResults("platform", all)[0].Role, storage::kRolePlatformManaged);

  // The length is given explicitly because a string built from the literal "\0" would stop at the
  // NUL and be empty.
  const std::string nul(1, '\0');
  // With a pool key the five location values are ignored. The pool key is trimmed, while the role
  // keeps its blanks.
  EXPECT_EQ(firstBackupStorageTargetKey(" platform-managed ", " pool-1 ", "s3", "b", "r", "e", "p"),
            " platform-managed " + nul + "pool:pool-1");
  // A blank pool key counts as missing, so all seven values are trimmed and joined with NUL. The
  // empty pool keeps its place, hence the two NULs in a row after the role.
  EXPECT_EQ(firstBackupStorageTargetKey(" self-managed", "  ", " s3", "b ", "r", "e", " p"),
            "self-managed" + nul + nul + "s3" + nul + "b" + nul + "r" + nul + "e" + nul + "p");

  // A single byte is enough data, and any one missing condition makes the backup not ready.
  EXPECT_TRUE(firstBackupReadyForReport(true, 1, true, true, true));
  EXPECT_FALSE(firstBackupReadyForReport(true, 0, true, true, true));
  EXPECT_FALSE(firstBackupReadyForReport(true, 1, true, true, false));
  EXPECT_TRUE(resultStorageResults(BackupRunResult{}).empty());
}

TEST_F(OnboardingTest, VerificationWithoutSources) {
  Configure("self", LocalTarget(Path("target")), "");
  auto app = MustNew();
  ASSERT_TRUE(app);
  // The call returns both a result for the wizard and an error. With no source configured the
  // error stands alone, without the "首次备份验证失败: " prefix that the later stages put before the
  // result's message.
  auto [result, err] = app->RunFirstBackupVerification(bg_);
  EXPECT_FALSE(result.Success);
  EXPECT_EQ(result.Stage, "backup");
  EXPECT_EQ(result.Message, "尚未配置可执行的数据源");
  EXPECT_EQ(err.message(), "未配置数据源");
}

TEST_F(OnboardingTest, EachFailingStageKeepsTheWizardPending) {
  using Inject = std::function<void(testfake::FakeS3Server&, testfake::FakePlatformServer&)>;
  // An action that does nothing lets the loop call every row's fault alike; calling an empty
  // std::function would throw.
  const Inject none = [](auto&, auto&) {};
  // The rows follow the order of the stages. Each one gets past the stages before its own and then
  // stops, so the stage name shows how far the verification went.
  struct Case {
    std::string name, mode;
    bool s3;
    Inject fault;
    std::string stage, message;
    size_t reports;
  } cases[] = {
      {"empty source", "self", false, none, "backup", "首次备份未生成大于 0 字节的受管文件", 0},
      // Stored only where the platform mode does not count it.
      {"not uploaded", "both", false, none, "upload", "备份文件未成功上传到配置存储目标", 0},
      {"not listed", "self", true,
       [](testfake::FakeS3Server& s3, auto&) {
         // Only the listing is refused. Uploading is a different operation and still succeeds,
         // which brings the run as far as the object_list stage.
         auto f =
             testfake::Fault("ListObjectsV2", testfake::FaultKind::kStatus, 403, "AccessDenied");
         f.times = -1;
         s3.InjectFault(f);
       },
       "object_list", "上传对象无法通过列表接口查到", 0},
      // The backup's own upload goes through; the sidecar's, and its second try, are refused.
      {"sidecar missing", "self", true,
       [](testfake::FakeS3Server& s3, auto&) {
         // The final argument lets one PutObject pass and the count of two refuses the next ones:
         // of three calls the first stores the backup, and the second and third, both for the
         // sidecar, fail.
         auto f = testfake::Fault("PutObject", testfake::FaultKind::kStatus, 500, "InternalError",
                                  0ms, 1);
         f.times = 2;
         s3.InjectFault(f);
       },
       "checksum", "SHA256 sidecar 不存在或不可读取", 0},
  };
  fs::create_directories(dir_ / "empty");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New servers for each row keep injected faults and recorded requests from carrying over into
    // the next one.
    testfake::FakePlatformServer platform;
    testfake::FakeS3Server s3;
    Configure(c.mode, c.s3 ? S3Target(s3) : LocalTarget(Path("target")),
              FileItem(c.name == "empty source" ? "empty" : "docs"),
              License(platform) + "onboarding:\n  status: pending\n");
    auto app = MustNew();
    ASSERT_TRUE(app);
    // The fault is set after the App is built and directly before the run, so nothing done during
    // construction can use up a fault that applies a limited number of times.
    c.fault(s3, platform);
    auto [result, err] = app->RunFirstBackupVerification(bg_);
    EXPECT_FALSE(result.Success);
    EXPECT_EQ(result.Stage, c.stage);
    EXPECT_THAT(result.Message, StartsWith(c.message));
    EXPECT_EQ(err.message(), "首次备份验证失败: " + result.Message);
    // A failed verification must leave the status untouched both in memory and in the file, so
    // that the wizard is still open for another try.
    EXPECT_EQ(app->GetOnboardingState().Status, "pending");
    EXPECT_EQ(config::Load(ConfigPath())->Onboarding.Status, "pending");
    // The license is configured, so a report would be possible; none may be sent before the
    // earlier stages have passed.
    EXPECT_EQ(platform.Requests(kReportPath).size(), c.reports);
  }
}

TEST_F(OnboardingTest, FirstBackupIsVerifiedOnlyOnceThePlatformRecordedIt) {
  // An HTTP 200 is not yet a confirmation. The "refused" row answers 200 with code 500 in its
  // body, and the message from that body reaches the user. For the 503 there is no such message,
  // so the general text for a server error is used.
  struct Case {
    std::string name;
    std::optional<testfake::PlatformFault> fault;
    bool success;
    std::string message;
  } cases[] = {
      {"recorded", std::nullopt, true, ""},
      {"refused", testfake::PlatformReply(kReportPath, 200, R"({"code":500,"message":"记录失败"})"),
       false, "服务端未能确认备份记录，记录失败"},
      {"unreachable", testfake::PlatformReply(kReportPath, 503, "unavailable"), false,
       "服务端未能确认备份记录，" +
           std::string(base::ErrorCauseText(base::ErrorCause::kServerError))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testfake::FakePlatformServer platform;
    if (c.fault) platform.InjectFault(*c.fault);
    Configure("self", LocalTarget(Path("target")), FileItem("docs"),
              License(platform) + "onboarding:\n  status: pending\n");
    auto app = MustNew();
    ASSERT_TRUE(app);
    auto [result, err] = app->RunFirstBackupVerification(bg_);
    EXPECT_EQ(result.Success, c.success) << result.Message;
    const auto reports = platform.Requests(kReportPath);
    // Exactly one report is expected in the failing rows too, so the verification does not send it
    // a second time by itself.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Json()["source_name"], "docs");
    EXPECT_EQ(reports[0].Json()["status"], "success");
    EXPECT_EQ(reports[0].Json()["backup_source"], "manual");
    if (c.success) {
      EXPECT_FALSE(err);
      // The wizard is completed only after the platform has accepted the report, and the new
      // status has to be in the file as well as in the App.
      EXPECT_EQ(app->GetOnboardingState().Status, "completed");
      EXPECT_EQ(config::Load(ConfigPath())->Onboarding.Status, "completed");
    } else {
      EXPECT_EQ(result.Stage, "report");
      // One sentence: the platform's answer and the client's chain stay in the log.
      EXPECT_EQ(result.Message, c.message);
      EXPECT_EQ(err.message(), "首次备份验证失败: " + result.Message);
      EXPECT_EQ(app->GetOnboardingState().Status, "pending");
    }
    // The run itself told the platform nothing besides the verified report.
    app.reset();
    // The requests are counted again once the App is destroyed, so that a late report sent up to
    // that point would show as a second one.
    EXPECT_EQ(platform.Requests(kReportPath).size(), 1u);
  }
}

}  // namespace
}  // namespace brennix::app
