// Construction, run, shutdown, callbacks and the pass-throughs of the backend App.
#include "internal/app/app.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "internal/backup/cache.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/config/store.h"
#include "internal/logger/logger.h"
#include "internal/platform/files.h"
#include "internal/platform/signals.h"
#include "internal/storage/checkpoint_store.h"

namespace brennix::app {

namespace {

// How long the configuration copy to and from storage may take.
constexpr std::chrono::seconds kConfigCopyTimeout{30};
constexpr const char* kConfigMovedTitle = "配置文件无法读取，已隔离";
// How long a stop waits for the cancelled backups to wind up. A service manager kills a service
// that does not end soon after its stop request (systemd after 90 s), which is the crash a stop
// must not turn into; the running backup ends at its next transfer or file.
constexpr std::chrono::seconds kQueueStopBound{7};

std::string OwnExecutablePath() {
  auto exe = platform::ExecutablePath();
  return exe ? *exe : std::string();
}

}  // namespace

// ---- TaskGroup ----------------------------------------------------------------------------------

void TaskGroup::Go(std::function<void()> fn) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }
  // The finished ones have returned from their work; joining them only waits for their exit.
  for (auto& t : finished) {
    if (t.joinable()) t.join();
  }
}

void TaskGroup::Wait() {
  for (;;) {
    std::vector<Task> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(threads_);
    }
    if (batch.empty()) return;
    for (auto& t : batch) {
      if (t.thread.joinable()) t.thread.join();
    }
  }
}

// ---- Construction -------------------------------------------------------------------------------

base::Result<std::string> recoverUnreadableConfig(const std::string& config_path) {
  std::string path = base::TrimSpace(config_path);
  if (path.empty()) return base::Fail("配置路径为空");
  auto info = platform::Lstat(config_path);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist)) return std::string();
    return base::Fail(info.error());
  }
  std::string moved =
      config_path + ".broken-" + base::FormatLocal(base::Time::Now(), "20060102_150405");
  if (auto err = platform::Rename(config_path, moved)) return base::Fail(err);
  return moved;
}

std::string App::MovedConfigNotice() const {
  if (moved_config_.empty()) return "";
  return fmt::format("原配置已隔离到 {}，请检查其中的凭据与数据源设置后重新配置", moved_config_);
}

size_t App::SourceCount() const {
  std::shared_lock lock(mu);
  return sources.size();
}

App::App(config::Config loaded, std::string config_path, Hooks hooks)
    : cfg(std::move(loaded)),
      cfgPath(std::move(config_path)),
      ctx(base::Context::Background()),
      hooks_(std::move(hooks)) {
  data_dir_ = cfg.App.DataDir;
  auto [root, cancel_root] = base::WithCancel(base::Context::Background());
  ctx = root;
  cancel = cancel_root;
}

App::~App() {
  // Whatever the caller did, nothing started here may outlive the App: the root context ends,
  // the loops and one-shot tasks are joined, the scheduler waits for its running jobs, and the
  // queues drop the backups that wait and cancel the running one, whose end is waited for.
  if (cancel) cancel();
  // The guard first: its threat callback files alerts and starts reports on the task groups.
  if (auto g = guardMonitor()) g->Stop();
  wg.Wait();
  tasks_.Wait();
  std::shared_ptr<backup::Scheduler> s;
  {
    std::unique_lock lock(mu);
    s = sched;
  }
  if (s) s->Stop();
  stopRetiredSchedulers();
  stopQueues(base::Duration::max());
}

base::Result<std::unique_ptr<App>> New(const std::string& config_path, Hooks hooks) {
  // 1. The configuration. Only a file whose contents cannot be read is moved aside and replaced
  // by the defaults; a failure to read or write the file leaves it where it is and ends here.
  platform::Env& env = hooks.configEnv ? *hooks.configEnv : platform::DefaultEnv();
  auto loaded = config::Load(config_path, env);
  base::Error unreadable;
  std::string moved_to;
  if (!loaded) {
    if (!config::IsUnreadable(loaded.error())) {
      return base::Fail(base::Wrap("load config", loaded.error()));
    }
    unreadable = loaded.error();
    auto moved = recoverUnreadableConfig(config_path);
    if (!moved) return base::Fail(base::Wrap("load config", unreadable));
    moved_to = *moved;
    loaded = config::Load(config_path, env);
    if (!loaded) return base::Fail(base::Wrap("load config", loaded.error()));
  }

  // 2. The process log under the data directory. The recovery is told here: before this point
  // there is no log to tell it in.
  if (auto err = logger::Init(loaded->App.DataDir, logger::Level::kInfo)) {
    return base::Fail(base::Wrap("init logger", err));
  }
  if (unreadable) {
    if (!moved_to.empty()) {
      logger::Error("原配置已隔离到 %s，请检查其中的凭据与数据源设置后重新配置", moved_to);
    }
    logger::Warn("配置无法读取（%v），已隔离为 %s 并创建新配置", unreadable, moved_to);
  }

  // 3.-5. The App with its root context and the backup-source index.
  std::unique_ptr<App> app(new App(std::move(*loaded), config_path, std::move(hooks)));
  app->moved_config_ = moved_to;
  app->loadBackupSourceIndex();
  if (!moved_to.empty()) {
    // Filed where the window and the alert centre show it, not only in the log.
    app->RaiseAlert("critical", "system", kConfigMovedTitle, app->MovedConfigNotice(),
                    "config_unreadable");
  }

  // 6.-7. Device identity and platform client.
  app->initMachineID();
  app->initPlatformClient();

  // 8.-11. Storages, engine, sources, queue.
  if (auto err = app->initStorages()) return base::Fail(base::Wrap("init storage", err));
  if (auto err = app->initEngine()) return base::Fail(base::Wrap("init engine", err));
  if (auto err = app->initSources()) return base::Fail(base::Wrap("init sources", err));
  app->initQueue();
  // The cache owner-only, and what runs of a process that died left in it removed.
  if (const std::string cache = base::TrimSpace(app->cfg.Backup.CacheDir); !cache.empty()) {
    if (auto err = backup::PrepareCacheDir(cache)) logger::Warn("准备缓存目录失败: %v", err);
  }

  // 12.-14. Schedules, guard, updater, self-protection.
  app->initScheduler();
  app->initGuard();
  app->initUpdater();
  app->applySelfProtection();
  return app;
}

void App::initMachineID() {
  base::Result<std::string> id = hooks_.machineFingerprintHook
                                     ? hooks_.machineFingerprintHook()
                                     : base::Fail("no device identity source");
  if (!id) {
    logger::Warn("无法获取设备标识: %v", id.error());
    machineID = "unknown";
    return;
  }
  machineID = *id;
  logger::Info("设备标识: 已隐藏");
}

void App::applySelfProtection() {
  if (!hooks_.protectPathHook) return;
  if (auto err = hooks_.protectPathHook(cfgPath)) {
    logger::Warn("[PROTECT] 配置文件保护设置失败: %v", err);
  }
  if (!data_dir_.empty()) {
    if (auto err = hooks_.protectPathHook(data_dir_)) {
      logger::Warn("[PROTECT] 数据目录保护设置失败: %v", err);
    }
  }
}

// Steps whose areas come later; each fills in its own.
void App::startAuditPruning() {
  tasks_.Go([this] { pruneAuditFiles(kAuditRetentionMonths); });
}

void App::startCheckpointPruning() {
  tasks_.Go([this] { pruneMultipartCheckpoints(); });
}

void App::pruneMultipartCheckpoints() {
  storage::PruneMultipartCheckpoints(Cfg().App.DataDir, base::SystemClock());
}

// ---- Run and shutdown ---------------------------------------------------------------------------

void App::startRunning(const char* first_line) {
  int n_sources = 0;
  int n_storages = 0;
  std::shared_ptr<backup::Scheduler> s;
  {
    std::shared_lock lock(mu);
    n_sources = static_cast<int>(sources.size());
    n_storages = static_cast<int>(storages.size());
    s = sched;
  }
  logger::Info(first_line);
  logger::Info("备份源: %d 个", n_sources);
  logger::Info("存储后端: %d 个", n_storages);
  if (s) s->Start();
  startConfigSync();
  startHeartbeat();
  startUpdateChecker();
}

base::Error App::RunContext(const base::Context& caller) {
  startRunning("Brennix 服务模式启动");
  startAuditPruning();
  startCheckpointPruning();
  startPendingDeletionProcessor();

  // Ends with the caller's context, or with the App's own (a Shutdown from elsewhere).
  auto [waiter, stop_waiting] = base::WithCancel(caller);
  auto on_root = ctx.OnDone([stop = stop_waiting] { stop(); });
  waiter.Wait();
  logger::Info("服务收到停止信号...");
  shutdown();
  return {};
}

base::Error App::Run() {
  platform::StopSignalWaiter signals;
  startRunning("Brennix 启动");
  signals.Wait();
  logger::Info("正在停止...");
  shutdown();
  return {};
}

void App::stopHeartbeatLoop() {
  std::lock_guard lock(hbMu);
  if (hbCancel) {
    hbCancel();
    hbCancel = nullptr;
  }
}

void App::Shutdown() {
  stopHeartbeatLoop();
  cancel();
  shutdown();
}

void App::shutdown() {
  // Runs once; a second caller waits until the first has finished.
  std::call_once(shutdown_once_, [this] {
    cancel();
    std::shared_ptr<backup::Scheduler> s;
    {
      std::shared_lock lock(mu);
      s = sched;
    }
    if (s) s->Stop();
    stopRetiredSchedulers();
    // No waiting backup starts after a stop, and the running one is cancelled: a stop must not
    // wait for the queue.
    stopQueues(kQueueStopBound);
    if (auto g = guardMonitor()) g->Stop();
    wg.Wait();
    // Close takes the lock every writer holds for its whole line, so it waits for a line being
    // written (any thread's) to reach the file; no fixed pause is needed for that.
    logger::Close();
  });
}

void App::stopQueues(base::Duration bound) {
  std::vector<std::shared_ptr<backup::Queue>> all;
  {
    std::unique_lock lock(mu);
    if (queue) all.push_back(queue);
  }
  {
    std::lock_guard lock(queues_mu_);
    all.insert(all.end(), retired_queues_.begin(), retired_queues_.end());
  }
  // One bound for all of them: first every queue is told, then each is waited for.
  for (auto& q : all) (void)q->Shutdown(base::Duration::zero());
  // Without a bound there is no deadline: now() + max() would overflow.
  const bool bounded = bound != base::Duration::max();
  const auto until = bounded ? std::chrono::steady_clock::now() + bound
                             : std::chrono::steady_clock::time_point::max();
  for (auto& q : all) {
    auto left =
        !bounded ? bound
                 : std::max(base::Duration::zero(), std::chrono::duration_cast<base::Duration>(
                                                        until - std::chrono::steady_clock::now()));
    if (!q->Shutdown(left)) logger::Warn("停止时仍有备份任务未结束，已取消其运行");
  }
}

void App::retireQueue(std::shared_ptr<backup::Queue> q) {
  std::lock_guard lock(queues_mu_);
  std::erase_if(retired_queues_,
                [](const auto& old) { return !old->IsRunning() && old->PendingCount() == 0; });
  if (q) retired_queues_.push_back(std::move(q));
}

// ---- Small accessors ----------------------------------------------------------------------------

base::Context App::Context() const { return ctx; }

std::string App::MachineID() const { return machineID; }

StorageList App::Storages() const {
  std::shared_lock lock(mu);
  return storages;
}

config::Config App::Cfg() const {
  std::shared_lock lock(mu);
  return config::Clone(cfg);
}

// ---- Callbacks ----------------------------------------------------------------------------------

void App::SetOnProgress(ProgressCallback fn) {
  std::unique_lock lock(mu);
  onProgress = std::move(fn);
}

void App::SetOnBackupStatus(BackupStatusCallback fn) {
  std::unique_lock lock(mu);
  onBackupStatus = std::move(fn);
}

void App::SetOnUpdateAvailable(UpdateAvailableCallback fn) {
  std::unique_lock lock(mu);
  onUpdateAvailable = std::move(fn);
}

void App::emitProgress(const backup::ProgressInfo& info) {
  ProgressCallback fn;
  {
    std::shared_lock lock(mu);
    fn = onProgress;
  }
  if (fn) fn(info);
}

void App::emitBackupStatus(const std::string& status, const std::string& message) {
  BackupStatusCallback fn;
  {
    std::shared_lock lock(mu);
    fn = onBackupStatus;
  }
  if (fn) fn(status, message);
}

// ---- Pass-throughs ------------------------------------------------------------------------------

base::Error App::InstallAsService(const std::string& name, const std::string& display_name) {
  if (IsServiceInstalled(name)) return {};
  if (!hooks_.installServiceHook) return base::Error::New("service installation is unavailable");
  return hooks_.installServiceHook(OwnExecutablePath(), name, display_name);
}

base::Error App::UninstallAsService(const std::string& name) {
  if (!hooks_.uninstallServiceHook) return base::Error::New("service removal is unavailable");
  return hooks_.uninstallServiceHook(name);
}

base::Error App::SetAutoStart(bool enable, const std::string& name) {
  if (enable) {
    if (!hooks_.enableAutoStartHook) return base::Error::New("autostart is unavailable");
    return hooks_.enableAutoStartHook(OwnExecutablePath(), name);
  }
  if (!hooks_.disableAutoStartHook) return base::Error::New("autostart is unavailable");
  return hooks_.disableAutoStartHook(name);
}

bool App::IsAutoStart(const std::string& name) {
  return hooks_.isAutoStartEnabledHook && hooks_.isAutoStartEnabledHook(name);
}

bool App::IsServiceInstalled(const std::string& name) {
  return hooks_.isServiceInstalledHook && hooks_.isServiceInstalledHook(name);
}

void App::BackupConfigToCloud() {
  StorageList list;
  std::string prefix;
  {
    std::shared_lock lock(mu);
    list = storages;
    prefix = cfg.Storage.Prefix;
  }
  if (!hooks_.backupConfigHook) return;
  auto [copy_ctx, cancel_copy] = base::WithTimeout(base::Context::Background(), kConfigCopyTimeout);
  hooks_.backupConfigHook(copy_ctx, cfgPath, list, prefix);
  cancel_copy();
}

base::Error App::RestoreConfigFromCloud() {
  StorageList list;
  std::string prefix;
  {
    std::shared_lock lock(mu);
    list = storages;
    prefix = cfg.Storage.Prefix;
  }
  if (!hooks_.restoreConfigHook) return base::Error::New("configuration copy is unavailable");
  auto [copy_ctx, cancel_copy] = base::WithTimeout(base::Context::Background(), kConfigCopyTimeout);
  base::Error err = hooks_.restoreConfigHook(copy_ctx, cfgPath, list, prefix);
  cancel_copy();
  return err;
}

}  // namespace brennix::app
