// FrameRing: the hand-over of frames from a capture file's reader to one of its
// instance's workers. One producer (the reader's task), one consumer (the worker's
// task); no lock. Frames are copied in as records (a header and the frame's bytes,
// 8-byte aligned, never split at the ring's end), or, when their bytes stay where they
// are until the consumer is done (a mapped capture file), passed by address (a header
// and the address), and made visible a batch at a time;
// each record carries the reader's clock when it was read, and clock records carry it
// alone, so every worker's clock follows the reader's whatever share of the frames it
// gets. When the ring is full the reader waits for room (a capture file can wait);
// when it is empty the worker waits for frames. Both wait on a futex of the ring's own,
// beside a flag that says whether the other side sleeps: publishing costs a system call
// only when it does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "capture/capture_source.hpp"

namespace fathom::capture {

class FrameRing {
 public:
  // The ring's room: a few thousand frames of any snap length (libpcap's largest
  // is 256 KiB), little enough to stay in the caches the reader and worker share.
  static constexpr std::size_t kDefaultBytes = std::size_t{4} << 20;

  explicit FrameRing(std::size_t bytes = kDefaultBytes);
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  // ---- producer
  // Copies a frame in, with the reader's clock once it was read (0: not started).
  // Waits for room; returns false (nothing copied) once the consumer has gone.
  bool PushFrame(std::span<const uint8_t> frame, const CaptureInfo& info, int64_t clock);
  // The same for a frame whose bytes stay valid and unchanged until the consumer has
  // gone (Abandon) or the ring is destroyed: only their address is copied in.
  bool PushFrameInPlace(std::span<const uint8_t> frame, const CaptureInfo& info, int64_t clock);
  // A record of the reader's clock alone.
  bool PushClock(int64_t clock);
  // Makes what was pushed visible to the consumer. A waiting consumer is woken when
  // `wake`, or once an eighth of the ring waits for it: a wake-up costs microseconds, so
  // a worker faster than the reader is woken a batch of thousands of frames at a time.
  void Publish(bool wake = false);
  // Called before the producer waits for room (and at Close): a reader feeding several
  // rings wakes every consumer there, so that none sleeps on records another waits for.
  void SetBeforeWait(void (*f)(void*), void* context) {
    beforeWait_ = f;
    beforeWaitContext_ = context;
  }
  // No more records: the consumer reads what is left, then its Read returns false.
  void Close();

  // ---- consumer
  struct Record {
    bool clockOnly = false;
    int64_t clock = 0;
    CaptureInfo info;
    std::span<const uint8_t> frame;
  };
  // Hands every published record to `f` (a batch), then gives their room back. Returns
  // false when nothing is published: `Closed()` then tells whether anything will come.
  template <typename F>
  bool ReadBatch(F&& f);
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // Waits until something is published or the ring is closed (or Abandon is called).
  void WaitForRecords();
  // The consumer goes away (a stop): the producer no longer waits for room.
  void Abandon();

 private:
  struct Header {
    uint32_t kind;  // kFrame, kInPlace, kClock or kWrap
    uint32_t captureLength;
    uint32_t length;
    uint32_t reserved;
    int64_t timestamp;
    int64_t clock;
  };
  static constexpr uint32_t kFrame = 1, kClock = 2, kWrap = 3, kInPlace = 4;
  // A record in place: the header, then the frame's address.
  static constexpr std::size_t kInPlaceBytes = sizeof(Header) + sizeof(const uint8_t*);
  static constexpr std::size_t kAlign = 8;
  // Publishing wakes a waiting consumer once this share of the ring (1/8) is new to it.
  static constexpr std::size_t kLazyWakeFraction = 8;
  static constexpr std::size_t alignUp(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

  // A counter one side bumps whenever it publishes, and the other waits on.
  struct Signal {
    std::atomic<uint32_t> seq{0};
    std::atomic<uint32_t> waiting{0};
    // The waiter: sleeps while `seq` still reads `seen`, unless `ready()` holds once it
    // has said that it waits.
    template <typename Ready>
    void WaitUnless(uint32_t seen, Ready&& ready);
    // The other side, after publishing.
    void Bump();
  };

  // Room for `bytes` contiguous bytes at the write position; waits. False once abandoned.
  bool reserve(std::size_t bytes);
  // Room for a record of `need` bytes (8-aligned) at the write position, past the end
  // of the ring if too little is left before it. False once abandoned.
  bool reserveRecord(std::size_t need);
  void put(const Header& h, std::span<const uint8_t> frame);

  // Read by both sides, written by neither after construction: a cache line of their
  // own, which both keep. (Beside the producer's fields, every record the producer
  // wrote took the line from the consumer, which reads these per record: more than a
  // quarter of the reader's time with four workers.)
  const std::size_t size_;  // a power of two
  std::unique_ptr<uint8_t[]> bytes_;
  // Producer side.
  alignas(64) void (*beforeWait_)(void*) = nullptr;
  void* beforeWaitContext_ = nullptr;
  uint64_t head_ = 0;       // the next record's position (monotonic)
  uint64_t readSeen_ = 0;   // the consumer's position when last looked at
  uint64_t woken_ = 0;      // the position published when the consumer was last woken
  // Shared: positions, and counters the two sides wait on.
  alignas(64) std::atomic<uint64_t> published_{0};
  Signal produced_;
  std::atomic<bool> closed_{false};
  alignas(64) std::atomic<uint64_t> consumed_{0};
  Signal consumedSignal_;
  std::atomic<bool> abandoned_{false};
  // Consumer side.
  alignas(64) uint64_t tail_ = 0;
};

template <typename F>
bool FrameRing::ReadBatch(F&& f) {
  const uint64_t end = published_.load(std::memory_order_acquire);
  if (end == tail_) return false;
  // Room goes back to the reader every so many records, so that a reader waiting on a
  // full ring goes on while the rest of the batch is measured.
  constexpr uint32_t kRecordsPerRelease = 256;
  uint32_t sinceRelease = 0;
  while (tail_ != end) {
    if (++sinceRelease == kRecordsPerRelease) {
      sinceRelease = 0;
      consumed_.store(tail_, std::memory_order_release);
      consumedSignal_.Bump();
    }
    const std::size_t at = static_cast<std::size_t>(tail_ & (size_ - 1));
    // Too little room before the end for a header: the next record is at the start.
    if (size_ - at < sizeof(Header)) {
      tail_ += size_ - at;
      continue;
    }
    Header h;
    std::memcpy(&h, bytes_.get() + at, sizeof h);
    if (h.kind == kWrap) {
      tail_ += size_ - at;
      continue;
    }
    Record r;
    r.clock = h.clock;
    if (h.kind == kClock) {
      r.clockOnly = true;
      tail_ += sizeof(Header);
    } else if (h.kind == kInPlace) {
      const uint8_t* data;
      std::memcpy(&data, bytes_.get() + at + sizeof(Header), sizeof data);
      r.info = CaptureInfo{h.timestamp, h.captureLength, h.length, 0};
      r.frame = {data, h.captureLength};
      tail_ += kInPlaceBytes;
    } else {
      r.info = CaptureInfo{h.timestamp, h.captureLength, h.length, 0};
      r.frame = {bytes_.get() + at + sizeof(Header), h.captureLength};
      tail_ += alignUp(sizeof(Header) + h.captureLength);
    }
    f(r);
  }
  consumed_.store(tail_, std::memory_order_release);
  consumedSignal_.Bump();
  return true;
}

}  // namespace fathom::capture
