// The directory source against `zip -r` on the same trees, in one run: 100,000 small files
// (100 folders of 1,000 files of about 1 KiB) and one large file (256 MiB, partly
// compressible). Both compress with deflate at the default level. Reports files/s and MB/s of
// source data. The source runs with the process logger on (one INFO line per file, as in the
// service; console echo to /dev/null) and off.
//
// BM_ArchiveBuffer measures the archive writer's output buffer alone: 100,000 small entries and
// 256 MiB of random data from memory into a file, with buffers of 4 KiB, 64 KiB and 1 MiB; the
// "writes" counter is the number of write calls the buffer size implies.
//
//   ./bench/brennix_bench --benchmark_filter='FileSource|ZipR|ArchiveBuffer'
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "bench/bench_util.h"
#include "internal/archive/zip_writer.h"
#include "internal/datasource/file/file_source.h"
#include "internal/logger/logger.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"

namespace {

namespace fs = std::filesystem;
using brennix::base::Context;
namespace dsf = brennix::datasource::file;

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 1000;
constexpr size_t kSmallSize = 1024;
constexpr size_t kLargeSize = 256u << 20;

// Text-like bytes: compressible about as well as ordinary documents.
std::string Content(size_t n, uint32_t seed) {
  static const char* words[] = {"backup ",     "archive ", "server ", "数据 ", "file ",
                                "2024-01-02 ", "INFO ",    "error ",  "\n",    "value=42 "};
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    if (rng() % 4 == 0) {
      s.push_back(static_cast<char>('!' + rng() % 90));
    } else {
      s += words[rng() % 10];
    }
  }
  s.resize(n);
  return s;
}

void WriteFile(const fs::path& p, const std::string& data) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    std::perror(p.c_str());
  }
  ::close(fd);
}

struct Trees {
  fs::path root;
  fs::path small;
  fs::path large;
  fs::path out;
  int64_t small_bytes = 0;

  Trees() {
    root = fs::temp_directory_path() / ("bnx-filesource-bench-" + std::to_string(::getpid()));
    small = root / "small";
    large = root / "large";
    out = root / "out";
    fs::create_directories(out);
    fs::create_directories(large);
    for (int d = 0; d < kDirs; ++d) {
      fs::path dir = small / ("dir" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::string data = Content(kSmallSize - 64 + (f % 128), d * kFilesPerDir + f);
        small_bytes += static_cast<int64_t>(data.size());
        WriteFile(dir / ("file" + std::to_string(f) + ".txt"), data);
      }
    }
    WriteFile(large / "large.bin", Content(kLargeSize, 1));
  }
  ~Trees() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Trees& GetTrees() {
  static Trees trees;
  return trees;
}

void ReportRates(benchmark::State& state, int64_t files, int64_t bytes) {
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(files) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes * state.iterations());
}

void RunSource(benchmark::State& state, const fs::path& dir, int64_t files, int64_t bytes) {
  // The process logger in a scratch directory, when the case asks for it.
  std::optional<brennix::bench::QuietLogger> logger;
  if (state.range(0) != 0) logger.emplace((GetTrees().root / "logs").string());
  auto src = dsf::New("bench", {dir.string()}, (GetTrees().out / "cache").string());
  for (auto _ : state) {
    auto out = src->Backup(Context::Background(), "full");
    if (out.err || out.files.size() != 1) {
      state.SkipWithError(out.err ? out.err.message().c_str() : "no archive");
      break;
    }
    state.PauseTiming();
    fs::remove(out.files[0].Path);
    state.ResumeTiming();
  }
  ReportRates(state, files, bytes);
}

void RunZip(benchmark::State& state, const fs::path& dir, int64_t files, int64_t bytes) {
  const fs::path zip = GetTrees().out / "zip-r.zip";
  brennix::platform::Command cmd;
  cmd.program = "zip";
  cmd.args = {"-r", "-q", zip.string(), dir.filename().string()};
  cmd.dir = dir.parent_path().string();
  for (auto _ : state) {
    auto r = brennix::platform::RunProcess(Context::Background(), cmd);
    if (r.err) {
      state.SkipWithError(("zip -r: " + r.err.message() + " " + r.output).c_str());
      break;
    }
    state.PauseTiming();
    fs::remove(zip);
    state.ResumeTiming();
  }
  ReportRates(state, files, bytes);
}

void BM_FileSourceSmallFiles(benchmark::State& state) {
  RunSource(state, GetTrees().small, kDirs * kFilesPerDir, GetTrees().small_bytes);
}
void BM_ZipRSmallFiles(benchmark::State& state) {
  RunZip(state, GetTrees().small, kDirs * kFilesPerDir, GetTrees().small_bytes);
}
void BM_FileSourceLargeFile(benchmark::State& state) {
  RunSource(state, GetTrees().large, 1, kLargeSize);
}
void BM_ZipRLargeFile(benchmark::State& state) { RunZip(state, GetTrees().large, 1, kLargeSize); }

BENCHMARK(BM_FileSourceSmallFiles)
    ->ArgName("logger")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_ZipRSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_FileSourceLargeFile)
    ->ArgName("logger")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_ZipRLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The archive writer alone, data from memory: what the output buffer size costs.
void BM_ArchiveBuffer(benchmark::State& state) {
  const size_t buffer = static_cast<size_t>(state.range(0));
  const std::string small = Content(kSmallSize, 5);
  // Random bytes: deflate passes them through nearly unchanged and quickly, so the output
  // volume, and with it the number of writes, is as large as it gets.
  static const std::string large = [] {
    std::mt19937_64 rng(6);
    std::string s(kLargeSize, '\0');
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&s[i], &v, 8);
    }
    return s;
  }();
  const fs::path zip = GetTrees().out / "buffer.zip";
  for (auto _ : state) {
    auto file = brennix::platform::File::Create(zip.string());
    brennix::archive::ZipWriter w(*file, {brennix::archive::DefaultDeflateThreads(), buffer});
    for (int i = 0; i < kDirs * kFilesPerDir; ++i) {
      (void)w.BeginFile({"dir/file" + std::to_string(i), 1704135845, 0100644,
                         static_cast<int64_t>(small.size())});
      (void)w.WriteData(small);
      (void)w.EndFile();
    }
    (void)w.BeginFile({"large.bin", 1704135845, 0100644, static_cast<int64_t>(large.size())});
    for (size_t off = 0; off < large.size(); off += 1 << 20) {
      (void)w.WriteData(std::string_view(large).substr(off, 1 << 20));
    }
    (void)w.EndFile();
    if (auto err = w.Close(); err) state.SkipWithError(err.message().c_str());
  }
  ReportRates(state, kDirs * kFilesPerDir + 1,
              static_cast<int64_t>(small.size()) * kDirs * kFilesPerDir + kLargeSize);
  std::error_code ec;
  state.counters["writes"] = static_cast<double>(fs::file_size(zip, ec) / buffer + 1);
}
BENCHMARK(BM_ArchiveBuffer)
    ->ArgName("buffer")
    ->Arg(4 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
