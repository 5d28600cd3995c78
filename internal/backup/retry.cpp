/*
 * Turns a retry policy into an attempt limit, a wait and a time for the next run. MaxAttempts and
 * Delay start from a normalised copy, CanRetry builds on MaxAttempts, and NextRunAt asks CanRetry
 * before it adds Delay to the given time. The policy itself is not written, so no order of calls
 * is needed.
 */
#include "internal/backup/retry.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace brennix::backup {

namespace {
constexpr base::Duration kDefaultInterval = std::chrono::seconds(10);
constexpr base::Duration kMaxDuration = base::Duration::max();
}  // namespace

RetryPolicy DefaultRetryPolicy() {
  return RetryPolicy{3, kDefaultInterval, kBackoffFixed, base::Duration::zero()};
}

RetryPolicy RetryPolicy::Normalize() const {
  RetryPolicy p = *this;
  if (p.MaxRetries < 0) p.MaxRetries = 0;
  if (p.Interval <= base::Duration::zero()) p.Interval = kDefaultInterval;
  if (p.Strategy != kBackoffFixed && p.Strategy != kBackoffLinear &&
      p.Strategy != kBackoffExponential) {
    p.Strategy = kBackoffFixed;
  }
  if (p.MaxInterval < base::Duration::zero()) p.MaxInterval = base::Duration::zero();
  return p;
}

int RetryPolicy::MaxAttempts() const {
  int retries = Normalize().MaxRetries;
  // A count read from a file may be INT_MAX; one attempt more must not wrap around.
  if (retries == std::numeric_limits<int>::max()) return retries;
  return retries + 1;
}

bool RetryPolicy::CanRetry(int attempt) const {
  // A negative count is taken as 0, which passes for every policy because MaxAttempts is at least
  // 1.
  if (attempt < 0) attempt = 0;
  return attempt < MaxAttempts();
}

base::Duration RetryPolicy::Delay(int attempt) const {
  RetryPolicy p = Normalize();
  if (attempt <= 0) attempt = 1;
  int64_t factor = 1;
  if (p.Strategy == kBackoffLinear) {
    factor = attempt;
  } else if (p.Strategy == kBackoffExponential) {
    // Doubles from 1: attempt 4 gives factor 8, so a 10 s interval waits 80 s. The cap of 30 keeps
    // the shift within int64_t.
    factor = int64_t{1} << std::min(attempt - 1, 30);
  }
  int64_t ns = 0;
  base::Duration wait;
  if (__builtin_mul_overflow(p.Interval.count(), factor, &ns)) {
    wait = kMaxDuration;
  } else {
    wait = base::Duration(ns);
  }
  // Applied after saturation, so an overflowed wait is cut to the bound as well.
  if (p.MaxInterval > base::Duration::zero() && wait > p.MaxInterval) wait = p.MaxInterval;
  return wait;
}

std::pair<base::Time, bool> RetryPolicy::NextRunAt(base::Time now, int attempt) const {
  if (!CanRetry(attempt)) return {base::Time(), false};
  return {now.Add(Delay(attempt)), true};
}

}  // namespace brennix::backup
