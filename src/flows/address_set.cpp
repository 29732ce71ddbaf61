#include "flows/address_set.hpp"

#include <algorithm>

namespace fathom::flows {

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

}  // namespace fathom::flows
