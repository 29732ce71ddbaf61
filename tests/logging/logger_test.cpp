/*
 * Runs an AsyncLogger over a GateSink, which records each line with the thread that wrote it and
 * blocks the writer while its gate is shut. Tests with an open gate check filtering and order.
 * Those with a shut gate pile lines up, start the call under test on a second thread, and open the
 * gate once the logger is in the wanted state. Lines are written apart from the call that logs
 * them, so each test reads the sink only after Flush or Close has returned.
 */
#include "logging/logger.hpp"

#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/test_util.hpp"

namespace fathom::log {
namespace {

using testing::Eventually;
using testing::GateSink;

constexpr CallSite kSite{"here.cpp", 7};
constexpr int64_t kSomeTime = 1'797'538'503'000'000'000;

// The first ") |  " ends the call site, and its five characters are skipped: "... (here.cpp:7) |
// 12\n" gives "12". A line without that marker comes back whole, less its newline.
std::string messageOf(const std::string& line) {
  const auto at = line.find(") |  ");
  std::string message = at == std::string::npos ? line : line.substr(at + 5);
  if (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}

struct GatedLogger {
  explicit GatedLogger(bool open, Level min = Level::Trace) {
    auto owned = std::make_unique<GateSink>(open);
    // Taken before the move, which leaves `owned` null. The logger owns the sink, so this pointer
    // is good only while the logger lives.
    sink = owned.get();
    LoggerResult built = AsyncLogger::New(min, std::move(owned), "ZZZ");
    EXPECT_TRUE(built) << built.Err().Message();
    if (built) logger = std::move(built).Value();
  }
  void Log(const std::string& message, Level level = Level::Info) { logger->Log(level, kSite, kSomeTime, message); }

  GateSink* sink;
  std::shared_ptr<AsyncLogger> logger;
};

TEST(AsyncLoggerTest, DropsLinesBelowTheMinimumLevel) {
  GatedLogger g(true, Level::Warn);
  for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error, Level::Critical}) {
    g.Log(std::string(LevelName(level)), level);
  }
  g.logger->Flush();
  std::vector<std::string> messages;
  for (const auto& w : g.sink->Lines()) messages.push_back(messageOf(w.line));
  EXPECT_EQ(messages, (std::vector<std::string>{"WARN", "ERROR", "CRITICAL"}));
}

TEST(AsyncLoggerTest, KeepsEachThreadsLinesInCallOrder) {
  GatedLogger g(true);
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 3000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLinesPerThread; ++i) g.Log(std::to_string(t) + " " + std::to_string(i));
      });
    }
  }
  g.logger->Flush();
  const auto lines = g.sink->Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
  // The number due next from each thread. Threads may interleave freely, but a lost, repeated or
  // swapped line within one thread fails.
  std::vector<int> next(kThreads, 0);
  for (const auto& w : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(messageOf(w.line).c_str(), "%d %d", &t, &i), 2) << w.line;
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
}

// A call that finds kOverflowLines waiting announces it on standard output and writes
// them on its own thread, in order, before its own line is queued.
TEST(AsyncLoggerTest, OverflowingCallWritesTheWaitingLinesItself) {
  GatedLogger g(false);
  g.Log("0");
  g.sink->AwaitWriter();  // the logger's thread now holds line 0 at the gate
  const int waiting = static_cast<int>(AsyncLogger::kOverflowLines);
  for (int i = 1; i <= waiting; ++i) g.Log(std::to_string(i));
  EXPECT_EQ(g.logger->Overflows(), 0u);

  ::testing::internal::CaptureStdout();
  std::thread::id callerThread;
  auto overflowing = std::async(std::launch::async, [&] {
    callerThread = std::this_thread::get_id();
    g.Log(std::to_string(waiting + 1));
  });
  // The gate must stay shut until the overflow is counted; opened sooner, the logger's thread
  // could drain the queue before the call sees it full.
  ASSERT_TRUE(Eventually([&] { return g.logger->Overflows() == 1; }));
  g.sink->Open();
  // Makes sure the last line is queued before Flush, and that `callerThread` is set before it is
  // read below.
  overflowing.get();
  g.logger->Flush();
  std::fflush(stdout);
  const std::string notice = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(notice.find("10000 log lines waiting"), std::string::npos) << notice;

  const auto lines = g.sink->Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(waiting + 2));
  for (int i = 0; i <= waiting + 1; ++i) ASSERT_EQ(messageOf(lines[i].line), std::to_string(i));
  const std::thread::id writer = lines[0].thread;
  EXPECT_NE(writer, callerThread);
  for (int i = 1; i <= waiting; ++i) ASSERT_EQ(lines[i].thread, callerThread) << "line " << i;
  EXPECT_EQ(lines[waiting + 1].thread, writer);
  EXPECT_EQ(g.logger->Overflows(), 1u);
}

TEST(AsyncLoggerTest, FlushReturnsOnceEveryEarlierLineIsWritten) {
  GatedLogger g(false);
  for (int i = 0; i < 100; ++i) g.Log(std::to_string(i));
  auto flushed = std::async(std::launch::async, [&] { g.logger->Flush(); });
  g.sink->AwaitWriter();
  // A slow machine cannot fail this check, since Flush cannot finish while the gate is shut.
  EXPECT_EQ(flushed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  g.sink->Open();
  flushed.get();
  EXPECT_EQ(g.sink->Lines().size(), 100u);
}

TEST(AsyncLoggerTest, CloseWritesWaitingLinesThenRefusesMore) {
  GatedLogger g(false);
  for (int i = 0; i < 100; ++i) g.Log(std::to_string(i));
  auto closed = std::async(std::launch::async, [&] { g.logger->Close(); });
  g.sink->AwaitWriter();
  EXPECT_FALSE(g.sink->Closed());
  g.sink->Open();
  closed.get();
  EXPECT_TRUE(g.sink->Closed());
  EXPECT_EQ(g.sink->Lines().size(), 100u);

  g.Log("after close");
  g.logger->Flush();  // returns at once: nothing is waiting
  g.logger->Close();  // idempotent
  EXPECT_EQ(g.sink->Lines().size(), 100u);
  // Only the late Log counts as dropped; the second Flush and Close add nothing.
  EXPECT_EQ(g.logger->DroppedAfterClose(), 1u);
}

}  // namespace
}  // namespace fathom::log
