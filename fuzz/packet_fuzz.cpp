// Feeds arbitrary frames through FathomSniffer::handlePacket of a real sniffer with its
// real flow table, the way the capture loops do, and then checks what the table holds.
//
// Input layout:
//   byte 0      index into kLinkTypes (modulo its size): the capture's link type
//   byte 1      settings: bit 0 arms the FIN close timer (expired_ttl 5 s instead of 0),
//               bit 1 switches on exponential smoothing, bit 2 sends the frames through
//               the capture-file loop (written as a nanosecond pcap file in memory,
//               opened and read by OpenOffline/SniffOffline) instead of calling
//               handlePacket frame by frame; a last frame cut short by the end of the
//               input becomes a record cut short, so the loop's error path runs too
//   then frames, each: int8 time step (units of kStepNanos, negative steps move the
//               capture clock back), uint16 big-endian frame length, the frame bytes (a
//               length past the end of the input takes what is left)
//
// 10.0.0.1 and 192.168.1.1 are the capturing host's addresses, so both directions of a
// conversation between one of them and a peer happen. Timers are never run (the timer
// service has no thread here), so nothing leaves the table during one input.
//
// Invariants checked after each input, per flow:
//   - the key's text reads back as the key, and the record's identity is the key's;
//   - a key's local side is a host address, or its remote side is not (the direction
//     rule puts the host first);
//   - without samples every figure is at its starting value;
//   - with samples SRTT is not zero, Min is floored at a microsecond and at most the
//     larger of Max and that floor, Last is at most Max, and SRTT lies between the
//     floored smallest and the largest sample (with slack for truncation);
//   - without the close timer no flow is marked done;
//   - no more flows than TCP frames (than frames, in the capture-file mode).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "config/config.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "sniffer/sniffer.hpp"

namespace {

using fathom::sniffer::CaptureInfo;
using fathom::sniffer::FathomSniffer;
using fathom::sniffer::FlowKey;
using fathom::sniffer::IPv4Address;

// DLT values the decoder distinguishes, plus one it does not know (DLT_USER0, read as
// Ethernet); the same list as the decoder target, so its corpus files carry over.
constexpr int kLinkTypes[] = {1, 113, 276, 12, 14, 101, 228, 229, 0, 108, 147};
constexpr std::size_t kLinkTypeCount = sizeof(kLinkTypes) / sizeof(kLinkTypes[0]);

constexpr uint8_t kExpiryBit = 0x01;
constexpr uint8_t kSoftenBit = 0x02;
constexpr uint8_t kFileLoopBit = 0x04;
constexpr int64_t kExpiredTTLSeconds = 5;
constexpr int64_t kIdleTTLSeconds = 300;
constexpr int64_t kStartNanos = int64_t{1'700'000'000} * fathom::kNanosPerSecond;
// A step of 125 us: 127 steps reach about 16 ms, and a zero step gives the
// sub-microsecond samples that the floor handles.
constexpr int64_t kStepNanos = 125'000;
constexpr std::size_t kHeaderBytes = 2;
constexpr std::size_t kFrameHeaderBytes = 3;

constexpr IPv4Address kHostIPs[] = {{10, 0, 0, 1}, {192, 168, 1, 1}};
constexpr uint64_t kMinRTT = 1000;          // the floor of Min
constexpr uint64_t kMinSmoothedRTT = 1001;  // what a sub-microsecond sample adds to SRTT
// SRTT loses less than one nanosecond per fold to truncation; the exponential rule can
// sit a few nanoseconds off its inputs.
constexpr uint64_t kSmoothingSlack = 8;

// Nanosecond pcap file layout, little-endian.
constexpr uint32_t kPcapNanoMagic = 0xa1b23c4d;
constexpr uint16_t kPcapMajor = 2;
constexpr uint16_t kPcapMinor = 4;
constexpr uint32_t kPcapSnaplen = 262144;

// The in-memory file the capture-file mode writes each input to.
int gCaptureFd = -1;
std::string gCapturePath;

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

// Every line is formatted (the decode-error path logs at info level) and then dropped.
class DiscardSink final : public fathom::log::Sink {
 public:
  void Write(std::string_view) override {}
  void Flush() override {}
  void Close() override {}
};

bool isHost(const IPv4Address& ip) {
  for (const IPv4Address& h : kHostIPs) {
    if (h == ip) return true;
  }
  return false;
}

void checkFlows(FathomSniffer& s, bool expiryArmed, std::size_t tcpFrames) {
  std::size_t flows = 0;
  auto keys = s.flows.FlowMapKeyIterator();
  while (auto key = keys.Next()) {
    ++flows;
    const auto parsed = FlowKey::Parse(key->Text().view());
    check(parsed.has_value() && *parsed == *key, "flow key text does not read back");
    check(isHost(key->LocalIP) || !isHost(key->RemoteIP), "flow keyed with the host as remote side");
    auto flow = s.flows.Get(*key);
    check(flow != nullptr, "listed key without a record");
    check(flow->Src == key->LocalIP && flow->Sport == key->LocalPort && flow->Dst == key->RemoteIP &&
              flow->Dport == key->RemotePort,
          "record identity differs from its key");
    fathom::ReadLock lock(flow->Mutex());
    if (flow->Sampled == 0) {
      check(flow->SRTT == 0 && flow->Jitter == 0 && flow->Max == 0 && flow->Min == UINT64_MAX && flow->Last == 0,
            "figures moved without a sample");
    } else {
      check(flow->SRTT != 0, "sampled flow with SRTT 0");
      check(flow->Min >= kMinRTT, "Min below its floor");
      check(flow->Min <= std::max(flow->Max, kMinRTT), "Min above Max");
      check(flow->Last <= flow->Max, "Last above Max");
      const uint64_t slack = kSmoothingSlack + flow->Sampled;
      check(flow->SRTT + slack >= flow->Min, "SRTT below every sample");
      check(flow->SRTT <= std::max(flow->Max, kMinSmoothedRTT) + slack, "SRTT above every sample");
    }
    check(expiryArmed || !flow->Done, "flow done without a close timer");
  }
  check(flows <= tcpFrames, "more flows than TCP frames");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto made = fathom::log::AsyncLogger::New(fathom::log::Level::Info, std::make_unique<DiscardSink>());
  if (made.err) std::abort();
  fathom::log::Install(std::move(made.logger));
  gCaptureFd = ::memfd_create("packet_fuzz", 0);
  if (gCaptureFd < 0) std::abort();
  gCapturePath = "/proc/self/fd/" + std::to_string(gCaptureFd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < kHeaderBytes) return 0;
  const bool expiryArmed = (data[1] & kExpiryBit) != 0;

  fathom::ManualClock clock(kStartNanos, 0);
  fathom::config::InitConfig init;
  init.IdleTTL = kIdleTTLSeconds;
  init.ExpTTL = expiryArmed ? kExpiredTTLSeconds : 0;
  const bool fileLoop = (data[1] & kFileLoopBit) != 0;
  const int linkType = kLinkTypes[data[0] % kLinkTypeCount];
  fathom::config::Config instance;
  instance.Interface = "fuzz0";
  instance.Pcap = gCapturePath;
  FathomSniffer s(init, instance, "tcp", clock, fathom::TimerService::Options{.startThread = false});
  s.Soften = (data[1] & kSoftenBit) != 0;
  for (const IPv4Address& ip : kHostIPs) s.AddHostIP(ip);
  s.decoder.SetLinkType(linkType);
  PcapBytes file(linkType);

  int64_t t = kStartNanos;
  std::size_t at = kHeaderBytes;
  std::size_t tcpFrames = 0;
  while (at + kFrameHeaderBytes <= size) {
    const auto step = static_cast<int8_t>(data[at]);
    const std::size_t declared = std::size_t{data[at + 1]} << 8 | data[at + 2];
    at += kFrameHeaderBytes;
    const std::size_t len = std::min(declared, size - at);
    t += step * kStepNanos;
    const auto frameLen = static_cast<uint32_t>(len);
    if (fileLoop) {
      file.Record(t, data + at, frameLen, static_cast<uint32_t>(declared));
      ++tcpFrames;  // not known without decoding: the bound is the frame count
    } else {
      const CaptureInfo info{t, frameLen, frameLen, 0};
      if (!s.handlePacket({data + at, len}, info)) {
        const auto decoded = s.decoder.Decoded();
        if (std::find(decoded.begin(), decoded.end(), fathom::sniffer::LayerType::TCP) != decoded.end()) ++tcpFrames;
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
  checkFlows(s, expiryArmed, tcpFrames);
  return 0;
}
