#include <benchmark/benchmark.h>

#include "internal/base/error.h"

namespace {

// Wrapping happens on every failed storage call; keep it cheap.
void BM_WrapAndIs(benchmark::State& state) {
  using namespace brennix::base;
  for (auto _ : state) {
    Error e = Wrap("upload", Wrap("put object", ErrUnexpectedEOF));
    benchmark::DoNotOptimize(Is(e, ErrUnexpectedEOF));
  }
}
BENCHMARK(BM_WrapAndIs);

}  // namespace
