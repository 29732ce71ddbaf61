/*
 * Converts addresses between text and network-order bytes. Parsing leaves the syntax to inet_pton,
 * IPv4 first and then IPv6. The writers put characters at the caller's pointer and return the new
 * end, so they chain: decimal numbers build the dotted form, which serves both plain IPv4 and the
 * tail of a mapped IPv6 address. They write no terminator and check no room.
 */
#include "base/ip_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace fathom {
namespace {

constexpr unsigned kDecimal = 10;
constexpr std::size_t kMaxDecimalDigits = 5;  // 65535

}  // namespace

char* FormatDecimal(uint16_t v, char* out) noexcept {
  char tmp[kMaxDecimalDigits];
  int n = 0;
  unsigned rest = v;
  // Digits come out lowest first, so 80 is stored as '0', '8' and copied back in reverse; testing
  // at the end gives zero its one digit.
  do {
    tmp[n++] = static_cast<char>('0' + rest % kDecimal);
    rest /= kDecimal;
  } while (rest != 0);
  while (n > 0) *out++ = tmp[--n];
  return out;
}

char* FormatIPv4(const IPv4Address& ip, char* out) noexcept {
  for (std::size_t i = 0; i < ip.size(); ++i) {
    if (i > 0) *out++ = '.';
    out = FormatDecimal(ip[i], out);
  }
  return out;
}

std::optional<IPAddress> IPAddress::Parse(std::string_view text) noexcept {
  // inet_pton wants a terminated string; no literal is longer than this.
  char buf[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPAddress ip;
  // IPv4 fills only the first four bytes; the other twelve stay zero, which matters because
  // equality compares all sixteen.
  if (::inet_pton(AF_INET, buf, ip.bytes_.data()) == 1) return ip;
  if (::inet_pton(AF_INET6, buf, ip.bytes_.data()) == 1) {
    ip.v6_ = true;
    return ip;
  }
  return std::nullopt;
}

char* IPAddress::Format(char* out) const noexcept {
  if (!v6_) return FormatIPv4(V4Bytes(), out);
  // RFC 5952: lower-case hexadecimal groups without leading zeros; the longest run of
  // two or more zero groups (the first of equal runs) shortened to "::"; an IPv4-mapped
  // address ends in dotted decimal.
  constexpr int kGroups = 8;
  uint16_t g[kGroups];
  for (int i = 0; i < kGroups; ++i) g[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  int bestAt = -1, bestLen = 0;
  for (int i = 0; i < kGroups;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < kGroups && g[j] == 0) ++j;
    if (j - i > bestLen) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) bestAt = -1;
  constexpr int kMappedPrefixZeros = 5;
  const bool mapped = bestAt == 0 && bestLen == kMappedPrefixZeros && g[kMappedPrefixZeros] == 0xffff;
  const int hexGroups = mapped ? kMappedPrefixZeros + 1 : kGroups;
  constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < hexGroups;) {
    if (i == bestAt) {
      *out++ = ':';
      // The group before the run has already written one colon, so only a run at the start needs
      // two.
      if (i == 0) *out++ = ':';
      i += bestLen;
      continue;
    }
    bool lead = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (g[i] >> shift) & 0xf;
      if (lead && digit == 0 && shift > 0) continue;
      lead = false;
      *out++ = kHex[digit];
    }
    ++i;
    if (i < kGroups) *out++ = ':';
  }
  if (mapped) out = FormatIPv4(IPv4Address{bytes_[12], bytes_[13], bytes_[14], bytes_[15]}, out);
  return out;
}

std::string IPAddress::Text() const { return std::string(IPText(*this).view()); }

}  // namespace fathom
