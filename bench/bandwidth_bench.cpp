// Accuracy of the upload bandwidth limiter: uploads read an endless source through one shared
// limiter for a few seconds; the counters report the rate achieved against the target.
//
//   ./build/bench/brennix_bench --benchmark_filter=BandwidthLimiter
//
// args: target Mbps, uploads sharing the limiter.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/storage/bandwidth.h"

namespace {

using brennix::base::Context;
using brennix::base::Error;
using brennix::base::IoResult;

// Gives as many bytes as asked, at once.
class EndlessReader : public brennix::base::Reader {
 public:
  IoResult Read(std::span<char> buf) override { return {buf.size(), Error()}; }
};

void BM_BandwidthLimiter(benchmark::State& state) {
  const int64_t mbps = state.range(0);
  const int uploads = static_cast<int>(state.range(1));
  constexpr auto kRun = std::chrono::seconds(4);
  for (auto _ : state) {
    auto limiter = brennix::storage::NewBandwidthLimiter(mbps);
    std::atomic<int64_t> total{0};
    const auto start = std::chrono::steady_clock::now();
    const auto stop = start + kRun;
    {
      std::vector<std::jthread> workers;
      for (int u = 0; u < uploads; ++u) {
        workers.emplace_back([&] {
          EndlessReader src;
          brennix::storage::bandwidthReader r(Context::Background(), limiter.get(), src);
          // The buffer of a single upload's copy loop.
          std::vector<char> buf(256 * 1024);
          while (std::chrono::steady_clock::now() < stop) {
            auto res = r.Read(buf);
            total += static_cast<int64_t>(res.n);
          }
        });
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double achieved = static_cast<double>(total.load()) * 8 / seconds / 1e6;
    state.counters["target_mbps"] = static_cast<double>(mbps);
    state.counters["achieved_mbps"] = achieved;
    state.counters["error_pct"] = (achieved - static_cast<double>(mbps)) / mbps * 100;
    state.SetBytesProcessed(total.load());
  }
}

BENCHMARK(BM_BandwidthLimiter)
    ->ArgNames({"mbps", "uploads"})
    ->Args({8, 1})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({8, 2})
    ->Args({100, 2})
    ->Args({1000, 2})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
