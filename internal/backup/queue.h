// The serial job queue: queued backups run strictly one after another on a single worker thread
// that exists only while there is work, each under a 24-hour deadline.
//
// Producers Push and return at once. A Push while the worker runs arms a one-shot re-arm timer
// (the debounce) whose expiry starts a worker if tasks wait and none runs.
//
// Lifetime: the queue owns its threads. Destroying it (or Shutdown) stops it: tasks that have
// not started are dropped, the running task's context is cancelled, and the worker is joined.
// To let a replaced queue finish the tasks it holds, keep it until IsRunning() is false.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sleep.h"
#include "internal/base/time.h"

namespace brennix::backup {

struct Task {
  std::string ID;  // "%s_%s_%d": source name, backup type, creation time in Unix milliseconds
  std::string SourceName;
  std::string BackupType;  // "full", "incremental" or "log"
  base::Time CreatedAt;
  std::function<base::Error(const base::Context&)> Execute;
};

class Queue {
 public:
  // The clock and sleeper time the debounce only; null means the machine's, both are borrowed
  // (base/sleep.h).
  explicit Queue(base::Duration debounce, const base::Clock* clock = nullptr,
                 base::Sleeper* sleeper = nullptr);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Adds a task; starts the worker when none runs, else re-arms the debounce timer.
  void Push(Task task);
  bool IsRunning() const;
  int PendingCount() const;

  // Stops the queue as the destructor does, but waits for the worker at most `bound`; true when
  // it has ended (and is joined). A queue that was shut down ignores later pushes.
  bool Shutdown(base::Duration bound);

  // A copy of the waiting tasks and the running flag, taken at one moment.
  struct View {
    std::deque<Task> pending;
    bool running = false;
  };
  View Snapshot() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

std::shared_ptr<Queue> NewQueue(base::Duration debounce, const base::Clock* clock = nullptr,
                                base::Sleeper* sleeper = nullptr);

}  // namespace brennix::backup
