// Cron expressions and a cron runner.
//
// The grammar is the standard five fields (minute, hour, day of month, month, day of week) with
// no seconds field:
//   *  ?  n  a-b  */s  a-b/s  a/s (a to the field's end)  lists a,b-c,...
//   months JAN-DEC and weekdays SUN-SAT by name (any case); weekdays are 0-6, Sunday 0.
// When both day fields are restricted a day matches either of them; when one is "*" or "?"
// only the other one counts. Descriptors: @yearly @annually @monthly @weekly @daily @midnight
// @hourly and "@every <duration>" (Go duration text, whole seconds, at least one second).
//
// Schedules run in a Location: a fixed offset or the machine's local zone. In the local zone a
// wall-clock time that a daylight-saving change skips does not fire that day, and a time that
// the change repeats fires once, at its first occurrence.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/sleep.h"
#include "internal/base/time.h"

namespace brennix::backup {

// The time zone a schedule is read in.
class Location {
 public:
  // The machine's local zone (TZ), daylight saving included.
  static Location Local() { return Location(true, 0); }
  // A fixed offset east of UTC, in seconds.
  static Location Fixed(int offset_seconds) { return Location(false, offset_seconds); }

  bool IsLocal() const { return local_; }
  // The same instant, shown in this zone.
  base::Time In(const base::Time& t) const { return local_ ? t.Local() : t.In(offset_); }
  // The offset east of UTC in force at an instant.
  int OffsetAt(int64_t unix_sec) const;

 private:
  Location(bool local, int offset) : local_(local), offset_(offset) {}
  bool local_;
  int offset_;
};

class CronSchedule {
 public:
  virtual ~CronSchedule() = default;
  // The first activation strictly after `after`, in the schedule's zone; the zero time when
  // there is none within five years (e.g. "0 0 30 2 *").
  virtual base::Time Next(const base::Time& after) const = 0;
};

// Parses one expression (no ";" lists) for the given zone.
base::Result<std::shared_ptr<const CronSchedule>> ParseCronExpression(std::string_view expr,
                                                                      Location location);

// Runs functions on cron schedules. Each due run starts on a thread of its own; a run does not
// wait for an earlier run of the same entry. All threads belong to the runner and are joined by
// Stop and by the destructor, which must not be called from one of the runner's jobs.
class CronRunner {
 public:
  using EntryID = int;
  struct Entry {
    EntryID ID = 0;
    base::Time Next;  // zero when the schedule never fires again
    base::Time Prev;  // zero before the first run
  };

  // Null clock and sleeper mean the machine's; both are borrowed (base/sleep.h).
  explicit CronRunner(Location location, const base::Clock* clock = nullptr,
                      base::Sleeper* sleeper = nullptr);
  ~CronRunner();
  CronRunner(const CronRunner&) = delete;
  CronRunner& operator=(const CronRunner&) = delete;

  // Parses the expression and adds an entry; works on a started or stopped runner.
  base::Result<EntryID> AddFunc(std::string_view expr, std::function<void()> fn);
  // Unknown identifiers are ignored.
  void Remove(EntryID id);
  // Starts the timing thread; does nothing when started.
  void Start();
  // Stops the timing thread (no new runs start) and waits for the running jobs to return.
  void Stop();
  // Stops the timing thread only: the running jobs go on, and a later Stop waits for them.
  void Halt();
  // Whether a job started by this runner is still running.
  bool Busy();
  // The entries in the order they were added.
  std::vector<Entry> Entries() const;

 private:
  struct Item {
    EntryID id;
    std::shared_ptr<const CronSchedule> schedule;
    std::shared_ptr<const std::function<void()>> fn;
    base::Time next;
    base::Time prev;
  };
  struct Job {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Run(std::stop_token stop);
  void Launch(std::shared_ptr<const std::function<void()>> fn);
  void ReapJobs(bool all);

  Location location_;
  const base::Clock* clock_;
  base::Sleeper* sleeper_;

  mutable std::mutex mu_;  // guards items_, next_id_, wake_
  std::vector<Item> items_;
  EntryID next_id_ = 1;
  std::stop_source wake_;  // stopped to make the timing thread look at the entries again

  std::mutex life_mu_;  // serialises Start and Stop
  std::jthread loop_;

  std::mutex jobs_mu_;
  std::list<Job> jobs_;
};

}  // namespace brennix::backup
