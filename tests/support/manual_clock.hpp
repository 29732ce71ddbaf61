// A clock that only moves when a test tells it to.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/clock.hpp"

namespace fathom::testing {

// A clock that only moves when told to. Both readings advance together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t wallStart = 1'700'000'000 * kNanosPerSecond, int64_t monoStart = 0)
      : wall_(wallStart), mono_(monoStart) {}

  int64_t WallNanos() const override { return wall_.load(std::memory_order_acquire); }
  int64_t MonoNanos() const override { return mono_.load(std::memory_order_acquire); }
  // It gives no signal when moved, so waiters re-read it every few milliseconds.
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 int64_t monoDeadline) const override {
    if (MonoNanos() >= monoDeadline) return;
    cv.wait_for(lock, kPoll);
  }

  void Advance(int64_t nanos) {
    wall_.fetch_add(nanos, std::memory_order_acq_rel);
    mono_.fetch_add(nanos, std::memory_order_acq_rel);
  }

 private:
  static constexpr auto kPoll = std::chrono::milliseconds(2);
  std::atomic<int64_t> wall_;
  std::atomic<int64_t> mono_;
};

}  // namespace fathom::testing
