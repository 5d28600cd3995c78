// INFO lines per second through the process logger: each line takes the process mutex, the
// cross-process byte lock, checks the log's mark and size, and appends with an open and close.
// Rotations (every 5 MiB) are included. The console echo goes to /dev/null, as for a service.
//
//   ./bench/brennix_bench --benchmark_filter=BM_LoggerInfo
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "bench/bench_util.h"
#include "internal/logger/logger.h"

namespace {

namespace fs = std::filesystem;

class LoggerBench : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State& state) override {
    if (state.thread_index() != 0) return;
    dir_ = fs::temp_directory_path() / ("bnx-logger-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    logger_.emplace(dir_.string());
  }
  void TearDown(const benchmark::State& state) override {
    if (state.thread_index() != 0) return;
    logger_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
  std::optional<brennix::bench::QuietLogger> logger_;
};

BENCHMARK_DEFINE_F(LoggerBench, BM_LoggerInfo)(benchmark::State& state) {
  int64_t n = 0;
  for (auto _ : state) {
    brennix::logger::Info("[BACKUP] 上传分片 %d/%d 完成: %s (%.2f MB)", n, 1000,
                          "20240305/db1_full_20240305_070809.bak.zip.enc", 4.0);
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_REGISTER_F(LoggerBench, BM_LoggerInfo)->UseRealTime()->Threads(1)->Threads(4);

// A dropped DEBUG line must cost next to nothing.
BENCHMARK_DEFINE_F(LoggerBench, BM_LoggerDebugDropped)(benchmark::State& state) {
  for (auto _ : state) brennix::logger::Debug("dropped %d", 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_REGISTER_F(LoggerBench, BM_LoggerDebugDropped);

}  // namespace
