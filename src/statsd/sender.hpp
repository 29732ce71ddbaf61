// sender: takes finished payload buffers from the client and writes each as one
// datagram on its own task, so submission never waits for the network. Its queue is
// bounded; full policy: the payload is dropped, counted and its buffer returned to
// the pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "statsd/buffer.hpp"
#include "statsd/sync.hpp"
#include "statsd/writer.hpp"

namespace statsd {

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
// back (the sender counts the drop). popOrStop waits for a buffer or the stop request.
// Thread-safety: every member may be called from any thread; mu_ guards everything.
class bufferQueue {
 public:
  explicit bufferQueue(std::size_t capacity) : ring_(capacity) {}

  // Returns the buffer back when there is no room.
  BufferPtr tryPush(BufferPtr b);
  BufferPtr tryPop();
  // For the sender task: a queued buffer wins over the stop request; null once
  // stopped and empty. The task is busy with the buffer until it calls finished().
  BufferPtr popOrStop();
  void finished();
  // Returns once the sender task is not in the middle of a buffer.
  void waitIdle();
  void stop();

 private:
  BufferPtr takeLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Mutex mu_;
  CondVar ready_;  // a buffer was queued or the stop was requested
  CondVar idle_;   // the sender task finished a buffer
  bool busy_ ABSL_GUARDED_BY(mu_) = false;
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

  // Never waits.
  void send(BufferPtr buffer);
  // Writes, on the calling task, every buffer queued at this moment, and waits for the
  // one the sender task may be writing, so that all handed over before is written.
  // Does nothing once closed: what is handed over after close stays queued (then
  // dropped when full).
  void flush();
  SenderMetrics flushMetrics();
  // Stops the sender task, writes what is still queued, then closes the transport and
  // returns its close result. Later calls return no error.
  Error close();

  statsdWriter& transport() noexcept { return *transport_; }

 private:
  void sendLoop();
  void write(BufferPtr buffer);
  void writeQueued();

  const WriterPtr transport_;
  bufferPool& pool_;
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

  std::jthread task_;  // last: starts after every field above is ready
};
using SenderPtr = std::unique_ptr<sender>;

}  // namespace statsd
