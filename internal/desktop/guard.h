// The records of the guard bindings (guard.cpp): the ransomware guard's state, its alerts with
// their advice, and the exception rules, as the security page shows them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/shell/json_codec.h"

namespace brennix::desktop {

// One alert of the guard.
struct GuardAlertView {
  std::string Level;  // "notice" or "critical"
  std::string Message;
  std::string Time;    // local, "2006-01-02 15:04:05"
  std::string Key;     // level|time|message: what IgnoreGuardAlert takes
  std::string Detail;  // advice for the level
  bool Ignored = false;

  static auto JSONFields() {
    using V = GuardAlertView;
    return std::tuple{shell::Field("level", &V::Level),   shell::Field("message", &V::Message),
                      shell::Field("time", &V::Time),     shell::Field("key", &V::Key),
                      shell::Field("detail", &V::Detail), shell::Field("ignored", &V::Ignored)};
  }
};

struct GuardView {
  bool Enabled = false;
  std::string Status;                                 // "disabled", "safe", "threat" or "stopped"
  std::vector<GuardAlertView> Alerts;                 // newest first
  std::optional<std::vector<std::string>> Whitelist;  // null when there is none

  static auto JSONFields() {
    using V = GuardView;
    return std::tuple{shell::Field("enabled", &V::Enabled), shell::Field("status", &V::Status),
                      shell::Field("alerts", &V::Alerts), shell::Field("whitelist", &V::Whitelist)};
  }
};

inline constexpr const char* kGuardCriticalAdvice =
    "严重告警会自动暂停备份（单个文件异常只记录，同一目录批量异常才暂停）。请先确认数据源目录内没有"
    "异常加密、批量删除或批量重命名，再恢复备份。";
inline constexpr const char* kGuardNoticeAdvice =
    "仅为信息提示，不影响备份：该文件扩展名不常见。若确属业务文件，可在“监控例外”中添加该扩展名。";

// An exception rule is an extension (".custom") or a path: never empty, never a pattern.
base::Error validateGuardWhitelistRule(const std::string& rule);

}  // namespace brennix::desktop
