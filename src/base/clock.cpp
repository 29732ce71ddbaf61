#include "base/clock.hpp"

#include <time.h>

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
  int64_t MonoNanosCeil() const override {
    // The coarse clock is the monotonic clock as of the last kernel tick: reading it
    // costs a few nanoseconds instead of tens, and adding one tick bounds it above.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t{ts.tv_sec} * kNanosPerSecond + ts.tv_nsec + coarseResolution_;
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 int64_t monoDeadline) const override {
    cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(monoDeadline)));
  }

 private:
  static int64_t resolution() {
    timespec res;
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) != 0) return 10 * kNanosPerMilli;
    return int64_t{res.tv_sec} * kNanosPerSecond + res.tv_nsec;
  }
  const int64_t coarseResolution_ = resolution();
};

// A manual clock gives no signal when a test moves it, so waiters re-read it at
// this real-time interval.
constexpr auto kManualClockPoll = std::chrono::milliseconds(2);

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

void ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            int64_t monoDeadline) const {
  if (MonoNanos() >= monoDeadline) return;
  cv.wait_for(lock, kManualClockPoll);
}

}  // namespace fathom
