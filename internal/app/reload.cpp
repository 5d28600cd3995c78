// Configuration edits and reload: every change goes through the store's locked read-modify-write
// and is put into effect by rebuilding the running parts from the file.
#include <utility>

#include "internal/app/app.h"
#include "internal/app/key_archive.h"
#include "internal/config/store.h"
#include "internal/logger/logger.h"
#include "internal/platform/files.h"

namespace brennix::app {

base::Error App::ApplyConfigEdit(const config::Config* base_cfg, const config::Config* edited) {
  if (edited == nullptr) return base::Error::New("配置不能为空");
  std::lock_guard op(configOpMu);

  // The file's bytes as the edit found them (read under the store's locks), so that an edit the
  // running parts cannot be built from is taken back instead of failing the next start.
  std::optional<std::string> before;
  auto saved = config::Update(cfgPath, [&](config::Config latest) -> base::Result<config::Config> {
    auto bytes = platform::ReadFile(cfgPath);
    if (bytes) before = std::move(*bytes);
    auto merged = config::MergeEdited(base_cfg, edited, &latest);
    return merged ? std::move(*merged) : std::move(latest);
  });
  if (!saved) return saved.error();

  if (auto err = Reload()) {
    if (before) {
      if (auto undo = config::ReplaceFileBytes(cfgPath, *before)) {
        logger::Warn("恢复修改前的配置文件失败: %v", undo);
      }
    }
    return err;
  }
  if (base_cfg != nullptr) recordConfigChangeAudit(*base_cfg, *edited);
  return {};
}

base::Error App::Reload() {
  std::lock_guard reload(reloadMu);

  auto loaded = config::Load(cfgPath);
  if (!loaded) return base::Wrap("重新加载配置失败", loaded.error());

  std::shared_ptr<backup::Scheduler> old_sched;
  {
    std::shared_lock lock(mu);
    old_sched = sched;
  }
  if (hooks_.reloadHook) hooks_.reloadHook();
  // No new runs of the old schedules, without waiting for the jobs that run (a scheduled drill
  // may take half an hour): they finish on the parts they started with, which they hold.
  if (old_sched) old_sched->Halt();

  std::unique_lock lock(mu);
  struct Parts {
    config::Config cfg;
    SourceList sources;
    StorageList storages;
    std::shared_ptr<backup::Engine> eng;
    std::shared_ptr<backup::Queue> queue;
    std::shared_ptr<backup::Scheduler> sched;
    std::shared_ptr<client::Client> platformClient;
  } rollback{cfg, sources, storages, eng, queue, sched, platformClient};
  auto restore = [&] {
    cfg = std::move(rollback.cfg);
    sources = std::move(rollback.sources);
    storages = std::move(rollback.storages);
    eng = std::move(rollback.eng);
    queue = std::move(rollback.queue);
    sched = std::move(rollback.sched);
    platformClient = std::move(rollback.platformClient);
    lock.unlock();
    if (old_sched) old_sched->Start();
  };

  // A key that leaves the configuration (a rotation pushes the previous one out) is archived
  // before anything is built, so that no change of key loses one.
  if (auto err = ArchiveKeys(loaded->App.DataDir, keysToArchive(cfg, *loaded), KeysHeld(*loaded))) {
    restore();
    return base::Wrap("归档旧加密密钥失败", err);
  }
  cfg = std::move(*loaded);
  platformClient = nullptr;
  initPlatformClient();
  logger::Info("配置已重载: %d 个数据源, %d 个存储后端", static_cast<int>(cfg.Source.Items.size()),
               static_cast<int>(cfg.Storage.Targets.size()));

  // New lists each time: a list handed out before never changes.
  sources = SourceList();
  if (auto err = initSources()) {
    restore();
    return base::Wrap("重建数据源失败", err);
  }
  storages = StorageList();
  if (auto err = initStorages()) logger::Warn("重建存储部分失败: %v", err);
  if (auto err = initEngine()) {
    restore();
    return base::Wrap("重建引擎失败", err);
  }
  // The old queue finishes the tasks it holds, each with the engine it was queued with.
  retireQueue(std::move(queue));
  initQueue();
  retireScheduler(old_sched);
  initScheduler();
  auto new_sched = sched;
  const int n_sources = static_cast<int>(sources.size());
  const int n_storages = static_cast<int>(storages.size());
  lock.unlock();

  if (new_sched) new_sched->Start();
  logger::Info("后台配置已生效: %d 个数据源, %d 个存储后端", n_sources, n_storages);
  return {};
}

}  // namespace brennix::app
