// Measured RTTs against known ones: the project's recorded sample of real Linux
// traffic, and synthetic captures whose generator knows every flow's RTT and how many
// acknowledgements can be matched.
#include <pcap/pcap.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pcapgen/conversation.hpp"
#include "capture/sniffer.hpp"
#include "support/temp_dir.hpp"

namespace fathom::capture {

using namespace flows;
using namespace handover;
namespace {

// Within 2%, or 20 µs for sub-millisecond RTTs.
double Tolerance(double rttNs) { return std::max(rttNs * 0.02, 20'000.0); }

std::unique_ptr<FathomSniffer> ReadFile(const std::string& path, const std::vector<IPAddress>& local) {
  config::InitConfig init;
  init.IdleTTL = 300;
  config::Config inst;
  inst.Interface = "file";
  inst.Pcap = path;
  auto s = std::make_unique<FathomSniffer>(init, inst, "tcp");
  for (const auto& ip : local) s->AddHostIP(ip);
  EXPECT_FALSE(s->OpenOffline());
  s->SniffOffline();
  return s;
}

// Recorded by scripts/record-sample: a client at 10.77.0.1 (fd77::1 in the IPv6
// recording) sends requests over three connections to a server at 10.77.0.2:8080
// (fd77::2) that answers each 20 ms after it arrives.
TEST(AccuracyTest, RecordedSamplesMeasureTheServerDelay) {
  for (const auto& recording : {std::pair{"sample.pcap", IPAddress::V4({10, 77, 0, 1})},
                                std::pair{"sample6.pcap", *IPAddress::Parse("fd77::1")}}) {
    const std::string file = recording.first;
    const IPAddress client = recording.second;
    SCOPED_TRACE(file);
    auto s = ReadFile(std::string(FATHOM_SOURCE_DIR) + "/examples/" + file, {client});
    constexpr double kDelayNs = 20 * kNanosPerMilli;
    int flows = 0;
    s->Flows().ForEach([&](const TCPAccounting& flow) {
      SCOPED_TRACE(flow.Key().Text().view());
      EXPECT_EQ(flow.LocalAddress(), client);
      EXPECT_EQ(flow.Dport, 8080);
      EXPECT_EQ(flow.Sampled, 100u);  // one sample per request
      EXPECT_NEAR(static_cast<double>(flow.SRTT()), kDelayNs, kDelayNs * 0.02);
      ++flows;
    });
    EXPECT_EQ(flows, 3);
  }
}

// Per-peer quantiles against the exact ones: three peers whose RTTs are drawn per
// exchange from known distributions (a lognormal, two clusters, a narrow lognormal),
// with delayed and duplicate acknowledgements and losses mixed in. Every peer's sample
// count is exact and its p50, p90 and p99 are within 1% of the exact nearest-rank
// values of the samples the generator knows were taken.
TEST(AccuracyTest, PeerQuantilesAreWithinOnePercentOfTheExactOnes) {
  testing::TempDir dir;
  pcapgen::GenOptions o;
  o.flows = 24;
  o.packets = 200'000;
  o.flowPackets = 100'000;  // no connection closes: each peer keeps its eight
  o.localNet = *pcapgen::ParseIpv4Network("10.1.2.3/32");
  o.remoteNet = *pcapgen::ParseIpv4Network("198.18.0.0/24");
  o.remoteHosts = 3;
  for (const char* d : {"lognormal:10000,0.5", "bimodal:2000,40000,0.3", "lognormal:50000,0.2"}) {
    o.rttDists.push_back(pcapgen::ParseRttDist(d).Value());
  }
  o.bulkRatio = 0.25;
  o.delayedAck = 0.3;
  o.loss = 0.01;
  o.dupAck = 0.1;
  o.keepSamples = true;
  auto gen = pcapgen::GenerateCapture(o, dir.File("gen.pcap"));
  ASSERT_FALSE(gen.error) << gen.error.Message();

  std::map<std::string, std::vector<uint64_t>> truth;
  for (const auto& t : gen.flows) {
    const FlowKey key = *FlowKey::Parse(t.key);
    auto& samples = truth[PeerKey{key.Local(), key.Remote()}.Text()];
    for (int64_t ns : t.samplesNs) samples.push_back(static_cast<uint64_t>(ns));
  }
  auto s = ReadFile(dir.File("gen.pcap"), {IPAddress::V4({10, 1, 2, 3})});
  ASSERT_EQ(s->Peers().size(), 3u);
  for (const PeerFigures& p : s->Peers()) {
    SCOPED_TRACE(p.key.Text());
    std::vector<uint64_t>& exact = truth[p.key.Text()];
    ASSERT_GT(exact.size(), 1000u) << "too few samples for the test to mean much";
    EXPECT_EQ(p.rtt.Count(), exact.size());
    EXPECT_EQ(p.flows, 8u);
    std::sort(exact.begin(), exact.end());
    EXPECT_EQ(p.rtt.Min(), exact.front());
    EXPECT_EQ(p.rtt.Max(), exact.back());
    for (uint64_t percent : {50, 90, 99}) {
      const uint64_t rank = std::max<uint64_t>(1, (exact.size() * percent + 99) / 100);
      const double want = static_cast<double>(exact[rank - 1]);
      EXPECT_NEAR(p.rtt.Quantile(percent, 100), want, want * 0.01) << "p" << percent;
    }
  }
}

// Frames behind an 802.1Q tag pass the capture filter the sniffer builds, through
// libpcap's compiled program and through the file loop's own evaluation of it alike:
// every flow, tagged or not, takes exactly the samples the generator counted.
TEST(AccuracyTest, TaggedAndIPv6FlowsPassTheFilterLikeTheirTwins) {
  testing::TempDir dir;
  pcapgen::GenOptions o;
  o.flows = 40;
  o.packets = 20'000;
  o.vlanRatio = 0.5;
  o.rttMinUs = 2'000;
  o.rttMaxUs = 20'000;
  o.remoteNet = *pcapgen::ParseIpv4Network("198.18.0.0/29");
  o.remoteHosts = 4;
  // The same connections twice: all over IPv4, and half of them over IPv6 (the family
  // is drawn apart from everything else, so each connection's frames are otherwise the
  // same, tags included).
  auto v4 = pcapgen::GenerateCapture(o, dir.File("tagged4.pcap"));
  ASSERT_FALSE(v4.error) << v4.error.Message();
  o.ipv6Ratio = 0.5;
  auto mixed = pcapgen::GenerateCapture(o, dir.File("tagged.pcap"));
  ASSERT_FALSE(mixed.error) << mixed.error.Message();
  ASSERT_EQ(mixed.flows.size(), v4.flows.size());

  // The capture does hold tagged frames, over both families.
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(dir.File("tagged.pcap").c_str(), errbuf);
  ASSERT_NE(p, nullptr) << errbuf;
  bpf_program vlanV4{}, vlanV6{};
  ASSERT_EQ(pcap_compile(p, &vlanV4, "vlan and ip", 1, PCAP_NETMASK_UNKNOWN), 0);
  ASSERT_EQ(pcap_compile(p, &vlanV6, "vlan and ip6", 1, PCAP_NETMASK_UNKNOWN), 0);
  pcap_pkthdr* h = nullptr;
  const u_char* d = nullptr;
  uint64_t taggedV4 = 0, taggedV6 = 0;
  while (pcap_next_ex(p, &h, &d) == 1) {
    taggedV4 += pcap_offline_filter(&vlanV4, h, d) != 0;
    taggedV6 += pcap_offline_filter(&vlanV6, h, d) != 0;
  }
  pcap_freecode(&vlanV4);
  pcap_freecode(&vlanV6);
  pcap_close(p);
  EXPECT_GT(taggedV4, mixed.packets / 10);
  EXPECT_GT(taggedV6, mixed.packets / 10);

  std::vector<std::string> peers;
  for (uint8_t host = 1; host <= 4; ++host) {
    peers.push_back(fmt::format("198.18.0.{}", host));
    peers.push_back(IPAddress::V6(pcapgen::MappedPeerIPv6({198, 18, 0, host})).Text());
  }
  // "tcp": the file loop evaluates the filter itself; the other base: libpcap runs it.
  for (const char* base : {"tcp", "tcp and (ip or ip6)"}) {
    SCOPED_TRACE(base);
    auto read = [&](const std::string& file) {
      config::InitConfig init;
      init.IdleTTL = 300;
      config::Config inst;
      inst.Interface = "file";
      inst.Pcap = dir.File(file);
      inst.Ips = peers;
      auto s = std::make_unique<FathomSniffer>(init, inst, base);
      EXPECT_FALSE(s->SetUp());
      s->SniffOffline();
      return s;
    };
    auto twin = read("tagged4.pcap");
    auto s = read("tagged.pcap");
    EXPECT_EQ(s->Flows().Size(), mixed.flows.size());
    int v6 = 0;
    for (std::size_t i = 0; i < mixed.flows.size(); ++i) {
      const auto& t = mixed.flows[i];
      SCOPED_TRACE(t.key);
      const TCPAccounting* flow = s->Flows().Get(*FlowKey::Parse(t.key));
      const TCPAccounting* other = twin->Flows().Get(*FlowKey::Parse(v4.flows[i].key));
      ASSERT_TRUE(flow && other);
      v6 += flow->IsV6();
      EXPECT_EQ(flow->Sampled, t.expectedSamples);
      EXPECT_EQ(std::tuple(flow->Sampled, flow->SRTT(), flow->Jitter(), flow->Min, flow->Max, flow->Last),
                std::tuple(other->Sampled, other->SRTT(), other->Jitter(), other->Min, other->Max, other->Last));
    }
    EXPECT_GT(v6, 10);
  }
}

struct GenCase {
  const char* name;
  pcapgen::GenOptions opts;
};

void PrintTo(const GenCase& c, std::ostream* os) { *os << c.name; }

class GeneratedCaptureTest : public ::testing::TestWithParam<GenCase> {};

TEST_P(GeneratedCaptureTest, EveryFlowMatchesItsTruth) {
  testing::TempDir dir;
  const auto& c = GetParam();
  auto gen = pcapgen::GenerateCapture(c.opts, dir.File("gen.pcap"));
  ASSERT_FALSE(gen.error) << gen.error.Message();
  ASSERT_FALSE(gen.flows.empty());

  std::vector<IPAddress> local;
  for (const auto& t : gen.flows) local.push_back(FlowKey::Parse(t.key)->Local());
  auto s = ReadFile(dir.File("gen.pcap"), local);

  uint64_t samples = 0;
  for (const auto& t : gen.flows) {
    SCOPED_TRACE(t.key);
    const TCPAccounting* flow = s->Flows().Get(*FlowKey::Parse(t.key));
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->Sampled, t.expectedSamples);
    if (t.expectedSamples > 0) {
      EXPECT_NEAR(static_cast<double>(flow->SRTT()), static_cast<double>(t.rttNs), Tolerance(t.rttNs));
      EXPECT_LE(flow->Jitter(), static_cast<uint64_t>(Tolerance(t.rttNs)));
    }
    samples += flow->Sampled;
  }
  EXPECT_EQ(s->Flows().Size(), gen.flows.size());
  EXPECT_GT(samples, gen.packets / 20) << "too few samples for the test to mean much";

  // Each peer counts exactly the samples of its flows, and the flows that took them.
  std::map<std::string, std::pair<uint64_t, uint64_t>> byPeer;  // samples, flows
  for (const auto& t : gen.flows) {
    const FlowKey key = *FlowKey::Parse(t.key);
    auto& [peerSamples, peerFlows] = byPeer[PeerKey{key.Local(), key.Remote()}.Text()];
    peerSamples += t.expectedSamples;
    peerFlows += t.expectedSamples > 0;
  }
  std::erase_if(byPeer, [](const auto& p) { return p.second.first == 0; });
  std::map<std::string, std::pair<uint64_t, uint64_t>> counted;
  for (const PeerFigures& p : s->Peers()) counted[p.key.Text()] = {p.rtt.Count(), p.flows};
  EXPECT_EQ(counted, byPeer);
}

pcapgen::GenOptions Opts(auto&& tweak) {
  pcapgen::GenOptions o;
  o.flows = 50;
  o.packets = 20'000;
  o.rttMinUs = 2'000;
  o.rttMaxUs = 80'000;
  tweak(o);
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, GeneratedCaptureTest,
    ::testing::Values(
        GenCase{"RequestResponse", Opts([](auto&) {})},
        GenCase{"Bulk", Opts([](auto& o) { o.bulkRatio = 1.0; })},
        GenCase{"DelayedAcksLossAndDuplicateAcks", Opts([](auto& o) {
                  o.bulkRatio = 0.5;
                  o.delayedAck = 0.5;
                  o.loss = 0.02;
                  o.dupAck = 0.05;
                })},
        GenCase{"VlanTagged", Opts([](auto& o) { o.vlanRatio = 0.5; })},
        GenCase{"IPv6", Opts([](auto& o) { o.ipv6Ratio = 1.0; })},
        GenCase{"MixedFamiliesBulkAndLoss", Opts([](auto& o) {
                  o.ipv6Ratio = 0.5;
                  o.bulkRatio = 0.5;
                  o.delayedAck = 0.5;
                  o.loss = 0.02;
                })},
        GenCase{"SubMillisecond", Opts([](auto& o) {
                  o.rttMinUs = 50;
                  o.rttMaxUs = 900;
                  o.bulkRatio = 0.5;
                  o.delayedAck = 0.3;
                })},
        GenCase{"WholeFrames", Opts([](auto& o) {
                  o.snaplen = 65535;
                  o.bulkRatio = 0.3;
                })}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fathom::capture
