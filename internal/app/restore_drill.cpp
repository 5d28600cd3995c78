/*
 * Runs light restore drills over the configured storages, keeps their results in a JSON history
 * file, and builds the summary, the alert and the exported report from them. Manual and scheduled
 * runs share one path, which samples the storages, settles an overall status, then records
 * history, operation and alert in that order. The history is held newest first, and the summary
 * relies on this to find the last run. One mutex keeps drills from overlapping and another guards
 * the history file, so reading the history need not wait for a running drill.
 */
#include "internal/app/restore_drill.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <shared_mutex>

#include "internal/app/app.h"
#include "internal/app/state_file.h"
#include "internal/backup/drill.h"
#include "internal/backup/scheduler.h"
#include "internal/base/json_fields.h"
#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/base/version.h"
#include "internal/logger/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/host.h"

namespace brennix::app {

using base::Error;
using base::Result;
using nlohmann::ordered_json;

namespace {

constexpr platform::FileMode kDrillHistoryFileMode = 0640;
constexpr platform::FileMode kDrillReportMode = 0600;
// One budget for the whole run, shared by all storages rather than granted to each.
constexpr auto kLightDrillTimeout = std::chrono::minutes(30);
constexpr const char* kNoStorageError = "尚未配置存储目标，无法执行恢复演练";
constexpr const char* kBadScheduleError =
    "恢复演练计划格式不正确，请使用“分 时 日 月 周”格式，例如 0 3 * * 1";

// A new StateFile is built for each access, so the mutex has to come from the caller: passing the
// same one every time is what makes separate accesses exclude each other.
StateFile DrillHistoryFile(const std::string& path, std::mutex& mu, const base::Clock* clock) {
  StateFileOptions options;
  options.parse_log_format = "恢复演练历史文件解析失败: %v";
  options.parse_log_level = logger::Level::kDebug;
  options.clock = clock;
  return StateFile(path, kDrillHistoryFileMode, mu, options);
}

// The StateLock parameter makes the caller hold the lock already, which lets an append read and
// write back under a single hold. A file that is not found gives an empty list, whereas a failed
// read or decode gives an error.
Result<std::vector<RestoreDrillEntry>> LoadDrillsLocked(const StateFile& file,
                                                        const StateLock& held) {
  std::vector<RestoreDrillEntry> entries;
  auto found =
      file.Read(held, [&](const std::string& data) { return DecodeDrillHistory(data, entries); });
  if (!found) return base::Fail(found.error());
  if (!*found) entries.clear();
  return entries;
}

Error DecodeSample(const nlohmann::json& item, RestoreDrillSampleEntry& s) {
  if (auto err = base::JsonExpectObject(item, "RestoreDrillSampleEntry"); err) return err;
  Error err;
  base::JsonFields f(item, "RestoreDrillSampleEntry", &err);
  f.Text("key", s.Key);
  f.Integer("size", s.Size);
  f.Text("status", s.Status);
  f.Flag("checksumVerified", s.ChecksumVerified);
  f.Text("error", s.Error);
  return err;
}

// The field reader reports into err, which is returned at the end. A results value of the wrong
// type or a bad sample returns at once instead.
Error DecodeEntry(const nlohmann::json& item, RestoreDrillEntry& e) {
  if (auto err = base::JsonExpectObject(item, "RestoreDrillEntry"); err) return err;
  Error err;
  base::JsonFields f(item, "RestoreDrillEntry", &err);
  f.Text("id", e.ID);
  f.Text("mode", e.Mode);
  f.Text("storageType", e.StorageType);
  f.Text("status", e.Status);
  f.Text("message", e.Message);
  f.Integer("sampleCount", e.SampleCount);
  f.Integer("passedCount", e.PassedCount);
  f.Integer("failedCount", e.FailedCount);
  f.Integer("totalBytes", e.TotalBytes);
  f.Text("startedAt", e.StartedAt);
  f.Text("completedAt", e.CompletedAt);
  f.Text("trigger", e.Trigger);
  if (const nlohmann::json* results = f.Find("results")) {
    if (!results->is_array()) return base::JsonTypeError(*results, "results", "[]sample");
    for (const auto& r : *results) {
      RestoreDrillSampleEntry s;
      // A null sample stays in the list as a default entry, so the positions of the others do not
      // shift. Null drill entries, by contrast, are dropped by DecodeDrillHistory.
      if (!r.is_null()) {
        if (auto e2 = DecodeSample(r, s); e2) return e2;
      }
      e.Results.push_back(std::move(s));
    }
  }
  f.Text("backupVersion", e.BackupVersion);
  return err;
}

// Any trigger other than "manual" is labelled as scheduled, including an empty one from a stored
// entry that lacks the field.
std::string TriggerLabel(const std::string& trigger) {
  return trigger == "manual" ? "手动" : "定时";
}

}  // namespace

ordered_json ToJSON(const RestoreDrillSampleEntry& s) {
  return ordered_json{{"key", s.Key},
                      {"size", s.Size},
                      {"status", s.Status},
                      {"checksumVerified", s.ChecksumVerified},
                      {"error", s.Error}};
}

// The keys must match those read by DecodeEntry, since this output is what the history file
// stores. Results starts as an array, so a drill without samples is written as [] and not null.
ordered_json ToJSON(const RestoreDrillEntry& e) {
  ordered_json results = ordered_json::array();
  for (const auto& s : e.Results) results.push_back(ToJSON(s));
  ordered_json j = ordered_json::object();
  j["id"] = e.ID;
  j["mode"] = e.Mode;
  j["storageType"] = e.StorageType;
  j["status"] = e.Status;
  j["message"] = e.Message;
  j["sampleCount"] = e.SampleCount;
  j["passedCount"] = e.PassedCount;
  j["failedCount"] = e.FailedCount;
  j["totalBytes"] = e.TotalBytes;
  j["startedAt"] = e.StartedAt;
  j["completedAt"] = e.CompletedAt;
  j["trigger"] = e.Trigger;
  j["results"] = std::move(results);
  j["backupVersion"] = e.BackupVersion;
  return j;
}

// The history value starts as null and becomes an array at the first push_back. lastRun is
// likewise null until a drill has been recorded.
ordered_json ToJSON(const RestoreDrillSummary& s) {
  ordered_json history;  // null when there is none
  for (const auto& e : s.History) history.push_back(ToJSON(e));
  ordered_json j = ordered_json::object();
  j["enabled"] = s.Enabled;
  j["schedule"] = s.Schedule;
  j["sampleSize"] = s.SampleSize;
  j["lastRun"] = s.LastRun ? ToJSON(*s.LastRun) : ordered_json(nullptr);
  j["history"] = std::move(history);
  j["recommendedMsg"] = s.RecommendedMsg;
  return j;
}

// A JSON null is accepted as an empty history. The output is cleared only after the text has
// parsed, and one bad entry fails the whole decode, so on error the output may hold the entries
// before it and must not be used.
Error DecodeDrillHistory(const std::string& data, std::vector<RestoreDrillEntry>& out) {
  auto parsed = base::ParseJson(data);
  if (!parsed) return base::Wrap("not valid JSON", parsed.error());
  const nlohmann::json& j = *parsed;
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) return Error::New("not a list of drill entries");
  for (const auto& item : j) {
    if (item.is_null()) continue;
    RestoreDrillEntry e;
    if (auto err = DecodeEntry(item, e); err) return err;
    out.push_back(std::move(e));
  }
  return {};
}

// The cases are tested in order of urgency: drills switched off, never run, failed, skipped, then
// the age of the last pass. LastRun must be set beforehand, as the summary code does.
std::string drillRecommendation(const RestoreDrillSummary& summary, base::Time now) {
  if (!summary.Enabled) {
    return "尚未开设定时恢复演练，建议开启以便定期确认备份真的可以恢复。";
  }
  if (!summary.LastRun) return "已开启恢复演练，尚未执行过，可点击“立即抽检”先验证一次。";
  const RestoreDrillEntry& last = *summary.LastRun;
  if (last.Status == backup::RestoreDrillFailed) {
    return "最近一次恢复演练未通过，请检查备份完整性和存储可用性。";
  }
  if (last.Status == backup::RestoreDrillSkipped) {
    const std::string why = base::TrimSpace(last.Message);
    return why.empty() ? "最近一次恢复演练已跳过，备份可用性尚未验证。"
                       : "最近一次恢复演练已跳过：" + why + "，备份可用性尚未验证。";
  }
  auto completed = base::ParseRFC3339(last.CompletedAt);
  // Without a readable completion time the age is unknown, so only the pass itself is reported.
  if (!completed) return "最近一次恢复演练已通过。";
  // Whole days, rounded down: 743 hours gives 30 and still counts as recent, while 744 hours gives
  // 31 and brings the reminder.
  const int64_t days =
      std::chrono::duration_cast<std::chrono::hours>(now - *completed).count() / 24;
  if (days <= 30) return "最近一次恢复演练已通过，备份可用性正常。";
  return fmt::format("最近一次恢复演练距今已 {} 天，建议确认演练计划是否正常执行。", days);
}

// Joins one CSV record without its line ending. A field is quoted only if it holds a comma, a
// quote or a line break, and inner quotes are doubled: the fields a and b"c,d become a,"b""c,d".
std::string csvJoin(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += ',';
    const std::string& f = fields[i];
    if (f.find_first_of(",\"\r\n") == std::string::npos) {
      line += f;
      continue;
    }
    line += '"';
    for (char c : f) {
      if (c == '"') line += '"';
      line += c;
    }
    line += '"';
  }
  return line;
}

Error writeDrillReportCSV(const std::string& path, const std::vector<RestoreDrillEntry>& entries) {
  // Through a temporary file beside the target, so that a failed export leaves the old file (or
  // none), never half a report.
  auto tmp = platform::CreateTempFile(platform::DirOf(path), "." + platform::BaseOf(path) + ".",
                                      ".tmp", kDrillReportMode);
  if (!tmp) return base::Wrap("创建演练报告失败", tmp.error());
  // The UTF-8 byte order mark has to be the first thing in the file; spreadsheet programs such as
  // Excel use it to recognise the encoding of the Chinese text.
  if (auto err = tmp->file().WriteString("\xEF\xBB\xBF"); err) return err;
  std::string body = "演练时间,触发方式,存储,结果,样本数,通过,失败,数据量(MB),说明\r\n";
  for (const auto& e : entries) {
    // The order of the values must follow the header row above. The size is in units of 1048576
    // bytes with two decimals, so 1572864 bytes is shown as 1.50.
    body +=
        csvJoin({e.CompletedAt, TriggerLabel(e.Trigger), e.StorageType,
                 RestoreDrillStatusLabel(e.Status), std::to_string(e.SampleCount),
                 std::to_string(e.PassedCount), std::to_string(e.FailedCount),
                 fmt::format("{:.2f}", static_cast<double>(e.TotalBytes) / 1048576.0), e.Message});
    body += "\r\n";
  }
  if (auto err = tmp->file().WriteString(body); err) return base::Wrap("写入演练报告失败", err);
  if (auto err = tmp->CommitTo(path); err) return base::Wrap("写入演练报告失败", err);
  return {};
}

// ---- The App's drills ---------------------------------------------------------------------------

std::unique_lock<std::mutex> App::acquireDrillLock() { return std::unique_lock(drill_mu_); }

// An empty result means that no data directory is set. The history path passes it on, and loading
// and appending then do nothing.
std::string App::drillDir() const {
  const std::string dir = base::TrimSpace(currentDataDir());
  if (dir.empty()) return "";
  return platform::JoinPath(dir, "restore-drills");
}

std::string App::drillHistoryPath() const {
  const std::string dir = drillDir();
  if (dir.empty()) return "";
  return platform::JoinPath(dir, "history.json");
}

// Failures to lock, read or decode all yield an empty list, which suits display and export. Code
// that writes the history back must not start from this result, because it cannot tell an
// unreadable file from an empty one.
std::vector<RestoreDrillEntry> App::loadDrillHistory() {
  const std::string path = drillHistoryPath();
  if (path.empty()) return {};
  StateFile file = DrillHistoryFile(path, drill_history_mu_, &localClock());
  auto held = file.Lock();
  if (!held) return {};
  auto entries = LoadDrillsLocked(file, *held);
  return entries ? std::move(*entries) : std::vector<RestoreDrillEntry>{};
}

// Reading, inserting and writing happen under one lock, so two appends cannot lose each other's
// entry. Without a data directory the entry is dropped and no error is returned.
Error App::appendDrillHistory(const RestoreDrillEntry& entry) {
  const std::string path = drillHistoryPath();
  if (path.empty()) return {};
  StateFile file = DrillHistoryFile(path, drill_history_mu_, &localClock());
  auto held = file.Lock();
  if (!held) return held.error();
  auto entries = LoadDrillsLocked(file, *held);
  // A file that exists but cannot be read is kept rather than replaced by one entry.
  if (!entries) return entries.error();
  // The newest entry goes to the front, so cutting the list to kMaxDrillHistory removes the oldest
  // ones from the end.
  entries->insert(entries->begin(), entry);
  if (entries->size() > kMaxDrillHistory) entries->resize(kMaxDrillHistory);
  ordered_json list = ordered_json::array();
  for (const auto& e : *entries) list.push_back(ToJSON(e));
  return file.Write(EncodeStateJSON(list));
}

Result<RestoreDrillEntry> App::RunRestoreDrillNow() { return runRestoreDrill("manual"); }

// Runs one drill and returns its entry. A failed drill is still a returned entry with a failed
// status; the error result is kept for having no storage and for the program stopping.
Result<RestoreDrillEntry> App::runRestoreDrill(const std::string& trigger) {
  // Taken before the configuration is read, so a run that had to wait for another one uses the
  // settings in force when its turn comes.
  auto drill_lock = acquireDrillLock();
  const config::Config c = Cfg();
  const int samples = static_cast<int>(config::NormalizeDrillSampleSize(c.Backup.DrillSampleSize));
  const std::string prefix = c.Storage.Prefix;
  const std::string temp_dir = c.Backup.CacheDir;
  const StorageList list = Storages();
  if (list.empty()) return base::Fail(kNoStorageError);

  const base::Time started = trustedNow().Local();
  RestoreDrillEntry entry;
  entry.ID = "drill-" + started.Format("20060102-150405");
  entry.Mode = "light";
  // The run counts as passed until a storage or a sample fails, and nothing in the loop sets it
  // back. With no samples at all it is changed to skipped afterwards.
  entry.Status = backup::RestoreDrillPassed;
  entry.Trigger = trigger;
  entry.StartedAt = started.FormatRFC3339();
  entry.BackupVersion = std::string(base::kProgramVersion);

  auto [drill_ctx, cancel] = base::WithTimeout(Context(), kLightDrillTimeout);
  for (const auto& s : list) {
    const std::string type = s->Type();
    auto report = backup::RunRestoreDrill(drill_ctx, s.get(), prefix, samples, temp_dir, true,
                                          base::Time(), false);
    // A storage whose drill cannot run counts as one failed sample with the storage type as its
    // key, and the other storages are still tried. If one storage errors and another passes 3
    // samples, the entry has 4 samples, 3 passed and 1 failed, and its status is failed.
    if (!report) {
      logger::Warn("恢复演练失败 [%s]: %v", type, report.error());
      entry.Results.push_back({.Key = type,
                               .Size = 0,
                               .Status = backup::RestoreDrillFailed,
                               .ChecksumVerified = false,
                               .Error = report.error().message()});
      ++entry.FailedCount;
      entry.Status = backup::RestoreDrillFailed;
      continue;
    }
    // A skipped storage adds no results, so it affects neither the counts nor the status. Only
    // when nothing else adds a result does the whole run end as skipped.
    if (report->Status == backup::RestoreDrillSkipped) continue;
    entry.StorageType = type;
    for (const auto& r : report->Results) {
      entry.Results.push_back({.Key = r.Key,
                               .Size = r.Size,
                               .Status = r.Status,
                               .ChecksumVerified = r.ChecksumVerified,
                               .Error = r.Error});
      entry.TotalBytes += r.Size;
      if (r.Status == backup::RestoreDrillFailed) {
        ++entry.FailedCount;
        entry.Status = backup::RestoreDrillFailed;
      } else {
        ++entry.PassedCount;
      }
    }
  }
  cancel();
  // A drill cut short because the program is stopping proved nothing either way: it is neither
  // recorded nor alerted as a failed drill.
  if (auto stopped = Context().Err(); stopped) {
    logger::Warn("恢复演练因程序退出而中止（%s）", trigger);
    return base::Fail(stopped);
  }

  entry.SampleCount = static_cast<int>(entry.Results.size());
  entry.CompletedAt = trustedNow().Local().FormatRFC3339();
  // Both the operation record and the alert use this value. It is false whenever the results are
  // empty, since each failure above also adds a result.
  const bool failed = entry.Status == backup::RestoreDrillFailed;
  if (entry.Results.empty()) {
    entry.Status = backup::RestoreDrillSkipped;
    entry.Message = "暂无可用于演练的备份文件";
  } else if (failed) {
    entry.Message = fmt::format("恢复演练未通过：{} 个样本失败，请检查备份完整性和存储可用性",
                                entry.FailedCount);
  } else {
    // A sample without a digest to compare downloads fine but proves nothing about its bytes.
    const auto unverified = std::count_if(entry.Results.begin(), entry.Results.end(),
                                          [](const auto& r) { return !r.ChecksumVerified; });
    if (unverified == 0) {
      entry.Message = fmt::format("恢复演练通过：{} 个样本均可下载并校验通过", entry.PassedCount);
    } else {
      entry.Message = fmt::format(
          "恢复演练完成：{} 个样本均可下载，其中 {} 个缺少 SHA256 校验文件，无法校验完整性",
          entry.PassedCount, unverified);
    }
  }

  // Failing to save the history is only logged: the drill has been done, so its operation record,
  // its alert and the returned entry must still follow.
  if (auto err = appendDrillHistory(entry); err) logger::Warn("保存恢复演练历史失败: %v", err);
  logger::Info("恢复演练完成（%s）: %s", trigger, entry.Message);
  RecordOperation("drill", entry.StorageType, entry.Message,
                  failed                                        ? "failed"
                  : entry.Status == backup::RestoreDrillSkipped ? "skipped"
                                                                : "success");
  if (failed) reportRestoreDrillAlert(entry);
  return entry;
}

void App::reportRestoreDrillAlert(const RestoreDrillEntry& entry) {
  reportAlert("restore_drill_failed", "critical", "恢复演练未通过",
              fmt::format("存储: {}\n样本: {}\n失败: {}\n说明: {}", entry.StorageType,
                          entry.SampleCount, entry.FailedCount, entry.Message));
}

RestoreDrillSummary App::GetRestoreDrillSummary() {
  RestoreDrillSummary s;
  {
    // The shared lock covers only the copying of settings. It is released before the history file
    // is read, so disk access does not hold up a configuration change.
    std::shared_lock lock(mu);
    s.Enabled = cfg.Backup.DrillEnabled;
    s.Schedule = cfg.Backup.EffectiveDrillSchedule();
    s.SampleSize = static_cast<int>(config::NormalizeDrillSampleSize(cfg.Backup.DrillSampleSize));
  }
  s.History = loadDrillHistory();
  if (!s.History.empty()) s.LastRun = s.History.front();
  // Must come last, because the advice is drawn from the Enabled and LastRun values filled in
  // above.
  s.RecommendedMsg = drillRecommendation(s, trustedNow());
  return s;
}

// The schedule is defaulted and checked only when drills are being enabled. Disabling them stores
// the trimmed text as given, so a schedule that does not parse cannot prevent switching off.
Error App::SetRestoreDrillConfig(bool enabled, const std::string& schedule, int64_t sample_size) {
  std::string text = base::TrimSpace(schedule);
  if (enabled) {
    if (text.empty()) text = std::string(config::kDefaultDrillSchedule);
    if (!backup::IsValidScheduleExpression(text)) return Error::New(kBadScheduleError);
  }
  // The edit is made on a clone, and the untouched snapshot is passed along with it, so that
  // ApplyConfigEdit receives both the starting point and the result.
  const config::Config base_cfg = Cfg();
  config::Config edited = config::Clone(base_cfg);
  edited.Backup.DrillEnabled = enabled;
  edited.Backup.DrillSchedule = text;
  edited.Backup.DrillSampleSize = config::NormalizeDrillSampleSize(sample_size);
  return ApplyConfigEdit(&base_cfg, &edited);
}

void App::startRestoreDrillScheduler() {
  if (!cfg.Backup.DrillEnabled || !sched) return;
  const std::string schedule = cfg.Backup.EffectiveDrillSchedule();
  // A configured schedule can be invalid even though SetRestoreDrillConfig checks it, since that
  // check is left out while drills are disabled. Such a schedule is logged and the job is not
  // registered; startup goes on.
  if (!backup::IsValidScheduleExpression(schedule)) {
    logger::Warn("恢复演练计划 %s 无效，已跳过注册", fmt::format("{:?}", schedule));
    return;
  }
  // The job captures this, so the App must outlive the scheduler's use of it. An error from a run
  // is logged here because a scheduled drill has no caller to receive it.
  auto err = sched->Add("restore-drill", schedule, [this](const base::Context&) {
    if (auto entry = runRestoreDrill("schedule"); !entry) {
      logger::Warn("定时恢复演练执行失败: %v", entry.error());
    }
  });
  if (err) logger::Warn("注册定时恢复演练失败: %v", err);
}

// The history and the format are checked before the path is resolved, so a refused request touches
// no directory. The format ignores case and outer blanks: " JSON " selects json, and a blank one
// selects csv.
Result<AuditExportResult> App::ExportRestoreDrillReport(const std::string& path,
                                                        const std::string& format) {
  const std::vector<RestoreDrillEntry> history = loadDrillHistory();
  if (history.empty()) return base::Fail("暂无恢复演练记录，请先执行一次演练");
  std::string fmt_word = base::ToLower(base::TrimSpace(format));
  if (fmt_word.empty()) fmt_word = "csv";
  if (fmt_word != "csv" && fmt_word != "json") return base::Fail("报告格式只支持 csv 或 json");

  const std::string default_name = "Brennix-恢复演练报告-" +
                                   localClock().Now().Local().Format("20060102-150405") + "." +
                                   fmt_word;
  auto resolved = ResolveExportPath(path, default_name, "创建报告目录失败");
  if (!resolved) return base::Fail(resolved.error());
  const std::string& target = *resolved;

  if (fmt_word == "json") {
    ordered_json list = ordered_json::array();
    for (const auto& e : history) list.push_back(ToJSON(e));
    std::string data;
    // Encoding may throw, and the exception is turned into an error result so that it does not
    // escape to the caller. Nothing has been written at this point.
    try {
      data = EncodeStateJSON(list);
    } catch (const std::exception& ex) {
      return base::Fail(base::Wrap("生成演练报告失败", Error::New(ex.what())));
    }
    // The JSON report has the same layout as the history list and, like the CSV one, replaces its
    // target in a single step.
    if (auto err = platform::WriteFileAtomic(target, data, kDrillReportMode); err) {
      return base::Fail(base::Wrap("写入演练报告失败", err));
    }
  } else if (auto err = writeDrillReportCSV(target, history); err) {
    return base::Fail(err);
  }

  const auto count = static_cast<int64_t>(history.size());
  logger::Info("已导出恢复演练报告 %d 条到 %s", count, target);
  return AuditExportResult{.Path = target,
                           .Count = count,
                           .Format = fmt_word,
                           .Message = fmt::format("已导出 {} 次恢复演练记录", count)};
}

}  // namespace brennix::app
