// RwLock: a four-byte reader/writer lock, small enough to sit in every flow record
// (a million of them), with clang thread-safety annotations. Writers and readers
// spin briefly, then sleep on the lock word (futex through std::atomic::wait).
// Not fair: a steady stream of readers can hold off a writer; our readers are rare
// (end-of-run summary), our writers are the packet path, the reporter and timers.
#pragma once

#include <atomic>
#include <cstdint>

#include <absl/base/thread_annotations.h>

namespace fathom {

class ABSL_LOCKABLE RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    uint32_t expected = 0;
    while (!state_.compare_exchange_weak(expected, kWriter, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      if (expected != 0) wait(expected);
      expected = 0;
    }
  }

  bool TryLock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) {
    uint32_t expected = 0;
    return state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void Unlock() ABSL_UNLOCK_FUNCTION() {
    state_.store(0, std::memory_order_release);
    state_.notify_all();
  }

  void RLock() ABSL_SHARED_LOCK_FUNCTION() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (s & kWriter) {
        wait(s);
        s = state_.load(std::memory_order_relaxed);
        continue;
      }
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
    }
  }

  void RUnlock() ABSL_UNLOCK_FUNCTION() {
    if (state_.fetch_sub(1, std::memory_order_release) == 1) state_.notify_all();
  }

 private:
  static constexpr uint32_t kWriter = 1u << 31;
  static constexpr int kSpins = 64;

  // Returns once the lock word is no longer `seen` (or spuriously).
  void wait(uint32_t seen) {
    for (int i = 0; i < kSpins; ++i) {
      if (state_.load(std::memory_order_relaxed) != seen) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    state_.wait(seen, std::memory_order_relaxed);
  }

  std::atomic<uint32_t> state_{0};
};

// Scoped holders, annotated so clang checks what they guard.
class ABSL_SCOPED_LOCKABLE WriteLock {
 public:
  explicit WriteLock(RwLock& mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_.Lock(); }
  ~WriteLock() ABSL_UNLOCK_FUNCTION() { mu_.Unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  RwLock& mu_;
};

class ABSL_SCOPED_LOCKABLE ReadLock {
 public:
  explicit ReadLock(RwLock& mu) ABSL_SHARED_LOCK_FUNCTION(mu) : mu_(mu) { mu_.RLock(); }
  ~ReadLock() ABSL_UNLOCK_FUNCTION() { mu_.RUnlock(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  RwLock& mu_;
};

}  // namespace fathom
