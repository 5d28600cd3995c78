// The alert centre: the problems the backend has met, kept in alert-center.json under the data
// directory, newest first. A repeat of an alert (same title and source) within six hours is folded
// into the stored entry; the file keeps the newest 300 entries. The desktop process and the
// service both raise alerts, so every change holds the file's cross-process lock from the read to
// the write.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/state_file.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace brennix::app {

struct ClientAlert {
  std::string ID;
  std::string Time;
  std::string Severity;
  std::string Category;
  std::string Title;
  std::string Message;
  std::string Source;
  bool Acknowledged = false;
  int64_t Occurrences = 0;
  std::string LastSeenAt;
};

struct AlertCenterSummary {
  int64_t Total = 0;
  int64_t Unacknowledged = 0;
  int64_t Critical = 0;
  int64_t Warning = 0;
  int64_t Info = 0;
  std::vector<ClientAlert> Alerts;
  std::string TopIssue;
};

inline constexpr size_t kMaxStoredAlerts = 300;
inline constexpr base::Duration kAlertFoldWindow = std::chrono::hours(6);
inline constexpr platform::FileMode kAlertFileMode = 0640;

nlohmann::ordered_json ToJSON(const ClientAlert& alert);
nlohmann::ordered_json ToJSON(const AlertCenterSummary& summary);

// "warning" and "critical" (any case, blanks around) stay; everything else is "info".
std::string normalizeAlertSeverity(std::string_view severity);

// The one line of the alert overview that says what to look at first.
std::string topAlertIssue(const std::vector<ClientAlert>& alerts);

// The alert-centre file of one data directory. mu is the process-wide lock of the file.
class AlertStore {
 public:
  AlertStore(std::string_view data_dir, std::mutex& mu, StateFileOptions options = {});

  // "alert-center.json" in the data directory; empty when no data directory is configured.
  const std::string& alertCenterPath() const { return path_; }

  // Files an alert raised at the trusted instant now, or folds it into a recent equal one, and
  // gives the entry as stored. Never fails: a failed save is logged.
  ClientAlert Raise(base::Time now, std::string_view severity, std::string_view category,
                    std::string_view title, std::string_view message, std::string_view source);
  std::vector<ClientAlert> List(std::string_view severity_filter, int limit);
  base::Error Acknowledge(std::string_view id);
  base::Error AcknowledgeAll();
  AlertCenterSummary Summary(int limit);
  int64_t UnacknowledgedCount();

  // The whole stored list; empty when there is none or it cannot be read.
  std::vector<ClientAlert> loadAlerts();
  // Writes the whole list (null when empty).
  base::Error saveAlerts(const std::vector<ClientAlert>& alerts);

 private:
  // Loads the list under the file's locks for a read-modify-write.
  base::Result<std::vector<ClientAlert>> LoadLocked(const StateLock& held);
  // Runs change on the stored list under the locks and saves what it leaves.
  template <typename Change>
  base::Error Modify(Change&& change);

  std::string path_;
  StateFile file_;
};

}  // namespace brennix::app
