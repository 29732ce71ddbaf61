// ExpiryWheel: one-shot deadlines for very many objects (a flow's idle or close time,
// a million flows per sniffer), on a hashed timing wheel that runs on a clock its owner
// moves. Nothing runs by itself: the owner calls Advance between frames with its own
// notion of now, and Advance hands back the links whose deadlines have passed.
//
// A WheelLink is a node embedded in its owner: arming, re-arming and disarming never
// allocate. Re-arming a link to a later deadline, the per-packet case, only records the
// new deadline; the wheel moves the link when the slot it sits in comes round.
//
// Threading: none. One thread (the owner of the links) makes every call.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/clock.hpp"

namespace fathom {

class ExpiryWheel;

class WheelLink {
 public:
  WheelLink() = default;
  WheelLink(const WheelLink&) = delete;
  WheelLink& operator=(const WheelLink&) = delete;

  bool Armed() const { return next_ != this; }
  // The deadline of an armed link.
  int64_t Deadline() const { return due_; }

 private:
  friend class ExpiryWheel;
  WheelLink* prev_ = this;
  WheelLink* next_ = this;
  int64_t due_ = 0;
  int64_t slotTick_ = 0;  // the tick of the slot it sits in (never after its deadline's)
};

class ExpiryWheel {
 public:
  static constexpr int64_t kDefaultTickNanos = 10'000'000;  // 10 ms
  static constexpr std::size_t kDefaultSlots = 4096;        // 41 s per turn

  explicit ExpiryWheel(int64_t tickNanos = kDefaultTickNanos, std::size_t slots = kDefaultSlots)
      : tickNanos_(tickNanos), slots_(std::bit_ceil(slots == 0 ? 1 : slots)), mask_(slots_.size() - 1) {}
  ExpiryWheel(const ExpiryWheel&) = delete;
  ExpiryWheel& operator=(const ExpiryWheel&) = delete;

  // Sets where time starts: deadlines before `now` come due at the first Advance past it.
  // Call once, before arming anything.
  void Start(int64_t now) { current_ = tickOf(now); }

  // Arms `l` to come due at `deadline`, replacing any deadline it had.
  void Arm(WheelLink& l, int64_t deadline) {
    l.due_ = deadline;
    if (l.Armed()) {
      // The slot it sits in comes first: it is moved then, if still armed. (The tick of
      // the deadline is at or after the slot's exactly when the deadline is at or after
      // the slot's first nanosecond: a multiplication, where working out the tick takes
      // a division, on every packet.)
      int64_t slotStart;
      const bool later = __builtin_mul_overflow(l.slotTick_, tickNanos_, &slotStart) ? tickOf(deadline) >= l.slotTick_
                                                                                      : deadline >= slotStart;
      if (later) return;
      unlink(l);
    } else {
      ++armed_;
    }
    const int64_t tick = tickOf(deadline);
    if (tick < current_) {
      // Its tick has passed already: it is looked at first thing in the next Advance.
      l.slotTick_ = tick;
      append(pending_, l);
    } else {
      link(l, tick);
    }
  }

  void Disarm(WheelLink& l) {
    if (!l.Armed()) return;
    unlink(l);
    --armed_;
  }

  // Moves the wheel's time to `now` and calls `expire(link)` for each armed link whose
  // deadline lies in a tick that has wholly passed (deadline < now, at most one tick
  // late). A link is disarmed before its call, which may free it, or arm or disarm any
  // link. Visits at most `budget` links; returns false when it stopped for that, with
  // the rest left for the next call.
  template <typename F>
  bool Advance(int64_t now, std::size_t budget, F&& expire) {
    const int64_t target = tickOf(now);
    std::size_t visited = 0;
    for (;;) {
      while (pending_.Armed()) {
        if (visited == budget) return false;
        ++visited;
        WheelLink& l = *pending_.next_;
        unlink(l);
        const int64_t due = tickOf(l.due_);
        if (due < target) {
          --armed_;
          expire(l);
        } else {
          link(l, due);
        }
      }
      if (current_ >= target) return true;
      // A jump of more than a turn visits every slot once.
      const int64_t turn = static_cast<int64_t>(slots_.size());
      if (target - current_ > turn) current_ = target - turn;
      takeSlot(current_++);
    }
  }

  // Whether Advance has links left to look at without time moving.
  bool Busy() const { return pending_.Armed(); }
  std::size_t Armed() const { return armed_; }
  int64_t TickNanos() const { return tickNanos_; }

 private:
  int64_t tickOf(int64_t nanos) const { return FloorDiv(nanos, tickNanos_); }
  static void unlink(WheelLink& l) {
    l.prev_->next_ = l.next_;
    l.next_->prev_ = l.prev_;
    l.prev_ = l.next_ = &l;
  }
  static void append(WheelLink& head, WheelLink& l) {
    l.next_ = &head;
    l.prev_ = head.prev_;
    head.prev_->next_ = &l;
    head.prev_ = &l;
  }
  void link(WheelLink& l, int64_t tick) {
    l.slotTick_ = tick;
    append(slots_[static_cast<std::size_t>(tick) & mask_], l);
  }
  // Moves the whole list of slot `tick` to pending_.
  void takeSlot(int64_t tick) {
    WheelLink& head = slots_[static_cast<std::size_t>(tick) & mask_];
    if (!head.Armed()) return;
    pending_.next_ = head.next_;
    pending_.prev_ = head.prev_;
    head.next_->prev_ = &pending_;
    head.prev_->next_ = &pending_;
    head.next_ = head.prev_ = &head;
  }

  const int64_t tickNanos_;
  std::vector<WheelLink> slots_;
  const std::size_t mask_;
  WheelLink pending_;  // the links of the slot being worked through, and links armed late
  int64_t current_ = std::numeric_limits<int64_t>::min() / 2;  // the first tick not yet taken
  std::size_t armed_ = 0;
};

}  // namespace fathom
