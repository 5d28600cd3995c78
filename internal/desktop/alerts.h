// The records of the alert-centre and audit bindings (alerts.cpp): alerts and audit records with
// display texts and readable times, as the alert and audit pages show them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shell/json_codec.h"

namespace brennix::desktop {

struct AlertView {
  std::string ID;
  std::string Time;  // readable
  std::string Severity;
  std::string SeverityText;
  std::string Category;
  std::string CategoryText;
  std::string Title;
  std::string Message;
  std::string Source;
  bool Acknowledged = false;
  int64_t Occurrences = 0;
  std::string LastSeenAt;  // readable

  static auto JSONFields() {
    using V = AlertView;
    return std::tuple{shell::Field("id", &V::ID),
                      shell::Field("time", &V::Time),
                      shell::Field("severity", &V::Severity),
                      shell::Field("severityText", &V::SeverityText),
                      shell::Field("category", &V::Category),
                      shell::Field("categoryText", &V::CategoryText),
                      shell::Field("title", &V::Title),
                      shell::Field("message", &V::Message),
                      shell::Field("source", &V::Source),
                      shell::Field("acknowledged", &V::Acknowledged),
                      shell::Field("occurrences", &V::Occurrences),
                      shell::Field("lastSeenAt", &V::LastSeenAt)};
  }
};

struct AlertCenterView {
  int64_t Total = 0;
  int64_t Unacknowledged = 0;
  int64_t Critical = 0;
  int64_t Warning = 0;
  int64_t Info = 0;
  std::string TopIssue;
  std::vector<AlertView> Alerts;  // newest first

  static auto JSONFields() {
    using V = AlertCenterView;
    return std::tuple{
        shell::Field("total", &V::Total),       shell::Field("unacknowledged", &V::Unacknowledged),
        shell::Field("critical", &V::Critical), shell::Field("warning", &V::Warning),
        shell::Field("info", &V::Info),         shell::Field("topIssue", &V::TopIssue),
        shell::Field("alerts", &V::Alerts)};
  }
};

// One audit record; the device identity is not shown.
struct AuditEntryView {
  std::string Time;  // readable
  std::string Action;
  std::string Label;
  std::string Target;
  std::string Detail;
  std::string Result;
  std::string Operator;

  static auto JSONFields() {
    using V = AuditEntryView;
    return std::tuple{shell::Field("time", &V::Time),        shell::Field("action", &V::Action),
                      shell::Field("label", &V::Label),      shell::Field("target", &V::Target),
                      shell::Field("detail", &V::Detail),    shell::Field("result", &V::Result),
                      shell::Field("operator", &V::Operator)};
  }
};

// An RFC 3339 text as "2006-01-02 15:04:05" in the offset it carries; other texts unchanged.
std::string formatAuditTime(std::string_view text);
// 严重, 警告 or 提示.
std::string alertSeverityText(std::string_view severity);
// The page's name of an alert category; 系统 for any other.
std::string alertCategoryText(std::string_view category);

}  // namespace brennix::desktop
