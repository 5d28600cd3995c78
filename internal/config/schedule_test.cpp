#include "internal/config/schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/window.h"

namespace brennix::config {

void PrintTo(const ScheduleItem& s, std::ostream* os) {
  *os << "(" << s.Time << ", " << s.Type << ")";
}

namespace {

using ::testing::ElementsAre;

ScheduleItem Item(std::string time, std::string type) {
  return ScheduleItem{.Time = std::move(time), .Type = std::move(type)};
}

TEST(NormalizeBackupTypeTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {" TRN ", "log"},
      {"log", "log"},
      {"TransactionLog", "log"},
      {"transaction_log", "log"},
      {"transaction log", "full"},
      {"", "full"},
      {"Differential", "incremental"},
      {"diff", "incremental"},
      {"\tINCR\n", "incremental"},
      {"incremental", "incremental"},
      {"full", "full"},
      {"weekly", "full"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeBackupType(in), want) << in;
}

TEST(SchedulePlanTest, LegacyKeysWithoutItems) {
  SourceItem s{.Type = "sqlserver", .Schedule = "0 2 * * *"};
  s.IncrSchedules = {"0 16 * * *", "0 2 * * *"};
  s.IncrSchedule = "0 16 * * *";
  EXPECT_THAT(s.SchedulePlan(),
              ElementsAre(Item("0 2 * * *", "full"), Item("0 16 * * *", "incremental")));
  EXPECT_EQ(s.FullScheduleExpression(), "0 2 * * *");
  EXPECT_EQ(s.IncrementalScheduleExpression(), "0 16 * * *");
  EXPECT_EQ(s.LogScheduleExpression(), "");

  // Times are trimmed before they are compared; blanks are skipped; incr_schedule comes last.
  SourceItem t{.Schedule = "  ", .IncrSchedule = " 0 9 * * * "};
  t.IncrSchedules = {"0 8 * * *", "", " 0 8 * * *"};
  EXPECT_THAT(t.SchedulePlan(),
              ElementsAre(Item("0 8 * * *", "incremental"), Item("0 9 * * *", "incremental")));
  EXPECT_EQ(t.IncrementalScheduleExpression(), "0 8 * * *;0 9 * * *");
  EXPECT_EQ(t.FullScheduleExpression(), "");
}

TEST(SchedulePlanTest, ItemsLead) {
  SourceItem s{.Type = "sqlserver", .Schedule = "0 2 * * *", .IncrSchedule = "0 12 * * *"};
  s.IncrSchedules = {"0 12 * * *"};  // ignored once schedule_items are present
  s.ScheduleItems = {Item("0 22 * * *", "log"), Item("30 10 * * *", "diff")};
  EXPECT_THAT(s.SchedulePlan(),
              ElementsAre(Item("0 22 * * *", "log"), Item("30 10 * * *", "incremental"),
                          Item("0 2 * * *", "full")));
  EXPECT_EQ(s.LogScheduleExpression(), "0 22 * * *");

  // A full item takes the place of schedule, in its own position.
  s.ScheduleItems.push_back(Item("0 3 * * *", ""));
  EXPECT_THAT(s.SchedulePlan(),
              ElementsAre(Item("0 22 * * *", "log"), Item("30 10 * * *", "incremental"),
                          Item("0 3 * * *", "full")));
  EXPECT_EQ(s.FullScheduleExpression(), "0 3 * * *");

  // The first entry with a time wins, whatever its type; schedule cannot take it either.
  SourceItem d{.Schedule = "0 1 * * *"};
  d.ScheduleItems = {Item("0 1 * * *", "log"), Item("0 1 * * *", "full"),
                     Item("0 5 * * *;0 6 * * *", "FULL")};
  EXPECT_THAT(d.SchedulePlan(),
              ElementsAre(Item("0 1 * * *", "log"), Item("0 5 * * *;0 6 * * *", "full")));
  EXPECT_EQ(d.FullScheduleExpression(), "0 5 * * *;0 6 * * *");
}

TEST(SchedulePlanTest, FileSourceHasNoLogExpression) {
  SourceItem s{.Type = "file", .Schedule = "0 2 * * *"};
  s.ScheduleItems = {Item("0 * * * *", "trn"), Item("30 * * * *", "log")};
  EXPECT_EQ(s.SchedulePlan().size(), 3u);
  EXPECT_EQ(s.LogScheduleExpression(), "");
  s.Type = "File";  // only the exact word counts
  EXPECT_EQ(s.LogScheduleExpression(), "0 * * * *;30 * * * *");
}

TEST(ParseClockMinutesTest, Table) {
  struct Case {
    const char* in;
    int minutes;
    bool ok;
  };
  const Case cases[] = {
      {" 7 : 05 ", 425, true}, {"0:0", 0, true},     {"23:59", 1439, true},
      {"+1:+2", 62, true},     {"08:00", 480, true}, {"24:00", 0, false},
      {"12:60", 0, false},     {"12", 0, false},     {"12:30:00", 0, false},
      {"-1:00", 0, false},     {"", 0, false},       {":", 0, false},
      {"1 2:00", 0, false},    {"ab:cd", 0, false},  {"99999999999:00", 0, false},
  };
  for (const auto& c : cases) {
    ClockMinutes got = ParseClockMinutes(c.in);
    EXPECT_EQ(got.ok, c.ok) << c.in;
    EXPECT_EQ(got.minutes, c.minutes) << c.in;
  }
}

TEST(EffectiveWindowTest, FromBackupSection) {
  BackupConfig b;
  b.BackupWindowStart = "22:00";
  b.BackupWindowEnd = "6:00";
  b.BackupWindowEnforced = true;
  BackupWindow w = b.EffectiveWindow();
  EXPECT_TRUE(w.Enabled);
  EXPECT_FALSE(w.AllDay);
  EXPECT_TRUE(w.Enforced);
  EXPECT_EQ(w.Start, 1320);
  EXPECT_EQ(w.End, 360);

  b.BackupWindowEnd = " 22 : 00";
  w = b.EffectiveWindow();
  EXPECT_TRUE(w.Enabled && w.AllDay);

  for (const char* end : {"", "25:00", "6"}) {
    b.BackupWindowEnd = end;
    w = b.EffectiveWindow();
    EXPECT_FALSE(w.Enabled || w.AllDay || w.Enforced) << end;  // no window at all
    EXPECT_EQ(w.Start, 0);
  }
}

BackupWindow Window(const char* start, const char* end) {
  BackupConfig b;
  b.BackupWindowStart = start;
  b.BackupWindowEnd = end;
  return b.EffectiveWindow();
}

base::Time Local(int month, int day, int hour, int minute, int second = 0) {
  return base::LocalDate(2024, month, day, hour, minute, second);
}

TEST(BackupWindowTest, AllowsAcrossMidnightAndAtTheEdges) {
  struct Case {
    const char *start, *end;
    int hour, minute, second;
    bool want;
  };
  const Case cases[] = {
      {"22:00", "06:00", 23, 30, 0, true},   {"22:00", "06:00", 5, 59, 59, true},
      {"22:00", "06:00", 22, 0, 0, true},    {"22:00", "06:00", 0, 0, 0, true},
      {"22:00", "06:00", 6, 0, 0, false},    {"22:00", "06:00", 12, 0, 0, false},
      {"22:00", "06:00", 21, 59, 59, false}, {"08:00", "18:00", 8, 0, 0, true},
      {"08:00", "18:00", 17, 59, 59, true},  {"08:00", "18:00", 18, 0, 0, false},
      {"08:00", "18:00", 7, 59, 59, false},  {"08:00", "08:00", 3, 0, 0, true},
      {"", "18:00", 3, 0, 0, true},          {"bad", "18:00", 20, 0, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Window(c.start, c.end).Allows(Local(5, 1, c.hour, c.minute, c.second)), c.want)
        << c.start << "-" << c.end << " at " << c.hour << ":" << c.minute << ":" << c.second;
  }
  // The minute is read in the time's own zone: 23:30 UTC is 07:30 here.
  base::Time utc = base::Time::Date(2024, 5, 1, 23, 30, 0, 0, 0);
  EXPECT_TRUE(Window("22:00", "06:00").Allows(utc));
  EXPECT_FALSE(Window("22:00", "06:00").Allows(utc.Local()));
}

TEST(BackupWindowTest, NextOpen) {
  struct Case {
    const char *start, *end;
    base::Time at, want;
  };
  const Case cases[] = {
      {"22:00", "06:00", Local(5, 1, 12, 0), Local(5, 1, 22, 0)},
      {"22:00", "06:00", Local(5, 1, 6, 0), Local(5, 1, 22, 0)},
      {"22:00", "06:00", Local(5, 1, 23, 30), Local(5, 1, 23, 30)},  // allowed: t itself
      {"08:00", "18:00", Local(5, 1, 19, 0), Local(5, 2, 8, 0)},
      {"08:00", "18:00", Local(5, 1, 7, 59, 59), Local(5, 1, 8, 0)},
      {"08:00", "18:00", Local(5, 1, 18, 0), Local(5, 2, 8, 0)},
      {"08:30", "18:00", Local(1, 31, 20, 0), Local(2, 1, 8, 30)},
      {"08:30", "18:00", base::LocalDate(2023, 12, 31, 20, 0), Local(1, 1, 8, 30)},
      {"08:00", "08:00", Local(5, 1, 3, 0), Local(5, 1, 3, 0)},  // all day
      {"", "", Local(5, 1, 3, 0), Local(5, 1, 3, 0)},            // no window
  };
  for (const auto& c : cases) {
    base::Time got = Window(c.start, c.end).NextOpen(c.at);
    EXPECT_EQ(got, c.want) << c.start << "-" << c.end << " at " << c.at.FormatRFC3339() << " got "
                           << got.FormatRFC3339();
    EXPECT_TRUE(got.IsLocal());
  }
  // A time with a fixed zone gets its answer in that zone.
  base::Time utc = base::Time::Date(2024, 5, 1, 19, 0, 0, 0, 0);
  base::Time got = Window("08:00", "18:00").NextOpen(utc);
  EXPECT_EQ(got, base::Time::Date(2024, 5, 2, 8, 0, 0, 0, 0));
  EXPECT_TRUE(got.IsUTC());
}

}  // namespace
}  // namespace brennix::config
