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


#include "base/ip_address.hpp"
#include "flows/address_set.hpp"

namespace fathom::capture {

using flows::AddressSet;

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

}  // namespace fathom::capture
