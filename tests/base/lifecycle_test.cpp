#include "base/lifecycle.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace fathom {
namespace {

using testing::Eventually;

// A task that runs until it is asked to stop, then returns `result`.
auto UntilStopped(Error result = {}) {
  return [result](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::yield();
    return result;
  };
}

TEST(LifecycleTest, StopRequestWithoutReasonEndsCleanly) {
  Lifecycle t;
  t.Go(UntilStopped());
  EXPECT_TRUE(t.Alive());
  t.Kill();
  EXPECT_FALSE(t.Alive());
  EXPECT_FALSE(t.Wait());
}

TEST(LifecycleTest, FirstReasonWinsAndOnlyAnEmptyOneIsReplaced) {
  Lifecycle t;
  t.Go(UntilStopped());
  t.Kill();                                // no reason yet ...
  t.Kill(Error::Static("set-up failed"));  // ... so this one is recorded
  t.Kill(Error::Static("later"));          // and this one is not
  EXPECT_EQ(t.Wait().Message(), "set-up failed");
}

TEST(LifecycleTest, TaskErrorKillsTheTrackerAndIsItsReason) {
  Lifecycle t;
  t.Go(UntilStopped());
  t.Go([](std::stop_token) { return Error::Static("Whitelist cannot contain just local addresses!"); });
  EXPECT_TRUE(Eventually([&] { return !t.Alive(); }));
  EXPECT_TRUE(t.Dying());
  EXPECT_EQ(t.Wait().Message(), "Whitelist cannot contain just local addresses!");
}

// Whoever is told of the end from the hook must find the tracker ended: the program
// waits for its sniffers on that news and would otherwise wait on for good.
TEST(LifecycleTest, HookAfterTheLastTaskSeesTheTrackerEnded) {
  for (int i = 0; i < 200; ++i) {
    Lifecycle t;
    std::atomic<int> seen{-1};
    t.Go([](std::stop_token) { return Error(); }, [&] { seen = (!t.Alive() && t.Ended()) ? 1 : 0; });
    EXPECT_FALSE(t.Wait());
    ASSERT_EQ(seen, 1) << "round " << i;
  }
}

TEST(LifecycleTest, LastTaskEndingMakesItDeadWithItsResult) {
  Lifecycle t;
  std::atomic<bool> release{false};
  t.Go([&](std::stop_token) {
    while (!release) std::this_thread::yield();
    return Error();
  });
  EXPECT_TRUE(t.Alive());
  release = true;
  EXPECT_TRUE(Eventually([&] { return !t.Alive(); }));  // nobody asked it to stop
  EXPECT_FALSE(t.Wait());
  t.Kill(Error::Static("too late"));  // dying with no reason: replaced
  EXPECT_EQ(t.Wait().Message(), "too late");
}

// Memory running out in any thread ends the process with exit code 1 and one line on
// standard error (the hook, the log in the daemon, hears it too), instead of an abort:
// in a task, and through the terminate handler in a thread that catches nothing.
// Any other exception that leaves a thread still aborts.
void LogToStderr(const char* line) noexcept { std::fprintf(stderr, "hook: %s\n", line); }

TEST(OutOfMemoryDeathTest, ATaskOutOfMemoryEndsTheProcessWithCode1) {
  EXPECT_EXIT(
      {
        SetOutOfMemoryHook(LogToStderr);
        Lifecycle t;
        t.Go([](std::stop_token) -> Error { throw std::bad_alloc(); });
        t.Wait();
        std::_Exit(0);  // not reached
      },
      ::testing::ExitedWithCode(1), "fathom: out of memory in a task; exiting\nhook: out of memory in a task; exiting");
}

TEST(OutOfMemoryDeathTest, AnyThreadOutOfMemoryEndsTheProcessWithCode1) {
  EXPECT_EXIT(
      {
        InstallOutOfMemoryTerminateHandler();
        std::thread([] { throw std::bad_alloc(); }).join();
        std::_Exit(0);  // not reached
      },
      ::testing::ExitedWithCode(1), "fathom: out of memory in a thread; exiting");
}

TEST(OutOfMemoryDeathTest, OtherFaultsLeavingAThreadStillAbort) {
  EXPECT_EXIT(
      {
        InstallOutOfMemoryTerminateHandler();
        std::thread([] { throw std::runtime_error("a bug"); }).join();
        std::_Exit(0);  // not reached
      },
      ::testing::KilledBySignal(SIGABRT), "a bug");
}

}  // namespace
}  // namespace fathom
