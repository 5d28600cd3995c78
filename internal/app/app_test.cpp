/*
 * Starts whole Apps from configuration files in a temporary directory and checks how they recover,
 * build storages, run backups and stop. A test writes its file, sets hooks_ and then calls
 * MustNew, or New directly where the start has to fail; the hooks must be in place before that
 * call. Results are read from the App, from the file loaded again and from the log text, while
 * AppTestPeer reaches the engine, queue and sources inside. Head() ends within the storage
 * section, so indented text appended to it continues that section and unindented text opens a new
 * one. The last test calls the storage helper functions without an App.
 */
#include "internal/app/app.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/app/app_test_util.h"
#include "internal/config/store.h"
#include "internal/platform/dataprotect.h"
#include "internal/storage/cos/cos.h"
#include "internal/storage/oss/oss.h"
#include "internal/storage/s3/s3.h"
#include "internal/testfake/fault_env.h"
#include "internal/testutil/testutil.h"

// The SMB target of the storage table makes libsmbclient set up its process-wide configuration
// (talloc), which the library never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtalloc.so\n"; }

namespace brennix::app {

namespace {

namespace fs = std::filesystem;

// With no file at the path, the start writes one and goes on with the defaults.
TEST_F(AppTest, NoFileWritesDefaultsAndStarts) {
  auto app = MustNew();
  ASSERT_TRUE(app);
  EXPECT_TRUE(fs::exists(ConfigPath()));
  // The defaults: encryption on without a key makes one, saved to the file before it is used.
  config::Config cfg = app->Cfg();
  EXPECT_EQ(cfg.Backup.EncryptionKey.size(), 64u);
  auto reread = config::Load(ConfigPath());
  ASSERT_TRUE(reread.has_value());
  // The key in use and the key on disk must be the same, or the next start could not read what
  // this one encrypted.
  EXPECT_EQ(reread->Backup.EncryptionKey, cfg.Backup.EncryptionKey);
  // Mode "platform" without pools: the configured local target, as the local fallback.
  auto list = app->Storages();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(storage::storageMetadata(*list[0]).Role, storage::kRoleLocalFallback);
  EXPECT_EQ(app->MachineID(), std::string(64, 'a'));
  app->Shutdown();
}

// The unclosed bracket makes the YAML unparsable, which counts against the file itself, unlike the
// failed write in the next test.
TEST_F(AppTest, UnparsableFileIsMovedAsideAndReplaced) {
  WriteConfig("app: [unclosed\n");
  auto app = MustNew();
  ASSERT_TRUE(app);
  std::string moved;
  // The new name ends in the time of the move, so the file is found by its prefix.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    if (e.path().filename().string().starts_with("config.yaml.broken-")) moved = e.path().string();
  }
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(testutil::ReadFile(moved), "app: [unclosed\n");
  // Only the length is compared, as the time is not known: eight digits, an underscore and six
  // digits, with nothing after them.
  EXPECT_EQ(fs::path(moved).filename().string().size(),
            std::string("config.yaml.broken-20060102_150405").size());
  EXPECT_TRUE(config::Load(ConfigPath()).has_value());
  // The log, started after the recovery, still names the moved file.
  std::string log = LogText();
  EXPECT_NE(log.find("原配置已隔离到 " + moved), std::string::npos) << log;
  EXPECT_NE(log.find("已隔离为 " + moved + " 并创建新配置"), std::string::npos) << log;
  app->Shutdown();
}

// A full disk fails the start with the file as it was: a failed write says nothing against the
// file, so it is neither moved aside nor replaced by the defaults.
TEST_F(AppTest, AFailedRewriteAtStartLeavesTheFileInPlace) {
  const std::string old = Head() + "updater:\n  channel: \"\"\n";
  WriteConfig(old);
  testfake::FaultEnv full;
  // Fails in place of the replacement, so the old file is never touched. The load of this
  // configuration writes it back, which is how the fault is reached.
  full.replace_file = [](const std::string& from, const std::string&) {
    return base::SysError("write " + from, ENOSPC);
  };
  // Held by pointer, so the environment must live as long as the App under construction uses it.
  hooks_.configEnv = &full;
  // MustNew expects success, so New is called directly.
  auto app = New(ConfigPath(), hooks_);
  ASSERT_FALSE(app.has_value());
  EXPECT_TRUE(app.error().message().starts_with("load config: ")) << app.error().message();
  // The system's reason must survive the wrapping, so that the user learns the disk is full.
  EXPECT_NE(app.error().message().find("no space left on device"), std::string::npos);
  EXPECT_EQ(testutil::ReadFile(ConfigPath()), old);
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("config.yaml.broken-"))
        << e.path().filename();
  }
}

// A file whose secrets were written on another machine is moved aside, and an alert names the
// moved file. The key it holds is not replaced by a new one made in silence: encrypted backups
// store nothing until that key is back.
TEST_F(AppTest, AFileFromAnotherMachineIsMovedAsideAndNoKeyIsMadeUp) {
  BRENNIX_SKIP_ON_WINDOWS("the system keeps the machine's key: no other machine's key to use");
  // The file is saved under one machine key and the path is then switched to another, so the start
  // finds secrets that its own key cannot open.
  platform::SetMachineKeyPath((dir_ / "elsewhere" / "machine.key").string());
  config::Config other = config::Default();
  other.Backup.EncryptionKey = std::string(64, '1');
  ASSERT_FALSE(config::Save(ConfigPath(), other));
  platform::SetMachineKeyPath((dir_ / "key" / "machine.key").string());

  auto app = MustNew();
  ASSERT_TRUE(app);
  // The moved path is given in three places: the App's accessor, its notice and a critical alert.
  const std::string moved = app->MovedConfigPath();
  ASSERT_FALSE(moved.empty());
  EXPECT_TRUE(fs::exists(moved));
  EXPECT_NE(app->MovedConfigNotice().find(moved), std::string::npos);
  auto alerts = app->ListAlerts("", 10);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Severity, "critical");
  EXPECT_NE(alerts[0].Message.find(moved), std::string::npos) << alerts[0].Message;

  // A first start without a file makes a key here. After this kind of recovery the key stays
  // empty, both in memory and in the new file, because a fresh key could not open the existing
  // backups.
  EXPECT_EQ(app->Cfg().Backup.EncryptionKey, "");
  auto reread = config::Load(ConfigPath());
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->Backup.EncryptionKey, "");
  std::string log = LogText();
  EXPECT_NE(log.find("未自动生成加密密钥：已隔离的配置 " + moved), std::string::npos) << log;
  // The absence of the usual message shows that no key was made and then dropped.
  EXPECT_EQ(log.find("已自动生成加密密钥"), std::string::npos) << log;
  app->Shutdown();
}

// A missing file is no error: there is nothing to move, so the returned path is empty. A path of
// blanks only is refused.
TEST_F(AppTest, RecoveryOfMissingOrBlankPath) {
  auto none = recoverUnreadableConfig(ConfigPath());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
  auto blank = recoverUnreadableConfig("  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "配置路径为空");
}

// The start does not depend on the device identity. If it cannot be read, the App runs on with a
// fixed word, and the cause goes to the log.
TEST_F(AppTest, FailingDeviceIdentityGivesUnknown) {
  WriteConfig(Head());
  hooks_.machineFingerprintHook = [] {
    return base::Result<std::string>(base::Fail("no identifiers"));
  };
  auto app = MustNew();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->MachineID(), "unknown");
  EXPECT_NE(LogText().find("无法获取设备标识: no identifiers"), std::string::npos);
  app->Shutdown();
}

TEST_F(AppTest, EngineBuildErrorIsWrapped) {
  WriteConfig(
      "app:\n  data_dir: data\nbackup:\n  encrypt: true\n  encryption_key: not-hex\n"
      "storage:\n  mode: self\n");
  // The file parses, so the load succeeds and the error comes later, from building the engine.
  // That is why it has the prefix "init engine: " and the file is not moved aside.
  auto app = New(ConfigPath(), hooks_);
  ASSERT_FALSE(app.has_value());
  EXPECT_TRUE(app.error().message().starts_with(
      "init engine: 配置中的加密密钥无效，请恢复原始密钥后再启动加密备份: "))
      << app.error().message();
  // The invalid key is left for the user to put right.
  auto reread = config::Load(ConfigPath());
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->Backup.EncryptionKey, "not-hex");
}

// The engine already exists when the receiver is set, so it must look the receiver up when it
// reports and not keep the one it had at construction.
TEST_F(AppTest, ProgressReceiverSetAfterNewGetsTheNextBackup) {
  fs::create_directories(dir_ / "files");
  testutil::WriteFile(dir_ / "files" / "a.txt", "hello");
  // The targets line continues the storage section of Head(), while source opens a section of its
  // own with one item.
  WriteConfig(Head() + "  targets:\n    - {type: local, path: " + (dir_ / "store").string() +
              "}\nsource:\n  items:\n    - {type: file, name: docs, paths: [" +
              (dir_ / "files").string() + "]}\n");
  auto app = MustNew();
  ASSERT_TRUE(app);
  std::mutex mu;
  std::vector<backup::ProgressInfo> seen;
  // Reports may come from the engine's worker threads, so the list is guarded by a mutex, here and
  // where it is read below.
  app->SetOnProgress([&](const backup::ProgressInfo& p) {
    std::lock_guard lock(mu);
    seen.push_back(p);
  });
  auto sources = AppTestPeer::Sources(*app);
  ASSERT_EQ(sources.size(), 1u);
  // Runs on the engine directly, without the queue, so the backup is complete when the call
  // returns.
  auto run = AppTestPeer::Engine(*app)->ExecuteBackupWithOptions(
      base::Context::Background(), *sources[0], "full", backup::ExecuteOptions{.Force = true});
  ASSERT_FALSE(run.err) << run.err.message();
  std::lock_guard lock(mu);
  bool archiving = false;
  bool uploading = false;
  // How many reports arrive is not fixed, so the loop only notes whether each phase was seen at
  // least once.
  for (const auto& p : seen) {
    // The file name in a report is the source name, a colon and the file within the source.
    archiving = archiving || (p.Phase == "process" && p.FileName == "docs: a.txt");
    uploading = uploading || p.Phase == "upload";
  }
  EXPECT_TRUE(archiving);
  EXPECT_TRUE(uploading);
  app->Shutdown();
}

// A stop ends the running backup through its context and starts none of those waiting.
TEST_F(AppTest, ShutdownCancelsTheRunningBackupAndStartsNoWaitingOne) {
  WriteConfig(Head());
  auto app = MustNew();
  ASSERT_TRUE(app);
  // Signals that the first task is really running. A shutdown before that would not test the
  // cancelling of a running backup.
  std::promise<void> started;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> second_ran{false};
  auto q = AppTestPeer::Queue(*app);
  // Blocks until its context ends, so it can finish only if the shutdown cancels it.
  q->Push(backup::Task{.ID = "t",
                       .SourceName = "docs",
                       .BackupType = "full",
                       .CreatedAt = base::Time::Now(),
                       .Execute = [&](const base::Context& ctx) {
                         started.set_value();
                         ctx.Wait();
                         cancelled = true;
                         return ctx.Err();
                       }});
  // Waits behind the first task, as the queue runs one at a time. Its body must never be entered,
  // although the first task ends and frees the queue.
  q->Push(backup::Task{.ID = "u",
                       .SourceName = "more",
                       .BackupType = "full",
                       .CreatedAt = base::Time::Now(),
                       .Execute = [&](const base::Context&) {
                         second_ran = true;
                         return base::Error();
                       }});
  started.get_future().wait();
  const auto begun = std::chrono::steady_clock::now();
  app->Shutdown();
  // The first task has no end of its own, so a return within the limit shows that the shutdown
  // cancelled it and did not wait for it to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(app->Context().Done());
  // The App is destroyed before the check, so that a late start of the waiting task would be
  // noticed.
  app.reset();
  EXPECT_FALSE(second_ran);
}

// RunContext has two ways to end, the caller's context and a shutdown of the App. The first block
// takes the one, the rest of the test the other.
TEST_F(AppTest, RunContextEndsWithItsContextOrAShutdown) {
  WriteConfig(Head());
  {
    auto app = MustNew();
    ASSERT_TRUE(app);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The cancel may come before or after RunContext begins to wait, and it must return without an
    // error in both orders.
    auto done = std::async(std::launch::async, [&] { return app->RunContext(ctx); });
    cancel();
    EXPECT_FALSE(done.get());
    // Ending the caller's context also ends the App's own, which the rest of the App works with.
    EXPECT_TRUE(app->Context().Done());
  }
  // Read after the block, when the App is gone and its log is complete.
  std::string log = LogText();
  EXPECT_NE(log.find("Brennix 服务模式启动"), std::string::npos);
  EXPECT_NE(log.find("备份源: 0 个"), std::string::npos);
  EXPECT_NE(log.find("存储后端: 1 个"), std::string::npos);
  EXPECT_NE(log.find("服务收到停止信号..."), std::string::npos);

  auto app = MustNew();
  ASSERT_TRUE(app);
  // The caller's context here never ends, so only the shutdown can bring the call back. The future
  // is declared after the App, so its destructor, which waits for the task, runs while the App
  // still exists.
  auto done =
      std::async(std::launch::async, [&] { return app->RunContext(base::Context::Background()); });
  app->Shutdown();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(AppTest, RunEndsOnATerminationSignal) {
  WriteConfig(Head());
  auto app = MustNew();
  ASSERT_TRUE(app);
  auto done = std::async(std::launch::async, [&] { return app->Run(); });
  // Signals are caught from the first log line of Run on.
  for (int i = 0; i < 1000 && LogText().find("Brennix 启动") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // A stop by signal is a normal end, so Run returns no error.
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(app->Context().Done());
  EXPECT_NE(LogText().find("正在停止..."), std::string::npos);
}

TEST_F(AppTest, PassThroughsReachSelfProtection) {
  WriteConfig(Head() + "  prefix: office\n");
  int installs = 0;
  // Only this name counts as installed, so the two installs below take different paths.
  hooks_.isServiceInstalledHook = [](const std::string& name) { return name == "Brennix"; };
  hooks_.installServiceHook = [&](const std::string& exe, const std::string& name,
                                  const std::string& display) {
    ++installs;
    EXPECT_FALSE(exe.empty());
    EXPECT_EQ(name, "Other");
    EXPECT_EQ(display, "Other service");
    return base::Error();
  };
  std::vector<std::string> copies;
  // Shared by both hooks: checks the time limit and notes the call as one line of text, made of
  // the action, file name, number of storages and prefix.
  auto record = [&](const char* what, const base::Context& ctx, const std::string& path,
                    const StorageList& list, const std::string& prefix) {
    // The limit is 30 seconds from the call. Some of it has passed by the time the hook runs, so
    // the test accepts anything above 25.
    auto left = *ctx.Deadline() - base::Context::Clock::now();
    EXPECT_GT(left, std::chrono::seconds(25));
    EXPECT_LE(left, std::chrono::seconds(30));
    copies.push_back(std::string(what) + " " + fs::path(path).filename().string() + " " +
                     std::to_string(list.size()) + " " + prefix);
  };
  hooks_.backupConfigHook = [&](const base::Context& ctx, const std::string& path,
                                const StorageList& list, const std::string& prefix) {
    record("backup", ctx, path, list, prefix);
  };
  hooks_.restoreConfigHook = [&](const base::Context& ctx, const std::string& path,
                                 const StorageList& list, const std::string& prefix) {
    record("restore", ctx, path, list, prefix);
    // This error must come back unchanged from RestoreConfigFromCloud. The backup hook returns
    // nothing, so its caller has no result to check.
    return base::Error::New("所有存储后端均无可用配置备份");
  };
  auto app = MustNew();
  ASSERT_TRUE(app);
  // Already installed: nothing is touched.
  EXPECT_FALSE(app->InstallAsService("Brennix", "Brennix service"));
  EXPECT_EQ(installs, 0);
  EXPECT_FALSE(app->InstallAsService("Other", "Other service"));
  EXPECT_EQ(installs, 1);
  EXPECT_TRUE(app->IsServiceInstalled("Brennix"));
  app->BackupConfigToCloud();
  EXPECT_EQ(app->RestoreConfigFromCloud().message(), "所有存储后端均无可用配置备份");
  // An exact match of the list also shows that neither hook ran during the start.
  EXPECT_EQ(copies, (std::vector<std::string>{"backup config.yaml 1 office",
                                              "restore config.yaml 1 office"}));
  app->Shutdown();
}

// What one configured target should become. Rows are compared by index with Storages(), so their
// order matters.
struct BuiltTarget {
  std::string type;  // the backend's kind word
  std::string role;
  std::string prefix;
  int lock_days;  // -1: not a lockable backend
};

// The App's storages are wrapped to carry metadata, and a cast of the wrapper would find none of
// these classes, so it is unwrapped first. The result -1 sets a backend without locking apart from
// a lockable one with 0 days.
int LockDaysOf(storage::Storage& s) {
  storage::Storage* inner = storage::unwrapStorageBackend(s);
  if (auto* b = dynamic_cast<storage::s3::S3Storage*>(inner)) return b->lock_days();
  if (auto* b = dynamic_cast<storage::cos::COSStorage*>(inner)) return b->lock_days();
  if (auto* b = dynamic_cast<storage::oss::OSSStorage*>(inner)) return b->lock_days();
  return -1;
}

TEST_F(AppTest, ConfiguredTargetsBecomeOrderedStorages) {
  // Eight targets go in and seven storages come out. Lower priorities come first: cos and oss at
  // 1, s3 at 5, then the four at 9 in file order. "S3" in upper case is not a known type, so it is
  // logged and skipped without failing the start.
  WriteConfig(Head("self") +
              "  targets:\n"
              "    - {type: s3, bucket: b1, region: r1, endpoint: e1, access_key: a, secret_key: "
              "s, object_lock: true, lock_days: 30, priority: 5}\n"
              "    - {type: cos, bucket: b2, region: ap-x, access_key: a, secret_key: s, "
              "object_lock: true, lock_days: 0, priority: 1}\n"
              "    - {type: S3, bucket: upper, priority: 1}\n"
              "    - {type: oss, bucket: b3, endpoint: oss.example.com, access_key: a, "
              "secret_key: s, priority: 1}\n"
              "    - {type: kodo, bucket: b4, region: z0, endpoint: e4, access_key: a, "
              "secret_key: s, object_lock: true, lock_days: 7, priority: 9}\n"
              "    - {type: smb, path: '\\\\srv\\share', access_key: u, secret_key: p, "
              "priority: 9}\n"
              "    - {type: webdav, endpoint: 'https://dav.example.com/root/', access_key: u, "
              "secret_key: p, priority: 9}\n"
              "    - {type: local, path: /tmp/x-backup, object_lock: true, lock_days: 3, "
              "priority: 9}\n");
  auto app = MustNew();
  ASSERT_TRUE(app);
  auto list = app->Storages();
  const std::vector<BuiltTarget> want = {
      {"cos", "self-managed", "", 0},
      {"oss", "self-managed", "", 0},
      {"s3", "self-managed", "", 30},
      {"kodo", "self-managed", "", 7},
      {"smb", "self-managed", "\\\\srv\\share", -1},
      {"webdav", "self-managed", "", -1},
      {"local", "self-managed", "/tmp/x-backup", -1},
  };
  ASSERT_EQ(list.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    auto meta = storage::storageMetadata(*list[i]);
    EXPECT_EQ(list[i]->Type(), want[i].type);
    EXPECT_EQ(meta.StorageType, want[i].type);
    EXPECT_EQ(meta.Role, want[i].role);
    EXPECT_EQ(meta.Prefix, want[i].prefix);
    EXPECT_FALSE(meta.ObjectLock);
    // The lock settings stay in the backend and are not copied into the metadata, so even the
    // target with 30 days shows none here.
    EXPECT_EQ(meta.LockDays, 0);
    // kodo is checked after the loop, where the cast also shows that it is built as an S3Storage.
    if (want[i].type != "kodo") {
      EXPECT_EQ(LockDaysOf(*list[i]), want[i].lock_days);
    }
  }
  EXPECT_EQ(storage::storageMetadata(*list[0]).Bucket, "b2");
  EXPECT_EQ(storage::storageMetadata(*list[0]).Region, "ap-x");
  auto* oss = dynamic_cast<storage::oss::OSSStorage*>(storage::unwrapStorageBackend(*list[1]));
  ASSERT_NE(oss, nullptr);
  // An endpoint given without a scheme gets https.
  EXPECT_EQ(oss->endpoint_url(), "https://oss.example.com");
  auto* kodo = dynamic_cast<storage::s3::S3Storage*>(storage::unwrapStorageBackend(*list[3]));
  ASSERT_NE(kodo, nullptr);
  EXPECT_EQ(kodo->lock_days(), 7);

  std::string log = LogText();
  EXPECT_NE(log.find("未知存储类型: S3"), std::string::npos);
  EXPECT_NE(log.find("存储后端: S3 Object Lock=30天"), std::string::npos);
  // The line break right after the label shows that no lock text follows: cos has 0 days, and the
  // local target gets none in spite of its 3 days.
  EXPECT_NE(log.find("存储后端: COS\n"), std::string::npos);
  EXPECT_NE(log.find("存储后端: 本地存储\n"), std::string::npos);
  app->Shutdown();
}

// ftp is not a known type, so no configured target is left and the App builds a local storage at
// ./backup. It counts as self-managed in mode "self" and as a fallback in the modes that also look
// to the platform.
TEST_F(AppTest, NoUsableTargetFallsBackToLocalBackup) {
  struct Case {
    std::string mode;
    std::string role;
  };
  for (const auto& c : std::vector<Case>{
           {"self", "self-managed"}, {"both", "local-fallback"}, {"platform", "local-fallback"}}) {
    SCOPED_TRACE(c.mode);
    WriteConfig(Head(c.mode) + "  targets:\n    - {type: ftp, path: x}\n");
    auto app = MustNew();
    ASSERT_TRUE(app);
    auto list = app->Storages();
    ASSERT_EQ(list.size(), 1u);
    auto meta = storage::storageMetadata(*list[0]);
    EXPECT_EQ(list[0]->Type(), "local");
    EXPECT_EQ(meta.Role, c.role);
    EXPECT_EQ(meta.Prefix, "./backup");
    app->Shutdown();
  }
}

TEST(StorageHelpersTest, ModesLabelsAndOrder) {
  struct Mode {
    std::string local, platform, want;
  };
  // An empty platform mode leaves the local one as it is, and "self" from the platform replaces
  // "platform". With "both" from the platform, "both" and "platform" stay while "self" becomes
  // "platform". The last row shows that blanks around either word are ignored.
  for (const auto& m : std::vector<Mode>{{"self", "both", "platform"},
                                         {"both", "both", "both"},
                                         {"both", "", "both"},
                                         {"platform", "self", "self"},
                                         {" platform ", " both ", "platform"}}) {
    EXPECT_EQ(applyEntitlementStorageMode(m.local, m.platform), m.want)
        << m.local << "/" << m.platform;
  }
  // Labels ignore case and outer blanks. An unknown type is shown as given, and a blank one gets a
  // fixed text.
  EXPECT_EQ(storageTypeLabel(" WebDAV "), "WebDAV");
  EXPECT_EQ(storageTypeLabel("ftp"), "ftp");
  EXPECT_EQ(storageTypeLabel("  "), "未知存储");
  // Zero days leave out the lock text even with the lock switched on.
  EXPECT_EQ(storageBackendLog("平台存储", "cos", true, 0), "平台存储: COS");
  EXPECT_EQ(storageBackendLog("存储后端", "oss", true, 2), "存储后端: OSS Object Lock=2天");

  std::vector<config::StorageTarget> targets = {{.Type = "a", .Priority = 2},
                                                {.Type = "b", .Priority = 1},
                                                {.Type = "c", .Priority = 2},
                                                {.Type = "d", .Priority = 1}};
  std::string order;
  for (const auto& t : sortedStorageTargets(targets)) order += t.Type;
  // The sort is stable: b and d with priority 1 keep their order, then a and c with 2.
  EXPECT_EQ(order, "bdac");
  // The helper sorts a copy, so the configuration keeps its own order.
  EXPECT_EQ(targets[0].Type, "a");

  // Unlike the labels, building is case-sensitive, and an unknown type gives null.
  EXPECT_EQ(BuildStorage("S3", "", "", "", "", "", ""), nullptr);
  int tuned = 0;
  // The callback sees the new storage once, before BuildStorage returns it.
  auto s = BuildStorage("webdav", "", "", "", "https://h/x/", "u", "p",
                        [&](storage::Storage&) { ++tuned; });
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Type(), "webdav");
  EXPECT_EQ(tuned, 1);
}

}  // namespace
}  // namespace brennix::app
