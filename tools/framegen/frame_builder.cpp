/*
 * Turns a stack of protocol layers plus a payload into the bytes of one captured frame. Build
 * walks the layers from the innermost outwards and hands each to a Serializer, which writes that
 * layer's header in front of the bytes made so far. The neighbour on the inside decides the type
 * fields, and the neighbour on the outside supplies the addresses for a TCP or UDP checksum.
 * Explicitly set fields replace only the value written, never the amount of data laid out. The put
 * helpers append to a frame, while set16 patches a checksum into a header already written.
 */
#include "framegen/frame_builder.hpp"

#include <algorithm>

namespace fathom::framegen {
namespace {

constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr uint16_t kEtherTypeARP = 0x0806;
constexpr uint16_t kEtherTypeExperimental = 0x88B5;  // what an untyped payload is sent as
constexpr uint8_t kProtoIPv4 = 4;
constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kProtoIPv6 = 41;
constexpr uint8_t kProtoNone = 59;  // IPv6 "no next header"

constexpr std::size_t kIPv4MinHeaderLen = 20;
constexpr std::size_t kIPv6ExtensionUnit = 8;
constexpr std::size_t kIPv6ExtensionFixedLen = 2;  // next header and length
constexpr std::size_t kTCPMinHeaderLen = 20;
constexpr std::size_t kUDPHeaderLen = 8;
constexpr std::size_t kWordLen = 4;
constexpr std::size_t kSLLAddrLen = 8;
// The three checksum offsets count from the first byte of their own header, so they hold only
// while that header is still at the front of the frame, before an outer layer is added.
constexpr std::size_t kTCPChecksumOffset = 16;
constexpr std::size_t kUDPChecksumOffset = 6;
constexpr std::size_t kIPv4ChecksumOffset = 10;
constexpr uint16_t kARPHardwareEthernet = 1;
constexpr uint8_t kTCPOptionNOP = 1;
constexpr uint8_t kTCPOptionTimestamp = 8;
constexpr uint8_t kTCPOptionTimestampLen = 10;

void put8(Frame& f, uint8_t v) { f.push_back(v); }
void put16(Frame& f, uint16_t v) {
  f.push_back(static_cast<uint8_t>(v >> 8));
  f.push_back(static_cast<uint8_t>(v));
}
void put32(Frame& f, uint32_t v) {
  put16(f, static_cast<uint16_t>(v >> 16));
  put16(f, static_cast<uint16_t>(v));
}
// Only a loopback header asks for this order; the other multi-byte fields go out high byte first
// through put16 and put32.
void putLE32(Frame& f, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) f.push_back(static_cast<uint8_t>(v >> shift));
}
void putBytes(Frame& f, std::span<const uint8_t> b) { f.insert(f.end(), b.begin(), b.end()); }
// Overwrites two bytes that must already exist: there is no bounds check, so off + 1 has to be
// below f.size().
void set16(Frame& f, std::size_t off, uint16_t v) {
  f[off] = static_cast<uint8_t>(v >> 8);
  f[off + 1] = static_cast<uint8_t>(v);
}
// Gives the smallest multiple of unit that is not below n: roundUp(5, 4) is 8 / 4 * 4 = 8, and 0
// stays 0. The unit must not be zero.
std::size_t roundUp(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

uint16_t etherTypeFor(const Layer* next) {
  if (next == nullptr) return kEtherTypeExperimental;
  // A tag is announced by its own TPID in the header outside it, so stacked tags chain correctly:
  // an outer tag writes the inner tag's TPID as its type.
  if (const auto* tag = std::get_if<Dot1Q>(next)) return tag->tpid;
  if (std::holds_alternative<IPv4>(*next)) return kEtherTypeIPv4;
  if (std::holds_alternative<IPv6>(*next)) return kEtherTypeIPv6;
  if (std::holds_alternative<ARP>(*next)) return kEtherTypeARP;
  return kEtherTypeExperimental;
}

// A payload placed straight after an IP header, or a layer not listed here, is labelled "no next
// header", for IPv4 as well as IPv6.
uint8_t ipProtocolFor(const Layer* next) {
  if (next == nullptr) return kProtoNone;
  if (std::holds_alternative<TCP>(*next)) return kProtoTCP;
  if (std::holds_alternative<UDP>(*next)) return kProtoUDP;
  if (std::holds_alternative<IPv4>(*next)) return kProtoIPv4;
  if (std::holds_alternative<IPv6>(*next)) return kProtoIPv6;
  return kProtoNone;
}

uint32_t familyFor(const Layer* next) {
  // Anything other than IPv4, even no layer at all, falls through to the IPv6 family.
  if (next != nullptr && std::holds_alternative<IPv4>(*next)) return kFamilyIPv4;
  return kFamilyIPv6Linux;
}

// Ones' complement sum of the IP pseudo-header and the segment, for TCP and UDP.
uint16_t transportChecksum(const Layer* ip, uint8_t protocol, const Frame& segment) {
  // Both pseudo-headers have an even length, 12 bytes for IPv4 and 40 for IPv6, so the segment's
  // 16-bit words keep their alignment when it is appended.
  Frame pseudo;
  if (const auto* v4 = std::get_if<IPv4>(ip)) {
    putBytes(pseudo, v4->src);
    putBytes(pseudo, v4->dst);
    put8(pseudo, 0);
    put8(pseudo, protocol);
    put16(pseudo, static_cast<uint16_t>(segment.size()));
  } else if (const auto* v6 = std::get_if<IPv6>(ip)) {
    putBytes(pseudo, v6->src);
    putBytes(pseudo, v6->dst);
    put32(pseudo, static_cast<uint32_t>(segment.size()));
    // The caller passes the transport protocol itself, not the IPv6 header's next-header value, so
    // extension headers or an overridden nextHeader do not change the checksum.
    put32(pseudo, protocol);
  } else {
    // The enclosing layer is not IP, so there are no addresses to sum and the checksum field stays
    // zero.
    return 0;
  }
  putBytes(pseudo, segment);
  return InternetChecksum(pseudo);
}

// Visitor with one overload per layer type. prev is the enclosing layer and next the enclosed one,
// either null at the ends of the stack; inner holds everything inside this layer, already
// serialised. The pointers and the reference are borrowed from Build, so an instance must not
// outlive the visit.
struct Serializer {
  const Layer* prev;
  const Layer* next;
  const Frame& inner;

  Frame operator()(const Ethernet& l) const {
    Frame f;
    putBytes(f, l.dst);
    putBytes(f, l.src);
    put16(f, l.type.value_or(etherTypeFor(next)));
    putBytes(f, inner);
    // Padding comes after the inner lengths are fixed, so they do not count it. A bare IPv4 and
    // TCP frame is 14 + 20 + 20 = 54 bytes; a minimum of 60 adds 6 zeros while the IPv4 total
    // length stays 40.
    if (f.size() < l.minFrameLength) f.resize(l.minFrameLength, 0);
    return f;
  }

  Frame operator()(const Dot1Q& l) const {
    Frame f;
    // Priority takes the top three bits, the drop flag bit 12 and the VLAN the low twelve.
    // Priority 5, drop eligible, VLAN 100 gives 0xA000 | 0x1000 | 0x0064 = 0xB064.
    put16(f, static_cast<uint16_t>(l.priority << 13 | (l.dropEligible ? 0x1000 : 0) | (l.vlan & 0x0fff)));
    put16(f, l.type.value_or(etherTypeFor(next)));
    putBytes(f, inner);
    return f;
  }

  Frame operator()(const LinuxSLL& l) const {
    Frame f;
    put16(f, l.packetType);
    put16(f, l.addrType);
    put16(f, static_cast<uint16_t>(l.addr.size()));
    putBytes(f, l.addr);
    // The address field is always 8 bytes wide: the 6-byte MAC is followed by two zeros, while the
    // length field before it still says 6.
    f.resize(f.size() + kSLLAddrLen - l.addr.size(), 0);
    put16(f, l.protocol.value_or(etherTypeFor(next)));
    putBytes(f, inner);
    return f;
  }

  Frame operator()(const LinuxSLL2& l) const {
    Frame f;
    // Version 2 puts the protocol first, where version 1 has it last, and its header is 20 bytes
    // rather than 16.
    put16(f, l.protocol.value_or(etherTypeFor(next)));
    put16(f, 0);  // reserved
    put32(f, l.interfaceIndex);
    put16(f, l.addrType);
    put8(f, l.packetType);
    put8(f, static_cast<uint8_t>(l.addr.size()));
    putBytes(f, l.addr);
    f.resize(f.size() + kSLLAddrLen - l.addr.size(), 0);
    putBytes(f, inner);
    return f;
  }

  Frame operator()(const Loopback& l) const {
    Frame f;
    const uint32_t family = l.family.value_or(familyFor(next));
    if (l.littleEndian) {
      putLE32(f, family);
    } else {
      put32(f, family);
    }
    putBytes(f, inner);
    return f;
  }

  Frame operator()(const IPv4& l) const {
    // Five option bytes round up to 8, which makes a 28-byte header and an IHL of 7.
    const std::size_t optionsLen = roundUp(l.options.size(), kWordLen);
    const std::size_t headerLen = kIPv4MinHeaderLen + optionsLen;
    Frame f;
    // An overridden ihl changes just this nibble. With ihl 15 and no options the byte is 0x4f, yet
    // 20 header bytes are still written.
    put8(f, static_cast<uint8_t>(l.version << 4 | (l.ihl.value_or(headerLen / kWordLen) & 0x0f)));
    put8(f, l.tos);
    put16(f, l.totalLength.value_or(static_cast<uint16_t>(headerLen + inner.size())));
    put16(f, l.id);
    // The three flag bits sit above a 13-bit offset: more-fragments with offset 185 (byte 1480)
    // gives 0x2000 | 0x00b9 = 0x20b9.
    put16(f, static_cast<uint16_t>(l.flags << 13 | (l.fragOffset & 0x1fff)));
    put8(f, l.ttl);
    put8(f, l.protocol.value_or(ipProtocolFor(next)));
    put16(f, 0);  // checksum, below
    putBytes(f, l.src);
    putBytes(f, l.dst);
    putBytes(f, l.options);
    f.resize(headerLen, 0);
    // Must run while f holds the header alone and the checksum field is zero, hence before inner
    // is appended. It covers overridden fields too, so a header with a false length still carries
    // a matching checksum.
    set16(f, kIPv4ChecksumOffset, InternetChecksum(f));
    putBytes(f, inner);
    return f;
  }

  Frame operator()(const IPv6& l) const {
    const uint8_t upper = ipProtocolFor(next);
    Frame ext;
    for (std::size_t i = 0; i < l.extensions.size(); ++i) {
      const IPv6Extension& e = l.extensions[i];
      // Each extension names the type of the one after it, and the last names the upper protocol,
      // so the chain follows the order of the vector.
      const uint8_t following = i + 1 < l.extensions.size() ? l.extensions[i + 1].type : upper;
      const std::size_t len =
          std::max(roundUp(kIPv6ExtensionFixedLen + e.body.size(), kIPv6ExtensionUnit), kIPv6ExtensionUnit);
      // Remembers where this extension begins, so that the resize below pads it alone and not the
      // whole chain.
      const std::size_t start = ext.size();
      put8(ext, following);
      // The fragment header's second byte is reserved, not a length.
      const bool fragment = e.type == kIPv6Fragment;
      // The length counts 8-byte units beyond the first: a 6-byte body fills 8 bytes and gives 0,
      // a 7-byte body needs 16 and gives 1.
      put8(ext, e.length.value_or(fragment ? 0 : static_cast<uint8_t>(len / kIPv6ExtensionUnit - 1)));
      putBytes(ext, e.body);
      ext.resize(start + len, 0);
    }
    Frame f;
    // Traffic class 0xb8 with flow label 0x12345 gives 0x6b812345; label bits above the low 20 are
    // dropped.
    put32(f, uint32_t{6} << 28 | uint32_t{l.trafficClass} << 20 | (l.flowLabel & 0x000fffff));
    // Unlike the IPv4 total length, this leaves out the fixed 40-byte header but includes the
    // extensions.
    put16(f, l.payloadLength.value_or(static_cast<uint16_t>(ext.size() + inner.size())));
    put8(f, l.nextHeader.value_or(l.extensions.empty() ? upper : l.extensions.front().type));
    put8(f, l.hopLimit);
    putBytes(f, l.src);
    putBytes(f, l.dst);
    putBytes(f, ext);
    putBytes(f, inner);
    return f;
  }

  Frame operator()(const TCP& l) const {
    const std::size_t headerLen = kTCPMinHeaderLen + roundUp(l.options.size(), kWordLen);
    Frame f;
    put16(f, l.srcPort);
    put16(f, l.dstPort);
    put32(f, l.seq);
    put32(f, l.ackNumber);
    // The header length in 4-byte words fills the high nibble: 12 option bytes make 32 bytes, 8
    // words, so 0x80, or 0x81 with ns set.
    put8(f, static_cast<uint8_t>((l.dataOffset.value_or(headerLen / kWordLen) & 0x0f) << 4 | (l.ns ? 1 : 0)));
    put8(f, static_cast<uint8_t>((l.fin ? 0x01 : 0) | (l.syn ? 0x02 : 0) | (l.rst ? 0x04 : 0) |
                                 (l.psh ? 0x08 : 0) | (l.ack ? 0x10 : 0) | (l.urg ? 0x20 : 0) |
                                 (l.ece ? 0x40 : 0) | (l.cwr ? 0x80 : 0)));
    put16(f, l.window);
    put16(f, 0);  // checksum, below
    put16(f, l.urgent);
    putBytes(f, l.options);
    f.resize(headerLen, 0);
    putBytes(f, inner);
    // The sum needs the whole segment, so it comes after inner is appended and while the field is
    // still zero.
    if (prev != nullptr) set16(f, kTCPChecksumOffset, transportChecksum(prev, kProtoTCP, f));
    return f;
  }

  Frame operator()(const UDP& l) const {
    Frame f;
    put16(f, l.srcPort);
    put16(f, l.dstPort);
    put16(f, static_cast<uint16_t>(kUDPHeaderLen + inner.size()));
    put16(f, 0);
    putBytes(f, inner);
    if (prev != nullptr) set16(f, kUDPChecksumOffset, transportChecksum(prev, kProtoUDP, f));
    return f;
  }

  Frame operator()(const ARP& l) const {
    Frame f;
    put16(f, kARPHardwareEthernet);
    put16(f, kEtherTypeIPv4);
    put8(f, static_cast<uint8_t>(l.senderMAC.size()));
    put8(f, static_cast<uint8_t>(l.senderIP.size()));
    put16(f, l.operation);
    putBytes(f, l.senderMAC);
    putBytes(f, l.senderIP);
    putBytes(f, l.targetMAC);
    putBytes(f, l.targetIP);
    putBytes(f, inner);
    return f;
  }
};

}  // namespace

FrameBuilder& FrameBuilder::Add(Layer layer) {
  layers_.push_back(std::move(layer));
  return *this;
}

FrameBuilder& FrameBuilder::Payload(std::span<const uint8_t> bytes) {
  payload_.insert(payload_.end(), bytes.begin(), bytes.end());
  return *this;
}

FrameBuilder& FrameBuilder::Payload(std::string_view text) {
  payload_.insert(payload_.end(), text.begin(), text.end());
  return *this;
}

Frame FrameBuilder::Build() const {
  Frame inner = payload_;
  // The decrement inside the condition lets the unsigned index reach 0 without wrapping. With no
  // layers the payload is returned as it is.
  for (std::size_t i = layers_.size(); i-- > 0;) {
    const Layer* prev = i > 0 ? &layers_[i - 1] : nullptr;
    const Layer* next = i + 1 < layers_.size() ? &layers_[i + 1] : nullptr;
    // The visit reads inner by reference and returns a new frame, which replaces inner only once
    // the visit is over.
    inner = std::visit(Serializer{prev, next, inner}, layers_[i]);
  }
  return inner;
}

std::vector<uint8_t> NopNopTimestamp(uint32_t tsval, uint32_t tsecr) {
  Frame f{kTCPOptionNOP, kTCPOptionNOP, kTCPOptionTimestamp, kTCPOptionTimestampLen};
  put32(f, tsval);
  put32(f, tsecr);
  return f;
}

IPv6Extension IPv6FragmentExtension(uint16_t offset, bool moreFragments, uint32_t id) {
  Frame body;
  // The offset is in 8-byte units above three low bits, the lowest being the more-fragments flag:
  // 185 with more to come gives 185 * 8 + 1 = 0x05c9.
  put16(body, static_cast<uint16_t>(offset << 3 | (moreFragments ? 1 : 0)));
  put32(body, id);
  return IPv6Extension{.type = kIPv6Fragment, .body = body, .length = std::nullopt};
}

uint16_t InternetChecksum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += uint32_t{bytes[i]} << 8 | bytes[i + 1];
  // A last odd byte counts as the high half of a word whose low half is zero.
  if (bytes.size() % 2 != 0) sum += uint32_t{bytes.back()} << 8;
  while (sum >> 16 != 0) sum = (sum & 0xffff) + (sum >> 16);
  // Folding can take two rounds: 0x2fffe becomes 0x10000, then 1, and the result is 0xfffe.
  return static_cast<uint16_t>(~sum);
}

}  // namespace fathom::framegen
