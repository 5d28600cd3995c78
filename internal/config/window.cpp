/*
 * Reads clock text as minutes after midnight and tells whether a moment lies in a daily window and
 * when that window next opens, with NextOpen working out dates only once Allows has said no.
 */
#include "internal/config/window.h"

#include <charconv>

#include "internal/base/strings.h"

namespace brennix::config {
namespace {

// A decimal integer with an optional sign, nothing else.
bool ParseDecimal(std::string_view s, int& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // from_chars takes a minus sign itself, so without this check "+-5" would pass as -5.
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = neg ? -v : v;
  return true;
}

}  // namespace

// Spaces around either number are accepted and leading zeros are optional: " 7 : 5" gives 7 * 60 +
// 5 = 425, while "24:00" is refused.
ClockMinutes ParseClockMinutes(std::string_view text) {
  std::string s = base::TrimSpace(text);
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return {};
  int hour = 0;
  int minute = 0;
  if (!ParseDecimal(base::TrimSpace(s.substr(0, colon)), hour) || hour < 0 || hour > 23) {
    return {};
  }
  if (!ParseDecimal(base::TrimSpace(s.substr(colon + 1)), minute) || minute < 0 || minute > 59) {
    return {};
  }
  return {hour * 60 + minute, true};
}

bool BackupWindow::Allows(const base::Time& t) const {
  if (!Enabled || AllDay) return true;
  base::CivilTime c = t.Civil();
  int m = c.hour * 60 + c.minute;
  // End is exclusive. Otherwise the window runs over midnight: with 1320 to 360, 23:00 (1380) and
  // 05:00 (300) are in, 12:00 (720) is out. Equal bounds allow every minute.
  if (Start < End) return Start <= m && m < End;
  return m >= Start || m < End;
}

base::Time BackupWindow::NextOpen(const base::Time& t) const {
  if (!Enabled || AllDay || Allows(t)) return t;
  base::CivilTime c = t.Civil();
  // The same wall-clock time on a given date, in t's own zone (the local zone follows daylight
  // saving; a fixed offset stays).
  auto at = [&](int day_offset) {
    // May exceed the month's length (31 + 1 = 32) and is passed on like that.
    int day = c.day + day_offset;
    if (t.IsLocal()) return base::LocalDate(c.year, c.month, day, Start / 60, Start % 60);
    return base::Time::Date(c.year, c.month, day, Start / 60, Start % 60, 0, 0, t.Offset());
  };
  base::Time open = at(0);
  // At 12:00, a 22:00 start is still ahead today; a 01:00 start has gone by, so tomorrow's is
  // taken.
  return open.After(t) ? open : at(1);
}

}  // namespace brennix::config
