// The RTT sketch on the packet path and in the reporter: counting one sample (values
// spread like one peer's RTTs, so the stored range is warm), merging two sketches, and
// reading the quantiles a report sends.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "base/rtt_sketch.hpp"
#include "flows/flow_table.hpp"
#include "flows/peer_histograms.hpp"
#include "flows/peer_stats.hpp"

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

// A sample as the sniffer counts it: into its flow's peer's sketch, the flows picked at
// random among 64 per peer (a busy host's samples come from all over its table), the
// RTT drawn around a per-peer median. Second argument 1: the Prometheus endpoint is on,
// so each sample also goes to its peer's cumulative histogram.
void BM_PeerTableAdd(benchmark::State& state) {
  const auto peers = static_cast<std::size_t>(state.range(0));
  const bool histograms = state.range(1) != 0;
  constexpr std::size_t kFlowsPerPeer = 64;
  constexpr std::size_t kFlowLead = 8;
  flows::FlowMap flows;
  std::vector<flows::TCPAccounting*> byIndex;
  for (std::size_t p = 0; p < peers; ++p) {
    for (std::size_t f = 0; f < kFlowsPerPeer; ++f) {
      const IPv4Address local{10, static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p), 1};
      byIndex.push_back(flows.Add(handover::FlowKey{local, static_cast<uint16_t>(f + 1), {198, 18, 0, 1}, 443}, 0));
    }
  }
  std::mt19937_64 rng(5);
  std::vector<uint32_t> order(kValues);
  for (auto& o : order) o = static_cast<uint32_t>(rng() % byIndex.size());
  const std::vector<uint64_t> values = lognormalValues();
  flows::PeerTable table;
  flows::PeerHistograms cumulative;
  if (histograms) table.Track(&cumulative);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ & (kValues - 1);
    // The sniffer has the flow's record in the cache by the time it takes a sample.
    byIndex[order[(k + kFlowLead) & (kValues - 1)]]->Prefetch();
    flows::TCPAccounting& flow = *byIndex[order[k]];
    // Each peer's RTTs around a median of its own, 1 to 64 ms.
    table.Add(flow, values[k] >> (order[k] / kFlowsPerPeer % 7));
  }
  benchmark::DoNotOptimize(table.Peers().size());
}
BENCHMARK(BM_PeerTableAdd)->ArgsProduct({{100, 3500, 14000}, {0, 1}});

// What the capture task does every second with the endpoint on: the cumulative
// histograms of every peer copied into a buffer of the export slot and published (no
// reader holds the last one, so its buffer is reused).
void BM_PublishPeerHistograms(benchmark::State& state) {
  const auto peers = static_cast<std::size_t>(state.range(0));
  flows::PeerHistograms cumulative;
  for (std::size_t p = 0; p < peers; ++p) {
    const IPAddress local = IPAddress::V4({10, static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p), 1});
    cumulative.Add(cumulative.Join({local, IPAddress::V4({198, 18, 0, 1})}), 10'000'000);
  }
  handover::ExportSlot slot;
  for (auto _ : state) {
    std::shared_ptr<handover::ExportedFigures> figures = slot.Buffer();
    figures->peers.assign(cumulative.All().begin(), cumulative.All().end());
    slot.Publish(std::move(figures));
  }
  state.counters["bytes"] = static_cast<double>(peers * sizeof(handover::PeerHistogram));
}
BENCHMARK(BM_PublishPeerHistograms)->Arg(100)->Arg(3500)->Arg(14000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace fathom

BENCHMARK_MAIN();
