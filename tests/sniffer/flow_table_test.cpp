#include "sniffer/flow_table.hpp"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace fathom::sniffer {
namespace {

constexpr int64_t kSec = kNanosPerSecond;

FlowKey KeyN(uint16_t n) { return FlowKey{{10, 0, 0, 1}, n, {192, 0, 2, 7}, 443}; }

TCPAccountingPtr NewFor(const FlowKey& k, FlowMap& flows) {
  return NewTCPAccounting(k.LocalIP, k.RemoteIP, k.LocalPort, k.RemotePort, flows);
}

using testing::Eventually;

// A table whose timers only run when the test says so, on a clock the test moves.
struct ManualTable {
  ManualClock clock{1'700'000'123 * kSec + 456, 0};
  FlowMap flows{clock, TimerService::Options{.startThread = false}};
  void Advance(int64_t ns) {
    clock.Advance(ns);
    flows.Timers().RunDue();
  }
  std::vector<FlowKey> Announced() {
    std::vector<FlowKey> keys;
    while (auto k = flows.Expire().TryPop()) keys.push_back(*k);
    return keys;
  }
};

TEST(TCPAccountingTest, NewRecordStartsEmpty) {
  ManualTable t;
  auto r = NewTCPAccounting({10, 0, 0, 1}, {192, 0, 2, 7}, 5000, 443, t.flows);
  EXPECT_EQ(r->Src, (IPv4Address{10, 0, 0, 1}));
  EXPECT_EQ(r->Dst, (IPv4Address{192, 0, 2, 7}));
  EXPECT_EQ(r->Sport, 5000);
  EXPECT_EQ(r->Dport, 443);
  {
    WriteLock lock(r->Mutex());
    EXPECT_EQ(r->Min, UINT64_MAX);
    EXPECT_EQ(r->SRTT + r->Jitter + r->Max + r->Last + r->Sampled, 0u);
    EXPECT_TRUE(r->Seen.empty());
    EXPECT_TRUE(r->Timed.empty());
    EXPECT_FALSE(r->Done);
    EXPECT_EQ(r->LastFlush, 1'700'000'123);
    EXPECT_FALSE(r->ExpirationPending());
  }
  EXPECT_EQ(t.flows.Size(), 0u);
}

TEST(TCPAccountingTest, ExpiryMarksDoneAndAnnouncesOncePerFiring) {
  ManualTable t;
  auto k = KeyN(1);
  auto r = NewFor(k, t.flows);
  r->Lock();
  r->SetExpiration(5 * kSec, k);
  r->SetExpiration(5 * kSec, k);  // replaces the pending timer: still one announcement
  r->Unlock();
  t.Advance(4 * kSec);
  EXPECT_TRUE(t.Announced().empty());
  t.Advance(1 * kSec);
  EXPECT_EQ(t.Announced(), std::vector<FlowKey>{k});
  r->Lock();
  EXPECT_TRUE(r->Done);
  r->ResetExpiration(3 * kSec);  // the fired timer's own reset arms it again
  r->Unlock();
  t.Advance(10 * kSec);
  EXPECT_EQ(t.Announced(), std::vector<FlowKey>{k});
  t.Advance(100 * kSec);
  EXPECT_TRUE(t.Announced().empty());
}

TEST(TCPAccountingTest, RestartPostponesExpiry) {
  ManualTable t;
  auto k = KeyN(2);
  auto r = NewFor(k, t.flows);
  r->Lock();
  r->SetExpiration(5 * kSec, k);  // a close timer ...
  r->Unlock();
  t.Advance(4 * kSec);
  r->Lock();
  r->ResetExpiration(300 * kSec);  // ... restarted by the next segment with the idle time
  r->Unlock();
  t.Advance(299 * kSec);
  EXPECT_TRUE(t.Announced().empty());
  t.Advance(1 * kSec);
  EXPECT_EQ(t.Announced(), std::vector<FlowKey>{k});
}

TEST(TCPAccountingTest, FlushDropsBookKeepingOnly) {
  ManualTable t;
  auto r = NewFor(KeyN(3), t.flows);
  WriteLock lock(r->Mutex());
  r->SRTT = 5000, r->Jitter = 1000, r->Max = 6000, r->Min = 4000, r->Last = 6000, r->Sampled = 2;
  for (uint32_t i = 0; i < 1000; ++i) {
    r->Seen.insert(i);
    r->Timed[TCPKey{i, i + 1}] = i;
  }
  t.clock.Advance(601 * kSec);
  r->Flush();
  EXPECT_TRUE(r->Seen.empty());
  EXPECT_TRUE(r->Timed.empty());
  EXPECT_EQ(r->Timed.capacity(), 0u);
  EXPECT_EQ(r->LastFlush, 1'700'000'123 + 601);
  EXPECT_EQ(r->SRTT, 5000u);
  EXPECT_EQ(r->Jitter, 1000u);
  EXPECT_EQ(r->Max, 6000u);
  EXPECT_EQ(r->Min, 4000u);
  EXPECT_EQ(r->Last, 6000u);
  EXPECT_EQ(r->Sampled, 2u);
}

TEST(FlowMapTest, AddGetDelete) {
  ManualTable t;
  auto k = KeyN(4);
  EXPECT_EQ(t.flows.Get(k), nullptr);
  t.flows.Delete(k);  // absent: nothing happens
  auto first = NewFor(k, t.flows), second = NewFor(k, t.flows);
  t.flows.Add(k, first);
  EXPECT_EQ(t.flows.Get(k), first);
  t.flows.Add(k, second);
  EXPECT_EQ(t.flows.Get(k), second);
  EXPECT_EQ(t.flows.Size(), 1u);
  t.flows.Delete(k);
  EXPECT_EQ(t.flows.Get(k), nullptr);
  EXPECT_EQ(t.flows.Size(), 0u);
}

TEST(FlowMapTest, DeletedRecordWithPendingTimerLivesUntilItFires) {
  ManualTable t;
  auto k = KeyN(5);
  std::weak_ptr<TCPAccounting> weak;
  {
    auto r = NewFor(k, t.flows);
    weak = r;
    t.flows.Add(k, r);
    r->Lock();
    r->SetExpiration(10 * kSec, k);
    r->Unlock();
  }
  t.flows.Delete(k);
  EXPECT_FALSE(weak.expired());  // its armed timer holds it
  t.Advance(10 * kSec);
  EXPECT_EQ(t.Announced(), std::vector<FlowKey>{k});
  EXPECT_TRUE(weak.expired());
}

// With 10 keys waiting, the eleventh expiry waits for room; taking one key lets it
// through. Destroying the table while an expiry waits does not hang.
TEST(FlowMapTest, EleventhExpiryWaitsForTheReporter) {
  auto flows = std::make_unique<FlowMap>();  // real clock and timer thread
  std::vector<TCPAccountingPtr> records;
  for (uint16_t i = 0; i < 12; ++i) {
    auto r = NewFor(KeyN(i), *flows);
    flows->Add(KeyN(i), r);
    r->Lock();
    r->SetExpiration(i < 11 ? 1'000'000 : 3'600 * kSec, KeyN(i));
    r->Unlock();
    records.push_back(r);
  }
  auto& q = flows->Expire();
  ASSERT_TRUE(Eventually([&] { return q.Size() == 10 && q.WaitingPushers() == 1; }));
  EXPECT_TRUE(q.TryPop());
  ASSERT_TRUE(Eventually([&] { return q.Size() == 10 && q.WaitingPushers() == 0; }));
  EXPECT_EQ(q.BlockedPushes(), 1u);

  // Fill up again with a record whose timer fires now; it waits, then the table dies.
  records[11]->Lock();
  records[11]->ResetExpiration(0);
  records[11]->Unlock();
  ASSERT_TRUE(Eventually([&] { return q.WaitingPushers() == 1; }));
  auto destroyed = std::async(std::launch::async, [&] { flows.reset(); });
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(FlowMapTest, KeyIterationOnEmptyTableEndsAtOnce) {
  ManualTable t;
  auto it = t.flows.FlowMapKeyIterator();
  EXPECT_FALSE(it.Next());
}

// The summary walks keys and calls Get for each while the reporter may be waiting
// for, or holding, the write lock and deleting flows. The walk must finish; keys
// deleted meanwhile yield no record.
TEST(FlowMapTest, KeyIterationFinishesBesideAWriter) {
  ManualTable t;
  constexpr uint16_t kFlows = 2000;
  for (uint16_t i = 0; i < kFlows; ++i) t.flows.Add(KeyN(i), NewFor(KeyN(i), t.flows));
  auto it = t.flows.FlowMapKeyIterator();
  ASSERT_TRUE(it.Next());

  t.flows.Lock();  // a writer holds the table ...
  auto writer = std::async(std::launch::async, [&] {
    for (uint16_t i = 0; i < kFlows; i += 2) t.flows.Delete(KeyN(i));  // ... and more writers wait
  });
  auto receiver = std::async(std::launch::async, [&] {
    int found = 0, gone = 0;
    while (auto k = it.Next()) (t.flows.Get(*k) ? found : gone)++;
    return std::pair{found, gone};
  });
  t.flows.Unlock();
  ASSERT_EQ(receiver.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [found, gone] = receiver.get();
  EXPECT_EQ(found + gone, kFlows - 1);
  EXPECT_EQ(t.flows.Size(), kFlows / 2);
}

}  // namespace
}  // namespace fathom::sniffer
