// The flow meter driven with segments built here, no capture: the samples it takes, the
// coverage it counts for each road a segment can take, the table's bound and expiry.
#include "flows/flow_meter.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"

namespace fathom::flows {
namespace {

constexpr int64_t kT0 = 1'700'000'000 * kNanosPerSecond;
constexpr int64_t kMs = kNanosPerMilli;
const uint8_t kLocal[4] = {192, 0, 2, 10};
const uint8_t kPeer[4] = {198, 51, 100, 7};

// One segment of the flow 192.0.2.10:40000 <-> 198.51.100.7:443, from the local side
// (out) or the peer (in).
struct Seg {
  bool out;
  int64_t at;  // capture time after kT0
  uint32_t seq, ack;
  uint32_t payload;
  uint32_t tsval, tsecr;
  bool timestamped = true;
  bool syn = false, fin = false;
};

Seg Out(int64_t at, uint32_t seq, uint32_t payload, uint32_t tsval) { return {true, at, seq, 1, payload, tsval, 0}; }
Seg In(int64_t at, uint32_t ack, uint32_t tsecr) { return {false, at, 1, ack, 0, 0, tsecr}; }

TCPSummary Summary(const Seg& s) {
  TCPSummary t;
  std::memcpy(t.SrcIP.data(), s.out ? kLocal : kPeer, 4);
  std::memcpy(t.DstIP.data(), s.out ? kPeer : kLocal, 4);
  t.SrcPort = s.out ? 40000 : 443;
  t.DstPort = s.out ? 443 : 40000;
  t.Seq = s.seq;
  t.Ack = s.ack;
  t.HeadersLength = 52;  // IPv4 20, TCP 32 with the aligned timestamp option
  t.IPLength = t.HeadersLength + s.payload;
  t.PayloadLength = s.payload;
  t.TSval = s.tsval;
  t.TSecr = s.tsecr;
  t.TS = s.timestamped;
  t.ACK = true;
  t.SYN = s.syn;
  t.FIN = s.fin;
  return t;
}

FlowMeterSettings Settings(std::size_t maxFlows = 100) {
  FlowMeterSettings m;
  m.idleNanos = 60 * kNanosPerSecond;
  m.noDataNanos = 30 * kNanosPerSecond;
  m.maxFlows = maxFlows;
  return m;
}

class FlowMeterTest : public ::testing::Test {
 protected:
  FlowMeterTest() : meter_(Settings()) { meter_.SetDirection(Direction(locals_, true)); }
  void Feed(FlowMeter& m, const std::vector<Seg>& segs) {
    for (const Seg& s : segs) {
      Segment seg;
      m.Prepare(Summary(s), kT0 + s.at, kT0 + s.at, seg);
      m.Measure(seg);
    }
  }
  const TCPAccounting* Flow() {
    return meter_.Flows().Get(FlowKey::V4(kLocal, 40000, kPeer, 443));
  }
  AddressSet locals_ = [] {
    AddressSet s;
    s.Insert(AddressKey(kLocal));
    return s;
  }();
  FlowMeter meter_;
};

// Each road a segment can take, and what the flow and the counters show after it.
TEST_F(FlowMeterTest, EachRoadOfASegmentIsCountedAndOnlyAnEchoOfTimedDataSamples) {
  struct Case {
    const char* name;
    std::vector<Seg> segs;
    uint64_t samples;
    uint64_t lastRTT;  // ns, of the last sample
    Coverage coverage;
  };
  const std::vector<Case> cases = {
      {"data then its echo", {Out(0, 1000, 100, 7), In(20 * kMs, 1100, 7)}, 1, 20 * kMs,
       {.segments = 2, .timed = 1, .matched = 1, .samples = 1}},
      {"two in flight, echoed in order", {Out(0, 1000, 100, 7), Out(1 * kMs, 1100, 100, 8), In(21 * kMs, 1100, 7),
                                          In(22 * kMs, 1200, 8)},
       2, 21 * kMs, {.segments = 4, .timed = 2, .matched = 2, .samples = 2}},
      {"the same echo twice", {Out(0, 1000, 100, 7), In(20 * kMs, 1100, 7), In(25 * kMs, 1100, 7)}, 1, 20 * kMs,
       {.segments = 3, .timed = 1, .matched = 1, .samples = 1, .unmatched = 1}},
      // The peer acknowledged up to 1200: data ending at 1100 is a needless retransmission.
      {"a retransmission of acknowledged data",
       {Out(0, 1000, 100, 7), Out(1 * kMs, 1100, 100, 8), In(21 * kMs, 1200, 8), Out(30 * kMs, 1000, 100, 9)}, 1,
       20 * kMs, {.segments = 4, .timed = 2, .matched = 1, .samples = 1, .retransmitted = 1}},
      {"an acknowledgement that echoes nothing timed", {In(0, 1100, 99)}, 0, 0, {.segments = 1, .unmatched = 1}},
      {"no timestamp option", {Seg{true, 0, 1000, 1, 100, 0, 0, false}, Seg{false, 20 * kMs, 1, 1100, 0, 0, 0, false}},
       1, 20 * kMs, {.segments = 2, .matched = 1, .samples = 1, .noTimestamp = 1}},
      {"an echo captured before its data", {Out(20 * kMs, 1000, 100, 7), In(0, 1100, 7)}, 0, 0,
       {.segments = 2, .timed = 1, .matched = 1}},
      {"a pure acknowledgement out", {Out(0, 1000, 0, 7)}, 0, 0, {.segments = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowMeter m(Settings());
    m.SetDirection(Direction(locals_, true));
    Feed(m, c.segs);
    const TCPAccounting* f = m.Flows().Get(FlowKey::V4(kLocal, 40000, kPeer, 443));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Sampled, c.samples);
    if (c.samples > 0) EXPECT_EQ(f->Last, c.lastRTT);
    EXPECT_EQ(m.GetCoverage(), c.coverage);
    EXPECT_EQ(m.Anomalies().Total(), 0u);
    EXPECT_EQ(m.Flows().Size(), 1u);  // both directions are one flow, keyed local side first
  }
}

TEST_F(FlowMeterTest, AFullTableRefusesNewFlowsAndCountsThem) {
  FlowMeter m(Settings(/*maxFlows=*/1));
  m.SetDirection(Direction(locals_, true));
  Feed(m, {Out(0, 1000, 100, 7)});
  Seg other = Out(kMs, 5000, 100, 9);
  TCPSummary t = Summary(other);
  t.SrcPort = 40001;
  Segment seg;
  m.Prepare(t, kT0 + other.at, kT0 + other.at, seg);
  m.Measure(seg);
  m.Measure(seg);
  EXPECT_EQ(m.Flows().Size(), 1u);
  EXPECT_EQ(m.GetCoverage().tableFull, 2u);
  EXPECT_EQ(m.Anomalies()[handover::Anomaly::TableFull], 2u);
  EXPECT_EQ(m.GetCoverage().segments, 3u);
}

// A flow past its deadline is over when its next segment comes, whether or not the wheel
// has got to it: its final figures are handed over and the segment starts a new flow.
TEST_F(FlowMeterTest, ASegmentAfterTheIdleTimeStartsANewFlowAndTheOldOneIsHandedOver) {
  Feed(meter_, {Out(0, 1000, 100, 7), In(20 * kMs, 1100, 7)});
  ASSERT_EQ(Flow()->Sampled, 1u);
  EXPECT_TRUE(meter_.TakeWheelStarted());
  EXPECT_FALSE(meter_.TakeWheelStarted());
  Feed(meter_, {Out(61 * kNanosPerSecond, 2000, 100, 70)});
  ASSERT_EQ(meter_.Expired().size(), 1u);
  const ExpiredFlow& gone = meter_.Expired().front();
  EXPECT_TRUE(gone.unreported);
  EXPECT_EQ(gone.figures.Sampled, 1u);
  EXPECT_EQ(gone.figures.Last, static_cast<uint64_t>(20 * kMs));
  ASSERT_NE(Flow(), nullptr);
  EXPECT_EQ(Flow()->Sampled, 0u);
  EXPECT_EQ(meter_.Wheel().Armed(), 1u);
}

// Every sample reaches the peer table and the hook, with the echo's capture time.
TEST_F(FlowMeterTest, SamplesGoToThePeerAndTheHook) {
  struct Seen {
    std::vector<std::pair<int64_t, uint64_t>> samples;
  } seen;
  meter_.SetSampleHook({[](void* c, const TCPAccounting&, int64_t at, uint64_t rtt) {
                          static_cast<Seen*>(c)->samples.emplace_back(at, rtt);
                        },
                        &seen});
  Feed(meter_, {Out(0, 1000, 100, 7), In(20 * kMs, 1100, 7), Out(30 * kMs, 1100, 10, 8), In(30 * kMs + 500, 1110, 8)});
  ASSERT_EQ(seen.samples.size(), 2u);
  EXPECT_EQ(seen.samples[0], std::make_pair(kT0 + 20 * kMs, uint64_t(20 * kMs)));
  EXPECT_EQ(seen.samples[1].second, 500u);  // as measured; the peer's sketch floors it at 1 us
  const auto& peers = meter_.Peers().Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].rtt.Count(), 2u);
  EXPECT_EQ(peers[0].rtt.Min(), 1000u);
  EXPECT_EQ(peers[0].key.Text(), "192.0.2.10-198.51.100.7");
}

}  // namespace
}  // namespace fathom::flows
