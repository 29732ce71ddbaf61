// The capture filter of a sniffer and the whitelist entries that may go into it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fathom::sniffer {

// A set of IPv4 addresses, each kept as its four bytes in network order loaded into an
// integer (as they lie in a frame). Built once, then looked up for every frame: a
// multiply and, kept at most a quarter full, mostly a single probe, found or not.
class AddressSet {
 public:
  void Insert(uint32_t addr);
  bool Contains(uint32_t addr) const noexcept {
    if (addr == kEmpty) return hasEmpty_;
    for (uint32_t i = slotOf(addr);; i = (i + 1) & mask_) {
      if (slots_[i] == addr) return true;
      if (slots_[i] == kEmpty) return false;
    }
  }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

 private:
  static constexpr uint32_t kEmpty = 0;  // 0.0.0.0 itself is kept aside
  uint32_t slotOf(uint32_t addr) const noexcept { return (addr * 0x9E3779B1u) >> shift_; }

  std::vector<uint32_t> slots_ = std::vector<uint32_t>(8, kEmpty);  // a power of two
  uint32_t mask_ = 8 - 1;
  int shift_ = 32 - 3;
  std::size_t size_ = 0;
  bool hasEmpty_ = false;
};

// Whether `text` is an IPv4 or IPv6 address literal. Only literals may enter the
// filter: anything else pasted after "host " could change what is captured.
bool IsIPLiteral(std::string_view text);

// The base filter, then " and not host 127.0.0.1", then, when `addresses` is not
// empty, " and (host A or host B ...)" in the order given. Example: base "tcp" with
// 192.0.2.1 and 192.0.2.2 gives
// "tcp and not host 127.0.0.1 and (host 192.0.2.1 or host 192.0.2.2)".
std::string BuildFilter(std::string_view base, std::span<const std::string> addresses);

// The filter BuildFilter makes from the base "tcp" and IPv4 addresses, for Ethernet
// frames, as compiled code. libpcap runs the filter of a capture file in its byte-code
// interpreter, frame by frame in the reading task; this passes exactly the frames that
// program passes (an IPv4 TCP frame, whole up to its destination address, with neither
// address 127.0.0.1 and at least one of them whitelisted), at a fraction of the cost.
// What it cannot express stays with libpcap.
class HostFilter {
 public:
  // The filter for `base` and `addresses` on a capture of link type `dlt`, or nullopt
  // when that filter is not the one this class evaluates.
  static std::optional<HostFilter> Make(std::string_view base, int dlt, std::span<const std::string> addresses);

  bool Accepts(std::span<const uint8_t> frame) const noexcept;

 private:
  AddressSet hosts_;
};

}  // namespace fathom::sniffer
