// Where a sniffer's frames come from: a live device or a capture file. Each kind opens
// its handle, knows which side of a segment is local, puts the capture filter in force
// and runs the capture loop that hands frames to the sniffer.
//
// Threading: a source belongs to its sniffer's capture task; only that task calls it.
#pragma once

#include <pcap/pcap.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "capture/filter.hpp"
#include "flows/direction.hpp"
#include "capture/pcap_file_reader.hpp"

namespace fathom::capture {

using flows::AddressSet;
using flows::Direction;

class FrameSink;
class FrameRing;

// What the capture library says about a frame besides its bytes.
struct CaptureInfo {
  int64_t Timestamp = 0;  // capture time, nanoseconds since the Unix epoch
  uint32_t CaptureLength = 0;
  uint32_t Length = 0;
  int InterfaceIndex = 0;
};

// What a capture source has read and lost since it was opened.
struct CaptureCounts {
  uint64_t packets = 0;      // frames the capture loop took
  uint64_t kernelDrops = 0;  // frames the kernel dropped for want of room in the ring
  uint64_t badRecordTime = 0;   // a capture file's records skipped for a time that cannot be true
  uint64_t notWhitelisted = 0;  // a capture file's frames outside the whitelist, read in place
};

using PcapHandle = std::unique_ptr<pcap_t, decltype(&pcap_close)>;

// The live read time-out, and the longest wait for traffic per read attempt.
inline constexpr int kReadTimeoutMillis = 1000;
inline constexpr int64_t kPollWaitMicros = 999'900;

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;

  // Opens the handle and tells the decoder its link type. Failures are logged and
  // returned; no handle is kept then.
  virtual Error Open(FrameSink& s) = 0;
  bool IsOpen() const { return handle_ != nullptr; }
  pcap_t* Handle() const { return handle_.get(); }
  // Whether the open handle's link type can carry VLAN tags, so that the capture filter
  // may look behind one (libpcap refuses "vlan" on cooked, raw-IP and loopback links).
  bool TakesVLAN() const;
  // Which side is local, given the interface's addresses and the whitelist (both kept
  // by the caller).
  virtual Direction MakeDirection(const AddressSet& interfaceAddresses, const AddressSet& whitelist) const = 0;
  // Compiles `expression` (made from `base` and the whitelisted `addresses`) with
  // libpcap and puts it in force; libpcap's reason when it cannot.
  virtual Error SetFilter(const std::string& expression, const std::string& base,
                          std::span<const std::string> addresses, const std::string& iface) = 0;
  // A live device, rather than a capture file. A live device must be one of the host's
  // capture devices, and its sniffer's clock runs with real time as well as with the
  // capture times; a file's summary covers every flow it held, expired ones included.
  virtual bool Live() const = 0;
  // The capture loop: frames go to `s` until a stop is requested or the source ends.
  virtual void Run(FrameSink& s) = 0;
  // The counts so far. A live source asks the kernel (one system call): not per frame.
  virtual CaptureCounts Counts() = 0;

 protected:
  CaptureInfo infoOf(const pcap_pkthdr& h) const;
  void adopt(PcapHandle handle);

  PcapHandle handle_{nullptr, &pcap_close};
  int64_t tsScale_ = 1;  // multiplies the capture header's fraction into nanoseconds
};

// A network interface, read through the kernel's capture ring.
class LiveSource final : public CaptureSource {
 public:
  LiveSource(std::string iface, int64_t snaplen, int64_t bufferBytes)
      : iface_(std::move(iface)), snaplen_(snaplen), bufferBytes_(bufferBytes) {}
  Error Open(FrameSink& s) override;
  Direction MakeDirection(const AddressSet& interfaceAddresses, const AddressSet&) const override {
    return Direction(interfaceAddresses, true);
  }
  Error SetFilter(const std::string& expression, const std::string& base, std::span<const std::string> addresses,
                  const std::string& iface) override;
  bool Live() const override { return true; }
  void Run(FrameSink& s) override;
  // Joins the open handle to the instance's fanout group, so that the kernel spreads
  // the interface's frames over the group's handles by a hash of each frame's addresses
  // and ports, the same for both directions of a flow. The `first` handle of the group
  // asks the kernel for an id no other group uses (0 among them) and returns it in
  // `group`; the others join that id.
  Error JoinFanout(uint16_t& group, bool first);
  CaptureCounts Counts() override;
  // The kernel's counts of frames that passed the filter and of those it dropped, since
  // the filter took effect; false (and the reason in the handle) when it cannot say.
  bool KernelCounts(uint32_t& received, uint32_t& dropped);
  // The capture loop ended because the interface went away: it was deleted (or moved to
  // another network namespace), and the kernel unbound the handle from it for good. An
  // interface made again under the same name is another one (a new index), which only a
  // new handle could capture, and opening one needs a privilege the daemon has dropped.
  bool InterfaceGone() const { return gone_; }

 private:
  enum class ReadStatus { Frame, NoFrame, Error, End };
  // Hands the frames the ring holds (up to a batch) to `frame`; Frame when there were any.
  ReadStatus readFrames(FrameSink& s);
  // Waits up to `micros`, or less when a stop is requested (`stop`) or traffic arrives
  // (`traffic`).
  void waitFor(FrameSink& s, int64_t micros, bool stop, bool traffic);
  // Ends the batch of frames (and housekeeping) read since the last clock reading, at
  // monotonic time `now`: keeps the longest, and logs the statistics when they are due.
  void endBatch(int64_t now);
  void frame(FrameSink& s, const pcap_pkthdr& header, const uint8_t* data);
  // After a stop request: measures the frames the kernel has already taken for us
  // but not yet handed over (they wait in a ring block until it is passed on, at most
  // one read time-out later).
  void drainAfterStop(FrameSink& s);
  // Looks at the interface's flags and logs when the link goes down or comes back; notes
  // when the interface has gone (see InterfaceGone).
  void checkLink();
  // Whether the handle is still bound to the interface it was opened on (true when the
  // kernel cannot say).
  bool bound() const;
  // Logs, at debug level, the kernel's counts and the longest time the loop spent on one
  // batch of frames (at most kFramesPerClockRead of them, and the housekeeping between
  // them) without a wait.
  void logCaptureStats(int64_t longestGapNanos);
  // pcap_stats, with the received and dropped counts taken from when the filter took
  // effect; false when the kernel cannot say.
  bool statsSinceFilter(pcap_stat& st);

  const std::string iface_;
  const int64_t snaplen_;
  const int64_t bufferBytes_;
  int selectableFd_ = -1;
  UniqueFd ifaceQuery_;  // a socket to ask the kernel about the interface's flags
  bool linkUp_ = true;
  int64_t nextLinkCheck_ = 0;
  int boundIndex_ = 0;  // the interface index the handle was bound to when opened (0: unknown)
  bool gone_ = false;
  uint32_t framesRead_ = 0;  // frames taken from the handle (wraps like the kernel's counts)
  uint32_t sinceClockRead_ = 0;
  bool stats_ = false;       // capture statistics logged (debug level)
  int64_t batchStart_ = 0;   // monotonic time of the last clock reading of the loop
  int64_t nextStats_ = 0;
  // The 32-bit counts widened: what Counts last saw of them, and the totals since.
  uint32_t framesCounted_ = 0;
  uint32_t dropsCounted_ = 0;
  // The kernel's counts when the filter took effect: what it counted before (any frame
  // on the interface between activation and filter, a neighbour solicitation say) was
  // never ours and is left out of every figure.
  uint32_t receivedBefore_ = 0;
  uint32_t droppedBefore_ = 0;
  CaptureCounts counts_;
  int64_t longestGap_ = 0;
};

// A capture file (or standard input, "-"), read to its end. A regular file in the
// classic pcap format is read in place (MappedCapture), anything else through libpcap;
// libpcap opens it either way and checks its header, and its handle compiles the filter.
class FileSource final : public CaptureSource {
 public:
  explicit FileSource(std::string path) : path_(std::move(path)) {}
  // The handle goes before the buffer it reads through.
  ~FileSource() override {
    fd_.store(-1, std::memory_order_relaxed);
    mappedView_.store(nullptr, std::memory_order_relaxed);
    handle_.reset();
  }
  Error Open(FrameSink& s) override;
  // A file has no interface addresses: a segment is outgoing when its source is not a
  // whitelisted peer. Without a whitelist (a sniffer used without set-up), the
  // interface addresses given decide.
  Direction MakeDirection(const AddressSet& interfaceAddresses, const AddressSet& whitelist) const override {
    return whitelist.empty() ? Direction(interfaceAddresses, true) : Direction(whitelist, false);
  }
  Error SetFilter(const std::string& expression, const std::string& base, std::span<const std::string> addresses,
                  const std::string& iface) override;
  bool Live() const override { return false; }
  // With rings (one per worker of the instance), the file's frames go to the workers
  // instead: each to the ring its flow's symmetric hash picks, with the reader's clock.
  // A file read in place hands over where each frame lies in the mapping, which lives
  // as long as the source (the workers are done with it before the lead sniffer goes).
  void FeedWorkers(std::vector<FrameRing*> rings) { rings_ = std::move(rings); }
  // Reads the file to its end (or to a stop). A record whose sub-second time field is
  // out of range (a whole second or more), or whose time lies beyond the clock's range
  // (a pcapng interface's offset or units can put it anywhere in 64 bits of seconds), is
  // skipped and counted, and each of the two counts above 0 is logged once at the end,
  // at warn level.
  void Run(FrameSink& s) override;
  CaptureCounts Counts() override {
    return {recordsRead_.load(std::memory_order_relaxed), 0, BadTimeRecords(), notWhitelisted_};
  }

  const std::string& Path() const { return path_; }
  // Whether the open file is read in place (mapped), rather than through libpcap.
  bool ReadInPlace() const { return mapped_ != nullptr; }
  // What the last Run saw: the records the capture library handed over (skipped ones
  // included), those skipped for their time field, and the library's reason when the
  // read ended in an error (empty otherwise).
  uint64_t RecordsRead() const { return recordsRead_.load(std::memory_order_relaxed); }
  uint64_t BadTimeRecords() const { return badFractionRecords_ + farTimeRecords_; }
  const std::string& ReadError() const { return readError_; }
  // Any thread, while the source lives: how far the file has been read, in bytes (the
  // file's own offset, which runs ahead of the frames measured by at most the read
  // buffer), or -1 when that is not known (not open yet, or a pipe).
  int64_t BytesRead() const;

 private:
  // Counts a record read; whether its frame is measured (its time field in range, and
  // through the whitelist `hosts` unless null).
  bool take(const pcap_pkthdr& header, std::span<const uint8_t> frame, const AddressSet* hosts,
            int64_t subSecondLimit);
  // Run's loop when the frames go to workers; libpcap's result.
  int feed(FrameSink& s, const AddressSet* hosts, int64_t subSecondLimit);
  // Hands every record of the file to `f(header, data)` until it returns false (then
  // PCAP_ERROR_BREAK), the file ends (0) or a fault (PCAP_ERROR); read in place or by
  // libpcap.
  template <typename F>
  int forEachRecord(F&& f);

  const std::string path_;
  // Only the capture task writes it (a plain load and store, no read-modify-write on
  // the packet path); other threads may read it while the file is read.
  std::atomic<uint64_t> recordsRead_{0};
  // The open file's descriptor, for BytesRead; -1 until it is open.
  std::atomic<int> fd_{-1};
  // Records skipped for their time: a sub-second field of a second or more, or seconds
  // beyond the clock's range.
  uint64_t badFractionRecords_ = 0;
  uint64_t farTimeRecords_ = 0;
  uint64_t notWhitelisted_ = 0;
  std::string readError_;
  std::vector<FrameRing*> rings_;
  // The read buffer of the file's stream.
  std::unique_ptr<char[]> buffer_;
  // The file mapped, when it is read in place; for BytesRead, the same, any thread.
  std::unique_ptr<MappedCapture> mapped_;
  std::atomic<const MappedCapture*> mappedView_{nullptr};
  // Read in place, the filter libpcap would run on every record (when HostFilter does
  // not cover it) is run here, before the record counts as read.
  bool filterEvery_ = false;
  // The whitelist terms of the filter are checked against the sniffer's direction set
  // (the whitelist itself) instead of by libpcap; see HostFilter. The compiled filter
  // is kept for the frames HostFilter leaves to it (or for all, see filterEvery_).
  bool hostFilter_ = false;
  struct FreeProgram {
    void operator()(bpf_program* p) const {
      pcap_freecode(p);
      delete p;
    }
  };
  std::unique_ptr<bpf_program, FreeProgram> program_;
};

// A worker's share of a capture file, handed over by the file's reader through a ring
// the source owns. Judged like the file (direction, summary lines): not live.
class RingSource final : public CaptureSource {
 public:
  RingSource();
  ~RingSource() override;
  Error Open(FrameSink&) override { return {}; }
  Direction MakeDirection(const AddressSet& interfaceAddresses, const AddressSet& whitelist) const override {
    return whitelist.empty() ? Direction(interfaceAddresses, true) : Direction(whitelist, false);
  }
  Error SetFilter(const std::string&, const std::string&, std::span<const std::string>,
                  const std::string&) override {
    return {};
  }
  bool Live() const override { return false; }
  // Measures the ring's frames until the reader closes it (or a stop).
  void Run(FrameSink& s) override;
  // The file's reader counts the records, once: a worker's share adds nothing.
  CaptureCounts Counts() override { return {}; }
  FrameRing& Ring() { return *ring_; }

 private:
  std::unique_ptr<FrameRing> ring_;
};

// The workers' shard of a flow: a hash of its two addresses and two ports that is the
// same for both directions (each pair combined by XOR), over `workers`.
std::size_t SymmetricShard(std::span<const uint8_t> src, std::span<const uint8_t> dst, uint16_t srcPort,
                           uint16_t dstPort, std::size_t workers);

}  // namespace fathom::capture
