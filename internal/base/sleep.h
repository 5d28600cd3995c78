// Waiting, so that retries, pacing and schedules can be driven by tests.
//
// A component that waits takes a Sleeper beside the Clock it reads (time.h), and the two must
// belong together, since SleepUntil waits for a time of the sleeper's own clock: the system
// pair (SystemClock(), SystemSleeper()) or, in tests, a FakeClock and a FakeSleeper built on it.
// A null clock or sleeper handed to a component means the system one.
//
// Both are borrowed, never owned: they must outlive the component that holds them and
// everything it started (its threads, its copies, runs still in progress). The system pair lives
// for the whole program; a test declares its fakes before the component under test.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <stop_token>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace brennix::base {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits d, or until ctx ends (then returns ctx's error, also for d <= 0).
  virtual Error Sleep(const Context& ctx, Duration d) = 0;
  // Blocks until the clock shows `until` (true) or `stop` is requested (false).
  virtual bool SleepUntil(Time until, std::stop_token stop) = 0;
};

// Waits on the machine's clock (SystemClock()).
Sleeper& SystemSleeper();

// Waits on a FakeClock, so nothing waits in real time. Thread-safe.
//  - Sleep never blocks: it records the wait and moves the clock on by it, as if the time had
//    passed (kKeepClock leaves the clock alone). A context that has ended makes it return that
//    context's error and record nothing.
//  - SleepUntil blocks until the test moves the clock to the time, so a schedule fires at the
//    moment the test picks.
class FakeSleeper : public Sleeper {
 public:
  enum class OnSleep { kAdvanceClock, kKeepClock };

  explicit FakeSleeper(FakeClock& clock, OnSleep on_sleep = OnSleep::kAdvanceClock)
      : clock_(clock), on_sleep_(on_sleep) {}

  Error Sleep(const Context& ctx, Duration d) override;
  bool SleepUntil(Time until, std::stop_token stop) override;

  // The waits Sleep recorded, in order.
  std::vector<Duration> Sleeps() const;
  void ClearSleeps();
  // Runs at the start of every Sleep, before the context is looked at (a test cancels there).
  void BeforeSleep(std::function<void()> fn);

  // Waits (in real time, at most `timeout`) until at least n callers of SleepUntil wait for a
  // time that has not come yet, i.e. the component under test has settled on its timer.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // How many callers of SleepUntil wait for a time that has not come yet.
  int Sleepers() const;

 private:
  struct Sleeping {
    Time until;
    std::stop_token stop;
  };
  int CountLocked() const;  // under the clock's lock

  FakeClock& clock_;
  const OnSleep on_sleep_;
  // Guarded by the clock's lock, so one notification covers a move and a new sleeper.
  std::list<Sleeping> sleeping_;
  std::vector<Duration> sleeps_;
  std::function<void()> before_sleep_;
};

}  // namespace brennix::base
