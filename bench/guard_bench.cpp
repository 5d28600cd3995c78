// The ransomware guard's two costs: the scan of the cycle over a tree of 100,000 files (100
// folders of 1,000 files: text, documents with their proper signatures, a few larger inspected
// files whose entropy is measured), and a burst of 100,000 change notifications through the
// event path followed by the cycle's analysis. Reports time, the peak resident memory above
// the start, and how many events and alerts the monitor holds afterwards (both bounded).
//
//   ./bench/brennix_bench --benchmark_filter=Guard
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_util.h"
#include "internal/guard/monitor.h"

namespace brennix::guard {

class MonitorPeer {
 public:
  static void Scan(Monitor& m) { m.scanFiles(); }
  static void Analyze(Monitor& m) { m.analyzeEvents(); }
  static void Feed(Monitor& m, const platform::Change& c) { m.handleChange(c); }
  static size_t Events(Monitor& m) {
    std::lock_guard lock(m.mu);
    return m.events.size();
  }
};

}  // namespace brennix::guard

namespace {

namespace fs = std::filesystem;
using brennix::guard::MonitorPeer;

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 1000;

const fs::path& Tree() {
  static const fs::path root = [] {
    fs::path dir = fs::temp_directory_path() / "brennix_guard_bench_tree";
    if (fs::exists(dir / "done")) return dir;
    fs::remove_all(dir);
    const std::string doc = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "document body";
    const std::string text = "quarterly figures, 2024-01-02, INFO value=42\n";
    const std::string big(96 * 1024, 'l');  // an inspected file large enough for entropy
    for (int d = 0; d < kDirs; ++d) {
      fs::path sub = dir / ("folder" + std::to_string(d));
      fs::create_directories(sub);
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::string name = "file" + std::to_string(f);
        const std::string* body = &text;
        if (f % 10 == 0) {
          name += ".doc";
          body = &doc;
        } else if (f == 1) {
          name += ".log";
          body = &big;
        } else {
          name += (f % 3 == 0) ? ".txt" : ".json";
        }
        std::ofstream(sub / name, std::ios::binary) << *body;
      }
    }
    std::ofstream(dir / "done");
    return dir;
  }();
  return root;
}

brennix::guard::Options BenchOptions() {
  brennix::guard::Options o;
  o.settle_wait = brennix::base::Duration(0);
  o.cycle_interval = std::chrono::hours(24);
  return o;
}

void BM_GuardScan(benchmark::State& state) {
  const std::string root = Tree().string();
  auto m =
      brennix::guard::New({root}, {.ExtChange = true, .CheckFileHeader = true}, BenchOptions());
  brennix::bench::ResetPeakRss();
  int64_t base_kib = brennix::bench::StatusKiB("VmRSS");
  for (auto _ : state) MonitorPeer::Scan(*m);
  state.counters["files"] = kDirs * kFilesPerDir;
  state.counters["files/s"] =
      benchmark::Counter(kDirs * kFilesPerDir, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_MiB"] = double(brennix::bench::StatusKiB("VmHWM") - base_kib) / 1024;
  state.counters["alerts"] = double(m->GetAlerts().size());
}
BENCHMARK(BM_GuardScan)->Unit(benchmark::kMillisecond)->Iterations(3);

// 100,000 changes: files renamed to a ransomware suffix, each seen as a rename and a creation,
// as an encrypting program leaves them; the immediate checks find nothing on disk.
void BM_GuardEventBurst(benchmark::State& state) {
  constexpr int kEvents = 100'000;
  auto opts = BenchOptions();
  opts.new_watcher = [] {
    return brennix::base::Result<std::unique_ptr<brennix::platform::ChangeWatcher>>(
        brennix::base::Fail("none"));
  };
  const std::string root = (fs::temp_directory_path() / "brennix_guard_bench_burst").string();
  size_t events = 0, alerts = 0;
  brennix::bench::ResetPeakRss();
  int64_t base_kib = brennix::bench::StatusKiB("VmRSS");
  for (auto _ : state) {
    auto m = brennix::guard::New({root},
                                 {.RenameThreshold = 20,
                                  .ExtChange = true,
                                  .WriteStormThreshold = 20,
                                  .CheckFileHeader = true,
                                  .DeleteThreshold = 20},
                                 opts);
    m->Start();
    for (int i = 0; i < kEvents / 2; ++i) {
      std::string path = root + "/dir" + std::to_string(i % 100) + "/doc" + std::to_string(i);
      MonitorPeer::Feed(*m, {path + ".docx", brennix::platform::kChangeRename});
      MonitorPeer::Feed(*m, {path + ".docx.locked", brennix::platform::kChangeCreate});
    }
    MonitorPeer::Analyze(*m);
    events = MonitorPeer::Events(*m);
    alerts = m->GetAlerts().size();
    m->Stop();
  }
  state.counters["events_fed"] = kEvents;
  state.counters["events_held"] = double(events);
  state.counters["alerts_held"] = double(alerts);
  state.counters["peak_MiB"] = double(brennix::bench::StatusKiB("VmHWM") - base_kib) / 1024;
}
BENCHMARK(BM_GuardEventBurst)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
