// Records and maps on self-mapped huge pages against the plain heap: SlabPool churn
// against new/delete, touching a million records in random order (the TLB's share of
// the packet path), and absl::flat_hash_map inserts with ArenaAllocator against
// std::allocator. The plain heap here is glibc's without glibc.malloc.hugetlb, so on
// 4 KiB pages.
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <random>
#include <vector>

#include "alloc_counter.hpp"
#include "base/huge_pages.hpp"

namespace fathom {
namespace {

constexpr std::size_t kMillion = 1'000'000;

// About the size of a flow record with its accounting.
struct Record {
  explicit Record(uint64_t id) : id(id) {}
  uint64_t id;
  uint64_t packets = 0;
  Record* next = nullptr;  // for the dependent walk
  unsigned char state[168] = {};
};

// Random indexes, made once so that the timed loops only read them.
const std::vector<uint32_t>& randomIndexes(std::size_t below) {
  constexpr std::size_t kIndexes = std::size_t{1} << 20;
  static std::vector<uint32_t> indexes;
  static std::size_t madeBelow = 0;
  if (madeBelow != below) {
    std::mt19937_64 rng(42);
    indexes.resize(kIndexes);
    for (uint32_t& i : indexes) i = static_cast<uint32_t>(rng() % below);
    madeBelow = below;
  }
  return indexes;
}

// The process's memory on transparent huge pages (AnonHugePages), in MiB: shows
// whether the kernel did give them.
double hugePageMiB() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    long kib = 0;
    if (std::sscanf(line.c_str(), "AnonHugePages: %ld kB", &kib) == 1) return static_cast<double>(kib) / 1024;
  }
  return 0;
}

// Where the records come from: a SlabPool, or new and delete.
struct FromPool {
  SlabPool<Record> pool;
  Record* New(uint64_t id) { return pool.New(id); }
  void Delete(Record* r) { pool.Delete(r); }
};
struct FromHeap {
  Record* New(uint64_t id) { return new Record(id); }
  void Delete(Record* r) { delete r; }
};

// One flow ends and another begins, with state(0) flows live.
template <typename Source>
void BM_RecordChurn(benchmark::State& state) {
  const std::size_t live = static_cast<std::size_t>(state.range(0));
  Source source;
  std::vector<Record*> records(live);
  for (std::size_t i = 0; i < live; ++i) records[i] = source.New(i);
  const std::vector<uint32_t>& victims = randomIndexes(live);
  std::size_t next = 0;
  uint64_t id = live;
  for (auto _ : state) {
    Record*& slot = records[victims[next++ & (victims.size() - 1)]];
    source.Delete(slot);
    slot = source.New(id++);
    benchmark::DoNotOptimize(slot);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["RSS_MiB"] = static_cast<double>(bench::ResidentBytes()) / (1 << 20);
  state.counters["huge_MiB"] = hugePageMiB();
  for (Record* r : records) source.Delete(r);
}
BENCHMARK(BM_RecordChurn<FromPool>)->Arg(100'000)->Arg(kMillion);
BENCHMARK(BM_RecordChurn<FromHeap>)->Arg(100'000)->Arg(kMillion);

// A million records from `source`, and the same in a random order.
template <typename Source>
std::pair<std::vector<Record*>, std::vector<Record*>> MillionShuffled(Source& source) {
  std::vector<Record*> records(kMillion);
  for (std::size_t i = 0; i < kMillion; ++i) records[i] = source.New(i);
  std::vector<Record*> order = records;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(9));
  return {std::move(records), std::move(order)};
}

// A packet's touch of its flow's record, flows in random order.
template <typename Source>
void BM_RandomTouch(benchmark::State& state) {
  Source source;
  auto [records, order] = MillionShuffled(source);
  std::size_t i = 0;
  for (auto _ : state) {
    ++order[i]->packets;
    if (++i == order.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["huge_MiB"] = hugePageMiB();
  for (Record* r : records) source.Delete(r);
}
BENCHMARK(BM_RandomTouch<FromPool>);
BENCHMARK(BM_RandomTouch<FromHeap>);

// The same touches, each waiting for the one before (the records form one random
// cycle): the full latency of a miss, as when a packet's look-up leads to its record.
template <typename Source>
void BM_RandomChase(benchmark::State& state) {
  Source source;
  auto [records, order] = MillionShuffled(source);
  for (std::size_t i = 0; i < kMillion; ++i) order[i]->next = order[(i + 1) % kMillion];
  Record* r = order[0];
  for (auto _ : state) {
    ++r->packets;
    r = r->next;
  }
  benchmark::DoNotOptimize(r);
  state.SetItemsProcessed(state.iterations());
  state.counters["huge_MiB"] = hugePageMiB();
  for (Record* p : records) source.Delete(p);
}
BENCHMARK(BM_RandomChase<FromPool>);
BENCHMARK(BM_RandomChase<FromHeap>);

using ArenaMap = absl::flat_hash_map<uint64_t, int64_t, absl::Hash<uint64_t>, std::equal_to<uint64_t>,
                                     ArenaAllocator<std::pair<const uint64_t, int64_t>>>;
using HeapMap = absl::flat_hash_map<uint64_t, int64_t>;

struct ArenaMaps {
  HugePageArena arena;
  ArenaMap Make() { return ArenaMap(ArenaAllocator<std::pair<const uint64_t, int64_t>>(&arena)); }
};
struct HeapMaps {
  HeapMap Make() { return HeapMap(); }
};

// A table growing to state(0) entries from empty, as the flow table does after start.
template <typename Maps>
void BM_MapGrow(benchmark::State& state) {
  const uint64_t entries = static_cast<uint64_t>(state.range(0));
  Maps maps;
  for (auto _ : state) {
    auto map = maps.Make();
    for (uint64_t k = 0; k < entries; ++k) map.emplace(k * 0x9e3779b97f4a7c15u, static_cast<int64_t>(k));
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(entries));
}
BENCHMARK(BM_MapGrow<ArenaMaps>)->Arg(kMillion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapGrow<HeapMaps>)->Arg(kMillion)->Unit(benchmark::kMillisecond);

// A flow's map of segments in flight: made, a handful of inserts, destroyed; with
// 100,000 others live, spread over the heap or the arena.
template <typename Maps>
void BM_SmallMapChurn(benchmark::State& state) {
  constexpr std::size_t kFlows = 100'000;
  constexpr uint64_t kSegments = 4;
  Maps maps;
  std::vector<decltype(maps.Make())> flows;
  flows.reserve(kFlows);
  for (std::size_t f = 0; f < kFlows; ++f) {
    flows.push_back(maps.Make());
    for (uint64_t s = 0; s < kSegments; ++s) flows.back().emplace(s, 0);
  }
  const std::vector<uint32_t>& victims = randomIndexes(kFlows);
  std::size_t next = 0;
  uint64_t seq = 0;
  for (auto _ : state) {
    auto& flow = flows[victims[next++ & (victims.size() - 1)]];
    flow = maps.Make();
    for (uint64_t s = 0; s < kSegments; ++s) flow.emplace(seq++, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallMapChurn<ArenaMaps>);
BENCHMARK(BM_SmallMapChurn<HeapMaps>);

}  // namespace
}  // namespace fathom

BENCHMARK_MAIN();
