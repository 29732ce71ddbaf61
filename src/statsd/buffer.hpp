// statsdBuffer: the payload of one datagram, elements separated by LF, bounded by a
// byte length and an element count. A refused write leaves the buffer exactly as it
// was (bytes, length, storage, count). bufferPool: the idle buffers, reused so that
// steady submission allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "statsd/byte_buffer.hpp"
#include "statsd/error.hpp"
#include "statsd/format.hpp"
#include "statsd/sync.hpp"
#include "statsd/tags.hpp"

namespace statsd {

// Storage reserved beyond maxSize, so that an element refused for size is formatted
// and dropped again without growing the storage.
inline constexpr int64_t metricOverhead = 512;

// Thread-safety: none of its own; exactly one holder at a time (the pool, the client
// under its lock, or the sender), and handing it through a queue hands over the holding.
class statsdBuffer {
 public:
  statsdBuffer(int64_t maxSize, int64_t maxElements);
  // Writes into `storage`, storageBytes(maxSize) bytes that outlive the buffer.
  statsdBuffer(int64_t maxSize, int64_t maxElements, char* storage);
  // The storage a buffer reserves for payloads of at most `maxSize` bytes.
  static std::size_t storageBytes(int64_t maxSize) noexcept {
    return static_cast<std::size_t>(std::max<int64_t>(maxSize, 0) + metricOverhead);
  }

  Error writeGauge(std::string_view ns, TagList globalTags, std::string_view name, double value, TagList tags,
                   double rate);
  Error writeCount(std::string_view ns, TagList globalTags, std::string_view name, int64_t value, TagList tags,
                   double rate);
  Error writeHistogram(std::string_view ns, TagList globalTags, std::string_view name, double value, TagList tags,
                       double rate);
  Error writeDistribution(std::string_view ns, TagList globalTags, std::string_view name, double value, TagList tags,
                          double rate);
  Error writeSet(std::string_view ns, TagList globalTags, std::string_view name, std::string_view value, TagList tags,
                 double rate);
  Error writeTiming(std::string_view ns, TagList globalTags, std::string_view name, double value, TagList tags,
                    double rate);
  Error writeEvent(const Event& event, TagList globalTags);
  Error writeServiceCheck(const ServiceCheck& serviceCheck, TagList globalTags);

  // Empties the payload; the reserved storage stays.
  void reset() noexcept;
  // Fetches the storage a full payload uses into this core's cache, for writing.
  void prefetchForWrite() const noexcept { buffer_.prefetchForWrite(static_cast<std::size_t>(maxSize_)); }
  // The payload, for the sender to write as one datagram.
  std::string_view bytes() const noexcept { return buffer_.view(); }

  int64_t maxSize() const noexcept { return maxSize_; }
  int64_t maxElements() const noexcept { return maxElements_; }
  int64_t elementCount() const noexcept { return elementCount_; }
  std::size_t capacity() const noexcept { return buffer_.capacity(); }
  const char* storage() const noexcept { return buffer_.data(); }

 private:
  template <typename Append>
  Error write(Append append);
  void writeSeparator();
  Error validateNewElement(std::size_t mark);

  ByteBuffer buffer_;
  int64_t maxSize_;
  int64_t maxElements_;
  int64_t elementCount_ = 0;
};

using BufferPtr = std::unique_ptr<statsdBuffer>;

BufferPtr newStatsdBuffer(int64_t maxSize, int64_t maxElements);

// Full policy: a returned buffer that finds the pool full is freed; an empty pool
// makes a new buffer on borrow. Neither side ever waits for the other.
// Thread-safety: every member may be called from any thread; mu_ guards the idle list.
class bufferPool {
 public:
  bufferPool(int64_t poolSize, int64_t bufferMaxSize, int64_t bufferMaxElements);
  bufferPool(const bufferPool&) = delete;
  bufferPool& operator=(const bufferPool&) = delete;

  // An empty buffer; never waits, never fails.
  BufferPtr borrowBuffer();
  // Resets the buffer and keeps it for reuse, or frees it when the pool is full.
  void returnBuffer(BufferPtr buffer);
  // returnBuffer for each of `buffers`, with one lock operation; leaves them null.
  void returnBuffers(std::span<BufferPtr> buffers);

  std::size_t idle() const;
  int64_t bufferMaxSize() const noexcept { return bufferMaxSize_; }
  int64_t bufferMaxElements() const noexcept { return bufferMaxElements_; }

 private:
  // Puts a new buffer writing into `storage` (its part of slab_) into the queue.
  void addNewBuffer(char* storage) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::size_t capacity_;
  const int64_t bufferMaxSize_;
  const int64_t bufferMaxElements_;
  // The storage of the buffers made when the pool is filled, in one block: reserved at
  // once, but a page is only brought in when a payload first reaches it. Declared
  // before the buffers, so it goes after them.
  std::unique_ptr<char[]> slab_;
  mutable Mutex mu_;
  // A ring used first in, first out. A buffer comes back from the sender task, whose
  // core has just read it (the kernel copied the payload): lent out again at once, as
  // a stack would, every line the client writes must first be taken back from that
  // core. After a round through the ring it has left that core's cache, and writing
  // it is a plain miss that the prefetchers can run ahead of.
  std::vector<BufferPtr> pool_ ABSL_GUARDED_BY(mu_);
  std::size_t head_ ABSL_GUARDED_BY(mu_) = 0;   // the oldest idle buffer
  std::size_t count_ ABSL_GUARDED_BY(mu_) = 0;  // idle buffers, from head_ on
};

}  // namespace statsd
