#include "handover/flow_key.hpp"

#include <charconv>

namespace fathom::handover {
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

// One endpoint at the front of `s`, up to the '-' or the end: "A.B.C.D:PORT" or
// "[IPV6]:PORT".
bool takeEndpoint(std::string_view& s, IPAddress& ip, uint16_t& port) {
  std::string_view address;
  const bool bracketed = takeChar(s, '[');
  if (bracketed) {
    const std::size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    address = s.substr(0, close);
    s.remove_prefix(close + 1);
  } else {
    const std::size_t colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    address = s.substr(0, colon);
    s.remove_prefix(colon);
  }
  // The program's one address parser; IPv6 only in brackets, IPv4 only without.
  const auto addr = IPAddress::Parse(address);
  if (!addr || addr->IsV6() != bracketed) return false;
  ip = *addr;
  if (!takeChar(s, ':')) return false;
  const auto p = takePort(s);
  if (!p) return false;
  port = *p;
  return true;
}

char* formatEndpoint(const IPAddress& ip, uint16_t port, char* p) {
  if (ip.IsV6()) *p++ = '[';
  p = ip.Format(p);
  if (ip.IsV6()) *p++ = ']';
  *p++ = ':';
  return FormatDecimal(port, p);
}

}  // namespace

FlowKeyText FlowKey::Text() const {
  FlowKeyText t;
  char* p = formatEndpoint(Local(), LocalPort, t.buf_);
  *p++ = '-';
  p = formatEndpoint(Remote(), RemotePort, p);
  t.len_ = static_cast<uint8_t>(p - t.buf_);
  return t;
}

std::optional<FlowKey> FlowKey::Parse(std::string_view text) {
  IPAddress local, remote;
  uint16_t localPort = 0, remotePort = 0;
  if (!takeEndpoint(text, local, localPort) || !takeChar(text, '-') || !takeEndpoint(text, remote, remotePort) ||
      !text.empty() || local.IsV6() != remote.IsV6()) {
    return std::nullopt;
  }
  return Of(local, localPort, remote, remotePort);
}

}  // namespace fathom::handover
