#include "sniffer/filter.hpp"

#include <arpa/inet.h>

#include <array>

namespace fathom::sniffer {

bool IsIPLiteral(std::string_view text) {
  // inet_pton wants a terminated string; longer text is no address anyway.
  constexpr std::size_t kLongestLiteral = INET6_ADDRSTRLEN;
  if (text.empty() || text.size() >= kLongestLiteral) return false;
  std::array<char, kLongestLiteral> s{};
  text.copy(s.data(), text.size());
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.data(), buf) == 1 || inet_pton(AF_INET6, s.data(), buf) == 1;
}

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
