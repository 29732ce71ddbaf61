/*
 * Checks, byte for byte, the text that the append functions write into a ByteBuffer for metrics,
 * events and service checks. A check hands a callback to Render and compares the returned string
 * with a literal or with text built by the standard library, except where the buffer's own
 * capacity or a computed length is under test. Fixed tables cover field order, optional fields and
 * the replacement of reserved bytes; loops and random values cover word-wise copying and number
 * formatting, where errors depend on length or magnitude. The tests share no state, so they can
 * run in any order.
 */
#include "statsd/format.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cstdlib>
#include <random>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace statsd {
namespace {

using namespace std::chrono_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Gives the callback a fresh buffer, so the result holds only what that one call appended. The
// text is copied out because the buffer, and with it the view, ends when this function returns.
std::string Render(const std::function<void(ByteBuffer&)>& append) {
  ByteBuffer buf;
  append(buf);
  return std::string(buf.view());
}

struct Case {
  const char* what;
  std::function<void(ByteBuffer&)> append;
  std::string want;
};

// Uses EXPECT, so a failing row does not hide the rows after it; the trace adds the row's label to
// the failure message.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Render(c.append), c.want);
  }
}

// Takes an offset from the epoch, so a test can pass 1600000000s, 1999ms or a negative value.
// At(0s) is a set timestamp and is written as d:0, unlike a field left out of the initialiser,
// which writes nothing.
Timestamp At(std::chrono::system_clock::duration sinceEpoch) {
  return std::chrono::system_clock::time_point(sinceEpoch);
}

// Fixes the field order: namespace and name, value, type, rate, then tags with the global ones
// first. A timing has six decimals (12.500000) where a gauge of the same value has the shortest
// text (12.5).
TEST(FormatTest, MetricLines) {
  RunCases({
      {"gauge with namespace, global tags, tags, rate",
       [](ByteBuffer& b) { appendGauge(b, "app.", {"env:test"}, "queue.depth", 12.5, {"host:a", "role:db"}, 0.25); },
       "app.queue.depth:12.5|g|@0.25|#env:test,host:a,role:db"},
      {"count, negative", [](ByteBuffer& b) { appendCount(b, "", {}, "requests", -3, {}, 1); }, "requests:-3|c"},
      {"count, most negative 64-bit",
       [](ByteBuffer& b) { appendCount(b, "", {}, "n", std::numeric_limits<int64_t>::min(), {}, 1); },
       "n:-9223372036854775808|c"},
      {"timing", [](ByteBuffer& b) { appendTiming(b, "", {}, "latency", 12.5, {}, 1); }, "latency:12.500000|ms"},
      {"histogram", [](ByteBuffer& b) { appendHistogram(b, "ns.", {}, "h", 0.1, {"a"}, 1); }, "ns.h:0.1|h|#a"},
      {"distribution", [](ByteBuffer& b) { appendDistribution(b, "", {"g"}, "d", 3, {}, 0.5); }, "d:3|d|@0.5|#g"},
      {"set value: ':', '|' and LF become '_'",
       [](ByteBuffer& b) { appendSet(b, "", {}, "users", "a|b\nc:d", {}, 1); }, "users:a_b_c_d|s"},
      {"name and namespace: ':', '|' and LF become '_', the rest is kept",
       [](ByteBuffer& b) { appendGauge(b, "a:b|", {}, "x\ny,#@ z", 1, {}, 1); }, "a_b_x_y,#@ z:1|g"},
      {"a name that would smuggle a second line",
       [](ByteBuffer& b) { appendCount(b, "", {}, "n:1|c\nevil:9|c|#x", 1, {}, 1); }, "n_1_c_evil_9_c_#x:1|c"},
      {"empty name", [](ByteBuffer& b) { appendGauge(b, "", {}, "", 1, {}, 1); }, ":1|g"},
      {"namespace gets no separator", [](ByteBuffer& b) { appendGauge(b, "app", {}, "x", 1, {}, 1); }, "appx:1|g"},
  });
}

// The rate field is expected just for rates below 1. NaN fails that comparison and 2 is above it,
// so neither writes a field, while 0 and -0.5 are written as they stand. 1e-7 must come out in
// fixed notation, without an exponent.
TEST(FormatTest, RateField) {
  struct RateCase {
    double rate;
    const char* want;
  };
  for (const RateCase& c : {RateCase{1, "x:1|c"}, RateCase{0.999, "x:1|c|@0.999"}, RateCase{0, "x:1|c|@0"},
                            RateCase{kNaN, "x:1|c"}, RateCase{2, "x:1|c"}, RateCase{-0.5, "x:1|c|@-0.5"},
                            RateCase{1e-7, "x:1|c|@0.0000001"}}) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(Render([&](ByteBuffer& b) { appendCount(b, "", {}, "x", 1, {}, c.rate); }), c.want);
  }
}

// Global tags come first, and one '#' opens the whole field, which is absent when both lists are
// empty. The comma depends on an entry's position, not on whether text was already written: {"",
// "x"} gives "#,x", so an empty first tag still gets its separator.
TEST(FormatTest, TagField) {
  struct TagCase {
    const char* what;
    std::vector<std::string> global, tags;
    const char* want;
  };
  for (const TagCase& c : std::vector<TagCase>{
           {"none", {}, {}, "x:1|g"},
           {"global only", {"a", "b"}, {}, "x:1|g|#a,b"},
           {"own only", {}, {"a", "b"}, "x:1|g|#a,b"},
           {"comma between the lists", {"a"}, {"b"}, "x:1|g|#a,b"},
           {"LF becomes '_'", {}, {"a\nb"}, "x:1|g|#a_b"},
           {"lone LF", {"a"}, {"\n"}, "x:1|g|#a,_"},
           {"',' and '|' become '_' in both lists", {"g|#h"}, {"a,b|c"}, "x:1|g|#g_#h,a_b_c"},
           {"empty first entry, one list", {}, {"", "x"}, "x:1|g|#,x"},
           {"empty first entry, across lists", {""}, {"x"}, "x:1|g|#,x"},
           {"other bytes pass", {}, {"#a:b:c@d\re\x01"}, "x:1|g|##a:b:c@d\re\x01"},
           {"no de-duplication", {"a"}, {"a"}, "x:1|g|#a,a"},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Render([&](ByteBuffer& b) { appendGauge(b, "", c.global, "x", 1, c.tags, 1); }), c.want);
  }
}

// Texts are copied a word at a time, and a reserved byte anywhere in one (the
// overlapping words included) must be found; every length up to beyond four words, each
// reserved byte of the field at every place, in tags and in names.
TEST(FormatTest, ReservedBytesOfEveryLengthAndPlace) {
  // With 8-byte words, 40 is five words, so lengths 33 to 39 exercise a partial word after four
  // full ones.
  constexpr std::size_t kLongest = 40;
  for (std::size_t n = 0; n <= kLongest; ++n) {
    std::string plain;
    // The letters hold no reserved byte and differ from their neighbours, so a word copied to the
    // wrong offset changes the result.
    for (std::size_t i = 0; i < n; ++i) plain += static_cast<char>('a' + i % 26);
    // Length 0 still gets one pass, with at == n == 0, so the empty text is covered too: as a tag
    // it gives "#g,,t".
    for (std::size_t at = 0; at <= n; ++at) {  // at == n: none at all
      for (char reserved : {'\n', '|', ',', ':'}) {
        std::string text = plain;
        if (at < n) text[at] = reserved;
        std::string asTag = plain, asName = plain;
        if (at < n) {
          // The two fields reserve different bytes: ':' may stand in a tag and ',' in a name,
          // while '|' and LF are replaced in both. With n = 3, at = 1 and ',', the text "a,c" is
          // expected as "a_c" in a tag and unchanged in a name.
          asTag[at] = reserved == ':' ? ':' : '_';
          asName[at] = reserved == ',' ? ',' : '_';
        }
        SCOPED_TRACE(testing::Message() << "length " << n << " byte " << int{reserved} << " at " << at);
        // The text sits between two other tags, so a copy that advances by a whole word instead of
        // the text's length would spoil the ",t" behind it.
        EXPECT_EQ(Render([&](ByteBuffer& b) { appendGauge(b, "", {"g"}, "x", 1, {text, "t"}, 1); }),
                  "x:1|g|#g," + asTag + ",t");
        EXPECT_EQ(Render([&](ByteBuffer& b) { appendSanitisedTag(b, text); }), asTag);
        // The same text serves as namespace and name, so the second copy starts right behind the
        // first, at an offset that changes with the length.
        EXPECT_EQ(Render([&](ByteBuffer& b) { appendGauge(b, text, {}, text, 1, {}, 1); }),
                  asName + asName + ":1|g");
      }
    }
  }
}

// Integer text is sized from the number's bit length; the powers of ten and their
// neighbours are where that goes wrong.
TEST(FormatTest, CountsAroundEveryPowerOfTen) {
  std::vector<int64_t> values{0, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
  // The bound keeps the arithmetic in range: the last p is 10^17, so 10 * p - 1 fits and the
  // closing p *= 10 gives 10^18, which ends the loop. Looping up to max itself would overflow the
  // signed multiplication.
  for (int64_t p = 1; p <= std::numeric_limits<int64_t>::max() / 10; p *= 10) {
    // For p = 10 this adds 9, 10, 11 and 99, each with its negative. Some values recur in the next
    // round, which costs only time. The 64-bit minimum is listed apart because it cannot be made
    // by negating a positive value.
    for (int64_t v : {p - 1, p, p + 1, 10 * p - 1}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  for (int64_t v : values) {
    // The longest result is 20 characters, a sign and 19 digits. std::to_chars writes no
    // terminator, so the length must come from the returned pointer.
    char want[32];
    std::string_view digits(want, static_cast<std::size_t>(std::to_chars(want, want + sizeof want, v).ptr - want));
    EXPECT_EQ(Render([&](ByteBuffer& b) { appendCount(b, "", {}, "n", v, {}, 1); }), "n:" + std::string(digits) + "|c");
  }
}

TEST(FormatTest, FloatText) {
  struct FloatCase {
    double value;
    // Rows with -1 expect the shortest digits that read back as the same double; rows with 6
    // expect exactly six decimals. NaN and the infinities ignore it.
    int precision;
    std::string want;
  };
  // Shortest digits, then zeros: not the float's exact expansion.
  std::string max = "17976931348623157" + std::string(292, '0');
  // 0.0078125 is exactly 2^-7, so its seventh decimal is a true tie, whereas 0.1 + 0.2 needs all
  // 17 digits to be told from 0.3. Negative zero keeps its sign in both modes.
  for (const FloatCase& c : std::vector<FloatCase>{
           {12.5, -1, "12.5"},
           {3, -1, "3"},
           {0.1, -1, "0.1"},
           {1e-7, -1, "0.0000001"},
           {1e21, -1, "1" + std::string(21, '0')},
           {-0.0, -1, "-0"},
           {kNaN, -1, "NaN"},
           {kInf, -1, "+Inf"},
           {-kInf, -1, "-Inf"},
           {DBL_MAX, -1, max},
           {std::numeric_limits<double>::denorm_min(), -1, "0." + std::string(323, '0') + "5"},
           {12.5, 6, "12.500000"},
           {1, 6, "1.000000"},
           {1.0 / 3, 6, "0.333333"},
           {0.0078125, 6, "0.007812"},  // an exact tie goes to the even digit
           {0.0234375, 6, "0.023438"},  // and here the even digit is above
           {0.0078135, 6, "0.007813"},  // as a double this lies just below the tie
           {-0.0, 6, "-0.000000"},
           {kNaN, 6, "NaN"},
           {-kInf, 6, "-Inf"},
           {DBL_MAX, 6,  // six decimals come from the exact value
            "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878"
            "171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075"
            "868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026"
            "184124858368.000000"},
           {0.1 + 0.2, -1, "0.30000000000000004"},
           {-12.345678, -1, "-12.345678"},
           {1e15 + 0.5, -1, "1000000000000000.5"},
           {123456789.125, -1, "123456789.125"},
           {4503599627370497.0, -1, "4503599627370497"},
           {1.5e300, -1, "15" + std::string(299, '0')},
           {5e-324, -1, "0." + std::string(323, '0') + "5"},
       }) {
    SCOPED_TRACE(testing::Message() << c.value << " precision " << c.precision);
    EXPECT_EQ(Render([&](ByteBuffer& b) { appendFloat(b, c.value, c.precision); }), c.want);
  }
}

// Significant digits of a fixed-notation text: leading zeros, the point and the sign
// do not count, nor do the zeros after the last non-zero digit of an integer.
std::size_t SignificantDigits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // For zero the search finds nothing and returns npos, so the erase empties the string.
  digits.erase(0, digits.find_first_not_of('0'));
  // "1500" becomes "15" and counts 2, matching the mantissa 1.5. With a point the zeros stay, so a
  // needless one, as in "0.50", counts as an extra digit and fails the comparison. On an empty
  // string npos + 1 wraps to 0, and the erase does nothing.
  if (text.find('.') == std::string_view::npos) digits.erase(digits.find_last_not_of('0') + 1);
  // Zero has no digits left but counts as one, for the text and the mantissa alike.
  return digits.empty() ? 1 : digits.size();
}

TEST(FormatTest, ShortestTextReadsBackWithTheFewestDigits) {
  // The fixed seed lets a failing value be met again when the same build is rerun.
  std::mt19937_64 rng(12345);
  std::uniform_int_distribution<int> decimals(0, 12);
  // Eleven digits are far below 2^53, so the cast to double is exact and rounding comes only from
  // the division.
  std::uniform_int_distribution<int64_t> mantissa(-99'999'999'999, 99'999'999'999);
  for (int i = 0; i < 200'000; ++i) {
    // Half like the values metrics carry (few decimals), half arbitrary bit patterns.
    double v = i % 2 == 0 ? static_cast<double>(mantissa(rng)) / std::pow(10.0, decimals(rng))
                          : std::bit_cast<double>(rng());
    // A random bit pattern is NaN or infinite about once in 2048, some 49 times in the 100,000
    // drawn; those have no digits to compare.
    if (!std::isfinite(v)) continue;
    std::string text = Render([&](ByteBuffer& b) { appendFloat(b, v, kShortestPrecision); });
    char sci[64];
    // Without a precision, std::to_chars gives the shortest text that reads back exactly, which
    // makes it the reference for the digit count. The longest such text is 24 characters, well
    // within the array.
    char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    std::string_view mant(sci, static_cast<std::size_t>(std::find(sci, end, 'e') - sci));
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    // Reading back proves that no digit is missing, and the count below that none is superfluous;
    // neither check is enough alone. The comparison treats -0 and 0 as equal, so the sign of zero
    // is left to FloatText.
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    ASSERT_EQ(SignificantDigits(text), SignificantDigits(mant)) << text << " vs " << sci;
  }
}

TEST(FormatTest, NumbersNearTheEndOfStorageDoNotGrowIt) {
  // Ten bytes plus the six of ":2.5|g" make exactly 16. A formatter that reserved room for the
  // longest possible number before writing 2.5 would have to grow the buffer here.
  ByteBuffer buf(16);
  buf.append("abcdefghij");
  appendGauge(buf, "", {}, "", 2.5, {}, 1);  // ":2.5|g" fills it to 16
  EXPECT_EQ(buf.view(), "abcdefghij:2.5|g");
  EXPECT_EQ(buf.capacity(), 16u);
}

// The numbers in _e{...} are byte lengths after escaping: the full event's text has 17 bytes, but
// its LF becomes a backslash and an 'n', so 18 is written. Seconds are rounded down, not towards
// zero, so -500ms gives -1 rather than 0.
TEST(FormatTest, Events) {
  Event full{.Title = "Disk full",
             .Text = "disk /data\nat 95%",
             .Timestamp = At(1600000000s),
             .Hostname = "db1",
             .AggregationKey = "disk",
             .Priority = "low",
             .SourceTypeName = "custom",
             .AlertType = "warning",
             .Tags = {"team:ops"}};
  RunCases({
      {"every field", [&](ByteBuffer& b) { appendEvent(b, full, {"env:test"}); },
       "_e{9,18}:Disk full|disk /data\\nat 95%|d:1600000000|h:db1|k:disk|p:low|s:custom|t:warning|#env:test,team:ops"},
      {"bare event ends after its text", [](ByteBuffer& b) { appendEvent(b, Event{.Title = "t", .Text = "a\nb"}, {}); },
       "_e{1,4}:t|a\\nb"},
      {"title LF is escaped and counted as written",
       [](ByteBuffer& b) { appendEvent(b, Event{.Title = "a\nb", .Text = "x"}, {}); }, "_e{4,1}:a\\nb|x"},
      {"'|' in title and text is kept, the lengths delimit them",
       [](ByteBuffer& b) { appendEvent(b, Event{.Title = "a|b", .Text = "|#x"}, {}); }, "_e{3,3}:a|b||#x"},
      {"optional fields: '|' and LF become '_'",
       [](ByteBuffer& b) {
         // Each optional text field carries a reserved byte, since these fields have no length in
         // front. An unchanged "h|#x" would end the host name early and start what reads as a tag
         // field.
         appendEvent(b,
                     Event{.Title = "t",
                           .Text = "x",
                           .Hostname = "h|#x",
                           .AggregationKey = "k\nl",
                           .Priority = "p|",
                           .SourceTypeName = "s\n",
                           .AlertType = "|t",
                           .Tags = {"a,b"}},
                     {});
       },
       "_e{1,1}:t|x|h:h_#x|k:k_l|p:p_|s:s_|t:_t|#a_b"},
      {"epoch timestamp is written",
       [](ByteBuffer& b) { appendEvent(b, Event{.Title = "t", .Text = "x", .Timestamp = At(0s)}, {}); },
       "_e{1,1}:t|x|d:0"},
      {"before the epoch with a fraction rounds down",
       [](ByteBuffer& b) { appendEvent(b, Event{.Title = "t", .Text = "x", .Timestamp = At(-500ms)}, {}); },
       "_e{1,1}:t|x|d:-1"},
      {"fraction dropped after the epoch",
       [](ByteBuffer& b) { appendEvent(b, Event{.Title = "t", .Text = "x", .Timestamp = At(1999ms)}, {}); },
       "_e{1,1}:t|x|d:1"},
  });
}

// Unlike an event, a service check has no lengths, so '|' is replaced even in the message, and the
// message comes after the tags. The status is written as a decimal number, 0 when it is not set.
TEST(FormatTest, ServiceChecks) {
  ServiceCheck full{.Name = "db.ping",
                    .Status = ServiceCheckStatus::Critical,
                    .Timestamp = At(1600000000s),
                    .Hostname = "db1",
                    .Message = "error: m:5\nretrying",
                    .Tags = {"team:ops"}};
  RunCases({
      {"every field, message last", [&](ByteBuffer& b) { appendServiceCheck(b, full, {"env:test"}); },
       "_sc|db.ping|2|d:1600000000|h:db1|#env:test,team:ops|m:error: m\\:5\\nretrying"},
      {"empty message ends with the tags",
       [](ByteBuffer& b) { appendServiceCheck(b, ServiceCheck{.Name = "c", .Tags = {"t"}}, {}); }, "_sc|c|0|#t"},
      {"status 255", [](ByteBuffer& b) { appendServiceCheck(b, ServiceCheck{.Name = "c", .Status = ServiceCheckStatus{255}}, {}); },
       "_sc|c|255"},
      {"message m:", [](ByteBuffer& b) { appendServiceCheck(b, ServiceCheck{.Name = "c", .Message = "m:"}, {}); },
       "_sc|c|0|m:m\\:"},
      {"name, host name and message: '|' and LF become '_' or are escaped",
       [](ByteBuffer& b) {
         // LF is treated differently by field: in the name it becomes '_', in the message the two
         // characters "\n".
         appendServiceCheck(b, ServiceCheck{.Name = "c|1\n", .Hostname = "h|#t", .Message = "a|#b\nc", .Tags = {"x|y"}},
                            {});
       },
       "_sc|c_1_|0|h:h_#t|#x_y|m:a_#b\\nc"},
  });
}

TEST(FormatTest, ServiceCheckMessageEscaping) {
  struct EscapeCase {
    const char* in;
    const char* want;
  };
  // A colon is escaped only directly after a lower-case 'm' in the input: "mm:" pairs the second
  // 'm', while in "m\n:" the LF stands between them and the colon stays bare.
  for (const EscapeCase& c : {EscapeCase{"mm:", "mm\\:"}, EscapeCase{"m:m:", "m\\:m\\:"}, EscapeCase{"M:", "M:"},
                              EscapeCase{"a\nb", "a\\nb"}, EscapeCase{"m", "m"}, EscapeCase{"m\n:", "m\\n:"},
                              EscapeCase{"plain", "plain"}, EscapeCase{"|m:|", "_m\\:_"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Render([&](ByteBuffer& b) { appendEscapedServiceCheckText(b, c.in); }), c.want);
  }
  // Four bytes with two line feeds, each written as two characters, make 6.
  EXPECT_EQ(escapedEventTextLen("a\nb\n"), 6u);
}

}  // namespace
}  // namespace statsd
