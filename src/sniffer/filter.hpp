// The capture filter of a sniffer and the whitelist entries that may go into it.
// Pure functions.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace fathom::sniffer {

// Whether `text` is an IPv4 or IPv6 address literal. Only literals may enter the
// filter: anything else pasted after "host " could change what is captured.
bool IsIPLiteral(std::string_view text);

// The base filter, then " and not host 127.0.0.1", then, when `addresses` is not
// empty, " and (host A or host B ...)" in the order given. Example: base "tcp" with
// 192.0.2.1 and 192.0.2.2 gives
// "tcp and not host 127.0.0.1 and (host 192.0.2.1 or host 192.0.2.2)".
std::string BuildFilter(std::string_view base, std::span<const std::string> addresses);

}  // namespace fathom::sniffer
