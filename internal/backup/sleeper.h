// Waiting for a time on a clock, so that timers and schedules can be driven by tests.
//
// A Sleeper is a Clock that can also block until it shows a given time. The system one waits on
// the machine's clock; FakeSleeper only moves when a test advances it, and wakes its sleepers
// then, so a schedule fires at once without real waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stop_token>

#include "internal/base/time.h"

namespace brennix::backup {

class Sleeper : public base::Clock {
 public:
  // Blocks until Now() reaches `until` (true) or `stop` is requested (false).
  virtual bool SleepUntil(base::Time until, std::stop_token stop) = 0;
};

// The machine's clock.
Sleeper& SystemSleeper();

// A clock that moves only when told to. Thread-safe.
class FakeSleeper : public Sleeper {
 public:
  explicit FakeSleeper(base::Time start) : now_(start) {}

  base::Time Now() const override;
  bool SleepUntil(base::Time until, std::stop_token stop) override;

  void Set(base::Time t);
  void Advance(base::Duration d);

  // Waits (in real time, at most `timeout`) until at least n callers sleep towards a time that
  // has not come yet, i.e. the component under test has settled and waits for the clock.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // How many callers sleep towards a time that has not come yet.
  int Sleepers() const;

 private:
  struct Sleeping {
    base::Time until;
    std::stop_token stop;
  };
  int CountLocked() const;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  base::Time now_;
  std::list<Sleeping> sleeping_;
};

}  // namespace brennix::backup
