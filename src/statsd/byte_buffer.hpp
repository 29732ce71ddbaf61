// ByteBuffer: growable byte storage with an explicit capacity, for payloads that are
// rendered in place. Unlike std::string it hands out raw room at its end (numbers are
// formatted straight into it without zero-filling first) and it can undo an append
// completely, storage included: between Begin and Rollback a growth keeps the original
// block, and Rollback puts it back, so a refused oversized element leaves the buffer
// exactly as it was.
// Thread-safety: none; one holder at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace statsd {

// Storage a ByteBuffer allocated is freed with it; storage it was handed is not.
struct StorageDeleter {
  bool owned = true;
  void operator()(char* p) const noexcept {
    if (owned) delete[] p;
  }
};

class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::size_t capacity)
      : data_(capacity > 0 ? new char[capacity] : nullptr, StorageDeleter{true}), capacity_(capacity) {}
  // Writes into `capacity` bytes at `storage`, which someone else owns and keeps for as
  // long as this buffer is written or read. A growth moves to storage of its own.
  ByteBuffer(char* storage, std::size_t capacity) : data_(storage, StorageDeleter{false}), capacity_(capacity) {}
  ByteBuffer(ByteBuffer&&) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&&) noexcept = default;

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t room() const noexcept { return capacity_ - size_; }
  const char* data() const noexcept { return data_.get(); }
  std::string_view view() const noexcept { return {data_.get(), size_}; }

  void append(std::string_view s) {
    if (s.empty()) return;
    std::memcpy(prepare(s.size()), s.data(), s.size());
    size_ += s.size();
  }
  void push_back(char c) {
    *prepare(1) = c;
    ++size_;
  }
  // At least `n` writable bytes at the end; Commit how many were written.
  char* prepare(std::size_t n) {
    if (room() < n) grow(n);
    return data_.get() + size_;
  }
  void commit(std::size_t n) noexcept { size_ += n; }

  void clear() noexcept { size_ = 0; }

  // Asks for the first `n` bytes of the storage (at most a page) in this core's cache,
  // owned for writing, without waiting for them. It must be a prefetch for writing: a
  // line fetched for reading is shared, and the first store to it still waits for the
  // other copies to be invalidated. Compilers emit PREFETCHW for __builtin_prefetch
  // only when told the CPU has it, hence the instruction itself (x86-64 processors
  // without it execute it as a NOP).
  void prefetchForWrite(std::size_t n) const noexcept {
    constexpr std::size_t kLine = 64;
    constexpr std::size_t kMaxPrefetch = 4096;
    n = std::min({n, capacity_, kMaxPrefetch});
    for (std::size_t at = 0; at < n; at += kLine) {
#if defined(__x86_64__)
      asm volatile("prefetchw %0" : : "m"(data_[at]));
#else
      __builtin_prefetch(data_.get() + at, 1, 3);
#endif
    }
  }

  // Transaction over one element: Begin, append, then Keep or Rollback.
  std::size_t Begin() noexcept { return size_; }
  void Keep() noexcept { original_.reset(); }
  void Rollback(std::size_t mark) noexcept {
    if (original_) {
      data_ = std::move(original_);
      capacity_ = originalCapacity_;
    }
    size_ = mark;
  }

 private:
  void grow(std::size_t n) {
    std::size_t want = size_ + n;
    std::size_t next = capacity_ * 2 > want ? capacity_ * 2 : want;
    Block block(new char[next], StorageDeleter{true});
    if (size_ > 0) std::memcpy(block.get(), data_.get(), size_);
    if (!original_) {
      original_ = std::move(data_);
      originalCapacity_ = capacity_;
    }
    data_ = std::move(block);
    capacity_ = next;
  }

  using Block = std::unique_ptr<char[], StorageDeleter>;

  Block data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  // The block from before the first growth since the last Keep/Rollback.
  Block original_;
  std::size_t originalCapacity_ = 0;
};

}  // namespace statsd
