/*
 * Moves payload buffers from submitting threads to the transport through a bounded ring. send
 * queues a buffer or drops and counts it, while sendLoop, on its own thread, sleeps until buffers
 * wait and writes them in batches. flush and close drain the same ring on the calling thread, with
 * writeMu_ keeping the writers apart. Buffers go back to the pool once written or refused, and
 * flushMetrics collects the counters.
 */
#include "statsd/sender.hpp"

#include <algorithm>
#include <utility>

namespace statsd {
namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}

BufferPtr bufferQueue::tryPush(BufferPtr b, bool urgent) {
  MutexLock lock(mu_);
  if (count_ == ring_.size()) return b;
  // The first free slot lies count_ places after the oldest buffer, wrapping at the end: with 4
  // slots, head_ 3 and count_ 2, it is (3 + 2) % 4 = 1.
  ring_[(head_ + count_) % ring_.size()] = std::move(b);
  ++count_;
  // Skipping the notification while nobody sleeps loses nothing, because waitForBuffer checks
  // count_ under this same mutex before it sleeps.
  if (waiting_ && (urgent || count_ >= kWakeBatch)) ready_.NotifyOne();
  return nullptr;
}

bool bufferQueue::halfFull() {
  MutexLock lock(mu_);
  // Doubling the count avoids rounding the half down: with 5 slots, 2 buffers give 4 and are not
  // enough, 3 give 6 and are.
  return 2 * count_ >= ring_.size();
}

void bufferQueue::nudge() {
  MutexLock lock(mu_);
  if (waiting_ && count_ > 0) ready_.NotifyOne();
}

BufferPtr bufferQueue::takeLocked() {
  // The caller must have checked that count_ is above 0; otherwise the decrement below would wrap
  // around.
  BufferPtr b = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return b;
}

std::size_t bufferQueue::tryPopBatch(std::span<BufferPtr> out) {
  MutexLock lock(mu_);
  std::size_t n = 0;
  while (n < out.size() && count_ > 0) out[n++] = takeLocked();
  return n;
}

bool bufferQueue::waitForBuffer() {
  MutexLock lock(mu_);
  // The condition is tested again after each wake-up, since a condition variable may wake
  // spuriously or flush may have emptied the ring first.
  while (count_ == 0 && !stopped_) {
    waiting_ = true;
    ready_.Wait(mu_);
    waiting_ = false;
  }
  // Still true after a stop while buffers remain, so sendLoop drains them before it ends.
  return count_ > 0;
}

void bufferQueue::stop() {
  MutexLock lock(mu_);
  stopped_ = true;
  ready_.NotifyAll();
}

// Raising the size to at least 1 before the cast keeps a negative value from becoming a huge
// capacity and the ring's modulo from dividing by zero.
sender::sender(WriterPtr transport, int64_t queueSize, bufferPool& pool)
    : transport_(std::move(transport)),
      pool_(pool),
      queue_(static_cast<std::size_t>(std::max<int64_t>(queueSize, 1))),
      task_([this] { sendLoop(); }) {}

sender::~sender() { close(); }

void sender::send(BufferPtr buffer, bool urgent) {
  BufferPtr refused = queue_.tryPush(std::move(buffer), urgent);
  if (!refused) return;
  // Size and element count are read before the buffer is handed back to the pool below.
  uint64_t bytes = refused->bytes().size();
  droppedPayloads_.fetch_add(1, kRelaxed);
  droppedBytes_.fetch_add(bytes, kRelaxed);
  droppedPayloadsQueueFull_.fetch_add(1, kRelaxed);
  droppedBytesQueueFull_.fetch_add(bytes, kRelaxed);
  droppedElements_.fetch_add(static_cast<uint64_t>(refused->elementCount()), kRelaxed);
  pool_.returnBuffer(std::move(refused));
}

// The byte counts are always the payload's full length, not what the transport says
// it wrote; a writer error is counted and goes no further.
void sender::write(std::span<BufferPtr> buffers) {
  // The arrays below hold kSendBatch entries, so a longer span is split: 70 buffers go out as 32,
  // 32 and 6.
  while (buffers.size() > kSendBatch) {
    write(buffers.first(kSendBatch));
    buffers = buffers.subspan(kSendBatch);
  }
  std::string_view datagrams[kSendBatch];
  Error errs[kSendBatch];
  const std::size_t n = buffers.size();
  // These views point into the buffers, which therefore go back to the pool only after the last
  // use of datagrams.
  for (std::size_t i = 0; i < n; ++i) datagrams[i] = buffers[i]->bytes();
  transport_->WriteBatch(std::span(datagrams, n), std::span(errs, n));
  uint64_t sentPayloads = 0, sentBytes = 0, failedPayloads = 0, failedBytes = 0, failedElements = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (errs[i]) {
      ++failedPayloads;
      failedBytes += datagrams[i].size();
      failedElements += static_cast<uint64_t>(buffers[i]->elementCount());
    } else {
      ++sentPayloads;
      sentBytes += datagrams[i].size();
    }
  }
  if (failedPayloads > 0) {
    droppedPayloads_.fetch_add(failedPayloads, kRelaxed);
    droppedBytes_.fetch_add(failedBytes, kRelaxed);
    droppedPayloadsWriter_.fetch_add(failedPayloads, kRelaxed);
    droppedBytesWriter_.fetch_add(failedBytes, kRelaxed);
    droppedElements_.fetch_add(failedElements, kRelaxed);
  }
  if (sentPayloads > 0) {
    sentPayloads_.fetch_add(sentPayloads, kRelaxed);
    sentBytes_.fetch_add(sentBytes, kRelaxed);
  }
  pool_.returnBuffers(buffers);
}

void sender::sendLoop() {
  BufferPtr batch[kSendBatch];
  while (queue_.waitForBuffer()) {
    // Taken only after the wait, so flush can write while this thread sleeps.
    MutexLock lock(writeMu_);
    // flush may have taken them meanwhile
    if (std::size_t n = queue_.tryPopBatch(batch); n > 0) write(std::span(batch, n));
  }
}

void sender::writeQueued() {
  BufferPtr batch[kSendBatch];
  while (std::size_t n = queue_.tryPopBatch(batch)) write(std::span(batch, n));
}

void sender::flush() {
  if (closed_.load(std::memory_order_acquire)) return;
  MutexLock lock(writeMu_);
  writeQueued();
}

SenderMetrics sender::flushMetrics() {
  SenderMetrics m;
  // Each counter is swapped on its own, so a write or drop running at the same time may be split
  // between two collections.
  m.TotalSentBytes = sentBytes_.exchange(0, kRelaxed);
  m.TotalSentPayloads = sentPayloads_.exchange(0, kRelaxed);
  m.TotalDroppedPayloads = droppedPayloads_.exchange(0, kRelaxed);
  m.TotalDroppedBytes = droppedBytes_.exchange(0, kRelaxed);
  m.TotalDroppedPayloadsQueueFull = droppedPayloadsQueueFull_.exchange(0, kRelaxed);
  m.TotalDroppedBytesQueueFull = droppedBytesQueueFull_.exchange(0, kRelaxed);
  m.TotalDroppedPayloadsWriter = droppedPayloadsWriter_.exchange(0, kRelaxed);
  m.TotalDroppedBytesWriter = droppedBytesWriter_.exchange(0, kRelaxed);
  return m;
}

// The task is stopped before the transport is closed, and what is left in the queue
// is written in between: closing the transport under a running write would lose the
// payload the task had just taken.
Error sender::close() {
  // The exchange lets a single caller do the shutdown, which also makes the destructor harmless
  // after an explicit close.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  queue_.stop();
  if (task_.joinable()) task_.join();
  {
    // The thread has ended, but a flush that passed its closed_ check earlier may still be
    // writing.
    MutexLock lock(writeMu_);
    writeQueued();
  }
  return transport_->Close();
}

}  // namespace statsd
