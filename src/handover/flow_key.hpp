// FlowKey: the identity of a TCP flow over IPv4 or IPv6, local endpoint first,
// whichever direction the packet that created it travelled. It holds either family
// in place (no heap), and is shown as its text "LOCALIP:PORT-REMOTEIP:PORT", e.g.
// "192.0.2.10:80-198.51.100.7:999", with IPv6 addresses in square brackets:
// "[2001:db8::1]:443-[2001:db8::2]:50000". The text is built on the stack.
// Plain value type; no threading concerns.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/ip_address.hpp"

namespace fathom::handover {

using fathom::IPv4Address;

// Longest text: two bracketed IPv6 addresses with five-digit ports and the dash.
inline constexpr std::size_t kMaxFlowKeyText = 2 * (kMaxIPText + 2 + 1 + 5) + 1;

class FlowKeyText {
 public:
  std::string_view view() const { return {buf_, len_}; }
  operator std::string_view() const { return view(); }

 private:
  friend class FlowKey;
  char buf_[kMaxFlowKeyText];
  uint8_t len_ = 0;
};

// The 16 address bytes of an IPv6 endpoint.
using IPv6Bytes = std::array<uint8_t, IPAddress::kV6Bytes>;

class FlowKey {
 public:
  // 0.0.0.0:0-0.0.0.0:0.
  FlowKey() noexcept : local_{}, remote_{} {}
  FlowKey(const IPv4Address& local, uint16_t localPort, const IPv4Address& remote, uint16_t remotePort) noexcept
      : FlowKey(V4(local.data(), localPort, remote.data(), remotePort)) {}
  // An IPv4 flow from the 4 bytes of each address, as they lie in a frame.
  static FlowKey V4(const uint8_t* local, uint16_t localPort, const uint8_t* remote, uint16_t remotePort) noexcept {
    FlowKey k{Unfilled{}};
    k.AssignV4(local, localPort, remote, remotePort);
    return k;
  }
  // Makes this the key of that IPv4 flow, in place. Done on every packet: the bytes past
  // an IPv4 address are never read (not by comparison, hashing or text), so they are left
  // as they are.
  void AssignV4(const uint8_t* local, uint16_t localPort, const uint8_t* remote, uint16_t remotePort) noexcept {
    assign(false, IPAddress::kV4Bytes, local, localPort, remote, remotePort);
  }
  // An IPv6 flow from the 16 bytes of each address, as they lie in a frame.
  static FlowKey V6(const uint8_t* local, uint16_t localPort, const uint8_t* remote, uint16_t remotePort) noexcept {
    FlowKey k{Unfilled{}};
    k.AssignV6(local, localPort, remote, remotePort);
    return k;
  }
  void AssignV6(const uint8_t* local, uint16_t localPort, const uint8_t* remote, uint16_t remotePort) noexcept {
    assign(true, IPAddress::kV6Bytes, local, localPort, remote, remotePort);
  }
  // Either family; both addresses must be of the same one.
  static FlowKey Of(const IPAddress& local, uint16_t localPort, const IPAddress& remote, uint16_t remotePort) noexcept {
    if (local.IsV6()) return V6(local.Bytes().data(), localPort, remote.Bytes().data(), remotePort);
    return FlowKey(local.V4Bytes(), localPort, remote.V4Bytes(), remotePort);
  }

  uint16_t LocalPort = 0;
  uint16_t RemotePort = 0;

  bool IsV6() const noexcept { return v6_; }
  IPAddress Local() const noexcept { return address(local_); }
  IPAddress Remote() const noexcept { return address(remote_); }
  // The address bytes (4 or 16 of them).
  const uint8_t* LocalBytes() const noexcept { return local_.data(); }
  const uint8_t* RemoteBytes() const noexcept { return remote_.data(); }

  FlowKeyText Text() const;
  // Reads the text form back; nullopt unless it is exactly that form (IPv6 addresses
  // bracketed, IPv4 ones not).
  static std::optional<FlowKey> Parse(std::string_view text);

  // An IPv4 flow's two addresses as one integer (local in the low bytes), and both ports
  // as another: what the IPv4 table keys and hashes it by.
  uint64_t V4Addresses() const noexcept {
    uint64_t v;
    std::memcpy(&v, local_.data(), IPAddress::kV4Bytes);
    std::memcpy(reinterpret_cast<char*>(&v) + IPAddress::kV4Bytes, remote_.data(), IPAddress::kV4Bytes);
    return v;
  }
  uint32_t Ports() const noexcept { return (uint32_t{LocalPort} << 16) | RemotePort; }

  // Compared and hashed a word at a time: the table compares keys on every packet.
  friend bool operator==(const FlowKey& a, const FlowKey& b) noexcept {
    if (a.v6_ != b.v6_ || a.Ports() != b.Ports()) return false;
    if (!a.v6_) return a.V4Addresses() == b.V4Addresses();
    return word(a.local_, 0) == word(b.local_, 0) && word(a.local_, 1) == word(b.local_, 1) &&
           word(a.remote_, 0) == word(b.remote_, 0) && word(a.remote_, 1) == word(b.remote_, 1);
  }

  // An IPv4 key hashes as the IPv4 table's own key does (see FlowKey4).
  template <typename H>
  friend H AbslHashValue(H h, const FlowKey& k) {
    if (!k.v6_) return H::combine(std::move(h), k.V4Addresses(), k.Ports());
    return H::combine(std::move(h), word(k.local_, 0), word(k.local_, 1), word(k.remote_, 0), word(k.remote_, 1),
                      k.Ports());
  }

 private:
  struct Unfilled {};
  explicit FlowKey(Unfilled) noexcept {}
  void assign(bool v6, std::size_t bytes, const uint8_t* local, uint16_t localPort, const uint8_t* remote,
              uint16_t remotePort) noexcept {
    v6_ = v6;
    LocalPort = localPort;
    RemotePort = remotePort;
    std::memcpy(local_.data(), local, bytes);
    std::memcpy(remote_.data(), remote, bytes);
  }

  static uint64_t word(const IPv6Bytes& b, int i) noexcept {
    uint64_t v;
    std::memcpy(&v, b.data() + i * sizeof v, sizeof v);
    return v;
  }
  IPAddress address(const IPv6Bytes& b) const noexcept {
    if (v6_) return IPAddress::V6(std::span<const uint8_t, IPAddress::kV6Bytes>(b));
    return IPAddress::V4({b[0], b[1], b[2], b[3]});
  }

  // An IPv4 address takes the first four bytes; the rest are zero in a key made by the
  // default constructor and not read at all.
  IPv6Bytes local_;
  IPv6Bytes remote_;
  bool v6_ = false;
};

// The key of the IPv4 flow table: an IPv4 flow's 12 bytes, two words to compare and
// hash. Hashes exactly as the FlowKey it comes from, so one hash serves both.
struct FlowKey4 {
  uint64_t addresses = 0;
  uint32_t ports = 0;

  static FlowKey4 Of(const FlowKey& k) noexcept { return {k.V4Addresses(), k.Ports()}; }
  friend bool operator==(const FlowKey4&, const FlowKey4&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const FlowKey4& k) {
    return H::combine(std::move(h), k.addresses, k.ports);
  }
};

}  // namespace fathom::handover

template <>
struct fmt::formatter<fathom::handover::FlowKey> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const fathom::handover::FlowKey& k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(k.Text().view(), ctx);
  }
};
