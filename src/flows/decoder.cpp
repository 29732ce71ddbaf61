#include "flows/decoder.hpp"

#include <algorithm>
#include <cstring>

namespace fathom::flows {
namespace {

using namespace wire;

// libpcap link types, named here so the header does not pull in pcap.h.
constexpr int kDLTNull = 0;
constexpr int kDLTEthernet = 1;
constexpr int kDLTRaw = 12;
constexpr int kDLTRawOpenBSD = 14;
constexpr int kLinkTypeRaw = 101;
constexpr int kDLTLoop = 108;
constexpr int kDLTLinuxSLL = 113;
constexpr int kDLTIPv4 = 228;
constexpr int kDLTIPv6 = 229;
constexpr int kDLTLinuxSLL2 = 276;

constexpr std::size_t kLayerTypeCount = static_cast<std::size_t>(LayerType::Unknown) + 1;

constexpr std::array<std::string_view, kLayerTypeCount> kLayerNames = {
    "Ethernet", "Dot1Q",  "IPv4",      "IPv6",    "IPv6HopByHop", "IPv6Routing", "IPv6Fragment",
    "IPv6Destination", "TCP", "Payload", "LinuxSLL", "LinuxSLL2", "Loopback", "UDP",
    "ICMPv4",   "ICMPv6", "IGMP",      "GRE",     "IPSecAH",      "IPSecESP",    "SCTP",
    "ARP",      "LLC",    "Fragment",  "Unknown",
};

// "No decoder for layer type <Name>" for every kind, built at compile time so the
// common rejections (UDP, ARP, Fragment, ...) are static errors that cost nothing.
constexpr std::string_view kNoDecoderPrefix = "No decoder for layer type ";
constexpr std::size_t kNoDecoderTextCapacity = 48;
using NoDecoderText = std::array<char, kNoDecoderTextCapacity>;
constexpr std::array<NoDecoderText, kLayerTypeCount> kNoDecoderTexts = [] {
  std::array<NoDecoderText, kLayerTypeCount> out{};
  for (std::size_t k = 0; k < kLayerTypeCount; ++k) {
    std::size_t n = 0;
    for (char c : kNoDecoderPrefix) out[k][n++] = c;
    for (char c : kLayerNames[k]) out[k][n++] = c;
    out[k][n] = '\0';
  }
  return out;
}();
static_assert(std::all_of(kLayerNames.begin(), kLayerNames.end(), [](std::string_view n) {
  return kNoDecoderPrefix.size() + n.size() < kNoDecoderTextCapacity;
}));

// Header sizes and field values.
constexpr std::size_t kDot1QHeaderLen = 4;
constexpr std::size_t kLinuxSLLHeaderLen = 16;
constexpr std::size_t kLinuxSLL2HeaderLen = 20;
constexpr std::size_t kLinuxSLLAddrCapacity = 8;
constexpr std::size_t kLoopbackHeaderLen = 4;
constexpr std::size_t kIPv6ExtensionUnit = 8;  // extension lengths count 8-byte units
constexpr std::size_t kIPv6FragmentHeaderLen = 8;
constexpr int kIPv6FragOffsetShift = 3;
constexpr uint16_t kIPv6MoreFragments = 0x1;
constexpr int kDot1QPriorityShift = 13;
constexpr uint16_t kDot1QDropEligible = 0x1000;
constexpr uint16_t kDot1QVLANMask = 0x0fff;
constexpr int kIPv6TrafficClassShift = 20;
constexpr uint32_t kIPv6FlowLabelMask = 0x000fffff;

constexpr uint16_t kEtherTypeARP = 0x0806;
constexpr uint16_t kEtherTypeDot1Q = 0x8100;
constexpr uint16_t kEtherTypeQinQ = 0x88A8;
constexpr uint16_t kEtherTypeMin = 0x0600;  // smaller values are 802.3 lengths

constexpr uint8_t kProtoHopByHop = 0;
constexpr uint8_t kProtoICMPv4 = 1;
constexpr uint8_t kProtoIGMP = 2;
constexpr uint8_t kProtoIPv4 = 4;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kProtoIPv6 = 41;
constexpr uint8_t kProtoRouting = 43;
constexpr uint8_t kProtoFragment = 44;
constexpr uint8_t kProtoGRE = 47;
constexpr uint8_t kProtoESP = 50;
constexpr uint8_t kProtoAH = 51;
constexpr uint8_t kProtoICMPv6 = 58;
constexpr uint8_t kProtoDestination = 60;
constexpr uint8_t kProtoSCTP = 132;

// Address families in a loopback header; IPv6's number differs between systems.
constexpr uint32_t kFamilyIPv4 = 2;
constexpr uint32_t kFamilyIPv6Linux = 10;
constexpr uint32_t kFamilyIPv6NetBSD = 24;
constexpr uint32_t kFamilyIPv6FreeBSD = 28;
constexpr uint32_t kFamilyIPv6Darwin = 30;

constexpr uint8_t kTCPOptionEndOfList = 0;
constexpr uint8_t kTCPOptionNOP = 1;
constexpr uint8_t kTCPOptionTimestamp = 8;
constexpr std::size_t kTCPOptionHeaderLen = 2;  // kind and length
constexpr uint8_t kTCPFlagNS = 0x01;  // in the data-offset byte
constexpr uint8_t kTCPFlagPSH = 0x08;
constexpr uint8_t kTCPFlagURG = 0x20;
constexpr uint8_t kTCPFlagECE = 0x40;
constexpr uint8_t kTCPFlagCWR = 0x80;

constexpr const char* kNoTimestamps = "No TCP timestamp Options!";

using ProtocolMap = std::array<LayerType, 256>;

// IPv4 never leads to an IPv6 extension header; IPv6 and its extensions may.
constexpr ProtocolMap makeProtocolMap(bool ipv6Extensions) {
  ProtocolMap m{};
  m.fill(LayerType::Unknown);
  m[kProtoICMPv4] = LayerType::ICMPv4;
  m[kProtoIGMP] = LayerType::IGMP;
  m[kProtoIPv4] = LayerType::IPv4;
  m[kProtoTCP] = LayerType::TCP;
  m[kProtoUDP] = LayerType::UDP;
  m[kProtoIPv6] = LayerType::IPv6;
  m[kProtoGRE] = LayerType::GRE;
  m[kProtoESP] = LayerType::IPSecESP;
  m[kProtoAH] = LayerType::IPSecAH;
  m[kProtoICMPv6] = LayerType::ICMPv6;
  m[kProtoSCTP] = LayerType::SCTP;
  if (ipv6Extensions) {
    m[kProtoHopByHop] = LayerType::IPv6HopByHop;
    m[kProtoRouting] = LayerType::IPv6Routing;
    m[kProtoFragment] = LayerType::IPv6Fragment;
    m[kProtoDestination] = LayerType::IPv6Destination;
  }
  return m;
}
constexpr ProtocolMap kIPv4Protocols = makeProtocolMap(false);
constexpr ProtocolMap kIPv6Protocols = makeProtocolMap(true);

constexpr uint32_t le32(Bytes b, std::size_t off) noexcept {
  return uint32_t{b[off + 3]} << 24 | uint32_t{b[off + 2]} << 16 | uint32_t{b[off + 1]} << 8 |
         uint32_t{b[off]};
}

template <std::size_t N>
void copyBytes(Bytes b, std::size_t off, std::array<uint8_t, N>& out) noexcept {
  std::memcpy(out.data(), b.data() + off, N);
}

LayerType etherTypeKind(uint16_t t) noexcept {
  switch (t) {
    case kEtherTypeIPv4: return LayerType::IPv4;
    case kEtherTypeIPv6: return LayerType::IPv6;
    case kEtherTypeDot1Q:
    case kEtherTypeQinQ: return LayerType::Dot1Q;
    case kEtherTypeARP: return LayerType::ARP;
    default: return t < kEtherTypeMin ? LayerType::LLC : LayerType::Unknown;
  }
}

LayerType familyKind(uint32_t family) noexcept {
  switch (family) {
    case kFamilyIPv4: return LayerType::IPv4;
    case kFamilyIPv6Linux:
    case kFamilyIPv6NetBSD:
    case kFamilyIPv6FreeBSD:
    case kFamilyIPv6Darwin: return LayerType::IPv6;
    default: return LayerType::Unknown;
  }
}

// What a layer hands on: the kind it names, its payload, and the raw number that named
// the kind (for the error text when that kind is unknown).
struct Step {
  LayerType next;
  Bytes rest;
  uint32_t number;
};

// Each layer decoder checks lengths before reading and validates the whole header before
// it writes anything: a failing layer leaves its record as it was, which matters when the
// same kind occurs twice (IP in IP) and the outer one is already listed as decoded.
// Returns static error text or nullptr.
const char* decodeEthernet(Bytes b, EthernetLayer& l, Step& s) noexcept {
  if (b.size() < kEthernetHeaderLen) return "Ethernet frame too short";
  copyBytes(b, 0, l.DstMAC);
  copyBytes(b, kMACLen, l.SrcMAC);
  l.EthernetType = be16(b, 2 * kMACLen);
  l.Contents = b.first(kEthernetHeaderLen);
  l.Payload = b.subspan(kEthernetHeaderLen);
  s = {etherTypeKind(l.EthernetType), l.Payload, l.EthernetType};
  return nullptr;
}

const char* decodeDot1Q(Bytes b, Dot1QLayer& l, Step& s) noexcept {
  if (b.size() < kDot1QHeaderLen) return "Dot1Q tag too short";
  const uint16_t tci = be16(b, 0);
  l.Priority = static_cast<uint8_t>(tci >> kDot1QPriorityShift);
  l.DropEligible = (tci & kDot1QDropEligible) != 0;
  l.VLANIdentifier = tci & kDot1QVLANMask;
  l.Type = be16(b, 2);
  l.Contents = b.first(kDot1QHeaderLen);
  l.Payload = b.subspan(kDot1QHeaderLen);
  s = {etherTypeKind(l.Type), l.Payload, l.Type};
  return nullptr;
}

const char* decodeLinuxSLL(Bytes b, LinuxSLLLayer& l, Step& s) noexcept {
  if (b.size() < kLinuxSLLHeaderLen) return "Linux cooked header too short";
  l.PacketType = be16(b, 0);
  l.AddrType = be16(b, 2);
  l.AddrLength = static_cast<uint8_t>(std::min<uint16_t>(be16(b, 4), 0xff));
  copyBytes(b, 6, l.Addr);
  l.InterfaceIndex = 0;
  l.EthernetType = be16(b, 14);
  l.Contents = b.first(kLinuxSLLHeaderLen);
  l.Payload = b.subspan(kLinuxSLLHeaderLen);
  s = {etherTypeKind(l.EthernetType), l.Payload, l.EthernetType};
  return nullptr;
}

const char* decodeLinuxSLL2(Bytes b, LinuxSLLLayer& l, Step& s) noexcept {
  if (b.size() < kLinuxSLL2HeaderLen) return "Linux cooked v2 header too short";
  l.EthernetType = be16(b, 0);
  l.InterfaceIndex = be32(b, 4);
  l.AddrType = be16(b, 8);
  l.PacketType = b[10];
  l.AddrLength = b[11];
  copyBytes(b, kLinuxSLL2HeaderLen - kLinuxSLLAddrCapacity, l.Addr);
  l.Contents = b.first(kLinuxSLL2HeaderLen);
  l.Payload = b.subspan(kLinuxSLL2HeaderLen);
  s = {etherTypeKind(l.EthernetType), l.Payload, l.EthernetType};
  return nullptr;
}

// DLT_NULL writes the family in the capturing host's order, which the reader cannot
// know: a value that is a known family in little-endian order is taken as such,
// otherwise the bytes are read big-endian. DLT_LOOP is always big-endian.
const char* decodeLoopback(Bytes b, bool eitherOrder, LoopbackLayer& l, Step& s) noexcept {
  if (b.size() < kLoopbackHeaderLen) return "Loopback header too short";
  uint32_t family = be32(b, 0);
  if (eitherOrder) {
    const uint32_t little = le32(b, 0);
    if (familyKind(little) != LayerType::Unknown || familyKind(family) == LayerType::Unknown) {
      family = little;
    }
  }
  l.Family = family;
  l.Contents = b.first(kLoopbackHeaderLen);
  l.Payload = b.subspan(kLoopbackHeaderLen);
  s = {familyKind(family), l.Payload, family};
  return nullptr;
}

const char* decodeIPv4(Bytes b, IPv4Layer& l, Step& s) noexcept {
  if (b.size() < kIPv4MinHeaderLen) return "IPv4 header too short";
  const uint8_t version = b[0] >> kVersionShift;
  const uint8_t ihl = b[0] & kLowNibble;
  if (version != kIPVersion4) return "Invalid IPv4 version";
  if (ihl < kIPv4MinIHL) return "Invalid IPv4 header length";
  const std::size_t headerLen = std::size_t{ihl} * kWordLen;
  if (headerLen > b.size()) return "IPv4 header length beyond frame";
  const uint16_t totalLength = be16(b, 2);
  // A zero total length is what segmentation offload hands to the capture.
  if (totalLength != 0 && totalLength < headerLen) return "Invalid IPv4 total length";
  l.Version = version;
  l.IHL = ihl;
  l.Length = totalLength;
  l.TOS = b[1];
  l.Id = be16(b, 4);
  const uint16_t flagsFrag = be16(b, 6);
  l.Flags = static_cast<uint8_t>(flagsFrag >> kIPv4FlagsShift);
  l.FragOffset = flagsFrag & kIPv4FragOffsetMask;
  l.TTL = b[8];
  l.Protocol = b[9];
  l.Checksum = be16(b, 10);
  copyBytes(b, 12, l.SrcIP);
  copyBytes(b, 16, l.DstIP);
  l.Options = b.subspan(kIPv4MinHeaderLen, headerLen - kIPv4MinHeaderLen);
  l.Contents = b.first(headerLen);
  // A short snap length truncates the packet; Ethernet padding extends it. Both are
  // handled by bounding the payload by the total length and by what was captured.
  const std::size_t end = l.Length == 0 ? b.size() : std::min<std::size_t>(l.Length, b.size());
  l.Payload = b.subspan(headerLen, end - headerLen);
  const bool fragment = (l.Flags & kIPv4FlagMoreFragments) != 0 || l.FragOffset != 0;
  s = {fragment ? LayerType::Fragment : kIPv4Protocols[l.Protocol], l.Payload, l.Protocol};
  return nullptr;
}

const char* decodeIPv6(Bytes b, IPv6Layer& l, Step& s) noexcept {
  if (b.size() < kIPv6HeaderLen) return "IPv6 header too short";
  if ((b[0] >> kVersionShift) != kIPVersion6) return "Invalid IPv6 version";
  l.Version = kIPVersion6;
  const uint32_t first = be32(b, 0);
  l.TrafficClass = static_cast<uint8_t>(first >> kIPv6TrafficClassShift);
  l.FlowLabel = first & kIPv6FlowLabelMask;
  l.PayloadLength = be16(b, 4);
  l.NextHeader = b[6];
  l.HopLimit = b[7];
  copyBytes(b, 8, l.SrcIP);
  copyBytes(b, 24, l.DstIP);
  l.Contents = b.first(kIPv6HeaderLen);
  const Bytes rest = b.subspan(kIPv6HeaderLen);
  // Zero is a jumbogram or offload; otherwise bound as for IPv4.
  l.Payload = l.PayloadLength == 0 ? rest : rest.first(std::min<std::size_t>(l.PayloadLength, rest.size()));
  s = {kIPv6Protocols[l.NextHeader], l.Payload, l.NextHeader};
  return nullptr;
}

const char* decodeIPv6Extension(Bytes b, LayerType kind, IPv6ExtensionSkipper& l,
                                Step& s) noexcept {
  // Every extension header is at least one 8-byte unit, the fragment header exactly one.
  if (b.size() < kIPv6ExtensionUnit) return "IPv6 extension header too short";
  const std::size_t len =
      kind == LayerType::IPv6Fragment ? kIPv6FragmentHeaderLen : (std::size_t{b[1]} + 1) * kIPv6ExtensionUnit;
  if (len > b.size()) return "IPv6 extension header beyond frame";
  l.NextHeader = b[0];
  switch (kind) {
    case LayerType::IPv6HopByHop: l.HeaderType = kProtoHopByHop; break;
    case LayerType::IPv6Routing: l.HeaderType = kProtoRouting; break;
    case LayerType::IPv6Fragment: l.HeaderType = kProtoFragment; break;
    default: l.HeaderType = kProtoDestination; break;
  }
  l.Contents = b.first(len);
  l.Payload = b.subspan(len);
  LayerType next = kIPv6Protocols[l.NextHeader];
  if (kind == LayerType::IPv6Fragment) {
    // As for IPv4: only an atomic fragment (offset 0, no more fragments) carries a
    // whole upper-layer header; anything else is a piece of one.
    const uint16_t offsetFlags = be16(b, 2);
    if ((offsetFlags >> kIPv6FragOffsetShift) != 0 || (offsetFlags & kIPv6MoreFragments) != 0) {
      next = LayerType::Fragment;
    }
  }
  s = {next, l.Payload, l.NextHeader};
  return nullptr;
}

// The two values of a timestamp option from its data (the bytes after kind and length);
// 0 for a value whose four bytes are missing.
[[gnu::always_inline]] inline Timestamps timestampValues(Bytes data) noexcept {
  const Bytes echo = data.size() > kTSecrOffset ? data.subspan(kTSecrOffset) : Bytes{};
  return {readUint32(data), readUint32(echo), {}};
}

// The first timestamp option met by walkTCPOptions.
struct FirstTimestamp {
  bool found = false;
  Bytes data;  // the option's bytes after kind and length
};

// walkTCPOptions for any layout: option by option.
const char* walkEachTCPOption(Bytes o, FirstTimestamp* ts) noexcept {
  std::size_t i = 0;
  while (i < o.size()) {
    const uint8_t kind = o[i];
    if (kind == kTCPOptionEndOfList) break;
    if (kind == kTCPOptionNOP) {
      ++i;
      continue;
    }
    const std::size_t left = o.size() - i;
    if (left < kTCPOptionHeaderLen) return "Invalid TCP option length";
    const uint8_t len = o[i + 1];
    if (len < kTCPOptionHeaderLen || len > left) return "Invalid TCP option length";
    if (ts != nullptr && kind == kTCPOptionTimestamp && !ts->found) {
      *ts = {true, o.subspan(i + kTCPOptionHeaderLen, len - kTCPOptionHeaderLen)};
    }
    i += len;
  }
  return nullptr;
}

// Checks option bytes as a TCP header must carry them: every option whole, up to the
// end-of-list option or the end. When `ts` is given it receives the first timestamp
// option on the way. The layout Linux sends on every segment of a connection (no-op,
// no-op, timestamp) is whole as it stands: it is recognised without a walk, inline on
// the per-frame path.
[[gnu::always_inline]] inline const char* walkTCPOptions(Bytes o, FirstTimestamp* ts) noexcept {
  if (o.size() == kAlignedTimestampLen && be32(o, 0) == kAlignedTimestampLead) {
    if (ts != nullptr) *ts = {true, o.subspan(kWordLen)};  // after no-op, no-op, kind, length
    return nullptr;
  }
  return walkEachTCPOption(o, ts);
}

const char* decodeTCP(Bytes b, TCPLayer& l, Step& s) noexcept {
  if (b.size() < kTCPMinHeaderLen) return "TCP header too short";
  const uint8_t dataOffset = b[12] >> 4;  // high nibble
  if (dataOffset < kTCPMinDataOffset) return "Invalid TCP data offset";
  const std::size_t headerLen = std::size_t{dataOffset} * kWordLen;
  if (headerLen > b.size()) return "TCP data offset beyond frame";
  const Bytes options = b.subspan(kTCPMinHeaderLen, headerLen - kTCPMinHeaderLen);
  if (const char* err = walkTCPOptions(options, nullptr)) return err;
  l.DataOffset = dataOffset;
  l.SrcPort = be16(b, 0);
  l.DstPort = be16(b, 2);
  l.Seq = be32(b, 4);
  l.Ack = be32(b, 8);
  l.NS = (b[12] & kTCPFlagNS) != 0;
  const uint8_t flags = b[13];
  l.FIN = (flags & kTCPFlagFIN) != 0;
  l.SYN = (flags & kTCPFlagSYN) != 0;
  l.RST = (flags & kTCPFlagRST) != 0;
  l.PSH = (flags & kTCPFlagPSH) != 0;
  l.ACK = (flags & kTCPFlagACK) != 0;
  l.URG = (flags & kTCPFlagURG) != 0;
  l.ECE = (flags & kTCPFlagECE) != 0;
  l.CWR = (flags & kTCPFlagCWR) != 0;
  l.Window = be16(b, 14);
  l.Checksum = be16(b, 16);
  l.Urgent = be16(b, 18);
  l.OptionBytes = options;
  l.Contents = b.first(headerLen);
  l.Payload = b.subspan(headerLen);
  // The application payload is never decoded, whatever the ports: TLS on 443 must
  // still be measured.
  s = {LayerType::Payload, l.Payload, 0};
  return nullptr;
}

const char* decodePayload(Bytes b, PayloadLayer& l, Step& s) noexcept {
  l.Data = b;
  s = {LayerType::Payload, {}, 0};
  return nullptr;
}

Error noDecoderError(LayerType kind, uint32_t number, LayerType namedBy) {
  if (kind != LayerType::Unknown) {
    return Error::Static(kNoDecoderTexts[static_cast<std::size_t>(kind)].data());
  }
  switch (namedBy) {
    case LayerType::Ethernet:
    case LayerType::Dot1Q:
    case LayerType::LinuxSLL:
    case LayerType::LinuxSLL2:
      return Errorf("{}Unknown (EtherType {:#06x})", kNoDecoderPrefix, number);
    case LayerType::Loopback:
      return Errorf("{}Unknown (address family {})", kNoDecoderPrefix, number);
    default:
      return Errorf("{}Unknown (IP protocol {})", kNoDecoderPrefix, number);
  }
}

}  // namespace

std::string_view LayerTypeName(LayerType t) noexcept {
  const auto i = static_cast<std::size_t>(t);
  return i < kLayerTypeCount ? kLayerNames[i] : kLayerNames.back();
}

void TCPOptionIterator::load() noexcept {
  done_ = true;
  if (rest_.empty() || rest_[0] == kTCPOptionEndOfList) return;
  const uint8_t kind = rest_[0];
  if (kind == kTCPOptionNOP) {
    current_ = {kind, 1, {}};
  } else {
    if (rest_.size() < kTCPOptionHeaderLen) return;
    const uint8_t len = rest_[1];
    if (len < kTCPOptionHeaderLen || len > rest_.size()) return;
    current_ = {kind, len, rest_.subspan(kTCPOptionHeaderLen, len - kTCPOptionHeaderLen)};
  }
  done_ = false;
}

void FathomDecoder::SetLinkType(int dlt) noexcept {
  switch (dlt) {
    case kDLTLinuxSLL: link_ = Link::LinuxSLL; break;
    case kDLTLinuxSLL2: link_ = Link::LinuxSLL2; break;
    case kDLTRaw:
    case kDLTRawOpenBSD:
    case kLinkTypeRaw:
    case kDLTIPv4:
    case kDLTIPv6: link_ = Link::RawIP; break;
    case kDLTNull: link_ = Link::Null; break;
    case kDLTLoop: link_ = Link::Loop; break;
    case kDLTEthernet:
    default: link_ = Link::Ethernet; break;
  }
}

Error FathomDecoder::Decode(Bytes frame) noexcept {
  count_ = 0;
  Step step{LayerType::Ethernet, frame, 0};
  switch (link_) {
    case Link::Ethernet: break;
    case Link::LinuxSLL: step.next = LayerType::LinuxSLL; break;
    case Link::LinuxSLL2: step.next = LayerType::LinuxSLL2; break;
    case Link::Null:
    case Link::Loop: step.next = LayerType::Loopback; break;
    case Link::RawIP:
      if (frame.empty()) return Error::Static("Raw IP frame empty");
      switch (frame[0] >> kVersionShift) {
        case kIPVersion4: step.next = LayerType::IPv4; break;
        case kIPVersion6: step.next = LayerType::IPv6; break;
        default: return Error::Static("Invalid IP version in raw frame");
      }
      break;
  }

  for (;;) {
    const LayerType kind = step.next;
    const Bytes in = step.rest;
    const char* err = nullptr;
    // Stacked tags and tunnels are bounded by the list, not by the frame length.
    if (count_ == kMaxLayers) return Error::Static("Too many layers in frame");
    switch (kind) {
      case LayerType::Ethernet: err = decodeEthernet(in, eth, step); break;
      case LayerType::Dot1Q: err = decodeDot1Q(in, dot1q, step); break;
      case LayerType::IPv4: err = decodeIPv4(in, ip4, step); break;
      case LayerType::IPv6: err = decodeIPv6(in, ip6, step); break;
      case LayerType::IPv6HopByHop:
      case LayerType::IPv6Routing:
      case LayerType::IPv6Fragment:
      case LayerType::IPv6Destination:
        err = decodeIPv6Extension(in, kind, ip6extensions, step);
        break;
      case LayerType::TCP: err = decodeTCP(in, tcp, step); break;
      case LayerType::Payload: err = decodePayload(in, payload, step); break;
      case LayerType::LinuxSLL: err = decodeLinuxSLL(in, sll, step); break;
      case LayerType::LinuxSLL2: err = decodeLinuxSLL2(in, sll, step); break;
      case LayerType::Loopback: err = decodeLoopback(in, link_ == Link::Null, loopback, step); break;
      default:  // never the first kind, so a layer before it named it
        return noDecoderError(kind, step.number, decoded_[count_ - 1]);
    }
    if (err != nullptr) return Error::Static(err);
    decoded_[count_++] = kind;
    if (step.rest.empty()) return {};
  }
}

bool FathomDecoder::otherTCPOptions(Bytes options, uint32_t& tsval, uint32_t& tsecr, bool& found) noexcept {
  FirstTimestamp ts;
  if (walkEachTCPOption(options, &ts) != nullptr) return false;
  found = ts.found;
  if (ts.found) {
    const Timestamps values = timestampValues(ts.data);
    tsval = values.TSval;
    tsecr = values.TSecr;
  }
  return true;
}

Error FathomDecoder::DecodeTCP(Bytes frame, TCPSummary& out, bool& tcp) noexcept {
  tcp = false;
  if (DecodeCommonTCP(frame, out)) {
    tcp = true;
    return {};
  }
  return decodeOtherTCP(frame, out, tcp);
}

Error FathomDecoder::decodeOtherTCP(Bytes frame, TCPSummary& out, bool& tcp) noexcept {
  tcp = false;
  if (Error err = Decode(frame)) return err;
  bool sawIP = false;
  for (LayerType t : Decoded()) {
    if (t == LayerType::IPv4 || t == LayerType::IPv6) sawIP = true;
    if (t == LayerType::TCP && sawIP) tcp = true;
  }
  if (tcp) out = Summarize();
  return {};
}

TCPSummary FathomDecoder::Summarize() const noexcept {
  // The IP layer the TCP header follows: the last one before it (a tunnel's inner one).
  LayerType carrier = LayerType::IPv4;
  for (LayerType t : Decoded()) {
    if (t == LayerType::TCP) break;
    if (t == LayerType::IPv4 || t == LayerType::IPv6) carrier = t;
  }
  TCPSummary s;
  const uint32_t tcpHeaderLen = uint32_t{tcp.DataOffset} * kWordLen;
  if (carrier == LayerType::IPv6) {
    s.V6 = true;
    s.SrcIP = ip6.SrcIP;
    s.DstIP = ip6.DstIP;
    s.IPLength = ip6.PayloadLength == 0 ? 0 : static_cast<uint32_t>(kIPv6HeaderLen + ip6.PayloadLength);
    // The fixed header, every extension header stepped over, and the TCP header: all
    // of them lie in the frame between the IPv6 header's start and the TCP header's.
    s.HeadersLength = static_cast<uint32_t>(tcp.Contents.data() - ip6.Contents.data()) + tcpHeaderLen;
  } else {
    std::memcpy(s.SrcIP.data(), ip4.SrcIP.data(), kIPv4AddressLen);
    std::memcpy(s.DstIP.data(), ip4.DstIP.data(), kIPv4AddressLen);
    s.IPLength = ip4.Length;
    s.HeadersLength = uint32_t{ip4.IHL} * kWordLen + tcpHeaderLen;
  }
  s.SrcPort = tcp.SrcPort;
  s.DstPort = tcp.DstPort;
  s.Seq = tcp.Seq;
  s.Ack = tcp.Ack;
  s.PayloadLength = static_cast<uint32_t>(tcp.Payload.size());
  const Timestamps ts = GetTimestamps(tcp);
  s.TSval = ts.TSval;
  s.TSecr = ts.TSecr;
  s.TS = !ts.err;
  s.FIN = tcp.FIN;
  s.SYN = tcp.SYN;
  s.RST = tcp.RST;
  s.ACK = tcp.ACK;
  return s;
}

FathomDecoder NewFathomDecoder() noexcept { return FathomDecoder{}; }

uint32_t readUint32(Bytes b) noexcept { return b.size() < kWordLen ? 0 : be32(b, 0); }

Timestamps GetTimestamps(const TCPLayer& tcp) noexcept {
  for (const TCPOption o : tcp.Options()) {
    if (o.Kind == kTCPOptionTimestamp) return timestampValues(o.Data);
  }
  return {0, 0, Error::Static(kNoTimestamps)};
}

}  // namespace fathom::flows
