#include "sniffer/filter.hpp"

#include "reporter/reporter.hpp"

namespace fathom::sniffer {

bool IsIPLiteral(std::string_view text) { return reporter::IPAddress::Parse(text).has_value(); }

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

}  // namespace fathom::sniffer
