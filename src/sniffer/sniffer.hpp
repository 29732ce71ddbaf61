// FathomSniffer: one capture device (or capture file) and the RTT measurement of the
// IPv4 TCP flows seen on it.
//
// Threading: the sniffer's capture task is the only caller of handlePacket, the
// capture loops and the open functions, and the only writer of every field after
// construction; fields are plain members for that reason. Other tasks use only
// RequestStop/StopRequested and the flow table (which has its own locks).
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/lifecycle.hpp"
#include "config/config.hpp"
#include "reporter/reporter.hpp"
#include "sniffer/decoder.hpp"
#include "sniffer/filter.hpp"
#include "sniffer/flow_table.hpp"

namespace fathom::sniffer {

// What the capture library says about a frame besides its bytes.
struct CaptureInfo {
  int64_t Timestamp = 0;  // capture time, nanoseconds since the Unix epoch
  uint32_t CaptureLength = 0;
  uint32_t Length = 0;
  int InterfaceIndex = 0;
};

using PcapHandle = std::unique_ptr<pcap_t, decltype(&pcap_close)>;

// The live read time-out, and the longest wait for traffic per read attempt.
inline constexpr int kReadTimeoutMillis = 1000;
inline constexpr int64_t kPollWaitMicros = 999'900;

class FathomSniffer {
 public:
  // `clock` and `timers` are for tests: a hand-moved clock and timers fired on demand.
  FathomSniffer(const config::InitConfig& init, const config::Config& instance, std::string baseFilter,
                const Clock& clock = SystemClock(), TimerService::Options timers = {});
  FathomSniffer(const FathomSniffer&) = delete;
  FathomSniffer& operator=(const FathomSniffer&) = delete;
  // Stops the capture task if it still runs.
  ~FathomSniffer();

  // Settings, fixed at construction.
  std::string Iface;
  int64_t Snaplen = 0;
  int64_t BufferBytes = 0;  // the kernel ring of a live capture
  std::string Filter;
  int64_t ExpTTL = 0;   // seconds; <= 0: no close timer
  int64_t IdleTTL = 0;  // seconds
  // Exponential smoothing instead of the running mean. Always off: the command-line
  // switch is accepted but not wired to it.
  bool Soften = false;
  std::string statsdIP;
  int32_t statsdPort = 0;

  // The read buffer of a capture file's stream; outlives the handle that reads through it.
  std::unique_ptr<char[]> fileBuffer;
  PcapHandle pcapHandle{nullptr, &pcap_close};
  FathomDecoder decoder;
  // IPv4 addresses of the captured interface (network byte order as stored in the
  // frame); a segment from one of them is outgoing. Filled before capture starts.
  AddressSet hostIPs;
  // Address text to host name, for the reporter's tags.
  absl::flat_hash_map<std::string, std::string> nameLookup;
  // The current sampling window, inclusive at both ends, ns since the Unix epoch.
  int64_t sampleTS = 0;
  int64_t sampleDeadline = 0;
  FlowMap flows;
  config::Config config;
  // Reports the flows every 30 s; made by NewFathomSniffer (tests may leave it out).
  // Declared after what it reads, so it is stopped and destroyed first.
  reporter::ClientPtr reporter;

  // Lifecycle, for the program's main task. Start runs Sniff as the sniffer's task;
  // Stop asks it to end, waits, and returns the recorded reason (the set-up error after
  // a failed run); die records `err` and asks the task to end; Running is true until
  // one of those, or until Sniff returns.
  void Start();
  Error Stop();
  void die(Error err);
  bool Running() const { return t_.Alive(); }
  // Sniff has returned without an error (a capture file read to its end).
  bool EndedCleanly() const { return t_.Ended() && !t_.Alive() && !endError_; }
  // Called on the capture task when Sniff returns.
  std::function<void()> onEnded;
  // The task body: set-up, the capture loop, the summary, then the reporter's stop.
  Error Sniff();

  // Measures one frame. Returns the decoding error for a frame that cannot be decoded
  // (logged at info level); everything else is silent.
  Error handlePacket(std::span<const uint8_t> frame, const CaptureInfo& info);

  // handlePacket as the capture loops call it, frame after frame: the table's read
  // lock is kept from one frame to the next and a frame may be measured a few frames
  // later (in order). EndFrames measures what is left and lets go of the lock; call it
  // before anything else uses the table from this thread.
  void HandleFrame(std::span<const uint8_t> frame, const CaptureInfo& info) {
    holdTable();
    pipelineFrame(frame, info);
    yieldTable();
  }
  void EndFrames() { releaseTable(); }

  // Opens the live capture handle on Iface, or the capture file named by config.Pcap.
  // Failures are logged and returned; no handle is stored then.
  Error OpenLive();
  Error OpenOffline();

  // Capture loops: they return once a stop is requested (the file loop also at the
  // end of the file).
  void SniffLive();
  void SniffOffline();

  // Any thread: asks the capture loop to return; a live loop waiting for traffic
  // wakes at once.
  void RequestStop();
  bool StopRequested() const { return stop_.load(std::memory_order_acquire); }

  // Marks `ip` (dotted-decimal or binary) as an address of the captured interface.
  void AddHostIP(const IPv4Address& ip);
  bool IsHostIP(const IPv4Address& ip) const;

  // Set-up before capture: learns the interface's addresses, resolves the whitelist,
  // checks it is not local-only, builds and installs the capture filter. Opens the
  // handle first if none is open. Conditions that make the host unusable (no device
  // list, interface not found, filter rejected) call `fatal` with exit code 1; other
  // failures are logged and returned.
  Error SetUp();
  // Called with an exit code when set-up finds the host unusable. The default flushes
  // the log and ends the process.
  std::function<void(int)> fatal;
  // Logs one line per measured flow (end of a run).
  void LogSummary();
  // A capture file has no interface addresses: once SetUp has run on one, a segment is
  // outgoing when its source is NOT a whitelisted address.
  bool directionByWhitelist() const { return !whitelistIPs_.empty(); }

  // Whether a frame captured at `t` is inside the current sampling window; a frame
  // past the window moves it by one period and is itself outside.
  bool inSampleWindow(int64_t t);

 private:
  enum class ReadStatus { Frame, NoFrame, Error, End };
  ReadStatus readFrame(pcap_pkthdr*& header, const uint8_t*& data);
  CaptureInfo infoOf(const pcap_pkthdr& header) const;
  // Waits up to `micros`, or less when a stop is requested (`stop`) or traffic arrives
  // on the capture descriptor (`traffic`).
  void waitFor(int64_t micros, bool stop, bool traffic);
  // The loop's work for one frame read from the live handle.
  void liveFrame(const pcap_pkthdr& header, const uint8_t* data);
  // After a stop request: measures the frames the kernel has already taken for us
  // but not yet handed over (they wait in a ring block until it is passed on, at most
  // one read time-out later).
  void drainAfterStop();
  // Looks at the interface's flags and logs when the link goes down or comes back.
  void checkLink();
  // Logs, at debug level, the kernel's counts of the live handle and the longest time
  // one frame kept the loop from reading (`longestGapNanos`).
  void logCaptureStats(int64_t longestGapNanos);

  // What the measurement needs of one TCP segment carried by IPv4, copied out of the
  // frame so that it outlives the capture library's buffer.
  struct Segment {
    Hashed<FlowKey> key;
    int64_t time = 0;          // capture time, ns since the Unix epoch
    uint32_t end = 0;          // the acknowledgement number that will answer it
    uint32_t ack = 0;
    bool outgoing = false;
    bool hasPayload = false;
    bool finAck = false;       // FIN and ACK both set
    bool syn = false;
    bool ackFlag = false;
    // What Timed is looked up or stored under: {end, tsval} for outgoing data, {ack,
    // tsecr} for an incoming segment; unset for outgoing segments without data.
    Hashed<TCPKey> timed{};
    // Filled by the look-up ahead of measuring: the record, and the table epoch it
    // was found in (a record found before the table lock was let go is looked up again).
    TCPAccounting* flow = nullptr;
    uint64_t epoch = 0;
  };
  // Decodes a frame; false for one that is not measured (the decoding error, if any, in `err`).
  bool decodeSegment(std::span<const uint8_t> frame, const CaptureInfo& info, Segment& seg, Error& err);
  // Steps from the look-up on, for one segment.
  void measure(Segment& seg);
  void addFlow(const Segment& seg, int64_t idle);
  // Steps after the look-up: close timer, timing an outgoing data segment, matching an
  // echo. The record's lock is held.
  void updateFlow(TCPAccounting& flow, const Segment& seg) ABSL_EXCLUSIVE_LOCKS_REQUIRED(flow.Mutex());

  // The capture loops measure frames through a short pipeline: while a frame is read
  // and decoded, the table slots and records of the frames before it are fetched
  // into the cache. Frames are measured in capture order; the pipeline is drained
  // before the table lock is let go and at the end of a loop.
  void pipelineFrame(std::span<const uint8_t> frame, const CaptureInfo& info);
  void drainPipeline();
  // Frames between fetching a frame's table slot and looking its record up, and
  // between that and fetching its book-keeping: each fetch gets a few frames' time
  // to arrive from memory.
  static constexpr std::size_t kFindLag = 2;
  static constexpr std::size_t kTimedLag = 4;
  static constexpr std::size_t kPipelineDepth = 8;  // a power of two, above kTimedLag
  std::array<Segment, kPipelineDepth> pipeline_;
  std::size_t pipeHead_ = 0;  // next to measure
  std::size_t pipeTail_ = 0;  // next free
  uint64_t tableEpoch_ = 0;   // counts the times the capture task let go of the table lock
  void takeSample(TCPAccounting& flow, int64_t sentAt, int64_t capturedAt)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(flow.Mutex());

  bool isOutgoing(const IPv4Address& src) const;

  // The capture loops keep the table's read lock from frame to frame: taking it for
  // every frame costs two locked instructions per packet. It is let go whenever a
  // writer waits (the reporter's walk, an expiry), before waiting for traffic, and at
  // the end of a loop; handlePacket lets it go itself to add a new flow.
  void holdTable() ABSL_NO_THREAD_SAFETY_ANALYSIS;
  void releaseTable() ABSL_NO_THREAD_SAFETY_ANALYSIS;
  // Lets go of the hold without measuring the frames in the pipeline first.
  void suspendTable() ABSL_NO_THREAD_SAFETY_ANALYSIS;
  void yieldTable() {
    if (tableHeld_ && flows.Mutex().WriterWaiting()) releaseTable();
  }
  bool tableHeld_ = false;

  Error stopReporter();

  Lifecycle t_;
  Error endError_;  // written by the task before it ends, read once it has
  AddressSet whitelistIPs_;  // file instances only, see directionByWhitelist
  // The capture file's filter, when it runs here rather than in libpcap.
  std::optional<HostFilter> fileFilter_;
  const Clock& clock_;
  int64_t tsScale_ = 1;  // multiplies the capture header's fraction into nanoseconds
  int selectableFd_ = -1;
  UniqueFd ifaceQuery_;   // a socket to ask the kernel about the interface's flags
  bool linkUp_ = true;
  int64_t nextLinkCheck_ = 0;
  uint32_t framesRead_ = 0;  // frames the live loop took from the handle (wraps like the kernel's counts)
  bool stats_ = false;      // capture statistics wanted (debug level)
  int64_t longestGap_ = 0;
  std::atomic<bool> stop_{false};
  EventFd stopEvent_;
};

struct NewSnifferResult {
  std::unique_ptr<FathomSniffer> sniffer;  // set on success
  Error err;
};

// Builds a sniffer for one configured instance, with its reporter (whose task starts
// at once); `baseFilter` is the command line's capture filter. Fails, with no sniffer,
// when the reporter cannot be made.
NewSnifferResult NewFathomSniffer(const config::InitConfig& init, const config::Config& instance,
                                  std::string baseFilter);

}  // namespace fathom::sniffer
