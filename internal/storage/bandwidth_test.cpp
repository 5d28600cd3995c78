#include "internal/storage/bandwidth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace brennix::storage {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

// A clock that moves only when told to, and a sleeper that records instead of sleeping.
struct FakeTime {
  base::FakeClock clock{base::Time::FromUnix(1000)};
  base::FakeSleeper sleeper{clock, base::FakeSleeper::OnSleep::kKeepClock};

  BandwidthLimiter Make(int64_t mbps) { return BandwidthLimiter(mbps * 125000, &clock, &sleeper); }
  void Advance(nanoseconds d) { clock.Advance(d); }
  std::vector<nanoseconds> sleeps() const { return sleeper.Sleeps(); }
};

TEST(BandwidthLimiter, NoLimitBelowOne) {
  EXPECT_EQ(NewBandwidthLimiter(0), nullptr);
  EXPECT_EQ(NewBandwidthLimiter(-8), nullptr);
  auto l = NewBandwidthLimiter(8);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->bytes_per(), 1000000);
  EXPECT_EQ(l->allowance(), 100000);

  // A null limiter reads straight through.
  base::StringReader src("abc");
  bandwidthReader r(base::Context::Background(), nullptr, src);
  char buf[8];
  auto res = r.Read(buf);
  EXPECT_EQ(res.n, 3u);
  EXPECT_FALSE(res.err);
}

TEST(BandwidthLimiter, DebtIsSharedBetweenUploads) {
  FakeTime ft;
  auto l = ft.Make(8);
  auto ctx = base::Context::Background();
  ASSERT_FALSE(l.Wait(ctx, 262144));
  EXPECT_EQ(l.allowance(), -162144);
  ft.Advance(milliseconds(50));  // still inside the first window
  ASSERT_FALSE(l.Wait(ctx, 262144));
  EXPECT_EQ(l.allowance(), -424288);
  EXPECT_THAT(ft.sleeps(), ElementsAre(nanoseconds(162144000), nanoseconds(424288000)));
}

TEST(BandwidthLimiter, RefillCountsWholeWindowsUpToTwo) {
  FakeTime ft;
  auto l = ft.Make(8);
  auto ctx = base::Context::Background();
  ASSERT_FALSE(l.Wait(ctx, 100000));
  EXPECT_EQ(l.allowance(), 0);
  EXPECT_TRUE(ft.sleeps().empty());

  // 250 ms: two windows; the half window left over counts towards the next one.
  ft.Advance(milliseconds(250));
  ASSERT_FALSE(l.Wait(ctx, 1));
  EXPECT_EQ(l.allowance(), 199999);
  ft.Advance(milliseconds(50));
  ASSERT_FALSE(l.Wait(ctx, 150000));
  // One more window (from the 200 ms mark), capped at 200,000.
  EXPECT_EQ(l.allowance(), 50000);

  // A second of rest, and an idle hour, both end at the cap.
  ft.Advance(seconds(1));
  ASSERT_FALSE(l.Wait(ctx, 1));
  EXPECT_EQ(l.allowance(), 199999);
  ft.Advance(hours(1));
  ASSERT_FALSE(l.Wait(ctx, 1));
  EXPECT_EQ(l.allowance(), 199999);
  // Years of idleness cannot overflow the sum.
  ft.Advance(hours(24 * 365 * 200));
  ASSERT_FALSE(l.Wait(ctx, 1));
  EXPECT_EQ(l.allowance(), 199999);
  EXPECT_TRUE(ft.sleeps().empty());
}

TEST(BandwidthLimiter, CancelDuringWaitReturnsCountWithError) {
  FakeTime ft;
  auto l = ft.Make(8);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::StringReader src(std::string(300000, 'x'));
  bandwidthReader r(ctx, &l, src);
  std::string buf(262144, '\0');
  auto res = r.Read(buf);
  EXPECT_EQ(res.n, 262144u);
  EXPECT_TRUE(base::Is(res.err, base::Canceled));

  // Positioned reads behave the same.
  struct Src : ReaderAtSizer {
    base::IoResult ReadAt(std::span<char> b, int64_t) override { return {b.size(), Error()}; }
    int64_t Size() const override { return 42; }
  } at_src;
  bandwidthReaderAt ra(ctx, &l, at_src);
  EXPECT_EQ(ra.Size(), 42);
  auto res2 = ra.ReadAt(buf, 0);
  EXPECT_EQ(res2.n, buf.size());
  EXPECT_TRUE(base::Is(res2.err, base::Canceled));
}

// Uploads declare Content-Length from what the stream tells; the limiter must not hide it.
TEST(BandwidthLimiter, ReaderForwardsTheSourceLength) {
  struct Sized : base::StringReader, base::LengthTeller {
    using base::StringReader::StringReader;
    int64_t RemainingLength() const override { return 5; }
  };
  Sized sized("hello");
  base::StringReader plain("hello");
  FakeTime ft;
  auto l = ft.Make(8);
  auto with_length = l.Reader(base::Context::Background(), sized);
  auto without = l.Reader(base::Context::Background(), plain);
  EXPECT_EQ(base::RemainingLength(*with_length), 5);
  EXPECT_EQ(base::RemainingLength(*without), -1);
}

TEST(BandwidthLimiter, EndOfStreamPassesWithoutWaiting) {
  FakeTime ft;
  auto l = ft.Make(8);
  ASSERT_FALSE(l.Wait(base::Context::Background(), 500000));  // deep in debt
  ft.sleeper.ClearSleeps();
  base::StringReader src("");
  auto r = l.Reader(base::Context::Background(), src);
  char buf[16];
  auto res = r->Read(buf);
  EXPECT_EQ(res.n, 0u);
  EXPECT_TRUE(base::Is(res.err, base::ErrEOF));
  EXPECT_TRUE(ft.sleeps().empty());
}

TEST(BandwidthLimiter, ConcurrentChargesAllCount) {
  FakeTime ft;
  auto l = ft.Make(100);
  const int threads = 8, per_thread = 1000, bytes = 1000;
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (int i = 0; i < per_thread; ++i) (void)l.Wait(base::Context::Background(), bytes);
      });
    }
  }
  EXPECT_EQ(l.allowance(), 1250000 - int64_t{threads} * per_thread * bytes);
}

}  // namespace
}  // namespace brennix::storage
