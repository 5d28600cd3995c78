// The alert page, the unacknowledged-alert badge and the audit page: the backend's alert centre
// and audit records as views with display texts and readable times, acknowledgements, and the
// audit export through a save dialog.
#include "internal/desktop/alerts.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/app/alert_center.h"
#include "internal/app/audit_log.h"
#include "internal/base/error_cause.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"
#include "internal/desktop/brand_logs.h"

namespace brennix::desktop {

namespace {

constexpr int kAlertLimitDefault = 100;
constexpr int kAlertLimitMax = 300;

// A failed record's detail is our own words, ": " and the error's chain, perhaps followed by a
// note of ours after a full-width "；". The page shows the words and the cause in one sentence;
// the stored record and its export keep the chain.
std::string AuditDetailForPage(const std::string& detail, const std::string& result) {
  if (result != "failed") return detail;
  // The first ": " ends our words; later ones belong to the chain. "备份失败: open x: denied；已重试"
  // splits into the words "备份失败", the chain "open x: denied" and the note "；已重试".
  const size_t colon = detail.find(": ");
  if (colon == std::string::npos) return detail;
  // In UTF-8 every byte of a Chinese character has its high bit set, so a prefix without such a
  // byte is pure ASCII. An empty prefix passes the test as well, and the detail is returned
  // unchanged.
  const std::string words = detail.substr(0, colon);
  // Only behind words of ours: a detail that starts with a path or a key is left alone.
  if (std::all_of(words.begin(), words.end(), [](char ch) { return (ch & 0x80) == 0; })) {
    return detail;
  }
  std::string chain = detail.substr(colon + 2);
  std::string note;
  if (const size_t semi = chain.find("；"); semi != std::string::npos) {
    // The note is copied with its leading "；" before the resize cuts it off, so it can be appended
    // again unchanged.
    note = chain.substr(semi);
    chain.resize(semi);
  }
  return words + ": " + base::ExplainError(base::Error::New(chain)).text + note;
}

// The raw severity and category words travel beside their display texts, so the page has both.
AlertView ViewOf(const app::ClientAlert& a) {
  AlertView v;
  v.ID = a.ID;
  v.Time = formatAuditTime(a.Time);
  v.Severity = a.Severity;
  v.SeverityText = alertSeverityText(a.Severity);
  v.Category = a.Category;
  v.CategoryText = alertCategoryText(a.Category);
  v.Title = a.Title;
  v.Message = a.Message;
  v.Source = a.Source;
  v.Acknowledged = a.Acknowledged;
  v.Occurrences = a.Occurrences;
  v.LastSeenAt = formatAuditTime(a.LastSeenAt);
  return v;
}

}  // namespace

std::string formatAuditTime(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  auto t = base::ParseRFC3339(trimmed);
  // Text that does not parse is shown as it came, untrimmed, instead of being dropped.
  if (!t) return std::string(text);
  return t->Format(kViewTimeLayout);
}

std::string alertSeverityText(std::string_view severity) {
  // Normalised first, so the comparisons below see one spelling. Anything other than critical or
  // warning is shown as a hint.
  const std::string s = app::normalizeAlertSeverity(severity);
  if (s == "critical") return "严重";
  if (s == "warning") return "警告";
  return "提示";
}

// Compares exactly, without trimming or lowering the case: "backup" gives "备份", but "Backup" falls
// through to "系统".
std::string alertCategoryText(std::string_view category) {
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"backup", "备份"},    {"restore", "恢复"}, {"drill", "恢复演练"},
      {"guard", "勒索防护"}, {"storage", "存储"}, {"update", "更新"},
  };
  for (const auto& [word, text] : kTexts) {
    if (category == word) return std::string(text);
  }
  return "系统";
}

// ---- Bound ------------------------------------------------------------------------------------

AlertCenterView App::GetAlertCenter(const std::string& severity_filter, int64_t limit) {
  // A limit out of range gets the default instead of the nearest bound: 300 stays 300, 301 becomes
  // 100. The range is tested before the cast, so a large int64_t cannot be cut down to a plausible
  // int.
  const int n =
      limit >= 1 && limit <= kAlertLimitMax ? static_cast<int>(limit) : kAlertLimitDefault;
  const app::AlertCenterSummary summary = backend->GetAlertCenterSummary(n);
  AlertCenterView view;
  view.Total = summary.Total;
  view.Unacknowledged = summary.Unacknowledged;
  view.Critical = summary.Critical;
  view.Warning = summary.Warning;
  view.Info = summary.Info;
  view.TopIssue = summary.TopIssue;
  // The filter narrows just the list copied below. The totals above come from the summary and do
  // not follow it, and the page may show fewer than n alerts. " Critical " matches the severity
  // "critical"; an empty filter or "all" keeps everything.
  const std::string filter = base::ToLower(base::TrimSpace(severity_filter));
  for (const auto& a : summary.Alerts) {
    if (!filter.empty() && filter != "all" && a.Severity != filter) continue;
    view.Alerts.push_back(ViewOf(a));
  }
  return view;
}

int64_t App::GetUnacknowledgedAlertCount() { return backend->UnacknowledgedAlertCount(); }

base::Error App::AcknowledgeAlert(const std::string& id) { return backend->AcknowledgeAlert(id); }

base::Error App::AcknowledgeAllAlerts() { return backend->AcknowledgeAllAlerts(); }

std::vector<AuditEntryView> App::GetOperationAudit(const std::string& action_filter,
                                                   int64_t limit) {
  // Outside 1..1000 the backend takes its default; keep such values out of int's way.
  const int n = limit >= 1 && limit <= app::kAuditListMax ? static_cast<int>(limit) : 0;
  std::vector<AuditEntryView> views;
  // The action filter goes to the backend along with the limit, unlike the severity filter of the
  // alert page, which is applied here.
  for (const auto& e : backend->ListOperations(action_filter, n)) {
    AuditEntryView v;
    v.Time = formatAuditTime(e.Time);
    v.Action = e.Action;
    v.Label = app::AuditActionLabel(e.Action);
    v.Target = e.Target;
    // The result decides whether the detail is rewritten, so both fields are passed.
    v.Detail = AuditDetailForPage(e.Detail, e.Result);
    v.Result = e.Result;
    v.Operator = e.Operator;
    views.push_back(std::move(v));
  }
  return views;
}

base::Result<app::AuditExportResult> App::ExportOperationAudit(const std::string& path,
                                                               const std::string& format) {
  return backend->ExportOperations(path, format);
}

// The format is settled before the dialog opens, because the suggested file name and the file
// filter are built from it.
base::Result<app::AuditExportResult> App::ExportOperationAuditDialog(const std::string& format) {
  std::string f = base::TrimSpace(format);
  if (f.empty()) f = "csv";
  // " JSON " becomes "json", so the check below, the extension and the backend all get the same
  // lower-case word.
  f = base::ToLower(base::TrimSpace(f));
  if (f != "csv" && f != "json") return base::Fail(base::Error::New("导出格式只支持 csv 或 json"));

  // Loaded once, so the null test and the dialog call use the same pointer even if the window
  // changes in between.
  shell::Shell* s = ctx.load();
  if (s == nullptr) return base::Fail(base::Error::New(kWindowNotReady));
  // The stamp has no colons, which Windows does not allow in file names: 07:08:09 on 6 May 2024
  // gives 20240506-070809.
  const std::string stamp = backend->LocalClock().Now().Local().Format("20060102-150405");
  shell::DialogOptions options;
  options.Title = "导出操作审计";
  options.DefaultFilename = fmt::format("Brennix-操作审计-{}.{}", stamp, f);
  options.Filters = {{base::ToUpper(f) + " 文件", "*." + f}};
  auto chosen = s->SaveFileDialog(options);
  if (!chosen) return base::Fail(chosen.error());
  const std::string path = base::TrimSpace(*chosen);
  // An empty path writes nothing and returns an empty result, not an error. A failure of the
  // dialog itself has already been returned above.
  if (path.empty()) return app::AuditExportResult{};
  return backend->ExportOperations(path, f);
}

// The strings are the names the methods are bound under. They are independent of the C++ names, so
// renaming a method does not rename its binding.
void bindAlerts(shell::Binder<App>& b) {
  b.Bind("GetAlertCenter", &App::GetAlertCenter);
  b.Bind("GetUnacknowledgedAlertCount", &App::GetUnacknowledgedAlertCount);
  b.Bind("AcknowledgeAlert", &App::AcknowledgeAlert);
  b.Bind("AcknowledgeAllAlerts", &App::AcknowledgeAllAlerts);
  b.Bind("GetOperationAudit", &App::GetOperationAudit);
  b.Bind("ExportOperationAudit", &App::ExportOperationAudit);
  b.Bind("ExportOperationAuditDialog", &App::ExportOperationAuditDialog);
}

}  // namespace brennix::desktop
