/*
 * Turns instants into calendar fields and text and back, with Go's layout strings as the format
 * language. An instant is Unix seconds plus nanoseconds; Time::Make normalises the pair and fixes
 * the zone offset, and the Time factories and conversions here go through it. NextChunk splits a
 * layout into literal text and one element at a time: Time::Format writes each element from
 * Civil(), ParseImpl reads each one and then builds the Time. Local zone data comes from the C
 * runtime through LocalOffsetAt and LocalZoneName. Durations have their own formatter, parser and
 * rounding, and the clocks at the end supply the current time.
 */
#include "internal/base/time.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>

namespace brennix::base {

// Days since 1970-01-01 in the proleptic Gregorian calendar (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March here, so January and February belong to the year before and the
  // leap day falls at the very end of a year. m must be 1 to 12; this function does not normalise
  // it.
  y -= m <= 2;
  // An era is 400 years, after which the calendar repeats. Subtracting 399 first makes the
  // division round down for negative years: year -1 gives era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, 0 for 1 March. The months from March on repeat a pattern of 153
  // days in five months, which (153 * mp + 2) / 5 reproduces: January is mp 10 and starts at day
  // 306.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in an era and 719468 the days from 0000-03-01 to 1970-01-01. For
  // 1970-01-01: y is 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, through the same March-based eras. Day 0 becomes doe 135080 in era
// 4, then yoe 369, doy 306, mp 10, which is 1 January of 1970.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take the leap days out of doe before dividing by 365. Without them the last
  // days of a long run of years would be counted into the next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the year before, so the calendar year is one higher for
  // them.
  y += (m <= 2);
}

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86400;

constexpr std::array<std::string_view, 12> kLongMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 12> kShortMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};

// Division rounding towards minus infinity, where C++ rounds towards zero: FloorDiv(-1, 1000) is
// -1. Times before 1970 depend on it, since the remainder left over is then never negative. b must
// not be 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1 to 12, as it indexes the table directly; callers check or default it first.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Seconds since the epoch of the given fields read as UTC, normalising out-of-range values;
// the nanoseconds are returned normalised in nsec_out.
int64_t CivilToUnix(int64_t year, int64_t month, int64_t day, int hour, int minute, int second,
                    int nanosecond, int32_t& nsec_out) {
  // Months outside 1 to 12 carry into the year: month 14 of 2023 has m0 13, which gives 2024 and
  // m0 1, February. Month 0 gives December of the year before. The year must be adjusted before m0
  // is reduced, as both steps use the old m0.
  int64_t m0 = month - 1;
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  // The day is added to the first of the month instead of being passed on, so any value simply
  // runs over: day 31 of February 2023 lands on 3 March.
  int64_t secs = (DaysFromCivil(year, static_cast<int>(m0) + 1, 1) + day - 1) * kSecondsPerDay +
                 int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  // A negative nanosecond borrows a second: -1 takes one from secs and leaves 999999999.
  secs += FloorDiv(nanosecond, kNanosPerSecond);
  nsec_out =
      static_cast<int32_t>(nanosecond - FloorDiv(nanosecond, kNanosPerSecond) * kNanosPerSecond);
  return secs;
}

#ifdef _WIN32
// The C runtime's local time honours TZ (as tests pin it) and otherwise the system's zone. It
// knows only 1970 to 3000: an instant outside takes the offset of the nearest one inside.
bool LocalTm(int64_t unix_sec, struct tm& out) {
  // Both bounds lie one day inside the range, at 86400 and 32503593600, which leaves room for the
  // zone's offset. ClampedUnix has to use the same two bounds.
  constexpr int64_t kFirst = kSecondsPerDay, kLast = 32503680000LL - kSecondsPerDay;
  __time64_t t = static_cast<__time64_t>(std::clamp(unix_sec, kFirst, kLast));
  return _localtime64_s(&out, &t) == 0;
}

// Reads local clock fields as if they were UTC. The result less the real instant is the zone's
// offset: 08:00 on the clock at 00:00 UTC gives 28800. tm_year counts from 1900 and tm_mon from 0.
int64_t TmAsUTC(const struct tm& tm) {
  return DaysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) * kSecondsPerDay +
         int64_t{tm.tm_hour} * 3600 + int64_t{tm.tm_min} * 60 + tm.tm_sec;
}

// The instant LocalTm really converted. LocalOffsetAt must subtract this one and not the caller's,
// or a time after 3000 would get an offset of years.
int64_t ClampedUnix(int64_t unix_sec) {
  return std::clamp(unix_sec, kSecondsPerDay, 32503680000LL - kSecondsPerDay);
}

// The zone's abbreviation when the runtime has one ("CST" from TZ=CST-8); the system's own zone
// names are long, localised and in the ANSI code page ("China Standard Time"), so those give
// nothing and the numeric offset is shown instead.
std::string LocalZoneName(int64_t unix_sec) {
  struct tm tm {};
  if (!LocalTm(unix_sec, tm)) return {};
  // _tzname is what the runtime's _tzset made of TZ or of the system's zone.
  const char* zone = _tzname[tm.tm_isdst > 0 ? 1 : 0];
  if (zone == nullptr) return {};
  std::string name(zone);
  // Only a short run of ASCII letters, digits and signs passes as an abbreviation. An empty result
  // makes Format fall back to the number.
  if (name.size() < 3 || name.size() > 6) return {};
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' || c == '-' ||
          (c >= '0' && c <= '9'))) {
      return {};
    }
  }
  return name;
}
#else
bool LocalTm(int64_t unix_sec, struct tm& out) {
  // Matters where time_t is narrower than 64 bits: the cast below would otherwise change the
  // instant without notice.
  if (unix_sec < std::numeric_limits<time_t>::min() ||
      unix_sec > std::numeric_limits<time_t>::max()) {
    return false;
  }
  time_t t = static_cast<time_t>(unix_sec);
  return localtime_r(&t, &out) != nullptr;
}

// The abbreviation of the local zone at an instant ("CST"), empty when unknown.
std::string LocalZoneName(int64_t unix_sec) {
  struct tm tm {};
  // The abbreviation belongs to the instant and not just to the zone, so it can differ between
  // summer and winter.
  if (!LocalTm(unix_sec, tm) || tm.tm_zone == nullptr) return {};
  return tm.tm_zone;
}
#endif

// Local seconds (fields read as UTC) to an instant, choosing the offset as Go's Date does.
int64_t LocalToUnix(int64_t local_secs) {
  // The first guess looks up the offset as though the local reading were UTC, which can fall on
  // the wrong side of a clock change. The second lookup, at the instant that guess gives, decides.
  int offset = LocalOffsetAt(local_secs);
  if (offset != 0) {
    int64_t utc = local_secs - offset;
    int other = LocalOffsetAt(utc);
    // New York on the morning the clocks go forward at 07:00 UTC: for 04:00 the first lookup still
    // finds -5 hours, the instant 09:00 UTC then finds -4, and the result is 08:00 UTC, which does
    // show 04:00 there.
    if (other != offset) offset = other;
  }
  return local_secs - offset;
}

// Go's time.quote: double quotes, with control and non-ASCII bytes as \x escapes.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    // Bytes are escaped one by one, so a UTF-8 character of three bytes becomes three \x escapes
    // and the message stays ASCII whatever the input held.
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// ---- Layout lexer -------------------------------------------------------------------------

enum Std {
  // No element found: the chunk's prefix is then the whole rest of the layout.
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  // The 24-hour form, written "15" in a layout; the two below are the 12-hour forms "3" and "03".
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  // The kISO8601 kinds write "Z" for offset 0 and read either "Z" or a number. The kNum kinds
  // below always use the number.
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTZ,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  // Exactly as many digits as the layout has, zeros kept. kFrac9 drops trailing zeros, and in
  // parsing the whole fraction may be missing. The digit count travels in Chunk::frac_digits.
  kFrac0,
  kFrac9,
};

struct Chunk {
  // Prefix, token and suffix are adjoining views into the layout, so they are valid only as long
  // as its text. Except for kNone the token is never empty, so a loop that goes on with the suffix
  // always ends.
  std::string_view prefix;
  Std std = kNone;
  std::string_view token;  // the layout text of std
  int frac_digits = 0;
  std::string_view suffix;
};

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
// False past the end as well, so callers can scan forward without a bounds check of their own.
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Finds the first layout element from the left. Where one element is the start of another the
// longer must be tested first: "January" before "Jan", "2006" before "2", "-0700" before "-07".
Chunk NextChunk(std::string_view layout) {
  auto at = [&](size_t i, Std std, size_t len, int frac = 0) {
    return Chunk{layout.substr(0, i), std, layout.substr(i, len), frac, layout.substr(i + len)};
  };
  auto has = [&](size_t i, std::string_view word) { return layout.substr(i).starts_with(word); };
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (has(i, "January")) return at(i, kLongMonth, 7);
        // A lower-case letter after the short name makes it an ordinary word: "Janet" in a layout
        // stays literal text.
        if (has(i, "Jan") && !StartsWithLower(layout.substr(i + 3))) return at(i, kMonth, 3);
        break;
      case 'M':
        if (has(i, "Monday")) return at(i, kLongWeekDay, 6);
        if (has(i, "Mon") && !StartsWithLower(layout.substr(i + 3))) return at(i, kWeekDay, 3);
        if (has(i, "MST")) return at(i, kTZ, 3);
        break;
      case '0':
        // "01" to "06" are month, day, 12-hour, minute, second and two-digit year, in the order of
        // the table. The character range checked here is what keeps the index inside it.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Std kZeroX[] = {kZeroMonth,  kZeroDay,    kZeroHour12,
                                           kZeroMinute, kZeroSecond, kYear};
          return at(i, kZeroX[layout[i + 1] - '1'], 2);
        }
        if (has(i, "002")) return at(i, kZeroYearDay, 3);
        break;
      case '1':
        if (has(i, "15")) return at(i, kHour, 2);
        // Any other "1" in a layout is the month, even inside a longer number, so literal digits
        // in a layout are rarely literal.
        return at(i, kNumMonth, 1);
      case '2':
        if (has(i, "2006")) return at(i, kLongYear, 4);
        return at(i, kDay, 1);
      case '_':
        if (has(i, "_2")) {
          // "_2006" is a literal underscore followed by the year.
          if (has(i, "_2006")) return at(i + 1, kLongYear, 4);
          return at(i, kUnderDay, 2);
        }
        // Reached only when the second character is not "2", so a day and a year day are never
        // confused.
        if (has(i, "__2")) return at(i, kUnderYearDay, 3);
        break;
      case '3':
        return at(i, kHour12, 1);
      case '4':
        return at(i, kMinute, 1);
      case '5':
        return at(i, kSecond, 1);
      case 'P':
        if (has(i, "PM")) return at(i, kPM, 2);
        break;
      case 'p':
        if (has(i, "pm")) return at(i, kpm, 2);
        break;
      case '-':
        // The seconds form comes before "-0700", which is its beginning; in the other order the
        // last two zeros would be left as literal text.
        if (has(i, "-070000")) return at(i, kNumSecondsTZ, 7);
        if (has(i, "-07:00:00")) return at(i, kNumColonSecondsTZ, 9);
        if (has(i, "-0700")) return at(i, kNumTZ, 5);
        if (has(i, "-07:00")) return at(i, kNumColonTZ, 6);
        if (has(i, "-07")) return at(i, kNumShortTZ, 3);
        break;
      case 'Z':
        // Same order as for the minus sign, and for the same reason.
        if (has(i, "Z070000")) return at(i, kISO8601SecondsTZ, 7);
        if (has(i, "Z07:00:00")) return at(i, kISO8601ColonSecondsTZ, 9);
        if (has(i, "Z0700")) return at(i, kISO8601TZ, 5);
        if (has(i, "Z07:00")) return at(i, kISO8601ColonTZ, 6);
        if (has(i, "Z07")) return at(i, kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // Only a run of one repeated digit that ends here is a fraction.
          if (!IsDigitAt(layout, j)) {
            // The token includes the separator, the digit count does not: ".000" has length 4 and
            // frac_digits 3. Format takes the separator back from token[0].
            return at(i, ch == '0' ? kFrac0 : kFrac9, j - i, static_cast<int>(j - i - 1));
          }
        }
        break;
      default:
        break;
    }
  }
  // No element left: everything is literal, and the empty suffix ends the caller's work.
  return Chunk{layout, kNone, {}, 0, {}};
}

// The width counts digits only, so -5 at width 4 is "-0005". Width 0 means no padding; 0 itself
// still prints one digit.
void AppendInt(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b += '-';
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value
    // does not fit the signed type.
    u = 0 - u;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int i = n; i < width; ++i) b += '0';
  while (n > 0) b += buf[--n];
}

// nsec must be 0 to 999999999. With 120000000 and three digits the result is ".120", or ".12" when
// trimmed.
void AppendFraction(std::string& b, int nsec, int digits, bool trim, char sep) {
  char buf[9];
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + nsec % 10);
    nsec /= 10;
  }
  // There are nine digits to give; a longer run in the layout prints just those nine.
  int n = digits > 9 ? 9 : digits;
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    // A trimmed fraction of all zeros leaves nothing, not even the separator, so this return must
    // come before it is written.
    if (n == 0) return;
  }
  b += sep;
  b.append(buf, n);
}

// ---- Parsing helpers ----------------------------------------------------------------------

// Go's getnum: one or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigitAt(s, 0)) return false;
  // A single digit is taken only by the unpadded elements: "7" matches layout "2" but not "02".
  // Nothing is consumed on failure.
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// One to three digits (exactly three when fixed).
bool GetNum3(std::string_view& s, bool fixed, int& out) {
  int n = 0, i = 0;
  for (; i < 3 && IsDigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  // At least one digit is required, and out and s are left alone when the count is wrong.
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  s.remove_prefix(i);
  return true;
}

// Literal layout text; a space in the layout matches any run of spaces (as Go's skip does).
bool SkipPrefix(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A value that has ended passes too, so trailing spaces in the layout need no counterpart.
      // The reverse does not hold: a space in the value where the layout has none fails below.
      if (!value.empty() && value[0] != ' ') return false;
      while (!prefix.empty() && prefix[0] == ' ') prefix.remove_prefix(1);
      while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Matches a name at the start of value without regard to ASCII case, consumes it and returns its
// index, or -1 with value untouched. The month cases add 1 to the index.
template <size_t N>
int LookupName(const std::array<std::string_view, N>& names, std::string_view& value) {
  for (size_t i = 0; i < N; ++i) {
    std::string_view name = names[i];
    if (value.size() < name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) {
      char a = value[k], b = name[k];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
      same = a == b;
    }
    if (same) {
      value.remove_prefix(name.size());
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A fraction starting with "." or ",": up to nine digits kept, more are read and dropped.
bool ParseNanos(std::string_view digits_with_sep, int& out) {
  if (digits_with_sep.empty() || (digits_with_sep[0] != '.' && digits_with_sep[0] != ','))
    return false;
  std::string_view d = digits_with_sep.substr(1);
  if (d.empty()) return false;
  int ns = 0;
  // The digits must fill the whole view; callers measure the run first and pass exactly that.
  for (size_t i = 0; i < d.size(); ++i) {
    if (d[i] < '0' || d[i] > '9') return false;
    if (i < 9) ns = ns * 10 + (d[i] - '0');
  }
  // Scales a short fraction up to nanoseconds: ".5" reads 5 and becomes 500000000.
  for (size_t i = d.size(); i < 9; ++i) ns *= 10;
  out = ns;
  return true;
}

// Go's parseTimeZone: the length of a zone abbreviation at the start of value, 0 when none.
size_t ZoneNameLen(std::string_view value) {
  if (value.size() < 3) return 0;
  // These two have a lower-case letter, so the count of capitals below would miss them.
  if (value.starts_with("ChST") || value.starts_with("MeST")) return 4;
  if (value.starts_with("GMT")) {
    // "GMT" may carry an hour offset that belongs to the name: "GMT+8" has length 5. With a sign
    // but no digits, or more than 23 hours, only "GMT" counts and the rest stays in the value.
    std::string_view rest = value.substr(3);
    if (rest.empty() || (rest[0] != '+' && rest[0] != '-')) return 3;
    size_t i = 1;
    int x = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i < 4)
      x = x * 10 + (rest[i++] - '0');
    if (i == 1 || x > 23) return 3;
    return 3 + i;
  }
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return (value[3] == 'T' || value.starts_with("WITA")) ? 4 : 0;
    case 5:
      return value[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// The first pair is the complete layout and value, the second the element that failed and the text
// it was tried on.
Error ParseError(std::string_view layout, std::string_view value, std::string_view layout_elem,
                 std::string_view value_elem) {
  return Error::New("parsing time " + Quote(value) + " as " + Quote(layout) + ": cannot parse " +
                    Quote(value_elem) + " as " + Quote(layout_elem));
}

// The message brings its own leading ": ", as it is joined on without a separator.
Error ParseMessage(std::string_view value, std::string_view message) {
  return Error::New("parsing time " + Quote(value) + std::string(message));
}

// Works in three stages: read each layout element into plain fields, reconcile them (AM/PM, year
// day, days in the month), then choose the zone. No Time is built until every field has passed its
// check.
Result<Time> ParseImpl(std::string_view layout, std::string_view value, bool default_local) {
  // layout and value are consumed as the loop goes on, so the full texts are kept for the error
  // messages.
  const std::string_view alayout = layout, avalue = value;
  // Set by an element that was well formed but too large or too small. It is turned into an error
  // in one place, after the switch.
  const char* range_err = nullptr;
  bool am = false, pm = false;
  int64_t year = 0;
  // -1 marks a date field the layout did not supply, which lets a year day be compared only with
  // what was really read.
  int month = -1, day = -1, yday = -1, hour = 0, minute = 0, second = 0, nsec = 0;
  bool utc = false, have_offset = false;
  int offset = 0;
  std::string zone_name;

  for (;;) {
    Chunk c = NextChunk(layout);
    if (!SkipPrefix(value, c.prefix)) return Fail(ParseError(alayout, avalue, c.prefix, value));
    if (c.std == kNone) {
      // The layout is used up, so anything still in the value is an error, not ignored.
      if (!value.empty()) return Fail(ParseMessage(avalue, ": extra text: " + Quote(value)));
      break;
    }
    layout = c.suffix;
    // The value as it was before this element; the cases below may consume part of it before they
    // fail.
    const std::string_view hold = value;
    bool ok = true;
    switch (c.std) {
      case kYear: {
        int yy;
        ok = value.size() >= 2 && GetNum(value, true, yy);
        // Two-digit years cover 1969 to 2068: 69 becomes 1969 and 68 becomes 2068.
        if (ok) year = yy >= 69 ? 1900 + yy : 2000 + yy;
        break;
      }
      case kLongYear:
        ok = value.size() >= 4;
        for (int i = 0; ok && i < 4; ++i) ok = IsDigitAt(value, i);
        if (ok) {
          year = (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 +
                 (value[3] - '0');
          value.remove_prefix(4);
        }
        break;
      case kMonth:
      case kLongMonth: {
        int m = c.std == kMonth ? LookupName(kShortMonths, value) : LookupName(kLongMonths, value);
        ok = m >= 0;
        // A failed lookup leaves 0 here, but ok is false then and the function returns before
        // month is used.
        month = m + 1;
        break;
      }
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(value, c.std == kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      case kWeekDay:
        ok = LookupName(kShortDays, value) >= 0;  // read, not checked against the date
        break;
      case kLongWeekDay:
        ok = LookupName(kLongDays, value) >= 0;
        break;
      case kDay:
      case kUnderDay:
      case kZeroDay:
        // The padding blank is optional, so both " 5" and "15" fit "_2".
        if (c.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(value, c.std == kZeroDay, day);
        break;  // checked against the month below
      case kUnderYearDay:
      case kZeroYearDay:
        for (int i = 0; i < 2 && c.std == kUnderYearDay && !value.empty() && value[0] == ' '; ++i)
          value.remove_prefix(1);
        ok = GetNum3(value, c.std == kZeroYearDay, yday);
        break;
      case kHour:
        ok = GetNum(value, false, hour);
        if (ok && (hour < 0 || hour >= 24)) range_err = "hour";
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum(value, c.std == kZeroHour12, hour);
        // 0 is accepted as well as 12; AM and PM are applied only after the loop, since they may
        // come before or after the hour.
        if (ok && (hour < 0 || hour > 12)) range_err = "hour";
        break;
      case kMinute:
      case kZeroMinute:
        ok = GetNum(value, c.std == kZeroMinute, minute);
        if (ok && (minute < 0 || minute >= 60)) range_err = "minute";
        break;
      case kSecond:
      case kZeroSecond: {
        ok = GetNum(value, c.std == kZeroSecond, second);
        if (!ok) break;
        if (second < 0 || second >= 60) {
          range_err = "second";
          break;
        }
        // A fraction may follow the seconds even when the layout has none.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
          // layout already points past the seconds, so this looks at the next element. If that is
          // a fraction it must be left for its own case, otherwise it would find its digits gone.
          Std next = NextChunk(layout).std;
          if (next == kFrac0 || next == kFrac9) break;
          size_t n = 2;
          while (IsDigitAt(value, n)) ++n;
          ok = ParseNanos(value.substr(0, n), nsec);
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm: {
        ok = value.size() >= 2;
        if (!ok) break;
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        // Case follows the layout: "PM" accepts "PM" and "AM", "pm" only the lower-case pair.
        if (p == (c.std == kPM ? "PM" : "pm")) {
          pm = true;
        } else if (p == (c.std == kPM ? "AM" : "am")) {
          am = true;
        } else {
          ok = false;
        }
        break;
      }
      case kISO8601TZ:
      case kISO8601ShortTZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ColonSecondsTZ:
        // Only "Z" is special here; a numeric offset falls through and is read as in the kNum
        // kinds.
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        [[fallthrough]];
      case kNumTZ:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumSecondsTZ:
      case kNumColonSecondsTZ: {
        // The defaults let the forms without minutes or seconds pass through the same digit checks
        // below.
        std::string_view sign, hh, mm = "00", ss = "00";
        size_t used = 0;
        switch (c.std) {
          case kISO8601ColonTZ:
          case kNumColonTZ:
            ok = value.size() >= 6 && value[3] == ':';
            if (ok) hh = value.substr(1, 2), mm = value.substr(4, 2), used = 6;
            break;
          case kISO8601ShortTZ:
          case kNumShortTZ:
            ok = value.size() >= 3;
            if (ok) hh = value.substr(1, 2), used = 3;
            break;
          case kISO8601ColonSecondsTZ:
          case kNumColonSecondsTZ:
            ok = value.size() >= 9 && value[3] == ':' && value[6] == ':';
            if (ok) hh = value.substr(1, 2), mm = value.substr(4, 2), ss = value.substr(7, 2);
            used = 9;
            break;
          case kISO8601SecondsTZ:
          case kNumSecondsTZ:
            ok = value.size() >= 7;
            if (ok) hh = value.substr(1, 2), mm = value.substr(3, 2), ss = value.substr(5, 2);
            used = 7;
            break;
          default:
            // The forms with hours and minutes but no colon, such as "+0800".
            ok = value.size() >= 5;
            if (ok) hh = value.substr(1, 2), mm = value.substr(3, 2), used = 5;
            break;
        }
        if (!ok) break;
        sign = value.substr(0, 1);
        int h, m, s;
        // hh, mm and ss are two-character views, so the fixed form of GetNum demands two digits in
        // each; the colons were checked by position above.
        ok = GetNum(hh, true, h) && GetNum(mm, true, m) && GetNum(ss, true, s) &&
             (sign == "+" || sign == "-");
        if (!ok) break;
        value.remove_prefix(used);
        // Go accepts 24 hours and 60 minutes or seconds here, as some writers use them.
        if (h > 24) range_err = "time zone offset hour";
        if (m > 60) range_err = "time zone offset minute";
        if (s > 60) range_err = "time zone offset second";
        // Seconds east of UTC: "+05:30" gives (5 * 60 + 30) * 60 = 19800. The sign covers the
        // minutes and seconds too.
        offset = (h * 60 + m) * 60 + s;
        if (sign == "-") offset = -offset;
        have_offset = true;
        break;
      }
      case kTZ: {
        if (value.starts_with("UTC")) {
          value.remove_prefix(3);
          utc = true;
          break;
        }
        // Only the name is stored now; what offset it stands for depends on the date, which may
        // not have been read yet.
        size_t n = ZoneNameLen(value);
        ok = n > 0;
        if (ok) {
          zone_name = std::string(value.substr(0, n));
          value.remove_prefix(n);
        }
        break;
      }
      case kFrac0: {
        // The separator and exactly the layout's digits. Further digits stay in the value and fail
        // against whatever comes next.
        size_t n = 1 + static_cast<size_t>(c.frac_digits);
        ok = value.size() >= n && ParseNanos(value.substr(0, n), nsec);
        if (ok) value.remove_prefix(n);
        break;
      }
      case kFrac9: {
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigitAt(value, 1))
          break;  // the fraction is optional
        size_t n = 1;
        while (IsDigitAt(value, n)) ++n;
        ok = ParseNanos(value.substr(0, n), nsec);
        value.remove_prefix(n);
        break;
      }
      case kNone:
        break;
    }
    // Must come before the check of ok, so that a number out of range is reported as such.
    if (range_err != nullptr) {
      return Fail(ParseMessage(avalue, std::string(": ") + range_err + " out of range"));
    }
    if (!ok) return Fail(ParseError(alayout, avalue, c.token, hold));
  }

  // 12 PM stays 12 and 12 AM becomes 0; 3 PM becomes 15. An hour of 13 or more from a 24-hour
  // element is not changed.
  if (pm && hour < 12) {
    hour += 12;
  } else if (am && hour == 12) {
    hour = 0;
  }

  if (yday >= 0) {
    int m = 0, d = 0;
    if (IsLeap(year)) {
      // Day 60 of a leap year is 29 February, which the table below does not have. Later days move
      // down by one so that the table for common years fits them: day 366 becomes 365, 31
      // December.
      if (yday == 31 + 29) {
        m = 2, d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    // Checked after the leap year shift, so 366 passes in a leap year only.
    if (yday < 1 || yday > 365) return Fail(ParseMessage(avalue, ": day-of-year out of range"));
    if (m == 0) {
      static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
      // Finds the first month whose end is not before the day: for 32, January ends at 31,
      // February at 59, so m is 2 and d is 32 - 31 = 1.
      m = 1;
      while (kBefore[m] < yday) ++m;
      d = yday - kBefore[m - 1];
    }
    // A month or day given beside the year day must agree with it; it is never silently replaced.
    if (month >= 0 && month != m)
      return Fail(ParseMessage(avalue, ": day-of-year does not match month"));
    if (day >= 0 && day != d) return Fail(ParseMessage(avalue, ": day-of-year does not match day"));
    month = m;
    day = d;
  } else {
    // A layout without a date gives 1 January, and without a year the year is 0.
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // Needed because Time::Date would accept 30 February and carry it into March.
  if (day < 1 || day > DaysIn(month, year)) {
    return Fail(ParseMessage(avalue, ": day out of range"));
  }

  // "Z" or "UTC" in the value wins over an offset or zone name read elsewhere in it.
  if (utc) return Time::Date(year, month, day, hour, minute, second, nsec, 0);
  if (have_offset || !zone_name.empty()) {
    // The clock reading taken as UTC; subtracting the zone's offset afterwards gives the true
    // instant.
    Time fields = Time::Date(year, month, day, hour, minute, second, nsec, 0);
    int64_t as_utc = fields.Unix();
    if (!have_offset) {
      // A zone name: the local zone's own abbreviation gives its offset; "GMT+8" says it;
      // any other name is taken as UTC, as Go does.
      int64_t guess = as_utc - LocalOffsetAt(as_utc);
      // The name is compared at the guessed instant, as the local abbreviation may change with the
      // season.
      if (LocalZoneName(guess) == zone_name) {
        return Time::FromUnix(guess, nsec);
      }
      if (zone_name.size() > 3 && zone_name.starts_with("GMT")) {
        // "GMT+8" leaves "+8", which gives 28800. ZoneNameLen let through only a sign with digits
        // up to 23, so the conversion has a number to read.
        offset = std::stoi(zone_name.substr(3)) * 3600;
      }
    }
    int64_t instant = as_utc - offset;
    // An offset that is the local zone's at that instant means local time.
    if (LocalOffsetAt(instant) == offset) return Time::FromUnix(instant, nsec);
    return Time::FromUnix(instant, nsec).In(offset);
  }
  // Only a value without any zone information gets here; this is the one point where Parse and
  // ParseInLocal differ.
  if (default_local) return LocalDate(year, month, day, hour, minute, second, nsec);
  return Time::Date(year, month, day, hour, minute, second, nsec, 0);
}

// Exactly n digits at a fixed place: no sign or blank is accepted, and out is set only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

// ---- Time ---------------------------------------------------------------------------------

int LocalOffsetAt(int64_t unix_sec) {
  struct tm tm {};
  // A failed conversion counts as UTC. Otherwise the result is in seconds, positive east of
  // Greenwich.
  if (!LocalTm(unix_sec, tm)) return 0;
#ifdef _WIN32
  return static_cast<int>(TmAsUTC(tm) - ClampedUnix(unix_sec));
#else
  return static_cast<int>(tm.tm_gmtoff);
#endif
}

// Keeps nsec_ between 0 and 999999999, so the second and nanosecond of an instant have one form:
// Make(5, -1) stores 4 and 999999999. The offset argument is ignored for a local time.
Time Time::Make(int64_t sec, int64_t nsec, bool local, int offset) {
  sec += FloorDiv(nsec, kNanosPerSecond);
  nsec -= FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.local_ = local;
  // Looked up after the carry, at the final second. A local Time thus holds the offset in force at
  // its own instant, and Add must come back here to have it looked up again.
  t.offset_ = local ? LocalOffsetAt(sec) : offset;
  return t;
}

Time Time::FromUnix(int64_t sec, int64_t nsec) { return Make(sec, nsec, true, 0); }
Time Time::FromUnixMilli(int64_t msec) {
  // Rounds down, then scales the rest: -1 ms is second -1 with 999000000 nanoseconds.
  return Make(FloorDiv(msec, 1000), (msec - FloorDiv(msec, 1000) * 1000) * 1'000'000, true, 0);
}
Time Time::FromUnixNano(int64_t nsec) {
  return Make(FloorDiv(nsec, kNanosPerSecond),
              nsec - FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond, true, 0);
}
Time Time::FromTimePoint(std::chrono::system_clock::time_point tp) {
  return FromUnixNano(std::chrono::duration_cast<Duration>(tp.time_since_epoch()).count());
}
Time Time::Now() { return FromTimePoint(std::chrono::system_clock::now()); }

Time Time::Date(int64_t year, int64_t month, int64_t day, int hour, int minute, int second,
                int nanosecond, int offset_seconds) {
  int32_t nsec = 0;
  int64_t secs = CivilToUnix(year, month, day, hour, minute, second, nanosecond, nsec);
  // The fields are a clock reading at that offset, so it is subtracted for the instant: 08:00 at
  // 28800 is 00:00 UTC. The offset is kept, and Civil adds it back.
  return Make(secs - offset_seconds, nsec, false, offset_seconds);
}

// Compares the instant only; the zone it is shown in plays no part.
bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

int64_t Time::UnixMilli() const {
  int64_t ms;
  // A time too far away for the type saturates at its end instead of wrapping to the other side.
  if (__builtin_mul_overflow(sec_, int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, int64_t{nsec_ / 1'000'000}, &ms)) {
    return sec_ < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ms;
}

int64_t Time::UnixNano() const {
  int64_t ns;
  if (__builtin_mul_overflow(sec_, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, int64_t{nsec_}, &ns)) {
    return sec_ < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ns;
}

std::chrono::system_clock::time_point Time::ToTimePoint() const {
  using std::chrono::system_clock;
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(Duration(UnixNano())));
}

// These three keep the instant and change only the zone it is shown in.
Time Time::UTC() const { return Make(sec_, nsec_, false, 0); }
Time Time::Local() const { return Make(sec_, nsec_, true, 0); }
Time Time::In(int offset_seconds) const { return Make(sec_, nsec_, false, offset_seconds); }

CivilTime Time::Civil() const {
  // Shifting by the offset first lets the rest work as if in UTC.
  const int64_t local = sec_ + offset_;
  // Rounding down keeps secs between 0 and 86399 before 1970 as well: second -1 is day -1 at
  // 23:59:59.
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secs = local - days * kSecondsPerDay;
  CivilTime c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nsec_;
  c.weekday = static_cast<int>(days + 4 - FloorDiv(days + 4, 7) * 7);  // 1970-01-01: Thursday
  // Counted from 1: for 1 January the difference is 0.
  c.yearday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

Time Time::Add(Duration d) const {
  const int64_t ns = d.count();
  // For a negative duration the remainder is negative too and Make borrows the second. Splitting
  // first avoids computing the whole time in nanoseconds, which would overflow for distant years.
  return Make(sec_ + ns / kNanosPerSecond, int64_t{nsec_} + ns % kNanosPerSecond, local_, offset_);
}

Duration Time::Sub(const Time& u) const {
  int64_t ns;
  if (!__builtin_mul_overflow(sec_ - u.sec_, kNanosPerSecond, &ns) &&
      !__builtin_add_overflow(ns, int64_t{nsec_} - u.nsec_, &ns)) {
    return Duration(ns);
  }
  // The difference does not fit, so the sign alone decides which limit is returned.
  return *this < u ? Duration::min() : Duration::max();
}

Time Time::AddDate(int years, int months, int days) const {
  // The sums are taken in 64 bits: months or days near the int limits stay well defined.
  const CivilTime c = Civil();
  // The fields may now lie outside the calendar, and CivilToUnix carries them: 31 January plus one
  // month is 31 February, hence 3 March, or 2 March in a leap year.
  const int64_t year = c.year + years;
  const int64_t month = int64_t{c.month} + months;
  const int64_t day = int64_t{c.day} + days;
  // Rebuilding from local fields keeps the clock reading when the dates lie on both sides of a
  // clock change; adding multiples of 24 hours would not.
  if (local_) return LocalDate(year, month, day, c.hour, c.minute, c.second, c.nanosecond);
  return Date(year, month, day, c.hour, c.minute, c.second, c.nanosecond, offset_);
}

std::string Time::Format(std::string_view layout) const {
  // The fields are worked out once, with the offset already in them; the zone elements below read
  // offset_ directly.
  const CivilTime c = Civil();
  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    Chunk ch = NextChunk(layout);
    b.append(ch.prefix);
    // The prefix just written was the rest of the layout.
    if (ch.std == kNone) break;
    layout = ch.suffix;
    switch (ch.std) {
      case kYear:
        // The second addition and remainder keep the result between 0 and 99 for negative years.
        AppendInt(b, ((c.year % 100) + 100) % 100, 2);
        break;
      case kLongYear:
        AppendInt(b, c.year, 4);
        break;
      case kMonth:
        b.append(kShortMonths[c.month - 1]);
        break;
      case kLongMonth:
        b.append(kLongMonths[c.month - 1]);
        break;
      case kNumMonth:
        AppendInt(b, c.month, 0);
        break;
      case kZeroMonth:
        AppendInt(b, c.month, 2);
        break;
      case kWeekDay:
        b.append(kShortDays[c.weekday]);
        break;
      case kLongWeekDay:
        b.append(kLongDays[c.weekday]);
        break;
      case kDay:
        AppendInt(b, c.day, 0);
        break;
      case kUnderDay:
        if (c.day < 10) b += ' ';
        AppendInt(b, c.day, 0);
        break;
      case kZeroDay:
        AppendInt(b, c.day, 2);
        break;
      case kUnderYearDay:
        // Pads to three columns: 7 gets two blanks, 45 gets one.
        if (c.yearday < 100) b += c.yearday < 10 ? "  " : " ";
        AppendInt(b, c.yearday, 0);
        break;
      case kZeroYearDay:
        AppendInt(b, c.yearday, 3);
        break;
      case kHour:
        AppendInt(b, c.hour, 2);
        break;
      case kHour12:
      case kZeroHour12:
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        AppendInt(b, c.hour % 12 == 0 ? 12 : c.hour % 12, ch.std == kZeroHour12 ? 2 : 0);
        break;
      case kMinute:
        AppendInt(b, c.minute, 0);
        break;
      case kZeroMinute:
        AppendInt(b, c.minute, 2);
        break;
      case kSecond:
        AppendInt(b, c.second, 0);
        break;
      case kZeroSecond:
        AppendInt(b, c.second, 2);
        break;
      case kPM:
        b += c.hour >= 12 ? "PM" : "AM";
        break;
      case kpm:
        b += c.hour >= 12 ? "pm" : "am";
        break;
      case kTZ: {
        std::string name;
        // In order of preference: "UTC", the local abbreviation, the numeric offset. A fixed
        // offset has no name and goes straight to the number.
        if (IsUTC()) {
          name = "UTC";
        } else if (local_) {
          name = LocalZoneName(sec_);
        }
        if (!name.empty()) {
          b += name;
          break;
        }
        // Whole minutes with the sign taken off before splitting: -16200 is -270 minutes, printed
        // as "-0430".
        int zone = offset_ / 60;
        b += zone < 0 ? '-' : '+';
        if (zone < 0) zone = -zone;
        AppendInt(b, zone / 60, 2);
        AppendInt(b, zone % 60, 2);
        break;
      }
      case kFrac0:
      case kFrac9:
        AppendFraction(b, nsec_, ch.frac_digits, ch.std == kFrac9, ch.token[0]);
        break;
      case kNone:
        break;
      default: {  // numeric zones
        const Std s = ch.std;
        const bool iso = s == kISO8601TZ || s == kISO8601SecondsTZ || s == kISO8601ShortTZ ||
                         s == kISO8601ColonTZ || s == kISO8601ColonSecondsTZ;
        // Offset 0 prints as "Z" only for these kinds; the plain numeric kinds go on and print
        // "+00".
        if (offset_ == 0 && iso) {
          b += 'Z';
          break;
        }
        int zone = offset_ / 60;
        // Kept in seconds beside the minutes, for the forms that also print the seconds of the
        // offset.
        int abs_offset = offset_;
        if (zone < 0) {
          b += '-';
          zone = -zone;
          abs_offset = -abs_offset;
        } else {
          b += '+';
        }
        AppendInt(b, zone / 60, 2);
        const bool colon = s == kISO8601ColonTZ || s == kNumColonTZ ||
                           s == kISO8601ColonSecondsTZ || s == kNumColonSecondsTZ;
        if (colon) b += ':';
        // The short forms stop after the hours, so a half-hour offset loses its minutes in them.
        if (s != kNumShortTZ && s != kISO8601ShortTZ) AppendInt(b, zone % 60, 2);
        if (s == kISO8601SecondsTZ || s == kNumSecondsTZ || s == kISO8601ColonSecondsTZ ||
            s == kNumColonSecondsTZ) {
          if (colon) b += ':';
          AppendInt(b, abs_offset % 60, 2);
        }
        break;
      }
    }
  }
  return b;
}

// ---- Free functions -----------------------------------------------------------------------

Result<Time> Parse(std::string_view layout, std::string_view value) {
  // A value without a zone is read as UTC.
  return ParseImpl(layout, value, false);
}

Result<Time> ParseInLocal(std::string_view layout, std::string_view value) {
  // A value without a zone is read as local time; one that names its zone gives the same result as
  // Parse.
  return ParseImpl(layout, value, true);
}

Result<Time> ParseRFC3339(std::string_view s) {
  // Strict: 2006-01-02T15:04:05[.fraction](Z|+hh:mm), as JSON and the storage services write it.
  auto bad = [&] { return Fail(ParseError(kLayoutRFC3339, s, kLayoutRFC3339, s)); };
  int year, month, day, hour, minute, second;
  // 19 characters up to the seconds plus at least "Z" make 20. The length test comes first and
  // protects every fixed index after it.
  if (s.size() < 20 || !Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  // The fixed-width reads accept any digits, so each range is checked here; Time::Date would carry
  // an hour of 25 into the next day.
  if (month < 1 || month > 12) return Fail(ParseMessage(s, ": month out of range"));
  if (day < 1 || day > DaysIn(month, year)) return Fail(ParseMessage(s, ": day out of range"));
  if (hour > 23) return Fail(ParseMessage(s, ": hour out of range"));
  if (minute > 59) return Fail(ParseMessage(s, ": minute out of range"));
  if (second > 59) return Fail(ParseMessage(s, ": second out of range"));
  std::string_view rest = s.substr(19);
  int nsec = 0;
  // Only a point counts here, not a comma. A point without a digit stays in rest and fails the
  // zone checks below.
  if (rest.size() >= 2 && rest[0] == '.' && IsDigitAt(rest, 1)) {
    size_t n = 1;
    while (IsDigitAt(rest, n)) ++n;
    if (!ParseNanos(rest.substr(0, n), nsec)) return bad();
    rest.remove_prefix(n);
  }
  if (rest == "Z") return Time::Date(year, month, day, hour, minute, second, nsec, 0);
  int oh, om;
  // The zone must be all that is left, so text after it is refused.
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || !Digits(rest, 1, 2, oh) ||
      rest[3] != ':' || !Digits(rest, 4, 2, om)) {
    return bad();
  }
  // Tighter than ParseImpl, which lets 24 hours and 60 minutes through.
  if (oh > 23 || om > 59) return Fail(ParseMessage(s, ": time zone offset out of range"));
  int offset = (oh * 60 + om) * 60 * (rest[0] == '-' ? -1 : 1);
  Time t = Time::Date(year, month, day, hour, minute, second, nsec, offset);
  // An offset equal to the local one at that instant is marked local, as in ParseImpl. A "Z" has
  // returned above and stays UTC.
  return LocalOffsetAt(t.Unix()) == offset ? t.Local() : t;
}

// The conversion comes first, so a local time is written with its UTC clock reading.
std::string FormatHTTPDate(const Time& t) { return t.UTC().Format(kLayoutHTTP); }

namespace {

// The zone names of an RFC 1123 date (RFC 822's list, less the military letters) and their
// offsets in hours. A name means the same on every machine: "CST" is US Central time here even
// where the local zone calls itself "CST" too.
std::optional<int> HTTPZoneHours(std::string_view name) {
  static constexpr struct {
    std::string_view name;
    int hours;
  } kZones[] = {{"GMT", 0},  {"UT", 0},   {"UTC", 0},  {"EST", -5}, {"EDT", -4}, {"CST", -6},
                {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  for (const auto& z : kZones) {
    // The match is exact and in capitals; "gmt" is not found.
    if (z.name == name) return z.hours;
  }
  return std::nullopt;
}

}  // namespace

Result<Time> ParseHTTPDate(std::string_view value) {
  // The numeric zone is tried first. Its error is also what the caller gets when the last word is
  // no known zone name.
  auto numeric = Parse(kLayoutRFC1123Z, value);
  if (numeric) return numeric;
  const size_t sp = value.rfind(' ');
  const auto hours =
      sp == std::string_view::npos ? std::nullopt : HTTPZoneHours(value.substr(sp + 1));
  if (!hours) return numeric;
  // The clock reading without its zone comes back as UTC; the zone's offset moves the instant.
  auto t = Parse("Mon, 02 Jan 2006 15:04:05", value.substr(0, sp));
  if (!t) return t;
  // "08:00:00 EST" first reads as 08:00 UTC; -5 hours turns into adding 5, which is 13:00 UTC, and
  // In(-18000) shows it as 08:00 again.
  Time at = t->Add(std::chrono::hours(-*hours));
  return *hours == 0 ? at : at.In(*hours * 3600);
}

std::string FormatLocal(const Time& t, std::string_view layout) { return t.Local().Format(layout); }

Time LocalDate(int64_t year, int64_t month, int64_t day, int hour, int minute, int second,
               int nanosecond) {
  int32_t nsec = 0;
  int64_t local_secs = CivilToUnix(year, month, day, hour, minute, second, nanosecond, nsec);
  // Out-of-range fields are normalised before the offset is looked up, so the lookup is made for
  // the real date.
  return Time::FromUnix(LocalToUnix(local_secs), nsec);
}

Time StartOfDay(const Time& t) {
  CivilTime c = t.Local().Civil();
  // Asks for midnight of the local date anew instead of subtracting the time of day, which would
  // be an hour off on a day the clocks change.
  return LocalDate(c.year, c.month, c.day);
}

// ---- Durations ----------------------------------------------------------------------------

std::string FormatDuration(Duration d) {
  // Built from the right, as Go does.
  char buf[32];
  // Index of the first character written. The longest result, "-2562047h47m16.854775808s", has 25
  // characters and fits.
  int w = sizeof(buf);
  const bool neg = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  // Unsigned negation gives 2^63 for the smallest duration, which has no positive signed
  // counterpart.
  if (neg) u = 0 - u;

  // Writes the last prec digits as a fraction without trailing zeros and returns what stands
  // before the point. 1500000 with prec 6 writes ".5" and returns 1. When all digits are zero no
  // point is written.
  auto fmt_frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmt_int = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };

  // Below one second the largest fitting unit is used: 1500000 ns becomes "1.5ms".
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    if (u == 0) return "0s";
    int prec;
    buf[--w] = 's';
    // The unit letters go in backwards after the "s", since the buffer fills from the right.
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ" in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    u = fmt_frac(u, 9);
    // Smaller units are written even when zero once a larger one follows: an hour is "1h0m0s" and
    // 90 seconds "1m30s".
    fmt_int(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig)); };
  // One above the largest Duration, because the most negative one has exactly this size. The
  // positive case is narrowed at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The only number allowed without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    // Every term starts with a digit or a point. A sign is taken only at the front and covers the
    // sum of all terms.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // The first test keeps the multiplication from wrapping, the second catches the digit just
      // added.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    // Becomes 10 to the number of fraction digits kept, so f / scale is the fraction.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // The loop runs on after the precision is used up, since the remaining digits still have
        // to be consumed.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;  // digits beyond what can matter are dropped
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // Digits on one side of the point are enough: ".5s" and "5.s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // The unit is everything up to the next digit or point, so "1h30m" splits into "1h" and "30m".
    for (i = 0; i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9'); ++i) {
    }
    if (i == 0) return Fail("time: missing unit in duration " + Quote(orig));
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      // The micro sign and the Greek letter mu look alike but are different characters; both
      // spellings are taken.
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1'000'000;
    } else if (unit_text == "s") {
      unit = 1'000'000'000;
    } else if (unit_text == "m") {
      unit = 60'000'000'000;
    } else if (unit_text == "h") {
      unit = 3'600'000'000'000;
    } else {
      return Fail("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    }
    // Tested by division, before the product could overflow.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    // "1.5h" has v 3600000000000 and f 5 with scale 10, which adds 1800000000000.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  // 2^63 is valid with a minus sign only, which has returned above.
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

// Rounds to the nearest multiple of m, halves away from zero: 7s to 5s gives 5s, 8s gives 10s, and
// -8s gives -10s.
Duration RoundDuration(Duration d, Duration m) {
  if (m.count() <= 0) return d;
  int64_t dv = d.count(), mv = m.count();
  int64_t r = dv % mv;
  auto less_than_half = [](int64_t x, int64_t y) {
    // Doubling in unsigned arithmetic cannot overflow, as x is below 2^63.
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  int64_t out;
  if (dv < 0) {
    r = -r;
    if (less_than_half(r, mv)) return Duration(dv + r);
    // The multiple away from zero may lie outside the type, and the limit is returned then.
    if (__builtin_sub_overflow(dv, mv - r, &out)) return Duration::min();
    return Duration(out);
  }
  if (less_than_half(r, mv)) return Duration(dv - r);
  if (__builtin_add_overflow(dv, mv - r, &out)) return Duration::max();
  return Duration(out);
}

Duration TruncateDuration(Duration d, Duration m) {
  if (m.count() <= 0) return d;
  // The remainder has the sign of d, so this cuts towards zero: -7s by 5s gives -5s. A step of
  // zero or less has returned d unchanged above, which also avoids dividing by zero.
  return d - d % m;
}

// ---- Clocks -------------------------------------------------------------------------------

namespace {
// Now follows the system's wall clock, which can be set back. Monotonic uses steady_clock, which
// never runs backwards; its start is arbitrary, so only differences between two readings mean
// anything.
class RealClock : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
  Duration Monotonic() const override {
    return std::chrono::duration_cast<Duration>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
};
}  // namespace

const Clock& SystemClock() {
  // Created on the first call, safely even from several threads, and shared by all callers.
  static const RealClock clock;
  return clock;
}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Duration FakeClock::Monotonic() const {
  std::lock_guard lock(mu_);
  // Derived from the same now_ as Now, so Set to an earlier time makes this go back as well.
  return now_.Sub(start_);
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
  // The notification is sent with mu_ still held and now_ already changed, so a waiter that takes
  // the lock afterwards sees the new time.
  moved_.notify_all();
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  // Reads and writes now_ under one lock, so concurrent calls add up and none is lost. A negative
  // d moves the clock back.
  now_ = now_.Add(d);
  moved_.notify_all();
}

}  // namespace brennix::base
