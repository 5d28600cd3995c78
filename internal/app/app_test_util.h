// The fixture of the backend App's tests: a configuration file in a temp folder, the machine key
// beside it, and the product's hooks with a fixed device identity.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "internal/app/app.h"
#include "internal/platform/dataprotect.h"
#include "internal/testutil/testutil.h"

namespace brennix::app {

// Reaches the parts a test drives directly.
class AppTestPeer {
 public:
  static std::shared_ptr<backup::Engine> Engine(App& a) {
    std::shared_lock lock(a.mu);
    return a.eng;
  }
  static SourceList Sources(App& a) {
    std::shared_lock lock(a.mu);
    return a.sources;
  }
  static std::shared_ptr<backup::Queue> Queue(App& a) {
    std::shared_lock lock(a.mu);
    return a.queue;
  }
  static int SourceRetain(App& a, const std::string& name) { return a.sourceRetainCount(name); }
  static std::shared_ptr<backup::Scheduler> Scheduler(App& a) {
    std::shared_lock lock(a.mu);
    return a.sched;
  }
  static base::Error ProbeKey(App& a, const std::shared_ptr<storage::Storage>& s,
                              const std::string& object_key, const std::string& key) {
    return a.probeKey(base::Context::Background(), s, object_key, key);
  }
  // Update management: a heartbeat's update notice, and the background checker.
  static void NotifyPendingUpdate(App& a, const updater::ReleaseInfo& release) {
    a.notifyPendingUpdate(release);
  }
  static void StartUpdateChecker(App& a) { a.startUpdateChecker(); }
  static void DropUpdater(App& a) {
    std::unique_lock lock(a.mu);
    a.updater.reset();
  }
  // Hands a run's result to the schedule review as a report of it would.
  static void SuggestPolicy(App& a, const backup::BackupResult& r) {
    a.maybeSuggestPolicyAfterFullBackup(&r);
  }
  // Platform sync, heartbeat and reports: the steps a loop or a run would take.
  static void StartConfigSync(App& a) { a.startConfigSync(); }
  static void SyncPlatformConfig(App& a) { a.syncPlatformConfig(); }
  static base::Error ApplySyncedPlatformConfig(App& a, const client::PlatformConfig* pc,
                                               const std::string& prefix) {
    return a.applySyncedPlatformConfig(pc, prefix);
  }
  static void StartHeartbeat(App& a) { a.startHeartbeat(); }
  static base::Error SendBackupResult(App& a, const backup::BackupResult* r,
                                      const std::string& error_text, const std::string& trigger) {
    return a.sendBackupResult(r, error_text, trigger);
  }
  static void ReportBackupResult(App& a, const backup::BackupResult* r,
                                 const std::string& error_text, const std::string& trigger) {
    a.reportBackupResult(r, error_text, trigger);
  }
  static void ReportBackupFailureAlert(App& a, const std::string& source, const std::string& type,
                                       const base::Error& err) {
    a.reportBackupFailureAlert(source, type, err);
  }
  static void UpdateLocalStorageUsage(App& a) {
    a.updateLocalStorageUsage(base::Context::Background());
  }
  // Queues a run of the named source as a scheduled job or the tray would.
  static void QueueRun(App& a, const std::string& source, const std::string& type, bool force,
                       const std::string& trigger) {
    for (const auto& s : Sources(a)) {
      if (s->Name() == source) a.executeBackupWithOptions(a.ctx, s, type, force, trigger);
    }
  }
  // Object lock: the backend's storage list replaced (platform pools without a platform).
  static void SetStorages(App& a, StorageList list) {
    std::unique_lock lock(a.mu);
    a.storages = std::move(list);
  }
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetMachineKeyPath((dir_ / "key" / "machine.key").string());
    hooks_ = DefaultHooks();
    hooks_.machineFingerprintHook = [] { return base::Result<std::string>(std::string(64, 'a')); };
  }
  void TearDown() override { platform::SetMachineKeyPath(""); }

  std::string ConfigPath() const { return (dir_ / "config.yaml").string(); }
  void WriteConfig(const std::string& yaml) { testutil::WriteFile(dir_ / "config.yaml", yaml); }
  // The common head of a configuration: state under the temp folder, no encryption.
  std::string Head(const std::string& mode = "self") const {
    return "app:\n  data_dir: data\nbackup:\n  cache_dir: cache\n  encrypt: false\n"
           "storage:\n  mode: " +
           mode + "\n";
  }
  std::unique_ptr<App> MustNew() {
    auto app = New(ConfigPath(), hooks_);
    EXPECT_TRUE(app.has_value()) << app.error().message();
    return app ? std::move(*app) : nullptr;
  }
  std::string LogText() const { return testutil::ReadFile(dir_ / "data" / "logs" / "brennix.log"); }

  testutil::TempDir dir_;
  Hooks hooks_;
};

}  // namespace brennix::app
