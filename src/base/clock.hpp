// Clock: the source of time for anything that tests need to control (flow expiry,
// the reporter's tick, book-keeping flush ages). Production code uses SystemClock();
// tests use ManualClock and move time by hand instead of sleeping.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace fathom {

inline constexpr int64_t kNanosPerSecond = 1'000'000'000;
inline constexpr int64_t kNanosPerMilli = 1'000'000;

// Thread-safe: every member may be called from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, nanoseconds since the Unix epoch.
  virtual int64_t WallNanos() const = 0;
  // Monotonic time in nanoseconds from an arbitrary origin; timers run on it.
  virtual int64_t MonoNanos() const = 0;
  // A cheaper, coarser reading of the same clock that is never earlier than
  // MonoNanos() at the time of the call (at most a few milliseconds later). Arming a
  // timer on every packet uses it.
  virtual int64_t MonoNanosCeil() const { return MonoNanos(); }
  // Waits on `cv` (whose mutex `lock` holds) until MonoNanos() may have reached
  // `monoDeadline` or the condition variable is notified. May return early.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         int64_t monoDeadline) const = 0;

  int64_t WallSeconds() const { return WallNanos() / kNanosPerSecond; }
};

// The process's real clock.
const Clock& SystemClock();

// A clock that only moves when told to. Both readings advance together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t wallStart = 1'700'000'000 * kNanosPerSecond, int64_t monoStart = 0)
      : wall_(wallStart), mono_(monoStart) {}

  int64_t WallNanos() const override { return wall_.load(std::memory_order_acquire); }
  int64_t MonoNanos() const override { return mono_.load(std::memory_order_acquire); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 int64_t monoDeadline) const override;

  void Advance(int64_t nanos) {
    wall_.fetch_add(nanos, std::memory_order_acq_rel);
    mono_.fetch_add(nanos, std::memory_order_acq_rel);
  }

 private:
  std::atomic<int64_t> wall_;
  std::atomic<int64_t> mono_;
};

}  // namespace fathom
