#include "capture/frame_ring.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>

namespace fathom::capture {

using namespace flows;
namespace {

uint32_t* word(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

}  // namespace

template <typename Ready>
void FrameRing::Signal::WaitUnless(uint32_t seen, Ready&& ready) {
  waiting.store(1, std::memory_order_seq_cst);
  if (!ready()) {
    // Returns at once when `seq` has moved on since `seen`.
    ::syscall(SYS_futex, word(seq), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  }
  waiting.store(0, std::memory_order_relaxed);
}

void FrameRing::Signal::Bump() {
  seq.fetch_add(1, std::memory_order_seq_cst);
  if (waiting.load(std::memory_order_seq_cst) != 0) {
    ::syscall(SYS_futex, word(seq), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

FrameRing::FrameRing(std::size_t bytes)
    : size_(std::bit_ceil(std::max(bytes, std::size_t{1} << 16))),
      bytes_(std::make_unique_for_overwrite<uint8_t[]>(size_)) {}

bool FrameRing::reserve(std::size_t bytes) {
  for (;;) {
    if (head_ + bytes - readSeen_ <= size_) return true;
    const uint32_t seq = consumedSignal_.seq.load(std::memory_order_acquire);
    readSeen_ = consumed_.load(std::memory_order_acquire);
    if (head_ + bytes - readSeen_ <= size_) return true;
    if (abandoned_.load(std::memory_order_acquire)) return false;
    // Full: what was pushed goes to the consumer (and every other consumer of the
    // reader wakes), and the reader waits for it to read.
    if (beforeWait_ != nullptr) beforeWait_(beforeWaitContext_);
    Publish(true);
    consumedSignal_.WaitUnless(seq, [&] {
      return head_ + bytes - consumed_.load(std::memory_order_acquire) <= size_ ||
             abandoned_.load(std::memory_order_acquire);
    });
  }
}

void FrameRing::put(const Header& h, std::span<const uint8_t> frame) {
  const std::size_t at = static_cast<std::size_t>(head_ & (size_ - 1));
  std::memcpy(bytes_.get() + at, &h, sizeof h);
  if (!frame.empty()) std::memcpy(bytes_.get() + at + sizeof h, frame.data(), frame.size());
  head_ += alignUp(sizeof h + frame.size());
}

bool FrameRing::reserveRecord(std::size_t need) {
  const std::size_t at = static_cast<std::size_t>(head_ & (size_ - 1));
  if (size_ - at < need) {
    // Not enough room before the end: the rest of it is passed over (marked when a
    // header fits there) and the record goes at the start.
    if (!reserve(size_ - at)) return false;
    if (size_ - at >= sizeof(Header)) {
      const Header wrap{kWrap, 0, 0, 0, 0, 0};
      std::memcpy(bytes_.get() + at, &wrap, sizeof wrap);
    }
    head_ += size_ - at;
  }
  return reserve(need);
}

bool FrameRing::PushFrame(std::span<const uint8_t> frame, const CaptureInfo& info, int64_t clock) {
  const std::size_t need = alignUp(sizeof(Header) + frame.size());
  // libpcap hands over at most 256 KiB of a record, far below the ring's room.
  if (need > size_ / 2) return true;
  if (!reserveRecord(need)) return false;
  put(Header{kFrame, static_cast<uint32_t>(frame.size()), info.Length, 0, info.Timestamp, clock}, frame);
  return true;
}

bool FrameRing::PushFrameInPlace(std::span<const uint8_t> frame, const CaptureInfo& info, int64_t clock) {
  if (!reserveRecord(kInPlaceBytes)) return false;
  const std::size_t at = static_cast<std::size_t>(head_ & (size_ - 1));
  const Header h{kInPlace, static_cast<uint32_t>(frame.size()), info.Length, 0, info.Timestamp, clock};
  const uint8_t* data = frame.data();
  std::memcpy(bytes_.get() + at, &h, sizeof h);
  std::memcpy(bytes_.get() + at + sizeof h, &data, sizeof data);
  head_ += kInPlaceBytes;
  return true;
}

bool FrameRing::PushClock(int64_t clock) {
  if (!reserveRecord(sizeof(Header))) return false;
  put(Header{kClock, 0, 0, 0, 0, clock}, {});
  return true;
}

void FrameRing::Publish(bool wake) {
  if (published_.load(std::memory_order_relaxed) != head_) published_.store(head_, std::memory_order_release);
  // A consumer asleep was last woken for what lay before `woken_`.
  if (wake ? head_ != woken_ : head_ - woken_ >= size_ / kLazyWakeFraction) {
    woken_ = head_;
    produced_.Bump();
  }
}

void FrameRing::Close() {
  Publish(true);
  closed_.store(true, std::memory_order_release);
  produced_.Bump();
}

void FrameRing::WaitForRecords() {
  const uint32_t seq = produced_.seq.load(std::memory_order_acquire);
  produced_.WaitUnless(seq, [&] {
    return published_.load(std::memory_order_acquire) != tail_ || closed_.load(std::memory_order_acquire);
  });
}

void FrameRing::Abandon() {
  abandoned_.store(true, std::memory_order_release);
  consumedSignal_.Bump();
}

}  // namespace fathom::capture
