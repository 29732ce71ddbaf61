// Feeds arbitrary bytes to the frame decoder. The first input byte picks the link type,
// the rest is the frame. Beyond the sanitizers' checks, it asserts what the RTT code
// relies on: every span a record exposes lies inside the frame, headers and payloads
// are adjacent, success always lists at least one layer, the option walk stays
// inside the option bytes, and the one-pass read of the common frames (DecodeTCP)
// answers exactly as Decode does.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "flows/decoder.hpp"

namespace {

using fathom::flows::Bytes;
using fathom::flows::FathomDecoder;
using fathom::flows::LayerType;

// DLT values the decoder distinguishes, plus one it does not know (DLT_USER0, read as
// Ethernet). The corpus files start with an index into this list.
constexpr int kLinkTypes[] = {1, 113, 276, 12, 14, 101, 228, 229, 0, 108, 147};
constexpr uint8_t kTimestampOption = 8;
constexpr unsigned kMinHeaderWords = 5;
constexpr unsigned kWordLen = 4;
constexpr std::size_t kLinkTypeCount = sizeof(kLinkTypes) / sizeof(kLinkTypes[0]);

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "decoder invariant broken: %s\n", what);
    std::abort();
  }
}

void checkInside(Bytes inner, Bytes frame, const char* what) {
  if (inner.empty()) return;
  check(inner.data() >= frame.data() && inner.data() + inner.size() <= frame.data() + frame.size(), what);
}

struct HeaderSpans {
  Bytes contents;
  Bytes payload;
};

HeaderSpans spansOf(const FathomDecoder& d, LayerType kind) {
  switch (kind) {
    case LayerType::Ethernet: return {d.eth.Contents, d.eth.Payload};
    case LayerType::Dot1Q: return {d.dot1q.Contents, d.dot1q.Payload};
    case LayerType::LinuxSLL:
    case LayerType::LinuxSLL2: return {d.sll.Contents, d.sll.Payload};
    case LayerType::Loopback: return {d.loopback.Contents, d.loopback.Payload};
    case LayerType::IPv4: return {d.ip4.Contents, d.ip4.Payload};
    case LayerType::IPv6: return {d.ip6.Contents, d.ip6.Payload};
    case LayerType::IPv6HopByHop:
    case LayerType::IPv6Routing:
    case LayerType::IPv6Fragment:
    case LayerType::IPv6Destination: return {d.ip6extensions.Contents, d.ip6extensions.Payload};
    case LayerType::TCP: return {d.tcp.Contents, d.tcp.Payload};
    case LayerType::Payload: return {{}, d.payload.Data};
    default: check(false, "undecodable kind in decoded list"); return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static FathomDecoder d = fathom::flows::NewFathomDecoder();
  d.SetLinkType(kLinkTypes[data[0] % kLinkTypeCount]);
  const Bytes frame(data + 1, size - 1);

  const fathom::Error err = d.Decode(frame);
  const auto decoded = d.Decoded();
  check(decoded.size() <= FathomDecoder::kMaxLayers, "decoded list over capacity");
  check(err.Ok() ? !decoded.empty() : !err.Message().empty(), "success without layers or silent failure");

  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const HeaderSpans s = spansOf(d, decoded[i]);
    checkInside(s.contents, frame, "header outside frame");
    checkInside(s.payload, frame, "payload outside frame");
    if (decoded[i] != LayerType::Payload) {
      check(s.contents.data() + s.contents.size() == s.payload.data(), "payload does not follow its header");
    }
  }
  if (err.Ok()) {
    const HeaderSpans last = spansOf(d, decoded.back());
    check(decoded.back() == LayerType::Payload || last.payload.empty(), "bytes left after success");
  }

  for (const LayerType kind : decoded) {
    if (kind == LayerType::IPv4) {
      check(d.ip4.IHL >= kMinHeaderWords && d.ip4.Contents.size() == d.ip4.IHL * kWordLen, "IPv4 header length");
      check(d.ip4.Length == 0 || d.ip4.Contents.size() + d.ip4.Payload.size() <= d.ip4.Length,
            "IPv4 payload beyond total length");
    }
    if (kind != LayerType::TCP) continue;
    check(d.tcp.DataOffset >= kMinHeaderWords && d.tcp.Contents.size() == d.tcp.DataOffset * kWordLen, "TCP data offset");
    const Bytes opts = d.tcp.OptionBytes;
    checkInside(opts, frame, "TCP options outside frame");
    std::size_t walked = 0;
    bool sawTimestamp = false;
    for (const fathom::flows::TCPOption o : d.tcp.Options()) {
      checkInside(o.Data, opts, "TCP option data outside options");
      check(++walked <= opts.size(), "TCP option walk does not advance");
      sawTimestamp = sawTimestamp || o.Kind == kTimestampOption;
    }
    const fathom::flows::Timestamps ts = fathom::flows::GetTimestamps(d.tcp);
    check(ts.err.Ok() == sawTimestamp, "GetTimestamps disagrees with the option walk");
    check(ts.err.Ok() || (ts.TSval == 0 && ts.TSecr == 0), "values without a timestamp option");
  }

  static FathomDecoder onePass = fathom::flows::NewFathomDecoder();
  onePass.SetLinkType(kLinkTypes[data[0] % kLinkTypeCount]);
  fathom::flows::TCPSummary summary;
  bool isTCP = false;
  const fathom::Error quick = onePass.DecodeTCP(frame, summary, isTCP);
  check(quick.Message() == err.Message(), "DecodeTCP and Decode disagree on the error");
  const auto listed = onePass.Decoded();
  check(std::equal(listed.begin(), listed.end(), decoded.begin(), decoded.end()),
        "DecodeTCP and Decode list different layers");
  bool sawIP = false, wantTCP = false;
  for (const LayerType kind : decoded) {
    sawIP = sawIP || kind == LayerType::IPv4 || kind == LayerType::IPv6;
    wantTCP = wantTCP || (kind == LayerType::TCP && sawIP);
  }
  check(isTCP == (err.Ok() && wantTCP), "DecodeTCP misjudges TCP over IP");
  check(!isTCP || summary == d.Summarize(), "DecodeTCP sums the segment up differently");
  // What the sniffer takes from the summary holds together: the headers lie inside the
  // IP length the header gives (when it gives one).
  check(!isTCP || summary.IPLength == 0 || summary.IPLength >= summary.HeadersLength,
        "headers longer than the IP length");
  return 0;
}
