#include "internal/backup/queue_snapshot.h"

#include "internal/backup/queue.h"

namespace brennix::backup {

namespace {

std::string TimeText(const base::Time& t) { return t.FormatRFC3339Nano(); }

}  // namespace

TaskSnapshot normalizeTaskSnapshot(base::Time now, TaskSnapshot task) {
  if (task.Attempt < 0) task.Attempt = 0;
  if (task.MaxAttempts < task.Attempt) task.MaxAttempts = task.Attempt;
  if (task.Status == TaskStatusRunning && !task.StartedAt.IsZero()) {
    task.Duration = now - task.StartedAt;
  } else if ((task.Status == TaskStatusSucceeded || task.Status == TaskStatusFailed ||
              task.Status == TaskStatusCanceled) &&
             !task.StartedAt.IsZero() && !task.CompletedAt.IsZero()) {
    task.Duration = task.CompletedAt - task.StartedAt;
  }
  if (task.Duration < base::Duration::zero()) task.Duration = base::Duration::zero();
  return task;
}

void addTaskToSummary(QueueSummary& summary, const TaskSnapshot& task) {
  if (task.Status == TaskStatusQueued) {
    ++summary.Queued;
    if (summary.OldestQueuedAt.IsZero() || task.CreatedAt < summary.OldestQueuedAt) {
      summary.OldestQueuedAt = task.CreatedAt;
    }
  } else if (task.Status == TaskStatusRunning) {
    ++summary.Running;
    if (task.Duration > summary.LongestRunning) summary.LongestRunning = task.Duration;
  } else if (task.Status == TaskStatusRetrying) {
    ++summary.Retrying;
    if (!task.NextRunAt.IsZero() &&
        (summary.NextRunAt.IsZero() || task.NextRunAt < summary.NextRunAt)) {
      summary.NextRunAt = task.NextRunAt;
    }
  } else if (task.Status == TaskStatusSucceeded) {
    ++summary.Succeeded;
  } else if (task.Status == TaskStatusFailed) {
    ++summary.Failed;
  } else if (task.Status == TaskStatusCanceled) {
    ++summary.Canceled;
  }
}

QueueSnapshot NewQueueSnapshot(base::Time now, const std::vector<TaskSnapshot>& tasks) {
  if (now.IsZero()) now = base::Time::Now();
  QueueSnapshot snap;
  snap.GeneratedAt = now;
  snap.Tasks = tasks;
  int position = 0;
  for (TaskSnapshot& t : snap.Tasks) {
    if (t.Status == TaskStatusQueued) t.QueuePosition = ++position;
  }
  snap.Summary.Total = static_cast<int>(snap.Tasks.size());
  for (TaskSnapshot& t : snap.Tasks) {
    t = normalizeTaskSnapshot(now, std::move(t));
    addTaskToSummary(snap.Summary, t);
  }
  return snap;
}

QueueSnapshot NewQueueSnapshotFromQueue(base::Time now, const Queue* queue) {
  if (queue == nullptr) return NewQueueSnapshot(now, {});
  Queue::View view = queue->Snapshot();
  std::vector<TaskSnapshot> tasks;
  tasks.reserve(view.pending.size());
  for (const Task& t : view.pending) {
    TaskSnapshot s;
    s.ID = t.ID;
    s.SourceName = t.SourceName;
    s.BackupType = t.BackupType;
    s.CreatedAt = t.CreatedAt;
    s.Status = TaskStatusQueued;
    tasks.push_back(std::move(s));
  }
  QueueSnapshot snap = NewQueueSnapshot(now, tasks);
  if (view.running) {
    // The task being executed has left the pending list, so it has no entry of its own.
    snap.Summary.Running = 1;
    ++snap.Summary.Total;
  }
  return snap;
}

nlohmann::ordered_json ToJSON(const TaskSnapshot& task) {
  nlohmann::ordered_json j;
  j["id"] = task.ID;
  j["sourceName"] = task.SourceName;
  j["backupType"] = task.BackupType;
  j["status"] = task.Status;
  if (task.QueuePosition != 0) j["queuePosition"] = task.QueuePosition;
  j["attempt"] = task.Attempt;
  j["maxAttempts"] = task.MaxAttempts;
  j["createdAt"] = TimeText(task.CreatedAt);
  j["startedAt"] = TimeText(task.StartedAt);
  j["completedAt"] = TimeText(task.CompletedAt);
  j["nextRunAt"] = TimeText(task.NextRunAt);
  if (!task.LastError.empty()) j["lastError"] = task.LastError;
  j["duration"] = task.Duration.count();
  return j;
}

nlohmann::ordered_json ToJSON(const QueueSummary& s) {
  nlohmann::ordered_json j;
  j["total"] = s.Total;
  j["queued"] = s.Queued;
  j["running"] = s.Running;
  j["retrying"] = s.Retrying;
  j["succeeded"] = s.Succeeded;
  j["failed"] = s.Failed;
  j["canceled"] = s.Canceled;
  j["oldestQueuedAt"] = TimeText(s.OldestQueuedAt);
  j["nextRunAt"] = TimeText(s.NextRunAt);
  j["longestRunning"] = s.LongestRunning.count();
  return j;
}

nlohmann::ordered_json ToJSON(const QueueSnapshot& snapshot) {
  nlohmann::ordered_json j;
  j["generatedAt"] = TimeText(snapshot.GeneratedAt);
  j["tasks"] = nlohmann::ordered_json::array();
  for (const TaskSnapshot& t : snapshot.Tasks) j["tasks"].push_back(ToJSON(t));
  j["summary"] = ToJSON(snapshot.Summary);
  return j;
}

}  // namespace brennix::backup
