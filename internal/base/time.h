// Time values, Go-style layouts, durations and an injectable clock.
//
// A Time is an instant with nanosecond precision plus the zone it is shown in: either the
// machine's local zone (the offset follows the instant, so daylight saving is honoured) or a
// fixed offset east of UTC. The default value is Go's zero time, 0001-01-01T00:00:00Z, which
// our JSON records and state files write for "unset".
//
// Layouts are Go's reference-time layouts ("2006-01-02 15:04:05", "20060102_150405",
// time.RFC3339...), because every layout our formats use is written that way. Tokens:
//   2006 06  January Jan 1 01  Monday Mon  2 _2 02  __2 002  15 3 03  4 04  5 05  PM pm
//   MST  Z07:00 Z0700 Z07 Z07:00:00 Z070000  -07:00 -0700 -07 -07:00:00 -070000
//   .000 / ,000 (fixed fraction digits)  .999 / ,999 (fraction, trailing zeros dropped)
// Everything else is literal text.
#pragma once

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brennix::base {

using Duration = std::chrono::nanoseconds;

inline constexpr std::string_view kLayoutRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kLayoutRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kLayoutRFC1123 = "Mon, 02 Jan 2006 15:04:05 MST";
inline constexpr std::string_view kLayoutRFC1123Z = "Mon, 02 Jan 2006 15:04:05 -0700";
inline constexpr std::string_view kLayoutHTTP = "Mon, 02 Jan 2006 15:04:05 GMT";
inline constexpr std::string_view kLayoutDateTime = "2006-01-02 15:04:05";
inline constexpr std::string_view kLayoutDateOnly = "2006-01-02";

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, and the date of such a
// day number.
int64_t DaysFromCivil(int64_t y, int m, int d);
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d);

// The calendar fields of a Time in its own zone.
struct CivilTime {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int weekday = 1;  // 0 = Sunday
  int yearday = 1;  // 1..366
};

class Time {
 public:
  // Go's zero time (UTC).
  constexpr Time() = default;

  // Instants shown in the local zone, like Go's time.Unix / time.Now.
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixMilli(int64_t msec);
  static Time FromUnixNano(int64_t nsec);
  static Time FromTimePoint(std::chrono::system_clock::time_point tp);
  static Time Now();

  // The instant with the given calendar fields at a fixed offset (seconds east of UTC).
  // Out-of-range fields are normalised (month 13 is January of the next year, day 0 is the
  // last day of the previous month), as Go's time.Date does.
  static Time Date(int64_t year, int64_t month, int64_t day, int hour, int minute, int second,
                   int nanosecond, int offset_seconds);

  bool IsZero() const;
  int64_t Unix() const { return sec_; }
  int64_t UnixMilli() const;
  // Both saturate outside the years 1678..2262 (the zero time included).
  int64_t UnixNano() const;
  std::chrono::system_clock::time_point ToTimePoint() const;
  int Nanosecond() const { return nsec_; }

  // Zone handling: the instant stays, the shown zone changes.
  Time UTC() const;
  Time Local() const;
  Time In(int offset_seconds) const;  // a fixed offset
  int Offset() const { return offset_; }
  bool IsLocal() const { return local_; }
  bool IsUTC() const { return !local_ && offset_ == 0; }

  CivilTime Civil() const;

  Time Add(Duration d) const;
  // u - *this would overflow for instants ~292 years apart (the zero time and now): the result
  // saturates at the largest/smallest duration, as Go's Sub does.
  Duration Sub(const Time& u) const;
  // Calendar arithmetic in the time's own zone (Go's AddDate), carried out in 64 bits.
  Time AddDate(int years, int months, int days) const;

  bool Before(const Time& u) const { return *this < u; }
  bool After(const Time& u) const { return *this > u; }
  bool Equal(const Time& u) const { return *this == u; }
  // Comparisons are by instant, whatever the zone.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }
  friend Time operator+(const Time& t, Duration d) { return t.Add(d); }
  friend Time operator-(const Time& t, Duration d) { return t.Add(-d); }
  friend Duration operator-(const Time& a, const Time& b) { return a.Sub(b); }
  Time& operator+=(Duration d) { return *this = Add(d); }
  Time& operator-=(Duration d) { return *this = Add(-d); }

  // Formats in the time's own zone with a Go layout.
  std::string Format(std::string_view layout) const;
  // Go's RFC3339Nano: up to nine fraction digits, trailing zeros dropped, "Z" for UTC.
  std::string FormatRFC3339Nano() const { return Format(kLayoutRFC3339Nano); }
  // Whole seconds.
  std::string FormatRFC3339() const { return Format(kLayoutRFC3339); }

  // Seconds of Go's zero time since the Unix epoch.
  static constexpr int64_t kZeroUnix = -62135596800;

 private:
  static Time Make(int64_t sec, int64_t nsec, bool local, int offset);
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  bool local_ = false;
};

// The local zone's offset east of UTC at an instant (0 when the C library cannot tell).
int LocalOffsetAt(int64_t unix_sec);

// Parses with a Go layout. Text without a zone is read as UTC (Parse) or as local time
// (ParseInLocal). A zone in the text keeps its offset; "Z" and "UTC"/"GMT" are UTC. A fraction
// after the seconds is accepted even when the layout has none, as Go does.
Result<Time> Parse(std::string_view layout, std::string_view value);
Result<Time> ParseInLocal(std::string_view layout, std::string_view value);

// RFC 3339 with or without a fraction (up to nine digits kept); the zero time round-trips.
Result<Time> ParseRFC3339(std::string_view value);

// HTTP dates: "Mon, 02 Jan 2006 15:04:05 GMT", always in UTC.
std::string FormatHTTPDate(const Time& t);
// Accepts the GMT form, the zone names of RFC 1123 ("UT", "UTC", "EST"... "PDT", read as that
// standard defines them, whatever the local zone) and a numeric zone ("+0800").
Result<Time> ParseHTTPDate(std::string_view value);

// Formats the instant in the local zone with a Go layout ("20060102_150405" for file names).
std::string FormatLocal(const Time& t, std::string_view layout);

// The local time with these fields (normalised like Time::Date). In a daylight-saving gap or
// overlap one of the two offsets is picked the way Go's time.Date picks it.
Time LocalDate(int64_t year, int64_t month, int64_t day, int hour = 0, int minute = 0,
               int second = 0, int nanosecond = 0);
// Local midnight at the start of t's local calendar day.
Time StartOfDay(const Time& t);

// Go's time.Duration.String(): "1h2m3s", "1m30s", "1.5s", "850ms", "1µs", "0s", "-3s".
std::string FormatDuration(Duration d);
// Go's time.ParseDuration: "300ms", "-1.5h", "1h30m", units ns us µs ms s m h.
Result<Duration> ParseDuration(std::string_view text);
// Go's Duration.Round / Duration.Truncate (m <= 0 gives d unchanged).
Duration RoundDuration(Duration d, Duration m);
Duration TruncateDuration(Duration d, Duration m);

// Every component that reads the time takes a Clock, so tests can drive it. A component
// borrows its clock: the clock must outlive the component and everything the component
// started (its threads, its copies). SystemClock() lives for the whole program. A component
// that also waits takes a Sleeper beside the clock (sleep.h).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // A reading for measuring spans between two calls that does not jump when the machine's
  // time is set: the system clock's is the steady clock, a fake clock's follows its Now().
  virtual Duration Monotonic() const = 0;
};

// The machine's clock (local zone).
const Clock& SystemClock();

class FakeSleeper;

// A clock that only moves when told to; safe to read and move from several threads. Moving it
// wakes the FakeSleepers built on it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start) : start_(start), now_(start) {}
  Time Now() const override;
  // The span since the start time (negative once Set went back before it).
  Duration Monotonic() const override;
  void Set(Time t);
  void Advance(Duration d);

 private:
  friend class FakeSleeper;
  mutable std::mutex mu_;
  std::condition_variable_any moved_;
  const Time start_;
  Time now_;
};

}  // namespace brennix::base
