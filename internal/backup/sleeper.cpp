/*
 * Blocks callers until a clock shows a given time, on the machine's clock or on one moved by hand.
 * FakeSleeper keeps its time and the list of waiting callers under one mutex. A single condition
 * variable serves both directions: Set and Advance wake the sleepers, and sleepers coming or going
 * wake WaitForSleepers.
 */
#include "internal/backup/sleeper.h"

#include <algorithm>

namespace brennix::backup {
namespace {

class SystemSleeperImpl : public Sleeper {
 public:
  base::Time Now() const override { return base::Time::Now(); }

  bool SleepUntil(base::Time until, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      base::Duration left = until - base::Time::Now();
      if (left <= base::Duration::zero()) return true;
      // Wake now and then to read the wall clock again: it can be set while we wait.
      base::Duration slice = std::min<base::Duration>(left, std::chrono::minutes(1));
      // Nothing notifies this local condition variable, so the wait ends when the slice is over or
      // stop is requested. A 150-second sleep takes slices of 60, 60 and 30 seconds.
      cv.wait_for(lock, stop, slice, [] { return false; });
    }
    return false;
  }
};

}  // namespace

Sleeper& SystemSleeper() {
  static SystemSleeperImpl sleeper;
  return sleeper;
}

base::Time FakeSleeper::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeSleeper::SleepUntil(base::Time until, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // List iterators survive other callers' inserts and erases, so the entry can be erased by it
  // after the wait has released the lock.
  auto it = sleeping_.insert(sleeping_.end(), Sleeping{until, stop});
  cv_.notify_all();  // WaitForSleepers may be watching
  bool reached = cv_.wait(lock, stop, [&] { return now_ >= until; });
  sleeping_.erase(it);
  cv_.notify_all();
  return reached;
}

void FakeSleeper::Set(base::Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
  cv_.notify_all();
}

void FakeSleeper::Advance(base::Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

int FakeSleeper::CountLocked() const {
  int n = 0;
  for (const auto& s : sleeping_) {
    // The caller holds mu_. Sleepers that are due or stopped stay listed until their thread wakes,
    // so they are left out: once the clock is set to 14:00, a sleeper for 14:00 no longer counts.
    if (s.until > now_ && !s.stop.stop_requested()) ++n;
  }
  return n;
}

int FakeSleeper::Sleepers() const {
  std::lock_guard lock(mu_);
  return CountLocked();
}

bool FakeSleeper::WaitForSleepers(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // A stop request does not notify us; poll in short slices to see those.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The count is tested before the deadline, so even a zero timeout succeeds when enough callers
  // already sleep.
  while (CountLocked() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace brennix::backup
