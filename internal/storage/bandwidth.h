// Upload bandwidth limiter: one per engine, shared by all of its uploads. It paces after the
// fact: a reader first reads, then waits until the bytes it got are paid for. A debt stays
// charged while its owner sleeps, so concurrent uploads together keep to the rate.
//
// Rates are decimal megabits a second (1 Mbps = 125,000 bytes a second). The allowance refills
// in 100 ms windows and never holds more than two windows' worth.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/base/reader_length.h"
#include "internal/base/sleep.h"
#include "internal/base/time.h"
#include "internal/storage/storage.h"

namespace brennix::storage {

class BandwidthLimiter {
 public:
  // bytes_per > 0. Windows are measured on the clock's monotonic reading and debts slept off
  // with the sleeper; null means the machine's, both are borrowed (base/sleep.h).
  explicit BandwidthLimiter(int64_t bytes_per, const base::Clock* clock = nullptr,
                            base::Sleeper* sleeper = nullptr);

  // Charges n bytes and sleeps off any debt. n <= 0 returns at once.
  Error Wait(const Context& ctx, int64_t n);

  // Readers that pay for what they read; see bandwidthReader. The result borrows r and this
  // limiter.
  std::unique_ptr<base::Reader> Reader(const Context& ctx, base::Reader& r);
  std::unique_ptr<ReaderAtSizer> ReaderAt(const Context& ctx, ReaderAtSizer& r);

  int64_t bytes_per() const { return bytes_per_; }
  // The current allowance (negative while in debt), for tests and diagnostics.
  int64_t allowance() const;

 private:
  void Refill(base::Duration t);  // under mu_

  mutable std::mutex mu_;
  const int64_t bytes_per_;
  const std::chrono::nanoseconds window_ = std::chrono::milliseconds(100);
  int64_t allowance_;
  base::Duration last_fill_{};
  bool have_last_fill_ = false;
  const base::Clock& clock_;
  base::Sleeper& sleeper_;
};

// A limiter for mbps, or null ("no limit") when mbps or the byte rate is 0 or less.
std::shared_ptr<BandwidthLimiter> NewBandwidthLimiter(int64_t mbps);

// A limited stream. With a null limiter it reads straight through, so callers need not branch.
// A read of n > 0 bytes waits for them; a failed wait returns the count with the wait's error
// (the read's own error is then dropped). It passes every byte through, so it tells the length
// its source tells: an upload behind the limiter still declares its Content-Length.
class bandwidthReader : public base::Reader, public base::LengthTeller {
 public:
  bandwidthReader(Context ctx, BandwidthLimiter* limiter, base::Reader& r)
      : ctx_(std::move(ctx)), limiter_(limiter), r_(r) {}
  base::IoResult Read(std::span<char> buf) override;
  int64_t RemainingLength() const override { return base::RemainingLength(r_); }

 private:
  Context ctx_;
  BandwidthLimiter* limiter_;
  base::Reader& r_;
};

// The same for positioned reads; Size() forwards to the source.
class bandwidthReaderAt : public ReaderAtSizer {
 public:
  bandwidthReaderAt(Context ctx, BandwidthLimiter* limiter, ReaderAtSizer& r)
      : ctx_(std::move(ctx)), limiter_(limiter), r_(r) {}
  base::IoResult ReadAt(std::span<char> buf, int64_t offset) override;
  int64_t Size() const override { return r_.Size(); }

 private:
  Context ctx_;
  BandwidthLimiter* limiter_;
  ReaderAtSizer& r_;
};

}  // namespace brennix::storage
