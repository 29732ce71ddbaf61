// Zero-copy frame decoder: turns a captured frame into a fixed set of layer records
// (link, IP, TCP, payload) that are allocated once and overwritten by every frame, so
// the per-packet path never touches the heap. Only the layers the RTT measurement
// needs are decodable; anything else (UDP, ARP, IPv4 fragments, ...) ends decoding
// with an error naming the layer, and the caller skips the frame.
#pragma once

#include <algorithm>
#include <array>
#include <tuple>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace fathom::flows {

using Bytes = std::span<const uint8_t>;

// Kinds of layers. The first group is decodable anywhere in a frame; LinuxSLL,
// LinuxSLL2 and Loopback are decodable only as the first layer of their link type;
// the rest are named so an error can say what the frame carried.
enum class LayerType : uint8_t {
  Ethernet,
  Dot1Q,
  IPv4,
  IPv6,
  IPv6HopByHop,
  IPv6Routing,
  IPv6Fragment,
  IPv6Destination,
  TCP,
  Payload,
  LinuxSLL,
  LinuxSLL2,
  Loopback,
  UDP,
  ICMPv4,
  ICMPv6,
  IGMP,
  GRE,
  IPSecAH,
  IPSecESP,
  SCTP,
  ARP,
  LLC,
  Fragment,
  Unknown,
};

// The name of a kind, as used in error texts ("TCP", "Dot1Q", "Fragment", ...).
std::string_view LayerTypeName(LayerType t) noexcept;

using MACAddress = std::array<uint8_t, 6>;
using IPv4Address = std::array<uint8_t, 4>;
using IPv6Address = std::array<uint8_t, 16>;

// Every record keeps the bytes of its own header (Contents) and the bytes it hands to
// the next layer (Payload). Both point into the frame given to Decode.
struct EthernetLayer {
  MACAddress DstMAC{};
  MACAddress SrcMAC{};
  uint16_t EthernetType = 0;  // below 0x0600 this is an 802.3 length
  Bytes Contents;
  Bytes Payload;
};

struct Dot1QLayer {
  uint8_t Priority = 0;
  bool DropEligible = false;
  uint16_t VLANIdentifier = 0;
  uint16_t Type = 0;  // EtherType of what follows the tag
  Bytes Contents;
  Bytes Payload;
};

// Linux "cooked" capture header, version 1 or 2 (InterfaceIndex is 0 for version 1).
struct LinuxSLLLayer {
  uint16_t PacketType = 0;
  uint16_t AddrType = 0;  // ARPHRD_ value
  uint8_t AddrLength = 0;
  std::array<uint8_t, 8> Addr{};
  uint32_t InterfaceIndex = 0;
  uint16_t EthernetType = 0;
  Bytes Contents;
  Bytes Payload;
};

// BSD loopback / DLT_NULL header: the address family of the packet.
struct LoopbackLayer {
  uint32_t Family = 0;
  Bytes Contents;
  Bytes Payload;
};

inline constexpr uint8_t kIPv4FlagEvil = 0x4;  // the reserved bit
inline constexpr uint8_t kIPv4FlagDontFragment = 0x2;
inline constexpr uint8_t kIPv4FlagMoreFragments = 0x1;

// Header sizes, field values and big-endian reads of the wire formats: the decoder's,
// and those of the one-pass read of the common frames, which is inline below.
namespace wire {
inline constexpr std::size_t kEthernetHeaderLen = 14;
inline constexpr std::size_t kMACLen = 6;
inline constexpr std::size_t kIPv4MinHeaderLen = 20;
inline constexpr std::size_t kIPv6HeaderLen = 40;
inline constexpr std::size_t kIPv4AddressLen = 4;
inline constexpr std::size_t kTCPMinHeaderLen = 20;
inline constexpr std::size_t kWordLen = 4;  // IHL and data offset count 32-bit words
inline constexpr uint8_t kIPv4MinIHL = 5;
inline constexpr uint8_t kTCPMinDataOffset = 5;
inline constexpr uint8_t kIPVersion4 = 4;
inline constexpr uint8_t kIPVersion6 = 6;
inline constexpr uint16_t kIPv4FragOffsetMask = 0x1fff;
inline constexpr int kIPv4FlagsShift = 13;
inline constexpr int kVersionShift = 4;  // IP version is the high nibble of the first byte
inline constexpr uint8_t kLowNibble = 0x0f;
inline constexpr uint16_t kEtherTypeIPv4 = 0x0800;
inline constexpr uint16_t kEtherTypeIPv6 = 0x86DD;
inline constexpr uint8_t kProtoTCP = 6;
// No-op, no-op, then kind 8 of length 10: the option area of 12 bytes that carries
// only the timestamps, aligned on 32 bits.
inline constexpr std::size_t kAlignedTimestampLen = 12;
inline constexpr uint32_t kAlignedTimestampLead = 0x0101080A;
inline constexpr std::size_t kTSecrOffset = 4;
inline constexpr uint8_t kTCPFlagFIN = 0x01;
inline constexpr uint8_t kTCPFlagSYN = 0x02;
inline constexpr uint8_t kTCPFlagRST = 0x04;
inline constexpr uint8_t kTCPFlagACK = 0x10;

constexpr uint16_t be16(std::span<const uint8_t> b, std::size_t off) noexcept {
  return static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
}
constexpr uint32_t be32(std::span<const uint8_t> b, std::size_t off) noexcept {
  return uint32_t{b[off]} << 24 | uint32_t{b[off + 1]} << 16 | uint32_t{b[off + 2]} << 8 | uint32_t{b[off + 3]};
}
}  // namespace wire

struct IPv4Layer {
  uint8_t Version = 0;
  uint8_t IHL = 0;  // header length in 32-bit words
  uint8_t TOS = 0;
  uint16_t Length = 0;  // total length as on the wire (may be 0 with offload)
  uint16_t Id = 0;
  uint8_t Flags = 0;  // kIPv4Flag* bits
  uint16_t FragOffset = 0;  // in 8-byte units
  uint8_t TTL = 0;
  uint8_t Protocol = 0;
  uint16_t Checksum = 0;
  IPv4Address SrcIP{};
  IPv4Address DstIP{};
  Bytes Options;
  Bytes Contents;
  Bytes Payload;
};

struct IPv6Layer {
  uint8_t Version = 0;
  uint8_t TrafficClass = 0;
  uint32_t FlowLabel = 0;
  uint16_t PayloadLength = 0;
  uint8_t NextHeader = 0;
  uint8_t HopLimit = 0;
  IPv6Address SrcIP{};
  IPv6Address DstIP{};
  Bytes Contents;
  Bytes Payload;
};

// Steps over one IPv6 extension header (hop-by-hop, routing, fragment, destination
// options); holds the last one stepped over. Nothing inside the header is interpreted
// except a fragment header's offset and more-fragments flag.
struct IPv6ExtensionSkipper {
  uint8_t HeaderType = 0;  // the next-header value that named this header
  uint8_t NextHeader = 0;
  Bytes Contents;
  Bytes Payload;
};

// One TCP option. NOP has Length 1 and no Data; Data is the bytes after kind and length.
struct TCPOption {
  uint8_t Kind = 0;
  uint8_t Length = 0;
  Bytes Data;
};

// Walks TCP option bytes in wire order without allocating. Stops at end-of-list or at
// the first malformed option, so it is safe on any bytes, not only decoded ones.
class TCPOptionIterator {
 public:
  using value_type = TCPOption;
  using difference_type = std::ptrdiff_t;
  using iterator_concept = std::forward_iterator_tag;

  TCPOptionIterator() = default;
  explicit TCPOptionIterator(Bytes bytes) noexcept : rest_(bytes) { load(); }

  // By value: the option is a few words and a value keeps the iterator multipass.
  TCPOption operator*() const noexcept { return current_; }
  TCPOptionIterator& operator++() noexcept {
    rest_ = rest_.subspan(current_.Length);
    load();
    return *this;
  }
  TCPOptionIterator operator++(int) noexcept {
    TCPOptionIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const TCPOptionIterator& a, const TCPOptionIterator& b) noexcept {
    return a.done_ == b.done_ && (a.done_ || a.rest_.data() == b.rest_.data());
  }
  friend bool operator==(const TCPOptionIterator& it, std::default_sentinel_t) noexcept {
    return it.done_;
  }

 private:
  void load() noexcept;

  Bytes rest_;
  TCPOption current_;
  bool done_ = true;
};

class TCPOptions {
 public:
  explicit TCPOptions(Bytes bytes) noexcept : bytes_(bytes) {}
  TCPOptionIterator begin() const noexcept { return TCPOptionIterator(bytes_); }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  Bytes bytes_;
};

struct TCPLayer {
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint32_t Seq = 0;
  uint32_t Ack = 0;
  uint8_t DataOffset = 0;  // header length in 32-bit words
  bool FIN = false, SYN = false, RST = false, PSH = false, ACK = false, URG = false;
  bool ECE = false, CWR = false, NS = false;
  uint16_t Window = 0;
  uint16_t Checksum = 0;
  uint16_t Urgent = 0;
  Bytes OptionBytes;  // every byte between the fixed header and the data offset
  Bytes Contents;
  Bytes Payload;

  // The options in wire order, up to end-of-list.
  TCPOptions Options() const noexcept { return TCPOptions(OptionBytes); }
};

struct PayloadLayer {
  Bytes Data;
};

// What measuring reads of a TCP segment carried by IPv4 or IPv6 (the IP layer right
// before the TCP header).
struct TCPSummary {
  IPv6Address SrcIP{};         // an IPv4 address in the first four bytes (the rest unused)
  IPv6Address DstIP{};
  bool V6 = false;
  // IPv4 total length, or the IPv6 header's 40 bytes and its payload length: 0 when the
  // header gives none (segmentation offload, an IPv6 jumbogram).
  uint32_t IPLength = 0;
  uint32_t HeadersLength = 0;  // IP header (with IPv6 extension headers) and TCP header, in bytes
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint32_t Seq = 0;
  uint32_t Ack = 0;
  uint32_t PayloadLength = 0;  // TCP payload bytes captured
  uint32_t TSval = 0;          // of the first timestamp option, as GetTimestamps reads them
  uint32_t TSecr = 0;
  bool FIN = false, SYN = false, RST = false, ACK = false;
  bool TS = false;             // the segment carries a timestamp option
  // The addresses' bytes that are used, then every other field.
  friend bool operator==(const TCPSummary& a, const TCPSummary& b) noexcept {
    const std::size_t used = a.V6 ? a.SrcIP.size() : 4;
    return a.V6 == b.V6 && std::equal(a.SrcIP.begin(), a.SrcIP.begin() + used, b.SrcIP.begin()) &&
           std::equal(a.DstIP.begin(), a.DstIP.begin() + used, b.DstIP.begin()) &&
           std::tie(a.IPLength, a.HeadersLength, a.SrcPort, a.DstPort, a.Seq, a.Ack, a.PayloadLength, a.TSval,
                    a.TSecr, a.FIN, a.SYN, a.RST, a.ACK, a.TS) ==
               std::tie(b.IPLength, b.HeadersLength, b.SrcPort, b.DstPort, b.Seq, b.Ack, b.PayloadLength, b.TSval,
                        b.TSecr, b.FIN, b.SYN, b.RST, b.ACK, b.TS);
  }
};

// Decodes frames into its records. Not thread-safe: one decoder per capture task, and
// the records (and the spans in them) are valid only until the next Decode.
class FathomDecoder {
 public:
  static constexpr std::size_t kMaxLayers = 16;

  // Chooses the first layer from a libpcap link type (DLT_* value). Unknown values
  // decode as Ethernet.
  void SetLinkType(int dlt) noexcept;

  // Decodes one frame. On failure the records of the layers listed by Decoded() still
  // describe those layers (the failing layer writes nothing); the caller must still
  // treat the frame as undecodable. Never allocates except to format an error for an unknown protocol
  // number.
  Error Decode(Bytes frame) noexcept;

  // Decodes one frame for measuring: returns what Decode returns and, on success, sets
  // `tcp` to whether the frame carried a TCP segment over IPv4 or IPv6 (Decoded() lists
  // TCP after an IPv4 or IPv6 layer), which `out` then sums up as Summarize would. The
  // common frames, Ethernet carrying an unfragmented IPv4 packet or an IPv6 packet
  // without extension headers, with a whole TCP header, are read in one pass that lists
  // their layers in Decoded() but fills none of the records.
  Error DecodeTCP(Bytes frame, TCPSummary& out, bool& tcp) noexcept;
  // That one-pass read alone, for the capture loops' every frame (inline, so a caller
  // keeps the summary's fields where it wants them): true, with `out` set and the
  // layers listed, for one of the common frames; false, with nothing written, for any
  // other, which DecodeTCP then decodes in full.
  bool DecodeCommonTCP(Bytes frame, TCPSummary& out) noexcept;

  // The TCP record of the last Decode and the IP record of the layer right before it,
  // summed up.
  TCPSummary Summarize() const noexcept;

  // The kinds decoded from the last frame, in order.
  std::span<const LayerType> Decoded() const noexcept { return {decoded_.data(), count_}; }

  EthernetLayer eth;
  Dot1QLayer dot1q;
  LinuxSLLLayer sll;
  LoopbackLayer loopback;
  IPv4Layer ip4;
  IPv6Layer ip6;
  IPv6ExtensionSkipper ip6extensions;
  TCPLayer tcp;
  PayloadLayer payload;

 private:
  enum class Link : uint8_t { Ethernet, LinuxSLL, LinuxSLL2, RawIP, Null, Loop };

  // DecodeTCP for the frames DecodeCommonTCP does not read.
  Error decodeOtherTCP(Bytes frame, TCPSummary& out, bool& tcp) noexcept;
  // Options other than the aligned timestamps alone, validated as Decode does: false
  // for invalid ones; the first timestamp option's values, as GetTimestamps reads them,
  // in `tsval` and `tsecr` (left as they are without one).
  static bool otherTCPOptions(Bytes options, uint32_t& tsval, uint32_t& tsecr, bool& found) noexcept;

  Link link_ = Link::Ethernet;
  std::array<LayerType, kMaxLayers> decoded_{};
  std::size_t count_ = 0;
};

[[gnu::always_inline]] inline bool FathomDecoder::DecodeCommonTCP(Bytes frame, TCPSummary& out) noexcept {
  using namespace wire;
  // The checks are Decode's, in the same order, for these paths; anything else
  // (including every error) is left to Decode.
  if (link_ != Link::Ethernet || frame.size() < kEthernetHeaderLen + kIPv4MinHeaderLen) return false;
  const uint16_t type = be16(frame, 2 * kMACLen);
  const Bytes ip = frame.subspan(kEthernetHeaderLen);
  Bytes tcp;
  std::size_t ipHeaderLen = 0;
  uint32_t ipLength = 0;
  if (type == kEtherTypeIPv4) {
    const uint8_t ihl = ip[0] & kLowNibble;
    if ((ip[0] >> kVersionShift) != kIPVersion4 || ihl < kIPv4MinIHL) return false;
    ipHeaderLen = std::size_t{ihl} * kWordLen;
    if (ipHeaderLen > ip.size()) return false;
    const uint16_t totalLength = be16(ip, 2);
    if (totalLength != 0 && totalLength < ipHeaderLen) return false;
    if ((be16(ip, 6) & (kIPv4FragOffsetMask | uint16_t{kIPv4FlagMoreFragments} << kIPv4FlagsShift)) != 0) return false;
    if (ip[9] != kProtoTCP) return false;
    const std::size_t ipEnd = totalLength == 0 ? ip.size() : std::min<std::size_t>(totalLength, ip.size());
    tcp = ip.subspan(ipHeaderLen, ipEnd - ipHeaderLen);
    ipLength = totalLength;
  } else if (type == kEtherTypeIPv6) {
    if (ip.size() < kIPv6HeaderLen || (ip[0] >> kVersionShift) != kIPVersion6 || ip[6] != kProtoTCP) return false;
    const uint16_t payloadLength = be16(ip, 4);
    const Bytes rest = ip.subspan(kIPv6HeaderLen);
    tcp = payloadLength == 0 ? rest : rest.first(std::min<std::size_t>(payloadLength, rest.size()));
    ipHeaderLen = kIPv6HeaderLen;
    ipLength = payloadLength == 0 ? 0 : static_cast<uint32_t>(kIPv6HeaderLen + payloadLength);
  } else {
    return false;
  }
  if (tcp.size() < kTCPMinHeaderLen) return false;
  const uint8_t dataOffset = tcp[12] >> 4;
  if (dataOffset < kTCPMinDataOffset) return false;
  const std::size_t tcpHeaderLen = std::size_t{dataOffset} * kWordLen;
  if (tcpHeaderLen > tcp.size()) return false;

  // Options: validated as Decode does, the first timestamp read as GetTimestamps does.
  // The layout Linux sends on every segment of a connection (no-op, no-op, timestamp)
  // is whole as it stands and read in place; any other is walked option by option.
  const Bytes options = tcp.subspan(kTCPMinHeaderLen, tcpHeaderLen - kTCPMinHeaderLen);
  uint32_t tsval = 0, tsecr = 0;
  bool hasTS = true;
  if (options.size() == kAlignedTimestampLen && be32(options, 0) == kAlignedTimestampLead) {
    tsval = be32(options, kWordLen);
    tsecr = be32(options, kWordLen + kTSecrOffset);
  } else if (!otherTCPOptions(options, tsval, tsecr, hasTS)) {
    return false;
  }

  out.V6 = type == kEtherTypeIPv6;
  if (out.V6) {
    std::memcpy(out.SrcIP.data(), ip.data() + 8, out.SrcIP.size());
    std::memcpy(out.DstIP.data(), ip.data() + 24, out.DstIP.size());
  } else {
    std::memcpy(out.SrcIP.data(), ip.data() + 12, kIPv4AddressLen);
    std::memcpy(out.DstIP.data(), ip.data() + 16, kIPv4AddressLen);
  }
  out.IPLength = ipLength;
  out.HeadersLength = static_cast<uint32_t>(ipHeaderLen + tcpHeaderLen);
  out.SrcPort = be16(tcp, 0);
  out.DstPort = be16(tcp, 2);
  out.Seq = be32(tcp, 4);
  out.Ack = be32(tcp, 8);
  out.PayloadLength = static_cast<uint32_t>(tcp.size() - tcpHeaderLen);
  out.TSval = tsval;
  out.TSecr = tsecr;
  out.TS = hasTS;
  const uint8_t flags = tcp[13];
  out.FIN = (flags & kTCPFlagFIN) != 0;
  out.SYN = (flags & kTCPFlagSYN) != 0;
  out.RST = (flags & kTCPFlagRST) != 0;
  out.ACK = (flags & kTCPFlagACK) != 0;
  decoded_[0] = LayerType::Ethernet;
  decoded_[1] = out.V6 ? LayerType::IPv6 : LayerType::IPv4;
  decoded_[2] = LayerType::TCP;
  decoded_[3] = LayerType::Payload;
  count_ = out.PayloadLength == 0 ? 3 : 4;
  return true;
}

// The decoder is returned by value: it owns no heap storage and can be a plain member
// of its sniffer. Its first layer is Ethernet until SetLinkType says otherwise.
FathomDecoder NewFathomDecoder() noexcept;

struct Timestamps {
  uint32_t TSval = 0;
  uint32_t TSecr = 0;
  Error err;
};

// Reads the first TCP timestamp option (kind 8). Without one: 0, 0 and
// "No TCP timestamp Options!". A short option yields 0 for each value whose four
// bytes are missing.
Timestamps GetTimestamps(const TCPLayer& tcp) noexcept;

// The first four bytes, big-endian; 0 when fewer than four are given.
uint32_t readUint32(Bytes b) noexcept;

}  // namespace fathom::flows
