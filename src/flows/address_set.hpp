// Sets of IP addresses asked about on every frame: the interface's own addresses and
// the whitelist.
// Threading: built once by the capture task's set-up, then only read.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "base/ip_address.hpp"

namespace fathom::flows {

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

// The set of the addresses among `addresses` (literals; others are passed over).
AddressSet AddressSetOf(std::span<const std::string> addresses);

}  // namespace fathom::flows
