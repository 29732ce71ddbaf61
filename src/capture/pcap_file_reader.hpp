// MappedCapture: a capture file in the classic pcap format read in place. The file is
// mapped into memory and its records are read where they lie, without the stdio read
// and the copy into a buffer that libpcap makes of each one; a frame's bytes stay valid
// as long as the reader lives, so they can be handed to other tasks by address.
//
// It yields what libpcap yields for the same file opened at nanosecond precision: the
// same records in the same order, the same header fields (a time field read as a
// signed 32-bit number, or an unsigned one in a file of the other byte order, a
// microsecond fraction scaled to nanoseconds, a record longer than the file's snap
// length cut to it) and the same bytes, and it stops where
// libpcap stops (a record cut short, a capture length above libpcap's maximum), with a
// reason of its own. libpcap has already checked the file's header when a reader is
// made: only version 2.4 files of the link types in `ReadsLinkType` are read this way,
// everything else is left to libpcap. tests/sniffer/pcap_file_reader_test.cpp and the
// pcap_file fuzz target hold the two readers to the same results.
//
// A file that shrinks while mapped would raise SIGBUS on the first read of a page past
// its new end. A process-wide handler (installed with the first mapping) catches a
// fault inside a reader's mapping, puts zero-filled memory in place of the rest of the
// mapping and flags the reader, which then stops as for a damaged file ("the file
// shrank"). Frames already handed over may read as zeros; nothing crashes. A fault
// anywhere else goes to the handler that was there before (or the default action).
//
// Threading: one task calls Next; any task may read the bytes of a frame Next returned,
// and BytesRead, while the reader lives. The reader owns a task of its own, the pager,
// which maps pages in ahead of Next and lets go of them behind it.
#pragma once

#include <pcap/pcap.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace fathom::capture {

// How a classic file lays its records out, from its header.
struct ClassicLayout {
  bool swapped = false;      // written in the other byte order
  bool nanoseconds = false;  // the fraction field counts nanoseconds, not microseconds
  uint32_t snapshot = 0;     // records are cut to this (libpcap's pcap_snapshot for the file)
};

class MappedCapture {
 public:
  static constexpr std::size_t kFileHeaderBytes = 24;
  static constexpr std::size_t kRecordHeaderBytes = 16;
  // libpcap refuses a record of more captured bytes than this for the link types read
  // here (its maximum snap length for them), whatever the file's header says.
  static constexpr uint32_t kMaxCaptureLength = 262144;

  // The layout a file's first four bytes announce, if they are one of the classic
  // magic numbers (micro- or nanosecond, either byte order).
  static std::optional<ClassicLayout> Classic(const uint8_t (&magic)[4]);
  // Whether records of libpcap's link type `dlt` are read here: the link types the
  // decoder reads, whose records libpcap hands over as they are in the file.
  static bool ReadsLinkType(int dlt);

  // The reader of the file libpcap has opened as `p` (offline, at nanosecond
  // precision), if it is a regular file in the classic format, version 2.4, of a link
  // type read here; it reads from the first record on, and the handle may go. Null for
  // any other file (pcapng, a pipe, another version or link type, a stream libpcap did
  // not read from the file's start), which is left to libpcap; an error when a file
  // that qualifies could not be mapped.
  static Result<std::unique_ptr<MappedCapture>> ForHandle(pcap_t* p);
  // Maps the regular file open at `fd` (duplicated: the caller keeps its own), whose
  // file header libpcap has read and accepted, and reads from the first record on.
  static Result<std::unique_ptr<MappedCapture>> Map(int fd, const ClassicLayout& layout);
  ~MappedCapture();
  MappedCapture(const MappedCapture&) = delete;
  MappedCapture& operator=(const MappedCapture&) = delete;

  enum class Status { Record, End, Fault };
  // The next record: its header as libpcap's would be, and its captured bytes in the
  // mapping. End at the end of the file, Fault at damage (then Fault() says what).
  Status Next(pcap_pkthdr& header, const uint8_t*& data) noexcept;
  // Why Next returned Fault.
  std::string Fault() const;
  // The file's bytes taken so far (the headers' included); any thread.
  uint64_t BytesRead() const noexcept { return published_.load(std::memory_order_relaxed); }
  uint64_t Size() const noexcept { return size_; }

 private:
  enum class Damage { None, CutHeader, CutRecord, TooLong, Shrank };
  MappedCapture(UniqueFd fd, const uint8_t* base, std::size_t size, const ClassicLayout& layout, int slot);
  Status fail(Damage d, uint32_t captureLength = 0) noexcept;
  // At the end of the mapping, with `left` bytes of it unread: the end of the file, a
  // record header cut short, or a file that is shorter now than when it was mapped
  // (the pages it lost in its last page read as zeros, without a fault).
  Status end(std::size_t left) noexcept;
  // At most every kHousekeepingBytes: publishes the offset, and wakes the pager when
  // the reader has moved on far enough for it to have work.
  void housekeep() noexcept;
  // The pager's task: maps the pages ahead of the reader in and lets go of those far
  // behind it, so that the reader's task does none of that page-table work (a quarter
  // of its time when it did: about 0.1 s for 513 MB).
  void page(std::stop_token stop);
  bool shrank() const noexcept;

  UniqueFd fd_;
  const uint8_t* const base_;
  const std::size_t size_;
  const bool swapped_;
  const int64_t fractionScale_;  // into nanoseconds
  const uint32_t snapshot_;
  const int slot_;  // in the fault handler's table of mappings
  std::size_t at_ = kFileHeaderBytes;
  std::size_t housekeepAt_ = 0;
  std::size_t wakeAt_ = 0;
  // The pager's own.
  std::size_t populatedTo_ = 0;
  std::size_t droppedTo_ = 0;
  Damage damage_ = Damage::None;
  std::size_t damageAt_ = 0;
  uint32_t damageLength_ = 0;
  std::atomic<uint64_t> published_{kFileHeaderBytes};
  // The pager waits on `moved_` for the reader to move on; `mu_` guards nothing but
  // the wait (the offset is atomic), so that no wake-up is lost.
  std::mutex mu_;
  std::condition_variable_any moved_;
  std::jthread pager_;  // last: stopped and joined before the rest goes
};

inline MappedCapture::Status MappedCapture::Next(pcap_pkthdr& header, const uint8_t*& data) noexcept {
  if (at_ >= housekeepAt_) [[unlikely]] housekeep();
  const std::size_t left = size_ - at_;
  if (left < kRecordHeaderBytes) [[unlikely]] return end(left);
  uint32_t f[4];
  std::memcpy(f, base_ + at_, sizeof f);
  // The read above may have faulted and been served zeros: the flag is looked at after it.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (shrank()) [[unlikely]] return fail(Damage::Shrank);
  if (swapped_) {
    for (uint32_t& v : f) v = __builtin_bswap32(v);
  }
  const uint32_t captured = f[2];
  if (captured > kMaxCaptureLength) [[unlikely]] return fail(Damage::TooLong, captured);
  if (left - kRecordHeaderBytes < captured) [[unlikely]] return fail(Damage::CutRecord, captured);
  // libpcap reads the time fields of a file in our byte order as signed 32-bit
  // numbers, and those of a file in the other order, once swapped, as unsigned ones.
  if (swapped_) {
    header.ts.tv_sec = static_cast<int64_t>(f[0]);
    header.ts.tv_usec = static_cast<int64_t>(f[1]) * fractionScale_;
  } else {
    header.ts.tv_sec = static_cast<int32_t>(f[0]);
    header.ts.tv_usec = static_cast<int64_t>(static_cast<int32_t>(f[1])) * fractionScale_;
  }
  header.caplen = captured < snapshot_ ? captured : snapshot_;
  header.len = f[3];
  data = base_ + at_ + kRecordHeaderBytes;
  at_ += kRecordHeaderBytes + captured;
  return Status::Record;
}

}  // namespace fathom::capture
