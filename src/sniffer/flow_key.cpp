#include "sniffer/flow_key.hpp"

#include <charconv>

namespace fathom::sniffer {
namespace {

// Parses a port number at the front of `s` (decimal, no sign, no leading zeros except
// "0" itself), consuming it.
std::optional<uint16_t> takePort(std::string_view& s) {
  constexpr unsigned kMaxPort = 65535;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  std::size_t used = static_cast<std::size_t>(end - s.data());
  if (ec != std::errc() || used == 0 || v > kMaxPort || (used > 1 && s[0] == '0')) return std::nullopt;
  s.remove_prefix(used);
  return static_cast<uint16_t>(v);
}

bool takeChar(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// One endpoint, "A.B.C.D:PORT", at the front of `s`, up to the '-' or the end.
bool takeEndpoint(std::string_view& s, IPv4Address& ip, uint16_t& port) {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  // The program's one address parser: strict dotted decimal for IPv4.
  const auto addr = IPAddress::Parse(s.substr(0, colon));
  if (!addr || addr->IsV6()) return false;
  ip = addr->V4Bytes();
  s.remove_prefix(colon + 1);
  const auto p = takePort(s);
  if (!p) return false;
  port = *p;
  return true;
}

}  // namespace

FlowKeyText FlowKey::Text() const {
  FlowKeyText t;
  char* p = FormatIPv4(LocalIP, t.buf_);
  *p++ = ':';
  p = FormatDecimal(LocalPort, p);
  *p++ = '-';
  p = FormatIPv4(RemoteIP, p);
  *p++ = ':';
  p = FormatDecimal(RemotePort, p);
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
