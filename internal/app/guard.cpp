// Guard wiring: the ransomware monitor over the source directories, built from the configuration,
// whose threat pauses every backup and files a critical alert; and the small operations the
// desktop uses to start, stop, query and re-configure it.
//
// The monitor calls its threat callback while holding its own lock, and the callback takes mu
// (the alert centre reads the trusted clock). So the monitor's operations are only ever called
// after mu has been released: the pointer is copied under the read lock, then used.
#include <algorithm>
#include <climits>

#include "internal/app/app.h"
#include "internal/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/storage/metadata.h"

namespace brennix::app {

namespace {

constexpr int kDefaultGuardThreshold = 20;

int Threshold(int64_t value) {
  return value <= 0 ? kDefaultGuardThreshold : static_cast<int>(std::min<int64_t>(value, INT_MAX));
}

// Every source item's paths, in source order, duplicates kept, whatever the item's type.
std::vector<std::string> GuardedDirs(const config::Config& c) {
  std::vector<std::string> dirs;
  for (const auto& item : c.Source.Items)
    dirs.insert(dirs.end(), item.Paths.begin(), item.Paths.end());
  return dirs;
}

}  // namespace

guard::RuleConfig guardRuleConfig(const config::GuardRules& r) {
  guard::RuleConfig rules;
  rules.RenameThreshold = Threshold(r.RenameThreshold);
  rules.ExtChange = r.ExtChange;
  rules.WriteStormMulitply =
      static_cast<int>(std::clamp<int64_t>(r.WriteStormMultiplier, INT_MIN, INT_MAX));
  rules.WriteStormThreshold = Threshold(r.WriteStormMultiplier);
  rules.CheckFileHeader = r.CheckFileHeader;
  rules.DeleteThreshold = Threshold(r.DeleteThreshold);
  return rules;
}

std::shared_ptr<guard::Monitor> App::guardMonitor() const {
  std::shared_lock lock(mu);
  return guard;
}

void App::initGuard() {
  std::vector<std::string> dirs;
  guard::RuleConfig rules;
  std::vector<std::string> whitelist;
  guard::Options options;
  {
    std::shared_lock lock(mu);
    if (!cfg.Guard.Enable) return;
    dirs = GuardedDirs(cfg);
    if (dirs.empty()) return;
    rules = guardRuleConfig(cfg.Guard.Rules);
    whitelist = cfg.Guard.Whitelist;
    // The program's own files (backup archives and encrypted copies in the cache, state in the
    // data directory, backups in local targets) would otherwise look like an attack whenever a
    // source directory holds them.
    options.excluded_dirs = {cfg.Backup.CacheDir, cfg.App.DataDir};
    for (const auto& t : cfg.Storage.Targets) {
      if (t.Type == "local") options.excluded_dirs.push_back(t.Path);
    }
    for (const auto& s : storages) {
      auto meta = storage::storageMetadata(*s);
      if (meta.StorageType == "local") options.excluded_dirs.push_back(meta.Prefix);
    }
  }
  options.clock = hooks_.clock;
  if (hooks_.guardOptionsHook) hooks_.guardOptionsHook(options);

  std::shared_ptr<guard::Monitor> m = guard::New(std::move(dirs), rules, std::move(options));
  m->SetWhitelist(whitelist);
  m->SetOnThreat([this](const guard::Alert& alert) { onGuardThreat(alert); });
  {
    std::unique_lock lock(mu);
    if (guard) return;  // another start won
    guard = m;
  }
  m->Start();
}

void App::onGuardThreat(const guard::Alert& alert) {
  logger::Warn("[GUARD] 检测到安全威胁，已暂停所有备份任务: %s", alert.Message);
  logger::Warn("[GUARD] 请人工确认文件安全后，在界面中手动恢复备份");
  if (!paused.exchange(true)) emitBackupStatus(kStatusPaused, "检测到安全威胁，备份已暂停");
  reportAlert("ransomware_threat", "critical", "勒索软件威胁检测", alert.Message);
}

void App::StartGuard() {
  {
    std::unique_lock lock(mu);
    if (guard) return;
    cfg.Guard.Enable = true;
  }
  initGuard();
  if (guardMonitor()) logger::Info("安全监控已启动");
}

void App::StopGuard() {
  std::shared_ptr<guard::Monitor> m;
  {
    std::unique_lock lock(mu);
    m.swap(guard);
  }
  if (!m) return;
  m->Stop();
  logger::Info("安全监控已停止");
}

std::string App::GuardStatus() const {
  auto m = guardMonitor();
  return m ? m->GetStatus() : "disabled";
}

std::vector<guard::Alert> App::GuardAlerts() const {
  auto m = guardMonitor();
  return m ? m->GetAlerts() : std::vector<guard::Alert>{};
}

void App::SetGuardWhitelist(const std::vector<std::string>& rules) {
  if (auto m = guardMonitor()) m->SetWhitelist(rules);
}

}  // namespace brennix::app
