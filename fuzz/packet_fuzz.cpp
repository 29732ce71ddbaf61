// Feeds arbitrary frames through FathomSniffer::handlePacket of a real sniffer with its
// real flow table, expiry wheel and report queue, the way the capture loops do; then
// checks what the table holds, moves the sniffer's clock past every deadline and checks
// what was handed over for the reporter.
//
// Input layout:
//   byte 0      index into kLinkTypes (modulo its size): the capture's link type
//   byte 1      settings:
//               bit 0 arms the FIN close deadline (expired_ttl 5 s instead of 0);
//               bit 1 takes the last report before every flow is expired, instead of
//               after;
//               bit 2 sends the frames through the capture-file loop (written as a
//               nanosecond pcap file in memory, opened and read by
//               OpenOffline/SniffOffline) instead of calling handlePacket frame by
//               frame; a last frame cut short by the end of the input becomes a record
//               cut short, so the loop's error path runs too;
//               bit 3 makes time steps coarse (kCoarseStepNanos), so close deadlines,
//               reporting ticks and idle deadlines fall within an input;
//               bit 4 has the memory guard find the heap over its threshold, so every
//               reporting tick flushes every flow's book-keeping
//   then frames, each: int8 time step (units of the step, negative steps move the
//               capture clock back), uint16 big-endian frame length, the frame bytes (a
//               length past the end of the input takes what is left)
//
// 10.0.0.1, 192.168.1.1, fd00::1 and fe80::1 are the capturing host's addresses, so
// both directions of a conversation between one of them and a peer happen, over IPv4
// and IPv6. The sniffer runs on capture time,
// as for a capture file: flows expire and reporting ticks come as the frames' times say.
//
// Invariants checked after the frames, per flow:
//   - the key's text reads back as the key, and the record's identity is the key's;
//   - a key's local side is a host address, or its remote side is not (the direction
//     rule puts the host first);
//   - without samples every figure is at its starting value;
//   - with samples SRTT is not zero, Min is floored at a microsecond and at most the
//     larger of Max and that floor, Last is at most Max, SRTT (the exact mean, floored)
//     lies between the floored smallest and the largest sample, and the jitter (the
//     differences' sum over the count) is below the largest sample;
//   - without the close deadline no flow is marked done;
//   - every flow has its deadline armed on the wheel, no later than its longest
//     deadline from now, and nothing else is armed;
//   - no more flows than TCP frames (than frames, in the capture-file mode).
// Then, once the clock has passed every deadline:
//   - the table is empty and nothing is armed;
//   - each of those flows was handed over as expired, the last time with its final
//     figures; a last report taken before carried exactly the measured flows, with
//     their figures; a flow whose final figures no report carried is marked so, and
//     one whose figures were reported is not; nothing was dropped.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/clock.hpp"
#include "config/config.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "discard_sink.hpp"
#include "capture/sniffer.hpp"

namespace {

using fathom::capture::CaptureInfo;
using fathom::handover::ExpiredFlow;
using fathom::capture::FathomSniffer;
using fathom::handover::FlowFigures;
using fathom::handover::FlowKey;
using fathom::handover::ReportQueue;
using fathom::handover::Snapshot;
using fathom::flows::TCPAccounting;

// DLT values the decoder distinguishes, plus one it does not know (DLT_USER0, read as
// Ethernet); the same list as the decoder target, so its corpus files carry over.
constexpr int kLinkTypes[] = {1, 113, 276, 12, 14, 101, 228, 229, 0, 108, 147};
constexpr std::size_t kLinkTypeCount = sizeof(kLinkTypes) / sizeof(kLinkTypes[0]);

constexpr uint8_t kExpiryBit = 0x01;
constexpr uint8_t kReportFirstBit = 0x02;
constexpr uint8_t kFileLoopBit = 0x04;
constexpr uint8_t kCoarseTimeBit = 0x08;
constexpr uint8_t kMemoryPressureBit = 0x10;
constexpr int64_t kExpiredTTLSeconds = 5;
constexpr int64_t kIdleTTLSeconds = 300;
constexpr int64_t kStartNanos = int64_t{1'700'000'000} * fathom::kNanosPerSecond;
// A step of 125 us: 127 steps reach about 16 ms, and a zero step gives the
// sub-microsecond samples that the floor handles.
constexpr int64_t kStepNanos = 125'000;
// A coarse step of 125 ms: 127 steps reach about 16 s, so a few frames pass a close
// deadline or a reporting tick, and about twenty an idle deadline.
constexpr int64_t kCoarseStepNanos = 125'000'000;
constexpr std::size_t kHeaderBytes = 2;
constexpr std::size_t kFrameHeaderBytes = 3;

const fathom::IPAddress kHostIPs[] = {fathom::IPAddress::V4({10, 0, 0, 1}), fathom::IPAddress::V4({192, 168, 1, 1}),
                                      *fathom::IPAddress::Parse("fd00::1"), *fathom::IPAddress::Parse("fe80::1")};
constexpr uint64_t kMinRTT = 1000;          // the floor of Min
constexpr uint64_t kMinSmoothedRTT = 1001;  // what a sub-microsecond sample adds to SRTT

// The machine the memory guard sees: 1 MiB of memory, and a heap of either nothing or
// all of it.
constexpr std::string_view kMeminfo = "MemTotal:           1024 kB\n";
constexpr uint64_t kPressedHeapBytes = 1024 * 1024;

// Nanosecond pcap file layout, little-endian.
constexpr uint32_t kPcapNanoMagic = 0xa1b23c4d;
constexpr uint16_t kPcapMajor = 2;
constexpr uint16_t kPcapMinor = 4;
constexpr uint32_t kPcapSnaplen = 262144;

// In-memory files: the capture the capture-file mode writes each input to, and the
// memory guard's meminfo.
int gCaptureFd = -1;
std::string gCapturePath;
std::string gMeminfoPath;

class PcapBytes {
 public:
  explicit PcapBytes(int linkType) {
    put32(kPcapNanoMagic);
    put16(kPcapMajor);
    put16(kPcapMinor);
    put32(0);
    put32(0);
    put32(kPcapSnaplen);
    put32(static_cast<uint32_t>(linkType));
  }
  // A record whose header announces `declared` bytes and which holds the `len` first.
  void Record(int64_t t, const uint8_t* frame, uint32_t len, uint32_t declared) {
    put32(static_cast<uint32_t>(t / fathom::kNanosPerSecond));
    put32(static_cast<uint32_t>(t % fathom::kNanosPerSecond));
    put32(declared);
    put32(declared);
    bytes_.insert(bytes_.end(), frame, frame + len);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void put16(uint16_t v) { bytes_.insert(bytes_.end(), {uint8_t(v), uint8_t(v >> 8)}); }
  void put32(uint32_t v) {
    bytes_.insert(bytes_.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  }
  std::vector<uint8_t> bytes_;
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sniffer invariant broken: %s\n", what);
    std::abort();
  }
}

using fathom::fuzzing::DiscardSink;  // the decode-error path logs at info level

int memoryFile(const char* name, std::string_view contents) {
  const int fd = ::memfd_create(name, 0);
  if (fd < 0 || ::write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) std::abort();
  return fd;
}

bool isHost(const fathom::IPAddress& ip) {
  for (const fathom::IPAddress& h : kHostIPs) {
    if (h == ip) return true;
  }
  return false;
}

bool sameFigures(const FlowFigures& a, const FlowFigures& b) {
  return a.key == b.key && a.SRTT == b.SRTT && a.Jitter == b.Jitter && a.Last == b.Last && a.Sampled == b.Sampled;
}

// A flow in the table once the frames are in: its figures, and whether a report still
// has to carry them.
struct Final {
  FlowFigures figures;
  bool unreported = false;
};
using Finals = absl::flat_hash_map<FlowKey, Final>;

Finals checkFlows(FathomSniffer& s, bool closeArmed, std::size_t tcpFrames) {
  const int64_t longestDeadline = std::max(s.IdleTTL, s.ExpTTL) * fathom::kNanosPerSecond;
  Finals finals;
  s.Flows().ForEach([&](const TCPAccounting& flow) {
    const FlowKey key = flow.Key();
    const auto parsed = FlowKey::Parse(key.Text().view());
    check(parsed.has_value() && *parsed == key, "flow key text does not read back");
    check(isHost(key.Local()) || !isHost(key.Remote()), "flow keyed with the host as remote side");
    check(key.Local().IsV6() == key.Remote().IsV6() && key.IsV6() == flow.IsV6(), "a flow of two families");
    check(s.Flows().Get(key) == &flow, "a record is not found under its own key");
    if (flow.Sampled == 0) {
      check(flow.SumRTT == 0 && flow.SumDiff == 0 && flow.Max == 0 && flow.Min == UINT64_MAX && flow.Last == 0,
            "figures moved without a sample");
    } else {
      check(flow.SRTT() != 0, "sampled flow with SRTT 0");
      check(flow.Min >= kMinRTT, "Min below its floor");
      check(flow.Min <= std::max(flow.Max, kMinRTT), "Min above Max");
      check(flow.Last <= flow.Max, "Last above Max");
      check(flow.SRTT() >= flow.Min, "SRTT below every sample");
      check(flow.SRTT() <= std::max(flow.Max, kMinSmoothedRTT), "SRTT above every sample");
      check(flow.Jitter() <= flow.Max, "jitter above every sample");
    }
    check(flow.ReportedSampled <= flow.Sampled, "more samples reported than taken");
    check(closeArmed || !flow.Done, "flow done without a close deadline");
    check(flow.Expiry().Armed(), "flow without a deadline");
    check(flow.Expiry().Deadline() <= s.Now() + longestDeadline, "deadline beyond the longest one from now");
    const bool fresh = finals.emplace(key, Final{{key, flow.SRTT(), flow.Jitter(), flow.Last, flow.Sampled},
                                                 flow.Sampled > flow.ReportedSampled})
                           .second;
    check(fresh, "two records under one key");
  });
  check(finals.size() == s.Flows().Size(), "the table's walk misses records");
  check(s.ArmedExpiries() == finals.size(), "armed deadlines other than the flows'");
  check(finals.size() <= tcpFrames, "more flows than TCP frames");
  return finals;
}

// What the reporter would be handed from here on, in order.
struct HandedOver {
  std::vector<ExpiredFlow> expired;
  std::optional<Snapshot> latest;

  void Add(ReportQueue::Item& item) {
    item.ForEachExpired([&](const ExpiredFlow& e) { expired.push_back(e); });
    if (item.snapshot) latest = std::move(item.snapshot);
  }
};

// A snapshot carries measured flows only, each once.
void checkSnapshot(const Snapshot& snap) {
  absl::flat_hash_map<FlowKey, int> seen;
  for (const FlowFigures& f : snap.measured) {
    check(f.Sampled > 0, "a snapshot carries a flow without samples");
    check(++seen[f.key] == 1, "a snapshot carries a flow twice");
  }
}

// The last report taken with every flow still in the table carries exactly the
// measured ones, with their figures.
void checkLastReport(const Snapshot& snap, const Finals& finals) {
  checkSnapshot(snap);
  check(snap.flows == finals.size(), "the last report counts other flows than the table's");
  std::size_t measured = 0;
  for (const auto& [key, f] : finals) measured += f.figures.Sampled > 0;
  check(snap.measured.size() == measured, "the last report misses measured flows");
  for (const FlowFigures& f : snap.measured) {
    auto it = finals.find(f.key);
    check(it != finals.end() && sameFigures(it->second.figures, f), "the last report's figures are not the table's");
  }
}

// Every flow left the table with its final figures. A flow whose figures a report
// carried after the frames is not marked unreported; one whose figures no report
// carried is, unless `after` (the report taken while the flows expired, if any)
// carried them.
// `replaced`: a waiting report was replaced by a newer one, which marks every expired
// flow still waiting as unreported (a repeat rather than a loss).
void checkExpired(const Finals& finals, const std::vector<ExpiredFlow>& expired, const Snapshot* after,
                  bool replaced) {
  absl::flat_hash_map<FlowKey, const ExpiredFlow*> last;
  for (const ExpiredFlow& e : expired) {
    check(!e.unreported || e.figures.Sampled > 0, "a flow without samples is marked unreported");
    last[e.figures.key] = &e;
  }
  absl::flat_hash_map<FlowKey, const FlowFigures*> carried;
  if (after != nullptr) {
    for (const FlowFigures& f : after->measured) carried[f.key] = &f;
  }
  for (const auto& [key, f] : finals) {
    auto it = last.find(key);
    check(it != last.end(), "a flow left the table without being handed over");
    const ExpiredFlow& e = *it->second;
    check(sameFigures(e.figures, f.figures), "an expired flow's figures are not its final ones");
    if (!f.unreported) {
      check(!e.unreported || replaced, "a reported flow is marked unreported");
    } else if (!e.unreported) {
      auto c = carried.find(key);
      check(c != carried.end() && sameFigures(*c->second, f.figures), "a flow's final figures were never reported");
    }
  }
}

// Each peer's sketch counted samples of flows that joined it; returns their number.
uint64_t checkPeers(const std::vector<fathom::handover::PeerFigures>& peers) {
  uint64_t samples = 0;
  for (const auto& p : peers) {
    check(p.flows >= 1 && p.rtt.Count() >= p.flows, "a peer with fewer samples than flows");
    check(p.rtt.Min() >= kMinRTT && p.rtt.Min() <= p.rtt.Max(), "a peer's min out of place");
    const double median = p.rtt.Quantile(1, 2);
    check(median >= static_cast<double>(p.rtt.Min()) && median <= static_cast<double>(p.rtt.Max()),
          "a peer's median outside its min and max");
    samples += p.rtt.Count();
  }
  return samples;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto made = fathom::log::AsyncLogger::New(fathom::log::Level::Info, std::make_unique<DiscardSink>());
  if (!made) std::abort();
  fathom::log::Install(std::move(made).Value());
  gCaptureFd = memoryFile("packet_fuzz", {});
  gCapturePath = "/proc/self/fd/" + std::to_string(gCaptureFd);
  gMeminfoPath = "/proc/self/fd/" + std::to_string(memoryFile("packet_fuzz_meminfo", kMeminfo));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < kHeaderBytes) return 0;
  const uint8_t settings = data[1];
  const bool closeArmed = (settings & kExpiryBit) != 0;
  const bool reportFirst = (settings & kReportFirstBit) != 0;
  const bool fileLoop = (settings & kFileLoopBit) != 0;
  const int64_t stepNanos = (settings & kCoarseTimeBit) != 0 ? kCoarseStepNanos : kStepNanos;
  const uint64_t heapBytes = (settings & kMemoryPressureBit) != 0 ? kPressedHeapBytes : 0;

  fathom::config::InitConfig init;
  init.IdleTTL = kIdleTTLSeconds;
  init.ExpTTL = closeArmed ? kExpiredTTLSeconds : 0;
  const int linkType = kLinkTypes[data[0] % kLinkTypeCount];
  fathom::config::Config instance;
  // A capture-file instance: its clock is capture time alone, whichever way frames come.
  instance.Interface = fathom::config::kFileInterface;
  instance.Pcap = gCapturePath;
  FathomSniffer s(init, instance, "tcp",
                  fathom::capture::MemoryProbes{.heapBytes = [heapBytes] { return heapBytes; },
                                                .meminfoPath = gMeminfoPath});
  // Nobody takes from the queue while the frames go in: a newer report replaces a
  // waiting one rather than wait for a reader that never comes.
  s.Reports().SetPolicy(ReportQueue::FullPolicy::KeepLatest);
  for (const fathom::IPAddress& ip : kHostIPs) s.AddHostIP(ip);
  s.Decoder().SetLinkType(linkType);
  PcapBytes file(linkType);

  int64_t t = kStartNanos;
  std::size_t at = kHeaderBytes;
  std::size_t tcpFrames = 0;
  while (at + kFrameHeaderBytes <= size) {
    const auto step = static_cast<int8_t>(data[at]);
    const std::size_t declared = std::size_t{data[at + 1]} << 8 | data[at + 2];
    at += kFrameHeaderBytes;
    const std::size_t len = std::min(declared, size - at);
    t += step * stepNanos;
    const auto frameLen = static_cast<uint32_t>(len);
    if (fileLoop) {
      file.Record(t, data + at, frameLen, static_cast<uint32_t>(declared));
      ++tcpFrames;  // not known without decoding: the bound is the frame count
    } else {
      const CaptureInfo info{t, frameLen, frameLen, 0};
      if (!s.handlePacket({data + at, len}, info)) {
        const auto decoded = s.Decoder().Decoded();
        if (std::find(decoded.begin(), decoded.end(), fathom::flows::LayerType::TCP) != decoded.end()) ++tcpFrames;
      }
    }
    at += len;
  }
  if (fileLoop) {
    const auto& bytes = file.bytes();
    if (::ftruncate(gCaptureFd, 0) != 0 ||
        ::pwrite(gCaptureFd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      std::abort();
    }
    check(!s.OpenOffline(), "a well-formed capture file did not open");
    s.SniffOffline();
  }
  Finals finals = checkFlows(s, closeArmed, tcpFrames);

  HandedOver handed;
  ReportQueue::Item item;
  // Samples the peers counted: every sample of every flow, once.
  uint64_t peerSamples = 0;
  if (reportFirst) {
    s.FinalReport();
    check(s.Reports().Pop(item) && item.snapshot.has_value(), "the last report was not handed over");
    checkLastReport(*item.snapshot, finals);
    peerSamples += checkPeers(item.snapshot->peers);
    // That report carried every measured flow's final figures.
    for (auto& [key, f] : finals) f.unreported = false;
    item.snapshot.reset();
    handed.Add(item);
  }
  // Past every deadline, and at most one tick late.
  s.AdvanceTo(s.Now() + (std::max(kIdleTTLSeconds, kExpiredTTLSeconds) + 1) * fathom::kNanosPerSecond);
  check(s.Flows().Size() == 0, "flows left after every deadline passed");
  check(s.ArmedExpiries() == 0, "deadlines armed after every flow expired");
  s.Reports().Close();
  while (s.Reports().Pop(item)) handed.Add(item);
  if (handed.latest) checkSnapshot(*handed.latest);
  checkExpired(finals, handed.expired, handed.latest ? &*handed.latest : nullptr, s.Reports().DroppedSnapshots() > 0);
  check(s.Reports().DroppedExpired() == 0, "expired flows dropped");
  peerSamples += checkPeers(s.Peers());
  uint64_t flowSamples = 0;
  for (const ExpiredFlow& e : handed.expired) flowSamples += e.figures.Sampled;
  check(peerSamples == flowSamples, "the peers' samples are not the flows'");
  return 0;
}
