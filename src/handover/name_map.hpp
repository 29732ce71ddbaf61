// Address text to host name: the names the reporter and the Prometheus endpoint give an
// address in their tags and labels.
// Threading: written by the capture group's set-up before the first hand-over, then
// only read (the report queue's lock, or the endpoint's start, orders the two).
#pragma once

#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "base/ip_address.hpp"

namespace fathom::handover {

using NameMap = absl::flat_hash_map<std::string, std::string>;

// What the src: and dst: tags (and labels) carry for an address (`text` is its text): its
// name in `names` when that is a host name (see the README), otherwise the address text.
// The view is of `names` or of `text`.
std::string_view HostText(const NameMap& names, const IPText& text);

}  // namespace fathom::handover
