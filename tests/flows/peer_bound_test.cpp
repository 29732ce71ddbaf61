// The bound on peers, driven through the flow meter with segments built here: a full
// peer table takes no new peer for the rest of the interval, full histograms none ever
// again, and every sample either turns away is still in its flow's figures and is
// counted as refused.
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "flows/flow_meter.hpp"
#include "flows/peer_histograms.hpp"

namespace fathom::flows {
namespace {

using handover::Anomaly;

constexpr int64_t kT0 = 1'700'000'000 * kNanosPerSecond;
constexpr int64_t kMs = kNanosPerMilli;
const uint8_t kLocal[4] = {192, 0, 2, 10};

// The remote address 198.51.100.<n>.
std::array<uint8_t, 4> Remote(uint8_t n) { return {198, 51, 100, n}; }

TCPSummary Summary(bool out, uint8_t remote, uint16_t localPort, uint32_t seq, uint32_t ack, uint32_t payload,
                   uint32_t tsval, uint32_t tsecr) {
  TCPSummary t;
  const std::array<uint8_t, 4> r = Remote(remote);
  std::memcpy(t.SrcIP.data(), out ? kLocal : r.data(), 4);
  std::memcpy(t.DstIP.data(), out ? r.data() : kLocal, 4);
  t.SrcPort = out ? localPort : 443;
  t.DstPort = out ? 443 : localPort;
  t.Seq = seq;
  t.Ack = ack;
  t.HeadersLength = 52;
  t.IPLength = t.HeadersLength + payload;
  t.PayloadLength = payload;
  t.TSval = tsval;
  t.TSecr = tsecr;
  t.TS = true;
  t.ACK = true;
  return t;
}

class PeerBoundTest : public ::testing::Test {
 protected:
  static FlowMeterSettings Settings(std::size_t maxPeers) {
    FlowMeterSettings m;
    m.idleNanos = 60 * kNanosPerSecond;
    m.noDataNanos = 30 * kNanosPerSecond;
    m.maxFlows = 100;
    m.maxPeers = maxPeers;
    return m;
  }
  explicit PeerBoundTest(std::size_t maxPeers = 2) : meter_(Settings(maxPeers)) {
    locals_.Insert(AddressKey(kLocal));
    meter_.SetDirection(Direction(locals_, true));
  }
  void Measure(const TCPSummary& t) {
    now_ += kMs;
    Segment seg;
    meter_.Prepare(t, now_, now_, seg);
    meter_.Measure(seg);
  }
  // One RTT sample of 2 ms on the flow from local port `port` to 198.51.100.<remote>:
  // the flow's n-th data segment and its echo.
  void Sample(uint8_t remote, uint16_t port = 40000) {
    const uint32_t n = ++segments_[remote][port];
    Measure(Summary(true, remote, port, n * 10, 1, 10, n, 0));
    Measure(Summary(false, remote, port, 1, n * 10 + 10, 0, 900, n));
  }
  const TCPAccounting& Flow(uint8_t remote, uint16_t port = 40000) {
    const TCPAccounting* f = meter_.Flows().Get(FlowKey::V4(kLocal, port, Remote(remote).data(), 443));
    EXPECT_NE(f, nullptr);
    return *f;
  }
  static std::vector<std::string> Keys(const std::vector<PeerFigures>& peers) {
    std::vector<std::string> keys;
    for (const PeerFigures& p : peers) keys.push_back(p.key.Text() + " " + std::to_string(p.rtt.Count()) + "/" +
                                                      std::to_string(p.flows));
    return keys;
  }
  static std::vector<std::string> Keys(const std::vector<handover::PeerHistogram>& all) {
    std::vector<std::string> keys;
    for (const auto& h : all) keys.push_back(h.key.Text() + " " + std::to_string(h.Count()) + "/" +
                                             std::to_string(h.flows));
    return keys;
  }
  uint64_t Anomalies() const { return meter_.Anomalies()[Anomaly::PeerTableFull]; }

  AddressSet locals_;
  FlowMeter meter_;
  int64_t now_ = kT0;
  std::map<uint8_t, std::map<uint16_t, uint32_t>> segments_;
};

TEST_F(PeerBoundTest, AFullTableTakesNoNewPeerUntilTheNextIntervalAndTheFlowsStillCount) {
  Sample(1);
  Sample(2);
  Sample(3);         // a third peer: refused
  Sample(1, 40001);  // a new flow of a peer the table holds: taken
  Sample(3);         // the refused peer's flow again: refused again
  Sample(2);
  EXPECT_EQ(Keys(meter_.Peers().Peers()),
            (std::vector<std::string>{"192.0.2.10-198.51.100.1 2/2", "192.0.2.10-198.51.100.2 2/1"}));
  EXPECT_EQ(meter_.Peers().Refused(), 2u);
  EXPECT_EQ(Anomalies(), 2u);
  // The refused peer's flow measured both its samples all the same.
  EXPECT_EQ(Flow(3).Sampled, 2u);
  EXPECT_EQ(Flow(3).SRTT(), uint64_t(kMs));
  EXPECT_EQ(meter_.GetCoverage().samples, 6u);

  // A new interval has room again, in the order the peers come.
  (void)meter_.Peers().Take();
  Sample(3);
  Sample(4);
  Sample(1);  // now the one beyond the bound
  EXPECT_EQ(Keys(meter_.Peers().Peers()),
            (std::vector<std::string>{"192.0.2.10-198.51.100.3 1/1", "192.0.2.10-198.51.100.4 1/1"}));
  EXPECT_EQ(Anomalies(), 3u);
  EXPECT_EQ(Flow(1).Sampled, 2u);
}

class PeerHistogramBoundTest : public PeerBoundTest {
 protected:
  PeerHistogramBoundTest() : PeerBoundTest(3), histograms_(3) { meter_.Peers().Track(&histograms_); }
  PeerHistograms histograms_;
};

TEST_F(PeerHistogramBoundTest, FullHistogramsTakeNoNewPeerEverAgainWhileTheIntervalsDo) {
  Sample(1);
  Sample(2);
  (void)meter_.Peers().Take();
  Sample(3);  // the histograms' third and last
  Sample(4);  // in the interval's figures, not in the histograms
  Sample(4);
  Sample(1);  // a held peer goes on counting in both
  EXPECT_EQ(Keys(meter_.Peers().Peers()),
            (std::vector<std::string>{"192.0.2.10-198.51.100.3 1/1", "192.0.2.10-198.51.100.4 2/1",
                                      "192.0.2.10-198.51.100.1 1/1"}));
  EXPECT_EQ(meter_.Peers().Refused(), 2u);
  EXPECT_EQ(Anomalies(), 2u);
  // The histograms' flows are the interval's, set as it is taken; the refused peer has none.
  (void)meter_.Peers().Take();
  EXPECT_EQ(Keys(histograms_.All()),
            (std::vector<std::string>{"192.0.2.10-198.51.100.1 2/1", "192.0.2.10-198.51.100.2 1/0",
                                      "192.0.2.10-198.51.100.3 1/1"}));
  // Still full in the next interval: the peer never gets a histogram.
  Sample(4);
  Sample(5);
  (void)meter_.Peers().Peers();
  EXPECT_EQ(histograms_.All().size(), 3u);
  EXPECT_EQ(Anomalies(), 4u);
  EXPECT_EQ(meter_.Peers().Peers().size(), 2u);
}

// The bound is a count of peers, however many flows or samples they bring: a thousand
// distinct remote addresses leave the table and the histograms at their bound, and every
// sample past it is counted once.
TEST(PeerTableBoundTest, ManyPeersLeaveTheTableAtItsBound) {
  PeerHistograms histograms(8);
  FlowMap flows;
  PeerTable table(0, 8);
  handover::AnomalyCounts anomalies;
  table.CountRefusedIn(&anomalies);
  table.Track(&histograms);
  constexpr int kPeers = 1000;
  for (int i = 0; i < kPeers; ++i) {
    const uint8_t remote[4] = {10, 9, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    TCPAccounting* f = flows.Add(FlowKey::V4(kLocal, 40000, remote, 443), 0);
    ASSERT_NE(f, nullptr);
    table.Add(*f, 1'000'000);
    table.Add(*f, 2'000'000);
  }
  EXPECT_EQ(table.Peers().size(), 8u);
  EXPECT_EQ(histograms.All().size(), 8u);
  EXPECT_EQ(table.Refused(), uint64_t{2 * (kPeers - 8)});
  EXPECT_EQ(anomalies[Anomaly::PeerTableFull], uint64_t{2 * (kPeers - 8)});
  uint64_t held = 0;
  for (const auto& h : histograms.All()) held += h.Count();
  EXPECT_EQ(held, 16u);
}

}  // namespace
}  // namespace fathom::flows
