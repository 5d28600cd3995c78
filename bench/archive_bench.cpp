// The engine's archive step alone (archive::ZipSingleFile) by thread count, on 256 MiB of
// text-like and of random contents, from a file in the temporary directory into another.
// Counters: MB/s of input (wall time), cpu_s (all threads), out_ratio (archive / input).
//
//   ./bench/brennix_bench --benchmark_filter=BM_ZipSingleFile
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "internal/archive/zip_writer.h"
#include "internal/platform/files.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kSize = 256u << 20;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Log lines like a database's text exports (compressible), or random bytes (incompressible).
std::string Contents(bool text) {
  std::string s;
  s.reserve(kSize + 256);
  std::mt19937_64 rng(42);
  if (!text) {
    s.resize(kSize);
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&s[i], &v, 8);
    }
    return s;
  }
  for (long line = 0; s.size() < kSize; ++line) {
    uint64_t x = rng();
    s += "2024-03-01 02:00:" + std::to_string(line % 60) + " INFO order " + std::to_string(line) +
         " amount " + std::to_string(x % 100000) + " status shipped warehouse " +
         std::to_string(x % 17) + "\n";
  }
  s.resize(kSize);
  return s;
}

void BM_ZipSingleFile(benchmark::State& state) {
  const bool text = state.range(0) == 0;
  const int threads = static_cast<int>(state.range(1));
  const fs::path dir = fs::temp_directory_path() / ("bnx-zip-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string src = (dir / "in.bak").string();
  const std::string dst = (dir / "out.zip").string();
  (void)brennix::platform::WriteFileAtomic(src, Contents(text), 0644);
  double cpu = 0;
  for (auto _ : state) {
    double before = CpuSeconds();
    if (auto err = brennix::archive::ZipSingleFile(src, dst, "in.bak", {threads, 1 << 20}); err) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    cpu += CpuSeconds() - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(kSize) * state.iterations());
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  std::error_code ec;
  state.counters["out_ratio"] =
      static_cast<double>(fs::file_size(dst, ec)) / static_cast<double>(kSize);
  state.SetLabel(text ? "text" : "random");
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ZipSingleFile)
    ->ArgNames({"random", "threads"})
    ->ArgsProduct({{0, 1}, {1, 2, 4}})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
