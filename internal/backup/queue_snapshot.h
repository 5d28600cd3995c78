// A read-only view of queued work for the user interface: tasks with their positions and a
// summary of counts and times, as JSON. The task model is richer than the live queue's (it knows
// running, retrying and finished tasks), so the same builder serves any list of task snapshots.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"

namespace brennix::backup {

class Queue;

using TaskStatus = std::string;
inline constexpr std::string_view TaskStatusQueued = "queued";
inline constexpr std::string_view TaskStatusRunning = "running";
inline constexpr std::string_view TaskStatusRetrying = "retrying";
inline constexpr std::string_view TaskStatusSucceeded = "succeeded";
inline constexpr std::string_view TaskStatusFailed = "failed";
inline constexpr std::string_view TaskStatusCanceled = "canceled";

struct TaskSnapshot {
  std::string ID;
  std::string SourceName;
  std::string BackupType;
  TaskStatus Status;
  int QueuePosition = 0;  // 1-based among the queued tasks; 0 = none
  int Attempt = 0;
  int MaxAttempts = 0;
  base::Time CreatedAt;
  base::Time StartedAt;
  base::Time CompletedAt;
  base::Time NextRunAt;
  std::string LastError;
  base::Duration Duration{0};
};

struct QueueSummary {
  int Total = 0;
  int Queued = 0;
  int Running = 0;
  int Retrying = 0;
  int Succeeded = 0;
  int Failed = 0;
  int Canceled = 0;
  base::Time OldestQueuedAt;
  base::Time NextRunAt;
  base::Duration LongestRunning{0};
};

struct QueueSnapshot {
  base::Time GeneratedAt;
  std::vector<TaskSnapshot> Tasks;
  QueueSummary Summary;
};

// A zero `now` means the current time. The caller's list is not changed.
QueueSnapshot NewQueueSnapshot(base::Time now, const std::vector<TaskSnapshot>& tasks);
// The waiting tasks of a live queue; the running task has no entry but counts in the summary.
// A null queue gives an empty snapshot.
QueueSnapshot NewQueueSnapshotFromQueue(base::Time now, const Queue* queue);

// Steps of the builder.
TaskSnapshot normalizeTaskSnapshot(base::Time now, TaskSnapshot task);
void addTaskToSummary(QueueSummary& summary, const TaskSnapshot& task);

// The JSON records; times in RFC 3339 (the zero time included), durations in nanoseconds.
nlohmann::ordered_json ToJSON(const TaskSnapshot& task);
nlohmann::ordered_json ToJSON(const QueueSummary& summary);
nlohmann::ordered_json ToJSON(const QueueSnapshot& snapshot);

}  // namespace brennix::backup
