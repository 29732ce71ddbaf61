// Feeds arbitrary frames through FathomSniffer::handlePacket of a real sniffer with its
// real flow table, the way the capture loops do, and then checks what the table holds.
//
// Input layout:
//   byte 0      index into kLinkTypes (modulo its size): the capture's link type
//   byte 1      settings: bit 0 arms the FIN close timer (expired_ttl 5 s instead of 0),
//               bit 1 switches on exponential smoothing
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
//   - no more flows than TCP frames.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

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
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < kHeaderBytes) return 0;
  const bool expiryArmed = (data[1] & kExpiryBit) != 0;

  fathom::ManualClock clock(kStartNanos, 0);
  fathom::config::InitConfig init;
  init.IdleTTL = kIdleTTLSeconds;
  init.ExpTTL = expiryArmed ? kExpiredTTLSeconds : 0;
  fathom::config::Config instance;
  instance.Interface = "fuzz0";
  FathomSniffer s(init, instance, "tcp", clock, fathom::TimerService::Options{.startThread = false});
  s.Soften = (data[1] & kSoftenBit) != 0;
  for (const IPv4Address& ip : kHostIPs) s.AddHostIP(ip);
  s.decoder.SetLinkType(kLinkTypes[data[0] % kLinkTypeCount]);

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
    const CaptureInfo info{t, frameLen, frameLen, 0};
    if (!s.handlePacket({data + at, len}, info)) {
      const auto decoded = s.decoder.Decoded();
      if (std::find(decoded.begin(), decoded.end(), fathom::sniffer::LayerType::TCP) != decoded.end()) ++tcpFrames;
    }
    at += len;
  }
  checkFlows(s, expiryArmed, tcpFrames);
  return 0;
}
