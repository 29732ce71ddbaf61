// The RTT measurement, driven through real capture files read by the file capture loop.
#include "capture/sniffer.hpp"

#include <pcap/pcap.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "framegen/frame_builder.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "pcapgen/capture_writer.hpp"
#include "support/temp_dir.hpp"

namespace fathom::capture {

using namespace flows;
using namespace handover;
namespace {

using pcapgen::Direction;
using pcapgen::Segment;
using pcapgen::kAck;
using pcapgen::kFin;
using pcapgen::kPsh;
using pcapgen::kRst;
using pcapgen::kSyn;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kT0 = int64_t{1'700'000'000} * kNanosPerSecond;
constexpr int64_t kMs = kNanosPerMilli;
constexpr int64_t kSec = kNanosPerSecond;

const pcapgen::Endpoints kEnds{};  // local 10.0.0.1:40000, peer 198.18.0.1:443
const FlowKey kKey{{10, 0, 0, 1}, 40000, {198, 18, 0, 1}, 443};

Segment Data(int64_t t, uint32_t seq, uint32_t len, uint32_t tsval, uint8_t flags = kAck | kPsh) {
  return Segment{.timeNs = t, .dir = Direction::LocalToPeer, .seq = seq, .ack = 1, .flags = flags,
                 .payloadLen = len, .tsval = tsval};
}

Segment Echo(int64_t t, uint32_t ack, uint32_t tsecr, uint8_t flags = kAck) {
  return Segment{.timeNs = t, .dir = Direction::PeerToLocal, .seq = 1, .ack = ack, .flags = flags,
                 .tsval = 500, .tsecr = tsecr};
}

// How many logged messages start with `prefix`.
long CountStartingWith(const std::vector<std::string>& messages, std::string_view prefix) {
  return std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(prefix); });
}

// Seen answers for any number (those behind the highest acknowledgement all count as
// seen): the figures list which of the numbers these cases use it holds.
constexpr uint32_t kSeenProbes[] = {101, 201, 301};

struct Figures {
  uint64_t SRTT, Jitter, Max, Min, Last, Sampled;
  bool Done;
  std::vector<TCPKey> Timed;
  std::vector<uint32_t> Seen;
};

// A sniffer reading one capture file; its clock is the capture time, which the test can
// also move on by hand (as the end of a longer file would).
class SnifferTest : public ::testing::Test {
 protected:
  void WriteFrames(const std::function<void(pcapgen::CaptureWriter&)>& fill) {
    pcapgen::CaptureWriter w;
    ASSERT_FALSE(w.Open(path_, DLT_EN10MB, 65535));
    fill(w);
    ASSERT_FALSE(w.Close());
  }
  void WriteSegments(const std::vector<Segment>& segments, const pcapgen::Endpoints& ends = kEnds) {
    WriteFrames([&](pcapgen::CaptureWriter& w) {
      pcapgen::ScriptedFlow flow(w, ends);
      for (const auto& s : segments) ASSERT_FALSE(flow.Append(s));
    });
  }

  FathomSniffer& Make(int64_t expTTL = 0, bool sample = false, int64_t duration = 0, int64_t interval = 0,
                      MemoryProbes memory = {}) {
    config::InitConfig init;
    init.IdleTTL = idleTTL_;
    init.MaxFlows = maxFlows_;
    init.ExpTTL = expTTL;
    config::Config inst;
    inst.Interface = "file";
    inst.Pcap = path_;
    inst.Sample = sample;
    inst.SampleDuration = duration;
    inst.SampleInterval = interval;
    // No reporter takes what is handed over: it waits in the queue for Expired().
    sniffer_ = std::make_unique<FathomSniffer>(init, inst, "tcp", std::move(memory));
    sniffer_->AddHostIP(kEnds.local);
    return *sniffer_;
  }

  FathomSniffer& Sniff(int64_t expTTL = 0) {
    FathomSniffer& s = Make(expTTL);
    EXPECT_FALSE(s.OpenOffline());
    s.SniffOffline();
    return s;
  }

  Figures Read(const FlowKey& key = kKey) {
    const TCPAccounting* flow = sniffer_->Flows().Get(key);
    EXPECT_TRUE(flow) << key.Text().view();
    if (!flow) return {};
    Figures f{flow->SRTT(), flow->Jitter(), flow->Max, flow->Min, flow->Last, flow->Sampled, flow->Done, {}, {}};
    for (const auto& [k, t] : flow->Timed) f.Timed.push_back(k);
    for (uint32_t ack : kSeenProbes) {
      if (flow->Seen.contains(ack)) f.Seen.push_back(ack);
    }
    return f;
  }

  // What the sniffer handed to the reporter, once it is done.
  struct HandedOver {
    std::vector<Snapshot> snapshots;
    std::vector<ExpiredFlow> expired;
  };
  HandedOver Drain() {
    sniffer_->Reports().Close();
    HandedOver out;
    ReportQueue::Item item;
    while (sniffer_->Reports().Pop(item)) {
      item.ForEachExpired([&](const ExpiredFlow& e) { out.expired.push_back(e); });
      if (item.snapshot) out.snapshots.push_back(std::move(*item.snapshot));
    }
    return out;
  }
  std::vector<FlowKey> Expired() {
    std::vector<FlowKey> keys;
    for (const ExpiredFlow& e : Drain().expired) keys.push_back(e.figures.key);
    return keys;
  }

  testing::TempDir dir_;
  std::string path_ = dir_.File("capture.pcap");
  std::unique_ptr<FathomSniffer> sniffer_;
  int64_t idleTTL_ = 300;
  int64_t maxFlows_ = config::kDefaultMaxFlows;
};

// The smoothed RTT is the mean of the samples and the jitter the differences' sum over
// the count, exact up to the final truncation however many samples a flow takes: a
// million samples spread over a few nanoseconds (where a mean folded in sample by
// sample, truncated at every step, drifts far down) give exactly the figures their
// sums give.
TEST_F(SnifferTest, AMillionSamplesKeepTheirExactMeanAndJitter) {
  constexpr uint32_t kSamples = 1'000'000;
  constexpr int64_t kSpacing = 100'000;  // 100 us of capture time between exchanges
  constexpr uint64_t kBase = 17'000, kSpread = 13;
  FathomSniffer& s = Make();
  unsigned __int128 sumRTT = 0, sumDiff = 0;
  uint64_t last = 0;
  for (uint32_t i = 0; i < kSamples; ++i) {
    const int64_t t = kT0 + int64_t{i} * kSpacing;
    const uint64_t rtt = kBase + (uint64_t{i} * 7919) % kSpread;
    const Segment data = Data(t, 1 + i * 100, 100, i + 1);
    const Segment echo = Echo(t + static_cast<int64_t>(rtt), 1 + (i + 1) * 100, i + 1);
    for (const Segment& seg : {data, echo}) {
      const framegen::Frame frame = pcapgen::BuildSegmentFrame(kEnds, seg);
      const auto len = static_cast<uint32_t>(frame.size());
      ASSERT_FALSE(s.handlePacket(frame, CaptureInfo{seg.timeNs, len, len, 0}));
    }
    sumRTT += rtt;
    if (i > 0) sumDiff += rtt > last ? rtt - last : last - rtt;
    last = rtt;
  }
  Figures f = Read();
  ASSERT_EQ(f.Sampled, kSamples);
  EXPECT_EQ(f.SRTT, static_cast<uint64_t>(sumRTT / kSamples));
  EXPECT_EQ(f.Jitter, static_cast<uint64_t>(sumDiff / kSamples));
  EXPECT_EQ(f.Min, kBase);
  EXPECT_EQ(f.Max, kBase + kSpread - 1);
}

// Each case: the RTTs of successive samples and the figures they must leave.
TEST_F(SnifferTest, SamplesFoldIntoTheFlowFigures) {
  struct Case {
    std::vector<int64_t> rtts;
    uint64_t srtt, jitter, max, min, last;
  };
  const Case cases[] = {
      {{4000, 6000}, 5000, 1000, 6000, 4000, 6000},
      {{500}, 1001, 0, 500, 1000, 500},            // below a microsecond: floored
      {{3000, 1000, 2000}, 2000, 1000, 3000, 1000, 2000},
      {{20 * kMs}, 20 * kMs, 0, 20 * kMs, 20 * kMs, 20 * kMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.rtts));
    std::vector<Segment> segs;
    for (uint32_t i = 0; i < c.rtts.size(); ++i) {
      int64_t t = kT0 + i * kSec;
      segs.push_back(Data(t, 1 + i * 100, 100, 10 + i));
      segs.push_back(Echo(t + c.rtts[i], 1 + (i + 1) * 100, 10 + i));
    }
    WriteSegments(segs);
    Sniff();
    Figures f = Read();
    EXPECT_EQ(f.SRTT, c.srtt);
    EXPECT_EQ(f.Jitter, c.jitter);
    EXPECT_EQ(f.Max, c.max);
    EXPECT_EQ(f.Min, c.min);
    EXPECT_EQ(f.Last, c.last);
    EXPECT_EQ(f.Sampled, c.rtts.size());
    EXPECT_THAT(f.Timed, IsEmpty());
  }
}

// Only data segments are timed, under the sequence number that acknowledges them: the
// byte after the segment, one more for a FIN.
TEST_F(SnifferTest, DataSegmentsAreTimedUnderTheirAcknowledgementNumber) {
  WriteSegments({
      Data(kT0, 999, 0, 6, kSyn),
      Data(kT0 + kMs, 1000, 0, 6, kAck),
      Data(kT0 + 2 * kMs, 1000, 100, 7),
      Data(kT0 + 3 * kMs, 1100, 50, 8, kFin | kAck | kPsh),
  });
  Sniff();
  Figures f = Read();
  std::sort(f.Timed.begin(), f.Timed.end(), [](auto& a, auto& b) { return a.Seq < b.Seq; });
  EXPECT_THAT(f.Timed, ElementsAre(TCPKey{1100, 7}, TCPKey{1151, 8}));
  EXPECT_EQ(f.Sampled, 0u);
}

TEST_F(SnifferTest, EchoWithoutAckFlagOrAlreadySeenTakesNoSample) {
  WriteSegments({
      Data(kT0, 1, 100, 5),
      Echo(kT0 + 1 * kMs, 101, 5, /*flags=*/kPsh),  // echo without ACK: remembered, no sample
      Echo(kT0 + 2 * kMs, 101, 5),                  // same number again: no sample either
      Data(kT0 + 3 * kMs, 101, 100, 6),
      Echo(kT0 + 5 * kMs, 201, 6),                  // a sample of 2 ms
      Data(kT0 + 9 * kMs, 101, 100, 9),             // retransmission with a new TSval
      Echo(kT0 + 10 * kMs, 201, 9),                 // duplicate acknowledgement: no sample
  });
  Sniff();
  Figures f = Read();
  EXPECT_EQ(f.Sampled, 1u);
  EXPECT_EQ(f.SRTT, uint64_t(2 * kMs));
  std::sort(f.Timed.begin(), f.Timed.end(), [](auto& a, auto& b) { return a.Seq < b.Seq; });
  EXPECT_THAT(f.Timed, ElementsAre(TCPKey{101, 5}, TCPKey{201, 9}));
  std::sort(f.Seen.begin(), f.Seen.end());
  EXPECT_THAT(f.Seen, ElementsAre(101u, 201u));
}

TEST_F(SnifferTest, SegmentsWithoutTimestampOptionMatchOnZero) {
  Segment data = Data(kT0, 1, 100, 0);
  data.timestamps = false;
  Segment echo = Echo(kT0 + 3 * kMs, 101, 0);
  echo.timestamps = false;
  WriteSegments({data, echo});
  Sniff();
  Figures f = Read();
  EXPECT_EQ(f.Sampled, 1u);
  EXPECT_EQ(f.Last, uint64_t(3 * kMs));
}

// An echo captured before the segment it echoes (a clock stepped back, frames out of
// order) takes no sample: it would wrap to an RTT of about 2^64.
TEST_F(SnifferTest, EchoCapturedBeforeItsSegmentTakesNoSample) {
  WriteSegments({Data(kT0 + 10 * kMs, 1, 100, 5), Echo(kT0 + 5 * kMs, 101, 5)});
  Sniff();
  Figures f = Read();
  EXPECT_EQ(f.Sampled, 0u);
  EXPECT_EQ(f.SRTT, 0u);
  EXPECT_EQ(f.Max, 0u);
  EXPECT_THAT(f.Timed, IsEmpty());
  EXPECT_THAT(f.Seen, ElementsAre(101u));
}

TEST_F(SnifferTest, FlowKeyPutsTheLocalSideFirst) {
  // A flow first seen from the peer is keyed, and recorded, local side first.
  WriteSegments({Echo(kT0, 1, 0, kSyn)});
  Sniff();
  auto flow = sniffer_->Flows().Get(kKey);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->LocalAddress(), IPAddress::V4(kEnds.local));
  EXPECT_EQ(flow->Sport, kEnds.localPort);
  EXPECT_EQ(flow->RemoteAddress(), IPAddress::V4(kEnds.peer));
  EXPECT_EQ(flow->Dport, kEnds.peerPort);

  // Between two local addresses every segment is outgoing, keyed by its source.
  pcapgen::Endpoints both = kEnds;
  both.peer = {10, 0, 0, 2};
  WriteSegments({Data(kT0, 1, 10, 1), Echo(kT0 + kMs, 11, 1)}, both);
  FathomSniffer& s = Make();
  s.AddHostIP({10, 0, 0, 2});
  ASSERT_FALSE(s.OpenOffline());
  s.SniffOffline();
  EXPECT_TRUE(s.Flows().Get(FlowKey{{10, 0, 0, 1}, 40000, {10, 0, 0, 2}, 443}));
  EXPECT_TRUE(s.Flows().Get(FlowKey{{10, 0, 0, 2}, 443, {10, 0, 0, 1}, 40000}));
  EXPECT_EQ(s.Flows().Size(), 2u);
}

TEST_F(SnifferTest, FramesOtherThanTCPLeaveTheTableAlone) {
  WriteFrames([](pcapgen::CaptureWriter& w) {
    using namespace framegen;
    w.Append(kT0, FrameBuilder().Add(Ethernet{}).Add(IPv6{}).Add(UDP{}).Payload("query").Build());
    w.Append(kT0 + 1, FrameBuilder().Add(Ethernet{}).Add(IPv4{}).Add(UDP{}).Payload("query").Build());
    // A later piece of a fragmented IPv6 packet: no TCP header to read.
    w.Append(kT0 + 2, FrameBuilder().Add(Ethernet{}).Add(IPv6{.extensions = {IPv6FragmentExtension(8, false, 7)}})
                          .Add(TCP{.ack = true}).Build());
    // Not even an IP header to name.
    w.Append(kT0 + 3, FrameBuilder().Add(Ethernet{}).Add(ARP{}).Build());
  });
  log::ScopedCapture logs(log::Level::Info);
  Sniff();
  EXPECT_EQ(sniffer_->Flows().Size(), 0u);
  // Each line names the frame's addresses when its IP header could be read.
  EXPECT_THAT(logs.Messages(), ::testing::IsSupersetOf({
                                   "error decoding packet: No decoder for layer type UDP (from fd00::1 to fd00::2)",
                                   "error decoding packet: No decoder for layer type UDP (from 10.0.0.1 to 10.0.0.2)",
                                   "error decoding packet: No decoder for layer type Fragment (from fd00::1 to fd00::2)",
                               }));
  EXPECT_EQ(CountStartingWith(logs.Messages(), "error decoding packet"), 4);
}

// A flood of frames that cannot be decoded writes a few lines per reporting interval,
// then one line with the count of the others; the next interval starts afresh.
TEST_F(SnifferTest, UndecodableFramesAreLoggedAFewPerInterval) {
  WriteFrames([](pcapgen::CaptureWriter& w) {
    using namespace framegen;
    const Frame udp = FrameBuilder().Add(Ethernet{}).Add(IPv4{}).Add(UDP{}).Payload("query").Build();
    // A segment starts the sniffer's clock (a frame that cannot be read does not).
    w.Append(kT0, pcapgen::BuildSegmentFrame(kEnds, Data(kT0, 1, 10, 5)));
    for (int i = 1; i <= 25; ++i) w.Append(kT0 + i * kMs, udp);
    // A segment moves the clock past the reporting tick; then three more in the next interval.
    w.Append(kT0 + 31 * kSec, pcapgen::BuildSegmentFrame(kEnds, Data(kT0 + 31 * kSec, 11, 10, 6)));
    for (int i = 1; i <= 3; ++i) w.Append(kT0 + 31 * kSec + i * kMs, udp);
  });
  log::ScopedCapture logs(log::Level::Info);
  Sniff();
  sniffer_->LogSummary();
  const auto messages = logs.Messages();
  EXPECT_EQ(CountStartingWith(messages, "error decoding packet"), 10 + 3);
  EXPECT_THAT(messages, ::testing::Contains("... and 15 more frames failed to decode in the last 30 s"));
  EXPECT_EQ(CountStartingWith(messages, "... and"), 1);
}

// A full table takes no new flow: its segments are counted and a warning says how many
// once per reporting interval; the flows it holds go on being measured.
TEST_F(SnifferTest, AFullTableTakesNoNewFlow) {
  WriteFrames([](pcapgen::CaptureWriter& w) {
    for (uint8_t peer = 1; peer <= 3; ++peer) {
      pcapgen::Endpoints e = kEnds;
      e.peer = {198, 18, 0, peer};
      // Two segments each: a flow refused once is refused again.
      ASSERT_FALSE(w.Append(kT0 + peer * kMs, pcapgen::BuildSegmentFrame(e, Data(kT0, 1, 10, 5))));
      ASSERT_FALSE(w.Append(kT0 + peer * kMs + 1, pcapgen::BuildSegmentFrame(e, Echo(kT0, 11, 5))));
    }
  });
  maxFlows_ = 2;
  log::ScopedCapture logs(log::Level::Info);
  Sniff();
  sniffer_->LogSummary();
  EXPECT_EQ(sniffer_->Flows().Size(), 2u);
  EXPECT_EQ(sniffer_->RefusedSegments(), 2u);
  EXPECT_EQ(Read().Sampled, 1u);
  EXPECT_THAT(logs.Messages(),
              ::testing::Contains("The flow table is full (2 flows): 2 segments of new flows were not measured in the last 30 s"));
}

// A flow expires IdleTTL after its last segment, on the capture time (30 s when it has
// carried no data in either direction). With a close
// time, a FIN or RST with ACK makes it expire that long after the close: the rest of
// the close (ACKs, the peer's FIN) does not keep it alive, while data or a SYN brings it
// back for IdleTTL. Without a close time a FIN changes nothing.
TEST_F(SnifferTest, IdleAndCloseDeadlinesRunOnCaptureTime) {
  struct Case {
    const char* name;
    int64_t expTTL;
    std::vector<Segment> segments;
    bool done;
    int64_t expiresAt;  // capture time, after kT0, at which the flow is gone
  };
  const Case cases[] = {
      {"idle", 5, {Data(kT0, 1, 10, 5)}, false, 300 * kSec},
      // A flow that never carried data (a handshake alone, a spoofed SYN) lives 30 s.
      {"syn only", 0, {Data(kT0, 1, 0, 5, kSyn)}, false, kNoDataTTLSeconds * kSec},
      {"fin without a close time, no data", 0, {Data(kT0, 1, 0, 5, kFin | kAck)}, false, kNoDataTTLSeconds * kSec},
      {"syn, then data", 0, {Data(kT0, 1, 0, 5, kSyn), Data(kT0 + kSec, 2, 10, 6)}, false, kSec + 300 * kSec},
      {"fin", 5, {Data(kT0, 1, 0, 5, kFin | kAck)}, true, 5 * kSec},
      {"rst", 5, {Data(kT0, 1, 0, 5, kRst | kAck)}, true, 5 * kSec},
      {"fin, then the peer's fin and the last ack", 5,
       {Data(kT0, 1, 0, 5, kFin | kAck), Echo(kT0 + kSec, 2, 5, kFin | kAck), Data(kT0 + 2 * kSec, 2, 0, 6, kAck)},
       true, 5 * kSec},
      {"fin, then data", 5, {Data(kT0, 1, 0, 5, kFin | kAck), Echo(kT0 + kSec, 1, 5, kAck | kPsh)}, false,
       kSec + 300 * kSec},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Segment> segs = c.segments;
    if (c.name == std::string_view("fin, then data")) segs.back().payloadLen = 20;
    WriteSegments(segs);
    Sniff(c.expTTL);
    EXPECT_EQ(Read().Done, c.done);
    sniffer_->AdvanceTo(kT0 + c.expiresAt - 1);
    EXPECT_NE(sniffer_->Flows().Get(kKey), nullptr);
    sniffer_->AdvanceTo(kT0 + c.expiresAt + ExpiryWheel::kDefaultTickNanos);
    EXPECT_EQ(sniffer_->Flows().Get(kKey), nullptr);
    EXPECT_THAT(Expired(), ElementsAre(kKey));
  }
}

// A segment after the flow's deadline starts a new flow, whether or not the expiry
// has been worked through yet: the figures start over.
TEST_F(SnifferTest, SegmentPastTheDeadlineStartsAFreshFlow) {
  WriteSegments({Data(kT0, 1, 100, 5), Echo(kT0 + 2 * kMs, 101, 5), Data(kT0 + 301 * kSec, 101, 100, 6)});
  Sniff();
  Figures f = Read();
  EXPECT_EQ(f.Sampled, 0u);
  EXPECT_THAT(f.Timed, ElementsAre(TCPKey{201, 6}));
  EXPECT_THAT(Expired(), ElementsAre(kKey));
}

// The sampling windows of the live loop: which capture times are measured, and how the
// window moves.
TEST_F(SnifferTest, SamplingWindowsMoveByOnePeriod) {
  struct Frame {
    int64_t at;  // capture time relative to the sniffer's construction
    bool measured;
  };
  std::vector<Frame> frames = {
      {-1, false},                        // before the first window
      {0, true},                          // its start, inclusive
      {10 * kSec, true},                  // its end, inclusive
      {10 * kSec + 1, false},             // past it: the window moves to [60 s, 70 s]
      {30 * kSec, false},                 // between windows
      {60 * kSec, true},
      {70 * kSec, true},
  };
  // Ten minutes of silence: each frame moves the window by one period (60 s) and is
  // skipped, until the window reaches [600 s, 610 s].
  for (int i = 0; i < 9; ++i) frames.push_back({600 * kSec, false});
  frames.push_back({600 * kSec, true});

  log::ScopedCapture logs(log::Level::Debug);
  FathomSniffer& s = Make(0, /*sample=*/true, /*duration=*/10, /*interval=*/50);
  const int64_t start = s.Window().start;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.inSampleWindow(start + frames[i].at), frames[i].measured);
  }
  EXPECT_EQ(s.Window().start, start + 600 * kSec);
  EXPECT_EQ(s.Window().deadline, start + 610 * kSec);
  EXPECT_EQ(CountStartingWith(logs.Messages(), "Updating next sample period: "), 1 + 9);
}

TEST_F(SnifferTest, ZeroLengthWindowsSkipEverythingAfterTheFirstNanosecond) {
  log::ScopedCapture logs(log::Level::Debug);
  FathomSniffer& s = Make(0, true, 0, 0);
  const int64_t start = s.Window().start;
  std::vector<bool> measured;
  for (int64_t t : {int64_t{0}, int64_t{1}, int64_t{2}, kSec}) measured.push_back(s.inSampleWindow(start + t));
  EXPECT_THAT(measured, ElementsAre(true, false, false, false));
  EXPECT_EQ(CountStartingWith(logs.Messages(), "Updating next sample period: "), 3);
}

// Four flows of one capture: two measured (ports 1 and 2), two not (3 and 4).
void FourFlows(pcapgen::CaptureWriter& w) {
  for (uint16_t port = 1; port <= 4; ++port) {
    pcapgen::Endpoints e = kEnds;
    e.localPort = port;
    pcapgen::ScriptedFlow flow(w, e);
    ASSERT_FALSE(flow.Append(Data(kT0, 1, 100, 5)));
    if (port <= 2) {
      ASSERT_FALSE(flow.Append(Echo(kT0 + port * kMs, 101, 5)));
    }
  }
}
FlowKey PortKey(uint16_t port) {
  FlowKey k = kKey;
  k.LocalPort = port;
  return k;
}

// Every 30 s of the sniffer's clock (here, capture time from the first frame) a
// snapshot carries the measured flows; the same tick flushes the book-keeping of flows
// whose last flush is more than 600 s old, measured or not.
TEST_F(SnifferTest, TickSnapshotsMeasuredFlowsAndFlushesByAge) {
  WriteFrames(FourFlows);
  log::ScopedCapture logs(log::Level::Debug);  // the flushed keys are kept for debug lines
  Sniff();
  const int64_t tickSeconds = (kT0 + kReportIntervalSeconds * kSec) / kSec;
  const int64_t ages[] = {600, 601, 600, 601};  // by port
  for (uint16_t port = 1; port <= 4; ++port) {
    TCPAccounting* f = sniffer_->Flows().Get(PortKey(port));
    ASSERT_NE(f, nullptr);
    f->LastFlush = tickSeconds - ages[port - 1];
    f->Timed[TCPKey{7, 7}] = kT0;
  }
  sniffer_->AdvanceTo(kT0 + kReportIntervalSeconds * kSec - 1);
  EXPECT_EQ(sniffer_->Stats().snapshots, 0u);
  sniffer_->AdvanceTo(kT0 + kReportIntervalSeconds * kSec);
  EXPECT_EQ(sniffer_->Stats().snapshots, 1u);
  for (uint16_t port = 1; port <= 4; ++port) {
    SCOPED_TRACE(port);
    const TCPAccounting* f = sniffer_->Flows().Get(PortKey(port));
    const bool flushed = ages[port - 1] > kFlushAgeSeconds;
    EXPECT_EQ(f->Timed.empty(), flushed);
    EXPECT_EQ(f->LastFlush, flushed ? tickSeconds : tickSeconds - ages[port - 1]);
  }
  HandedOver h = Drain();
  ASSERT_EQ(h.snapshots.size(), 1u);
  const Snapshot& snap = h.snapshots[0];
  EXPECT_EQ(snap.flows, 4u);
  std::vector<uint16_t> measured, flushed;
  for (const FlowFigures& f : snap.measured) measured.push_back(f.key.LocalPort);
  for (const FlowKey& k : snap.flushed) flushed.push_back(k.LocalPort);
  std::sort(measured.begin(), measured.end());
  std::sort(flushed.begin(), flushed.end());
  EXPECT_THAT(measured, ElementsAre(1, 2));
  EXPECT_THAT(flushed, ElementsAre(2, 4));
  EXPECT_FALSE(snap.forcedFlush);
}

// The memory guard is reached at exactly one tenth of the machine's memory and then
// flushes every flow at the tick; without a readable total it is off.
TEST_F(SnifferTest, MemoryGuardFlushesEveryFlowAndEvictsTheLongestIdleFromOneTenth) {
  constexpr uint64_t kTotal = 1000 * 1024;  // the meminfo file's 1000 kB
  const std::string meminfo = dir_.File("meminfo");
  std::ofstream(meminfo) << "MemTotal:        1000 kB\nMemFree:  10 kB\n";
  struct Case {
    const char* name;
    uint64_t heap;
    bool readable;
    bool flushed;
  };
  const Case cases[] = {
      {"exactly one tenth", kTotal / 10, true, true},
      {"one byte less", kTotal / 10 - 1, true, false},
      {"no total", kTotal, false, false},
  };
  WriteFrames(FourFlows);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture logs(log::Level::Warn);
    FathomSniffer& s = Make(0, false, 0, 0, MemoryProbes{[&] { return c.heap; }, c.readable ? meminfo : dir_.File("absent")});
    ASSERT_FALSE(s.OpenOffline());
    s.SniffOffline();
    s.Flows().ForEach([](const TCPAccounting& f) { const_cast<TCPAccounting&>(f).Timed[TCPKey{7, 7}] = kT0; });
    s.AdvanceTo(kT0 + kReportIntervalSeconds * kSec);
    int flushed = 0;
    s.Flows().ForEach([&](const TCPAccounting& f) { flushed += f.Timed.empty() ? 1 : 0; });
    // Over the threshold, the longest-idle quarter of the flows is evicted as well: port
    // 1's, whose last segment (its echo) came first on the sniffer's clock (the clock is
    // the latest capture time read, and the others' last segments were read after port
    // 2's echo).
    EXPECT_EQ(s.Flows().Size(), c.flushed ? 3u : 4u);
    EXPECT_EQ(flushed, c.flushed ? 3 : 0);
    EXPECT_EQ(s.EvictedFlows(), c.flushed ? 1u : 0u);
    EXPECT_EQ(s.Flows().Get(PortKey(1)) == nullptr, c.flushed);
    EXPECT_TRUE(s.Flows().Get(PortKey(2)) && s.Flows().Get(PortKey(3)) && s.Flows().Get(PortKey(4)));
    HandedOver h = Drain();
    ASSERT_EQ(h.snapshots.size(), 1u);
    EXPECT_EQ(h.snapshots[0].forcedFlush, c.flushed);
    if (c.flushed) {
      EXPECT_DOUBLE_EQ(h.snapshots[0].heapShare, 0.1);
      EXPECT_THAT(logs.Messages(), ElementsAre("Memory over 10% of the machine's: the 1 longest-idle flows were "
                                               "evicted (1 in all)"));
    } else {
      EXPECT_TRUE(h.expired.empty());
      EXPECT_EQ(logs.Messages().size(), c.readable ? 0u : 1u);
    }
    if (!c.readable) {
      EXPECT_THAT(logs.Messages()[0], ::testing::HasSubstr("Error getting memory size. Relying on OOM"));
    }
  }
}

// An expired flow is handed over as unreported when it took samples that no snapshot
// carried: before any tick, or since the last one.
TEST_F(SnifferTest, ExpiredFlowsSayWhetherASnapshotCarriedTheirLastFigures) {
  pcapgen::Endpoints quiet = kEnds, reported = kEnds, newer = kEnds;
  quiet.localPort = 1;     // measured, expires before the first tick
  reported.localPort = 2;  // measured, carried by the tick, then silent until it expires
  newer.localPort = 3;     // measured, carried by the tick, measured again, then expires
  idleTTL_ = 20;
  WriteFrames([&](pcapgen::CaptureWriter& w) {
    pcapgen::ScriptedFlow a(w, quiet), b(w, reported), c(w, newer);
    for (pcapgen::ScriptedFlow* f : {&a, &b, &c}) {
      ASSERT_FALSE(f->Append(Data(kT0, 1, 100, 5)));
      ASSERT_FALSE(f->Append(Echo(kT0 + kMs, 101, 5)));
    }
    // b and c stay alive past the first tick at kT0 + 30 s; a does not.
    for (pcapgen::ScriptedFlow* f : {&b, &c}) ASSERT_FALSE(f->Append(Data(kT0 + 15 * kSec, 101, 0, 6, kAck)));
    ASSERT_FALSE(c.Append(Data(kT0 + 30 * kSec, 101, 0, 6, kAck)));
    ASSERT_FALSE(c.Append(Data(kT0 + 32 * kSec, 101, 100, 7)));
    ASSERT_FALSE(c.Append(Echo(kT0 + 32 * kSec + kMs, 201, 7)));
  });
  Make();
  ASSERT_FALSE(sniffer_->OpenOffline());
  sniffer_->SniffOffline();
  EXPECT_EQ(sniffer_->Stats().snapshots, 1u);
  sniffer_->AdvanceTo(kT0 + 59 * kSec);  // both gone, the next tick not yet come
  EXPECT_EQ(sniffer_->Flows().Size(), 0u);
  HandedOver h = Drain();
  std::map<uint16_t, ExpiredFlow> byPort;
  for (const ExpiredFlow& e : h.expired) byPort[e.figures.key.LocalPort] = e;
  ASSERT_EQ(byPort.size(), 3u);
  EXPECT_TRUE(byPort[1].unreported);
  EXPECT_FALSE(byPort[2].unreported);
  EXPECT_TRUE(byPort[3].unreported);
  EXPECT_EQ(byPort[3].figures.Sampled, 2u);
}

// Every sample also counts for its flow's peer (the two addresses): flows that expired
// during the file included, each sample once. A capture file's peers are reported once,
// over the whole file, by the final report, and summed up after the flows.
TEST_F(SnifferTest, PeersCountEverySampleOnceOverTheFile) {
  pcapgen::Endpoints early = kEnds, late = kEnds, other = kEnds;
  early.localPort = 1;  // two samples, expires before the tick
  late.localPort = 2;   // one sample before the tick, two after
  other.peer = {198, 18, 0, 9};
  idleTTL_ = 20;
  WriteFrames([&](pcapgen::CaptureWriter& w) {
    pcapgen::ScriptedFlow a(w, early), b(w, late), c(w, other);
    ASSERT_FALSE(a.Append(Data(kT0, 1, 100, 5)));
    ASSERT_FALSE(a.Append(Echo(kT0 + 2 * kMs, 101, 5)));
    ASSERT_FALSE(a.Append(Data(kT0 + 3 * kMs, 101, 100, 6)));
    ASSERT_FALSE(a.Append(Echo(kT0 + 7 * kMs, 201, 6)));
    ASSERT_FALSE(b.Append(Data(kT0, 1, 100, 5)));
    ASSERT_FALSE(b.Append(Echo(kT0 + 10 * kMs, 101, 5)));
    ASSERT_FALSE(c.Append(Data(kT0, 1, 100, 5)));
    ASSERT_FALSE(c.Append(Echo(kT0 + 50 * kMs, 101, 5)));
    ASSERT_FALSE(b.Append(Data(kT0 + 15 * kSec, 101, 100, 6)));
    ASSERT_FALSE(b.Append(Echo(kT0 + 15 * kSec + 20 * kMs, 201, 6)));
    ASSERT_FALSE(b.Append(Data(kT0 + 31 * kSec, 201, 100, 7)));
    ASSERT_FALSE(b.Append(Echo(kT0 + 31 * kSec + 30 * kMs, 301, 7)));
  });
  log::ScopedCapture logs(log::Level::Info);
  Sniff();
  EXPECT_EQ(sniffer_->Stats().snapshots, 1u);
  ReportQueue::Item tick;
  ASSERT_TRUE(sniffer_->Reports().Pop(tick));
  ASSERT_TRUE(tick.snapshot);
  EXPECT_TRUE(tick.snapshot->peers.empty()) << "a file's tick reports no peers";
  sniffer_->LogSummary();
  sniffer_->FinalReport();
  HandedOver h = Drain();
  tick.ForEachExpired([&](const ExpiredFlow& e) { h.expired.push_back(e); });
  ASSERT_EQ(h.snapshots.size(), 1u);
  const std::vector<PeerFigures>& peers = h.snapshots[0].peers;
  ASSERT_EQ(peers.size(), 2u);
  // In the order of their first samples.
  EXPECT_EQ(peers[0].key.Text(), "10.0.0.1-198.18.0.1");
  EXPECT_EQ(peers[0].rtt.Count(), 5u);
  EXPECT_EQ(peers[0].flows, 2u);
  EXPECT_EQ(peers[0].rtt.Min(), 2 * kMs);
  EXPECT_EQ(peers[0].rtt.Max(), 30 * kMs);
  EXPECT_NEAR(peers[0].rtt.Quantile(50, 100), 10 * kMs, 0.01 * 10 * kMs);
  EXPECT_EQ(peers[1].key.Text(), "10.0.0.1-198.18.0.9");
  EXPECT_EQ(peers[1].rtt.Count(), 1u);
  EXPECT_EQ(peers[1].flows, 1u);

  // Every flow's samples, expired or still in the table, add up to the peers' counts.
  uint64_t flowSamples = 0;
  for (const ExpiredFlow& e : h.expired) flowSamples += e.figures.Sampled;
  sniffer_->Flows().ForEach([&](const TCPAccounting& f) { flowSamples += f.Sampled; });
  EXPECT_EQ(flowSamples, peers[0].rtt.Count() + peers[1].rtt.Count());

  const std::vector<std::string> messages = logs.Messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2],
            "Peer 10.0.0.1-198.18.0.1: 5 samples over 2 flows, RTT min 2.00 / p50 10.00 / p90 30.00 / p99 30.00 / "
            "max 30.00 ms");
  EXPECT_EQ(messages.back(),
            "Peer 10.0.0.1-198.18.0.9: 1 samples over 1 flows, RTT min 50.00 / p50 50.00 / p90 50.00 / p99 50.00 / "
            "max 50.00 ms");
}

// With an export slot the capture task publishes its cumulative histograms every second
// of its clock (from the frames measured by then) and with the last report; without
// one nothing is kept.
TEST_F(SnifferTest, PublishesHistogramsEverySecondOfItsClockAndAtTheLastReport) {
  WriteSegments({Data(kT0, 1, 100, 5), Echo(kT0 + 10 * kMs, 101, 5), Data(kT0 + 1500 * kMs, 101, 100, 6),
                 Echo(kT0 + 1600 * kMs, 201, 6), Data(kT0 + 1700 * kMs, 201, 100, 7),
                 Echo(kT0 + 1720 * kMs, 301, 7)});
  FathomSniffer& s = Make();
  auto slot = std::make_shared<ExportSlot>();
  s.ExportTo(slot);
  ASSERT_FALSE(s.OpenOffline());
  s.SniffOffline();
  // Published at 1.5 s, when one sample had been taken; the two after it wait.
  std::shared_ptr<const ExportedFigures> at1s = slot->Latest();
  ASSERT_TRUE(at1s);
  ASSERT_EQ(at1s->peers.size(), 1u);
  EXPECT_EQ(at1s->peers[0].key.Text(), "10.0.0.1-198.18.0.1");
  EXPECT_EQ(at1s->peers[0].Count(), 1u);
  EXPECT_EQ(at1s->peers[0].flows, 0u) << "no reporting interval has ended";
  EXPECT_EQ(at1s->packets, 3u);
  s.FinalReport();
  std::shared_ptr<const ExportedFigures> last = slot->Latest();
  ASSERT_EQ(last->peers.size(), 1u);
  EXPECT_EQ(last->peers[0].Count(), 3u);
  EXPECT_EQ(last->peers[0].sumNanos, (10 + 100 + 20) * kMs);
  EXPECT_EQ(last->peers[0].flows, 1u);
  EXPECT_EQ(last->packets, 6u);
  EXPECT_EQ(at1s->peers[0].Count(), 1u) << "a reader's copy stays as it was";
}

// A capture file read by workers: the reader publishes its count of records, each
// worker its share of the samples, to a slot of its own; added up, they are the file's.
TEST_F(SnifferTest, WorkersOfACaptureFilePublishEveryShare) {
  constexpr int kFlows = 16;
  WriteFrames([](pcapgen::CaptureWriter& w) {
    for (int i = 0; i < kFlows; ++i) {
      pcapgen::Endpoints ends;
      ends.localPort = static_cast<uint16_t>(40000 + i);
      pcapgen::ScriptedFlow flow(w, ends);
      const int64_t t = kT0 + i * 2 * kSec;
      for (const Segment& seg : {Data(t, 1, 100, 5), Echo(t + 10 * kMs, 101, 5), Data(t + kSec, 101, 100, 6),
                                 Echo(t + kSec + 20 * kMs, 201, 6)}) {
        ASSERT_FALSE(flow.Append(seg));
      }
    }
  });
  for (int64_t workers : {1, 4}) {
    SCOPED_TRACE(workers);
    config::InitConfig init;
    init.IdleTTL = idleTTL_;
    config::Config inst;
    inst.Interface = std::string(config::kFileInterface);
    inst.Pcap = path_;
    inst.Ips = {"198.18.0.1"};
    inst.Workers = workers;
    FathomSniffer s(init, inst, "tcp");
    s.ExportTo(std::make_shared<ExportSlot>());
    const std::vector<std::shared_ptr<ExportSlot>> slots = s.ExportSlots();
    // A file's reader and its workers, or the one task.
    ASSERT_EQ(slots.size(), workers == 1 ? 1u : static_cast<std::size_t>(workers) + 1);
    s.Start();
    ASSERT_TRUE(testing::Eventually([&] { return !s.Running(); }));
    ASSERT_TRUE(s.EndedCleanly());
    uint64_t samples = 0, sumNanos = 0, packets = 0;
    int measuring = 0;
    for (const auto& slot : slots) {
      std::shared_ptr<const ExportedFigures> f = slot->Latest();
      ASSERT_TRUE(f);
      packets += f->packets;
      measuring += f->peers.empty() ? 0 : 1;
      for (const PeerHistogram& p : f->peers) {
        EXPECT_EQ(p.key.Text(), "10.0.0.1-198.18.0.1");
        samples += p.Count();
        sumNanos += p.sumNanos;
      }
    }
    EXPECT_EQ(samples, 2u * kFlows);
    EXPECT_EQ(sumNanos, kFlows * 30 * kMs);
    EXPECT_EQ(packets, 4u * kFlows);
    if (workers > 1) {
      EXPECT_GT(measuring, 1) << "the flows were spread over the workers";
    }
  }
}

// A live sniffer's reporter that falls behind loses whole reports, never the capture
// task's time: each replaced snapshot is counted and said once, at the next report.
TEST_F(SnifferTest, ReportsReplacedWhileTheReporterIsBehindAreCountedAndSaid) {
  WriteFrames(FourFlows);
  log::ScopedCapture logs(log::Level::Warn);
  Sniff();  // no reporter: nothing takes the snapshots
  for (int tick = 1; tick <= 3; ++tick) sniffer_->AdvanceTo(kT0 + tick * kReportIntervalSeconds * kSec);
  EXPECT_EQ(sniffer_->Stats().snapshots, 3u);
  EXPECT_EQ(sniffer_->Reports().DroppedSnapshots(), 2u);
  EXPECT_THAT(logs.Messages(),
              ElementsAre("The reporter fell behind: 1 report(s) replaced by newer ones and 0 expired flow(s) dropped "
                          "since the last report",
                          "The reporter fell behind: 1 report(s) replaced by newer ones and 0 expired flow(s) dropped "
                          "since the last report"));
}

TEST_F(SnifferTest, StopRequestEndsTheFileLoopAfterTheCurrentFrame) {
  WriteSegments({Data(kT0, 1, 10, 1), Echo(kT0 + kMs, 11, 1), Data(kT0 + 2 * kMs, 11, 10, 2)});
  log::ScopedCapture logs(log::Level::Info);
  FathomSniffer& s = Make();
  ASSERT_FALSE(s.OpenOffline());
  s.RequestStop();
  s.SniffOffline();
  EXPECT_THAT(logs.Messages(), ::testing::Contains("Done sniffing."));
  Figures f = Read();
  EXPECT_THAT(f.Timed, ElementsAre(TCPKey{11, 1}));  // the first frame only

  // Read to its end, the loop ends without that line.
  log::ScopedCapture again(log::Level::Info);
  Sniff();
  EXPECT_THAT(again.Messages(), ::testing::Not(::testing::Contains("Done sniffing.")));
  EXPECT_EQ(Read().Sampled, 1u);
}

TEST_F(SnifferTest, UnreadableCaptureFileIsReported) {
  log::ScopedCapture logs(log::Level::Info);
  FathomSniffer& s = Make();
  EXPECT_TRUE(s.OpenOffline());
  EXPECT_THAT(logs.Messages(), ::testing::Contains("Unable to open pcap file \"" + path_ + "\""));
}

}  // namespace
}  // namespace fathom::capture
