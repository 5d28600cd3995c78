// The backup page's list and the overview's figures over 20,000 managed backups on one local
// target (20 date folders of 1,000 backups, each with its checksum sidecar beside it), both
// computed live on every call as the page polls them. Reports time, rows, and the peak resident
// memory above the start.
//
//   ./bench/brennix_bench --benchmark_filter=StorageViews
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "internal/desktop/app.h"
#include "internal/platform/dataprotect.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDays = 20;
constexpr int kPerDay = 1000;

const fs::path& Store() {
  static const fs::path root = [] {
    fs::path dir = fs::temp_directory_path() / "brennix_views_bench_store";
    if (fs::exists(dir / "done")) return dir;
    fs::remove_all(dir);
    const std::string body(512, 'b');
    for (int d = 0; d < kDays; ++d) {
      const std::string day = "202403" + std::string(d + 1 < 10 ? "0" : "") + std::to_string(d + 1);
      fs::path sub = dir / "backups" / day;
      fs::create_directories(sub);
      for (int i = 0; i < kPerDay; ++i) {
        const std::string name =
            "Sales" + std::to_string(i) + "_full_a1b2c3_" + day + "_020000.bak.zip.enc";
        std::ofstream(sub / name, std::ios::binary) << body;
        std::ofstream(sub / (name + ".sha256"), std::ios::binary) << "digest";
      }
    }
    std::ofstream(dir / "done");
    return dir;
  }();
  return root;
}

// A UI-bound App over the store, its state in a folder of its own.
std::unique_ptr<brennix::desktop::App> NewViewsApp(const fs::path& work) {
  fs::remove_all(work);
  fs::create_directories(work);
  brennix::platform::SetMachineKeyPath((work / "machine.key").string());
  std::ofstream(work / "config.yaml")
      << "app:\n  data_dir: data\nbackup:\n  cache_dir: cache\n  encrypt: false\n"
         "storage:\n  mode: self\n  prefix: backups\n  targets:\n    - {type: local, path: \""
      << Store().string() << "\"}\n";
  auto hooks = brennix::app::DefaultHooks();
  hooks.machineFingerprintHook = [] {
    return brennix::base::Result<std::string>(std::string(64, 'b'));
  };
  auto made = brennix::desktop::NewApp((work / "config.yaml").string(), hooks);
  return made ? std::move(*made) : nullptr;
}

template <typename Call>
void RunViews(benchmark::State& state, const char* work_name, Call call) {
  const fs::path work = fs::temp_directory_path() / work_name;
  Store();
  brennix::bench::QuietLogger quiet((work / "logs").string());
  auto ui = NewViewsApp(work);
  if (!ui) {
    state.SkipWithError("the App could not be built");
    return;
  }
  brennix::bench::ResetPeakRss();
  const int64_t base_kib = brennix::bench::StatusKiB("VmRSS");
  int64_t rows = 0;
  for (auto _ : state) rows = call(*ui);
  state.counters["rows"] = double(rows);
  state.counters["rows/s"] =
      benchmark::Counter(double(rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_MiB"] = double(brennix::bench::StatusKiB("VmHWM") - base_kib) / 1024;
  ui.reset();
  brennix::platform::SetMachineKeyPath("");
}

void BM_StorageViewsBackupList(benchmark::State& state) {
  RunViews(state, "brennix_views_bench_list", [](brennix::desktop::App& ui) {
    auto list = ui.GetBackupList();
    benchmark::DoNotOptimize(list);
    return int64_t(list.Items.size());
  });
}
BENCHMARK(BM_StorageViewsBackupList)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StorageViewsDashboard(benchmark::State& state) {
  RunViews(state, "brennix_views_bench_dashboard", [](brennix::desktop::App& ui) {
    auto d = ui.GetDashboardData();
    benchmark::DoNotOptimize(d);
    return d.TotalCount;
  });
}
BENCHMARK(BM_StorageViewsDashboard)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
