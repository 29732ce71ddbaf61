/*
 * Packs statsd messages, one per line, into buffers bounded by bytes and by element count, and
 * recycles those buffers through a pool. Every write method hands a formatter to one shared
 * template, which appends the element and then either commits it or rolls it back and returns
 * bufferFullError. The pool is a mutex-guarded ring whose initial buffers share one slab;
 * borrowing from an empty ring allocates a separate buffer, and a return to a full ring frees the
 * buffer.
 */
#include "statsd/buffer.hpp"

#include <algorithm>
#include <utility>

namespace statsd {

statsdBuffer::statsdBuffer(int64_t maxSize, int64_t maxElements)
    : buffer_(storageBytes(maxSize)), maxSize_(maxSize), maxElements_(maxElements) {}

// `storage` must hold at least storageBytes(maxSize) bytes and outlive this buffer: the pool
// passes slices of its slab here.
statsdBuffer::statsdBuffer(int64_t maxSize, int64_t maxElements, char* storage)
    : buffer_(storage, storageBytes(maxSize)), maxSize_(maxSize), maxElements_(maxElements) {}

BufferPtr newStatsdBuffer(int64_t maxSize, int64_t maxElements) {
  return std::make_unique<statsdBuffer>(maxSize, maxElements);
}

// The element is always formatted in full before its size is known; nothing is
// measured in advance. The count test comes first, so a full buffer formats nothing.
template <typename Append>
Error statsdBuffer::write(Append append) {
  if (elementCount_ >= maxElements_) return bufferFullError();
  // Marked before the separator goes in, so a rollback drops the newline together with the
  // element.
  std::size_t mark = buffer_.Begin();
  writeSeparator();
  append(buffer_);
  return validateNewElement(mark);
}

void statsdBuffer::writeSeparator() {
  if (elementCount_ != 0) buffer_.push_back('\n');
}

Error statsdBuffer::validateNewElement(std::size_t mark) {
  // The separator counts towards the limit, which is inclusive: with maxSize 10, elements of 4 and
  // 5 bytes fit (4 + 1 + 5). An element longer than maxSize is refused even by an empty buffer.
  if (static_cast<int64_t>(buffer_.size()) > maxSize_) {
    buffer_.Rollback(mark);
    return bufferFullError();
  }
  buffer_.Keep();
  ++elementCount_;
  return {};
}

// Both must be cleared together: a count left above zero would make the next payload start with a
// newline.
void statsdBuffer::reset() noexcept {
  buffer_.clear();
  elementCount_ = 0;
}

Error statsdBuffer::writeGauge(std::string_view ns, TagList globalTags, std::string_view name, double value,
                               TagList tags, double rate) {
  return write([&](ByteBuffer& b) { appendGauge(b, ns, globalTags, name, value, tags, rate); });
}

Error statsdBuffer::writeCount(std::string_view ns, TagList globalTags, std::string_view name, int64_t value,
                               TagList tags, double rate) {
  return write([&](ByteBuffer& b) { appendCount(b, ns, globalTags, name, value, tags, rate); });
}

Error statsdBuffer::writeHistogram(std::string_view ns, TagList globalTags, std::string_view name, double value,
                                   TagList tags, double rate) {
  return write([&](ByteBuffer& b) { appendHistogram(b, ns, globalTags, name, value, tags, rate); });
}

Error statsdBuffer::writeDistribution(std::string_view ns, TagList globalTags, std::string_view name, double value,
                                      TagList tags, double rate) {
  return write([&](ByteBuffer& b) { appendDistribution(b, ns, globalTags, name, value, tags, rate); });
}

Error statsdBuffer::writeSet(std::string_view ns, TagList globalTags, std::string_view name, std::string_view value,
                             TagList tags, double rate) {
  return write([&](ByteBuffer& b) { appendSet(b, ns, globalTags, name, value, tags, rate); });
}

Error statsdBuffer::writeTiming(std::string_view ns, TagList globalTags, std::string_view name, double value,
                                TagList tags, double rate) {
  return write([&](ByteBuffer& b) { appendTiming(b, ns, globalTags, name, value, tags, rate); });
}

Error statsdBuffer::writeEvent(const Event& event, TagList globalTags) {
  return write([&](ByteBuffer& b) { appendEvent(b, event, globalTags); });
}

Error statsdBuffer::writeServiceCheck(const ServiceCheck& serviceCheck, TagList globalTags) {
  return write([&](ByteBuffer& b) { appendServiceCheck(b, serviceCheck, globalTags); });
}

// A negative poolSize counts as 0: there is no slab, and every borrow allocates. The slab's size
// uses capacity_, so the class must declare capacity_ before slab_.
bufferPool::bufferPool(int64_t poolSize, int64_t bufferMaxSize, int64_t bufferMaxElements)
    : capacity_(static_cast<std::size_t>(std::max<int64_t>(poolSize, 0))),
      bufferMaxSize_(bufferMaxSize),
      bufferMaxElements_(bufferMaxElements),
      slab_(capacity_ > 0 ? new char[capacity_ * statsdBuffer::storageBytes(bufferMaxSize)] : nullptr) {
  MutexLock lock(mu_);
  pool_.resize(capacity_);
  const std::size_t bytes = statsdBuffer::storageBytes(bufferMaxSize_);
  for (std::size_t i = 0; i < capacity_; ++i) addNewBuffer(slab_.get() + i * bytes);
}

// Needs mu_ held and a free slot. The tail wraps: with capacity 4, head 3 and count 2, the buffer
// lands in slot (3 + 2) % 4 = 1.
void bufferPool::addNewBuffer(char* storage) {
  pool_[(head_ + count_) % capacity_] = std::make_unique<statsdBuffer>(bufferMaxSize_, bufferMaxElements_, storage);
  ++count_;
}

BufferPtr bufferPool::borrowBuffer() {
  {
    MutexLock lock(mu_);
    if (count_ > 0) {
      BufferPtr b = std::move(pool_[head_]);
      head_ = (head_ + 1) % capacity_;
      --count_;
      return b;
    }
  }
  // Allocated outside the lock; returnBuffer may later keep this buffer in the ring like any
  // other.
  return newStatsdBuffer(bufferMaxSize_, bufferMaxElements_);
}

void bufferPool::returnBuffer(BufferPtr buffer) {
  if (!buffer) return;
  // Emptied before locking, to keep the critical section short.
  buffer->reset();
  MutexLock lock(mu_);
  // With capacity 0 this test also keeps the modulo below from dividing by zero.
  if (count_ < capacity_) {
    pool_[(head_ + count_) % capacity_] = std::move(buffer);
    ++count_;
  }
  // Otherwise the buffer is freed when `buffer` goes out of scope, after the unlock.
}

// Takes the lock once for the whole batch, skips null entries and leaves every entry null.
void bufferPool::returnBuffers(std::span<BufferPtr> buffers) {
  for (BufferPtr& b : buffers) {
    if (b) b->reset();
  }
  {
    MutexLock lock(mu_);
    for (BufferPtr& b : buffers) {
      if (!b || count_ == capacity_) continue;
      pool_[(head_ + count_) % capacity_] = std::move(b);
      ++count_;
    }
  }
  // The ones the pool had no room for are freed after the unlock.
  for (BufferPtr& b : buffers) b.reset();
}

std::size_t bufferPool::idle() const {
  MutexLock lock(mu_);
  return count_;
}

}  // namespace statsd
