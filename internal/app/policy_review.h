// The schedule review after the first measured full backup: the suggestion stored in the
// configuration, its view for the user interface, and the helpers that fill it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "nlohmann/json.hpp"

namespace brennix::app {

struct PolicyReviewView {
  bool Pending = false;
  std::string SuggestedAt;
  int64_t SizeBytes = 0;
  std::string SizeText;
  std::string FullDurationText;
  std::string UploadDurationText;
  std::string CurrentFullSchedule;  // of the first SQL Server source; empty when it has none
  std::string SuggestedFullSchedule;
  std::vector<std::string> CurrentIncrSchedules;
  std::vector<std::string> SuggestedIncrSchedules;
  std::string Summary;
  bool Resolved = false;
  std::string ResolvedAs;  // "applied" or "dismissed"
};

nlohmann::ordered_json ToJSON(const PolicyReviewView& v);

// The wizard is not pending and no suggestion was made yet.
bool policyReviewAllowed(const config::Config& c);
// Some source item is of type "sqlserver": only such sources take a suggestion.
bool hasSQLServerSource(const config::Config& c);
// The full expression and the differential expressions of the first "sqlserver" source item;
// empty when there is none.
std::pair<std::string, std::vector<std::string>> currentSourceSchedules(const config::Config& c);
// The trimmed text split at ";", pieces trimmed, empty pieces dropped.
std::vector<std::string> splitScheduleExpression(std::string_view text);
// "-", "512 B", "1.5 KB", "3.2 MB", "1.00 GB".
std::string humanizeBytes(int64_t bytes);
// "-", "59 秒", "1.0 分钟", "2.5 小时".
std::string humanizeDurationMS(int64_t ms);

}  // namespace brennix::app
