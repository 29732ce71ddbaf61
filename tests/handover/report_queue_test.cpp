#include "handover/report_queue.hpp"

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace fathom::handover {
namespace {

using namespace std::chrono_literals;

Snapshot Of(std::size_t flows) {
  Snapshot s;
  s.flows = flows;
  return s;
}

// A live capture never waits: a snapshot the reporter has not taken yet is replaced
// by the newer one and counted; expired flows beyond the bound are dropped and counted.
PeerFigures Peer(uint8_t remote, std::vector<uint64_t> samples) {
  PeerFigures p{{}, PeerKey{IPAddress::V4({10, 0, 0, 1}), IPAddress::V4({10, 0, 0, remote})}, 1, {}};
  for (uint64_t v : samples) p.rtt.Add(v);
  p.kept = samples;
  return p;
}

TEST(ReportQueueTest, KeepLatestNeverWaits) {
  ReportQueue q(ReportQueue::FullPolicy::KeepLatest);
  Snapshot a = Of(1), b = Of(2);
  a.peers.push_back(Peer(2, {1'000'000, 2'000'000}));
  b.peers.push_back(Peer(2, {3'000'000}));
  b.peers.push_back(Peer(3, {5'000'000}));
  a.keep = b.keep = 2;
  q.PushSnapshot(a);
  // Expired after the first snapshot carried them: one measured, one never.
  std::vector<ExpiredFlow> carried = {{{FlowKey{}, 1000, 0, 1000, 1}, false}, {{FlowKey{}, 0, 0, 0, 0}, false}};
  q.PushExpired(carried);
  q.PushSnapshot(b);
  std::vector<ExpiredFlow> many(ReportQueue::kMaxWaitingExpired), more(5);
  q.PushExpired(many);
  q.PushExpired(more);
  EXPECT_TRUE(many.empty());
  EXPECT_TRUE(more.empty());
  EXPECT_EQ(q.DroppedSnapshots(), 1u);
  EXPECT_EQ(q.DroppedExpired(), 5u);

  ReportQueue::Item item;
  ASSERT_TRUE(q.Pop(item));
  ASSERT_TRUE(item.snapshot);
  EXPECT_EQ(item.snapshot->flows, 2u);
  // The dropped snapshot's samples count in the newer one: none is lost.
  const std::vector<PeerFigures>& peers = item.snapshot->peers;
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].key.Text(), "10.0.0.1-10.0.0.2");
  EXPECT_EQ(peers[0].rtt.Count(), 3u);
  EXPECT_EQ(peers[0].flows, 2u);
  EXPECT_EQ(peers[0].rtt.Min(), 1'000'000u);
  EXPECT_EQ(peers[0].rtt.Max(), 3'000'000u);
  ASSERT_EQ(peers[0].kept.size(), 2u);  // the bound holds after a merge
  for (uint64_t v : peers[0].kept) EXPECT_TRUE(v == 1'000'000 || v == 2'000'000 || v == 3'000'000) << v;
  EXPECT_NE(peers[0].kept[0], peers[0].kept[1]);
  EXPECT_EQ(peers[1].rtt.Count(), 1u);
  // The first snapshot was dropped: the measured flow it carried goes out with the next
  // one; the flow without samples has nothing to report.
  ASSERT_GE(item.expired.size(), 1u);
  ASSERT_EQ(item.expired[0].size(), 2u);
  EXPECT_TRUE(item.expired[0][0].unreported);
  EXPECT_FALSE(item.expired[0][1].unreported);
  std::size_t expired = 0;
  item.ForEachExpired([&](const ExpiredFlow&) { ++expired; });
  EXPECT_EQ(expired, 2 + ReportQueue::kMaxWaitingExpired);
  q.Close();
  EXPECT_FALSE(q.Pop(item));
}

// A capture file waits for the reporter instead: nothing is lost, and the producer goes
// on once the consumer has taken the waiting snapshot. Close wakes a waiting producer.
TEST(ReportQueueTest, WaitPolicyHoldsTheProducerUntilTheConsumerTakes) {
  ReportQueue q(ReportQueue::FullPolicy::Wait);
  Snapshot first = Of(1);
  q.PushSnapshot(first);
  auto second = std::async(std::launch::async, [&] {
    Snapshot s = Of(2);
    q.PushSnapshot(s);
  });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  ReportQueue::Item item;
  ASSERT_TRUE(q.Pop(item));
  EXPECT_EQ(item.snapshot->flows, 1u);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(q.Pop(item));
  EXPECT_EQ(item.snapshot->flows, 2u);
  EXPECT_EQ(q.DroppedSnapshots(), 0u);

  Snapshot third = Of(3), fourth = Of(4);
  q.PushSnapshot(third);
  auto blocked = std::async(std::launch::async, [&] { q.PushSnapshot(fourth); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  q.Close();
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(q.Pop(item));  // what waited before the close is still taken
  EXPECT_EQ(item.snapshot->flows, 3u);
  EXPECT_FALSE(q.Pop(item));
}

// Expired flows pushed before a snapshot come with it; a recycled buffer comes back to
// the producer with its room.
TEST(ReportQueueTest, ExpiredComeWithTheSnapshotAndBuffersAreRecycled) {
  ReportQueue q;
  std::vector<ExpiredFlow> expired(3);
  q.PushExpired(expired);
  Snapshot s = Of(7);
  s.measured.resize(1000);
  q.PushSnapshot(s);
  ReportQueue::Item item;
  ASSERT_TRUE(q.Pop(item));
  ASSERT_EQ(item.expired.size(), 1u);  // one batch
  EXPECT_EQ(item.expired[0].size(), 3u);
  ASSERT_TRUE(item.snapshot);
  EXPECT_EQ(item.snapshot->measured.size(), 1000u);
  q.Recycle(std::move(*item.snapshot));
  Snapshot next = Of(8);
  q.PushSnapshot(next);
  EXPECT_TRUE(next.measured.empty());
  EXPECT_GE(next.measured.capacity(), 1000u);
}

// An instance's workers each push their part of a tick: the reporter gets one snapshot
// once every part is in, their flows one after the other, their peers merged by key. A
// live worker that ticks again before the others replaces its part, its samples kept.
TEST(ReportQueueTest, ATickOfSeveralProducersComesAsOneSnapshot) {
  ReportQueue q(ReportQueue::FullPolicy::KeepLatest);
  q.SetProducers(3);
  auto part = [](std::size_t flows, std::vector<PeerFigures> peers, double heap) {
    Snapshot s = Of(flows);
    s.measured.resize(flows);
    s.peers = std::move(peers);
    s.heapShare = heap;
    s.forcedFlush = heap >= 0.1;
    return s;
  };
  Snapshot a = part(2, {Peer(2, {1'000'000})}, 0.01), b = part(3, {Peer(2, {2'000'000}), Peer(3, {4'000'000})}, 0.2),
           again = part(4, {Peer(3, {8'000'000})}, 0.02), c = part(1, {}, 0.05);
  q.PushSnapshot(a, 0);
  q.PushSnapshot(b, 2);
  ReportQueue::Item item;
  auto popped = std::async(std::launch::async, [&] { return q.Pop(item); });
  EXPECT_EQ(popped.wait_for(100ms), std::future_status::timeout) << "a tick handed over without all its parts";
  q.PushSnapshot(again, 0);  // producer 0 ticks again before producer 1 ticked once
  EXPECT_EQ(q.DroppedSnapshots(), 1u);
  q.PushSnapshot(c, 1);
  ASSERT_EQ(popped.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(popped.get());
  ASSERT_TRUE(item.snapshot);
  const Snapshot& tick = *item.snapshot;
  EXPECT_EQ(tick.flows, 4u + 1 + 3);
  EXPECT_EQ(tick.measured.size(), 4u + 1 + 3);
  EXPECT_DOUBLE_EQ(tick.heapShare, 0.2);
  EXPECT_TRUE(tick.forcedFlush);
  std::map<std::string, std::pair<uint64_t, uint64_t>> peers;  // samples, flows
  for (const PeerFigures& p : tick.peers) {
    EXPECT_FALSE(peers.contains(p.key.Text())) << "a peer twice: " << p.key.Text();
    peers[p.key.Text()] = {p.rtt.Count(), p.flows};
  }
  // Peer .2: a's sample (kept though `again` replaced it) and b's; peer .3: b's and again's.
  EXPECT_EQ(peers, (std::map<std::string, std::pair<uint64_t, uint64_t>>{{"10.0.0.1-10.0.0.2", {2, 2}},
                                                                          {"10.0.0.1-10.0.0.3", {2, 2}}}));
  q.Close();
  EXPECT_FALSE(q.Pop(item));
}

// A capture file's producer that reaches its next tick before the others finished the
// last one waits for them rather than replace its part.
TEST(ReportQueueTest, AFileProducerWaitsForTheOthersPartsOfTheTick) {
  ReportQueue q(ReportQueue::FullPolicy::Wait);
  q.SetProducers(2);
  Snapshot first = Of(1), next = Of(10), other = Of(2);
  q.PushSnapshot(first, 0);
  auto blocked = std::async(std::launch::async, [&] { q.PushSnapshot(next, 0); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  q.PushSnapshot(other, 1);
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  ReportQueue::Item item;
  ASSERT_TRUE(q.Pop(item));
  EXPECT_EQ(item.snapshot->flows, 3u);
  EXPECT_EQ(q.DroppedSnapshots(), 0u);
}

}  // namespace
}  // namespace fathom::handover
