#include "logging/log.hpp"

#include <time.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "support/log_capture.hpp"
#include "logging/test_util.hpp"

namespace {
// Counts how often a value is formatted, to show a dropped call formats nothing.
struct Probe {
  int* formatted;
};
}  // namespace

template <>
struct fmt::formatter<Probe> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const Probe& p, Ctx& ctx) const {
    ++*p.formatted;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace fathom::log {
namespace {

using ::testing::ElementsAre;
using testing::ReadFile;
using testing::ScopedTz;
using testing::TempDir;

int64_t nowNanos() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

TEST(LevelWordTest, SelectsLevelsIgnoringCase) {
  struct Case {
    const char* word;
    std::optional<Level> want;
  };
  const Case cases[] = {
      {"trace", Level::Trace}, {"DEBUG", Level::Debug},      {"Info", Level::Info},
      {"Warning", Level::Warn}, {"warn", Level::Warn},       {"ERR", Level::Error},
      {"error", Level::Error}, {"critical", Level::Critical}, {"Crit", Level::Critical},
      {"verbose", std::nullopt}, {"", std::nullopt},         {"warnings", std::nullopt},
      {" info", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(ParseLevel(c.word), c.want);
  }
}

// An unknown word selects warn after a notice at info level through the logger in
// force, which a warn-level logger drops.
TEST(InitLoggingTest, UnknownWordSelectsWarnAfterANotice) {
  const std::string notice = "Configured log level \"verbose\" unknown - defaulting to WARNING level.";
  for (Level inForce : {Level::Info, Level::Warn}) {
    SCOPED_TRACE(LevelName(inForce));
    ScopedCapture capture(inForce);
    LoggerResult built = initLogging(false, "verbose", "");
    ASSERT_TRUE(built) << built.Err().Message();
    EXPECT_EQ(built.Value()->MinLevel(), Level::Warn);
    EXPECT_FALSE(Enabled(Level::Info));
    EXPECT_TRUE(Enabled(Level::Warn));
    if (inForce == Level::Info) {
      EXPECT_THAT(capture.Messages(), ElementsAre(notice));
    } else {
      EXPECT_THAT(capture.Messages(), ElementsAre());
    }
    built.Value()->Close();
  }
}

// The file logger's line, field by field: local date and time of the call, the zone
// read when the logger was built (upper-cased), the level, the caller's file and line.
TEST(InitLoggingTest, WritesTheLineLayoutToTheLogFile) {
  ScopedTz tz("abc-2");  // two hours east of UTC
  TempDir dir;
  const std::string path = dir.Path("logs/fathom.log");
  ScopedCapture previous(Level::Trace);  // put back at the end, and shows the close
  LoggerResult built = initLogging(true, "WARNING", path);
  ASSERT_TRUE(built) << built.Err().Message();

  const int64_t before = nowNanos();
  const int callLine = __LINE__ + 1;
  Warn("Will attempt sniffing off interface {}: {}", quoted("eth\t0"), fathom::Error::Static("no such device"));
  const int64_t after = nowNanos();
  Info("below the minimum");
  built.Value()->Close();

  // The replaced logger was closed by the installation.
  previous.Capturing().Log(Level::Info, {}, 0, "late");
  EXPECT_EQ(previous.Capturing().DroppedAfterClose(), 1u);

  const std::string text = ReadFile(path);
  static const std::regex kLine(
      R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) ABC \| WARN \| \(log_test\.cpp:(\d+)\) \|  )"
      R"(Will attempt sniffing off interface "eth\\t0": no such device\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, kLine)) << text;
  EXPECT_EQ(std::stoi(m[7]), callLine);

  struct tm fields {};
  fields.tm_year = std::stoi(m[1]) - 1900;
  fields.tm_mon = std::stoi(m[2]) - 1;
  fields.tm_mday = std::stoi(m[3]);
  fields.tm_hour = std::stoi(m[4]);
  fields.tm_min = std::stoi(m[5]);
  fields.tm_sec = std::stoi(m[6]);
  constexpr int64_t kEastOfUtc = 2 * 3600;
  const int64_t printedUtc = static_cast<int64_t>(timegm(&fields)) - kEastOfUtc;
  EXPECT_GE(printedUtc, before / kNanosPerSecond);
  EXPECT_LE(printedUtc, after / kNanosPerSecond);
}

TEST(LogCallTest, ACallBelowTheMinimumFormatsNothing) {
  ScopedCapture capture(Level::Info);
  int formatted = 0;
  Debug("{}", Probe{&formatted});
  Trace("{}", Probe{&formatted});
  EXPECT_EQ(formatted, 0);
  Info("{}", Probe{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_THAT(capture.Messages(), ElementsAre("probe"));
}

// Lines of a logger keep the zone of the moment it was built.
TEST(LogCallTest, LoggersBuiltEitherSideOfAZoneChangeShowTheirOwnZone) {
  ScopedTz tz("aaa+3");
  ScopedCapture first(Level::Info);
  Info("one");
  tz.Set("bbb-2");
  {
    ScopedCapture second(Level::Info);
    Info("two");
    ASSERT_EQ(second.Lines().size(), 1u);
    EXPECT_THAT(second.Lines()[0], ::testing::HasSubstr(" BBB | INFO | (log_test.cpp:"));
  }
  Info("three");
  const auto lines = first.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_THAT(line, ::testing::HasSubstr(" AAA | INFO | (log_test.cpp:"));
  EXPECT_THAT(first.Messages(), ElementsAre("one", "three"));
}

// Before any initLogging, lines go straight to standard output, every level.
TEST(LogCallTest, BuiltInConsoleLoggerWritesEveryLevel) {
  ::testing::internal::CaptureStdout();
  const int64_t before = nowNanos();
  Trace("fine {}", 1);
  Critical("bad {}", 2);
  Flush();
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, std::regex(R"(^(\d+) \[Trace\] fine 1\n(\d+) \[Critical\] bad 2\n$)"))) << out;
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_GE(std::stoll(m[2]), std::stoll(m[1]));
}

}  // namespace
}  // namespace fathom::log
