/*
 * Checks three text helpers of the logging code: string quoting, time stamps and the local zone's
 * abbreviation. The first two run through tables of input and exact expected text. The time and
 * zone tests set the process's time zone through ScopedTz before calling the helper, because the
 * result depends on it.
 */
#include "logging/text.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "logging/test_util.hpp"

namespace fathom::log {
namespace {

using testing::ScopedTz;

TEST(QuotedTest, EscapesLikeGoPercentQ) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"eth0", R"("eth0")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is printable
      // Not UTF-8: each offending byte alone.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                  // cut short at the end
      {"\xe2\x9c" "x", R"("\xe2\x9cx")"},       // cut short before a letter
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      // Valid but not printing.
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte-order mark
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use, plane 15
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quoted(c.in), c.want);
  }
}

TEST(FormatTimeTest, PrintsLocalTimeWithTrimmedFractionOffsetAndZone) {
  constexpr int64_t kSample = 1797538503;  // 2026-12-17 20:15:03 UTC
  struct Case {
    const char* tz;
    int64_t nanos;
    const char* want;
  };
  // A time of -1 ns must round down to second -1 with fraction 999999999, not towards zero. POSIX
  // TZ offsets count west as positive, so NST3:30 prints as -0330 and 20:15 becomes 16:45.
  const Case cases[] = {
      {"UTC0", kSample * kNanosPerSecond + 500'000'000, "2026-12-17 20:15:03.5 +0000 UTC"},
      {"UTC0", kSample * kNanosPerSecond, "2026-12-17 20:15:03 +0000 UTC"},
      {"UTC0", kSample * kNanosPerSecond + 1, "2026-12-17 20:15:03.000000001 +0000 UTC"},
      {"UTC0", kSample * kNanosPerSecond + 120'450'000, "2026-12-17 20:15:03.12045 +0000 UTC"},
      {"UTC0", -1, "1969-12-31 23:59:59.999999999 +0000 UTC"},
      {"CET-1", kSample * kNanosPerSecond, "2026-12-17 21:15:03 +0100 CET"},
      {"NST3:30", kSample * kNanosPerSecond, "2026-12-17 16:45:03 -0330 NST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedTz tz(c.tz);
    EXPECT_EQ(FormatTime(c.nanos), c.want);
  }
}

TEST(LocalZoneAbbreviationTest, UpperCasesTheZoneInForceNow) {
  ScopedTz tz("abc+3");
  EXPECT_EQ(LocalZoneAbbreviation(), "ABC");
  // This zone has summer time from March to October, so the answer depends on the day the test
  // runs and either abbreviation passes.
  tz.Set("CET-1CEST,M3.5.0,M10.5.0/3");
  const std::string zone = LocalZoneAbbreviation();
  EXPECT_TRUE(zone == "CET" || zone == "CEST") << zone;
}

}  // namespace
}  // namespace fathom::log
