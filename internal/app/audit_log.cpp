/*
 * Appends operation records to monthly JSON line files and reads them back for listing and export.
 * RecordOperation reads the time once, builds a trimmed entry from it and appends it under
 * audit_mu_ to the file of that local month. Listing walks the month files from the newest down
 * and each file from its last line up, and an export writes that same list as CSV or JSON. A
 * configuration edit becomes one record, its changes joined into the detail. Failures to record or
 * list go to the debug log, while an export hands its error back.
 */
#include "internal/app/audit_log.h"

#include <algorithm>
#include <optional>
#include <shared_mutex>

#include "internal/app/app.h"
#include "internal/app/key_fingerprint.h"
#include "internal/app/state_file.h"
#include "internal/base/json_fields.h"
#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/host.h"

namespace brennix::app {

using base::Error;
using base::Result;
using nlohmann::ordered_json;

namespace {

// Both limits count bytes, not characters, and leave out the ellipsis that marks a cut.
constexpr size_t kTargetLimit = 200;
constexpr size_t kDetailLimit = 500;
constexpr platform::FileMode kAuditFileMode = 0640;
constexpr platform::FileMode kExportMode = 0600;
constexpr std::string_view kMonthPrefix = "operations-";
constexpr std::string_view kMonthSuffix = ".jsonl";

// The YYYYMM part of a month file's name, or nothing for any other name.
std::optional<std::string> MonthOf(const std::string& name) {
  // The length test keeps the subtraction below from wrapping around. The middle part is not
  // checked to be digits: operations-old.jsonl yields "old", so a caller that needs a real month
  // has to test it. A lock file ends in .lock and is not taken for a month file.
  if (!base::HasPrefix(name, kMonthPrefix) || !base::HasSuffix(name, kMonthSuffix) ||
      name.size() < kMonthPrefix.size() + kMonthSuffix.size()) {
    return std::nullopt;
  }
  return name.substr(kMonthPrefix.size(), name.size() - kMonthPrefix.size() - kMonthSuffix.size());
}

// Decodes one stored line. The field reads share one error that is looked at after the last of
// them, so a line with a field that fails to read is dropped whole, not returned half filled.
std::optional<AuditEntry> DecodeEntry(std::string_view line) {
  auto parsed = base::ParseJson(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& j = *parsed;
  AuditEntry e;
  Error err;
  base::JsonFields f(j, "AuditEntry", &err);
  f.Text("time", e.Time);
  f.Text("action", e.Action);
  f.Text("target", e.Target);
  f.Text("detail", e.Detail);
  f.Text("result", e.Result);
  f.Text("operator", e.Operator);
  f.Text("machine_id", e.MachineID);
  if (err) return std::nullopt;
  return e;
}

// Expects the filter already trimmed; a filter of spaces would match nothing here.
bool Admits(std::string_view filter, const AuditEntry& e) {
  return filter.empty() || base::EqualFold(e.Action, filter);
}

std::string OnOff(bool on) { return on ? "开启" : "关闭"; }

std::string OrUnset(std::string_view text) {
  std::string t = base::TrimSpace(text);
  return t.empty() ? "未设置" : t;
}

// Brings negative limits to 0, which is shown as unlimited, and caps the rest at 10000. Comparison
// and display both go through it, so they agree on what counts as a change.
int64_t ClampBandwidth(int64_t mbps) { return std::clamp<int64_t>(mbps, 0, 10000); }

// Go's encoding/csv rule for when a field needs quotes.
bool NeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  // A field that starts with a space is quoted too. The empty test above has to come first, as
  // this decodes the first character.
  return base::IsSpaceRune(base::DecodeRune(field).rune);
}

// Quotes inside a quoted field are doubled: a"b is written as "a""b". The fields are views, so
// their strings must outlive the call.
void AppendCSVRow(std::string& out, const std::vector<std::string_view>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (!NeedsQuotes(fields[i])) {
      out.append(fields[i]);
      continue;
    }
    out.push_back('"');
    for (char c : fields[i]) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('\n');
}

}  // namespace

ordered_json ToJSON(const AuditEntry& e) {
  ordered_json j = ordered_json::object();
  j["time"] = e.Time;
  j["action"] = e.Action;
  // Time and action are written even when empty; the optional fields are left out to keep lines
  // short.
  if (!e.Target.empty()) j["target"] = e.Target;
  if (!e.Detail.empty()) j["detail"] = e.Detail;
  if (!e.Result.empty()) j["result"] = e.Result;
  if (!e.Operator.empty()) j["operator"] = e.Operator;
  if (!e.MachineID.empty()) j["machine_id"] = e.MachineID;
  return j;
}

ordered_json ToJSON(const AuditExportResult& r) {
  return ordered_json{
      {"path", r.Path}, {"count", r.Count}, {"format", r.Format}, {"message", r.Message}};
}

std::string truncateAuditField(std::string_view text, size_t limit) {
  std::string t = base::TrimSpace(text);
  if (t.size() <= limit) return t;
  // The mark comes on top of the limit. With a limit of 200, a text of 100 three-byte characters
  // keeps 66 of them (198 bytes) and ends up 201 bytes long.
  return base::TruncateUTF8(t, limit) + "…";
}

std::string currentOperator() {
  std::string name = platform::ProcessAccountName();
  return name.empty() ? "unknown" : name;
}

std::string bandwidthAuditText(int64_t mbps) {
  mbps = ClampBandwidth(mbps);
  return mbps == 0 ? "不限速" : std::to_string(mbps) + " Mbps";
}

std::string backupWindowAuditText(const config::BackupConfig& backup) {
  std::string start = base::TrimSpace(backup.BackupWindowStart);
  std::string end = base::TrimSpace(backup.BackupWindowEnd);
  // Tested before equality, because two blank ends are also equal and would otherwise read as a
  // full day. One missing end is enough to lift the restriction.
  if (start.empty() || end.empty()) return "不限制";
  if (start == end) return "全天";
  return start + "-" + end;
}

std::string AuditActionLabel(std::string_view action) {
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {"backup", "备份执行"},  {"restore", "数据恢复"},     {"delete", "删除备份"},
      {"config", "配置修改"},  {"key", "密钥操作"},         {"drill", "恢复演练"},
      {"storage", "存储目标"}, {"maintenance", "维护操作"}, {"platform_sync", "平台同步"},
      {"guard", "勒索防护"},
  };
  // Matches the exact spelling, unlike the list filter, which ignores case.
  for (const auto& [name, label] : kLabels) {
    if (name == action) return std::string(label);
  }
  return std::string(action);
}

std::string auditResultLabel(std::string_view result) {
  std::string trimmed = base::TrimSpace(result);
  std::string lower = base::ToLower(trimmed);
  if (lower == "success") return "成功";
  if (lower == "failed") return "失败";
  if (lower == kRunStopped) return "已中止";
  if (lower == "skipped") return "已跳过";
  // An unknown result keeps its own letter case; the lowered copy serves only the comparisons.
  return trimmed;
}

std::string AuditDirOf(std::string_view data_dir) {
  std::string dir = base::TrimSpace(data_dir);
  // An empty result tells callers that auditing is off. Joining a blank directory instead could
  // put the log in a relative folder.
  return dir.empty() ? std::string() : platform::JoinPath(dir, "audit");
}

std::string auditFilePath(const std::string& dir, base::Time t) {
  return platform::JoinPath(
      dir, std::string(kMonthPrefix) + t.Format("200601") + std::string(kMonthSuffix));
}

std::optional<AuditEntry> NewAuditEntry(base::Time now, std::string_view action,
                                        std::string_view target, std::string_view detail,
                                        std::string_view result, std::string machine_id) {
  AuditEntry e;
  e.Action = base::TrimSpace(action);
  // Callers must expect no entry for a blank action, so that every stored record can be labelled
  // and filtered.
  if (e.Action.empty()) return std::nullopt;
  e.Time = now.Local().FormatRFC3339();
  e.Target = truncateAuditField(target, kTargetLimit);
  e.Detail = truncateAuditField(detail, kDetailLimit);
  e.Result = base::TrimSpace(result);
  e.Operator = currentOperator();
  e.MachineID = std::move(machine_id);
  return e;
}

void AppendAuditEntry(const std::string& file_path, const AuditEntry& entry, std::mutex& mu) {
  // Without indentation, and with line breaks inside fields escaped, the record is sure to stay on
  // one line, which the reader relies on. Invalid UTF-8 is replaced, since the default handler
  // would throw and break the operation being recorded. This runs before the lock to keep the
  // locked part short.
  const std::string line =
      ToJSON(entry).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  std::lock_guard<std::mutex> lock(mu);
  if (auto err = platform::MkdirAll(platform::DirOf(file_path), kStateDirMode); err) {
    logger::Debug("创建审计目录失败: %v", err);
    return;
  }
  if (auto err = AppendLine(file_path, line, kAuditFileMode); err) {
    logger::Debug("写入操作审计失败: %v", err);
  }
}

int NormalizeAuditLimit(int limit) {
  return limit >= 1 && limit <= kAuditListMax ? limit : kAuditListDefault;
}

Result<std::vector<AuditEntry>> readAuditFile(const std::string& path, std::string_view filter,
                                              size_t wanted, int& examined) {
  auto data = platform::ReadFile(path);
  if (!data) return base::Fail(data.error());
  // The lines are views into data, which must stay alive until the loop below has decoded them
  // into entries of their own.
  std::vector<std::string_view> lines;
  std::string_view rest(*data);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Checked while splitting, so an overlong line fails the file even if it is older than the
    // records wanted.
    if (line.size() > kAuditMaxLine) return base::Fail("line longer than 1 MiB");
    lines.push_back(line);
    // A final line break leaves rest empty and ends the loop, so it adds no blank line; a last
    // line without a break is still taken.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  std::vector<AuditEntry> out;
  for (auto it = lines.rbegin(); it != lines.rend() && out.size() < wanted; ++it) {
    if (examined >= kAuditLinesExamined) break;
    // Blank, damaged and filtered lines count as well, so a rare filter cannot scan without end.
    // The caller passes the same counter for each file, which makes the limit hold across months.
    ++examined;
    if (base::TrimSpace(*it).empty()) continue;
    auto entry = DecodeEntry(*it);
    // A damaged line is skipped, so the records around it stay readable.
    if (!entry || !Admits(filter, *entry)) continue;
    out.push_back(std::move(*entry));
  }
  return out;
}

Result<std::vector<AuditEntry>> readAuditEntries(const std::string& dir, std::string_view filter,
                                                 int limit) {
  const std::string wanted_filter = base::TrimSpace(filter);
  // Normalizing first makes the value positive, so the cast cannot turn a negative limit into a
  // huge one.
  const size_t wanted = static_cast<size_t>(NormalizeAuditLimit(limit));
  auto names = platform::ReadDirNames(dir);
  if (!names) {
    // A missing folder just means nothing has been recorded yet.
    if (base::Is(names.error(), base::ErrNotExist)) return std::vector<AuditEntry>{};
    return base::Fail(names.error());
  }
  std::vector<std::string> months;
  for (auto& name : *names) {
    if (MonthOf(name)) months.push_back(std::move(name));
  }
  // Sorting over reverse iterators puts the largest name first. Year before month makes text order
  // date order: 202501 comes before 202412.
  std::sort(months.rbegin(), months.rend());
  std::vector<AuditEntry> out;
  int examined = 0;
  for (const auto& name : months) {
    // Also keeps wanted - out.size() below from wrapping around.
    if (out.size() >= wanted || examined >= kAuditLinesExamined) break;
    auto part =
        readAuditFile(platform::JoinPath(dir, name), wanted_filter, wanted - out.size(), examined);
    if (!part) {
      logger::Debug("读取审计文件 %s 失败: %v", name, part.error());
      // One unreadable month does not hide the others. It fails before any of its lines are
      // counted, so it uses up none of the examined limit.
      continue;
    }
    for (auto& e : *part) out.push_back(std::move(e));
  }
  return out;
}

Error writeAuditCSV(const std::string& path, const std::vector<AuditEntry>& records) {
  // The byte order mark lets spreadsheet programs recognize the Chinese text as UTF-8.
  std::string out = "\xEF\xBB\xBF";
  AppendCSVRow(out, {"时间", "操作类型", "对象", "详情", "结果", "操作人"});
  for (const auto& e : records) {
    // Named locals, because the row holds views and temporaries stored in it would be harder to
    // keep alive.
    const std::string action = AuditActionLabel(e.Action);
    const std::string result = auditResultLabel(e.Result);
    AppendCSVRow(out, {e.Time, action, e.Target, e.Detail, result, e.Operator});
  }
  // Written whole or not at all: a failed export leaves no half file behind.
  if (auto err = platform::WriteFileAtomic(path, out, kExportMode); err) {
    return base::Wrap("创建审计导出文件失败", err);
  }
  return {};
}

Result<std::string> ResolveExportPath(std::string_view path, const std::string& default_name,
                                      const char* dir_error) {
  std::string target = base::TrimSpace(path);
  if (target.empty()) {
    auto home = platform::UserHomeDir();
    if (!home) return base::Fail(base::Wrap("无法定位默认导出目录", home.error()));
    target = platform::JoinPath(platform::JoinPath(*home, "Documents"), default_name);
  } else if (auto info = platform::Stat(target); info && info->IsDir()) {
    // A path that does not exist yet fails the Stat and is taken as the file to write, not as a
    // folder.
    target = platform::JoinPath(target, default_name);
  }
  if (auto err = platform::MkdirAll(platform::DirOf(target), 0755); err) {
    return base::Fail(base::Wrap(dir_error, err));
  }
  return target;
}

Result<AuditExportResult> ExportAuditRecords(const std::vector<AuditEntry>& records,
                                             std::string_view path, std::string_view format,
                                             base::Time local_now) {
  // This check and the format check run before the path is resolved, so a refused export creates
  // no folder.
  if (records.empty()) return base::Fail("暂无可导出的操作记录");
  std::string fmt = base::ToLower(base::TrimSpace(format));
  if (fmt.empty()) fmt = "csv";
  if (fmt != "csv" && fmt != "json") return base::Fail("导出格式只支持 csv 或 json");

  const std::string default_name =
      "Brennix-操作审计-" + local_now.Local().Format("20060102-150405") + "." + fmt;
  auto resolved = ResolveExportPath(path, default_name, "创建导出目录失败");
  if (!resolved) return base::Fail(resolved.error());
  const std::string& target = *resolved;

  if (fmt == "json") {
    ordered_json list = ordered_json::array();
    for (const auto& e : records) list.push_back(ToJSON(e));
    if (auto err = platform::WriteFileAtomic(target, EncodeStateJSON(list), kExportMode); err) {
      return base::Fail(base::Wrap("写入审计导出文件失败", err));
    }
  } else if (auto err = writeAuditCSV(target, records); err) {
    return base::Fail(err);
  }

  const auto count = static_cast<int64_t>(records.size());
  logger::Info("已导出操作审计 %d 条到 %s", count, target);
  return AuditExportResult{.Path = target,
                           .Count = count,
                           .Format = fmt,
                           .Message = "已导出最近 " + std::to_string(count) + " 条操作记录"};
}

std::vector<std::string> ConfigChangeAuditTexts(const config::Config& before,
                                                const config::Config& after) {
  std::vector<std::string> texts;
  auto change = [&](std::string_view what, const std::string& from, const std::string& to) {
    texts.push_back(std::string(what) + " " + from + " → " + to);
  };
  const auto& b = before.Backup;
  const auto& a = after.Backup;

  // Fingerprints stand in for the keys, so the keys themselves never enter the log.
  const std::string old_fp = fingerprintOf(b.EncryptionKey);
  const std::string new_fp = fingerprintOf(a.EncryptionKey);
  if (old_fp != new_fp) change("加密密钥指纹", OrUnset(old_fp), OrUnset(new_fp));
  const std::string new_previous = base::TrimSpace(a.EncryptionKeyPrevious);
  if (base::TrimSpace(b.EncryptionKeyPrevious) != new_previous) {
    // Says only that a previous key is kept or cleared, without its value or fingerprint.
    texts.push_back(new_previous.empty() ? "清除保留的上一个加密密钥"
                                         : "保留上一个加密密钥用于恢复历史备份");
  }
  if (b.Encrypt != a.Encrypt) change("加密备份开关", OnOff(b.Encrypt), OnOff(a.Encrypt));
  if (b.Compress != a.Compress) change("压缩备份开关", OnOff(b.Compress), OnOff(a.Compress));
  if (b.FullSchedule != a.FullSchedule) {
    change("全量备份计划", OrUnset(b.FullSchedule), OrUnset(a.FullSchedule));
  }
  // Sources, targets and channels are compared by count alone: swapping one source for another
  // gives no text here.
  if (before.Source.Items.size() != after.Source.Items.size()) {
    change("数据源数量", std::to_string(before.Source.Items.size()),
           std::to_string(after.Source.Items.size()));
  }
  if (before.Storage.Targets.size() != after.Storage.Targets.size()) {
    change("存储目标数量", std::to_string(before.Storage.Targets.size()),
           std::to_string(after.Storage.Targets.size()));
  }
  if (before.Storage.Mode != after.Storage.Mode) {
    change("存储模式", OrUnset(before.Storage.Mode), OrUnset(after.Storage.Mode));
  }
  if (before.Guard.Enable != after.Guard.Enable) {
    change("勒索防护开关", OnOff(before.Guard.Enable), OnOff(after.Guard.Enable));
  }
  if (before.Alert.Channels.size() != after.Alert.Channels.size()) {
    change("告警渠道数量", std::to_string(before.Alert.Channels.size()),
           std::to_string(after.Alert.Channels.size()));
  }
  // Compares the effective values: going from 12000 to 20000 is no change, as both are capped at
  // 10000.
  if (ClampBandwidth(b.BandwidthLimitMbps) != ClampBandwidth(a.BandwidthLimitMbps)) {
    change("备份带宽上限", bandwidthAuditText(b.BandwidthLimitMbps),
           bandwidthAuditText(a.BandwidthLimitMbps));
  }
  if (b.BackupWindowStart != a.BackupWindowStart || b.BackupWindowEnd != a.BackupWindowEnd) {
    change("备份时间窗口", backupWindowAuditText(b), backupWindowAuditText(a));
  }
  if (b.BackupWindowEnforced != a.BackupWindowEnforced) {
    change("窗口外不补跑", OnOff(b.BackupWindowEnforced), OnOff(a.BackupWindowEnforced));
  }
  return texts;
}

void PruneAuditDir(const std::string& dir, int months, base::Time local_now) {
  if (dir.empty()) return;
  if (months <= 0) months = kAuditRetentionMonths;
  // With 24 months and a local date in May 2024 the cutoff is 202205: that month stays, 202204 and
  // earlier go.
  const std::string cutoff = local_now.Local().AddDate(0, -months, 0).Format("200601");
  auto names = platform::ReadDirNames(dir);
  if (!names) return;
  for (const auto& name : *names) {
    auto month = MonthOf(name);
    // The text comparison orders months properly only at equal length, so names with a middle part
    // of another length are left alone.
    if (!month || month->size() != 6 || *month >= cutoff) continue;
    const std::string path = platform::JoinPath(dir, name);
    if (auto err = platform::Remove(path); err) {
      logger::Debug("清理过期审计文件 %s 失败: %v", name, err);
      // Skips the lock file too, so it stays as long as its month file does and a later run can
      // retry both.
      continue;
    }
    // The month's appends are long over: its lock file goes with it.
    (void)platform::Remove(path + ".lock");
  }
}

}  // namespace brennix::app

// ---- The App's audit log ----------------------------------------------------------------------

namespace brennix::app {

std::string App::auditDir() const { return AuditDirOf(currentDataDir()); }

void App::RecordOperation(const std::string& action, const std::string& target,
                          const std::string& detail, const std::string& result) {
  if (base::TrimSpace(action).empty()) return;
  const std::string dir = auditDir();
  if (dir.empty()) {
    logger::Debug("数据目录未配置，跳过操作审计: %s %s", base::TrimSpace(action), target);
    return;
  }
  // One reading serves both the entry and the file name, so a record made around midnight at a
  // month's end cannot land in a different month from its own timestamp.
  const base::Time now = trustedNow().Local();
  auto entry = NewAuditEntry(now, action, target, detail, result, MachineID());
  if (entry) AppendAuditEntry(auditFilePath(dir, now), *entry, audit_mu_);
}

std::vector<AuditEntry> App::ListOperations(const std::string& action_filter, int limit) {
  const std::string dir = auditDir();
  if (dir.empty()) return {};
  auto entries = readAuditEntries(dir, action_filter, limit);
  if (!entries) {
    logger::Debug("读取操作审计失败: %v", entries.error());
    // Callers cannot tell a failed read from an empty log.
    return {};
  }
  return std::move(*entries);
}

Result<AuditExportResult> App::ExportOperations(const std::string& path,
                                                const std::string& format) {
  // Through ListOperations, a failed read arrives here as an empty list and is reported as nothing
  // to export.
  return ExportAuditRecords(ListOperations("", kAuditListMax), path, format, localClock().Now());
}

void App::recordConfigChangeAudit(const config::Config& base_cfg, const config::Config& edited) {
  std::vector<std::string> texts = ConfigChangeAuditTexts(base_cfg, edited);
  if (texts.empty()) return;
  // The joined text is cut to the 500 byte detail limit, so after a large edit the later changes
  // drop off and the earlier ones, starting with the key changes, survive.
  RecordOperation("config", "settings", base::Join(texts, "；"), "success");
}

void App::pruneAuditFiles(int months) { PruneAuditDir(auditDir(), months, localClock().Now()); }

}  // namespace brennix::app
