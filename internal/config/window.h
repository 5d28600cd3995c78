// The daily backup window: the time of day at which scheduled backups may run.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/time.h"

namespace brennix::config {

// The effective window, computed from the backup section and never stored. Start and End are
// minutes after local midnight (0..1439); a window whose start equals its end is open all day.
// Enforced is only carried for the caller: outside an enforced window a scheduled run is
// dropped, otherwise it is postponed to NextOpen.
struct BackupWindow {
  int Start = 0;
  int End = 0;
  bool Enabled = false;
  bool AllDay = false;
  bool Enforced = false;

  // Whether a run may start at t: always when the window is off or all day; otherwise t's
  // wall-clock minute (in t's own zone, seconds ignored) lies in [Start, End), or, for a window
  // that crosses midnight, in [Start, 24:00) or [0, End).
  bool Allows(const base::Time& t) const;
  // t itself when the window allows t; otherwise the next opening: Start on t's calendar date in
  // t's zone when that is later than t, else Start on the next date.
  base::Time NextOpen(const base::Time& t) const;
};

// Minutes of the day of an "H:M" text (blanks around either part allowed, hour 0-23, minute
// 0-59); ok is false, and the minutes 0, for anything else (a time with seconds included).
struct ClockMinutes {
  int minutes = 0;
  bool ok = false;
};
ClockMinutes ParseClockMinutes(std::string_view text);

}  // namespace brennix::config
