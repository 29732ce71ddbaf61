// Clock: the source of real time for waits that tests need to control (a queue's pop
// deadline). Production code uses SystemClock(); tests use a hand-moved clock
// (tests/support/manual_clock.hpp) instead of sleeping. A sniffer's flow expiry and
// reporting run on its own clock instead, moved by capture times.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

namespace fathom {

inline constexpr int64_t kNanosPerSecond = 1'000'000'000;
inline constexpr int64_t kNanosPerMilli = 1'000'000;
inline constexpr int64_t kNanosPerMicro = 1'000;

// a / b rounded down (b > 0), so that times before the epoch order correctly too.
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

// a + b, held at the int64_t range instead of wrapping (deadlines far in the future).
constexpr int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}

// Whole seconds in nanoseconds, held at the int64_t range.
constexpr int64_t SecondsToNanos(int64_t s) {
  int64_t ns;
  if (__builtin_mul_overflow(s, kNanosPerSecond, &ns)) {
    return s < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ns;
}

// Thread-safe: every member may be called from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, nanoseconds since the Unix epoch.
  virtual int64_t WallNanos() const = 0;
  // Monotonic time in nanoseconds from an arbitrary origin; timers run on it.
  virtual int64_t MonoNanos() const = 0;
  // Waits on `cv` (whose mutex `lock` holds) until MonoNanos() may have reached
  // `monoDeadline` or the condition variable is notified. May return early.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         int64_t monoDeadline) const = 0;

  int64_t WallSeconds() const { return WallNanos() / kNanosPerSecond; }
};

// The process's real clock.
const Clock& SystemClock();

}  // namespace fathom
