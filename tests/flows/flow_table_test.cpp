#include "flows/flow_table.hpp"

#include <algorithm>
#include <random>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <vector>

#include <gtest/gtest.h>

namespace fathom::flows {

using namespace handover;
namespace {

constexpr int64_t kNow = 1'700'000'123;  // the sniffer's clock, whole seconds

FlowKey KeyN(uint32_t n) {
  return FlowKey{{10, 0, static_cast<uint8_t>(n >> 16), 1}, static_cast<uint16_t>(n), {192, 0, 2, 7}, 443};
}

// Every third key an IPv6 flow, so that a table holds both families.
FlowKey MixedKeyN(uint32_t n) {
  if (n % 3 != 0) return KeyN(n);
  const IPv6Bytes local{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(n >> 16), 0, 1};
  const IPv6Bytes remote{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  return FlowKey::V6(local.data(), static_cast<uint16_t>(n), remote.data(), 443);
}

TEST(TCPAccountingTest, NewRecordStartsEmpty) {
  FlowMap flows;
  TCPAccounting* r = flows.Add(FlowKey{{10, 0, 0, 1}, 5000, {192, 0, 2, 7}, 443}, kNow);
  EXPECT_EQ(r->LocalAddress(), IPAddress::V4({10, 0, 0, 1}));
  EXPECT_EQ(r->RemoteAddress(), IPAddress::V4({192, 0, 2, 7}));
  EXPECT_EQ(r->Sport, 5000);
  EXPECT_EQ(r->Dport, 443);
  EXPECT_EQ(r->Min, UINT64_MAX);
  EXPECT_EQ(r->SRTT() + r->Jitter() + r->Max + r->Last + r->Sampled + r->ReportedSampled, 0u);
  EXPECT_TRUE(r->SumRTT == 0 && r->SumDiff == 0);
  EXPECT_TRUE(r->Seen.empty());
  EXPECT_TRUE(r->Timed.empty());
  EXPECT_FALSE(r->Done);
  EXPECT_EQ(r->LastFlush, kNow);
  EXPECT_FALSE(r->Expiry().Armed());
  EXPECT_EQ(flows.Size(), 1u);
}

TEST(TCPAccountingTest, FlushDropsBookKeepingOnly) {
  FlowMap flows;
  TCPAccounting& r = *flows.Add(KeyN(3), kNow);
  r.SumRTT = 10000, r.SumDiff = 2000, r.Max = 6000, r.Min = 4000, r.Last = 6000, r.Sampled = 2;
  for (uint32_t i = 0; i < 1000; ++i) {
    r.Seen.insert(i);
    r.Timed[TCPKey{i, i + 1}] = i;
  }
  r.Flush(kNow + 601);
  EXPECT_TRUE(r.Seen.empty());
  EXPECT_TRUE(r.Timed.empty());
  EXPECT_EQ(r.Timed.capacity(), 0u);
  EXPECT_EQ(r.LastFlush, kNow + 601);
  EXPECT_EQ(r.SRTT(), 5000u);
  EXPECT_EQ(r.Jitter(), 1000u);
  EXPECT_EQ(r.Max, 6000u);
  EXPECT_EQ(r.Min, 4000u);
  EXPECT_EQ(r.Last, 6000u);
  EXPECT_EQ(r.Sampled, 2u);
}

TEST(FlowMapTest, AddGetDeleteEitherFamily) {
  // An IPv4 key, an IPv6 key, and IPv6 keys whose bytes begin like the IPv4 one's
  // addresses (the rest zero) or hold it mapped: four different flows.
  const FlowKey v4{{10, 0, 0, 4}, 4, {192, 0, 2, 7}, 443};
  const IPv6Bytes zeroTail{10, 0, 0, 4}, zeroTailRemote{192, 0, 2, 7};
  const auto mapped = [](IPv6Bytes b) {
    return IPv6Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, b[0], b[1], b[2], b[3]};
  };
  const FlowKey keys[] = {
      v4,
      *FlowKey::Parse("[2001:db8::1]:443-[2001:db8::2]:50000"),
      FlowKey::V6(zeroTail.data(), 4, zeroTailRemote.data(), 443),
      FlowKey::V6(mapped(zeroTail).data(), 4, mapped(zeroTailRemote).data(), 443),
  };
  FlowMap flows;
  std::vector<TCPAccounting*> records;
  for (const FlowKey& k : keys) {
    SCOPED_TRACE(k.Text().view());
    EXPECT_EQ(flows.Get(k), nullptr);
    TCPAccounting* r = flows.Add(k, kNow);
    EXPECT_EQ(flows.Get(k), r);
    EXPECT_EQ(flows.Get(WithHash(k)), r);
    EXPECT_EQ(r->Key(), k);
    EXPECT_EQ(r->IsV6(), k.IsV6());
    EXPECT_EQ(r->LocalAddress(), k.Local());
    EXPECT_EQ(r->RemoteAddress(), k.Remote());
    records.push_back(r);
  }
  EXPECT_EQ(flows.Size(), std::size(keys));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const uint64_t epoch = flows.Epoch();
    flows.Delete(records[i]);
    EXPECT_EQ(flows.Get(keys[i]), nullptr);
    EXPECT_NE(flows.Epoch(), epoch);  // pointers looked up before are stale
    for (std::size_t j = i + 1; j < records.size(); ++j) EXPECT_EQ(flows.Get(keys[j]), records[j]);
  }
  EXPECT_EQ(flows.Size(), 0u);
}

// A walk in steps, with flows created and deleted between the steps, as a snapshot
// taken between frames sees the table: every flow live throughout is visited once, a
// flow deleted before the walk reached it is not, a new one at most once.
TEST(FlowMapTest, WalkInStepsSurvivesChangesBetweenSteps) {
  FlowMap flows;
  std::mt19937 rng(5);
  std::vector<TCPAccounting*> live;
  uint32_t next = 0;
  for (; next < 20000; ++next) live.push_back(flows.Add(MixedKeyN(next), kNow));
  absl::flat_hash_set<FlowKey> untouched;  // live for the whole walk
  for (auto* f : live) untouched.insert(f->Key());
  absl::flat_hash_set<FlowKey> deleted;
  absl::flat_hash_map<FlowKey, int> visited;
  FlowMap::Cursor c = FlowMap::kBegin;
  while (!flows.AtEnd(c)) {
    c = flows.Visit(c, 1 + rng() % 700, [&](TCPAccounting& f) { ++visited[f.Key()]; });
    for (int i = 0; i < 40; ++i) {
      if (rng() % 2 == 0 && !live.empty()) {
        const std::size_t at = rng() % live.size();
        const FlowKey k = live[at]->Key();
        untouched.erase(k);
        if (!visited.contains(k)) deleted.insert(k);
        flows.Delete(live[at]);
        live[at] = live.back();
        live.pop_back();
      } else {
        live.push_back(flows.Add(MixedKeyN(next++), kNow));
      }
    }
  }
  for (const FlowKey& k : untouched) ASSERT_EQ(visited[k], 1) << k.Text().view();
  for (const FlowKey& k : deleted) ASSERT_FALSE(visited.contains(k)) << k.Text().view();
  for (const auto& [k, n] : visited) ASSERT_EQ(n, 1) << k.Text().view();
  EXPECT_EQ(flows.Size(), live.size());
}

}  // namespace
}  // namespace fathom::flows

namespace fathom::flows {
namespace {

// Growing past its small sizes, the table moves its entries to a table twice the size a
// few at a time: through the move every live key is found with its record, every
// deleted one is not, whatever was inserted, deleted or looked up meanwhile, and the move
// ends before the new table would have to grow.
TEST(SteppedTableTest, FindsEveryLiveKeyWhileItMovesItsEntries) {
  HugePageArena arena;
  SteppedTable<FlowKey4> table(&arena);
  std::mt19937_64 rng(42);
  absl::flat_hash_map<uint64_t, uintptr_t> truth;  // key's addresses word -> record value
  auto keyOf = [](uint64_t n) { return FlowKey4{n * 0x9E3779B97F4A7C15ull, static_cast<uint32_t>(n)}; };
  auto recordOf = [](uint64_t n) { return reinterpret_cast<TCPAccounting*>((n + 1) * 64); };
  uint64_t next = 0, movesSeen = 0;
  for (int round = 0; round < 400'000; ++round) {
    if (rng() % 4 != 0 || truth.empty()) {
      const uint64_t n = next++;
      table.Insert(WithHash(keyOf(n)), recordOf(n));
      truth[n] = reinterpret_cast<uintptr_t>(recordOf(n));
    } else {
      // Delete a random live key (one of the first of the map's order: arbitrary enough).
      auto it = truth.begin();
      std::advance(it, static_cast<long>(rng() % std::min<std::size_t>(truth.size(), 8)));
      table.Erase(keyOf(it->first));
      ASSERT_EQ(table.Find(WithHash(keyOf(it->first))), nullptr);
      truth.erase(it);
    }
    movesSeen += table.Moving();
    if (round % 997 == 0) {
      for (const auto& [n, rec] : truth) {
        ASSERT_EQ(reinterpret_cast<uintptr_t>(table.Find(WithHash(keyOf(n)))), rec) << n << " in round " << round;
      }
    }
    ASSERT_EQ(table.Size(), truth.size());
  }
  std::size_t walked = 0;
  table.ForEach([&](const TCPAccounting*) { ++walked; });
  EXPECT_EQ(walked, truth.size());
  EXPECT_GT(movesSeen, 1000u);  // the entries did move in steps, more than once
  EXPECT_GT(next, 200'000u);
}

// Churn at a steady number of flows (each new flow replaces the oldest): the erasures
// keep using up the table's slots, so it keeps rebuilding, but to a size that follows
// the live entries, not one that doubles with every rebuild.
TEST(SteppedTableTest, ChurnAtASteadySizeKeepsTheTableBounded) {
  HugePageArena arena;
  SteppedTable<FlowKey4> table(&arena);
  constexpr uint64_t kLive = 20'000, kChurn = 100 * kLive;
  auto keyOf = [](uint64_t n) { return FlowKey4{n * 0x9E3779B97F4A7C15ull, static_cast<uint32_t>(n)}; };
  auto recordOf = [](uint64_t n) { return reinterpret_cast<TCPAccounting*>((n + 1) * 64); };
  std::size_t warmPeak = 0, latePeak = 0, moves = 0;
  bool wasMoving = false;
  for (uint64_t n = 0; n < kLive + kChurn; ++n) {
    if (n >= kLive) table.Erase(keyOf(n - kLive));
    table.Insert(WithHash(keyOf(n)), recordOf(n));
    ASSERT_EQ(table.Size(), std::min(n + 1, kLive));
    moves += table.Moving() && !wasMoving;
    wasMoving = table.Moving();
    std::size_t& peak = n < 10 * kLive ? warmPeak : latePeak;
    peak = std::max(peak, arena.BytesInUse());
  }
  EXPECT_GT(moves, 10u);  // it did rebuild, over and over
  EXPECT_LE(latePeak, 2 * warmPeak) << "warm peak " << warmPeak << " bytes, late peak " << latePeak;
  for (uint64_t n = kChurn; n < kLive + kChurn; n += 97) ASSERT_EQ(table.Find(WithHash(keyOf(n))), recordOf(n));
}

}  // namespace
}  // namespace fathom::flows
