// Throughput and peak memory of the backup file pipeline's byte work on a 1 GiB file:
// EncryptFile, DecryptFile and FileSHA256. Encryption and decryption stream through one chunk
// buffer, so their extra memory must stay at a few MiB whatever the file size.
//
//   ./bench/brennix_bench --benchmark_filter='BM_(Encrypt|Decrypt|FileSHA256)'
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "pkg/crypto/crypto.h"
#include "pkg/hash/hash.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kFileSize = int64_t{1} << 30;

// Peak resident memory added while fn runs, in MiB: the kernel's high-water mark is reset first.
template <typename F>
double PeakMiBDuring(F&& fn) {
  brennix::bench::ResetPeakRss();
  int64_t before = brennix::bench::StatusKiB("VmRSS");
  fn();
  return static_cast<double>(brennix::bench::StatusKiB("VmHWM") - before) / 1024.0;
}

// The generated files, made once and removed at exit.
struct Files {
  fs::path dir;
  std::string plain, enc, out;
  std::string key = std::string(32, 'k');

  Files() {
    dir = fs::temp_directory_path() / ("bnx-crypto-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    plain = (dir / "plain").string();
    enc = (dir / "enc").string();
    out = (dir / "out").string();
    std::ofstream f(plain, std::ios::binary);
    std::vector<uint64_t> piece(1 << 19);  // 4 MiB
    uint64_t x = 88172645463325252ull;
    for (int64_t done = 0; done < kFileSize; done += 4 << 20) {
      for (auto& v : piece) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = x;
      }
      f.write(reinterpret_cast<const char*>(piece.data()), 4 << 20);
    }
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Files& Shared() {
  static Files files;
  return files;
}

void Report(benchmark::State& state, double peak_mib) {
  state.SetBytesProcessed(state.iterations() * kFileSize);
  state.counters["peak_MiB"] = peak_mib;
}

void BM_EncryptFile1GiB(benchmark::State& state) {
  Files& f = Shared();
  double peak = 0;
  for (auto _ : state) {
    peak = PeakMiBDuring([&] {
      if (auto err = brennix::crypto::EncryptFile(f.plain, f.enc, f.key)) {
        state.SkipWithError(err.message().c_str());
      }
    });
  }
  Report(state, peak);
}
BENCHMARK(BM_EncryptFile1GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecryptFile1GiB(benchmark::State& state) {
  Files& f = Shared();
  if (!fs::exists(f.enc)) (void)brennix::crypto::EncryptFile(f.plain, f.enc, f.key);
  double peak = 0;
  for (auto _ : state) {
    peak = PeakMiBDuring([&] {
      if (auto err = brennix::crypto::DecryptFile(f.enc, f.out, f.key)) {
        state.SkipWithError(err.message().c_str());
      }
    });
  }
  Report(state, peak);
}
BENCHMARK(BM_DecryptFile1GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileSHA256_1GiB(benchmark::State& state) {
  Files& f = Shared();
  double peak = 0;
  for (auto _ : state) {
    peak = PeakMiBDuring([&] {
      auto sum = brennix::hash::FileSHA256(f.plain);
      if (!sum) state.SkipWithError(sum.error().message().c_str());
    });
  }
  Report(state, peak);
}
BENCHMARK(BM_FileSHA256_1GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
