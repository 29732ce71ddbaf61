// Builds captured-frame bytes layer by layer, for tests and for the capture generator.
// Lengths, next-layer type fields and checksums are filled in from the layers that
// follow unless a field is set explicitly, so a test can build a well-formed frame in
// one line and a lying one by overriding a single field.
//
//   Frame f = FrameBuilder()
//                 .Add(Ethernet{})
//                 .Add(IPv4{.src = {10, 0, 0, 1}})
//                 .Add(TCP{.dstPort = 443, .ack = true, .options = NopNopTimestamp(1, 2)})
//                 .Payload("hello")
//                 .Build();
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace fathom::framegen {

using Frame = std::vector<uint8_t>;
using MACAddress = std::array<uint8_t, 6>;
using IPv4Address = std::array<uint8_t, 4>;
using IPv6Address = std::array<uint8_t, 16>;

inline constexpr uint16_t kTPIDDot1Q = 0x8100;
inline constexpr uint16_t kTPIDQinQ = 0x88A8;
inline constexpr uint8_t kIPv6HopByHop = 0;
inline constexpr uint8_t kIPv6Routing = 43;
inline constexpr uint8_t kIPv6Fragment = 44;
inline constexpr uint8_t kIPv6Destination = 60;
inline constexpr uint8_t kIPv4FlagDontFragment = 0x2;
inline constexpr uint8_t kIPv4FlagMoreFragments = 0x1;

// Address families as written in a loopback (DLT_NULL / DLT_LOOP) header.
inline constexpr uint32_t kFamilyIPv4 = 2;
inline constexpr uint32_t kFamilyIPv6Linux = 10;

struct Ethernet {
  MACAddress dst{0x02, 0, 0, 0, 0, 0x02};
  MACAddress src{0x02, 0, 0, 0, 0, 0x01};
  std::optional<uint16_t> type{};  // default: from the next layer
  std::size_t minFrameLength = 0;  // zero padding appended up to this length (60 on the wire)
};

// One 802.1Q tag. Its TPID is written by the layer before it (Ethernet or an outer tag).
struct Dot1Q {
  uint16_t tpid = kTPIDDot1Q;
  uint8_t priority = 0;
  bool dropEligible = false;
  uint16_t vlan = 1;
  std::optional<uint16_t> type{};
};

// Linux cooked capture header, version 1 (DLT_LINUX_SLL).
struct LinuxSLL {
  uint16_t packetType = 0;  // 0: to us, 4: outgoing
  uint16_t addrType = 1;  // ARPHRD_ETHER
  MACAddress addr{0x02, 0, 0, 0, 0, 0x01};
  std::optional<uint16_t> protocol{};
};

// Linux cooked capture header, version 2 (DLT_LINUX_SLL2).
struct LinuxSLL2 {
  uint32_t interfaceIndex = 1;
  uint16_t addrType = 1;
  uint8_t packetType = 0;
  MACAddress addr{0x02, 0, 0, 0, 0, 0x01};
  std::optional<uint16_t> protocol{};
};

// BSD loopback header. DLT_NULL stores the family in the capturing host's byte order
// (littleEndian = true for an x86 capture); DLT_LOOP always in network order.
struct Loopback {
  std::optional<uint32_t> family{};  // default: from the next layer (IPv6 as on Linux)
  bool littleEndian = false;
};

struct IPv4 {
  IPv4Address src{10, 0, 0, 1};
  IPv4Address dst{10, 0, 0, 2};
  uint8_t version = 4;
  std::optional<uint8_t> ihl{};  // default: from the options
  uint8_t tos = 0;
  std::optional<uint16_t> totalLength{};  // default: header and everything after it
  uint16_t id = 1;
  uint8_t flags = kIPv4FlagDontFragment;
  uint16_t fragOffset = 0;  // in 8-byte units
  uint8_t ttl = 64;
  std::optional<uint8_t> protocol{};
  std::vector<uint8_t> options{};  // zero-padded to a multiple of 4
};

// An IPv6 extension header. body is what follows next-header and length; it is zero-
// padded to the header's 8-byte unit. A fragment header (type 44) takes 6 body bytes,
// see IPv6FragmentExtension.
struct IPv6Extension {
  uint8_t type = kIPv6Destination;
  std::vector<uint8_t> body{};
  std::optional<uint8_t> length{};  // the header-length byte; default from the body
};

struct IPv6 {
  IPv6Address src{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  IPv6Address dst{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  uint8_t trafficClass = 0;
  uint32_t flowLabel = 0;
  std::optional<uint16_t> payloadLength{};  // default: extensions and everything after
  std::optional<uint8_t> nextHeader{};
  uint8_t hopLimit = 64;
  std::vector<IPv6Extension> extensions{};
};

struct TCP {
  uint16_t srcPort = 40000;
  uint16_t dstPort = 80;
  uint32_t seq = 1;
  uint32_t ackNumber = 0;
  std::optional<uint8_t> dataOffset{};  // default: from the options
  bool fin = false, syn = false, rst = false, psh = false, ack = false, urg = false;
  bool ece = false, cwr = false, ns = false;
  uint16_t window = 65535;
  uint16_t urgent = 0;
  std::vector<uint8_t> options{};  // raw option bytes, zero-padded to a multiple of 4
};

struct UDP {
  uint16_t srcPort = 40000;
  uint16_t dstPort = 53;
};

// An Ethernet/IPv4 ARP packet.
struct ARP {
  uint16_t operation = 1;  // request
  MACAddress senderMAC{0x02, 0, 0, 0, 0, 0x01};
  IPv4Address senderIP{10, 0, 0, 1};
  MACAddress targetMAC{};
  IPv4Address targetIP{10, 0, 0, 2};
};

using Layer = std::variant<Ethernet, Dot1Q, LinuxSLL, LinuxSLL2, Loopback, IPv4, IPv6, TCP, UDP, ARP>;

// Collects layers outermost first, then the payload. A value type: copy it to build
// variants of a frame. Not for concurrent use.
class FrameBuilder {
 public:
  FrameBuilder& Add(Layer layer);
  FrameBuilder& Payload(std::span<const uint8_t> bytes);
  FrameBuilder& Payload(std::string_view text);

  // Serialises innermost first, so each header knows the size and kind of what it
  // carries. TCP and UDP checksums are computed when an IP layer directly encloses them.
  Frame Build() const;

 private:
  std::vector<Layer> layers_{};
  std::vector<uint8_t> payload_{};
};

// TCP option bytes NOP, NOP, timestamp(tsval, tsecr): the 12 bytes Linux sends.
std::vector<uint8_t> NopNopTimestamp(uint32_t tsval, uint32_t tsecr);

// The 6 body bytes of an IPv6 fragment header.
IPv6Extension IPv6FragmentExtension(uint16_t offset, bool moreFragments, uint32_t id);

// RFC 1071 checksum of bytes (the value to store in a header).
uint16_t InternetChecksum(std::span<const uint8_t> bytes);

}  // namespace fathom::framegen
