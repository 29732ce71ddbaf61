#include "capture/filter.hpp"

#include <arpa/inet.h>
#include <pcap/dlt.h>

#include <algorithm>

#include "base/ip_address.hpp"

namespace fathom::capture {

using namespace flows;
namespace {

using flows::AddressKey;

constexpr std::string_view kTCPOnly = "tcp";
constexpr std::string_view kTCPOrIPv6Extensions = "(tcp or (ip6 and (ip6[6] == 0 or ip6[6] == 43 or ip6[6] == 60)))";
// The extension headers that filter passes: hop-by-hop options, routing, destination options.
constexpr uint8_t kIPv6Extensions[] = {0, 43, 60};
// Ethernet: the type field, then the IPv4 header's protocol and addresses; behind one
// VLAN tag, all of them four bytes later.
constexpr std::size_t kEtherTypeOffset = 12;
constexpr std::size_t kProtocolOffset = 14 + 9;
constexpr std::size_t kSrcOffset = 14 + 12;
constexpr std::size_t kDstOffset = 14 + 16;
constexpr std::size_t kNeeded = kDstOffset + 4;
constexpr std::size_t kTagBytes = 4;
constexpr uint16_t kIPv4Type = 0x0800;
constexpr uint16_t kIPv6Type = 0x86dd;
// IPv6: the next header, the addresses, and the protocol behind a fragment header.
constexpr std::size_t kNextHeaderOffset = 14 + 6;
constexpr std::size_t kSrc6Offset = 14 + 8;
constexpr std::size_t kDst6Offset = 14 + 24;
constexpr std::size_t kNeeded6 = kDst6Offset + 16;
constexpr std::size_t kBehindFragmentOffset = 14 + 40;
constexpr uint8_t kProtoFragment = 44;
// The tag types a filter's "vlan" keyword takes: 802.1Q, 802.1ad and the older QinQ type.
constexpr uint16_t kVLANTypes[] = {0x8100, 0x88a8, 0x9100};
constexpr uint8_t kProtoTCP = 6;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The untagged filter on the frame whose type field is at `p + kEtherTypeOffset`, whose
// bytes end at `end`.
HostFilter::Verdict acceptsAt(const uint8_t* p, const uint8_t* end, const AddressSet& whitelist) noexcept {
  using enum HostFilter::Verdict;
  const std::ptrdiff_t size = end - p;
  if (size < static_cast<std::ptrdiff_t>(kEtherTypeOffset + 2)) return Drop;
  const uint16_t type = be16(p + kEtherTypeOffset);
  if (type == kIPv6Type) {
    // The program stops at the first test that settles it, and drops the frame at a
    // read past its end: on a frame cut inside the addresses, what it does depends on
    // the order of its tests. Only the program itself can say.
    if (size < static_cast<std::ptrdiff_t>(kNeeded6)) return Ask;
    // TCP over IPv6: the next header, the one behind a fragment header, or an
    // extension header that may lead to it. The loopback test never holds for an IPv6
    // packet.
    const uint8_t next = p[kNextHeaderOffset];
    const bool extension = std::find(std::begin(kIPv6Extensions), std::end(kIPv6Extensions), next) != std::end(kIPv6Extensions);
    if (next != kProtoTCP && !extension) {
      if (next != kProtoFragment || size <= static_cast<std::ptrdiff_t>(kBehindFragmentOffset) ||
          p[kBehindFragmentOffset] != kProtoTCP) {
        return Drop;
      }
    }
    bool listed = whitelist.ContainsV6(p + kSrc6Offset);
    listed |= whitelist.ContainsV6(p + kDst6Offset);
    return listed ? Pass : Drop;
  }
  if (size < static_cast<std::ptrdiff_t>(kNeeded)) return Drop;
  if (type != kIPv4Type || p[kProtocolOffset] != kProtoTCP) return Drop;
  const uint32_t src = AddressKey(p + kSrcOffset), dst = AddressKey(p + kDstOffset);
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (src == loopback || dst == loopback) return Drop;
  // Both looked up: which side is whitelisted changes from frame to frame, and a
  // mispredicted branch costs more than the second look-up.
  bool listed = whitelist.Contains(src);
  listed |= whitelist.Contains(dst);
  return listed ? Pass : Drop;
}

}  // namespace

std::string BuildFilter(std::string_view base, std::span<const std::string> addresses, bool vlan) {
  // The keyword "tcp" finds TCP over IPv6 only right behind the fixed header or a
  // fragment header; a segment behind other extension headers needs them named.
  std::string f(base == kTCPOnly ? kTCPOrIPv6Extensions : base);
  f += " and not host 127.0.0.1";
  if (!addresses.empty()) {
    f += " and (";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (i > 0) f += " or ";
      f += "host ";
      f += addresses[i];
    }
    f += ")";
  }
  // A filter looks past an 802.1Q tag only after the "vlan" keyword, which moves every
  // later offset by the tag's four bytes: the expression once for untagged frames, then
  // once behind one tag. Each in parentheses, so that a base filter with "or" in it
  // keeps its meaning in both.
  if (!vlan) return f;
  return "(" + f + ") or (vlan and (" + f + "))";
}

bool HostFilter::Covers(std::string_view base, int dlt, std::span<const std::string> addresses) {
  if (base != kTCPOnly || dlt != DLT_EN10MB || addresses.empty()) return false;
  return std::all_of(addresses.begin(), addresses.end(), [](const std::string& a) { return IsIPLiteral(a); });
}

HostFilter::Verdict HostFilter::Judge(std::span<const uint8_t> frame, const AddressSet& whitelist) noexcept {
  const uint8_t* p = frame.data();
  const uint8_t* end = p + frame.size();
  if (const Verdict v = acceptsAt(p, end, whitelist); v != Verdict::Drop) return v;
  // Behind one tag: the same test, four bytes on.
  if (frame.size() < kEtherTypeOffset + 2) return Verdict::Drop;
  const uint16_t type = be16(p + kEtherTypeOffset);
  if (std::find(std::begin(kVLANTypes), std::end(kVLANTypes), type) == std::end(kVLANTypes)) return Verdict::Drop;
  return acceptsAt(p + kTagBytes, end, whitelist);
}

}  // namespace fathom::capture
