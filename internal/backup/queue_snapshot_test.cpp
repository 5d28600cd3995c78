#include "internal/backup/queue_snapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

// The tables name only the fields that matter for each case; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace brennix::backup {
namespace {

using base::Time;
using std::chrono::seconds;

std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

class QueueSnapshotTest : public testing::Test {
 protected:
  // Made after the test main pinned the zone, so it is shown at +08:00.
  const Time kNow = Time::FromUnix(1715738400);  // 2024-05-15T10:00:00+08:00
};

TEST_F(QueueSnapshotTest, EmptySnapshotWritesZeroTimesAndAnEmptyList) {
  EXPECT_EQ(Dump(ToJSON(NewQueueSnapshotFromQueue(kNow, nullptr))),
            R"({"generatedAt":"2024-05-15T10:00:00+08:00","tasks":[],"summary":{"total":0,)"
            R"("queued":0,"running":0,"retrying":0,"succeeded":0,"failed":0,"canceled":0,)"
            R"("oldestQueuedAt":"0001-01-01T00:00:00Z","nextRunAt":"0001-01-01T00:00:00Z",)"
            R"("longestRunning":0}})");
  // A zero "now" means the current time.
  EXPECT_FALSE(NewQueueSnapshot(Time(), {}).GeneratedAt.IsZero());
}

TEST_F(QueueSnapshotTest, TaskKeysOrderAndOptionalKeys) {
  TaskSnapshot t;
  t.ID = "db_full_1";
  t.SourceName = "db";
  t.BackupType = "full";
  t.Status = "failed";
  t.Attempt = 2;
  t.MaxAttempts = 3;
  t.CreatedAt = kNow;
  t.StartedAt = kNow + std::chrono::milliseconds(1500);
  t.CompletedAt = kNow + seconds(90);
  t.LastError = "上传失败";
  EXPECT_EQ(
      Dump(ToJSON(normalizeTaskSnapshot(kNow, t))),
      R"({"id":"db_full_1","sourceName":"db","backupType":"full","status":"failed",)"
      R"("attempt":2,"maxAttempts":3,"createdAt":"2024-05-15T10:00:00+08:00",)"
      R"("startedAt":"2024-05-15T10:00:01.5+08:00","completedAt":"2024-05-15T10:01:30+08:00",)"
      R"("nextRunAt":"0001-01-01T00:00:00Z","lastError":"上传失败","duration":88500000000})");
}

TEST_F(QueueSnapshotTest, NormalizeTable) {
  struct Case {
    const char* name;
    TaskSnapshot in;
    int attempt, max_attempts;
    base::Duration duration;
  } cases[] = {
      {"negative attempt", {.Status = "queued", .Attempt = -2, .MaxAttempts = 0}, 0, 0, {}},
      {"max below attempt", {.Status = "queued", .Attempt = 3, .MaxAttempts = 1}, 3, 3, {}},
      {"running measures to now",
       {.Status = "running", .StartedAt = kNow - seconds(30)},
       0,
       0,
       seconds(30)},
      {"running started in the future",
       {.Status = "running", .StartedAt = kNow + seconds(30)},
       0,
       0,
       {}},
      {"running without a start keeps its duration",
       {.Status = "running", .Duration = seconds(7)},
       0,
       0,
       seconds(7)},
      {"succeeded without completion keeps its duration",
       {.Status = "succeeded", .StartedAt = kNow - seconds(30), .Duration = seconds(5)},
       0,
       0,
       seconds(5)},
      {"canceled measures start to completion",
       {.Status = "canceled", .StartedAt = kNow - seconds(30), .CompletedAt = kNow - seconds(10)},
       0,
       0,
       seconds(20)},
      {"negative duration", {.Status = "retrying", .Duration = -seconds(5)}, 0, 0, {}},
  };
  for (const auto& c : cases) {
    TaskSnapshot out = normalizeTaskSnapshot(kNow, c.in);
    EXPECT_EQ(out.Attempt, c.attempt) << c.name;
    EXPECT_EQ(out.MaxAttempts, c.max_attempts) << c.name;
    EXPECT_EQ(out.Duration, c.duration) << c.name;
  }
}

TEST_F(QueueSnapshotTest, PositionsAndSummaryOverMixedTasks) {
  std::vector<TaskSnapshot> tasks = {
      {.ID = "r1", .Status = "running", .StartedAt = kNow - seconds(40)},
      {.ID = "q1", .Status = "queued", .QueuePosition = 9, .CreatedAt = kNow - seconds(5)},
      {.ID = "t1", .Status = "retrying", .NextRunAt = kNow + seconds(60)},
      {.ID = "q2", .Status = "queued", .CreatedAt = kNow - seconds(50)},
      {.ID = "t2", .Status = "retrying", .NextRunAt = kNow + seconds(20)},
      {.ID = "t3", .Status = "retrying"},  // no retry time: does not count for nextRunAt
      {.ID = "r2", .Status = "running", .StartedAt = kNow - seconds(100)},
      {.ID = "s", .Status = "succeeded", .QueuePosition = 4},
      {.ID = "f", .Status = "failed"},
      {.ID = "c", .Status = "canceled"},
      {.ID = "x", .Status = "paused"},  // unknown: counts only in the total
  };
  const std::vector<TaskSnapshot> original = tasks;
  QueueSnapshot snap = NewQueueSnapshot(kNow, tasks);

  EXPECT_EQ(tasks[1].QueuePosition, original[1].QueuePosition);  // the caller's list is untouched
  std::vector<int> positions;
  for (const auto& t : snap.Tasks) positions.push_back(t.QueuePosition);
  EXPECT_EQ(positions, (std::vector<int>{0, 1, 0, 2, 0, 0, 0, 4, 0, 0, 0}));

  const QueueSummary& s = snap.Summary;
  EXPECT_EQ(s.Total, 11);
  EXPECT_EQ(s.Queued, 2);
  EXPECT_EQ(s.Running, 2);
  EXPECT_EQ(s.Retrying, 3);
  EXPECT_EQ(s.Succeeded, 1);
  EXPECT_EQ(s.Failed, 1);
  EXPECT_EQ(s.Canceled, 1);
  EXPECT_EQ(s.OldestQueuedAt, kNow - seconds(50));
  EXPECT_EQ(s.NextRunAt, kNow + seconds(20));
  EXPECT_EQ(s.LongestRunning, seconds(100));
  EXPECT_EQ(snap.GeneratedAt, kNow);
}

}  // namespace
}  // namespace brennix::backup
