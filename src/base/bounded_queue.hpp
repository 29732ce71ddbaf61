// BoundedQueue: a fixed-capacity FIFO shared by producer and consumer threads.
// Full policy: Push waits for room (and counts that it had to wait); TryPush refuses
// (and counts the refusal). Close wakes every waiter: pushes fail from then on, pops
// drain what is left and then report Closed. Pop waits for an item, a deadline and a
// stop request at once, so a consumer with several things to wait for needs one wait.
// Thread-safe: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/clock.hpp"

namespace fathom {

template <typename T>
class BoundedQueue {
 public:
  enum class PopStatus { Item, Timeout, Stopped, Closed };
  struct PopResult {
    PopStatus status;
    std::optional<T> value;  // set when status is Item
  };

  explicit BoundedQueue(std::size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while the queue is full. Returns false (value dropped) once the queue is closed.
  bool Push(T value) {
    std::unique_lock lock(mu_);
    if (count_ == ring_.size() && !closed_) {
      ++blockedPushes_;
      ++waitingPushers_;
      notFull_.wait(lock, [&] { return count_ < ring_.size() || closed_; });
      --waitingPushers_;
    }
    if (closed_) return false;
    putLocked(std::move(value));
    return true;
  }

  // Never waits: returns false when full or closed.
  bool TryPush(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || count_ == ring_.size()) {
      ++refusedPushes_;
      return false;
    }
    putLocked(std::move(value));
    return true;
  }

  // Waits until an item is there, the clock's monotonic time reaches `monoDeadline`,
  // `stop` is requested or the queue is closed and empty, whichever comes first.
  // An item already queued wins over the other three.
  PopResult Pop(std::stop_token stop = {}, const Clock& clock = SystemClock(),
                int64_t monoDeadline = std::numeric_limits<int64_t>::max()) {
    std::stop_callback wake(stop, [this] {
      std::lock_guard lock(mu_);
      notEmpty_.notify_all();
    });
    std::unique_lock lock(mu_);
    for (;;) {
      if (count_ > 0) return PopResult{PopStatus::Item, takeLocked()};
      if (closed_) return PopResult{PopStatus::Closed, std::nullopt};
      if (stop.stop_requested()) return PopResult{PopStatus::Stopped, std::nullopt};
      if (monoDeadline != std::numeric_limits<int64_t>::max()) {
        if (clock.MonoNanos() >= monoDeadline) return PopResult{PopStatus::Timeout, std::nullopt};
        clock.WaitUntil(lock, notEmpty_, monoDeadline);
      } else {
        notEmpty_.wait(lock);
      }
    }
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (count_ == 0) return std::nullopt;
    return takeLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  std::size_t Capacity() const { return ring_.size(); }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  // Pushers waiting for room right now.
  std::size_t WaitingPushers() const {
    std::lock_guard lock(mu_);
    return waitingPushers_;
  }
  // Pushes that found the queue full and had to wait.
  uint64_t BlockedPushes() const {
    std::lock_guard lock(mu_);
    return blockedPushes_;
  }
  // TryPush calls refused because the queue was full or closed.
  uint64_t RefusedPushes() const {
    std::lock_guard lock(mu_);
    return refusedPushes_;
  }

 private:
  // Both run with mu_ held.
  void putLocked(T value) {
    ring_[(head_ + count_) % ring_.size()] = std::move(value);
    ++count_;
    notEmpty_.notify_one();
  }

  T takeLocked() {
    T value = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    notFull_.notify_one();
    return value;
  }

  // mu_ guards every field below it; std::mutex carries no clang annotations.
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::vector<T> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t waitingPushers_ = 0;
  uint64_t blockedPushes_ = 0;
  uint64_t refusedPushes_ = 0;
  bool closed_ = false;
};

}  // namespace fathom
