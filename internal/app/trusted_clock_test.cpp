#include "internal/app/trusted_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>

#include "internal/config/store.h"
#include "internal/platform/dataprotect.h"
#include "internal/testutil/testutil.h"

namespace brennix::app {
namespace {

using base::Time;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// 2026-03-01 10:00:00 local (UTC+8 in the tests), 02:00:00 UTC. Made at run time, once the
// test's time zone is in force.
Time LocalNow() { return base::LocalDate(2026, 3, 1, 10, 0, 0); }

TEST(ParseServerTimeTest, OnlyFullTimesWithAZoneCount) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2026-03-01T02:00:00Z", true},
      {"2026-03-01T10:00:00+08:00", true},
      {"2026-03-01T02:00:00.123456Z", true},
      {"2026-03-01", false},           // a date alone would count as midnight
      {"2026-03-01 02:00:00", false},  // blank instead of "T", no zone
      {"2026-03-01T02:00:00", false},  // no zone
      {"2026-03-01 02:00:00Z", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto t = parseServerTime(c.text);
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
  }
  EXPECT_EQ(parseServerTime("2026-03-01T10:00:00+08:00")->Unix(),
            parseServerTime("2026-03-01T02:00:00Z")->Unix());
}

TEST(ServerClockTest, OffsetsInsideAtAndBeyondTheLimit) {
  struct Case {
    base::Duration ahead;
    std::optional<int64_t> offset;  // nothing: ignored
  } cases[] = {
      {hours(3), 10800},
      {-hours(3), -10800},
      {hours(48), 172800},
      {-hours(48), -172800},
      {hours(48) + seconds(1), std::nullopt},
      {-hours(49), std::nullopt},
      {milliseconds(1900), 1},  // cut toward zero
      {-milliseconds(1900), -1},
  };
  for (const auto& c : cases) {
    const std::string text = (LocalNow() + c.ahead).UTC().FormatRFC3339Nano();
    auto update = ServerClockFromReply(text, LocalNow(), "");
    ASSERT_EQ(update.has_value(), c.offset.has_value()) << text;
    if (!update) continue;
    EXPECT_EQ(update->offset_seconds, *c.offset) << text;
    EXPECT_EQ(update->synced_at, (LocalNow() + c.ahead).UTC().FormatRFC3339()) << "in UTC";
    EXPECT_FALSE(update->rollback);
  }
}

TEST(ServerClockTest, DateOnlyZonelessAndEmptyTextsChangeNothing) {
  for (const char* text :
       {"", "   ", "2026-03-01", "2026-03-01 09:00:00", "2026-03-01T09:00:00", "garbage"}) {
    EXPECT_FALSE(ServerClockFromReply(text, LocalNow(), "2026-03-01T01:00:00Z")) << text;
  }
  auto padded = ServerClockFromReply("  2026-03-01T03:00:00Z\n", LocalNow(), "");
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->offset_seconds, 3600);
}

TEST(ServerClockTest, SyncTimeNeverMovesBackAndRollbackNeedsTenMinutes) {
  const Time stored_base = LocalNow().UTC();
  struct Case {
    base::Duration stored_ahead;  // stored synchronisation time minus local now
    bool rollback;
  } cases[] = {
      {minutes(10), false},  // exactly at the edge: not earlier than stored - 10 min
      {minutes(10) + seconds(1), true},
      {hours(24), true},
      {-hours(1), false},
  };
  for (const auto& c : cases) {
    const Time stored = stored_base + c.stored_ahead;
    // The server says local now (offset 0): the stored time may be later than the server's.
    auto update =
        ServerClockFromReply(LocalNow().UTC().FormatRFC3339(), LocalNow(), stored.FormatRFC3339());
    ASSERT_TRUE(update);
    EXPECT_EQ(update->rollback, c.rollback) << base::FormatDuration(c.stored_ahead);
    EXPECT_EQ(update->offset_seconds, 0);
    const Time expected_sync = c.stored_ahead > base::Duration(0) ? stored : LocalNow();
    EXPECT_EQ(update->synced_at, expected_sync.UTC().FormatRFC3339());
  }
  // A stored time that does not parse is as good as none.
  auto update = ServerClockFromReply("2026-03-01T02:00:00Z", LocalNow(), "2026-03-02");
  ASSERT_TRUE(update);
  EXPECT_FALSE(update->rollback);
  EXPECT_EQ(update->synced_at, "2026-03-01T02:00:00Z");
}

TEST(TrustedTimeTest, LocalPlusOffsetButNeverBeforeTheLastSync) {
  config::LicenseConfig license;
  EXPECT_EQ(TrustedTimeOf(license, LocalNow()), LocalNow()) << "before any synchronisation";

  license.ServerTimeOffsetSeconds = 10800;
  EXPECT_EQ(TrustedTimeOf(license, LocalNow()), LocalNow() + hours(3));

  // The local clock set back a day after a synchronisation at local now + 3h.
  license.ServerTimeSyncedAt = (LocalNow() + hours(3)).UTC().FormatRFC3339();
  const Time set_back = LocalNow() - hours(24);
  Time t = TrustedTimeOf(license, set_back);
  EXPECT_EQ(t, LocalNow() + hours(3));
  EXPECT_TRUE(t.IsUTC()) << "in the zone written in the stored text";
  // Once local time plus offset passes the stored time, the clock runs again.
  EXPECT_EQ(TrustedTimeOf(license, LocalNow() + seconds(1)), LocalNow() + hours(3) + seconds(1));
  license.ServerTimeSyncedAt = "  not a time ";
  EXPECT_EQ(TrustedTimeOf(license, set_back), set_back + hours(3));

  // Stored offsets no accepted server time gives (a damaged or edited file) count as none; the
  // largest ones used to overflow on the way to nanoseconds.
  license.ServerTimeSyncedAt.clear();
  const struct {
    int64_t offset;
    base::Duration shift;
  } offsets[] = {
      {kMaxServerClockOffsetSeconds, hours(48)}, {-kMaxServerClockOffsetSeconds, -hours(48)},
      {kMaxServerClockOffsetSeconds + 1, {}},    {10'000'000'000, {}},
      {std::numeric_limits<int64_t>::max(), {}}, {std::numeric_limits<int64_t>::min(), {}},
  };
  for (const auto& o : offsets) {
    SCOPED_TRACE(o.offset);
    license.ServerTimeOffsetSeconds = o.offset;
    EXPECT_EQ(TrustedTimeOf(license, LocalNow()), LocalNow() + o.shift);
  }
}

// The heartbeat saves the clock while the other process edits the same configuration file.
TEST(SaveServerClockTest, WritesTheFileBesideAnotherProcessAndKeepsTheRollbackFlag) {
  testutil::TempDir dir;
  platform::SetMachineKeyPath((dir / "machine.key").string());
  const std::string path = (dir / "config.yaml").string();
  ASSERT_TRUE(config::Load(path).has_value());

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int failures = 0;
    for (int i = 0; i < 20; ++i) {
      auto r = config::Update(path, [&](config::Config c) -> base::Result<config::Config> {
        c.Source.Items.push_back(config::SourceItem{.Type = "file", .Name = std::to_string(i)});
        return c;
      });
      if (!r) ++failures;
    }
    ::_exit(failures == 0 ? 0 : 1);
  }
  for (int i = 0; i < 20; ++i) {
    auto saved = SaveServerClock(
        path, {.offset_seconds = 100 + i, .synced_at = "2026-03-01T02:00:00Z", .rollback = i == 5});
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    EXPECT_EQ(saved->ServerTimeOffsetSeconds, 100 + i);
    EXPECT_EQ(saved->ClockRollbackDetected, i >= 5) << "set once, never cleared";
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto cfg = config::Load(path);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->License.ServerTimeOffsetSeconds, 119);
  EXPECT_EQ(cfg->License.ServerTimeSyncedAt, "2026-03-01T02:00:00Z");
  EXPECT_TRUE(cfg->License.ClockRollbackDetected);
  EXPECT_EQ(cfg->Source.Items.size(), 20u) << "no edit of the other process lost";
  const std::string text = testutil::ReadFile(path);
  EXPECT_THAT(text, ::testing::HasSubstr("server_time_offset_seconds: 119"));
  EXPECT_THAT(text, ::testing::HasSubstr("clock_rollback_detected: true"));
  platform::SetMachineKeyPath("");
}

}  // namespace
}  // namespace brennix::app
