#include "statsd/format.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace statsd {
namespace {

// Longest fixed-notation text of a double: sign, "0.", 323 zeros before the first
// digit of the smallest subnormal and 17 significant digits (342), or sign, 309
// integer digits, point and six decimals (317). Rounded up.
constexpr std::size_t kMaxFloatChars = 352;
// Sign and 19 digits of the most negative 64-bit integer.
constexpr std::size_t kMaxIntegerChars = 20;

constexpr char kLF = '\n';

// Sign, 17 digits, point, "e-324".
constexpr std::size_t kMaxScientificChars = 32;
// Powers of ten that are exact doubles, for the fast shortest path.
constexpr std::array<double, 18> kPow10 = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                           1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};
// Bounds of the fast path: below 2^46 a unit in the last place is at most 2^-6, so the
// nearest integer to value * 10^k is the only one that can read back; the tolerance is
// eight units in the last place, well above the rounding of one multiplication.
constexpr double kFastMaxScaled = 0x1p46;
constexpr double kFastTolerance = 0x1p-49;
// Subnormals and other tiny values take the general path.
constexpr double kFastMinMagnitude = 1e-300;

// Formats with `format` straight into the buffer when it has the room, so a payload
// near its end does not grow the storage for text that turns out short.
template <std::size_t MaxChars, typename Format>
void appendNumber(ByteBuffer& buf, Format format) {
  if (buf.room() >= MaxChars) {
    char* at = buf.prepare(MaxChars);
    buf.commit(static_cast<std::size_t>(format(at, at + MaxChars) - at));
    return;
  }
  char text[MaxChars];
  buf.append(std::string_view(text, static_cast<std::size_t>(format(text, text + MaxChars) - text)));
}

template <typename Int>
void appendInteger(ByteBuffer& buf, Int value) {
  appendNumber<kMaxIntegerChars>(buf, [value](char* first, char* last) { return std::to_chars(first, last, value).ptr; });
}

// Whether `s` holds an LF, eight bytes at a time: a byte equal to LF becomes zero
// after the XOR, and the subtraction borrows through a zero byte into its top bit.
bool containsLF(std::string_view s) noexcept {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  constexpr uint64_t kLFs = kOnes * static_cast<uint8_t>(kLF);
  std::size_t i = 0;
  uint64_t word;
  for (; i + sizeof word <= s.size(); i += sizeof word) {
    std::memcpy(&word, s.data() + i, sizeof word);
    uint64_t x = word ^ kLFs;
    if (((x - kOnes) & ~x & kHighs) != 0) return true;
  }
  for (; i < s.size(); ++i) {
    if (s[i] == kLF) return true;
  }
  return false;
}

// Tags almost never hold an LF: test for one cheaply and copy in one block.
char* copyWithoutNewlines(char* out, std::string_view s) {
  if (!containsLF(s)) {
    std::memcpy(out, s.data(), s.size());
    return out + s.size();
  }
  for (char c : s) {
    if (c != kLF) *out++ = c;
  }
  return out;
}

// Writes `digits` (no sign) as fixed notation with the decimal point `pointPos` digits
// from the left: pointPos <= 0 gives "0.000ddd", pointPos >= size pads with zeros.
char* layoutFixed(char* out, std::string_view digits, int pointPos) {
  const int n = static_cast<int>(digits.size());
  if (pointPos <= 0) {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -pointPos, '0');
    return std::copy(digits.begin(), digits.end(), out);
  }
  if (pointPos >= n) {
    out = std::copy(digits.begin(), digits.end(), out);
    return std::fill_n(out, pointPos - n, '0');
  }
  out = std::copy_n(digits.begin(), pointPos, out);
  *out++ = '.';
  return std::copy(digits.begin() + pointPos, digits.end(), out);
}

// The general shortest form: the shortest round-trip digits (of several, the nearest
// to the exact value) from the scientific form, laid out in fixed notation. Large
// values get zeros after their significant digits, never the float's exact expansion.
char* shortestFixed(char* first, char* last, double value) {
  char sci[kMaxScientificChars];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view text(sci, static_cast<std::size_t>(end - sci));
  char* out = first;
  if (text.front() == '-') {
    *out++ = '-';
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  char digits[kMaxScientificChars];
  std::size_t n = 0;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits[n++] = c;
  }
  return layoutFixed(out, std::string_view(digits, n), exponent + 1);
}

// The common case, cheaply: a value that is the nearest double to some n / 10^k with
// few digits. Going up from k = 0, the first k at which the integer nearest to
// value * 10^k reads back as the value gives the fewest digits. While |value * 10^k|
// stays below 2^kFastMantissaBits the nearest integer is the only candidate at that k,
// and one whose distance from the product exceeds a few units in the last place cannot
// read back, so most k cost one multiplication. Returns null when the value needs the
// general path.
char* shortestFixedFast(char* out, double value) {
  const double magnitude = std::fabs(value);
  if (magnitude != 0 && magnitude < kFastMinMagnitude) return nullptr;
  for (int k = 0; k < static_cast<int>(kPow10.size()); ++k) {
    const double scaled = magnitude * kPow10[k];
    if (scaled >= kFastMaxScaled) return nullptr;
    const double n = std::nearbyint(scaled);
    if (std::fabs(scaled - n) > scaled * kFastTolerance) continue;
    if (n / kPow10[k] != magnitude) continue;
    if (std::signbit(value)) *out++ = '-';
    char digits[kMaxIntegerChars];
    char* end = std::to_chars(digits, digits + sizeof digits, static_cast<uint64_t>(n)).ptr;
    std::string_view text(digits, static_cast<std::size_t>(end - digits));
    return layoutFixed(out, text, static_cast<int>(text.size()) - k);
  }
  return nullptr;
}

ByteBuffer& appendHeader(ByteBuffer& buf, std::string_view ns, std::string_view name) {
  buf.append(ns);
  buf.append(name);
  buf.push_back(':');
  return buf;
}

void appendTrailer(ByteBuffer& buf, std::string_view typeSymbol, TagList globalTags, TagList tags, double rate) {
  buf.push_back('|');
  buf.append(typeSymbol);
  appendRate(buf, rate);
  appendTags(buf, globalTags, tags);
}

ByteBuffer& appendFloatMetric(ByteBuffer& buf, std::string_view typeSymbol, std::string_view ns, TagList globalTags,
                              std::string_view name, double value, TagList tags, double rate, int precision) {
  appendHeader(buf, ns, name);
  appendFloat(buf, value, precision);
  appendTrailer(buf, typeSymbol, globalTags, tags, rate);
  return buf;
}

ByteBuffer& appendIntegerMetric(ByteBuffer& buf, std::string_view typeSymbol, std::string_view ns, TagList globalTags,
                                std::string_view name, int64_t value, TagList tags, double rate) {
  appendHeader(buf, ns, name);
  appendInteger(buf, value);
  appendTrailer(buf, typeSymbol, globalTags, tags, rate);
  return buf;
}

ByteBuffer& appendStringMetric(ByteBuffer& buf, std::string_view typeSymbol, std::string_view ns, TagList globalTags,
                               std::string_view name, std::string_view value, TagList tags, double rate) {
  appendHeader(buf, ns, name);
  buf.append(value);
  appendTrailer(buf, typeSymbol, globalTags, tags, rate);
  return buf;
}

// Whole seconds since the epoch, rounded toward minus infinity (half a second before
// the epoch is -1).
void appendTimestamp(ByteBuffer& buf, const Timestamp& ts) {
  int64_t seconds = std::chrono::floor<std::chrono::seconds>(ts->time_since_epoch()).count();
  appendInteger(buf, seconds);
}

void appendField(ByteBuffer& buf, std::string_view prefix, std::string_view value) {
  if (value.empty()) return;
  buf.append(prefix);
  buf.append(value);
}

}  // namespace

ByteBuffer& appendFloat(ByteBuffer& buf, double value, int precision) {
  if (std::isnan(value)) {
    buf.append("NaN");
  } else if (std::isinf(value)) {
    buf.append(value > 0 ? "+Inf" : "-Inf");
  } else if (precision < 0) {
    appendNumber<kMaxFloatChars>(buf, [value](char* first, char* last) {
      char* end = shortestFixedFast(first, value);
      return end != nullptr ? end : shortestFixed(first, last, value);
    });
  } else {
    appendNumber<kMaxFloatChars>(buf, [value, precision](char* first, char* last) {
      return std::to_chars(first, last, value, std::chars_format::fixed, precision).ptr;
    });
  }
  return buf;
}

ByteBuffer& appendRate(ByteBuffer& buf, double rate) {
  // NaN compares false, so it writes nothing, like a rate of 1 or more.
  if (rate < 1) {
    buf.append("|@");
    appendFloat(buf, rate, kShortestPrecision);
  }
  return buf;
}

// Room for the whole field is taken once, so each entry is a test and a block copy.
ByteBuffer& appendTags(ByteBuffer& buf, TagList globalTags, TagList tags) {
  if (globalTags.empty() && tags.empty()) return buf;
  std::size_t need = 2;
  for (TagList list : {globalTags, tags}) {
    for (std::size_t i = 0; i < list.size(); ++i) need += list[i].size() + 1;
  }
  char* const start = buf.prepare(need);
  char* out = start;
  *out++ = '|';
  *out++ = '#';
  bool first = true;
  for (TagList list : {globalTags, tags}) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!first) *out++ = ',';
      first = false;
      out = copyWithoutNewlines(out, list[i]);
    }
  }
  buf.commit(static_cast<std::size_t>(out - start));
  return buf;
}

ByteBuffer& appendWithoutNewlines(ByteBuffer& buf, std::string_view s) {
  char* const start = buf.prepare(s.size());
  buf.commit(static_cast<std::size_t>(copyWithoutNewlines(start, s) - start));
  return buf;
}

std::size_t escapedEventTextLen(std::string_view text) {
  return text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), kLF));
}

ByteBuffer& appendEscapedEventText(ByteBuffer& buf, std::string_view text) {
  for (;;) {
    std::size_t lf = text.find(kLF);
    if (lf == std::string_view::npos) {
      buf.append(text);
      return buf;
    }
    buf.append(text.substr(0, lf));
    buf.append("\\n");
    text.remove_prefix(lf + 1);
  }
}

ByteBuffer& appendEscapedServiceCheckText(ByteBuffer& buf, std::string_view text) {
  std::size_t copied = 0;  // bytes of `text` already in the buffer
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == kLF) {
      buf.append(text.substr(copied, i - copied));
      buf.append("\\n");
      copied = i + 1;
    } else if (text[i] == 'm' && i + 1 < text.size() && text[i + 1] == ':') {
      buf.append(text.substr(copied, i - copied));
      buf.append("m\\:");
      ++i;  // the colon is consumed with the m
      copied = i + 1;
    }
  }
  buf.append(text.substr(copied));
  return buf;
}

ByteBuffer& appendGauge(ByteBuffer& buf, std::string_view ns, TagList globalTags, std::string_view name, double value,
                        TagList tags, double rate) {
  return appendFloatMetric(buf, gaugeSymbol, ns, globalTags, name, value, tags, rate, kShortestPrecision);
}

ByteBuffer& appendCount(ByteBuffer& buf, std::string_view ns, TagList globalTags, std::string_view name, int64_t value,
                        TagList tags, double rate) {
  return appendIntegerMetric(buf, countSymbol, ns, globalTags, name, value, tags, rate);
}

ByteBuffer& appendHistogram(ByteBuffer& buf, std::string_view ns, TagList globalTags, std::string_view name,
                            double value, TagList tags, double rate) {
  return appendFloatMetric(buf, histogramSymbol, ns, globalTags, name, value, tags, rate, kShortestPrecision);
}

ByteBuffer& appendDistribution(ByteBuffer& buf, std::string_view ns, TagList globalTags, std::string_view name,
                               double value, TagList tags, double rate) {
  return appendFloatMetric(buf, distributionSymbol, ns, globalTags, name, value, tags, rate, kShortestPrecision);
}

ByteBuffer& appendSet(ByteBuffer& buf, std::string_view ns, TagList globalTags, std::string_view name,
                      std::string_view value, TagList tags, double rate) {
  return appendStringMetric(buf, setSymbol, ns, globalTags, name, value, tags, rate);
}

ByteBuffer& appendTiming(ByteBuffer& buf, std::string_view ns, TagList globalTags, std::string_view name, double value,
                         TagList tags, double rate) {
  return appendFloatMetric(buf, timingSymbol, ns, globalTags, name, value, tags, rate, kTimingPrecision);
}

ByteBuffer& appendEvent(ByteBuffer& buf, const Event& event, TagList globalTags) {
  buf.append("_e{");
  appendInteger(buf, event.Title.size());
  buf.push_back(',');
  appendInteger(buf, escapedEventTextLen(event.Text));
  buf.append("}:");
  buf.append(event.Title);
  buf.push_back('|');
  appendEscapedEventText(buf, event.Text);
  if (event.Timestamp) {
    buf.append("|d:");
    appendTimestamp(buf, event.Timestamp);
  }
  appendField(buf, "|h:", event.Hostname);
  appendField(buf, "|k:", event.AggregationKey);
  appendField(buf, "|p:", event.Priority);
  appendField(buf, "|s:", event.SourceTypeName);
  appendField(buf, "|t:", event.AlertType);
  appendTags(buf, globalTags, event.Tags);
  return buf;
}

ByteBuffer& appendServiceCheck(ByteBuffer& buf, const ServiceCheck& serviceCheck, TagList globalTags) {
  buf.append("_sc|");
  buf.append(serviceCheck.Name);
  buf.push_back('|');
  appendInteger(buf, static_cast<unsigned>(serviceCheck.Status));
  if (serviceCheck.Timestamp) {
    buf.append("|d:");
    appendTimestamp(buf, serviceCheck.Timestamp);
  }
  appendField(buf, "|h:", serviceCheck.Hostname);
  appendTags(buf, globalTags, serviceCheck.Tags);
  if (!serviceCheck.Message.empty()) {
    buf.append("|m:");
    appendEscapedServiceCheckText(buf, serviceCheck.Message);
  }
  return buf;
}

}  // namespace statsd
