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
    cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(monoDeadline)));
  }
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
