#include "statsd/format.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace statsd {
namespace {

// Longest fixed-notation text of a double: sign, "0.", 323 zeros before the first
// digit of the smallest subnormal and 17 significant digits (342), or sign, 309
// integer digits, point and six decimals (317). Rounded up.
constexpr std::size_t kMaxFloatChars = 352;
// Sign and 19 digits of the most negative 64-bit integer.
constexpr std::size_t kMaxIntegerChars = 20;
// The rate field: "|@" and the rate's text.
constexpr std::size_t kMaxRateChars = 2 + kMaxFloatChars;

constexpr char kLF = '\n';

// Sign, 17 digits, point, "e-324".
constexpr std::size_t kMaxScientificChars = 32;
// Powers of ten that are exact doubles, for the fast shortest path.
constexpr std::array<double, 18> kPow10 = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                           1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};
// Every power of ten of 64 bits, for counting digits and splitting the fast path's result.
constexpr std::array<uint64_t, 20> kPow10Int = {1ULL,
                                                10ULL,
                                                100ULL,
                                                1000ULL,
                                                10000ULL,
                                                100000ULL,
                                                1000000ULL,
                                                10000000ULL,
                                                100000000ULL,
                                                1000000000ULL,
                                                10000000000ULL,
                                                100000000000ULL,
                                                1000000000000ULL,
                                                10000000000000ULL,
                                                100000000000000ULL,
                                                1000000000000000ULL,
                                                10000000000000000ULL,
                                                100000000000000000ULL,
                                                1000000000000000000ULL,
                                                10000000000000000000ULL};
// Bounds of the fast path: below 2^46 a unit in the last place is at most 2^-6, so the
// nearest integer to value * 10^k is the only one that can read back; the tolerance is
// eight units in the last place, well above the rounding of one multiplication.
constexpr double kFastMaxScaled = 0x1p46;
constexpr double kFastTolerance = 0x1p-49;
// Subnormals and other tiny values take the general path.
constexpr double kFastMinMagnitude = 1e-300;
// Adding and then subtracting 2^52 rounds a double in [0, 2^52) to the nearest integer
// (ties to even), as nearbyint does in the default rounding mode, without a call.
constexpr double kRoundingBias = 0x1p52;

// Pieces of a line are mostly a few bytes to a few dozen, where a call to memcpy
// costs more than the copy itself; longer ones go to memcpy.
constexpr std::size_t kShortCopy = 32;
constexpr std::size_t kWord = sizeof(uint64_t);
constexpr std::size_t kHalfWord = sizeof(uint32_t);

// The helpers below run several times per line; they are forced inline so that a
// line is built in one function body, with the lengths in registers.
#define STATSD_INLINE [[gnu::always_inline]] inline

STATSD_INLINE uint64_t loadWord(const char* p) noexcept {
  uint64_t w;
  std::memcpy(&w, p, kWord);
  return w;
}
STATSD_INLINE void storeWord(char* p, uint64_t w) noexcept { std::memcpy(p, &w, kWord); }
STATSD_INLINE uint32_t loadHalfWord(const char* p) noexcept {
  uint32_t w;
  std::memcpy(&w, p, kHalfWord);
  return w;
}
STATSD_INLINE void storeHalfWord(char* p, uint32_t w) noexcept { std::memcpy(p, &w, kHalfWord); }

// Non-zero when a byte of `w` is `C`: such a byte becomes zero after the XOR, and the
// subtraction borrows through a zero byte into its top bit. Exact as a yes/no answer.
template <char C>
STATSD_INLINE uint64_t bytesEqual(uint64_t w) noexcept {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  constexpr uint64_t kCs = kOnes * static_cast<uint8_t>(C);
  const uint64_t x = w ^ kCs;
  return (x - kOnes) & ~x & kHighs;
}

// The bytes that would end a field early, by field: a test of a whole word (exact as a
// yes/no answer) and of one byte. Each reserved byte is written as kStandIn.
template <char A, char B, char C>
struct Reserved {
  [[gnu::always_inline]] static uint64_t word(uint64_t w) noexcept { return bytesEqual<A>(w) | bytesEqual<B>(w) | bytesEqual<C>(w); }
  [[gnu::always_inline]] static bool byte(char c) noexcept { return c == A || c == B || c == C; }
};
// Namespace, name and set value: ':' ends the name and separates packed values, '|'
// ends the value, LF ends the line.
using NameReserved = Reserved<kLF, '|', ':'>;
// A tag: ',' separates tags, '|' ends the tag field.
using TagReserved = Reserved<kLF, '|', ','>;
// Event and check fields between '|' separators (host name, aggregation key, priority,
// source, alert type, check name).
using FieldReserved = Reserved<kLF, '|', '|'>;
constexpr char kStandIn = '_';

// Moves `s` (at most kShortCopy bytes) to `out` in at most four words, the later ones
// overlapping the earlier ones instead of finishing byte by byte, and returns the test
// of `Set` over every word moved (0 without a Set).
template <typename Set>
STATSD_INLINE uint64_t moveShort(char* out, const char* src, std::size_t n) noexcept {
  constexpr bool kTest = !std::is_void_v<Set>;
  auto test = [](uint64_t w) -> uint64_t {
    if constexpr (kTest) {
      return Set::word(w);
    } else {
      (void)w;
      return 0;
    }
  };
  auto move = [out, src, &test](std::size_t at) {
    const uint64_t w = loadWord(src + at);
    storeWord(out + at, w);
    return test(w);
  };
  if (n >= kWord) {
    if (n <= 2 * kWord) return move(0) | move(n - kWord);
    return move(0) | move(kWord) | move(n - 2 * kWord) | move(n - kWord);
  }
  if (n >= kHalfWord) {
    const uint32_t head = loadHalfWord(src);
    const uint32_t tail = loadHalfWord(src + n - kHalfWord);
    storeHalfWord(out, head);
    storeHalfWord(out + n - kHalfWord, tail);
    return test(uint64_t{head} | uint64_t{tail} << (kHalfWord * 8));
  }
  uint64_t found = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if constexpr (kTest) found |= static_cast<uint64_t>(Set::byte(src[i]));
    out[i] = src[i];
  }
  return found;
}

// Copies `s` to `out` and returns the end of the copy.
STATSD_INLINE char* copyBytes(char* out, std::string_view s) noexcept {
  if (s.size() > kShortCopy) {
    std::memcpy(out, s.data(), s.size());
  } else {
    moveShort<void>(out, s.data(), s.size());
  }
  return out + s.size();
}

// Copies `s` to `out` with every byte of `Set` written as kStandIn, and returns the end
// of the copy (always s.size() bytes on). The text is copied whole and tested as it
// goes, a word at a time: caller's strings almost never hold such a byte, and only
// when one does is the copy walked again.
template <typename Set>
STATSD_INLINE char* copySanitised(char* out, std::string_view s) noexcept {
  const std::size_t n = s.size();
  bool found;
  if (n <= kShortCopy) {
    found = moveShort<Set>(out, s.data(), n) != 0;
  } else {
    std::memcpy(out, s.data(), n);
    uint64_t any = 0;
    std::size_t i = 0;
    for (; i + kWord <= n; i += kWord) any |= Set::word(loadWord(s.data() + i));
    if (i < n) any |= Set::word(loadWord(s.data() + n - kWord));
    found = any != 0;
  }
  if (found) [[unlikely]] {
    for (std::size_t i = 0; i < n; ++i) {
      if (Set::byte(out[i])) out[i] = kStandIn;
    }
  }
  return out + n;
}

// Length of the tag field ("|#", the entries, a comma between each two); 0 when there
// are no tags.
STATSD_INLINE std::size_t tagFieldSize(TagList globalTags, TagList tags) noexcept {
  if (globalTags.empty() && tags.empty()) return 0;
  std::size_t size = 1;  // "|"; "#" or "," is counted with each entry
  auto add = [&size](std::string_view tag) { size += 1 + tag.size(); };
  globalTags.forEach(add);
  tags.forEach(add);
  return size;
}

// Writes the tag field into room of tagFieldSize bytes; there is at least one entry.
STATSD_INLINE char* writeTagField(char* out, TagList globalTags, TagList tags) noexcept {
  *out++ = '|';
  char separator = '#';
  auto write = [&out, &separator](std::string_view tag) {
    *out++ = separator;
    separator = ',';
    out = copySanitised<TagReserved>(out, tag);
  };
  globalTags.forEach(write);
  tags.forEach(write);
  return out;
}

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
char* shortestFixed(char* first, double value) {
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

// "00" to "99": decimal digits are written two at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
constexpr uint64_t kHundred = 100;
constexpr uint64_t kTen = 10;
// floor(log10(2^b)) is (b * 1233) >> 12 for every b up to 64.
constexpr unsigned kLog10Of2Times4096 = 1233;
constexpr unsigned kLog10Shift = 12;

// Digits are written where they end up, never to a scratch that is read back: a
// wide read of bytes just stored in pairs stalls until those stores have completed.

// Number of decimal digits of `v` (1 for 0).
STATSD_INLINE std::size_t digitCount(uint64_t v) noexcept {
  const uint64_t odd = v | 1;  // same count (10^t is even for t > 0), and 0 gets one digit
  const unsigned t = (static_cast<unsigned>(std::bit_width(odd)) * kLog10Of2Times4096) >> kLog10Shift;
  return t + (odd >= kPow10Int[t] ? 1 : 0);
}

// Writes exactly `count` digits of `v` (the low ones, leading zeros included) right to
// left, ending just before `end`.
STATSD_INLINE void writeDigitsBackward(char* end, uint64_t v, std::size_t count) noexcept {
  for (; count >= 2; count -= 2) {
    const uint64_t pair = v % kHundred;
    v /= kHundred;
    end -= 2;
    std::memcpy(end, kDigitPairs + 2 * pair, 2);
  }
  if (count == 1) end[-1] = static_cast<char>('0' + v % kTen);
}

STATSD_INLINE char* writeUnsigned(char* out, uint64_t v) noexcept {
  const std::size_t n = digitCount(v);
  writeDigitsBackward(out + n, v, n);
  return out + n;
}

// Decimal text of a signed integer, the most negative one included.
STATSD_INLINE char* writeInteger(char* out, int64_t value) noexcept {
  uint64_t magnitude = static_cast<uint64_t>(value);
  if (value < 0) {
    *out++ = '-';
    magnitude = 0 - magnitude;
  }
  return writeUnsigned(out, magnitude);
}

// n / 10^k in fixed notation: the integer part (at least one digit), then for k > 0 a
// point and the last k digits of n, leading zeros included.
STATSD_INLINE char* writeScaledInteger(char* out, uint64_t n, std::size_t k) noexcept {
  if (k == 0) return writeUnsigned(out, n);
  out = writeUnsigned(out, n / kPow10Int[k]);
  *out++ = '.';
  writeDigitsBackward(out + k, n, k);
  return out + k;
}

// The common case, cheaply: a value that is the nearest double to some n / 10^k with
// few digits. Going up from k = 0, the first k at which the integer nearest to
// value * 10^k reads back as the value gives the fewest digits. While |value * 10^k|
// stays below kFastMaxScaled the nearest integer is the only candidate at that k,
// and one whose distance from the product exceeds a few units in the last place cannot
// read back, so most k cost one multiplication. Returns null when the value needs the
// general path.
char* shortestFixedFast(char* out, double value) noexcept {
  const double magnitude = std::fabs(value);
  if (magnitude != 0 && magnitude < kFastMinMagnitude) return nullptr;
  for (std::size_t k = 0; k < kPow10.size(); ++k) {
    const double scaled = magnitude * kPow10[k];
    if (scaled >= kFastMaxScaled) return nullptr;
    const double n = (scaled + kRoundingBias) - kRoundingBias;
    if (std::fabs(scaled - n) > scaled * kFastTolerance) continue;
    if (n / kPow10[k] != magnitude) continue;
    if (std::signbit(value)) *out++ = '-';
    return writeScaledInteger(out, static_cast<uint64_t>(n), k);
  }
  return nullptr;
}

// Float text into `out`, which has room for kMaxFloatChars bytes; returns its end.
char* formatFloat(char* out, double value, int precision) {
  if (std::isnan(value)) return copyBytes(out, "NaN");
  if (std::isinf(value)) return copyBytes(out, value > 0 ? "+Inf" : "-Inf");
  if (precision < 0) {
    char* end = shortestFixedFast(out, value);
    return end != nullptr ? end : shortestFixed(out, value);
  }
  return std::to_chars(out, out + kMaxFloatChars, value, std::chars_format::fixed, precision).ptr;
}

// One metric line. The value and the rate are formatted on the stack first, so the
// line's length is known and the storage is extended once, by exactly that much (a
// line near the end of the reserved storage does not grow it for nothing); then the
// pieces are copied in without further room checks.
// `TextValue`: the value is a caller's text (a set's) and is sanitised; number text is
// written as it is.
template <bool TextValue>
ByteBuffer& appendMetricLine(ByteBuffer& buf, std::string_view typeSymbol, std::string_view ns, TagList globalTags,
                             std::string_view name, std::string_view value, TagList tags, double rate) {
  char rateText[kMaxRateChars];
  std::size_t rateSize = 0;
  // NaN compares false, so it writes nothing, like a rate of 1 or more.
  if (rate < 1) {
    rateText[0] = '|';
    rateText[1] = '@';
    rateSize = static_cast<std::size_t>(formatFloat(rateText + 2, rate, kShortestPrecision) - rateText);
  }
  const std::size_t tagSize = tagFieldSize(globalTags, tags);
  const std::size_t size =
      ns.size() + name.size() + 1 + value.size() + 1 + typeSymbol.size() + rateSize + tagSize;
  char* const start = buf.prepare(size);
  char* out = copySanitised<NameReserved>(start, ns);
  out = copySanitised<NameReserved>(out, name);
  *out++ = ':';
  if constexpr (TextValue) {
    out = copySanitised<NameReserved>(out, value);
  } else {
    out = copyBytes(out, value);
  }
  *out++ = '|';
  out = copyBytes(out, typeSymbol);
  out = copyBytes(out, std::string_view(rateText, rateSize));
  if (tagSize != 0) out = writeTagField(out, globalTags, tags);
  buf.commit(static_cast<std::size_t>(out - start));
  return buf;
}

ByteBuffer& appendFloatMetric(ByteBuffer& buf, std::string_view typeSymbol, std::string_view ns, TagList globalTags,
                              std::string_view name, double value, TagList tags, double rate, int precision) {
  char text[kMaxFloatChars];
  const char* end = formatFloat(text, value, precision);
  return appendMetricLine<false>(buf, typeSymbol, ns, globalTags, name,
                          std::string_view(text, static_cast<std::size_t>(end - text)), tags, rate);
}

ByteBuffer& appendIntegerMetric(ByteBuffer& buf, std::string_view typeSymbol, std::string_view ns, TagList globalTags,
                                std::string_view name, int64_t value, TagList tags, double rate) {
  char text[kMaxIntegerChars];
  const char* end = writeInteger(text, value);
  return appendMetricLine<false>(buf, typeSymbol, ns, globalTags, name,
                          std::string_view(text, static_cast<std::size_t>(end - text)), tags, rate);
}

ByteBuffer& appendStringMetric(ByteBuffer& buf, std::string_view typeSymbol, std::string_view ns, TagList globalTags,
                               std::string_view name, std::string_view value, TagList tags, double rate) {
  return appendMetricLine<true>(buf, typeSymbol, ns, globalTags, name, value, tags, rate);
}

// Whole seconds since the epoch, rounded toward minus infinity (half a second before
// the epoch is -1).
void appendTimestamp(ByteBuffer& buf, const Timestamp& ts) {
  int64_t seconds = std::chrono::floor<std::chrono::seconds>(ts->time_since_epoch()).count();
  appendInteger(buf, seconds);
}

// A field between '|' separators, sanitised.
void appendFieldText(ByteBuffer& buf, std::string_view value) {
  char* const start = buf.prepare(value.size());
  buf.commit(static_cast<std::size_t>(copySanitised<FieldReserved>(start, value) - start));
}

void appendField(ByteBuffer& buf, std::string_view prefix, std::string_view value) {
  if (value.empty()) return;
  buf.append(prefix);
  appendFieldText(buf, value);
}

}  // namespace

ByteBuffer& appendFloat(ByteBuffer& buf, double value, int precision) {
  char text[kMaxFloatChars];
  const char* end = formatFloat(text, value, precision);
  buf.append(std::string_view(text, static_cast<std::size_t>(end - text)));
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
  const std::size_t size = tagFieldSize(globalTags, tags);
  if (size == 0) return buf;
  char* const start = buf.prepare(size);
  buf.commit(static_cast<std::size_t>(writeTagField(start, globalTags, tags) - start));
  return buf;
}

ByteBuffer& appendSanitisedTag(ByteBuffer& buf, std::string_view s) {
  char* const start = buf.prepare(s.size());
  buf.commit(static_cast<std::size_t>(copySanitised<TagReserved>(start, s) - start));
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
    if (text[i] == '|') {
      buf.append(text.substr(copied, i - copied));
      buf.push_back(kStandIn);
      copied = i + 1;
    } else if (text[i] == kLF) {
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
  appendInteger(buf, escapedEventTextLen(event.Title));
  buf.push_back(',');
  appendInteger(buf, escapedEventTextLen(event.Text));
  buf.append("}:");
  appendEscapedEventText(buf, event.Title);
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
  appendFieldText(buf, serviceCheck.Name);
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

#undef STATSD_INLINE

}  // namespace statsd
