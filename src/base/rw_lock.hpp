// RwLock: a four-byte reader/writer lock, small enough to sit in every flow record
// (a million of them), with clang thread-safety annotations. Writers are preferred: once
// a writer waits, new readers wait behind it, so a reader that comes back at once (the
// capture thread, packet after packet) cannot starve the reporter's walk. A thread must
// therefore never take a read hold it already has. Waiters spin briefly, then sleep on
// the lock word (futex through std::atomic::wait).
#pragma once

#include <atomic>
#include <cstdint>

#include <absl/base/thread_annotations.h>

namespace fathom {

// Lock order. A lock may carry a rank; a thread must take ranked locks in rising rank
// order (the flow table before a flow record). Builds with FATHOM_CHECK_LOCK_ORDER
// (debug and sanitizer builds) check every acquisition and abort on a violation;
// other builds keep no rank at all.
enum class LockRank : uint8_t { Unranked = 0, FlowTable = 1, FlowRecord = 2 };

#ifdef FATHOM_CHECK_LOCK_ORDER
namespace lockorder {
// Called before a thread waits for a lock of `rank` (checks the order), after it took
// one without waiting (TryLock), and after it lets one go.
void Acquiring(LockRank rank);
void Taken(LockRank rank);
void Released(LockRank rank);
}  // namespace lockorder
#endif

class ABSL_LOCKABLE RwLock {
 public:
  RwLock() = default;
#ifdef FATHOM_CHECK_LOCK_ORDER
  explicit RwLock(LockRank rank) : rank_(rank) {}
#else
  explicit RwLock(LockRank) {}
#endif
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    acquiring();
    uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if ((s & ~kWriterWaiting) == 0) {
        // Free (perhaps with writers waiting, this one among them): take it. Clearing the
        // waiting mark is fine: other waiting writers set it again when they wake.
        if (state_.compare_exchange_weak(s, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
        continue;
      }
      if (!(s & kWriterWaiting)) {
        if (!state_.compare_exchange_weak(s, s | kWriterWaiting, std::memory_order_relaxed)) continue;
        s |= kWriterWaiting;
      }
      wait(s);
      s = state_.load(std::memory_order_relaxed);
    }
  }

  bool TryLock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) {
    uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & ~kWriterWaiting) != 0 ||
        !state_.compare_exchange_strong(s, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
      return false;
    }
    // A try never waits, so it cannot close a cycle of waiters: held, not checked.
    taken();
    return true;
  }

  void Unlock() ABSL_UNLOCK_FUNCTION() {
    state_.store(0, std::memory_order_release);
    state_.notify_all();
    released();
  }

  void RLock() ABSL_SHARED_LOCK_FUNCTION() {
    acquiring();
    uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (s & (kWriter | kWriterWaiting)) {
        wait(s);
        s = state_.load(std::memory_order_relaxed);
        continue;
      }
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    }
  }

  // Tells the analysis that the caller holds a read (or write) hold it took elsewhere.
  void AssertReaderHeld() const ABSL_ASSERT_SHARED_LOCK() {}

  // Whether a writer waits for the readers to leave. A reader that keeps its hold
  // across many short operations looks at this between them and steps aside.
  bool WriterWaiting() const { return state_.load(std::memory_order_relaxed) & kWriterWaiting; }

  void RUnlock() ABSL_UNLOCK_FUNCTION() {
    uint32_t before = state_.fetch_sub(1, std::memory_order_release);
    // The last reader out wakes a waiting writer.
    if ((before & kReaders) == 1 && (before & kWriterWaiting)) state_.notify_all();
    released();
  }

 private:
  static constexpr uint32_t kWriter = 1u << 31;
  static constexpr uint32_t kWriterWaiting = 1u << 30;
  static constexpr uint32_t kReaders = kWriterWaiting - 1;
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

#ifdef FATHOM_CHECK_LOCK_ORDER
  void acquiring() const { lockorder::Acquiring(rank_); }
  void taken() const { lockorder::Taken(rank_); }
  void released() const { lockorder::Released(rank_); }
  LockRank rank_ = LockRank::Unranked;
#else
  void acquiring() const {}
  void taken() const {}
  void released() const {}
#endif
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
