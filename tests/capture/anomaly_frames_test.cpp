// Every named anomaly, caused by what causes it on a real capture: a frame the decoder
// cannot read, a record whose time lies, a flow a full table turns away, a sample of a
// peer a full peer table turns away, a heap over the memory guard's threshold, a
// reporter that does not take its reports, a report queue without room. Each case is read from a capture file by a sniffer's file loop and its
// clock is moved through three reporting ticks; the kind must then be counted exactly
// once (and every other kind not at all) where an operator looks: the interval's log
// line and the Prometheus exposition of the task's export slot.
#include <pcap/pcap.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "capture/sniffer.hpp"
#include "framegen/frame_builder.hpp"
#include "handover/anomalies.hpp"
#include "pcapgen/capture_writer.hpp"
#include "prometheus/exposition.hpp"
#include "support/log_capture.hpp"
#include "support/raw_pcap.hpp"
#include "support/temp_dir.hpp"

namespace fathom::capture {
namespace {

using framegen::Dot1Q;
using framegen::Ethernet;
using framegen::Frame;
using framegen::FrameBuilder;
using framegen::IPv4;
using framegen::TCP;
using handover::Anomaly;
using handover::AnomalyName;
using handover::kAnomalyKinds;
using testing::RawPcap;

constexpr int64_t kT0 = int64_t{1'700'000'000} * kNanosPerSecond;
constexpr int64_t kMs = kNanosPerMilli;
constexpr int kTicks = 3;

const pcapgen::Endpoints kEnds{};  // local 10.0.0.1:40000, peer 198.18.0.1:443


// Data from the local host on the connection of `ends`, 10 bytes at seq 1 (TSval 1).
Frame DataFrame(const pcapgen::Endpoints& ends = kEnds) {
  return pcapgen::BuildSegmentFrame(ends, {.dir = pcapgen::Direction::LocalToPeer, .seq = 1, .ack = 1,
                                           .flags = pcapgen::kAck | pcapgen::kPsh, .payloadLen = 10, .tsval = 1});
}
// The peer's acknowledgement of DataFrame, echoing its TSval: one RTT sample.
Frame EchoFrame(const pcapgen::Endpoints& ends = kEnds) {
  return pcapgen::BuildSegmentFrame(ends, {.dir = pcapgen::Direction::PeerToLocal, .seq = 1, .ack = 11,
                                            .flags = pcapgen::kAck, .tsval = 500, .tsecr = 1});
}
pcapgen::Endpoints OtherFlow(uint16_t localPort) {
  pcapgen::Endpoints e = kEnds;
  e.localPort = localPort;
  return e;
}
Frame Bytes(std::vector<uint8_t> b) { return b; }
// An IPv4 packet whose TCP header the test writes itself (or not at all).
FrameBuilder IPv4Carrying(IPv4 ip) {
  ip.protocol = 6;
  return FrameBuilder().Add(Ethernet{}).Add(ip);
}

struct Case {
  Anomaly kind;
  // The records after the first, a well-formed segment at kT0 that starts the task's clock.
  std::function<void(RawPcap&)> records;
  int64_t idleTTL = 3600;
  int64_t maxFlows = config::kDefaultMaxFlows;
  int64_t maxPeers = config::kDefaultMaxPeers;
  bool heapFull = false;    // the memory guard reads a heap as large as the machine's memory
  bool queueFull = false;   // the report queue already holds all the expired flows it may
  int takenFromTick = 1;    // the first tick after which the test, as the reporter, takes the reports
};

std::vector<Case> Cases() {
  const int64_t t = kT0 + kMs;
  auto frame = [t](Frame f) { return [t, f](RawPcap& c) { c.Record(t, f); }; };
  const std::vector<uint8_t> shortOption = {8, 1, 0, 0};  // a timestamp option that says it is one byte long
  std::vector<Case> cases = {
      {.kind = Anomaly::TruncatedLinkHeader, .records = frame(Bytes({0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0}))},
      {.kind = Anomaly::UnknownLinkLayer,
       .records = frame(FrameBuilder().Add(Ethernet{.type = 0x88b5}).Payload("opaque").Build())},
      {.kind = Anomaly::BadIPVersion,
       .records = frame(FrameBuilder().Add(Ethernet{}).Add(IPv4{.version = 5}).Add(TCP{.ack = true}).Build())},
      {.kind = Anomaly::TruncatedIPv4Header,
       .records = frame(
           FrameBuilder().Add(Ethernet{.type = 0x0800}).Payload(Bytes({0x45, 0, 0, 40, 0, 1, 0x40, 0, 64, 6})).Build()),
      },
      {.kind = Anomaly::BadIPv4HeaderLength,
       .records = frame(FrameBuilder().Add(Ethernet{}).Add(IPv4{.ihl = 4}).Add(TCP{.ack = true}).Build())},
      {.kind = Anomaly::BadIPv4TotalLength,
       .records = frame(FrameBuilder().Add(Ethernet{}).Add(IPv4{.totalLength = 19}).Add(TCP{.ack = true}).Build())},
      {.kind = Anomaly::TruncatedIPv6Header,
       .records = frame(FrameBuilder().Add(Ethernet{.type = 0x86dd}).Payload(std::vector<uint8_t>(20, 0x60)).Build())},
      {.kind = Anomaly::TruncatedTCPHeader,
       .records = frame(IPv4Carrying({}).Payload(Bytes({0x9c, 0x40, 0x01, 0xbb, 0, 0, 0, 1, 0, 0})).Build())},
      {.kind = Anomaly::BadTCPDataOffset,
       .records = frame(FrameBuilder().Add(Ethernet{}).Add(IPv4{}).Add(TCP{.dataOffset = 4, .ack = true}).Build())},
      {.kind = Anomaly::BadTCPOptionLength,
       .records =
           frame(FrameBuilder().Add(Ethernet{}).Add(IPv4{}).Add(TCP{.ack = true, .options = shortOption}).Build())},
      {.kind = Anomaly::TooManyLayers,
       .records = frame([] {
         FrameBuilder b;
         b.Add(Ethernet{});
         for (int i = 0; i < 16; ++i) b.Add(Dot1Q{.vlan = static_cast<uint16_t>(i + 1)});
         return b.Add(IPv4{}).Add(TCP{.ack = true}).Build();
       }())},
      // A well-formed segment in a record whose microseconds field is a whole second.
      {.kind = Anomaly::BadRecordTime,
       .records =
           [t](RawPcap& c) {
             {
               const Frame f = DataFrame(OtherFlow(40001));
               c.RecordAt(static_cast<uint32_t>(t / kNanosPerSecond), 1'000'000, static_cast<uint32_t>(f.size()), f);
             }
           }},
      // The first segment's flow fills the table: the next flow's segment is turned away.
      {.kind = Anomaly::TableFull, .records = frame(DataFrame(OtherFlow(40001))), .maxFlows = 1},
      // The first segment's flow takes a sample and its peer fills the peer table: the
      // sample of a flow to another peer is turned away.
      {.kind = Anomaly::PeerTableFull,
       .records =
           [t](RawPcap& c) {
             pcapgen::Endpoints other = kEnds;
             other.peer = {198, 18, 0, 2};
             c.Record(t, EchoFrame()).Record(t + kMs, DataFrame(other)).Record(t + 2 * kMs, EchoFrame(other));
           },
       .maxPeers = 1},
      // At the first tick the heap is over the threshold: of the four flows, the longest
      // idle quarter (one) is evicted; at the next ticks a quarter of three is none.
      {.kind = Anomaly::FlowEvicted,
       .records = [t](RawPcap& c) {
         for (uint16_t port = 40001; port <= 40003; ++port) c.Record(t, DataFrame(OtherFlow(port)));
       },
       .heapFull = true},
      // Nobody takes the first tick's report: the second tick's replaces it.
      {.kind = Anomaly::ReportReplaced, .records = nullptr, .takenFromTick = 2},
      // The first segment's flow takes a sample and expires before the first tick, into a
      // queue that has no room left for it.
      {.kind = Anomaly::ExpiredFlowDropped, .records = frame(EchoFrame()), .idleTTL = 10, .queueFull = true},
  };
  return cases;
}

// What the interval lines say about anomalies: the part after "; anomalies " of each.
std::vector<std::string> AnomalyParts(const std::vector<std::string>& messages) {
  std::vector<std::string> parts;
  for (const std::string& m : messages) {
    if (!m.starts_with("Measured on \"file\" in the last 30 s: ")) continue;
    const std::size_t at = m.find("; anomalies ");
    parts.push_back(at == std::string::npos ? "(no anomalies part) " + m : m.substr(at + 12));
  }
  return parts;
}

// The value of every kind's fathom_anomalies_total sample of interface "file".
std::array<std::string, kAnomalyKinds> ExposedAnomalies(const std::string& text) {
  std::array<std::string, kAnomalyKinds> values;
  for (std::size_t k = 0; k < kAnomalyKinds; ++k) {
    const std::string prefix =
        std::string("fathom_anomalies_total{iface=\"file\",kind=\"") + std::string(handover::kAnomalyNames[k]) + "\"} ";
    const std::size_t at = text.find("\n" + prefix);
    if (at == std::string::npos) continue;
    const std::size_t from = at + 1 + prefix.size();
    values[k] = text.substr(from, text.find('\n', from) - from);
  }
  return values;
}

TEST(AnomalyFramesTest, EachKindIsCountedOnceAndNoOther) {
  testing::TempDir dir;
  const std::string meminfo = dir.File("meminfo");
  std::ofstream(meminfo) << "MemTotal:        1000 kB\n";
  const std::vector<Case> cases = Cases();
  // Every kind of the enumeration has its case (a kind added later needs one).
  std::array<int, kAnomalyKinds> casesOf{};
  for (const Case& c : cases) ++casesOf[static_cast<std::size_t>(c.kind)];
  EXPECT_THAT(casesOf, ::testing::Each(1));
  for (const Case& c : cases) {
    const std::string name(AnomalyName(c.kind));
    SCOPED_TRACE(name);
    const std::string path = dir.File(name + ".pcap");
    RawPcap file;
    file.Record(kT0, DataFrame());
    if (c.records) c.records(file);
    file.Write(path);

    log::ScopedCapture logs(log::Level::Info);
    config::InitConfig init;
    init.IdleTTL = c.idleTTL;
    init.MaxFlows = c.maxFlows;
    init.MaxPeers = c.maxPeers;
    config::Config inst;
    inst.Interface = std::string(config::kFileInterface);
    inst.Pcap = path;
    // The guard reads a heap as large as the machine's memory, or none at all (so that
    // the test's own heap can never set it off).
    MemoryProbes memory{[heap = c.heapFull ? 1000 * 1024 : 0] { return uint64_t(heap); }, meminfo};
    FathomSniffer s(init, inst, "tcp", memory);
    s.AddHostIP(kEnds.local);
    auto slot = std::make_shared<handover::ExportSlot>();
    s.ExportTo(slot);
    if (c.queueFull) {
      // The queue's room is a million expired flows, which stand in for the flows that
      // would have filled it: only the bound matters here, and a million flows read
      // from frames would make the case slow and no truer.
      std::vector<handover::ExpiredFlow> waiting(handover::ReportQueue::kMaxWaitingExpired);
      s.Reports().PushExpired(waiting);
    }
    ASSERT_FALSE(s.OpenOffline());
    s.SniffOffline();
    for (int tick = 1; tick <= kTicks; ++tick) {
      s.AdvanceTo(kT0 + tick * kReportIntervalSeconds * kNanosPerSecond);
      handover::ReportQueue::Item item;
      // Each tick hands a snapshot over, so a report is there to take.
      if (tick >= c.takenFromTick) {
        ASSERT_TRUE(s.Reports().Pop(item));
      }
    }

    // The interval lines: one per tick, the kind in exactly one of them.
    const std::vector<std::string> parts = AnomalyParts(logs.Messages());
    EXPECT_EQ(parts.size(), std::size_t{kTicks});
    EXPECT_EQ(std::count(parts.begin(), parts.end(), "1 (" + name + " 1)"), 1) << ::testing::PrintToString(parts);
    EXPECT_EQ(std::count(parts.begin(), parts.end(), "none"), kTicks - 1) << ::testing::PrintToString(parts);

    // The exposition of the instance's slots: 1 for the kind, 0 for every other.
    std::vector<prometheus::SourceFigures> sources;
    for (const auto& exported : s.ExportSlots()) {
      sources.push_back({.iface = s.Interface(), .tagLabels = {}, .names = &s.Names(), .figures = exported->Latest()});
    }
    const std::array<std::string, kAnomalyKinds> exposed = ExposedAnomalies(prometheus::Render(sources, 0, "test"));
    for (std::size_t k = 0; k < kAnomalyKinds; ++k) {
      EXPECT_EQ(exposed[k], k == static_cast<std::size_t>(c.kind) ? "1" : "0") << handover::kAnomalyNames[k];
    }
  }
}

// A capture file's frame outside the whitelist is judged by the file's reader, not the
// flow meter: it must be counted once all the same, in the interval line and on /metrics.
TEST(AnomalyFramesTest, AFileFrameOutsideTheWhitelistIsCountedOnce) {
  testing::TempDir dir;
  const std::string path = dir.File("outside.pcap");
  pcapgen::Endpoints outside = kEnds;
  outside.peer = {198, 18, 0, 9};
  RawPcap file;
  file.Record(kT0, DataFrame()).Record(kT0 + kMs, EchoFrame()).Record(kT0 + 2 * kMs, DataFrame(outside));
  file.Write(path);

  log::ScopedCapture logs(log::Level::Info);
  config::InitConfig init;
  init.IdleTTL = 3600;
  config::Config inst;
  inst.Interface = std::string(config::kFileInterface);
  inst.Pcap = path;
  inst.Ips = {"198.18.0.1"};
  FathomSniffer s(init, inst, "tcp");
  auto slot = std::make_shared<handover::ExportSlot>();
  s.ExportTo(slot);
  ASSERT_FALSE(s.SetUp());
  s.SniffOffline();
  for (int tick = 1; tick <= 2; ++tick) {
    s.AdvanceTo(kT0 + tick * kReportIntervalSeconds * kNanosPerSecond);
    handover::ReportQueue::Item item;
    ASSERT_TRUE(s.Reports().Pop(item));
  }

  std::vector<std::string> lines;
  for (const std::string& m : logs.Messages()) {
    if (m.starts_with("Measured on \"file\" in the last 30 s: ")) lines.push_back(m);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("1 sampled, 1 not_whitelisted; anomalies none"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(": segments none; anomalies none"));

  std::vector<prometheus::SourceFigures> sources;
  for (const auto& exported : s.ExportSlots()) {
    sources.push_back({.iface = s.Interface(), .tagLabels = {}, .names = &s.Names(), .figures = exported->Latest()});
  }
  EXPECT_THAT(prometheus::Render(sources, 0, "test"),
              ::testing::HasSubstr("\nfathom_tcp_segments_total{iface=\"file\",outcome=\"not_whitelisted\"} 1\n"));
}

}  // namespace
}  // namespace fathom::capture
