#include "sniffer/flow_key.hpp"

#include <charconv>

namespace fathom::sniffer {
namespace {

char* formatDecimal(unsigned v, char* out) {
  char tmp[5];  // up to 65535
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *out++ = tmp[--n];
  return out;
}

// Parses a decimal number of at most `max` at the front of `s` (no sign, no leading
// zeros except "0" itself), consuming it.
std::optional<unsigned> takeDecimal(std::string_view& s, unsigned max) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  std::size_t used = static_cast<std::size_t>(end - s.data());
  if (ec != std::errc() || used == 0 || v > max || (used > 1 && s[0] == '0')) return std::nullopt;
  s.remove_prefix(used);
  return v;
}

bool takeChar(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

bool takeEndpoint(std::string_view& s, IPv4Address& ip, uint16_t& port) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && !takeChar(s, '.')) return false;
    auto octet = takeDecimal(s, 255);
    if (!octet) return false;
    ip[static_cast<std::size_t>(i)] = static_cast<uint8_t>(*octet);
  }
  if (!takeChar(s, ':')) return false;
  auto p = takeDecimal(s, 65535);
  if (!p) return false;
  port = static_cast<uint16_t>(*p);
  return true;
}

}  // namespace

FlowKeyText FlowKey::Text() const {
  FlowKeyText t;
  char* p = FormatIPv4(LocalIP, t.buf_);
  *p++ = ':';
  p = formatDecimal(LocalPort, p);
  *p++ = '-';
  p = FormatIPv4(RemoteIP, p);
  *p++ = ':';
  p = formatDecimal(RemotePort, p);
  t.len_ = static_cast<uint8_t>(p - t.buf_);
  return t;
}

std::optional<FlowKey> FlowKey::Parse(std::string_view text) {
  FlowKey k;
  if (!takeEndpoint(text, k.LocalIP, k.LocalPort) || !takeChar(text, '-') ||
      !takeEndpoint(text, k.RemoteIP, k.RemotePort) || !text.empty()) {
    return std::nullopt;
  }
  return k;
}

}  // namespace fathom::sniffer
