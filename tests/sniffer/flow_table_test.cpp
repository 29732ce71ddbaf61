#include "sniffer/flow_table.hpp"

#include <algorithm>
#include <random>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <vector>

#include <gtest/gtest.h>

namespace fathom::sniffer {
namespace {

constexpr int64_t kNow = 1'700'000'123;  // the sniffer's clock, whole seconds

FlowKey KeyN(uint32_t n) {
  return FlowKey{{10, 0, static_cast<uint8_t>(n >> 16), 1}, static_cast<uint16_t>(n), {192, 0, 2, 7}, 443};
}

TEST(TCPAccountingTest, NewRecordStartsEmpty) {
  FlowMap flows;
  TCPAccounting* r = flows.Add(FlowKey{{10, 0, 0, 1}, 5000, {192, 0, 2, 7}, 443}, kNow);
  EXPECT_EQ(r->Src, (IPv4Address{10, 0, 0, 1}));
  EXPECT_EQ(r->Dst, (IPv4Address{192, 0, 2, 7}));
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

TEST(FlowMapTest, AddGetDelete) {
  FlowMap flows;
  const FlowKey k = KeyN(4);
  EXPECT_EQ(flows.Get(k), nullptr);
  TCPAccounting* r = flows.Add(k, kNow);
  EXPECT_EQ(flows.Get(k), r);
  EXPECT_EQ(flows.Get(WithHash(k)), r);
  EXPECT_EQ(r->Key(), k);
  const uint64_t epoch = flows.Epoch();
  flows.Delete(r);
  EXPECT_EQ(flows.Get(k), nullptr);
  EXPECT_EQ(flows.Size(), 0u);
  EXPECT_NE(flows.Epoch(), epoch);  // pointers looked up before are stale
}

// A walk in steps, with flows created and deleted between the steps, as a snapshot
// taken between frames sees the table: every flow live throughout is visited once, a
// flow deleted before the walk reached it is not, a new one at most once.
TEST(FlowMapTest, WalkInStepsSurvivesChangesBetweenSteps) {
  FlowMap flows;
  std::mt19937 rng(5);
  std::vector<TCPAccounting*> live;
  uint32_t next = 0;
  for (; next < 20000; ++next) live.push_back(flows.Add(KeyN(next), kNow));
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
        live.push_back(flows.Add(KeyN(next++), kNow));
      }
    }
  }
  for (const FlowKey& k : untouched) ASSERT_EQ(visited[k], 1) << k.Text().view();
  for (const FlowKey& k : deleted) ASSERT_FALSE(visited.contains(k)) << k.Text().view();
  for (const auto& [k, n] : visited) ASSERT_EQ(n, 1) << k.Text().view();
  EXPECT_EQ(flows.Size(), live.size());
}

}  // namespace
}  // namespace fathom::sniffer
