// The security page: the ransomware guard's state and alerts, its switch, the pause it sets and
// the manual resume, ignored alerts and the exception rules. Each change the user makes here is
// recorded in the audit log.
#include "internal/desktop/guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"

namespace brennix::desktop {

namespace {

// One of these anywhere in a rule refuses it. Slash, backslash and colon are not among them, so
// directory paths pass.
constexpr std::string_view kForbiddenRuleChars = "*?<>|\"";

// A level other than the two known ones gets empty advice, and its alert is still shown.
std::string Advice(const std::string& level) {
  if (level == "critical") return kGuardCriticalAdvice;
  if (level == "notice") return kGuardNoticeAdvice;
  return "";
}

}  // namespace

// Trims only its own copy, so a caller that stores the rule has to trim it as well. The default
// Error returned at the end means the rule is accepted.
base::Error validateGuardWhitelistRule(const std::string& rule) {
  const std::string r = base::TrimSpace(rule);
  if (r.empty()) return base::Error::New("例外规则不能为空");
  if (r.find_first_of(kForbiddenRuleChars) != std::string::npos) {
    return base::Error::New("例外规则不支持通配符或非法字符，请填写扩展名（如 .custom）或目录路径");
  }
  return {};
}

GuardView App::GetGuardStatus() {
  GuardView view;
  view.Status = backend->GuardStatus();
  const config::Config c = cfg();
  view.Enabled = c.Guard.Enable;
  // The switch in the configuration outranks the monitor: when it is off the page shows
  // "disabled", even if the backend still reports a running guard.
  if (!c.Guard.Enable) {
    view.Status = "disabled";
  } else if (view.Status == "disabled") {
    // Switched on without a monitor (no directory to guard): nothing is wrong.
    view.Status = "safe";
  }

  const std::vector<guard::Alert> alerts = backend->GuardAlerts();
  {
    // Held for the whole loop because each alert is looked up in the shared set; the alerts were
    // fetched before, outside the lock.
    std::lock_guard lock(ignoredGuardKeysMu);
    for (const auto& a : alerts) {
      GuardAlertView v;
      v.Level = a.Level;
      v.Message = a.Message;
      v.Time = base::FormatLocal(a.Time, kViewTimeLayout);
      // Built from the shown fields alone, so an alert gets the same key at each call and a key
      // kept by IgnoreGuardAlert goes on matching.
      v.Key = fmt::format("{}|{}|{}", v.Level, v.Time, v.Message);
      if (ignoredGuardKeys.contains(v.Key)) continue;
      v.Detail = Advice(v.Level);
      view.Alerts.push_back(std::move(v));
    }
  }
  std::reverse(view.Alerts.begin(), view.Alerts.end());
  // Left unset for an empty list, so that the page receives null and not [].
  if (!c.Guard.Whitelist.empty()) view.Whitelist = c.Guard.Whitelist;
  return view;
}

// Changes the configuration in memory and the monitor; the file keeps the old switch until the
// page saves.
void App::SetGuardEnabled(bool on) {
  (void)updateEditableConfig([on](config::Config& c) {
    c.Guard.Enable = on;
    return base::Error();
  });
  // The monitor follows at once, built from the configuration in force.
  if (on) {
    backend->StartGuard();
  } else {
    backend->StopGuard();
  }
}

bool App::IsBackupPaused() { return backend->IsPaused(); }

void App::ResumeBackup() {
  backend->Resume();
  backend->RecordOperation("guard", "resume", "手动恢复因安全告警暂停的备份", "success");
}

void App::IgnoreGuardAlert(const std::string& key) {
  {
    // The inner scope drops the lock before the audit record is written, so GetGuardStatus does
    // not wait for that write.
    std::lock_guard lock(ignoredGuardKeysMu);
    ignoredGuardKeys.insert(key);
  }
  backend->RecordOperation("guard", "ignore-alert", "忽略安全告警 " + key, "success");
}

// Any error returns before the monitor and the audit log are touched. For example " .erp2024a " is
// stored as ".erp2024a"; adding ".ERP2024A" afterwards leaves the list as it is but is still
// recorded.
base::Error App::AddGuardWhitelistRule(const std::string& rule) {
  const std::string r = base::TrimSpace(rule);
  if (auto err = validateGuardWhitelistRule(r)) return err;
  if (auto err = updateAndCommitEditableConfig([&r](config::Config& c) {
        auto& list = c.Guard.Whitelist;
        bool present = std::any_of(list.begin(), list.end(),
                                   [&r](const std::string& e) { return base::EqualFold(e, r); });
        if (!present) list.push_back(r);
        return base::Error();
      })) {
    return err;
  }
  // Read back from cfg() after the commit, so the monitor gets the whole list in force and not
  // just the new rule.
  backend->SetGuardWhitelist(cfg().Guard.Whitelist);
  backend->RecordOperation("guard", "whitelist-add", "添加监控例外规则 " + r, "success");
  return {};
}

// Matches without regard to case, so "/SRV/CACHE" removes "/srv/cache". A rule that matches
// nothing is still committed and recorded.
void App::RemoveGuardWhitelistRule(const std::string& rule) {
  if (auto err = updateAndCommitEditableConfig([&rule](config::Config& c) {
        std::erase_if(c.Guard.Whitelist,
                      [&rule](const std::string& e) { return base::EqualFold(e, rule); });
        return base::Error();
      })) {
    return;
  }
  backend->SetGuardWhitelist(cfg().Guard.Whitelist);
  backend->RecordOperation("guard", "whitelist-remove", "移除监控例外规则 " + rule, "success");
}

void bindGuard(shell::Binder<App>& b) {
  b.Bind("GetGuardStatus", &App::GetGuardStatus);
  b.Bind("SetGuardEnabled", &App::SetGuardEnabled);
  b.Bind("IsBackupPaused", &App::IsBackupPaused);
  b.Bind("ResumeBackup", &App::ResumeBackup);
  b.Bind("IgnoreGuardAlert", &App::IgnoreGuardAlert);
  b.Bind("AddGuardWhitelistRule", &App::AddGuardWhitelistRule);
  b.Bind("RemoveGuardWhitelistRule", &App::RemoveGuardWhitelistRule);
}

}  // namespace brennix::desktop
