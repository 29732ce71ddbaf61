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
#include <iterator>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace fathom::sniffer {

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
  // The addresses' bytes that are used, then every other field.
  friend bool operator==(const TCPSummary& a, const TCPSummary& b) noexcept {
    const std::size_t used = a.V6 ? a.SrcIP.size() : 4;
    return a.V6 == b.V6 && std::equal(a.SrcIP.begin(), a.SrcIP.begin() + used, b.SrcIP.begin()) &&
           std::equal(a.DstIP.begin(), a.DstIP.begin() + used, b.DstIP.begin()) &&
           std::tie(a.IPLength, a.HeadersLength, a.SrcPort, a.DstPort, a.Seq, a.Ack, a.PayloadLength, a.TSval,
                    a.TSecr, a.FIN, a.SYN, a.RST, a.ACK) ==
               std::tie(b.IPLength, b.HeadersLength, b.SrcPort, b.DstPort, b.Seq, b.Ack, b.PayloadLength, b.TSval,
                        b.TSecr, b.FIN, b.SYN, b.RST, b.ACK);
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

  // The one-pass read of the common frames; false (nothing written) for any other.
  bool commonTCP(Bytes frame, TCPSummary& out) noexcept;

  Link link_ = Link::Ethernet;
  std::array<LayerType, kMaxLayers> decoded_{};
  std::size_t count_ = 0;
};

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

}  // namespace fathom::sniffer
