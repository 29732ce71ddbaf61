// Flow table and expiry costs at the scale of a busy host: re-arming one flow's expiry
// link among a million on the expiry wheel, the per-packet table path, and the memory
// of a million flows with armed expiries.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "alloc_counter.hpp"
#include "base/clock.hpp"
#include "base/expiry_wheel.hpp"
#include "flows/flow_table.hpp"

namespace fathom::capture {

using namespace flows;
using namespace handover;
namespace {

constexpr int64_t kIdle = 300 * kNanosPerSecond;
constexpr std::size_t kMillion = 1'000'000;
// The sniffer's clock at the start of each benchmark (capture time, Unix epoch).
constexpr int64_t kStart = int64_t{1'700'000'000} * kNanosPerSecond;
constexpr int64_t kStartSeconds = kStart / kNanosPerSecond;
// The clock moves this much per packet: a million packets a second. Each flow is then
// re-armed about once a second and stays far from its idle deadline, so nothing may
// expire during a run.
constexpr int64_t kPacketGapNanos = 1'000;
// The work the wheel has as the clock leaves a tick, as the sniffer's housekeeping
// does it between frames.
constexpr std::size_t kAdvanceBudget = 4096;

FlowKey KeyFor(std::size_t i) {
  return FlowKey{{10, 0, 0, 1}, static_cast<uint16_t>(i), {static_cast<uint8_t>(i >> 16), 0, 2, 7}, 443};
}

// The sniffer's clock and the wheel's share of housekeeping: each packet moves the
// clock; once it leaves the wheel's tick, the wheel takes the next slot and moves on
// (or expires) the links found there.
class WheelClock {
 public:
  explicit WheelClock(ExpiryWheel& wheel) : wheel_(wheel), nextTick_(kStart + wheel.TickNanos()) {
    wheel_.Start(kStart);
  }
  int64_t Tick() {
    now_ += kPacketGapNanos;
    if (now_ >= nextTick_) {
      while (!wheel_.Advance(now_, kAdvanceBudget, [this](WheelLink&) { ++expired_; })) {
      }
      nextTick_ += wheel_.TickNanos();
    }
    return now_;
  }
  int64_t Now() const { return now_; }
  uint64_t Expired() const { return expired_; }

 private:
  ExpiryWheel& wheel_;
  int64_t now_ = kStart;
  int64_t nextTick_;
  uint64_t expired_ = 0;
};

void reportAllocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(bench::AllocationCount() - before),
                                                   benchmark::Counter::kAvgIterations);
}

// Re-arming an armed expiry link to a later deadline, as every packet of a flow does,
// with a million armed on the wheel; the wheel's own work as the clock moves is paid
// for in the loop too. `random` 0 walks the links in sequence, 1 at random.
void BM_ExpiryRestartAmongMillion(benchmark::State& state) {
  ExpiryWheel wheel;
  WheelClock clock(wheel);
  auto links = std::make_unique<WheelLink[]>(kMillion);
  for (std::size_t i = 0; i < kMillion; ++i) wheel.Arm(links[i], kStart + kIdle);
  std::vector<uint32_t> order(kMillion);
  for (std::size_t i = 0; i < kMillion; ++i) order[i] = static_cast<uint32_t>(i);
  if (state.range(0) == 1) std::shuffle(order.begin(), order.end(), std::mt19937(1));
  std::size_t i = 0;
  const uint64_t allocs = bench::AllocationCount();
  for (auto _ : state) {
    wheel.Arm(links[order[i]], clock.Tick() + kIdle);
    if (++i == kMillion) i = 0;
  }
  reportAllocs(state, allocs);
  state.counters["armed"] = static_cast<double>(wheel.Armed());
  if (clock.Expired() != 0 || wheel.Armed() != kMillion) state.SkipWithError("a link re-armed on time expired");
}
BENCHMARK(BM_ExpiryRestartAmongMillion)->Arg(0)->Arg(1)->ArgName("random");

// What the packet path does with the table for a known flow: look it up, check that
// its deadline has not passed, re-arm its idle deadline. 10,000 live flows.
void BM_PacketTablePath(benchmark::State& state) {
  constexpr std::size_t kFlows = 10'000;
  FlowMap flows;
  ExpiryWheel wheel;
  WheelClock clock(wheel);
  for (std::size_t i = 0; i < kFlows; ++i) wheel.Arm(flows.Add(KeyFor(i), kStartSeconds)->Expiry(), kStart + kIdle);
  std::size_t i = 0;
  uint64_t lapsed = 0;
  const uint64_t allocs = bench::AllocationCount();
  for (auto _ : state) {
    const int64_t now = clock.Tick();
    TCPAccounting* flow = flows.Get(KeyFor(i));
    lapsed += flow->Expiry().Deadline() < now;
    wheel.Arm(flow->Expiry(), now + kIdle);
    if (++i == kFlows) i = 0;
  }
  reportAllocs(state, allocs);
  if (lapsed != 0 || clock.Expired() != 0) state.SkipWithError("a flow re-armed on time lapsed");
}
BENCHMARK(BM_PacketTablePath);

// Resident memory of a million flow records, each in the table with its idle deadline
// armed on the wheel, as the capture task creates them.
void BM_MillionFlowsMemory(benchmark::State& state) {
  for (auto _ : state) {
    const int64_t before = bench::ResidentBytes();
    auto flows = std::make_unique<FlowMap>();
    auto wheel = std::make_unique<ExpiryWheel>();
    wheel->Start(kStart);
    for (std::size_t i = 0; i < kMillion; ++i) {
      TCPAccounting* flow = flows->Add(KeyFor(i), kStartSeconds);
      wheel->Arm(flow->Expiry(), kStart + kIdle);
    }
    const int64_t after = bench::ResidentBytes();
    state.counters["flows"] = static_cast<double>(flows->Size());
    state.counters["armed_expiries"] = static_cast<double>(wheel->Armed());
    state.counters["rss_MB"] = static_cast<double>(after) / 1e6;
    state.counters["added_MB"] = static_cast<double>(after - before) / 1e6;
    state.counters["bytes/flow"] = static_cast<double>(after - before) / kMillion;
    state.PauseTiming();
    flows.reset();
    wheel.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MillionFlowsMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fathom::capture

BENCHMARK_MAIN();
