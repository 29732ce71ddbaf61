#include "base/timer_service.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace fathom {
namespace {

constexpr int64_t kMs = kNanosPerMilli;
constexpr int64_t kTick = 10 * kMs;

// A timer that records when (on the test clock) it fired.
class RecordingTimer : public Timer {
 public:
  explicit RecordingTimer(const Clock& clock) : clock_(clock) {}
  std::vector<int64_t> firedAt;

 protected:
  void Fire() override { firedAt.push_back(clock_.MonoNanos()); }

 private:
  const Clock& clock_;
};

struct ManualWheel {
  ManualClock clock{0, 0};
  TimerService service{clock, TimerService::Options{kTick, 64, /*startThread=*/false}};
  void Advance(int64_t ns) {
    clock.Advance(ns);
    service.RunDue();
  }
};

TEST(TimerServiceTest, FiresOnceAtItsDeadlineNotBefore) {
  ManualWheel w;
  RecordingTimer t(w.clock);
  EXPECT_FALSE(w.service.Reset(t, 95 * kMs));
  EXPECT_TRUE(w.service.IsPending(t));
  w.Advance(94 * kMs);
  EXPECT_TRUE(t.firedAt.empty());
  w.Advance(6 * kMs);  // 100 ms: the first tick at or after 95 ms
  ASSERT_EQ(t.firedAt.size(), 1u);
  EXPECT_GE(t.firedAt[0], 95 * kMs);
  EXPECT_FALSE(w.service.IsPending(t));
  w.Advance(10'000 * kMs);
  EXPECT_EQ(t.firedAt.size(), 1u);
}

TEST(TimerServiceTest, StopKeepsAPendingTimerFromFiring) {
  ManualWheel w;
  RecordingTimer t(w.clock);
  w.service.Reset(t, 50 * kMs);
  EXPECT_TRUE(w.service.Stop(t));
  EXPECT_FALSE(w.service.Stop(t));
  w.Advance(1000 * kMs);
  EXPECT_TRUE(t.firedAt.empty());
  EXPECT_EQ(w.service.Pending(), 0u);
}

TEST(TimerServiceTest, ResetMovesAPendingTimerBothWays) {
  ManualWheel w;
  RecordingTimer later(w.clock), earlier(w.clock);
  w.service.Reset(later, 100 * kMs);
  w.service.Reset(earlier, 5000 * kMs);
  w.Advance(50 * kMs);
  EXPECT_TRUE(w.service.Reset(later, 2000 * kMs));   // now due at 2050 ms
  EXPECT_TRUE(w.service.Reset(earlier, 100 * kMs));  // now due at 150 ms
  w.Advance(100 * kMs);
  ASSERT_EQ(earlier.firedAt.size(), 1u);
  EXPECT_TRUE(later.firedAt.empty());  // its old deadline (100 ms) has passed
  w.Advance(1890 * kMs);               // 2040 ms
  EXPECT_TRUE(later.firedAt.empty());
  w.Advance(10 * kMs);
  ASSERT_EQ(later.firedAt.size(), 1u);
  EXPECT_EQ(earlier.firedAt.size(), 1u);  // its first deadline (5 s) is forgotten
  w.Advance(10'000 * kMs);
  EXPECT_EQ(earlier.firedAt.size(), 1u);
}

TEST(TimerServiceTest, ResetAfterFiringFiresAgain) {
  ManualWheel w;
  RecordingTimer t(w.clock);
  w.service.Reset(t, 20 * kMs);
  w.Advance(20 * kMs);
  ASSERT_EQ(t.firedAt.size(), 1u);
  EXPECT_FALSE(w.service.Reset(t, 20 * kMs));
  w.Advance(20 * kMs);
  EXPECT_EQ(t.firedAt.size(), 2u);
}

// Many timers with deadlines spread over several turns of the wheel, some re-armed
// lazily, some stopped, time moved in steps both small and far beyond a whole turn:
// each live timer fires exactly once, never before its deadline, and within a tick
// of it when time moves tick by tick.
TEST(TimerServiceTest, EveryTimerFiresOnceAndNeverEarly) {
  ManualWheel w;  // 64 slots of 10 ms: a turn is 640 ms
  std::mt19937 rng(7);
  std::uniform_int_distribution<int64_t> delay(0, 3000 * kMs);
  std::vector<std::unique_ptr<RecordingTimer>> timers;
  std::vector<int64_t> deadline;
  for (int i = 0; i < 2000; ++i) {
    timers.push_back(std::make_unique<RecordingTimer>(w.clock));
    int64_t d = delay(rng);
    w.service.Reset(*timers.back(), d);
    deadline.push_back(d);
  }
  for (int i = 0; i < 2000; i += 3) {  // re-arm a third, later or earlier
    int64_t d = delay(rng);
    w.service.Reset(*timers[i], d);
    deadline[i] = d;
  }
  for (int i = 1; i < 2000; i += 10) {
    w.service.Stop(*timers[i]);
    deadline[i] = -1;
  }
  for (int step = 0; step < 200; ++step) w.Advance(kTick);  // tick by tick to 2 s
  w.Advance(5000 * kMs);                                      // then far beyond a turn
  for (int i = 0; i < 2000; ++i) {
    SCOPED_TRACE(i);
    if (deadline[i] < 0) {
      EXPECT_TRUE(timers[i]->firedAt.empty());
      continue;
    }
    ASSERT_EQ(timers[i]->firedAt.size(), 1u);
    EXPECT_GE(timers[i]->firedAt[0], deadline[i]);
    if (deadline[i] < 1990 * kMs) {
      EXPECT_LT(timers[i]->firedAt[0], deadline[i] + kTick + 1);
    }
  }
  EXPECT_EQ(w.service.Pending(), 0u);
}

// A timer whose owner is shared: the service keeps the owner alive while the timer
// is pending and until Fire returns, then lets it go.
class OwnedTimer : public Timer, public std::enable_shared_from_this<OwnedTimer> {
 public:
  explicit OwnedTimer(std::atomic<int>& fired, std::atomic<int>& destroyed)
      : fired_(fired), destroyed_(destroyed) {}
  ~OwnedTimer() override { destroyed_++; }

 protected:
  void Fire() override { fired_++; }
  std::shared_ptr<void> KeepAlive() override { return shared_from_this(); }

 private:
  std::atomic<int>& fired_;
  std::atomic<int>& destroyed_;
};

TEST(TimerServiceTest, KeepsItsOwnerAliveUntilFiredOrStopped) {
  std::atomic<int> fired{0}, destroyed{0};  // outlive the service, which drops the last owner
  ManualWheel w;
  {
    auto owner = std::make_shared<OwnedTimer>(fired, destroyed);
    w.service.Reset(*owner, 30 * kMs);
  }
  EXPECT_EQ(destroyed, 0);
  w.Advance(30 * kMs);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(destroyed, 1);

  {
    auto owner = std::make_shared<OwnedTimer>(fired, destroyed);
    w.service.Reset(*owner, 30 * kMs);
    w.service.Stop(*owner);
  }
  EXPECT_EQ(destroyed, 2);

  {
    auto owner = std::make_shared<OwnedTimer>(fired, destroyed);
    w.service.Reset(*owner, 30 * kMs);
  }
  EXPECT_EQ(destroyed, 2);  // still pending when the test ends: the service drops it
}

// A Fire() that blocks: re-arming and stopping the same timer from another thread
// return without waiting for it, other timers fire once it returns, and the re-armed
// timer fires again.
class BlockingTimer : public Timer {
 public:
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int calls = 0;
  std::promise<void> entered;

 protected:
  void Fire() override {
    std::unique_lock lock(mu);
    if (++calls == 1) {
      entered.set_value();
      cv.wait(lock, [&] { return release; });
    }
    cv.notify_all();
  }
};

class SignalTimer : public Timer {
 public:
  std::promise<void> fired;

 protected:
  void Fire() override { fired.set_value(); }
};

TEST(TimerServiceTest, ResetAndStopNeverWaitForARunningFire) {
  TimerService service;  // real clock and thread
  BlockingTimer blocking;
  SignalTimer other;
  service.Reset(blocking, 1 * kMs);
  ASSERT_EQ(blocking.entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // Both calls would hang here if they waited for the blocked Fire().
  auto rearm = std::async(std::launch::async, [&] {
    service.Stop(blocking);
    return service.Reset(blocking, 1 * kMs);
  });
  ASSERT_EQ(rearm.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(rearm.get());  // it had fired: not pending when re-armed
  service.Reset(other, 1 * kMs);

  {
    std::lock_guard lock(blocking.mu);
    blocking.release = true;
  }
  blocking.cv.notify_all();
  EXPECT_EQ(other.fired.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::unique_lock lock(blocking.mu);
  EXPECT_TRUE(blocking.cv.wait_for(lock, std::chrono::seconds(10), [&] { return blocking.calls == 2; }));
}

}  // namespace
}  // namespace fathom
