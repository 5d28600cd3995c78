// The wizard's clock times as the cron texts of the configuration.
#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/onboarding/onboarding.h"

namespace brennix::onboarding {

namespace {

// Accepts ASCII digits only, whatever the locale; bytes of multi-byte characters fail the range
// test.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The caller must pass at least two characters, both digits; neither is checked here.
int TwoDigits(std::string_view s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

// The five fields of a daily cron text for "HH:MM".
std::vector<std::string> DailyFields(std::string_view clock) {
  // Indexes 0 to 4 are minute, hour, day of month, month and weekday; fullScheduleForMode
  // overwrites index 2 or 4.
  return base::Split(dailyCron(clock), " ");
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const EditableSchedule& s) {
  j = nlohmann::ordered_json::object();
  j["fullMode"] = s.FullMode;
  j["fullTime"] = s.FullTime;
  j["fullSchedule"] = s.FullSchedule;
  j["fullScheduleText"] = s.FullScheduleText;
  j["differentialTimes"] = s.DifferentialTimes;
  j["incrementalSchedules"] = s.IncrementalSchedules;
  j["incrementalScheduleText"] = s.IncrementalScheduleText;
}

Result<std::string> normalizeClockTime(std::string_view text) {
  std::string t = base::TrimSpace(text);
  // The order of the conditions matters: the length is tested before any index is used, and the
  // digits before TwoDigits computes with them.
  bool ok = t.size() == 5 && IsDigit(t[0]) && IsDigit(t[1]) && t[2] == ':' && IsDigit(t[3]) &&
            IsDigit(t[4]) && TwoDigits(t) <= 23 && TwoDigits(std::string_view(t).substr(3)) <= 59;
  // {:?} prints the trimmed text in quotes with escapes, so 1"2 appears as "1\"2".
  if (!ok) return base::Fail(fmt::format("{:?} 不是有效的 24 小时时间", t));
  return t;
}

// Expects a time already passed by normalizeClockTime. Going through int drops leading zeros:
// "07:05" becomes "5 7 * * *". A text too short for a part gives 0 for it.
std::string dailyCron(std::string_view clock) {
  int hour = clock.size() >= 2 ? TwoDigits(clock.substr(0, 2)) : 0;
  int minute = clock.size() >= 5 ? TwoDigits(clock.substr(3, 2)) : 0;
  return fmt::format("{} {} * * *", minute, hour);
}

// Modes are compared exactly, so the caller must lower-case and trim them first, as BuildSchedule
// does.
Result<std::tuple<std::string, std::string>> fullScheduleForMode(std::string_view mode,
                                                                 std::string_view clock) {
  if (mode == kModeDaily) {
    return std::tuple{dailyCron(clock), fmt::format("每日 {}", clock)};
  }
  if (mode == kModeWeekly) {
    std::vector<std::string> fields = DailyFields(clock);
    fields[4] = "0";
    return std::tuple{base::Join(fields, " "), fmt::format("每周日 {}", clock)};
  }
  if (mode == kModeEvery3Days) {
    std::vector<std::string> fields = DailyFields(clock);
    fields[2] = "*/3";
    return std::tuple{base::Join(fields, " "), fmt::format("每三天 {}", clock)};
  }
  return base::Fail(fmt::format("不支持的全量备份频率: {}", mode));
}

// Stops at the first error, checking the full time, then the mode, then the differential times in
// the order given.
Result<EditableSchedule> BuildSchedule(std::string_view full_mode, std::string_view full_time,
                                       const std::vector<std::string>& differential_times) {
  std::string mode = base::ToLower(base::TrimSpace(full_mode));
  Result<std::string> full = normalizeClockTime(full_time);
  if (!full) return base::Fail(base::Wrap("全量备份时间无效", full.error()));
  auto full_schedule = fullScheduleForMode(mode, *full);
  if (!full_schedule) return base::Fail(full_schedule.error());

  std::vector<std::string> times;
  for (const std::string& text : differential_times) {
    Result<std::string> t = normalizeClockTime(text);
    if (!t) return base::Fail(base::Wrap("差异备份时间无效", t.error()));
    // Both sides are normalised by now, so " 02:00" is recognised as equal to "02:00".
    if (*t == *full) return base::Fail(fmt::format("全量和差异备份时间不能相同: {}", *full));
    times.push_back(*t);
  }
  // std::unique removes only adjacent duplicates, hence the sort. With a fixed HH:MM width, text
  // order is also time order.
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  if (times.empty()) return base::Fail("至少需要一个差异备份时间");

  EditableSchedule s;
  s.FullMode = mode;
  s.FullTime = *full;
  std::tie(s.FullSchedule, s.FullScheduleText) = *full_schedule;
  // The cron list and the joined text are built from times before it is moved into the result
  // below.
  for (const std::string& t : times) s.IncrementalSchedules.push_back(dailyCron(t));
  s.IncrementalScheduleText = "每日 " + base::Join(times, "、");
  s.DifferentialTimes = std::move(times);
  return s;
}

}  // namespace brennix::onboarding
