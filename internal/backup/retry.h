// How often a failed step may be tried again and how long to wait before each new try.
//
// Every operation works on the normalised form, so a policy read from a hand-edited file never
// yields a negative count, a zero interval or a wait that overflows into a short one.
#pragma once

#include <string>

#include "internal/base/time.h"

namespace brennix::backup {

// "fixed", "linear" or "exponential", compared byte for byte.
using BackoffStrategy = std::string;

inline constexpr const char* kBackoffFixed = "fixed";
inline constexpr const char* kBackoffLinear = "linear";
inline constexpr const char* kBackoffExponential = "exponential";

struct RetryPolicy {
  int MaxRetries = 0;         // retries after the first attempt
  base::Duration Interval{};  // the base wait
  BackoffStrategy Strategy;
  base::Duration MaxInterval{};  // upper bound of a wait; 0 = none

  RetryPolicy Normalize() const;
  int MaxAttempts() const;
  // Whether another attempt is allowed after `attempt` attempts.
  bool CanRetry(int attempt) const;
  // The wait before retry number `attempt` (after `attempt` failed attempts).
  base::Duration Delay(int attempt) const;
  // now + Delay(attempt) and true, or the zero time and false when no attempt is left.
  std::pair<base::Time, bool> NextRunAt(base::Time now, int attempt) const;
};

// 3 retries, 10 s apart, fixed, no bound.
RetryPolicy DefaultRetryPolicy();

}  // namespace brennix::backup
