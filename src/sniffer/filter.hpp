// The capture filter of a sniffer and the whitelist entries that may go into it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>

namespace fathom::sniffer {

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
  bool whitelisted(uint32_t addr) const noexcept;

  // Addresses as they lie in the frame (network order, loaded as they are).
  std::vector<uint32_t> few_;
  absl::flat_hash_set<uint32_t> many_;
};

}  // namespace fathom::sniffer
