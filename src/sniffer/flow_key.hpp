// FlowKey: the identity of a TCP flow, local endpoint first, whichever direction the
// packet that created it travelled. It is held as 12 bytes (cheap to hash and to keep
// a million of) and shown as its text "LOCALIP:PORT-REMOTEIP:PORT", e.g.
// "192.0.2.10:80-198.51.100.7:999"; the text is built on the stack, never on the heap.
// Plain value type; no threading concerns.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/ip_address.hpp"

namespace fathom::sniffer {

using fathom::IPv4Address;

// Longest text: "255.255.255.255:65535-255.255.255.255:65535" (43 characters).
inline constexpr std::size_t kMaxFlowKeyText = 43;

class FlowKeyText {
 public:
  std::string_view view() const { return {buf_, len_}; }
  operator std::string_view() const { return view(); }

 private:
  friend struct FlowKey;
  char buf_[kMaxFlowKeyText];
  uint8_t len_ = 0;
};

struct FlowKey {
  IPv4Address LocalIP{};
  uint16_t LocalPort = 0;
  IPv4Address RemoteIP{};
  uint16_t RemotePort = 0;

  IPAddress Local() const { return IPAddress::V4(LocalIP); }
  IPAddress Remote() const { return IPAddress::V4(RemoteIP); }

  FlowKeyText Text() const;
  // Reads the text form back; nullopt unless it is exactly that form.
  static std::optional<FlowKey> Parse(std::string_view text);

  // Compared and hashed as two integers: the table compares keys on every packet,
  // and comparing the byte arrays one by one calls memcmp.
  friend bool operator==(const FlowKey& a, const FlowKey& b) {
    return a.ips() == b.ips() && a.ports() == b.ports();
  }

  template <typename H>
  friend H AbslHashValue(H h, const FlowKey& k) {
    return H::combine(std::move(h), k.ips(), k.ports());
  }

 private:
  uint64_t ips() const {
    uint64_t v;
    std::memcpy(&v, LocalIP.data(), 4);
    std::memcpy(reinterpret_cast<char*>(&v) + 4, RemoteIP.data(), 4);
    return v;
  }
  uint32_t ports() const { return (uint32_t{LocalPort} << 16) | RemotePort; }
};

}  // namespace fathom::sniffer

template <>
struct fmt::formatter<fathom::sniffer::FlowKey> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const fathom::sniffer::FlowKey& k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(k.Text().view(), ctx);
  }
};
