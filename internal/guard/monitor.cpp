#include "internal/guard/monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/logger/logger.h"
#include "internal/platform/files.h"

namespace brennix::guard {

namespace {

constexpr std::string_view kOpWrite = "write";
constexpr std::string_view kOpCreate = "create";
constexpr std::string_view kOpDelete = "delete";
constexpr std::string_view kOpRename = "rename";

constexpr std::string_view kLabelMismatch = "文件扩展名与内容不一致";
constexpr std::string_view kLabelUnknown = "不常见的文件扩展名";

// Visits the tree below root in lexical order, each directory before its contents. enter
// decides whether a directory is entered; file sees every other entry. Entries that cannot be
// read are passed over.
template <typename Enter, typename File>
void WalkTree(const std::string& dir, Enter& enter, File& file) {
  auto entries = platform::ReadDirInfo(dir);
  if (!entries) return;
  std::sort(
      entries->begin(), entries->end(),
      [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  for (const auto& entry : *entries) {
    if (!entry.info) continue;
    std::string path = platform::JoinPath(dir, entry.name);
    if (entry.info->IsDir()) {
      if (enter(path)) WalkTree(path, enter, file);
    } else {
      file(dir, path, *entry.info);
    }
  }
}

// Walks the directories only, for a walk that has no use for the files.
template <typename Enter>
void WalkDirs(const std::string& dir, Enter& enter) {
  auto names = platform::ReadSubdirNames(dir);
  if (!names) return;
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    std::string path = platform::JoinPath(dir, name);
    if (enter(path)) WalkDirs(path, enter);
  }
}

// Keeps a root ("/", `C:\`) whole.
std::string TrimTrailingSeparators(std::string path) {
  while (path.size() > 1 && platform::IsPathSeparator(path.back()) &&
         !(path.size() == 3 && path[1] == ':')) {
    path.pop_back();
  }
  return path;
}

std::string AbsGuardPath(std::string_view path, const std::string& cwd) {
  if (!path.empty() && base::winpath::IsPathSeparator(path.front())) return cleanGuardPath(path);
  if (path.size() >= 2 && path[1] == ':') return cleanGuardPath(path);  // a drive letter
  return cleanGuardPath(cwd + "/" + std::string(path));
}

// path is dir itself or lies below it; both in the form of cleanGuardPath and lower-cased.
bool Within(const std::string& dir, const std::string& path) {
  if (path == dir) return true;
  if (!dir.empty() && dir.back() == '/') return base::HasPrefix(path, dir);  // a root
  return path.size() > dir.size() && base::HasPrefix(path, dir) && path[dir.size()] == '/';
}

}  // namespace

void to_json(nlohmann::json& j, const Alert& a) {
  j = nlohmann::json{
      {"level", a.Level}, {"message", a.Message}, {"time", a.Time.FormatRFC3339Nano()}};
}

std::string cleanGuardPath(std::string_view path) {
  // Either separator may come from the configuration; the result is cleaned the platform's way
  // (which on Windows writes `\`) and then compared with "/" on every system.
  return base::ReplaceAll(platform::CleanPath(base::ReplaceAll(path, "\\", "/")), "\\", "/");
}

std::string alertReason(std::string_view message) {
  if (size_t i = message.find("): "); i != std::string_view::npos) {
    return std::string(message.substr(0, i + 1));
  }
  if (size_t i = message.rfind(": "); i != std::string_view::npos) {
    return std::string(message.substr(0, i));
  }
  return std::string(message);
}

bool whitelisted(const std::vector<std::string>& rules, std::string_view path) {
  std::string ext = extensionOf(path);
  std::string name = base::ToLower(fileNameOf(path));
  std::string clean_path;
  for (const auto& raw : rules) {
    std::string rule = base::ToLower(base::TrimSpace(raw));
    if (rule.empty()) continue;
    if (rule.front() == '.') {
      if (ext == rule || name == rule) return true;
      continue;
    }
    if (clean_path.empty()) clean_path = base::ToLower(cleanGuardPath(path));
    if (Within(cleanGuardPath(rule), clean_path)) return true;
  }
  return false;
}

Monitor::Monitor(std::vector<std::string> dirs_in, RuleConfig rules_in, Options options)
    : dirs(std::move(dirs_in)),
      rules(rules_in),
      clock_(options.clock ? *options.clock : base::SystemClock()),
      options_(std::move(options)),
      ctx(base::Context::Background()) {
  auto [c, cancel_fn] = base::WithCancel(base::Context::Background());
  ctx = c;
  cancel = cancel_fn;
  std::string cwd = platform::WorkingDir().value_or("/");
  cwd_ = cwd;
  for (const auto& dir : options_.excluded_dirs) {
    if (base::TrimSpace(dir).empty()) continue;
    excluded_.push_back(base::ToLower(AbsGuardPath(dir, cwd_)));
  }
  for (const auto& dir : dirs) {
    if (base::TrimSpace(dir).empty()) continue;
    guarded_.push_back(base::ToLower(AbsGuardPath(dir, cwd_)));
  }
}

Monitor::~Monitor() { Stop(); }

std::unique_ptr<Monitor> New(std::vector<std::string> dirs, RuleConfig rules, Options options) {
  return std::make_unique<Monitor>(std::move(dirs), rules, std::move(options));
}

void Monitor::SetWhitelist(const std::vector<std::string>& rules_in) {
  std::lock_guard lock(mu);
  whitelist = rules_in;
}

void Monitor::SetOnThreat(OnThreatFunc fn) {
  std::lock_guard lock(mu);
  onThreat = std::move(fn);
}

bool Monitor::excluded(std::string_view path) const {
  if (excluded_.empty()) return false;
  std::string p = base::ToLower(AbsGuardPath(path, cwd_));
  for (const auto& dir : excluded_) {
    if (!Within(dir, p)) continue;
    // The exclusions keep the program's own folders out of a guarded tree; a guarded folder
    // that itself lies in one of them (a source on a local target's drive) is watched all the
    // same, down to any exclusion inside it.
    const bool guarded_within = std::any_of(guarded_.begin(), guarded_.end(), [&](const auto& g) {
      return Within(dir, g) && Within(g, p);
    });
    if (!guarded_within) return true;
  }
  return false;
}

void Monitor::Start() {
  {
    std::lock_guard lock(mu);
    if (running || stopped_) return;
    running = true;
  }
  auto created = options_.new_watcher ? options_.new_watcher() : platform::NewChangeWatcher();
  if (!created) {
    logger::Error("[GUARD] 创建文件监听器失败: %v", created.error());
  } else {
    {
      std::lock_guard lock(mu);
      watcher = std::move(*created);
    }
    for (const auto& dir : dirs) watchTree(dir);
    event_task_ = std::jthread([this] { eventLoop(); });
    logger::Info("[GUARD] 实时文件监听已启动");
  }
  for (int i = 0; i < kWorkers; ++i) wg.emplace_back([this] { checkWorker(); });
  cycle_task_ = std::jthread([this] { cycleLoop(); });
  logger::Info("勒索软件监控已启动: %d 个目录", dirs.size());
}

void Monitor::Stop() {
  {
    std::lock_guard lock(mu);
    if (!running) {
      stopped_ = true;
      return;
    }
  }
  cancel();
  {
    std::lock_guard lock(queue_mu_);
    queue_closed_ = true;
  }
  queue_cv_.notify_all();
  {
    std::lock_guard lock(mu);
    if (watcher) watcher->Close();
  }
  for (auto& t : wg) {
    if (t.joinable()) t.join();
  }
  wg.clear();
  if (event_task_.joinable()) event_task_.join();
  if (cycle_task_.joinable()) cycle_task_.join();
  {
    std::lock_guard lock(mu);
    watcher.reset();
    running = false;
    stopped_ = true;
  }
  logger::Info("勒索软件监控已停止");
}

std::vector<Alert> Monitor::GetAlerts() const {
  std::lock_guard lock(mu);
  return {alerts.begin(), alerts.end()};
}

std::string Monitor::GetStatus() const {
  std::lock_guard lock(mu);
  if (!running) return "stopped";
  base::Time now = clock_.Now();
  for (const auto& a : alerts) {
    if (a.Level == kLevelCritical && now.Sub(a.Time) < kThreatStatusAge) return "threat";
  }
  return "safe";
}

// Watches root and every directory below it that is neither skipped nor excluded. The root
// itself is always watched unless excluded.
void Monitor::watchTree(const std::string& root_in) {
  std::string root = TrimTrailingSeparators(root_in);
  if (excluded(root)) return;
  platform::ChangeWatcher* w = watcher.get();  // set before any caller runs
  auto add = [&](const std::string& dir) {
    auto err = w->Add(dir);
    // A full watch table is reported once on the error channel, not for every directory.
    if (err && !base::Is(err, platform::ErrWatchLimit)) {
      logger::Warn("[GUARD] 无法监听目录 %s: %v", dir, err);
    }
  };
  auto info = platform::Stat(root);
  if (!info || !info->IsDir()) {
    add(root);  // reports why it cannot be watched
    return;
  }
  add(root);
  auto enter = [&](const std::string& dir) {
    if (isGuardSkippedPath(dir) || excluded(dir)) return false;
    add(dir);
    return true;
  };
  WalkDirs(root, enter);
}

void Monitor::eventLoop() {
  std::vector<platform::Change> changes;
  std::vector<base::Error> errors;
  while (watcher->Next(ctx, changes, errors)) {
    for (const auto& err : errors) logger::Error("[GUARD] 文件监听错误: %v", err);
    for (const auto& change : changes) handleChange(change);
    changes.clear();
    errors.clear();
  }
}

void Monitor::handleChange(const platform::Change& change) {
  std::string_view op;
  if (change.kinds & platform::kChangeRemove) {
    op = kOpDelete;
  } else if (change.kinds & platform::kChangeRename) {
    op = kOpRename;
  } else if (change.kinds & platform::kChangeWrite) {
    op = kOpWrite;
  } else if (change.kinds & platform::kChangeCreate) {
    op = kOpCreate;
  } else {
    return;
  }
  const std::string& path = change.path;
  if (isGuardSkippedPath(path) || excluded(path)) return;
  if (op == kOpCreate) {
    // A new directory, or a tree moved in, is watched with everything below it.
    auto info = platform::Lstat(path);
    if (info && info->IsDir()) watchTree(path);
  }
  recordEvent(path, op);
  if (op == kOpWrite || op == kOpCreate) enqueueImmediateCheck(path);
}

void Monitor::recordEvent(const std::string& path, std::string_view op) {
  std::lock_guard lock(mu);
  events.push_back(Event{path, std::string(op), clock_.Now()});
  if (events.size() > kMaxEvents) events.pop_front();
}

void Monitor::enqueueImmediateCheck(const std::string& path) {
  {
    std::lock_guard lock(queue_mu_);
    if (queue_closed_ || immediateChecks.size() >= kQueueCapacity) return;  // the scan sees it
    immediateChecks.push_back(path);
  }
  queue_cv_.notify_one();
}

void Monitor::checkWorker() {
  for (;;) {
    std::string path;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [&] { return queue_closed_ || !immediateChecks.empty(); });
      if (queue_closed_) return;
      path = std::move(immediateChecks.front());
      immediateChecks.pop_front();
    }
    checkFileImmediate(path);
  }
}

HeaderFinding Monitor::checkHeader(const std::string& path) const {
  if (!rules.CheckFileHeader) return {};
  return inspectHeader(path);
}

void Monitor::checkFileImmediate(const std::string& path) {
  if (isGuardSkippedPath(path) || excluded(path)) return;
  if (options_.settle_wait.count() > 0 && ctx.WaitFor(options_.settle_wait)) return;
  auto info = platform::Stat(path);
  if (!info || info->IsDir()) return;

  std::lock_guard lock(mu);
  std::string ext = extensionOf(path);
  if (isRansomwareExt(ext)) {
    raiseAlertFor(path, kLevelCritical,
                  fmt::format("实时检测: 勒索软件扩展名文件被创建: {}", path));
    return;
  }
  if (isMacMetadataPath(path) || whitelisted(whitelist, path) || info->size == 0) return;
  if (isUnknownExt(path)) {
    raiseAlertFor(path, kLevelNotice,
                  fmt::format("实时检测: 不常见的文件扩展名 ({}): {}", ext, path));
  }
  if (!isInspectedExt(ext)) return;
  HeaderFinding header = checkHeader(path);
  if (header.result == HeaderResult::kKnownMismatch) {
    raiseAlertFor(path, kLevelNotice,
                  fmt::format("实时检测: 文件扩展名与实际格式不一致 ({} 实为 {}): {}", ext,
                              header.detected, path));
  } else if (header.result == HeaderResult::kUnknownMismatch) {
    raiseAlertFor(path, kLevelCritical, fmt::format("实时检测: 数据库文件头异常: {}", path));
    return;
  }
  if (!checkEntropy(path)) {
    raiseAlertFor(path, kLevelCritical, fmt::format("实时检测: 文件熵值异常 (疑似加密): {}", path));
  }
}

void Monitor::cycleLoop() {
  while (!ctx.WaitFor(options_.cycle_interval)) runCycle();
}

void Monitor::runCycle() {
  analyzeEvents();
  scanFiles();
}

void Monitor::analyzeEvents() {
  std::lock_guard lock(mu);
  base::Time cutoff = clock_.Now() - options_.event_window;
  std::erase_if(events, [&](const Event& e) { return !e.Time.After(cutoff); });
  int writes = 0, deletes = 0, renames = 0;
  for (const auto& e : events) {
    if (e.Operation == kOpWrite || e.Operation == kOpCreate) {
      ++writes;
    } else if (e.Operation == kOpDelete) {
      ++deletes;
    } else if (e.Operation == kOpRename) {
      ++renames;
    }
  }
  if (rules.DeleteThreshold > 0 && deletes >= rules.DeleteThreshold) {
    raiseAlert(kLevelCritical,
               fmt::format("大量删除操作 ({} 次/分钟)，可能为勒索软件行为", deletes));
  }
  if (rules.RenameThreshold > 0 && renames >= rules.RenameThreshold) {
    raiseAlert(kLevelCritical,
               fmt::format("大量重命名操作 ({} 次/分钟)，可能为勒索软件行为", renames));
  }
  int write_threshold =
      rules.WriteStormThreshold > 0 ? rules.WriteStormThreshold : rules.WriteStormMulitply;
  if (write_threshold > 0 && writes >= write_threshold) {
    raiseAlert(kLevelCritical,
               fmt::format("大量写入操作 ({} 次/分钟)，可能为异常加密或覆盖行为", writes));
  }
  if (rules.ExtChange) {
    for (const auto& e : events) {
      if (isRansomwareExt(extensionOf(e.Path))) {
        raiseAlert(kLevelCritical, fmt::format("检测到勒索软件扩展名: {}", e.Path));
      }
    }
  }
}

void Monitor::scanFiles() {
  std::lock_guard lock(mu);
  const std::vector<std::string> rules_copy = whitelist;
  struct Tally {
    int critical = 0;
    std::string firstCritical;
    dirNotices notices;
  };
  for (const auto& guarded : dirs) {
    std::string root = TrimTrailingSeparators(guarded);
    if (excluded(root)) continue;
    std::vector<std::string> order;  // directories in the order their files were met
    std::unordered_map<std::string, Tally> tallies;
    auto tally = [&](const std::string& dir) -> Tally& {
      auto [it, inserted] = tallies.try_emplace(dir);
      if (inserted) order.push_back(dir);
      return it->second;
    };
    auto countCritical = [&](const std::string& dir, const std::string& path) {
      Tally& t = tally(dir);
      if (t.critical++ == 0) t.firstCritical = path;
    };
    auto enter = [&](const std::string& dir) { return !isGuardSkippedPath(dir) && !excluded(dir); };
    auto file = [&](const std::string& dir, const std::string& path,
                    const platform::FileInfo& info) {
      if (isGuardSkippedPath(path) || excluded(path)) return;
      std::string ext = extensionOf(path);
      if (isRansomwareExt(ext)) {
        raiseAlertFor(path, kLevelCritical, fmt::format("检测到勒索软件扩展名: {}", path));
        countCritical(dir, path);
        return;
      }
      if (isMacMetadataPath(path) || whitelisted(rules_copy, path) || info.size == 0) return;
      // Only regular files are opened; links and special files are judged by name alone.
      if (!info.IsRegular()) return;
      if (isUnknownExt(path)) {
        Tally& t = tally(dir);
        if (t.notices.unknown++ == 0) t.notices.unknownSample = path;
      }
      HeaderFinding header = checkHeader(path);
      if (header.result == HeaderResult::kKnownMismatch) {
        Tally& t = tally(dir);
        if (t.notices.mismatch++ == 0) {
          t.notices.mismatchSample = fmt::format("{} 实为 {}: {}", ext, header.detected, path);
        }
      } else if (header.result == HeaderResult::kUnknownMismatch) {
        raiseAlertFor(path, kLevelCritical, fmt::format("文件头异常 (可能被加密): {}", path));
        countCritical(dir, path);
        return;
      }
      if (!checkEntropy(path)) {
        raiseAlertFor(path, kLevelCritical, fmt::format("文件熵值异常 (疑似被加密): {}", path));
        countCritical(dir, path);
      }
    };
    WalkTree(root, enter, file);
    for (const auto& dir : order) {
      const Tally& t = tallies[dir];
      if (t.critical > 2) {
        raiseAlert(kLevelCritical,
                   fmt::format("目录内发现 {} 个文件异常（疑似批量加密）: {}，例如 {}", t.critical,
                               dir, t.firstCritical));
      }
    }
    for (const auto& dir : order) {
      const Tally& t = tallies[dir];
      raiseAggregatedNotice(dir, kLabelMismatch, t.notices.mismatch, t.notices.mismatchSample);
      raiseAggregatedNotice(dir, kLabelUnknown, t.notices.unknown, t.notices.unknownSample);
    }
  }
}

bool Monitor::seenRecently(const std::string& key) {
  base::Time now = clock_.Now();
  auto it = seenAlerts.find(key);
  if (it != seenAlerts.end() && now.Sub(it->second) < kDedupWindow) return true;
  seenAlerts[key] = now;
  if (seenAlerts.size() > kMaxSeenAlerts) pruneSeenAlerts();
  return false;
}

void Monitor::pruneSeenAlerts() {
  base::Time now = clock_.Now();
  std::erase_if(seenAlerts, [&](const auto& kv) { return now.Sub(kv.second) >= kDedupWindow; });
}

void Monitor::appendAlert(std::string_view level, const std::string& message) {
  alerts.push_back(Alert{std::string(level), message, clock_.Now()});
  while (alerts.size() > kMaxAlerts) alerts.pop_front();
  if (level == kLevelCritical) {
    logger::Error("[GUARD] [%s] %s", level, message);
  } else {
    logger::Info("[GUARD] [%s] %s", level, message);
  }
}

void Monitor::raiseAlertWith(const std::string& path, std::string_view level, std::string message,
                             bool trigger) {
  if (!path.empty()) {
    std::string key =
        base::ToLower(level) + "|" + cleanGuardPath(path) + "|" + alertReason(message);
    if (seenRecently(key)) return;
  }
  appendAlert(level, message);
  if (!trigger || !onThreat || level != kLevelCritical) return;
  base::Time now = clock_.Now();
  if (now.Sub(lastBackup) <= kThreatInterval) return;
  lastBackup = now;
  onThreat(alerts.back());
}

void Monitor::raiseAggregatedNotice(const std::string& dir, std::string_view label, int count,
                                    const std::string& sample) {
  if (count <= 0) return;
  std::string key = "notice|" + std::string(label) + "|" + base::ToLower(cleanGuardPath(dir));
  if (seenRecently(key)) return;
  appendAlert(kLevelNotice, fmt::format("{}：{} 个文件（例如 {}）", label, count, sample));
}

}  // namespace brennix::guard
