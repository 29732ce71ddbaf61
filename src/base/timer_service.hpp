// TimerService: one-shot timers for very many objects (one per flow, a million per
// sniffer), on a hashed timing wheel with lazy re-arming.
//
// A Timer is a node embedded in its owner: arming, re-arming and stopping it never
// allocate. Re-arming a pending timer to a later deadline only records the new
// deadline (O(1), touches nothing but the node); the wheel moves the node when its
// old slot comes round. Each Fire() runs on the service's own thread, one at a time,
// outside the service lock, so a Fire() may block (e.g. on a full queue) and may
// take locks that a thread re-arming the same timer holds: Reset and Stop never wait
// for a running Fire(). A blocked Fire() delays only the timers of this service.
//
// Threading: Reset, Stop, IsPending and Pending may be called from any thread.
#pragma once

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.hpp"

namespace fathom {

class TimerService;

// The intrusive part every timer shares; also the wheel's list heads.
struct TimerLink {
  TimerLink* prev = this;
  TimerLink* next = this;
  bool Linked() const { return next != this; }
};

class Timer : private TimerLink {
 public:
  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // A timer that is destroyed while pending is stopped first. The owner must not be
  // destroyed while its Fire() runs; owners that can die on another thread return a
  // keep-alive from KeepAlive().
  virtual ~Timer();

 protected:
  // Runs on the service's thread when the timer comes due.
  virtual void Fire() = 0;
  // Called when the timer becomes pending; the handle is held until the timer has
  // fired (and Fire() returned) or was stopped, so the owner outlives both.
  virtual std::shared_ptr<void> KeepAlive() { return nullptr; }

 private:
  friend class TimerService;

  static constexpr int64_t kNotInWheel = INT64_MIN;

  // The tick it is due at while it sits in the wheel, else kNotInWheel. Atomic so that
  // re-arming a pending timer to a later tick, the per-packet case, needs no lock: one
  // compare-and-swap races the service thread claiming the timer for firing.
  std::atomic<int64_t> dueTick_{kNotInWheel};
  // The rest is guarded by the service's lock.
  TimerService* service_ = nullptr;  // the service it is pending on; null when not pending
  int64_t linkedTick_ = 0;           // the tick of the wheel slot it sits in (<= dueTick_)
  std::shared_ptr<void> hold_;
  bool pending_ = false;             // in the wheel, or collected and waiting to fire
};

class TimerService {
 public:
  static constexpr int64_t kDefaultTickNanos = 10 * kNanosPerMilli;
  static constexpr std::size_t kDefaultSlots = 4096;  // 41 s of 10 ms ticks per turn

  struct Options {
    int64_t tickNanos = kDefaultTickNanos;
    std::size_t slots = kDefaultSlots;  // rounded up to a power of two
    bool startThread = true;            // false: the owner calls RunDue() itself (tests)
  };

  explicit TimerService(const Clock& clock = SystemClock());
  TimerService(const Clock& clock, Options options);
  // Stops the thread; pending timers are dropped without firing.
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Arms `t` to fire `delayNanos` from now. A pending timer is moved to the new
  // deadline; a timer that has already fired (or is firing) is armed again and will
  // fire again. Returns whether the timer was pending. Never waits for a Fire().
  bool Reset(Timer& t, int64_t delayNanos);
  // Disarms `t`. Returns true when it was pending, i.e. this call kept it from firing.
  // A Fire() already running is not waited for.
  bool Stop(Timer& t);
  bool IsPending(const Timer& t) const;
  std::size_t Pending() const;

  // Fires, on the calling thread, every timer due at the clock's current time;
  // returns how many fired. Meant for services built without a thread.
  std::size_t RunDue();

  const Clock& clock() const { return clock_; }

 private:
  void run(std::stop_token stop);
  // Moves the timers due at or before tick `target` to due_. Lock held.
  void collectDueLocked(int64_t target);
  // Fires due_ one by one, releasing the lock around each Fire(). Lock held on entry and exit.
  std::size_t fireDueLocked(std::unique_lock<std::mutex>& lock);
  // The earliest tick at which a pending timer may come due, or INT64_MAX. Lock held.
  int64_t nextWakeTickLocked() const;
  void linkLocked(Timer& t, int64_t tick);
  void armLocked(Timer& t, int64_t tick);
  // Wakes the thread when `tick` is earlier than it planned to wake; may unlock.
  void wakeIfEarlierLocked(std::unique_lock<std::mutex>& lock, int64_t tick);
  static void unlink(TimerLink& l);
  int64_t tickOf(int64_t monoNanos) const { return monoNanos / tickNanos_; }
  int64_t ceilTickOf(int64_t monoNanos) const { return (monoNanos + tickNanos_ - 1) / tickNanos_; }

  const Clock& clock_;
  const int64_t tickNanos_;
  const std::size_t mask_;

  // mu_ guards every field below it and every Timer's intrusive fields.
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<TimerLink> slots_;
  TimerLink due_;              // timers collected for firing, still pending
  int64_t cursorTick_ = 0;     // every tick up to here has been collected
  int64_t plannedWakeTick_ = 0;
  std::size_t pending_ = 0;
  bool stopping_ = false;

  std::jthread thread_;        // last: started after, and joined before, the rest
};

}  // namespace fathom
