// Which side of a TCP segment is the local one.
#pragma once

#include <cstdint>

#include "flows/address_set.hpp"

namespace fathom::flows {

// Which side of a segment is local: a segment is outgoing when its source address is
// in the set (a live interface's own addresses) or, for a capture file, when it is not
// (the whitelisted peers). Refers to a set its owner keeps.
class Direction {
 public:
  Direction(const AddressSet& set, bool listedIsLocal) : set_(&set), listedIsLocal_(listedIsLocal) {}
  // Whether a segment from the IPv4 source `srcKey` (as AddressKey reads it) leaves the host.
  bool Outgoing(uint32_t srcKey) const noexcept { return set_->Contains(srcKey) == listedIsLocal_; }
  bool OutgoingV6(const uint8_t* srcAddress) const noexcept {
    return set_->ContainsV6(srcAddress) == listedIsLocal_;
  }
  const AddressSet& Set() const noexcept { return *set_; }

 private:
  const AddressSet* set_;
  bool listedIsLocal_;
};

}  // namespace fathom::flows
