/*
 * Reads the standard system and steady clocks as nanosecond counts, through one stateless object
 * that all callers share.
 */
#include "base/clock.hpp"

#include <chrono>

namespace fathom {
namespace {

class RealClock final : public Clock {
 public:
  int64_t WallNanos() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  int64_t MonoNanos() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 int64_t monoDeadline) const override {
    // The deadline is rebuilt as a steady_clock point, so it must be on the MonoNanos scale, not
    // WallNanos. No predicate is given, so callers must recheck their condition after each return.
    cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(monoDeadline)));
  }
};

}  // namespace

const Clock& SystemClock() {
  // Built on the first call, which the language makes thread-safe; callers never own it.
  static const RealClock clock;
  return clock;
}

}  // namespace fathom
