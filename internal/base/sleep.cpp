#include "internal/base/sleep.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace brennix::base {
namespace {

class SystemSleeperImpl : public Sleeper {
 public:
  Error Sleep(const Context& ctx, Duration d) override { return ctx.WaitFor(d); }

  bool SleepUntil(Time until, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      Duration left = until - Time::Now();
      if (left <= Duration::zero()) return true;
      // Wake now and then to read the wall clock again: it can be set while we wait.
      Duration slice = std::min<Duration>(left, std::chrono::minutes(1));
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

Error FakeSleeper::Sleep(const Context& ctx, Duration d) {
  std::function<void()> hook;
  {
    std::lock_guard lock(clock_.mu_);
    hook = before_sleep_;
  }
  if (hook) hook();
  if (auto err = ctx.Err(); err) return err;
  std::lock_guard lock(clock_.mu_);
  sleeps_.push_back(d);
  if (on_sleep_ == OnSleep::kAdvanceClock && d > Duration::zero()) {
    clock_.now_ = clock_.now_.Add(d);
    clock_.moved_.notify_all();
  }
  return Error();
}

bool FakeSleeper::SleepUntil(Time until, std::stop_token stop) {
  std::unique_lock lock(clock_.mu_);
  auto it = sleeping_.insert(sleeping_.end(), Sleeping{until, stop});
  clock_.moved_.notify_all();  // WaitForSleepers may be watching
  // A stop wins over a time that came while this thread waited for the lock, as on the system
  // sleeper: a caller that stopped the wait must not see it end as if the time had come.
  bool reached = clock_.moved_.wait(lock, stop, [&] { return clock_.now_ >= until; });
  sleeping_.erase(it);
  clock_.moved_.notify_all();
  return reached && !stop.stop_requested();
}

std::vector<Duration> FakeSleeper::Sleeps() const {
  std::lock_guard lock(clock_.mu_);
  return sleeps_;
}

void FakeSleeper::ClearSleeps() {
  std::lock_guard lock(clock_.mu_);
  sleeps_.clear();
}

void FakeSleeper::BeforeSleep(std::function<void()> fn) {
  std::lock_guard lock(clock_.mu_);
  before_sleep_ = std::move(fn);
}

int FakeSleeper::CountLocked() const {
  int n = 0;
  for (const auto& s : sleeping_) {
    if (s.until > clock_.now_ && !s.stop.stop_requested()) ++n;
  }
  return n;
}

int FakeSleeper::Sleepers() const {
  std::lock_guard lock(clock_.mu_);
  return CountLocked();
}

bool FakeSleeper::WaitForSleepers(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(clock_.mu_);
  // A stop request does not notify us; poll in short slices to see those.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (CountLocked() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    clock_.moved_.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace brennix::base
