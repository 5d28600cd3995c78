// The backup pipeline end to end (compress into a one-entry ZIP, encrypt, digest, store on a local
// target, sidecar) on one large file, beside a baseline of common tools on the same file in the
// same run: "zip -6", "openssl enc -aes-256-ctr", "sha256sum", then "cp" and "sync" to the target.
// Compared as ratios, not absolute times. Two variants: compressible (text-like) and
// incompressible (random) contents.
//
//   ./bench/brennix_bench --benchmark_filter=BM_BackupPipeline
//   BRENNIX_PIPELINE_BENCH_MIB=256 ./bench/brennix_bench --benchmark_filter=BM_BackupPipeline
//
// Counters (seconds, MiB):
//   wall_s, cpu_s, peak_MiB        the engine's run (peak: resident memory added during the run)
//   base_wall_s, base_cpu_s,
//   base_peak_MiB                  the tools one after another (peak: the largest tool's RSS)
//   wall_ratio, cpu_ratio          engine / baseline
//   st_zip_s, st_enc_s, st_sha_s,
//   st_store_s                     where the engine's time goes: each stage run on its own, CPU
//                                  seconds of all threads (wall time on a busy machine says little)
//   st_zip_wall_s                  the compression stage's wall time (it runs on several threads)
//   out_ratio                      stored size / original size
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "internal/archive/zip_writer.h"
#include "internal/backup/engine.h"
#include "internal/storage/local/local.h"
#include "pkg/crypto/crypto.h"
#include "pkg/hash/hash.h"

namespace {

namespace fs = std::filesystem;
using brennix::base::Context;
using Clock = std::chrono::steady_clock;

int64_t FileBytes() {
  const char* mib = std::getenv("BRENNIX_PIPELINE_BENCH_MIB");
  int64_t n = mib ? std::atoll(mib) : 1024;
  return (n > 0 ? n : 1024) << 20;
}

double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Writes size bytes of text-like (compressible) or random contents, 4 MiB at a time.
void MakeFile(const std::string& path, int64_t size, bool compressible) {
  std::ofstream f(path, std::ios::binary);
  std::string piece(4 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  int64_t line = 0;
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(piece.size())) {
    if (compressible) {
      piece.clear();
      while (piece.size() < (4u << 20)) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        piece += "2024-03-01 02:00:" + std::to_string(line % 60) + " INFO order " +
                 std::to_string(line) + " amount " + std::to_string(x % 100000) +
                 " status shipped warehouse " + std::to_string(x % 17) + "\n";
        ++line;
      }
      piece.resize(4 << 20);
    } else {
      for (size_t i = 0; i + 8 <= piece.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&piece[i], &x, 8);
      }
    }
    f.write(piece.data(), static_cast<std::streamsize>(std::min<int64_t>(4 << 20, size - done)));
  }
}

// A source that hands the engine a hard link of the prepared file, so that every run consumes
// its own name and the prepared file stays.
class LinkSource : public brennix::datasource::DataSource {
 public:
  LinkSource(std::string original, std::string cache) : original_(original), cache_(cache) {}
  brennix::datasource::BackupOutcome Backup(const Context&, const std::string&) override {
    fs::create_directories(cache_);
    std::string path = cache_ + "/bench_full_20240301_020000.bak";
    fs::remove(path);
    fs::create_hard_link(original_, path);
    return {{{path,
              "bench_full_20240301_020000.bak",
              static_cast<int64_t>(fs::file_size(path)),
              "",
              {}}},
            {}};
  }
  brennix::base::Result<bool> HasChanged(const Context&) override { return true; }
  std::string Name() const override { return "bench"; }
  std::string Status() const override { return ""; }
  std::string Type() const override { return "sqlserver"; }

 private:
  std::string original_, cache_;
};

struct ToolRun {
  double wall = 0, cpu = 0, peak_mib = 0;
};

// Runs argv as a child and reads its own CPU time and peak RSS.
bool RunTool(const std::vector<std::string>& argv, ToolRun& total) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return false;
  total.wall += Since(start);
  total.cpu += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  total.peak_mib = std::max(total.peak_mib, static_cast<double>(ru.ru_maxrss) / 1024.0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_BackupPipeline(benchmark::State& state) {
  const bool compressible = state.range(0) == 0;
  const int64_t size = FileBytes();
  fs::path dir = fs::temp_directory_path() / ("bnx-pipeline-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string original = (dir / "original.bak").string();
  MakeFile(original, size, compressible);
  const std::string cache = (dir / "cache").string();
  const std::string key = std::string(32, 'k');
  auto target = std::make_shared<brennix::storage::local::LocalStorage>((dir / "target").string());
  auto engine = brennix::backup::New(
      {brennix::backup::WithCacheDir(cache), brennix::backup::WithStorage(target),
       brennix::backup::WithEncrypt(true, key), brennix::backup::WithRetain(0, 0)});
  LinkSource source(original, cache);

  double wall = 0, cpu = 0, peak = 0, out_ratio = 0;
  for (auto _ : state) {
    // Freed heap of earlier work goes back first, so that the peak counts this run alone.
    malloc_trim(0);
    brennix::bench::ResetPeakRss();
    int64_t rss_before = brennix::bench::StatusKiB("VmRSS");
    double cpu_before = CpuSeconds(RUSAGE_SELF);
    auto start = Clock::now();
    auto run = engine->ExecuteBackup(Context::Background(), source, "full");
    wall = Since(start);
    cpu = CpuSeconds(RUSAGE_SELF) - cpu_before;
    peak = static_cast<double>(brennix::bench::StatusKiB("VmHWM") - rss_before) / 1024.0;
    if (run.err || run.result.Files.empty()) {
      state.SkipWithError(run.err.message().c_str());
      break;
    }
    state.SetIterationTime(wall);
    out_ratio = static_cast<double>(run.result.Files[0].FinalSize) / static_cast<double>(size);
  }

  // Each stage on its own, on the same file, to show where the time goes.
  std::string work = (dir / "stage.bak").string();
  fs::copy_file(original, work, fs::copy_options::overwrite_existing);
  double c = CpuSeconds(RUSAGE_SELF);
  auto zip_start = Clock::now();
  (void)brennix::archive::ZipSingleFile(work, work + ".zip", "stage.bak");
  double st_zip_wall = Since(zip_start);
  double st_zip = CpuSeconds(RUSAGE_SELF) - c;
  c = CpuSeconds(RUSAGE_SELF);
  (void)brennix::crypto::EncryptFile(work + ".zip", work + ".zip.enc", key);
  double st_enc = CpuSeconds(RUSAGE_SELF) - c;
  c = CpuSeconds(RUSAGE_SELF);
  (void)brennix::hash::FileSHA256(work + ".zip.enc");
  double st_sha = CpuSeconds(RUSAGE_SELF) - c;
  c = CpuSeconds(RUSAGE_SELF);
  {
    std::ifstream in(work + ".zip.enc", std::ios::binary);
    struct StreamReader : brennix::base::Reader {
      std::ifstream& in;
      std::string buf;
      explicit StreamReader(std::ifstream& i) : in(i) {}
      brennix::base::IoResult Read(std::span<char> b) override {
        in.read(b.data(), static_cast<std::streamsize>(b.size()));
        auto n = static_cast<size_t>(in.gcount());
        if (n == 0) return {0, brennix::base::ErrEOF};
        return {n, {}};
      }
    } reader(in);
    (void)target->Upload(Context::Background(), "stage/stage.bak.zip.enc", reader);
  }
  double st_store = CpuSeconds(RUSAGE_SELF) - c;

  // The baseline: the same steps with common tools.
  ToolRun base;
  const std::string zip_out = (dir / "tool.zip").string();
  const std::string enc_out = (dir / "tool.zip.enc").string();
  fs::create_directories(dir / "tool-target");
  bool ok = RunTool({"zip", "-6", "-q", "-j", zip_out, original}, base) &&
            RunTool({"openssl", "enc", "-aes-256-ctr", "-K", std::string(64, 'a'), "-iv",
                     std::string(32, 'b'), "-in", zip_out, "-out", enc_out},
                    base) &&
            RunTool({"sha256sum", enc_out}, base) &&
            RunTool({"cp", enc_out, (dir / "tool-target").string()}, base) &&
            RunTool({"sync", (dir / "tool-target" / "tool.zip.enc").string()}, base);
  if (!ok) state.SkipWithError("baseline tools failed (zip, openssl, sha256sum, cp, sync)");

  state.SetBytesProcessed(state.iterations() * size);
  state.counters["wall_s"] = wall;
  state.counters["cpu_s"] = cpu;
  state.counters["peak_MiB"] = peak;
  state.counters["base_wall_s"] = base.wall;
  state.counters["base_cpu_s"] = base.cpu;
  state.counters["base_peak_MiB"] = base.peak_mib;
  state.counters["wall_ratio"] = base.wall > 0 ? wall / base.wall : 0;
  state.counters["cpu_ratio"] = base.cpu > 0 ? cpu / base.cpu : 0;
  state.counters["st_zip_s"] = st_zip;
  state.counters["st_zip_wall_s"] = st_zip_wall;
  state.counters["st_enc_s"] = st_enc;
  state.counters["st_sha_s"] = st_sha;
  state.counters["st_store_s"] = st_store;
  state.counters["out_ratio"] = out_ratio;
  state.SetLabel(compressible ? "compressible" : "incompressible");
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_BackupPipeline)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
