#include "sniffer/filter.hpp"

#include <arpa/inet.h>
#include <pcap/dlt.h>

#include <algorithm>

#include "base/ip_address.hpp"

namespace fathom::sniffer {
namespace {

constexpr std::string_view kTCPOnly = "tcp";
// Ethernet: the type field, then the IPv4 header's protocol and addresses.
constexpr std::size_t kEtherTypeOffset = 12;
constexpr std::size_t kProtocolOffset = 14 + 9;
constexpr std::size_t kSrcOffset = 14 + 12;
constexpr std::size_t kDstOffset = 14 + 16;
constexpr std::size_t kNeeded = kDstOffset + 4;
constexpr uint8_t kIPv4TypeHigh = 0x08, kIPv4TypeLow = 0x00;
constexpr uint8_t kProtoTCP = 6;

}  // namespace

std::string BuildFilter(std::string_view base, std::span<const std::string> addresses) {
  std::string filter(base);
  filter += " and not host 127.0.0.1";
  if (addresses.empty()) return filter;
  filter += " and (";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) filter += " or ";
    filter += "host ";
    filter += addresses[i];
  }
  filter += ")";
  return filter;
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
  if (frame.size() < kNeeded) return false;
  const uint8_t* p = frame.data();
  if (p[kEtherTypeOffset] != kIPv4TypeHigh || p[kEtherTypeOffset + 1] != kIPv4TypeLow) return false;
  if (p[kProtocolOffset] != kProtoTCP) return false;
  const uint32_t src = AddressKey(p + kSrcOffset), dst = AddressKey(p + kDstOffset);
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (src == loopback || dst == loopback) return false;
  // Both looked up: which side is whitelisted changes from frame to frame, and a
  // mispredicted branch costs more than the second look-up.
  bool listed = whitelist.Contains(src);
  listed |= whitelist.Contains(dst);
  return listed;
}

AddressSet IPv4Set(std::span<const std::string> addresses) {
  AddressSet set;
  for (const std::string& a : addresses) {
    auto ip = IPAddress::Parse(a);
    if (ip && !ip->IsV6()) set.Insert(AddressKey(ip->Bytes().data()));
  }
  return set;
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
