// The RTT sketch on the packet path and in the reporter: counting one sample (values
// spread like one peer's RTTs, so the stored range is warm), merging two sketches, and
// reading the quantiles a report sends.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "base/rtt_sketch.hpp"

namespace fathom {
namespace {

constexpr std::size_t kValues = 1 << 16;  // a power of two: the index wraps with a mask
constexpr double kMedianNanos = 10e6;
constexpr double kSigma = 0.5;

std::vector<uint64_t> lognormalValues() {
  std::mt19937_64 rng(3);
  std::lognormal_distribution<double> d(std::log(kMedianNanos), kSigma);
  std::vector<uint64_t> v(kValues);
  for (auto& x : v) x = static_cast<uint64_t>(d(rng));
  return v;
}

void BM_SketchAdd(benchmark::State& state) {
  const std::vector<uint64_t> values = lognormalValues();
  RTTSketch s;
  std::size_t i = 0;
  for (auto _ : state) {
    s.Add(values[i++ & (kValues - 1)]);
  }
  benchmark::DoNotOptimize(s.Count());
  state.counters["sketch_bytes"] = static_cast<double>(s.MemoryBytes());
}
BENCHMARK(BM_SketchAdd);

void BM_SketchMerge(benchmark::State& state) {
  const std::vector<uint64_t> values = lognormalValues();
  RTTSketch a, b;
  for (std::size_t i = 0; i < kValues; ++i) (i % 2 == 0 ? a : b).Add(values[i]);
  for (auto _ : state) {
    RTTSketch m = a;
    m.Merge(b);
    benchmark::DoNotOptimize(m.Count());
  }
}
BENCHMARK(BM_SketchMerge);

void BM_SketchReportQuantiles(benchmark::State& state) {
  const std::vector<uint64_t> values = lognormalValues();
  RTTSketch s;
  for (uint64_t v : values) s.Add(v);
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Quantile(50, 100));
    benchmark::DoNotOptimize(s.Quantile(90, 100));
    benchmark::DoNotOptimize(s.Quantile(99, 100));
  }
}
BENCHMARK(BM_SketchReportQuantiles);

}  // namespace
}  // namespace fathom

BENCHMARK_MAIN();
