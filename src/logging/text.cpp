#include "logging/text.hpp"

#include <ctime>

#include <fmt/format.h>

#include "base/clock.hpp"

namespace fathom::log {
namespace {

constexpr char32_t kRuneSelf = 0x80;  // bytes below are single-byte runes
constexpr char32_t kDel = 0x7f;
constexpr char32_t kMaxBmp = 0xffff;

// Decodes one UTF-8 sequence at the front of `s` (non-empty, first byte >= 0x80) by
// the strict rules: no overlong forms, no surrogates, nothing above U+10FFFF.
// Returns the rune and its width, or width 0 when the first byte starts no valid
// sequence.
struct Rune {
  char32_t value;
  std::size_t width;
};

Rune decodeRune(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  const unsigned char b0 = byte(0);
  if (b0 >= 0xc2 && b0 <= 0xdf && cont(1)) {
    return {static_cast<char32_t>((b0 & 0x1f) << 6 | (byte(1) & 0x3f)), 2};
  }
  if (b0 >= 0xe0 && b0 <= 0xef) {
    const unsigned char lo = b0 == 0xe0 ? 0xa0 : 0x80;
    const unsigned char hi = b0 == 0xed ? 0x9f : 0xbf;  // 0xed 0xa0.. would be a surrogate
    if (cont(1, lo, hi) && cont(2)) {
      return {static_cast<char32_t>((b0 & 0x0f) << 12 | (byte(1) & 0x3f) << 6 | (byte(2) & 0x3f)), 3};
    }
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    const unsigned char lo = b0 == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xf4 ? 0x8f : 0xbf;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {static_cast<char32_t>((b0 & 0x07) << 18 | (byte(1) & 0x3f) << 12 | (byte(2) & 0x3f) << 6 |
                                    (byte(3) & 0x3f)),
              4};
    }
  }
  return {0, 0};
}

// Characters that print nothing visible and would hide in a quoted name: controls,
// separators other than the ASCII blank, format characters, private use and
// non-characters. Unassigned code points are not tracked and print as themselves.
bool isPrint(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x0000, 0x001f}, {0x007f, 0x00a0}, {0x00ad, 0x00ad}, {0x0600, 0x0605}, {0x061c, 0x061c},
      {0x06dd, 0x06dd}, {0x070f, 0x070f}, {0x1680, 0x1680}, {0x180e, 0x180e}, {0x2000, 0x200f},
      {0x2028, 0x202f}, {0x205f, 0x2064}, {0x2066, 0x206f}, {0x3000, 0x3000}, {0xd800, 0xf8ff},
      {0xfdd0, 0xfdef}, {0xfeff, 0xfeff}, {0xfff9, 0xfffb}, {0xf0000, 0x10ffff},
  };
  for (const Range& range : kHidden) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return (r & 0xfffe) != 0xfffe;  // U+xFFFE and U+xFFFF of every plane
}

void appendRune(std::string& out, std::string_view bytes, char32_t r) {
  switch (r) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (isPrint(r)) {
    out.append(bytes);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == kDel) {
    fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(r));
  } else if (r <= kMaxBmp) {
    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(r));
  } else {
    fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(r));
  }
}

}  // namespace

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    Rune rune{b0, 1};
    if (b0 >= kRuneSelf) {
      rune = decodeRune(s);
      if (rune.width == 0) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", b0);
        s.remove_prefix(1);
        continue;
      }
    }
    appendRune(out, s.substr(0, rune.width), rune.value);
    s.remove_prefix(rune.width);
  }
  out += '"';
  return out;
}

std::string FormatTime(int64_t unixNanos) {
  // Floor division: a time before the epoch still has a fraction in [0, 1 s).
  int64_t seconds = unixNanos / kNanosPerSecond;
  int64_t nanos = unixNanos % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  const auto t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return fmt::format("{}ns since the epoch", unixNanos);

  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  constexpr long kSecondsPerMinute = 60;
  constexpr long kMinutesPerHour = 60;
  const long offsetMinutes = tm.tm_gmtoff / kSecondsPerMinute;
  const long absMinutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  fmt::format_to(std::back_inserter(out), " {}{:02}{:02} {}", offsetMinutes < 0 ? '-' : '+',
                 absMinutes / kMinutesPerHour, absMinutes % kMinutesPerHour,
                 tm.tm_zone != nullptr ? tm.tm_zone : "");
  return out;
}

std::string LocalZoneAbbreviation() {
  tzset();  // localtime_r alone keeps the zone it read first
  const time_t now = time(nullptr);
  struct tm tm {};
  std::string zone;
  if (localtime_r(&now, &tm) != nullptr && tm.tm_zone != nullptr) zone = tm.tm_zone;
  for (char& c : zone) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return zone;
}

}  // namespace fathom::log
