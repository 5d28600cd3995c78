/*
 * Checks how wizard input turns into cron and display texts, mostly through BuildSchedule and at
 * the end through its helpers directly. Successful cases compare the fields of the result, and one
 * compares its whole JSON text. Failing cases compare the complete error message, which also shows
 * which check came first when an input breaks several rules.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/onboarding/onboarding.h"

namespace brennix::onboarding {
namespace {

using ::testing::ElementsAre;

// One input covers trimming and lower-casing of the mode, sorting of the differential times and
// removal of the second 22:00.
TEST(BuildSchedule, WeeklyWithDuplicateDifferentialTimes) {
  auto s = BuildSchedule(" Weekly ", "02:30", {"22:00", "12:00", "22:00"});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->FullMode, "weekly");
  EXPECT_EQ(s->FullTime, "02:30");
  EXPECT_EQ(s->FullSchedule, "30 2 * * 0");
  EXPECT_EQ(s->FullScheduleText, "每周日 02:30");
  EXPECT_THAT(s->DifferentialTimes, ElementsAre("12:00", "22:00"));
  EXPECT_THAT(s->IncrementalSchedules, ElementsAre("0 12 * * *", "0 22 * * *"));
  EXPECT_EQ(s->IncrementalScheduleText, "每日 12:00、22:00");

  // Key order is part of the comparison, so it follows the assignments in to_json.
  nlohmann::ordered_json j = *s;
  EXPECT_EQ(j.dump(), R"({"fullMode":"weekly","fullTime":"02:30","fullSchedule":"30 2 * * 0",)"
                      R"("fullScheduleText":"每周日 02:30","differentialTimes":["12:00","22:00"],)"
                      R"("incrementalSchedules":["0 12 * * *","0 22 * * *"],)"
                      R"("incrementalScheduleText":"每日 12:00、22:00"})");
}

TEST(BuildSchedule, Modes) {
  // Spaces around the time are dropped, and the leading zeros vanish from the cron text but stay
  // in the display text. Midnight is a valid differential time.
  auto daily = BuildSchedule("daily", " 07:05 ", {"00:00"});
  ASSERT_TRUE(daily);
  EXPECT_EQ(daily->FullSchedule, "5 7 * * *");
  EXPECT_EQ(daily->FullScheduleText, "每日 07:05");
  EXPECT_THAT(daily->IncrementalSchedules, ElementsAre("0 0 * * *"));

  // Upper case is accepted here because BuildSchedule lower-cases the mode before choosing the
  // schedule.
  auto every3 = BuildSchedule("EVERY_3_DAYS", "23:59", {"10:30"});
  ASSERT_TRUE(every3);
  EXPECT_EQ(every3->FullSchedule, "59 23 */3 * *");
  EXPECT_EQ(every3->FullScheduleText, "每三天 23:59");
}

// Each row expects exactly one message, even where two inputs are wrong: "2:00" with mode monthly
// reports the time, and {"02:00", "x"} reports the clash before "x" is looked at.
TEST(BuildSchedule, Errors) {
  struct Case {
    const char* name;
    std::string mode, full;
    std::vector<std::string> diffs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one hour digit",
       "daily",
       "7:30",
       {"12:00"},
       R"(全量备份时间无效: "7:30" 不是有效的 24 小时时间)"},
      {"one minute digit",
       "daily",
       "07:3",
       {"12:00"},
       R"(全量备份时间无效: "07:3" 不是有效的 24 小时时间)"},
      {"24:00",
       "daily",
       " 24:00 ",
       {"12:00"},
       R"(全量备份时间无效: "24:00" 不是有效的 24 小时时间)"},
      {"minute 60",
       "daily",
       "10:60",
       {"12:00"},
       R"(全量备份时间无效: "10:60" 不是有效的 24 小时时间)"},
      {"not a time",
       "daily",
       "ab:cd",
       {"12:00"},
       R"(全量备份时间无效: "ab:cd" 不是有效的 24 小时时间)"},
      {"quote escaped",
       "daily",
       "1\"2",
       {"12:00"},
       R"(全量备份时间无效: "1\"2" 不是有效的 24 小时时间)"},
      {"unknown mode", " Monthly ", "02:00", {"12:00"}, "不支持的全量备份频率: monthly"},
      {"bad time before bad mode",
       "monthly",
       "2:00",
       {"12:00"},
       R"(全量备份时间无效: "2:00" 不是有效的 24 小时时间)"},
      {"differential one hour digit",
       "daily",
       "02:00",
       {"7:00"},
       R"(差异备份时间无效: "7:00" 不是有效的 24 小时时间)"},
      {"differential equals full",
       "daily",
       "02:00",
       {"12:00", " 02:00"},
       "全量和差异备份时间不能相同: 02:00"},
      {"first failure wins", "daily", "02:00", {"02:00", "x"}, "全量和差异备份时间不能相同: 02:00"},
      {"no differential", "daily", "02:00", {}, "至少需要一个差异备份时间"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = BuildSchedule(c.mode, c.full, c.diffs);
    // ASSERT ends the test here, since error() may only be read from a failed result.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
  }
}

// Calls the helpers without BuildSchedule, so dailyCron gets times that are already normalised, as
// it requires.
TEST(BuildSchedule, ClockHelpers) {
  EXPECT_EQ(dailyCron("07:05"), "5 7 * * *");
  EXPECT_EQ(dailyCron("00:00"), "0 0 * * *");
  EXPECT_EQ(dailyCron("23:59"), "59 23 * * *");
  // Tabs and line breaks are trimmed as well as spaces.
  EXPECT_EQ(*normalizeClockTime("\t09:00\n"), "09:00");
  auto weekly = fullScheduleForMode("weekly", "19:00");
  ASSERT_TRUE(weekly);
  EXPECT_EQ(std::get<0>(*weekly), "0 19 * * 0");
  EXPECT_FALSE(fullScheduleForMode("Weekly", "19:00"));  // modes are normalised by the caller
}

}  // namespace
}  // namespace brennix::onboarding
