/*
 * Turns engine results into run records and keeps them as a JSON list under the data directory.
 * RecordBackupRun builds a record, takes the file's lock, reads the stored list, puts the record
 * in front, cuts the tail and writes the list back. The read side goes through loadBackupRuns,
 * which ListBackupRuns cuts to a count and recentBackupRuns filters by age. History is kept on a
 * best-effort basis: failures end in a debug line or an empty list and do not reach the caller.
 * The rest converts the health types to JSON and maps scores, statuses and ages to display text.
 */
#include "internal/app/run_history.h"

#include <algorithm>
#include <chrono>
#include <shared_mutex>

#include "internal/app/app.h"
#include "internal/app/audit_log.h"
#include "internal/app/state_file.h"
#include "internal/base/json_fields.h"
#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/platform/files.h"

namespace brennix::app {

using base::Error;
using nlohmann::ordered_json;

namespace {

constexpr platform::FileMode kRunHistoryFileMode = 0640;

// Each call builds a new StateFile, so threads of one process share only mu; the reading and the
// recording path must both pass run_history_mu_.
StateFile RunHistoryFile(const std::string& path, std::mutex& mu, const base::Clock* clock) {
  StateFileOptions options;
  options.parse_log_format = "备份执行历史解析失败: %v";
  options.parse_log_level = logger::Level::kDebug;
  options.clock = clock;
  return StateFile(path, kRunHistoryFileMode, mu, options);
}

// The stored list under the file's locks; a missing or set-aside file is an empty list.
base::Result<std::vector<BackupRunRecord>> LoadRunsLocked(const StateFile& file,
                                                          const StateLock& held) {
  std::vector<BackupRunRecord> runs;
  // The decoder appends as it goes, so a list whose third entry is bad leaves two records in runs.
  // The clear below drops them when no usable file was found.
  auto found =
      file.Read(held, [&](const std::string& data) { return DecodeBackupRuns(data, runs); });
  if (!found) return base::Fail(found.error());
  if (!*found) runs.clear();
  return runs;
}

}  // namespace

// The keys must match those DecodeBackupRuns reads. ordered_json keeps insertion order, so the
// order of these lines is the order in the file.
ordered_json ToJSON(const BackupRunRecord& r) {
  ordered_json j = ordered_json::object();
  j["time"] = r.Time;
  j["sourceName"] = r.SourceName;
  j["backupType"] = r.BackupType;
  j["status"] = r.Status;
  j["trigger"] = r.Trigger;
  j["fileCopies"] = r.FileCopies;
  j["totalBytes"] = r.TotalBytes;
  j["skippedFiles"] = r.SkippedFiles;
  // Left out when empty, as is error below; decoding then leaves the field at its empty default.
  if (!r.StorageTypes.empty()) j["storageTypes"] = r.StorageTypes;
  if (!r.Error.empty()) j["error"] = r.Error;
  j["durationMs"] = r.DurationMs;
  return j;
}

ordered_json ToJSON(const HealthFactor& f) {
  ordered_json j = ordered_json::object();
  j["name"] = f.Name;
  j["score"] = f.Score;
  j["max"] = f.Max;
  j["status"] = f.Status;
  j["detail"] = f.Detail;
  if (!f.Advice.empty()) j["advice"] = f.Advice;
  return j;
}

ordered_json ToJSON(const HealthOverview& o) {
  ordered_json factors = ordered_json::array();
  for (const auto& f : o.Factors) factors.push_back(ToJSON(f));
  ordered_json j = ordered_json::object();
  j["score"] = o.Score;
  j["grade"] = o.Grade;
  j["summary"] = o.Summary;
  j["factors"] = std::move(factors);
  // An empty risk list becomes null, whereas an empty factors list stays [].
  j["risks"] = o.Risks.empty() ? ordered_json(nullptr) : ordered_json(o.Risks);
  j["backupTotal"] = o.BackupTotal;
  j["backupSucceeded"] = o.BackupSucceeded;
  j["successRate"] = o.SuccessRate;
  j["totalSize"] = o.TotalSize;
  j["lastBackupAt"] = o.LastBackupAt;
  j["generatedAt"] = o.GeneratedAt;
  return j;
}

ordered_json ToJSON(const HealthReport& r) {
  return ordered_json{{"period", r.Period},           {"title", r.Title}, {"content", r.Content},
                      {"generatedAt", r.GeneratedAt}, {"score", r.Score}, {"grade", r.Grade}};
}

BackupRunRecord NewBackupRunRecord(const backup::BackupResult& result, const std::string& trigger,
                                   base::Time now) {
  BackupRunRecord r;
  r.Time = now.FormatRFC3339();
  r.SourceName = result.SourceName;
  r.BackupType = result.Type;
  r.Status = result.Status;
  r.Trigger = trigger;
  r.FileCopies = static_cast<int>(result.Files.size());
  r.TotalBytes = result.TotalBytes;
  r.SkippedFiles = result.SkippedFiles;
  for (const auto& s : result.StorageResults) {
    // Several results may share a type: "cos", "", "cos", "s3" gives cos, s3, in order of first
    // appearance.
    if (s.StorageType.empty()) continue;
    if (std::find(r.StorageTypes.begin(), r.StorageTypes.end(), s.StorageType) ==
        r.StorageTypes.end()) {
      r.StorageTypes.push_back(s.StorageType);
    }
  }
  r.Error = truncateAuditField(result.Error, kBackupRunErrorLimit);
  // Unless both times are set the duration stays 0. The cast drops part milliseconds, so 2500.999
  // ms is stored as 2500.
  if (!result.StartedAt.IsZero() && !result.CompletedAt.IsZero()) {
    r.DurationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(result.CompletedAt - result.StartedAt)
            .count();
  }
  return r;
}

// Accepts the whole list or fails: one entry of the wrong shape rejects the file, while null
// entries are skipped and a bare null counts as an empty list. On an error out may hold the
// entries before the bad one, so callers must not use it.
Error DecodeBackupRuns(const std::string& data, std::vector<BackupRunRecord>& out) {
  auto parsed = base::ParseJson(data);
  if (!parsed) return base::Wrap("not valid JSON", parsed.error());
  const nlohmann::json& j = *parsed;
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) return Error::New("not a list of backup runs");
  for (const auto& item : j) {
    if (item.is_null()) continue;
    if (auto err = base::JsonExpectObject(item, "BackupRunRecord"); err) return err;
    BackupRunRecord r;
    Error err;
    // The field reader reports into err, which is checked once after the last field.
    base::JsonFields f(item, "BackupRunRecord", &err);
    f.Text("time", r.Time);
    f.Text("sourceName", r.SourceName);
    f.Text("backupType", r.BackupType);
    f.Text("status", r.Status);
    f.Text("trigger", r.Trigger);
    f.Integer("fileCopies", r.FileCopies);
    f.Integer("totalBytes", r.TotalBytes);
    f.Integer("skippedFiles", r.SkippedFiles);
    if (const nlohmann::json* types = f.Find("storageTypes")) {
      if (!types->is_array()) return base::JsonTypeError(*types, "storageTypes", "[]string");
      for (const auto& t : *types) {
        if (!t.is_string()) return base::JsonTypeError(t, "storageTypes", "string");
        r.StorageTypes.push_back(t.get<std::string>());
      }
    }
    f.Text("error", r.Error);
    f.Integer("durationMs", r.DurationMs);
    if (err) return err;
    out.push_back(std::move(r));
  }
  return {};
}

// ---- The App's run history ----------------------------------------------------------------------

std::string App::backupRunHistoryPath() const {
  // A blank data directory gives an empty path, which both callers take to mean that no history is
  // kept.
  const std::string dir = base::TrimSpace(currentDataDir());
  if (dir.empty()) return "";
  return platform::JoinPath(dir, "backup-runs.json");
}

void App::RecordBackupRun(const backup::BackupResult* result, const std::string& trigger) {
  if (result == nullptr) return;
  // The time is taken before the lock is held, so two processes finishing together are stored in
  // the order they got the lock, which may differ from the order of their times.
  const BackupRunRecord record = NewBackupRunRecord(*result, trigger, trustedNow().Local());
  const std::string path = backupRunHistoryPath();
  if (path.empty()) return;
  StateFile file = RunHistoryFile(path, run_history_mu_, &localClock());
  // held lives to the end of the function and so covers both the read and the write. Releasing it
  // in between would let another process's record be overwritten.
  auto held = file.Lock();
  if (!held) {
    logger::Debug("保存备份执行历史失败: %v", held.error());
    return;
  }
  auto runs = LoadRunsLocked(file, *held);
  // A file that exists but cannot be read is left as it is rather than replaced.
  if (!runs) {
    logger::Debug("保存备份执行历史失败: %v", runs.error());
    return;
  }
  // Inserting in front keeps the newest first, so cutting the tail drops the oldest: 501 entries
  // become 500.
  runs->insert(runs->begin(), record);
  if (runs->size() > kMaxBackupRuns) runs->resize(kMaxBackupRuns);
  ordered_json list = ordered_json::array();
  for (const auto& r : *runs) list.push_back(ToJSON(r));
  if (auto err = file.Write(EncodeStateJSON(list)); err) {
    logger::Debug("保存备份执行历史失败: %v", err);
  }
}

std::vector<BackupRunRecord> App::loadBackupRuns() {
  const std::string path = backupRunHistoryPath();
  if (path.empty()) return {};
  StateFile file = RunHistoryFile(path, run_history_mu_, &localClock());
  auto held = file.Lock();
  if (!held) return {};
  auto runs = LoadRunsLocked(file, *held);
  return runs ? std::move(*runs) : std::vector<BackupRunRecord>{};
}

std::vector<BackupRunRecord> App::ListBackupRuns(int limit) {
  // An out-of-range limit falls back to the default instead of being clamped: 501 gives 100
  // entries, not 500.
  if (limit < 1 || limit > static_cast<int>(kMaxBackupRuns)) limit = kBackupRunListDefault;
  std::vector<BackupRunRecord> runs = loadBackupRuns();
  if (runs.size() > static_cast<size_t>(limit)) runs.resize(limit);
  return runs;
}

std::vector<BackupRunRecord> App::recentBackupRuns(base::Duration window) {
  const base::Time since = trustedNow() - window;
  std::vector<BackupRunRecord> out;
  for (auto& r : ListBackupRuns(static_cast<int>(kMaxBackupRuns))) {
    auto t = base::ParseRFC3339(r.Time);
    // Entries with an unreadable time are skipped, and one exactly at the window's start is kept.
    // The loop does not stop at the first old entry, so it does not rely on the times being
    // sorted.
    if (!t || *t < since) continue;
    out.push_back(std::move(r));
  }
  return out;
}

// ---- Labels -------------------------------------------------------------------------------------

std::string humanizeAge(base::Duration age) {
  using std::chrono::duration_cast;
  // Negative ages, from a time ahead of the clock, also end up here.
  if (age < std::chrono::minutes(1)) return "刚刚";
  if (age < std::chrono::hours(1)) {
    return std::to_string(duration_cast<std::chrono::minutes>(age).count()) + " 分钟前";
  }
  const int64_t hours = duration_cast<std::chrono::hours>(age).count();
  // Days start at 48 hours and are rounded down: 47 hours stays in hours, 71 hours gives 2 days.
  if (hours >= 48) return std::to_string(hours / 24) + " 天前";
  return std::to_string(hours) + " 小时前";
}

// Each bound belongs to the better grade: 90 is 优秀, 89 is 良好, and whatever is below 60 is 高风险.
std::pair<std::string, std::string> healthGrade(int score) {
  if (score >= 90) return {"优秀", "数据保护状态良好，请保持当前备份与演练节奏。"};
  if (score >= 75) return {"良好", "整体可用，但仍有需要关注的评分项。"};
  if (score >= 60) return {"需关注", "存在明显风险项，建议尽快按建议处理。"};
  return {"高风险", "数据保护不可靠，请优先处理风险项。"};
}

std::string healthStatusLabel(std::string_view status) {
  if (status == "ok") return "正常";
  if (status == "warning") return "需关注";
  if (status == "risk") return "风险";
  // An unknown status is shown as it is.
  return std::string(status);
}

std::string RestoreDrillStatusLabel(std::string_view status) {
  if (status == "failed") return "未通过";
  if (status == "skipped") return "已跳过";
  // Every status other than the two above, an empty one included, gets this label.
  return "通过";
}

}  // namespace brennix::app
