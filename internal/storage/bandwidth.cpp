#include "internal/storage/bandwidth.h"

#include <algorithm>

namespace brennix::storage {

BandwidthLimiter::BandwidthLimiter(int64_t bytes_per, const base::Clock* clock,
                                   base::Sleeper* sleeper)
    : bytes_per_(bytes_per),
      allowance_(bytes_per / 10),
      clock_(clock != nullptr ? *clock : base::SystemClock()),
      sleeper_(sleeper != nullptr ? *sleeper : base::SystemSleeper()) {
  last_fill_ = clock_.Monotonic();
  have_last_fill_ = true;
}

std::shared_ptr<BandwidthLimiter> NewBandwidthLimiter(int64_t mbps) {
  if (mbps <= 0) return nullptr;
  // Guard the multiplication; configured limits stay far below this.
  if (mbps > INT64_MAX / 125000) return nullptr;
  int64_t bytes_per = mbps * 1000000 / 8;
  if (bytes_per <= 0) return nullptr;
  return std::make_shared<BandwidthLimiter>(bytes_per);
}

void BandwidthLimiter::Refill(base::Duration t) {
  if (!have_last_fill_) {
    last_fill_ = t;
    have_last_fill_ = true;
    return;
  }
  auto elapsed = t - last_fill_;
  if (elapsed < window_) return;
  int64_t windows = elapsed / window_;
  if (windows <= 0) return;
  const int64_t per_window = bytes_per_ / 10;
  const int64_t cap = bytes_per_ / 5;
  // Compare before adding so that no pause, however long, can overflow the sum.
  if (per_window > 0 && windows >= (cap - std::min(allowance_, cap)) / per_window + 1) {
    allowance_ = cap;
  } else {
    allowance_ = std::min(allowance_ + windows * per_window, cap);
  }
  last_fill_ += windows * window_;
}

int64_t BandwidthLimiter::allowance() const {
  std::lock_guard lock(mu_);
  return allowance_;
}

Error BandwidthLimiter::Wait(const Context& ctx, int64_t n) {
  if (n <= 0) return Error();
  int64_t before = 0;
  int64_t after = 0;
  {
    std::lock_guard lock(mu_);
    Refill(clock_.Monotonic());
    before = allowance_;
    allowance_ -= n;
    after = allowance_;
  }
  if (after >= 0) return Error();
  // The debt of this charge: what it took beyond the allowance it found.
  double seconds = static_cast<double>(n - before) / static_cast<double>(bytes_per_);
  auto delay = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
  if (delay <= std::chrono::nanoseconds::zero()) return Error();
  return sleeper_.Sleep(ctx, delay);
}

std::unique_ptr<base::Reader> BandwidthLimiter::Reader(const Context& ctx, base::Reader& r) {
  return std::make_unique<bandwidthReader>(ctx, this, r);
}

std::unique_ptr<ReaderAtSizer> BandwidthLimiter::ReaderAt(const Context& ctx, ReaderAtSizer& r) {
  return std::make_unique<bandwidthReaderAt>(ctx, this, r);
}

base::IoResult bandwidthReader::Read(std::span<char> buf) {
  auto res = r_.Read(buf);
  if (limiter_ != nullptr && res.n > 0) {
    if (auto err = limiter_->Wait(ctx_, static_cast<int64_t>(res.n)); err) return {res.n, err};
  }
  return res;
}

base::IoResult bandwidthReaderAt::ReadAt(std::span<char> buf, int64_t offset) {
  auto res = r_.ReadAt(buf, offset);
  if (limiter_ != nullptr && res.n > 0) {
    if (auto err = limiter_->Wait(ctx_, static_cast<int64_t>(res.n)); err) return {res.n, err};
  }
  return res;
}

}  // namespace brennix::storage
