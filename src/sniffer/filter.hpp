// The capture filter of a sniffer and the whitelist entries that may go into it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "base/ip_address.hpp"

namespace fathom::sniffer {

// The key of an IPv4 address in an AddressSet: its four bytes, as they lie in a frame,
// loaded into an integer as they are.
inline uint32_t AddressKey(const uint8_t* bytes) noexcept {
  uint32_t v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

// The key of an IPv6 address in an AddressSet: its sixteen bytes as two words.
struct AddressKey6 {
  uint64_t hi = 0, lo = 0;
  static AddressKey6 Of(const uint8_t* bytes) noexcept {
    AddressKey6 k;
    std::memcpy(&k.hi, bytes, sizeof k.hi);
    std::memcpy(&k.lo, bytes + sizeof k.hi, sizeof k.lo);
    return k;
  }
  friend bool operator==(const AddressKey6&, const AddressKey6&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const AddressKey6& k) {
    return H::combine(std::move(h), k.hi, k.lo);
  }
};

// A set of IPv4 and IPv6 addresses. An IPv4 address is kept as its four bytes in
// network order loaded into an integer (as they lie in a frame). Built once, then asked
// about every frame: for IPv4 one multiply picks a bucket of four, and the four are
// compared without a branch, so a look-up costs the same whether the address is there
// or not. IPv6 addresses are fewer and rarer: a plain hash set.
class AddressSet {
 public:
  void Insert(uint32_t addr);
  void Insert(const IPAddress& ip);
  [[gnu::always_inline]] bool Contains(uint32_t addr) const noexcept {
    if (addr == kEmpty) return hasEmpty_;
    bool found = false;
    for (uint32_t a : buckets_[bucketOf(addr)]) found |= a == addr;
    return found;
  }
  // Whether the IPv6 address whose sixteen bytes are at `bytes` is a member.
  bool ContainsV6(const uint8_t* bytes) const noexcept { return !v6_.empty() && v6_.contains(AddressKey6::Of(bytes)); }
  bool HasV6() const noexcept { return !v6_.empty(); }
  bool empty() const noexcept { return size() == 0; }
  std::size_t size() const noexcept { return members_.size() + (hasEmpty_ ? 1 : 0) + v6_.size(); }

 private:
  static constexpr uint32_t kEmpty = 0;  // 0.0.0.0 itself is kept aside
  using Bucket = std::array<uint32_t, 4>;
  std::size_t bucketOf(uint32_t addr) const noexcept {
    uint32_t h = addr * 0x9E3779B1u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    // The top bits of the (invertible) mix pick the bucket.
    return static_cast<std::size_t>((uint64_t{h} * buckets_.size()) >> 32);
  }
  // Lays the members out again in the fewest buckets (a power of two, at least one per
  // two members) where none holds more than four.
  void rebuild();

  std::vector<uint32_t> members_;
  std::vector<Bucket> buckets_ = std::vector<Bucket>(1, Bucket{});
  bool hasEmpty_ = false;
  absl::flat_hash_set<AddressKey6> v6_;
};

// F = the base filter, then " and not host 127.0.0.1", then, when `addresses` is not
// empty, " and (host A or host B ...)" in the order given; the filter is
// "(F) or (vlan and (F))", which also passes frames behind one VLAN tag (not two:
// QinQ frames are not captured), when `vlan` says the capture's link type has tags
// (Ethernet: libpcap refuses the keyword on cooked, raw-IP and loopback captures, whose
// frames carry no tag); otherwise the filter is F alone. The base "tcp" is widened to
// "(tcp or (ip6 and (ip6[6] == 0 or ip6[6] == 43 or ip6[6] == 60)))": libpcap's "tcp"
// does not look past IPv6 extension headers other than a fragment header, and a TCP
// segment behind hop-by-hop, routing or destination options is measured too (IPv6
// packets of other protocols behind those headers then reach the decoder, which passes
// them over). Example: base "tcp" with 192.0.2.1 gives
// "(T and not host 127.0.0.1 and (host 192.0.2.1)) or
//  (vlan and (T and not host 127.0.0.1 and (host 192.0.2.1)))" where T is the widened base.
std::string BuildFilter(std::string_view base, std::span<const std::string> addresses, bool vlan = true);

// The filter BuildFilter makes from the base "tcp" and address literals, on Ethernet
// frames, evaluated directly. libpcap runs the filter of a capture file in its byte-code
// interpreter, frame by frame in the reading task; this passes exactly the frames that
// program passes (an IPv4 TCP frame, whole up to its destination address, with neither
// address 127.0.0.1 and at least one of them in the whitelist; an IPv6 frame, whole up
// to its destination address, whose next header is TCP, a hop-by-hop, routing or
// destination options header, or a fragment header followed by TCP, with at least one
// address in the whitelist; or such a frame behind one VLAN
// tag), at a fraction of the cost. The whitelist is the set the sniffer already keeps to
// tell a file's directions. What it cannot express stays with libpcap.
namespace HostFilter {
// Whether the filter for `base` and `addresses` on a capture of link type `dlt` is the
// one Accepts evaluates.
bool Covers(std::string_view base, int dlt, std::span<const std::string> addresses);
// Pass or Drop as the program would; Ask for the rare frame only the program can judge
// (an IPv6 frame cut inside its addresses), which the caller then runs it on.
enum class Verdict : uint8_t { Drop, Pass, Ask };
Verdict Judge(std::span<const uint8_t> frame, const AddressSet& whitelist) noexcept;
}  // namespace HostFilter

// The set of the addresses among `addresses` (literals; others are passed over).
AddressSet AddressSetOf(std::span<const std::string> addresses);

}  // namespace fathom::sniffer
