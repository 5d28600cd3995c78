/*
 * Checks the time library by comparing its formatted text, parsed instants, error messages and
 * saturated spans with fixed expectations, mostly as tables that a loop runs through. The tests
 * count on the process's local zone being UTC+8 with the name CST, so an expectation with no zone
 * of its own is read that way. One test switches the process to a daylight-saving zone and has to
 * put UTC+8 back before it ends. Because times compare by instant alone, a test that cares about
 * the zone checks the offset or the printed text as well.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <thread>
#include <vector>

#include "internal/testutil/testutil.h"

namespace brennix::base {
namespace {

using namespace std::chrono_literals;

// 2025-01-04T10:00:00Z
constexpr int64_t kJan4 = 1735984800;

TEST(Time, ZeroTimeIsGoZero) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  // This is kZeroUnix written out, so a change to that constant shows up here rather than moving
  // along with the expectation.
  EXPECT_EQ(zero.Unix(), -62135596800);
  CivilTime c = zero.Civil();
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.weekday, 1);  // a Monday
  // Second 0 is the Unix epoch, an ordinary instant about 1969 years after the zero time; a stored
  // 0 therefore does not read as unset.
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  // The zero instant stays zero whatever zone shows it.
  EXPECT_TRUE(zero.Local().IsZero());

  auto back = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->IsZero());
}

// A case without UTC() or In() is shown in the local zone, so 10:00Z prints as 18:00 with +08:00.
// The whole-second form cuts the fraction instead of rounding it: 10:00:00.5 still prints
// 10:00:00. The offset -(3 * 3600 + 30 * 60) is -12600 seconds, which puts 10:00Z at 06:30.
TEST(Time, FormatRFC3339) {
  struct Case {
    Time t;
    std::string nano, secs;
  } cases[] = {
      {Time::FromUnix(kJan4).UTC(), "2025-01-04T10:00:00Z", "2025-01-04T10:00:00Z"},
      {Time::FromUnix(kJan4, 123456789).UTC(), "2025-01-04T10:00:00.123456789Z",
       "2025-01-04T10:00:00Z"},
      {Time::FromUnix(kJan4, 500'000'000).UTC(), "2025-01-04T10:00:00.5Z", "2025-01-04T10:00:00Z"},
      {Time::FromUnix(kJan4, 1000), "2025-01-04T18:00:00.000001+08:00",
       "2025-01-04T18:00:00+08:00"},
      {Time::FromUnix(kJan4).In(-(3 * 3600 + 30 * 60)), "2025-01-04T06:30:00-03:30",
       "2025-01-04T06:30:00-03:30"},
      {Time::FromUnix(-1, 0).UTC(), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.FormatRFC3339(), c.secs);
  }
}

TEST(Time, ParseRFC3339KeepsInstantAndOffset) {
  struct Case {
    std::string text;
    int64_t unix;
    int nsec;
    int offset;
  } cases[] = {
      {"2025-01-04T10:00:00Z", kJan4, 0, 0},
      {"2025-01-04T18:00:00.123+08:00", kJan4, 123'000'000, 8 * 3600},
      {"2025-01-04T10:00:00.123456789Z", kJan4, 123456789, 0},
      // Digits past nanoseconds are read and dropped.
      {"2025-01-04T10:00:00.1234567891Z", kJan4, 123456789, 0},
      {"2025-01-04T06:30:00-03:30", kJan4, 0, -12600},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    // ASSERT leaves the test on failure, so the dereferences below do not touch a result that
    // holds an error.
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    // The offset is taken off to get the instant: 18:00 at +08:00 and 06:30 at -03:30 both give
    // 10:00Z, that is kJan4.
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.text;
    EXPECT_EQ(t->Offset(), c.offset) << c.text;
    // Only the text with ten fraction digits is 31 characters long. Its last digit is dropped in
    // parsing, so it cannot print back as it was written; the shorter texts must.
    if (c.text.size() < 31) {
      EXPECT_EQ(t->FormatRFC3339Nano(), c.text);
    }
  }
  // An offset equal to the local one reads back as local time.
  EXPECT_TRUE(ParseRFC3339("2025-01-04T18:00:00+08:00")->IsLocal());
}

// The shape is strict: capital T and Z, a colon inside the offset, at least one digit after the
// point, a zone, and nothing after it. Fields must also fit the calendar and the clock, so second
// 60 and offset hour 24 are refused, as is 29 February in 2025, which is not a leap year.
TEST(Time, ParseRFC3339RejectsJunk) {
  for (std::string_view bad : {
           "",
           "2025-01-04",
           "2025-01-04 10:00:00Z",
           "2025-01-04t10:00:00Z",
           "2025-01-04T10:00:00",
           "2025-01-04T10:00:00z",
           "2025-01-04T10:00:00+0800",
           "2025-01-04T10:00:00+08",
           "2025-01-04T10:00:00.Z",
           "2025-01-04T10:00:00Zjunk",
           "2025-13-01T00:00:00Z",
           "2025-02-29T00:00:00Z",
           "2025-04-31T00:00:00Z",
           "2025-01-04T24:00:00Z",
           "2025-01-04T10:60:00Z",
           "2025-01-04T10:00:60Z",
           "2025-01-04T10:00:00+24:00",
           "+2025-01-04T10:00:00Z",
       }) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  // A date that has the right shape but does not exist is reported as a range error, without the
  // layout that a mismatch message quotes.
  EXPECT_EQ(ParseRFC3339("2025-02-29T00:00:00Z").error().message(),
            "parsing time \"2025-02-29T00:00:00Z\": day out of range");
}

TEST(Time, HTTPDates) {
  Time t = Time::FromUnix(1735725600);  // 2025-01-01T10:00:00Z, local
  // The time is shown as 18:00 local, so the formatter has to convert it to UTC before it writes
  // the literal GMT.
  EXPECT_EQ(FormatHTTPDate(t), "Wed, 01 Jan 2025 10:00:00 GMT");
  for (std::string_view text : {"Wed, 01 Jan 2025 10:00:00 GMT", "Wed, 01 Jan 2025 18:00:00 +0800",
                                "Wed, 01 Jan 2025 10:00:00 UTC"}) {
    auto p = ParseHTTPDate(text);
    ASSERT_TRUE(p) << text << ": " << p.error().message();
    EXPECT_EQ(*p, t) << text;
  }
  // A zone name means what RFC 1123 says, whatever the local zone: "CST" is US Central time
  // although the pinned local zone is called "CST" too (UTC+8).
  for (std::string_view text : {"Wed, 01 Jan 2025 04:00:00 CST", "Wed, 01 Jan 2025 05:00:00 EST",
                                "Wed, 01 Jan 2025 03:00:00 PDT", "Wed, 01 Jan 2025 10:00:00 UT"}) {
    auto p = ParseHTTPDate(text);
    ASSERT_TRUE(p) << text << ": " << p.error().message();
    // Worked through with the RFC 1123 offsets: 04:00 CST is UTC-6, 05:00 EST is UTC-5 and 03:00
    // PDT is UTC-7, and each comes to 10:00Z. Reading CST as the local zone would give 20:00Z on
    // the day before.
    EXPECT_EQ(*p, t) << text;
  }
  // Zone names are matched by case, seconds are required with a named zone as well as with GMT,
  // and a trailing space with no zone after it is not taken as UTC.
  for (std::string_view bad :
       {"", "2025-01-01T10:00:00Z", "Wed, 01 Jan 2025 10:00 GMT", "Wed, 32 Jan 2025 10:00:00 GMT",
        "Wed, 01 Jan 2025 10:00:00 gmt", "Wed, 01 Jan 2025 10:00:00 XYZ",
        "Wed, 01 Jan 2025 10:00:00 ", "Wed, 01 Jan 2025 10:00 CST"}) {
    EXPECT_FALSE(ParseHTTPDate(bad)) << bad;
  }
}

TEST(Time, LayoutsFormatLocal) {
  Time t = Time::FromUnix(kJan4 + 5 * 3600 + 7, 42'000'000).UTC();  // 15:00:07.042Z, 23:00 local
  struct Case {
    std::string_view layout, want;
  } cases[] = {
      {"20060102_150405", "20250104_230007"},
      {"20060102-150405", "20250104-230007"},
      {"2006-01-02 15:04:05", "2025-01-04 23:00:07"},
      {"2006-01-02T15:04:05", "2025-01-04T23:00:07"},
      {"20060102", "20250104"},
      {"Monday, January 2 2006 3:04:05.000 PM -07:00",
       "Saturday, January 4 2025 11:00:07.042 PM +08:00"},
      {"Mon Jan _2 06 03:04pm .999 ,00 002", "Sat Jan  4 25 11:00pm .042 ,04 004"},
      {"2006_2006", "2025_2025"},  // "_2006" is a literal underscore then the year
  };
  // In the mixed layout, _2 pads the day to two places with a space and 002 is the day of the
  // year. The fraction of 42 ms prints as .042 under .999, while ,00 keeps two digits and cuts the
  // rest, giving ,04. Lower-case pm in the layout gives a lower-case marker.
  for (const auto& c : cases) EXPECT_EQ(FormatLocal(t, c.layout), c.want) << c.layout;
  // A fixed offset without a name prints it numerically under "MST".
  EXPECT_EQ(t.In(3600).Format("15:04 MST"), "16:00 +0100");
  EXPECT_EQ(t.Format("15:04 MST"), "15:00 UTC");
  // The local zone prints its own name.
  BRENNIX_SKIP_UNDER_WINE("wine's C runtime keeps two letters of the zone name in TZ (\"CS\")");
  // The table above already covers this layout without MST. The zone name comes from the C
  // runtime, so it is checked apart from the cases that do not depend on it.
  EXPECT_EQ(FormatLocal(t, "Monday, January 2 2006 3:04:05.000 PM MST -07:00"),
            "Saturday, January 4 2025 11:00:07.042 PM CST +08:00");
}

TEST(Time, ParseLayoutsInLocalTime) {
  // The forms a restore point is typed in.
  Time want = LocalDate(2025, 1, 4, 10, 30, 0);
  // 10:30 at UTC+8 is 02:30Z, which is kJan4 (10:00Z) plus 30 minutes less 8 hours. Fixing the
  // instant here keeps the table below from merely comparing two local conversions with each
  // other.
  EXPECT_EQ(want.Unix(), kJan4 + 30 * 60 - 8 * 3600);
  struct Case {
    std::string_view layout, text;
  } cases[] = {
      {kLayoutRFC3339, "2025-01-04T10:30:00+08:00"},
      {kLayoutDateTime, "2025-01-04 10:30:00"},
      {"2006-01-02T15:04:05", "2025-01-04T10:30:00"},
      {"2006-01-02 15:04", "2025-01-04 10:30"},
      {"2006-1-2 3:04PM", "2025-1-4 10:30AM"},
      {"Jan _2 2006 15:04:05", "jan  4 2025 10:30:00"},
      {"2006-01-02 15:04:05", "2025-01-04 10:30:00.000"},  // a fraction is always allowed
  };
  // Besides the usual forms, the table shows that one-digit fields are read by 1 and 2, that _2
  // takes a space-padded day and that month names match in any case ("jan").
  for (const auto& c : cases) {
    auto t = ParseInLocal(c.layout, c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(*t, want) << c.text;
    // The comparison above ignores the zone, so the offset needs its own check.
    EXPECT_EQ(t->Offset(), 8 * 3600) << c.text;
  }
  // Without a zone Parse reads UTC.
  EXPECT_EQ(Parse(kLayoutDateTime, "2025-01-04 10:00:00")->Unix(), kJan4);
  // A literal "Z" in the layout is text, not a zone.
  auto millis = Parse("2006-01-02T15:04:05.000Z", "2025-01-04T10:00:00.123Z");
  ASSERT_TRUE(millis);
  // The .000 before the literal Z must match exactly three digits; with no zone token in the
  // layout, Parse reads the text as UTC.
  EXPECT_EQ(millis->UnixMilli(), kJan4 * 1000 + 123);
}

// There are three kinds of message. A mismatch quotes the layout, the text still unread and the
// layout piece that failed: input ending after the minutes leaves "" against the literal ":".
// Leftover input is reported as extra text. A value that was read but is not possible names the
// field and leaves the layout out. A fixed fraction such as .000 needs its exact digit count, so
// .12 is a mismatch.
TEST(Time, ParseLayoutErrors) {
  struct Case {
    std::string_view layout, text, message;
  } cases[] = {
      {kLayoutDateTime, "x",
       "parsing time \"x\" as \"2006-01-02 15:04:05\": cannot parse \"x\" "
       "as \"2006\""},
      {kLayoutDateTime, "2025-01-04 10:00",
       "parsing time \"2025-01-04 10:00\" as \"2006-01-02 15:04:05\": cannot parse \"\" as \":\""},
      {kLayoutDateTime, "2025-01-04 10:00:00 extra",
       "parsing time \"2025-01-04 10:00:00 extra\": extra text: \" extra\""},
      {kLayoutDateTime, "2025-00-04 10:00:00",
       "parsing time \"2025-00-04 10:00:00\": month out of range"},
      {kLayoutDateTime, "2025-02-30 10:00:00",
       "parsing time \"2025-02-30 10:00:00\": day out of range"},
      {kLayoutDateTime, "2025-01-04 25:00:00",
       "parsing time \"2025-01-04 25:00:00\": hour out of range"},
      {"2006-01-02 15:04:05.000", "2025-01-04 10:00:00.12",
       "parsing time \"2025-01-04 10:00:00.12\" as \"2006-01-02 15:04:05.000\": cannot parse "
       "\".12\" as \".000\""},
  };
  for (const auto& c : cases) {
    auto t = Parse(c.layout, c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().message(), c.message);
  }
}

TEST(Time, LocalDatesAndCalendarArithmetic) {
  // Fields out of range are carried over, as Go's time.Date does.
  EXPECT_EQ(LocalDate(2025, 13, 1), LocalDate(2026, 1, 1));
  // Day 0 of March is the last day of February, the 28th in 2025.
  EXPECT_EQ(LocalDate(2025, 3, 0), LocalDate(2025, 2, 28));
  EXPECT_EQ(LocalDate(2025, 1, 1, 0, 0, -1), LocalDate(2024, 12, 31, 23, 59, 59));
  // One nanosecond before midnight borrows from the second, so the stored fraction stays within
  // 0..999,999,999 instead of going negative.
  EXPECT_EQ(LocalDate(2025, 1, 1, 0, 0, 0, -1).Nanosecond(), 999'999'999);

  Time t = LocalDate(2025, 1, 31, 22, 15, 0);
  EXPECT_EQ(StartOfDay(t), LocalDate(2025, 1, 31));
  // Local midnight differs from UTC midnight: 01:00 local on the 5th is still the 4th in UTC.
  EXPECT_EQ(StartOfDay(Time::FromUnix(kJan4 + 7 * 3600).UTC()), LocalDate(2025, 1, 5));
  EXPECT_EQ(t.AddDate(0, 1, 0), LocalDate(2025, 3, 3, 22, 15, 0));  // February 31 -> March 3
  // The day count carries into the next month while the local clock reading of 22:15 stays.
  EXPECT_EQ(t.AddDate(0, 0, 1).Format(kLayoutDateTime), "2025-02-01 22:15:00");
  // 22:15 local is 14:15Z on 31 January. Thirty days later, across a 28-day February, is 2 March,
  // and the result must stay in UTC rather than turn local.
  Time utc = t.UTC().AddDate(0, 0, 30);
  EXPECT_TRUE(utc.IsUTC());
  EXPECT_EQ(utc.FormatRFC3339(), "2025-03-02T14:15:00Z");

  CivilTime c = LocalDate(2024, 12, 31, 23, 59, 58, 7).Civil();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 12);
  EXPECT_EQ(c.day, 31);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.second, 58);
  EXPECT_EQ(c.nanosecond, 7);
  EXPECT_EQ(c.weekday, 2);  // Tuesday
  // 2024 is a leap year, so 31 December is day 366, the top of the yearday range.
  EXPECT_EQ(c.yearday, 366);
}

// Months and days near the int limits (recorded fuzzing inputs) carry over like any others
// instead of overflowing; the expected instants are counted in seconds from the epoch.
TEST(Time, AddDateNearTheIntLimits) {
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int64_t kDay = 86400;
  // 31 January is day 30 counted from the epoch, so kMax days later is day 30 + kMax = 2147483677,
  // which no longer fits an int. That is why the table widens kMax to int64_t before adding.
  const Time jan31_utc = Time::Date(1970, 1, 31, 0, 0, 0, 0, 0);
  struct Case {
    Time from;
    int years, months, days;
    Time want;
  } cases[] = {
      {jan31_utc, 0, 0, kMax, Time::FromUnix((30 + int64_t{kMax}) * kDay).UTC()},
      {jan31_utc.In(3600), 0, 0, kMax, Time::FromUnix((30 + int64_t{kMax}) * kDay).In(3600)},
      // Local midnight in the tests' zone (UTC+8).
      {LocalDate(1970, 1, 31), 0, 0, kMax, Time::FromUnix((30 + int64_t{kMax}) * kDay - 8 * 3600)},
      // 11 + kMax months after January 1970 is July of year 1970 + 178956971.
      {Time::Date(1970, 12, 1, 0, 0, 0, 0, 0), 0, kMax, 0,
       Time::Date(178958941, 7, 1, 0, 0, 0, 0, 0)},
      {Time::Date(1970, 12, 31, 0, 0, 0, 0, 0), kMax, kMax, kMax,
       Time::FromUnix(Time::Date(int64_t{kMax} + 178958941, 7, 1, 0, 0, 0, 0, 0).Unix() +
                      (30 + int64_t{kMax}) * kDay)
           .UTC()},
  };
  // The last case adds years and months first, which lands on 31 July, and then the days; its
  // expected value is therefore 1 July of that year plus 30 + kMax days. 11 + kMax months is
  // 178956971 years and 6 months, hence July.
  for (const auto& c : cases) {
    Time got = c.from.AddDate(c.years, c.months, c.days);
    EXPECT_EQ(got, c.want) << c.from.FormatRFC3339() << " + " << c.years << "y" << c.months << "m"
                           << c.days << "d gave " << got.Unix();
    // Equality ignores the zone, so this is the check that AddDate keeps the offset of the time it
    // started from.
    EXPECT_EQ(got.Offset(), c.want.Offset());
  }
}

// Local times follow daylight saving: the offset belongs to each instant.
TEST(Time, LocalZoneWithDaylightSaving) {
#ifdef _WIN32
  // Windows' runtime takes no rules in TZ: a daylight-saving name brings the US ones, which are
  // these.
  testutil::SetTimeZone("EST5EDT");
#else
  // In POSIX notation a positive number lies west of UTC, so EST5 is UTC-5. M3.2.0 is the second
  // Sunday of March and M11.1.0 the first Sunday of November, both at 02:00 by default. In 2025
  // the clocks go forward on 9 March, the day after the winter time below.
  testutil::SetTimeZone("EST5EDT,M3.2.0,M11.1.0");
#endif
  Time winter = LocalDate(2025, 3, 8, 12, 0, 0);
  // Add moves the instant by exactly 24 hours. The clock skips an hour overnight, so noon becomes
  // 13:00.
  Time summer = winter.Add(24h);
  EXPECT_EQ(winter.Offset(), -5 * 3600);
  EXPECT_EQ(summer.Offset(), -4 * 3600);
  EXPECT_EQ(summer.Format(kLayoutDateTime), "2025-03-09 13:00:00");
  // Calendar days keep the clock reading and span 23 hours here.
  Time next_day = winter.AddDate(0, 0, 1);
  EXPECT_EQ(next_day.Format(kLayoutDateTime), "2025-03-09 12:00:00");
  // Noon at -05:00 is 17:00Z and the next noon at -04:00 is 16:00Z, one hour short of a full day.
  EXPECT_EQ(next_day - winter, 23h);
  // Midnight comes before the 02:00 change, so its offset is -05:00 although the time passed in
  // has -04:00. Reusing the input's offset would miss the true midnight by an hour.
  EXPECT_EQ(StartOfDay(summer).FormatRFC3339(), "2025-03-09T00:00:00-05:00");
  EXPECT_EQ(ParseInLocal(kLayoutDateTime, "2025-07-01 12:00:00")->FormatRFC3339(),
            "2025-07-01T12:00:00-04:00");
  // CST-8 is UTC+8 in the same west-positive notation. Other tests expect this zone, so it has to
  // be set again here; an ASSERT added above could return early and leave them in the wrong zone.
  testutil::SetTimeZone("CST-8");
}

TEST(Time, ArithmeticAndSaturation) {
  Time t = Time::FromUnix(kJan4, 900'000'000);
  // 0.9 s plus 0.2 s carries into the seconds and leaves 0.1 s.
  EXPECT_EQ((t + 200ms).Nanosecond(), 100'000'000);
  EXPECT_EQ((t + 200ms).Unix(), kJan4 + 1);
  EXPECT_EQ((t - 1s).Unix(), kJan4 - 1);
  EXPECT_EQ((t + 1500ms) - t, 1500ms);
  EXPECT_TRUE(t.Before(t + 1ns));
  EXPECT_TRUE((t + 1ns).After(t));
  // Comparison is by instant, whatever the zone.
  EXPECT_EQ(t.UTC(), t.In(3600));
  EXPECT_EQ(Time::FromUnixNano(t.UnixNano()), t);
  EXPECT_EQ(Time::FromUnixMilli(-1).Unix(), -1);
  // Negative milliseconds round down to the earlier second: -1 ms is second -1 plus 999 ms, so the
  // fraction stays positive.
  EXPECT_EQ(Time::FromUnixMilli(-1).Nanosecond(), 999'000'000);

  // The zero time is ~2000 years back: differences saturate instead of wrapping.
  EXPECT_EQ(t - Time(), Duration::max());
  EXPECT_EQ(Time() - t, Duration::min());
  // The zero time lies far before 1678, the earliest year that 64-bit nanoseconds reach, so the
  // smallest value is returned.
  EXPECT_EQ(Time().UnixNano(), std::numeric_limits<int64_t>::min());

  // Microseconds convert to the system clock's tick without loss, so the round trip can be
  // compared exactly.
  auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(kJan4) + 5us);
  EXPECT_EQ(Time::FromTimePoint(tp).ToTimePoint(), tp);
  EXPECT_EQ(Time::FromTimePoint(tp).Nanosecond(), 5000);
}

// Below one second a single unit carries the fraction: ns, µs or ms. Once a larger unit appears,
// the smaller ones follow even when zero, so 2h + 5s is 2h0m5s. Duration::min() has no positive
// counterpart in 64 bits, so its text ends in 808 where the largest value ends in 807, and simply
// negating it would overflow.
TEST(Duration, FormatLikeGo) {
  struct Case {
    Duration d;
    std::string_view want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {1us, "1\u00b5s"},
      {850ms, "850ms"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {90s, "1m30s"},
      {4min + 5001ms, "4m5.001s"},
      {2h + 5s, "2h0m5s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-3s, "-3s"},
      {-1ns, "-1ns"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Units may come in any order, digits may be missing on one side of the point, and a bare 0 needs
// no unit. Micro is accepted as the micro sign U+00B5 and as the Greek letter U+03BC, which look
// alike but are different bytes.
TEST(Duration, ParseLikeGo) {
  struct Case {
    std::string_view text;
    Duration want;
  } cases[] = {
      {"0", 0s},
      {"-0", 0s},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"300ms", 300ms},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"10ns", 10ns},
      {"1h30m", 90min},
      {"-1.5h", -90min},
      {"10.5s4m", 4min + 10500ms},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
      {"-2562047h47m16.854775808s", Duration::min()},
  };
  // The two long fractions fix the precision. A third of an hour to 19 digits falls about
  // 0.0000001 ns short of 20 minutes and must still give 20 minutes, while the other case has 0.72
  // ns left over, which is cut rather than rounded up.
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // Everything FormatDuration writes reads back.
  for (Duration d :
       std::initializer_list<Duration>{1ns, 1100ns, 850ms, 2h + 5s, -3s, Duration::max()}) {
    EXPECT_EQ(*ParseDuration(FormatDuration(d)), d);
  }
}

// A unit runs up to the next digit or point, so "1 s" reports the unit " s" with its space. Bytes
// that are not plain text are escaped in the message. The \xff literal is split because a hex
// escape would otherwise swallow the 1 after it. The range is one wider below zero:
// -9223372036854775808ns is accepted in the test above, and the next value down is refused.
TEST(Duration, ParseErrors) {
  struct Case {
    std::string_view text, message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"1h3", "time: missing unit in duration \"1h3\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {".s", "time: invalid duration \".s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"\xff"
       "1s",
       "time: invalid duration \"\\xff1s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().message(), c.message);
  }
}

TEST(Duration, RoundAndTruncate) {
  EXPECT_EQ(RoundDuration(1499ms, 1s), 1s);
  EXPECT_EQ(RoundDuration(1500ms, 1s), 2s);
  // Halves round away from zero on both sides.
  EXPECT_EQ(RoundDuration(-1500ms, 1s), -2s);
  EXPECT_EQ(RoundDuration(42s + 400ms, 1s), 42s);
  // The largest duration is 2562047h47m and some seconds. The nearest hour, 2562048h, does not
  // fit, so the result stays at the maximum.
  EXPECT_EQ(RoundDuration(Duration::max(), 1h), Duration::max());
  EXPECT_EQ(RoundDuration(7ns, 0ns), 7ns);
  EXPECT_EQ(TruncateDuration(65999ms, 1s), 65s);
  // Truncation goes towards zero, so -1.5 s becomes -1 s, not -2 s.
  EXPECT_EQ(TruncateDuration(-1500ms, 1s), -1s);
}

TEST(Clock, FakeClockIsSettableAndThreadSafe) {
  FakeClock clock(Time::FromUnix(kJan4));
  const Clock& c = clock;
  EXPECT_EQ(c.Now().Unix(), kJan4);
  clock.Set(Time::FromUnix(kJan4 + 60));
  EXPECT_EQ(c.Now().Unix(), kJan4 + 60);

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) {
        // Four threads add 1000 steps of 1 ms each, 4 s in all. If Advance read and wrote the time
        // without holding a lock throughout, steps could be lost and the total would fall short.
        clock.Advance(1ms);
        (void)c.Now();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.Now() - Time::FromUnix(kJan4 + 60), 4s);
  // The 60 s jump made by Set counts as well as the 4 s of Advance, since a fake clock measures
  // from its start time.
  EXPECT_EQ(c.Monotonic(), 64s);  // the span since the start

  Time before = Time::Now();
  Time now = SystemClock().Now();
  EXPECT_FALSE(now.Before(before));
  EXPECT_TRUE(now.IsLocal());
  Duration m1 = SystemClock().Monotonic();
  // Less-or-equal, because two readings of the steady clock in a row can be the same.
  EXPECT_LE(m1, SystemClock().Monotonic());
}

}  // namespace
}  // namespace brennix::base
