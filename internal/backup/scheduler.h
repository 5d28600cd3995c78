// Named cron schedules: each name holds one or more expressions (a ";"-joined text) and one job
// that runs whenever any of them falls due.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/cron.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brennix::backup {

// A scheduled job; it gets a context with a deadline 24 hours after it started.
using JobFunc = std::function<void(const base::Context&)>;

class Scheduler {
 public:
  // Null clock and sleeper mean the machine's; both are borrowed (base/sleep.h).
  explicit Scheduler(Location location, const base::Clock* clock = nullptr,
                     base::Sleeper* sleeper = nullptr);
  // Stops the runner and waits for its running jobs.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Replaces the schedule of `name` with the parts of the ";"-joined expression. Parts that do
  // not parse are logged and skipped; the result is always success (check the text first with
  // IsValidScheduleExpression when bad input must be refused).
  base::Error Add(const std::string& name, const std::string& expression, JobFunc job);
  void Remove(const std::string& name);
  void Start();
  // No new runs start; returns once the running jobs have returned.
  void Stop();
  // No new runs start; returns at once, while the running jobs go on (a reload hands over to a
  // new scheduler without waiting for them). Stop or destruction waits for them later.
  void Halt();
  // Whether a job of this scheduler is still running.
  bool Busy() const;
  // Requested by Stop and Halt and renewed by Start: a job that waits for something besides its
  // context (a backup window) takes it when it starts, so that a job of a stopped scheduler ends
  // its wait even when another scheduler has started since.
  std::stop_token StopToken() const;
  // Each name's earliest next run after now, as "2006-01-02 15:04:05" in the scheduler's zone,
  // or "never".
  std::map<std::string, std::string> Entries() const;

 private:
  Location location_;
  const base::Clock* clock_;
  base::Sleeper* sleeper_;
  mutable std::mutex mu_;  // guards entries_, stop_ and the creation of runner_
  std::stop_source stop_;
  std::shared_ptr<CronRunner> runner_;
  std::map<std::string, std::vector<CronRunner::EntryID>> entries_;
};

std::unique_ptr<Scheduler> NewScheduler(Location location, const base::Clock* clock = nullptr,
                                        base::Sleeper* sleeper = nullptr);

// True when the text is not blank and every non-empty ";"-separated part parses.
bool IsValidScheduleExpression(std::string_view expression);

}  // namespace brennix::backup
