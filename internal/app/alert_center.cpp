#include "internal/app/alert_center.h"

#include <limits>
#include <shared_mutex>
#include <utility>

#include "internal/app/app.h"
#include "internal/app/audit_log.h"
#include "internal/base/json_fields.h"
#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/platform/files.h"

namespace brennix::app {

using base::Error;
using base::Result;
using nlohmann::ordered_json;

namespace {

constexpr size_t kTitleLimit = 120;
constexpr size_t kMessageLimit = 1000;
constexpr size_t kSourceLimit = 200;

Error DecodeAlerts(const std::string& data, std::vector<ClientAlert>& out) {
  auto parsed = base::ParseJson(data);
  if (!parsed) return base::Wrap("not valid JSON", parsed.error());
  const nlohmann::json& j = *parsed;
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) return Error::New("not a list of alerts");
  for (const auto& item : j) {
    if (item.is_null()) continue;
    if (auto err = base::JsonExpectObject(item, "ClientAlert"); err) return err;
    ClientAlert a;
    Error err;
    base::JsonFields f(item, "ClientAlert", &err);
    f.Text("id", a.ID);
    f.Text("time", a.Time);
    f.Text("severity", a.Severity);
    f.Text("category", a.Category);
    f.Text("title", a.Title);
    f.Text("message", a.Message);
    f.Text("source", a.Source);
    f.Flag("acknowledged", a.Acknowledged);
    f.Integer("occurrences", a.Occurrences);
    f.Text("lastSeenAt", a.LastSeenAt);
    if (err) return err;
    out.push_back(std::move(a));
  }
  return {};
}

std::string AlertID(base::Time now) {
  const int64_t nanos = now.UnixNano();
  return "alert-" + now.Format("20060102150405") + "-" + std::to_string(nanos % 1000000);
}

}  // namespace

ordered_json ToJSON(const ClientAlert& a) {
  ordered_json j = ordered_json::object();
  j["id"] = a.ID;
  j["time"] = a.Time;
  j["severity"] = a.Severity;
  j["category"] = a.Category;
  j["title"] = a.Title;
  j["message"] = a.Message;
  if (!a.Source.empty()) j["source"] = a.Source;
  j["acknowledged"] = a.Acknowledged;
  j["occurrences"] = a.Occurrences;
  j["lastSeenAt"] = a.LastSeenAt;
  return j;
}

ordered_json ToJSON(const AlertCenterSummary& s) {
  ordered_json alerts = ordered_json::array();
  for (const auto& a : s.Alerts) alerts.push_back(ToJSON(a));
  return ordered_json{{"total", s.Total},       {"unacknowledged", s.Unacknowledged},
                      {"critical", s.Critical}, {"warning", s.Warning},
                      {"info", s.Info},         {"alerts", std::move(alerts)},
                      {"topIssue", s.TopIssue}};
}

std::string normalizeAlertSeverity(std::string_view severity) {
  std::string s = base::ToLower(base::TrimSpace(severity));
  if (s == "warning" || s == "critical") return s;
  return "info";
}

std::string topAlertIssue(const std::vector<ClientAlert>& alerts) {
  for (const char* severity : {"critical", "warning"}) {
    for (const auto& a : alerts) {
      if (a.Acknowledged || a.Severity != severity) continue;
      if (a.Occurrences < 2) return a.Title + "，请优先处理";
      return a.Title + "（已出现 " + std::to_string(a.Occurrences) + " 次），请优先处理";
    }
  }
  if (!alerts.empty()) return "当前没有未处理的严重告警。";
  return "暂无告警，备份与恢复演练运行正常。";
}

AlertStore::AlertStore(std::string_view data_dir, std::mutex& mu, StateFileOptions options)
    : path_(base::TrimSpace(data_dir).empty()
                ? std::string()
                : platform::JoinPath(base::TrimSpace(data_dir), "alert-center.json")),
      file_(path_, kAlertFileMode, mu, [&] {
        options.parse_log_format = "告警中心文件解析失败: %v";
        options.parse_log_level = logger::Level::kDebug;
        return std::move(options);
      }()) {}

Result<std::vector<ClientAlert>> AlertStore::LoadLocked(const StateLock& held) {
  std::vector<ClientAlert> alerts;
  auto found =
      file_.Read(held, [&](const std::string& data) { return DecodeAlerts(data, alerts); });
  if (!found) return base::Fail(found.error());
  if (!*found) alerts.clear();
  return alerts;
}

std::vector<ClientAlert> AlertStore::loadAlerts() {
  if (path_.empty()) return {};
  auto lock = file_.Lock();
  if (!lock) return {};
  auto alerts = LoadLocked(*lock);
  return alerts ? std::move(*alerts) : std::vector<ClientAlert>{};
}

Error AlertStore::saveAlerts(const std::vector<ClientAlert>& alerts) {
  if (path_.empty()) return Error::New("数据目录未配置，无法保存告警");
  ordered_json list;  // null when there is nothing
  for (const auto& a : alerts) list.push_back(ToJSON(a));
  return file_.Write(EncodeStateJSON(list));
}

template <typename Change>
Error AlertStore::Modify(Change&& change) {
  if (path_.empty()) {
    std::vector<ClientAlert> none;
    if (auto err = change(none); err) return err;
    return saveAlerts(none);
  }
  auto lock = file_.Lock();
  if (!lock) return lock.error();
  auto alerts = LoadLocked(*lock);
  // A file that exists but cannot be read is left alone rather than replaced.
  if (!alerts) return alerts.error();
  if (auto err = change(*alerts); err) return err;
  return saveAlerts(*alerts);
}

ClientAlert AlertStore::Raise(base::Time now, std::string_view severity, std::string_view category,
                              std::string_view title, std::string_view message,
                              std::string_view source) {
  now = now.Local();  // alert times carry the local offset
  const std::string stamp = now.FormatRFC3339();
  ClientAlert entry;
  entry.ID = AlertID(now);
  entry.Time = stamp;
  entry.Severity = normalizeAlertSeverity(severity);
  entry.Category = std::string(category);
  entry.Title = truncateAuditField(title, kTitleLimit);
  entry.Message = truncateAuditField(message, kMessageLimit);
  entry.Source = truncateAuditField(source, kSourceLimit);
  entry.Acknowledged = false;
  entry.Occurrences = 1;
  entry.LastSeenAt = stamp;

  ClientAlert result = entry;
  Error err = Modify([&](std::vector<ClientAlert>& alerts) -> Error {
    for (auto& a : alerts) {
      if (a.Title != entry.Title || a.Source != entry.Source) continue;
      auto last = base::ParseRFC3339(a.LastSeenAt);
      if (!last || now.Sub(*last) > kAlertFoldWindow) continue;
      // A count read back from the file may already stand at the largest value.
      if (a.Occurrences < std::numeric_limits<int64_t>::max()) a.Occurrences++;
      a.LastSeenAt = stamp;
      a.Message = entry.Message;
      a.Severity = entry.Severity;
      result = a;
      return {};
    }
    alerts.insert(alerts.begin(), entry);
    if (alerts.size() > kMaxStoredAlerts) alerts.resize(kMaxStoredAlerts);
    return {};
  });
  if (err) logger::Debug("保存告警失败: %v", err);
  return result;
}

std::vector<ClientAlert> AlertStore::List(std::string_view severity_filter, int limit) {
  const std::string filter = base::ToLower(base::TrimSpace(severity_filter));
  if (limit < 1 || limit > static_cast<int>(kMaxStoredAlerts)) limit = 100;
  std::vector<ClientAlert> out;
  for (auto& a : loadAlerts()) {
    if (static_cast<int>(out.size()) >= limit) break;
    if (!filter.empty() && filter != "all" && a.Severity != filter) continue;
    out.push_back(std::move(a));
  }
  return out;
}

Error AlertStore::Acknowledge(std::string_view id) {
  const std::string wanted = base::TrimSpace(id);
  if (wanted.empty()) return Error::New("告警编号不能为空");
  return Modify([&](std::vector<ClientAlert>& alerts) -> Error {
    for (auto& a : alerts) {
      if (a.ID == wanted) {
        a.Acknowledged = true;
        return {};
      }
    }
    return Error::New("未找到该告警");
  });
}

Error AlertStore::AcknowledgeAll() {
  return Modify([](std::vector<ClientAlert>& alerts) -> Error {
    for (auto& a : alerts) a.Acknowledged = true;
    return {};
  });
}

AlertCenterSummary AlertStore::Summary(int limit) {
  AlertCenterSummary s;
  s.Alerts = List("", limit);
  s.Total = static_cast<int64_t>(s.Alerts.size());
  for (const auto& a : s.Alerts) {
    if (!a.Acknowledged) s.Unacknowledged++;
    if (a.Severity == "critical") {
      s.Critical++;
    } else if (a.Severity == "warning") {
      s.Warning++;
    } else {
      s.Info++;
    }
  }
  s.TopIssue = topAlertIssue(s.Alerts);
  return s;
}

int64_t AlertStore::UnacknowledgedCount() {
  int64_t n = 0;
  for (const auto& a : loadAlerts()) {
    if (!a.Acknowledged) n++;
  }
  return n;
}

}  // namespace brennix::app

// ---- The App's alert centre -------------------------------------------------------------------

namespace brennix::app {

std::string App::currentDataDir() const {
  std::shared_lock lock(mu);
  return cfg.App.DataDir;
}

AlertStore App::alertStore() const {
  return AlertStore(currentDataDir(), alert_mu_, {.clock = &localClock()});
}

ClientAlert App::RaiseAlert(const std::string& severity, const std::string& category,
                            const std::string& title, const std::string& message,
                            const std::string& source) {
  const base::Time now = trustedNow();
  return alertStore().Raise(now, severity, category, title, message, source);
}

std::vector<ClientAlert> App::ListAlerts(const std::string& severity_filter, int limit) {
  return alertStore().List(severity_filter, limit);
}

Error App::AcknowledgeAlert(const std::string& id) { return alertStore().Acknowledge(id); }

Error App::AcknowledgeAllAlerts() { return alertStore().AcknowledgeAll(); }

AlertCenterSummary App::GetAlertCenterSummary(int limit) { return alertStore().Summary(limit); }

int64_t App::UnacknowledgedAlertCount() { return alertStore().UnacknowledgedCount(); }

}  // namespace brennix::app
