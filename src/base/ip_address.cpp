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
  if (::inet_pton(AF_INET, buf, ip.bytes_.data()) == 1) return ip;
  if (::inet_pton(AF_INET6, buf, ip.bytes_.data()) == 1) {
    ip.v6_ = true;
    return ip;
  }
  return std::nullopt;
}

char* IPAddress::Format(char* out) const noexcept {
  if (!v6_) return FormatIPv4(V4Bytes(), out);
  char buf[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf) == nullptr) return out;
  const std::size_t n = std::strlen(buf);
  std::memcpy(out, buf, n);
  return out + n;
}

std::string IPAddress::Text() const { return std::string(IPText(*this).view()); }

}  // namespace fathom
