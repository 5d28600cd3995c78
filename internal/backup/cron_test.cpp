#include "internal/backup/cron.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "internal/testutil/testutil.h"

namespace brennix::backup {
namespace {

using base::Time;

// Switches the process's local zone for one test and restores the pinned one afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    const char* old = std::getenv("TZ");
    old_ = old != nullptr ? old : "CST-8";
    testutil::SetTimeZone(tz);
  }
  ~ScopedTZ() { testutil::SetTimeZone(old_); }

 private:
  std::string old_;
};

Time At(const std::string& rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : Time();
}

std::string NextText(const std::string& expr, const std::string& after,
                     Location location = Location::Local()) {
  auto schedule = ParseCronExpression(expr, location);
  if (!schedule) return "parse error: " + schedule.error().message();
  Time next = (*schedule)->Next(At(after));
  return next.IsZero() ? "never" : next.FormatRFC3339();
}

TEST(CronParseTest, RejectsMalformedExpressions) {
  const char* bad[] = {
      "",                 // nothing
      "   ",              //
      "0 0 0 * * *",      // a seconds field
      "0 3 * *",          // four fields
      "daily",            // a word
      "60 * * * *",       // minute out of range
      "* 24 * * *",       // hour out of range
      "0 0 0 * *",        // day of month starts at 1
      "0 0 32 * *",       //
      "0 0 * 13 *",       // month out of range
      "0 0 * * 7",        // weekdays are 0-6
      "*/0 * * * *",      // zero step
      "*/-1 * * * *",     //
      "5-2 * * * *",      // backwards range
      "1/2/3 * * * *",    // two steps
      "1-2-3 * * * *",    // two dashes
      "1,,2 * * * *",     // empty list element
      "0 0 * * MON-XYZ",  // unknown name
      "0 0 * JANUARY *",  // only three-letter names
      "x * * * *",        //
      "@bogus",           // unknown descriptor
      "@every",           // interval missing
      "@every 1 hour",    // not a duration
      "@every 0s",        // would fire without pause
      "@every -5m",       //
  };
  for (const char* expr : bad) {
    EXPECT_FALSE(ParseCronExpression(expr, Location::Local()).has_value()) << '"' << expr << '"';
  }
}

TEST(CronParseTest, AcceptsTheStandardForms) {
  const char* good[] = {
      "0 3 * * 1",
      "@yearly",
      "@annually",
      "@monthly",
      "@weekly",
      "@daily",
      "@midnight",
      "@hourly",
      "@every 1h30m",
      "  */15 9-17 * * MON-FRI  ",
      "0 0 ? * sun",
      "0 0 1 jan,JUL ?",
      "5,10-20/5,59 0 1-31 1-12 0-6",
      "30/10 * * * *",
  };
  for (const char* expr : good) {
    auto s = ParseCronExpression(expr, Location::Local());
    EXPECT_TRUE(s.has_value()) << expr << ": " << (s ? "" : s.error().message());
  }
}

// The tests' pinned zone is UTC+8 with no daylight saving.
TEST(CronNextTest, FixedZoneTable) {
  struct Case {
    const char* expr;
    const char* after;
    const char* want;
  } cases[] = {
      // Wednesday -> the next Monday 03:00 local time.
      {"0 3 * * 1", "2024-05-15T10:00:00+08:00", "2024-05-20T03:00:00+08:00"},
      // Strictly after: a due time equal to `after` is not returned again.
      {"@hourly", "2024-05-15T10:00:00+08:00", "2024-05-15T11:00:00+08:00"},
      {"5 4 * * *", "2024-05-15T04:05:00.000000001+08:00", "2024-05-16T04:05:00+08:00"},
      {"5 4 * * *", "2024-05-15T04:04:59.9+08:00", "2024-05-15T04:05:00+08:00"},
      // Friday evening -> Monday morning.
      {"*/15 9-17 * * MON-FRI", "2024-05-17T17:50:00+08:00", "2024-05-20T09:00:00+08:00"},
      {"*/15 9-17 * * MON-FRI", "2024-05-17T09:31:00+08:00", "2024-05-17T09:45:00+08:00"},
      // Both day fields restricted: either matches (Friday the 6th before the 13th).
      {"0 0 13 * FRI", "2024-09-01T00:00:00+08:00", "2024-09-06T00:00:00+08:00"},
      {"0 0 13 * FRI", "2024-09-12T00:00:00+08:00", "2024-09-13T00:00:00+08:00"},
      // One day field unrestricted: only the other one counts.
      {"0 0 ? * 5", "2024-09-01T00:00:00+08:00", "2024-09-06T00:00:00+08:00"},
      {"0 0 13 * *", "2024-09-01T00:00:00+08:00", "2024-09-13T00:00:00+08:00"},
      {"0 0 13 * */1", "2024-09-01T00:00:00+08:00", "2024-09-13T00:00:00+08:00"},
      // Months without the day are passed over; Feb 29 waits for a leap year.
      {"0 0 31 * *", "2024-04-01T00:00:00+08:00", "2024-05-31T00:00:00+08:00"},
      {"0 0 29 2 *", "2024-03-01T00:00:00+08:00", "2028-02-29T00:00:00+08:00"},
      {"0 0 30 2 *", "2024-03-01T00:00:00+08:00", "never"},
      // Lists, ranges with steps and "a/s".
      {"1,2,5-9/2 * * * *", "2024-05-15T10:02:00+08:00", "2024-05-15T10:05:00+08:00"},
      {"1,2,5-9/2 * * * *", "2024-05-15T10:07:00+08:00", "2024-05-15T10:09:00+08:00"},
      {"1,2,5-9/2 * * * *", "2024-05-15T10:09:00+08:00", "2024-05-15T11:01:00+08:00"},
      {"30/10 * * * *", "2024-05-15T10:45:00+08:00", "2024-05-15T10:50:00+08:00"},
      {"30/10 * * * *", "2024-05-15T10:55:00+08:00", "2024-05-15T11:30:00+08:00"},
      {"0 0 1 jan,JUL ?", "2024-01-01T00:00:00+08:00", "2024-07-01T00:00:00+08:00"},
      // Descriptors.
      {"@yearly", "2024-05-15T10:00:00+08:00", "2025-01-01T00:00:00+08:00"},
      {"@monthly", "2024-12-15T10:00:00+08:00", "2025-01-01T00:00:00+08:00"},
      {"@weekly", "2024-05-15T10:00:00+08:00", "2024-05-19T00:00:00+08:00"},
      {"@midnight", "2024-12-31T23:59:59+08:00", "2025-01-01T00:00:00+08:00"},
      // "@every" steps from the whole second.
      {"@every 90m", "2024-05-15T10:00:30.5+08:00", "2024-05-15T11:30:30+08:00"},
      {"@every 1500ms", "2024-05-15T10:00:00+08:00", "2024-05-15T10:00:01+08:00"},
      // A time given in another zone is read as its instant.
      {"0 3 * * *", "2024-05-14T20:00:00Z", "2024-05-16T03:00:00+08:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextText(c.expr, c.after), c.want) << c.expr << " after " << c.after;
  }
  EXPECT_EQ(NextText("0 3 * * *", "2024-05-15T10:00:00+08:00", Location::Fixed(0)),
            "2024-05-15T03:00:00Z");
}

TEST(CronNextTest, DaylightSavingTable) {
#ifdef _WIN32
  // Windows' runtime knows no zone names; its US rules give New York's changes of 2024.
  ScopedTZ tz("EST5EDT");
#else
  ScopedTZ tz("America/New_York");
#endif
  struct Case {
    const char* expr;
    const char* after;
    const char* want;
  } cases[] = {
      // 2024-03-10: 02:00 EST jumps to 03:00 EDT. A time in the gap is skipped that day.
      {"30 2 * * *", "2024-03-09T12:00:00-05:00", "2024-03-11T02:30:00-04:00"},
      {"0 * * * *", "2024-03-10T01:30:00-05:00", "2024-03-10T03:00:00-04:00"},
      {"0 3 * * *", "2024-03-09T04:00:00-05:00", "2024-03-10T03:00:00-04:00"},
      // 2024-11-03: 02:00 EDT falls back to 01:00 EST. A repeated time fires once, at its first
      // occurrence, also when asked from inside the repeated hour.
      {"30 1 * * *", "2024-11-03T00:00:00-04:00", "2024-11-03T01:30:00-04:00"},
      {"30 1 * * *", "2024-11-03T01:30:00-04:00", "2024-11-04T01:30:00-05:00"},
      {"30 1 * * *", "2024-11-03T01:10:00-05:00", "2024-11-04T01:30:00-05:00"},
      {"0 * * * *", "2024-11-03T01:00:00-04:00", "2024-11-03T02:00:00-05:00"},
      {"45 * * * *", "2024-11-03T01:50:00-04:00", "2024-11-03T02:45:00-05:00"},
      // Intervals count real time, across the change.
      {"@every 1h", "2024-11-03T01:30:00-04:00", "2024-11-03T01:30:00-05:00"},
      {"@daily", "2024-11-02T12:00:00-04:00", "2024-11-03T00:00:00-04:00"},
      {"@daily", "2024-11-03T00:00:00-04:00", "2024-11-04T00:00:00-05:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextText(c.expr, c.after), c.want) << c.expr << " after " << c.after;
  }
}

}  // namespace
}  // namespace brennix::backup
