#include "sniffer/filter.hpp"

#include <arpa/inet.h>
#include <pcap/dlt.h>

#include <algorithm>

#include "base/ip_address.hpp"

namespace fathom::sniffer {
namespace {

constexpr std::string_view kTCPOnly = "tcp";
// Ethernet: the type field, then the IPv4 header's protocol and addresses; behind one
// VLAN tag, all of them four bytes later.
constexpr std::size_t kEtherTypeOffset = 12;
constexpr std::size_t kProtocolOffset = 14 + 9;
constexpr std::size_t kSrcOffset = 14 + 12;
constexpr std::size_t kDstOffset = 14 + 16;
constexpr std::size_t kNeeded = kDstOffset + 4;
constexpr std::size_t kTagBytes = 4;
constexpr uint16_t kIPv4Type = 0x0800;
// The tag types a filter's "vlan" keyword takes: 802.1Q, 802.1ad and the older QinQ type.
constexpr uint16_t kVLANTypes[] = {0x8100, 0x88a8, 0x9100};
constexpr uint8_t kProtoTCP = 6;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The untagged filter on the frame whose type field is at `p + kEtherTypeOffset`, whose
// bytes end at `end`.
bool acceptsAt(const uint8_t* p, const uint8_t* end, const AddressSet& whitelist) noexcept {
  if (end - p < static_cast<std::ptrdiff_t>(kNeeded)) return false;
  if (be16(p + kEtherTypeOffset) != kIPv4Type || p[kProtocolOffset] != kProtoTCP) return false;
  const uint32_t src = AddressKey(p + kSrcOffset), dst = AddressKey(p + kDstOffset);
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (src == loopback || dst == loopback) return false;
  // Both looked up: which side is whitelisted changes from frame to frame, and a
  // mispredicted branch costs more than the second look-up.
  bool listed = whitelist.Contains(src);
  listed |= whitelist.Contains(dst);
  return listed;
}

}  // namespace

std::string BuildFilter(std::string_view base, std::span<const std::string> addresses) {
  std::string f(base);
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
  return "(" + f + ") or (vlan and (" + f + "))";
}

bool HostFilter::Covers(std::string_view base, int dlt, std::span<const std::string> addresses) {
  // Without addresses the filter passes IPv6 too; IPv6 addresses need IPv6 headers.
  if (base != kTCPOnly || dlt != DLT_EN10MB || addresses.empty()) return false;
  for (const std::string& a : addresses) {
    auto ip = IPAddress::Parse(a);
    if (!ip || ip->IsV6()) return false;
  }
  return true;
}

bool HostFilter::Accepts(std::span<const uint8_t> frame, const AddressSet& whitelist) noexcept {
  const uint8_t* p = frame.data();
  const uint8_t* end = p + frame.size();
  if (acceptsAt(p, end, whitelist)) return true;
  // Behind one tag: the same test, four bytes on.
  if (frame.size() < kEtherTypeOffset + 2) return false;
  const uint16_t type = be16(p + kEtherTypeOffset);
  if (std::find(std::begin(kVLANTypes), std::end(kVLANTypes), type) == std::end(kVLANTypes)) return false;
  return acceptsAt(p + kTagBytes, end, whitelist);
}

AddressSet AddressSetOf(std::span<const std::string> addresses) {
  AddressSet set;
  for (const std::string& a : addresses) {
    if (auto ip = IPAddress::Parse(a)) set.Insert(*ip);
  }
  return set;
}

void AddressSet::Insert(const IPAddress& ip) {
  if (ip.IsV6()) {
    v6_.insert(AddressKey6::Of(ip.Bytes().data()));
  } else {
    Insert(AddressKey(ip.Bytes().data()));
  }
}

void AddressSet::Insert(uint32_t addr) {
  if (addr == kEmpty) {
    hasEmpty_ = true;
    return;
  }
  if (Contains(addr)) return;
  members_.push_back(addr);
  rebuild();
}

void AddressSet::rebuild() {
  // The mix is invertible: with enough buckets every address has one to itself, so
  // doubling always ends.
  std::size_t count = 1;
  while (count * 2 < members_.size()) count *= 2;
  for (;;) {
    buckets_.assign(count, Bucket{});
    bool fits = true;
    for (uint32_t a : members_) {
      Bucket& b = buckets_[bucketOf(a)];
      auto slot = std::find(b.begin(), b.end(), kEmpty);
      if (slot == b.end()) {
        fits = false;
        break;
      }
      *slot = a;
    }
    if (fits) return;
    count *= 2;
  }
}

}  // namespace fathom::sniffer
