// IPAddress: an IPv4 or IPv6 address, kept as its bytes in network order, with the one
// parser and the one text form the whole program uses (configuration checks, the capture
// filter, flow keys, metric tags). Plain value type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace fathom {

// An IPv4 address as the four bytes of a frame, the compact form a flow keeps.
using IPv4Address = std::array<uint8_t, 4>;

// Longest texts: "255.255.255.255" and a full IPv6 form with an embedded IPv4 tail.
inline constexpr std::size_t kMaxIPv4Text = 15;
inline constexpr std::size_t kMaxIPText = 45;

// Writes the dotted-decimal form of `ip` at `out` (room for kMaxIPv4Text); returns the end.
char* FormatIPv4(const IPv4Address& ip, char* out) noexcept;
// Writes `v` (a byte or a port number) in decimal at `out` (room for 5); returns the end.
char* FormatDecimal(uint16_t v, char* out) noexcept;

class IPAddress {
 public:
  static constexpr std::size_t kV4Bytes = 4;
  static constexpr std::size_t kV6Bytes = 16;

  // 0.0.0.0.
  IPAddress() = default;
  static IPAddress V4(const IPv4Address& bytes) noexcept {
    IPAddress ip;
    std::memcpy(ip.bytes_.data(), bytes.data(), kV4Bytes);
    return ip;
  }
  static IPAddress V6(std::span<const uint8_t, kV6Bytes> bytes) noexcept {
    IPAddress ip;
    ip.v6_ = true;
    std::memcpy(ip.bytes_.data(), bytes.data(), kV6Bytes);
    return ip;
  }
  // Nothing unless `text` is exactly an address literal: no host name, no port, no
  // zone, no surrounding blanks.
  static std::optional<IPAddress> Parse(std::string_view text) noexcept;

  bool IsV6() const noexcept { return v6_; }
  // The address bytes: 4 for IPv4, 16 for IPv6.
  std::span<const uint8_t> Bytes() const noexcept { return {bytes_.data(), v6_ ? kV6Bytes : kV4Bytes}; }
  // The first four bytes (the whole address for IPv4).
  IPv4Address V4Bytes() const noexcept { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }

  // Dotted decimal for IPv4, the compressed lower-case form for IPv6.
  std::string Text() const;
  // The same text at `out` (room for kMaxIPText); returns the end.
  char* Format(char* out) const noexcept;

  friend bool operator==(const IPAddress&, const IPAddress&) = default;

 private:
  std::array<uint8_t, kV6Bytes> bytes_{};
  bool v6_ = false;
};

// The text of an address on the stack, for hot paths and look-ups by text.
class IPText {
 public:
  explicit IPText(const IPAddress& ip) noexcept : len_(static_cast<uint8_t>(ip.Format(buf_) - buf_)) {}
  explicit IPText(const IPv4Address& ip) noexcept : len_(static_cast<uint8_t>(FormatIPv4(ip, buf_) - buf_)) {}
  std::string_view view() const noexcept { return {buf_, len_}; }
  operator std::string_view() const noexcept { return view(); }

 private:
  char buf_[kMaxIPText];
  uint8_t len_;
};

// Whether `text` is an IPv4 or IPv6 address literal. Only literals may enter a capture
// filter: anything else pasted after "host " could change what is captured.
inline bool IsIPLiteral(std::string_view text) noexcept { return IPAddress::Parse(text).has_value(); }

}  // namespace fathom

template <>
struct fmt::formatter<fathom::IPAddress> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const fathom::IPAddress& ip, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(fathom::IPText(ip).view(), ctx);
  }
};
