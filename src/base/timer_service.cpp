#include "base/timer_service.hpp"

#include <bit>
#include <limits>
#include <utility>

namespace fathom {
namespace {
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// linkedTick_ of a timer that sits in due_, waiting for its Fire().
constexpr int64_t kCollected = std::numeric_limits<int64_t>::min();
}  // namespace

Timer::~Timer() {
  if (service_ != nullptr) service_->Stop(*this);
}

TimerService::TimerService(const Clock& clock) : TimerService(clock, Options{}) {}

TimerService::TimerService(const Clock& clock, Options options)
    : clock_(clock),
      tickNanos_(options.tickNanos > 0 ? options.tickNanos : kDefaultTickNanos),
      mask_(std::bit_ceil(options.slots < 2 ? std::size_t{2} : options.slots) - 1),
      slots_(mask_ + 1) {
  cursorTick_ = tickOf(clock_.MonoNanos());
  plannedWakeTick_ = kNever;
  if (options.startThread) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
}

TimerService::~TimerService() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();

  // Drop whatever is still pending. Releasing a keep-alive may destroy its owner,
  // whose Timer destructor takes mu_, so the handles are released after unlocking.
  std::vector<std::shared_ptr<void>> holds;
  {
    std::lock_guard lock(mu_);
    auto drain = [&](TimerLink& head) {
      while (head.Linked()) {
        auto& t = static_cast<Timer&>(*head.next);
        unlink(t);
        t.dueTick_.store(Timer::kNotInWheel, std::memory_order_relaxed);
        t.pending_ = false;
        t.service_ = nullptr;
        if (t.hold_) holds.push_back(std::move(t.hold_));
      }
    };
    for (auto& slot : slots_) drain(slot);
    drain(due_);
    pending_ = 0;
  }
}

void TimerService::unlink(TimerLink& l) {
  l.prev->next = l.next;
  l.next->prev = l.prev;
  l.prev = l.next = &l;
}

void TimerService::linkLocked(Timer& t, int64_t tick) {
  TimerLink& head = slots_[static_cast<std::size_t>(tick) & mask_];
  TimerLink& l = t;
  l.next = head.next;
  l.prev = &head;
  head.next->prev = &l;
  head.next = &l;
  t.linkedTick_ = tick;
}

bool TimerService::Reset(Timer& t, int64_t delayNanos) {
  if (delayNanos < 0) delayNanos = 0;
  int64_t tick = ceilTickOf(clock_.MonoNanosCeil() + delayNanos);

  // Fast path: a pending timer moved later. Its slot is not touched; the service
  // thread finds the new tick when the old slot comes round.
  int64_t due = t.dueTick_.load(std::memory_order_acquire);
  if (due != Timer::kNotInWheel && tick >= due) {
    // Re-armed within the same tick (a busy flow, packet after packet): nothing moves.
    // Were the service claiming it right now, it would fire at this very tick anyway.
    if (tick == due) return true;
    if (t.dueTick_.compare_exchange_strong(due, tick, std::memory_order_acq_rel)) return true;
  }

  std::unique_lock lock(mu_);
  if (!t.pending_) {
    // KeepAlive is the owner's code: call it without the service lock.
    lock.unlock();
    std::shared_ptr<void> hold = t.KeepAlive();
    lock.lock();
    if (!t.pending_) {
      t.service_ = this;
      t.pending_ = true;
      t.hold_ = std::move(hold);
      ++pending_;
      armLocked(t, tick);
      wakeIfEarlierLocked(lock, t.linkedTick_);
      return false;
    }
    // Armed by another thread meanwhile; `hold` is dropped after unlocking.
    lock.unlock();
    hold.reset();
    lock.lock();
  }
  if (tick <= cursorTick_) tick = cursorTick_ + 1;
  // A later tick is picked up when the old slot comes round; an earlier one, or a
  // timer already collected for firing, moves now.
  if (t.linkedTick_ == kCollected || tick < t.linkedTick_) {
    unlink(t);
    linkLocked(t, tick);
  }
  t.dueTick_.store(tick, std::memory_order_release);
  wakeIfEarlierLocked(lock, tick);
  return true;
}

void TimerService::armLocked(Timer& t, int64_t tick) {
  if (tick <= cursorTick_) tick = cursorTick_ + 1;
  linkLocked(t, tick);
  t.dueTick_.store(tick, std::memory_order_release);
}

void TimerService::wakeIfEarlierLocked(std::unique_lock<std::mutex>& lock, int64_t tick) {
  if (tick >= plannedWakeTick_) return;
  plannedWakeTick_ = tick;
  lock.unlock();
  wake_.notify_one();
}

bool TimerService::Stop(Timer& t) {
  std::shared_ptr<void> hold;
  {
    std::lock_guard lock(mu_);
    if (!t.pending_) return false;
    t.dueTick_.store(Timer::kNotInWheel, std::memory_order_release);
    unlink(t);
    t.pending_ = false;
    t.service_ = nullptr;
    hold = std::move(t.hold_);
    --pending_;
  }
  return true;  // `hold` is released here, outside the lock
}

bool TimerService::IsPending(const Timer& t) const {
  std::lock_guard lock(mu_);
  return t.pending_;
}

std::size_t TimerService::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

void TimerService::collectDueLocked(int64_t target) {
  if (target <= cursorTick_) return;
  if (pending_ == 0) {
    cursorTick_ = target;
    return;
  }
  auto scan = [&](TimerLink& head, int64_t now) {
    TimerLink* l = head.next;
    while (l != &head) {
      TimerLink* next = l->next;
      auto& t = static_cast<Timer&>(*l);
      if (t.linkedTick_ <= now) {
        unlink(t);
        // Claim the timer for firing unless a lock-free Reset has just moved it later.
        int64_t due = t.dueTick_.load(std::memory_order_acquire);
        while (due <= now &&
               !t.dueTick_.compare_exchange_weak(due, Timer::kNotInWheel, std::memory_order_acq_rel)) {
        }
        if (due <= now) {
          // Append to due_ so timers fire in the order they were collected.
          t.linkedTick_ = kCollected;
          TimerLink& lt = t;
          lt.prev = due_.prev;
          lt.next = &due_;
          due_.prev->next = &lt;
          due_.prev = &lt;
        } else {
          linkLocked(t, due);
        }
      }
      l = next;
    }
  };
  const auto turn = static_cast<int64_t>(mask_ + 1);
  if (target - cursorTick_ <= turn) {
    for (int64_t tick = cursorTick_ + 1; tick <= target; ++tick) {
      scan(slots_[static_cast<std::size_t>(tick) & mask_], tick);
    }
  } else {
    // Far behind (a long stall or a clock moved by hand): one pass over every slot.
    for (auto& slot : slots_) scan(slot, target);
  }
  cursorTick_ = target;
}

std::size_t TimerService::fireDueLocked(std::unique_lock<std::mutex>& lock) {
  std::size_t fired = 0;
  while (due_.Linked()) {
    auto& t = static_cast<Timer&>(*due_.next);
    unlink(t);
    t.pending_ = false;
    t.service_ = nullptr;
    --pending_;
    std::shared_ptr<void> hold = std::move(t.hold_);
    lock.unlock();
    t.Fire();
    hold.reset();  // may destroy the owner; its Timer destructor takes mu_
    ++fired;
    lock.lock();
  }
  return fired;
}

int64_t TimerService::nextWakeTickLocked() const {
  if (due_.Linked()) return cursorTick_;
  if (pending_ == 0) return kNever;
  const auto turn = static_cast<int64_t>(mask_ + 1);
  for (int64_t tick = cursorTick_ + 1; tick <= cursorTick_ + turn; ++tick) {
    if (slots_[static_cast<std::size_t>(tick) & mask_].Linked()) return tick;
  }
  return cursorTick_ + turn;
}

std::size_t TimerService::RunDue() {
  std::unique_lock lock(mu_);
  collectDueLocked(tickOf(clock_.MonoNanos()));
  return fireDueLocked(lock);
}

void TimerService::run(std::stop_token) {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    collectDueLocked(tickOf(clock_.MonoNanos()));
    fireDueLocked(lock);
    if (stopping_) break;
    plannedWakeTick_ = nextWakeTickLocked();
    if (plannedWakeTick_ <= cursorTick_) continue;
    if (plannedWakeTick_ == kNever) {
      wake_.wait(lock);
    } else {
      clock_.WaitUntil(lock, wake_, plannedWakeTick_ * tickNanos_);
    }
  }
}

}  // namespace fathom
