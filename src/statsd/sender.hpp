// sender: takes finished payload buffers from the client and writes each as one
// datagram on its own task, so submission never waits for the network. Its queue is
// bounded; full policy: the payload is dropped, counted and its buffer returned to
// the pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "statsd/buffer.hpp"
#include "statsd/sync.hpp"
#include "statsd/writer.hpp"

namespace statsd {

// Buffers that may wait, unannounced, for the sender task; far below any queue size
// in use, and the flush task nudges the task every period anyway.
inline constexpr std::size_t kWakeBatch = 32;
// Buffers the sender task (or flush) takes off the queue and writes at once: one
// queue lock, one transport call (one system call for UDP), one pool lock and one
// update of each counter per batch instead of per payload. As many as a wake-up
// announces.
inline constexpr std::size_t kSendBatch = kWakeBatch;

// What happened since the counters were last collected.
struct SenderMetrics {
  uint64_t TotalSentBytes = 0;
  uint64_t TotalSentPayloads = 0;
  uint64_t TotalDroppedPayloads = 0;
  uint64_t TotalDroppedBytes = 0;
  uint64_t TotalDroppedPayloadsQueueFull = 0;
  uint64_t TotalDroppedBytesQueueFull = 0;
  uint64_t TotalDroppedPayloadsWriter = 0;
  uint64_t TotalDroppedBytesWriter = 0;

  friend bool operator==(const SenderMetrics&, const SenderMetrics&) = default;
};

// Fixed-capacity FIFO of buffers. Full policy: tryPush refuses and hands the buffer
// back (the sender counts the drop). waitForBuffer waits for a buffer or the stop request.
// Thread-safety: every member may be called from any thread; mu_ guards everything.
class bufferQueue {
 public:
  explicit bufferQueue(std::size_t capacity) : ring_(capacity) {}

  // Returns the buffer back when there is no room. The sender task is woken at once
  // when `urgent`, otherwise only once kWakeBatch buffers wait (see sender::send).
  BufferPtr tryPush(BufferPtr b, bool urgent);
  // Wakes the sender task if buffers wait.
  void nudge();
  // Whether at least half of the room is taken.
  bool halfFull();
  // Takes up to out.size() buffers, oldest first, without waiting; returns how many.
  std::size_t tryPopBatch(std::span<BufferPtr> out);
  // For the sender task: waits until a buffer is queued (true) or the stop was
  // requested and nothing is left (false).
  bool waitForBuffer();
  void stop();

 private:
  BufferPtr takeLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Mutex mu_;
  CondVar ready_;  // a buffer was queued or the stop was requested
  bool waiting_ ABSL_GUARDED_BY(mu_) = false;  // the sender task sleeps on ready_
  std::vector<BufferPtr> ring_ ABSL_GUARDED_BY(mu_);
  std::size_t head_ ABSL_GUARDED_BY(mu_) = 0;
  std::size_t count_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
};

// Owns its transport and its sender task; shares the pool with the client.
// Thread-safety: send, flush and flushMetrics from any thread; close once (the client
// sees to it). Counters are atomics: added to by every task that writes or drops,
// exchanged with zero by the collector.
class sender {
 public:
  // newSender: starts the sender task. A queue size below 1 is taken as 1.
  sender(WriterPtr transport, int64_t queueSize, bufferPool& pool);
  ~sender();
  sender(const sender&) = delete;
  sender& operator=(const sender&) = delete;

  // Never waits. A buffer handed over because it filled up (`urgent` false) does not
  // wake the sender task until kWakeBatch of them wait or the next flush nudges it:
  // waking a sleeping thread per payload costs the submitter a system call, which at
  // full speed is more than the rest of the hand-over. Flushes pass `urgent`.
  void send(BufferPtr buffer, bool urgent = true);
  // Wakes the sender task for buffers that wait (the flush task calls it each tick).
  void nudge() { queue_.nudge(); }
  // Writes, on the calling task, every buffer queued at this moment, and waits for the
  // one the sender task may be writing, so that all handed over before is written.
  // Does nothing once closed: what is handed over after close stays queued (then
  // dropped when full).
  void flush();
  // Whether the queue is at least half full: buffers arrive faster than they are written.
  bool backlogged() { return queue_.halfFull(); }
  SenderMetrics flushMetrics();
  // Elements (metric lines, events, checks) of the payloads dropped since the start:
  // never reset, unlike the counts flushMetrics collects.
  uint64_t droppedElements() const noexcept { return droppedElements_.load(std::memory_order_relaxed); }
  // Stops the sender task, writes what is still queued, then closes the transport and
  // returns its close result. Later calls return no error.
  Error close();

  statsdWriter& transport() noexcept { return *transport_; }

 private:
  void sendLoop();
  // Writes each buffer as one datagram, accounts for them and returns them to the pool.
  void write(std::span<BufferPtr> buffers) ABSL_EXCLUSIVE_LOCKS_REQUIRED(writeMu_);
  void writeQueued() ABSL_EXCLUSIVE_LOCKS_REQUIRED(writeMu_);

  const WriterPtr transport_;
  bufferPool& pool_;
  // Held from taking a buffer to the end of its write, by the sender task and by flush,
  // so payloads go out in the order they were queued and flush can tell that nothing
  // handed over before it is still being written.
  Mutex writeMu_;
  bufferQueue queue_;
  std::atomic<bool> closed_{false};

  std::atomic<uint64_t> sentBytes_{0};
  std::atomic<uint64_t> sentPayloads_{0};
  std::atomic<uint64_t> droppedPayloads_{0};
  std::atomic<uint64_t> droppedBytes_{0};
  std::atomic<uint64_t> droppedPayloadsQueueFull_{0};
  std::atomic<uint64_t> droppedBytesQueueFull_{0};
  std::atomic<uint64_t> droppedPayloadsWriter_{0};
  std::atomic<uint64_t> droppedBytesWriter_{0};
  std::atomic<uint64_t> droppedElements_{0};

  std::jthread task_;  // last: starts after every field above is ready
};
using SenderPtr = std::unique_ptr<sender>;

}  // namespace statsd
