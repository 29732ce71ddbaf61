// Flow table and timer costs at the scale of a busy host: restarting one pending
// timer among a million, the per-packet table path, and the memory of a million
// flows with pending timers.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <algorithm>
#include <random>
#include <vector>

#include "alloc_counter.hpp"
#include "base/timer_service.hpp"
#include "sniffer/flow_table.hpp"

namespace fathom::sniffer {
namespace {

constexpr int64_t kIdle = 300 * kNanosPerSecond;
constexpr std::size_t kMillion = 1'000'000;

class NopTimer : public Timer {
  void Fire() override {}
};

FlowKey KeyFor(std::size_t i) {
  return FlowKey{{10, 0, 0, 1}, static_cast<uint16_t>(i), {static_cast<uint8_t>(i >> 16), 0, 2, 7}, 443};
}

// Re-arming a pending timer, as every packet of a flow does, with a million pending
// on a running service. `order` 0 walks the timers in sequence, 1 at random.
void BM_TimerRestartAmongMillion(benchmark::State& state) {
  TimerService service;
  auto timers = std::make_unique<NopTimer[]>(kMillion);
  for (std::size_t i = 0; i < kMillion; ++i) service.Reset(timers[i], kIdle);
  std::vector<uint32_t> order(kMillion);
  for (std::size_t i = 0; i < kMillion; ++i) order[i] = static_cast<uint32_t>(i);
  if (state.range(0) == 1) std::shuffle(order.begin(), order.end(), std::mt19937(1));
  std::size_t i = 0;
  uint64_t allocs = bench::AllocationCount();
  for (auto _ : state) {
    service.Reset(timers[order[i]], kIdle);
    if (++i == kMillion) i = 0;
  }
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(bench::AllocationCount() - allocs), benchmark::Counter::kAvgIterations);
  state.counters["pending"] = static_cast<double>(service.Pending());
}
BENCHMARK(BM_TimerRestartAmongMillion)->Arg(0)->Arg(1)->ArgName("random");

// What the packet path does with the table for a known flow: look it up, lock it,
// restart its idle timer, unlock. 10,000 live flows.
void BM_PacketTablePath(benchmark::State& state) {
  FlowMap flows;
  constexpr std::size_t kFlows = 10'000;
  for (std::size_t i = 0; i < kFlows; ++i) {
    auto r = NewTCPAccounting({10, 0, 0, 1}, {192, 0, 2, 7}, static_cast<uint16_t>(i), 443, flows);
    flows.Add(KeyFor(i), r);
    r->Lock();
    r->SetExpiration(kIdle, KeyFor(i));
    r->Unlock();
  }
  std::size_t i = 0;
  uint64_t allocs = bench::AllocationCount();
  for (auto _ : state) {
    auto r = flows.Get(KeyFor(i));
    r->Lock();
    r->ResetExpiration(kIdle);
    r->Unlock();
    if (++i == kFlows) i = 0;
  }
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(bench::AllocationCount() - allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PacketTablePath);

// Resident memory of a million flow records, each in the table with a pending idle
// timer, as the capture thread creates them.
void BM_MillionFlowsMemory(benchmark::State& state) {
  for (auto _ : state) {
    int64_t before = bench::ResidentBytes();
    auto flows = std::make_unique<FlowMap>();
    for (std::size_t i = 0; i < kMillion; ++i) {
      FlowKey k = KeyFor(i);
      auto r = NewTCPAccounting(k.LocalIP, k.RemoteIP, k.LocalPort, k.RemotePort, *flows);
      flows->Add(k, r);
      r->Lock();
      r->SetExpiration(kIdle, k);
      r->Unlock();
    }
    int64_t after = bench::ResidentBytes();
    state.counters["flows"] = static_cast<double>(flows->Size());
    state.counters["pending_timers"] = static_cast<double>(flows->Timers().Pending());
    state.counters["rss_MB"] = static_cast<double>(after) / 1e6;
    state.counters["added_MB"] = static_cast<double>(after - before) / 1e6;
    state.counters["bytes/flow"] = static_cast<double>(after - before) / kMillion;
    state.PauseTiming();
    flows.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MillionFlowsMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fathom::sniffer

BENCHMARK_MAIN();
