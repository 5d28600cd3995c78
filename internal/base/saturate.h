#pragma once
// Arithmetic on numbers from outside (files, replies, the page) that saturates at the limits of
// its type instead of wrapping: a hostile or damaged value gives the largest or smallest one.

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>
#include <type_traits>

#include "internal/base/time.h"

namespace brennix::base {

inline int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// A count of a coarser unit (milliseconds, seconds) as a Duration.
template <typename Rep, typename Period>
Duration SaturatedDuration(std::chrono::duration<Rep, Period> d) {
  static_assert(std::is_integral_v<Rep> && sizeof(Rep) <= sizeof(int64_t));
  using Factor = std::ratio_divide<Period, std::nano>;
  static_assert(Factor::den == 1, "a unit of whole nanoseconds");
  constexpr int64_t kFactor = Factor::num;
  const int64_t n = d.count();
  if (n > Duration::max().count() / kFactor) return Duration::max();
  if (n < Duration::min().count() / kFactor) return Duration::min();
  return Duration(n * kFactor);
}

}  // namespace brennix::base
