/*
 * Pins down the retry arithmetic: repair of bad fields, the attempt limit, the three strategies
 * with and without a bound, saturation on overflow, and the next run time. The policies are plain
 * values built inside the tests, and the time is passed in, so nothing depends on the clock.
 */
#include "internal/backup/retry.h"

#include <gtest/gtest.h>

namespace brennix::backup {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

TEST(RetryPolicyTest, NormalizeRepairsHandEditedValues) {
  // All four fields are out of range; the capital E alone makes the strategy unknown.
  RetryPolicy p{-5, base::Duration::zero(), "Exponential", base::Duration(-1)};
  RetryPolicy n = p.Normalize();
  EXPECT_EQ(n.MaxRetries, 0);
  EXPECT_EQ(n.Interval, seconds(10));
  EXPECT_EQ(n.Strategy, "fixed");
  EXPECT_EQ(n.MaxInterval, base::Duration::zero());
  // The original is left alone, and every operation sees the normalised form.
  EXPECT_EQ(p.MaxRetries, -5);
  // No retries still leaves the first attempt.
  EXPECT_EQ(p.MaxAttempts(), 1);
  EXPECT_EQ(p.Delay(1), seconds(10));
}

TEST(RetryPolicyTest, DefaultAllowsFourAttemptsTenSecondsApart) {
  RetryPolicy p = DefaultRetryPolicy();
  EXPECT_EQ(p.MaxAttempts(), 4);
  // With 3 retries the counts 0 to 3 pass and 4 is the first refused; -1 behaves like 0.
  for (int a : {-1, 0, 1, 2, 3}) EXPECT_TRUE(p.CanRetry(a)) << a;
  EXPECT_FALSE(p.CanRetry(4));
  for (int a : {1, 2, 3}) EXPECT_EQ(p.Delay(a), seconds(10));
}

TEST(RetryPolicyTest, Delays) {
  struct Case {
    const char* strategy;
    base::Duration max;
    int attempt;
    base::Duration want;
  };
  const base::Duration none = base::Duration::zero();
  const Case cases[] = {
      {"linear", none, 1, seconds(10)},
      {"linear", none, 2, seconds(20)},
      {"linear", none, 3, seconds(30)},
      {"exponential", seconds(60), 1, seconds(10)},
      {"exponential", seconds(60), 2, seconds(20)},
      {"exponential", seconds(60), 3, seconds(40)},
      {"exponential", seconds(60), 4, seconds(60)},
      {"exponential", seconds(60), 5, seconds(60)},
      // The factor stops at 2^30; 10 s times that still fits, a larger interval saturates.
      {"exponential", none, 40, base::Duration::max()},  // 10 s x 2^30 does not fit
      {"exponential", none, 31, base::Duration::max()},
      {"exponential", hours(1), 40, hours(1)},
      {"fixed", none, 0, seconds(10)},
      {"fixed", none, -3, seconds(10)},
      {"linear", none, -3, seconds(10)},
  };
  for (const auto& c : cases) {
    // The 3 retries do not limit Delay, which never asks CanRetry; attempt 40 still gets a wait.
    RetryPolicy p{3, seconds(10), c.strategy, c.max};
    EXPECT_EQ(p.Delay(c.attempt), c.want) << c.strategy << " " << c.attempt;
  }
}

TEST(RetryPolicyTest, DelayNeverOverflowsIntoAShortWait) {
  RetryPolicy p{3, hours(24 * 365), "exponential", base::Duration::zero()};
  EXPECT_EQ(p.Delay(40), base::Duration::max());
  // Half the maximum times factor 3 is one and a half times the maximum, so the linear strategy
  // saturates too.
  RetryPolicy linear{3, base::Duration::max() / 2, "linear", base::Duration::zero()};
  EXPECT_EQ(linear.Delay(3), base::Duration::max());
}

TEST(RetryPolicyTest, NextRunAt) {
  RetryPolicy p{2, seconds(5), "linear", base::Duration::zero()};
  base::Time now = base::Time::FromUnix(1700000000);
  // 2 retries allow 3 attempts, so attempt 2 passes and waits 5 s x 2 = 10 s.
  auto [at, ok] = p.NextRunAt(now, 2);
  EXPECT_TRUE(ok);
  EXPECT_EQ(at, now.Add(seconds(10)));
  auto [zero_at, more] = p.NextRunAt(now, p.MaxAttempts());
  EXPECT_FALSE(more);
  EXPECT_TRUE(zero_at.IsZero());
  // Attempt 0 waits as attempt 1 does, one plain interval.
  EXPECT_EQ(p.NextRunAt(now, 0).first, now.Add(seconds(5)));
}

}  // namespace
}  // namespace brennix::backup
