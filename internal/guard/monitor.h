// The ransomware guard: watches the protected directories and raises alerts when it sees what
// ransomware leaves behind (bursts of deletions, renames or writes, ransomware suffixes, files
// whose leading bytes do not fit their extension, content that looks encrypted, random-looking
// extensions). Critical findings about recent changes and about whole directories call the
// threat callback (at most once every five minutes), with which the backend pauses backups;
// findings about single files are only recorded.
//
// Two paths feed it: change notifications with four check workers that look at each written
// or created file, and a cycle (every 30 seconds) that analyses the last minute of changes and
// then scans every guarded tree.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/guard/checks.h"
#include "internal/platform/watcher.h"

namespace brennix::guard {

struct RuleConfig {
  int RenameThreshold = 0;  // renames a minute
  bool ExtChange = false;   // look for ransomware suffixes among recorded changes
  int WriteStormMulitply = 0;
  int WriteStormThreshold = 0;  // writes and creations a minute
  bool CheckFileHeader = false;
  int DeleteThreshold = 0;  // deletions a minute
};

inline constexpr std::string_view kLevelNotice = "notice";
inline constexpr std::string_view kLevelCritical = "critical";

struct Alert {
  std::string Level;  // "notice" or "critical"
  std::string Message;
  base::Time Time;
};
void to_json(nlohmann::json& j, const Alert& a);

struct Event {
  std::string Path;
  std::string Operation;  // "write", "create", "delete" or "rename"
  base::Time Time;
};

using OnThreatFunc = std::function<void(const Alert&)>;

using WatcherFactory = std::function<base::Result<std::unique_ptr<platform::ChangeWatcher>>()>;

// Settings beyond the directories and rules.
struct Options {
  const base::Clock* clock = nullptr;                           // the system clock when null
  base::Duration settle_wait = std::chrono::milliseconds(500);  // before a real-time check
  base::Duration cycle_interval = std::chrono::seconds(30);
  base::Duration event_window = std::chrono::seconds(60);
  // Directories of the program's own files (cache, data, local targets): never watched,
  // scanned or alerted on.
  std::vector<std::string> excluded_dirs;
  WatcherFactory new_watcher;  // the platform's watcher when empty
};

// Tallies of one directory during one scan.
struct dirNotices {
  int mismatch = 0;
  std::string mismatchSample;
  int unknown = 0;
  std::string unknownSample;
};

class Monitor {
 public:
  static constexpr size_t kMaxAlerts = 100;
  static constexpr size_t kQueueCapacity = 512;
  static constexpr int kWorkers = 4;
  static constexpr size_t kMaxSeenAlerts = 4096;
  // Held changes are bounded between cycles too: a flood keeps the newest, which still count
  // far beyond any burst threshold.
  static constexpr size_t kMaxEvents = 65536;
  static constexpr base::Duration kDedupWindow = std::chrono::minutes(30);
  static constexpr base::Duration kThreatInterval = std::chrono::minutes(5);
  static constexpr base::Duration kThreatStatusAge = std::chrono::minutes(5);

  Monitor(std::vector<std::string> dirs, RuleConfig rules, Options options = {});
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void SetWhitelist(const std::vector<std::string>& rules);
  // Set before Start; the callback runs with the monitor's lock held and must not call back.
  void SetOnThreat(OnThreatFunc fn);
  // Starts watching, the check workers and the cycle; nothing when already running.
  void Start();
  // Stops and joins every task. A stopped monitor is not started again.
  void Stop();
  std::vector<Alert> GetAlerts() const;
  // "stopped", "threat" (a critical alert younger than five minutes) or "safe".
  std::string GetStatus() const;

 private:
  friend class MonitorPeer;  // tests drive the cycle and look at the events

  void eventLoop();
  void handleChange(const platform::Change& change);
  void watchTree(const std::string& root);
  void recordEvent(const std::string& path, std::string_view op);
  void enqueueImmediateCheck(const std::string& path);
  void checkWorker();
  void checkFileImmediate(const std::string& path);
  void cycleLoop();
  void runCycle();
  void analyzeEvents();
  void scanFiles();
  HeaderFinding checkHeader(const std::string& path) const;
  bool excluded(std::string_view path) const;

  void raiseAlertWith(const std::string& path, std::string_view level, std::string message,
                      bool trigger);
  void raiseAlert(std::string_view level, std::string message) {
    raiseAlertWith("", level, std::move(message), true);
  }
  void raiseAlertFor(const std::string& path, std::string_view level, std::string message) {
    raiseAlertWith(path, level, std::move(message), false);
  }
  void raiseAggregatedNotice(const std::string& dir, std::string_view label, int count,
                             const std::string& sample);
  bool seenRecently(const std::string& key);
  void appendAlert(std::string_view level, const std::string& message);
  void pruneSeenAlerts();

  // Fixed at construction.
  const std::vector<std::string> dirs;
  const RuleConfig rules;
  const base::Clock& clock_;
  const Options options_;
  std::string cwd_;                    // relative paths are taken from here
  std::vector<std::string> excluded_;  // absolute, cleaned and lower-cased
  std::vector<std::string> guarded_;   // dirs in the same form

  mutable std::mutex mu;  // guards everything below
  std::deque<Event> events;
  std::deque<Alert> alerts;
  base::Context ctx;
  base::CancelFunc cancel;
  bool running = false;
  bool stopped_ = false;
  std::unique_ptr<platform::ChangeWatcher> watcher;
  OnThreatFunc onThreat;
  base::Time lastBackup;
  std::vector<std::string> whitelist;
  std::map<std::string, base::Time> seenAlerts;

  // The real-time queue has its own lock: the event task must never wait for a scan.
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::string> immediateChecks;
  bool queue_closed_ = false;

  std::vector<std::jthread> wg;  // the check workers
  std::jthread event_task_;
  std::jthread cycle_task_;
};

std::unique_ptr<Monitor> New(std::vector<std::string> dirs, RuleConfig rules, Options options = {});

// Exception rules: ".ext" matches that extension (or a dotfile of that name); anything else
// matches that path and everything below it. Case-insensitive.
bool whitelisted(const std::vector<std::string>& rules, std::string_view path);

// The kind of finding in an alert message, without its path.
std::string alertReason(std::string_view message);

// A path with "\" and "/" both as separators, "." and ".." resolved, written with "/".
std::string cleanGuardPath(std::string_view path);

}  // namespace brennix::guard
