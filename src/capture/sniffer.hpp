// FathomSniffer: one capture device (or capture file) and the RTT measurement of the
// TCP flows (over IPv4 and IPv6) seen on it.
//
// An instance with `workers: N` (N > 1) is one sniffer, the lead, that owns N - 1 (live)
// or N (capture file) more, its workers: each a sniffer of its own with its own capture
// task, source, decoder, flow table, expiry wheel, peers and clock, sharing nothing on
// the packet path. Live, the lead and its workers each read a capture handle of their
// own, joined in one fanout group that keeps both directions of a flow on one handle;
// for a file, the lead only reads and hands each frame to the worker its flow's hash
// picks. Every one of them hands its snapshots to the lead's report queue as a producer
// of its own, and the lead's reporter reports each tick's parts as one. The lead sets
// its workers up on its own task (before its SetUpDone), starts them, and once its own
// capture has ended stops them, and then does their end-of-run work (summary, last
// report) itself, in order.
//
// Threading: the sniffer's capture task owns everything here: the capture source, the
// decoder, the flow table and its records, the expiry wheel, the sniffer's clock and the
// snapshot being built. It is the only caller of handlePacket, the capture loops, SetUp
// and the open functions. Other threads use only Start/Stop/die/Running (the main
// task), RequestStop/StopRequested, and the report queue, whose other end is the
// reporter's. nameLookup is written by SetUp before the first hand-over and only read
// (by the reporter) afterwards; the queue's lock orders the two.
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/expiry_wheel.hpp"
#include "base/fd.hpp"
#include "base/lifecycle.hpp"
#include "base/line_budget.hpp"
#include "config/config.hpp"
#include "capture/capture_source.hpp"
#include "flows/decoder.hpp"
#include "capture/filter.hpp"
#include "flows/flow_meter.hpp"
#include "flows/flow_table.hpp"
#include "flows/peer_histograms.hpp"
#include "flows/peer_stats.hpp"
#include "handover/name_map.hpp"
#include "handover/report_queue.hpp"

namespace fathom::capture {

using flows::AddressSet;
using flows::Direction;
using flows::FathomDecoder;
using flows::FlowMap;
using flows::Hashed;
using flows::PeerHistograms;
using flows::PeerTable;
using flows::TCPAccounting;
using flows::TCPKey;
using flows::TCPSummary;
using handover::ExpiredFlow;
using handover::ExportSlot;
using handover::FlowFigures;
using handover::FlowKey;
using handover::NameMap;
using handover::PeerFigures;
using handover::ReportQueue;
using handover::Reporting;
using handover::Snapshot;

// The interval of the reporting ticks, on the sniffer's clock.
inline constexpr int64_t kReportIntervalSeconds = 30;
// How often the capture task publishes its figures for the Prometheus endpoint, on the
// sniffer's clock (besides each reporting tick).
inline constexpr int64_t kPublishIntervalNanos = kNanosPerSecond;
// Heap over total memory at which every flow's book-keeping is flushed (reached at >=).
inline constexpr double kMemoryThreshold = 0.1;
// Idle time after which a flow that has carried no data in either direction expires
// (IdleTTL when that is shorter): a handshake alone, or a flood of spoofed SYNs.
inline constexpr int64_t kNoDataTTLSeconds = 30;
// Age of a flow's book-keeping, since creation or its last flush, past which a tick
// flushes it (strictly greater).
inline constexpr int64_t kFlushAgeSeconds = 600;

// Where the sniffer reads memory figures for its memory guard; tests replace them.
struct MemoryProbes {
  std::function<uint64_t()> heapBytes;  // null: the process's own figure
  std::string meminfoPath;              // empty: the machine's
};

// What the capture task's own work between frames cost, for benchmarks and tests.
struct HousekeepingStats {
  uint64_t snapshots = 0;         // snapshots handed over
  // The longest single step that did work (expiries, a snapshot's part): the longest a
  // frame waited behind housekeeping. Since the last ResetStats.
  int64_t longestStepNanos = 0;
  int64_t lastSnapshotNanos = 0;  // the last snapshot's steps, summed
  int64_t lastSnapshotLongestStepNanos = 0;
  uint64_t lastSnapshotSteps = 0;
  std::size_t lastSnapshotFlows = 0;  // flows in the table when it began
};

using flows::SampleHook;

class FathomSniffer {
 public:
  // Settings, fixed at construction; `instance.Workers` workers.
  FathomSniffer(const config::InitConfig& init, const config::Config& instance, std::string baseFilter,
                MemoryProbes memory = {});
  FathomSniffer(const FathomSniffer&) = delete;
  FathomSniffer& operator=(const FathomSniffer&) = delete;
  // Stops the capture task if it still runs.
  ~FathomSniffer();

  std::string Iface;
  int64_t Snaplen = 0;
  int64_t BufferBytes = 0;  // the kernel ring of a live capture
  std::string Filter;
  int64_t ExpTTL = 0;   // seconds; <= 0: no close timer
  int64_t IdleTTL = 0;  // seconds

 private:
  // Which of its instance's producers of reports this sniffer is, and how many the
  // instance has; whether it is a lead's worker.
  const std::size_t workerIndex_;
  const std::size_t workerCount_;
  const bool isWorker_;

 public:
  std::string statsdIP;
  int32_t statsdPort = 0;

  // The live device, or the capture file of an instance on "file".
  std::unique_ptr<CaptureSource> source;
  FathomDecoder decoder;
  // Addresses of the captured interface, IPv4 and IPv6.
  AddressSet hostIPs;
  // Address text to host name, for the reporter's tags.
  NameMap nameLookup;
  // The current sampling window, inclusive at both ends, ns since the Unix epoch.
  int64_t sampleTS = 0;
  int64_t sampleDeadline = 0;
  config::Config config;
  // The flow table, for tests and tools that read it.
  FlowMap& Flows() { return meter_.Flows(); }
  // Snapshots and expired flows for the reporter (a lead's workers push into the
  // lead's).
  ReportQueue reports;
  // The reporter at the queue's other end; see AttachReporter. Declared after what it
  // reads, so it is stopped and destroyed first.
  std::unique_ptr<Reporting> reporter;
  // Puts `r` at the other end of the report queue. A capture file then waits for the
  // reporter rather than lose a report (what a file yields must not depend on how fast
  // it is read); a live capture never waits, nor does a sniffer without a reporter.
  void AttachReporter(std::unique_ptr<Reporting> r);
  // Keeps cumulative per-peer RTT histograms and publishes them, with the capture
  // counters, to `slot` every kPublishIntervalNanos of the sniffer's clock and at each
  // reporting tick. Before Start; without it nothing of the kind is done. A lead's
  // workers each publish to a slot of their own, made here: a worker's figures are its
  // task's, and the endpoint adds up the instance's slots (ExportSlots).
  void ExportTo(std::shared_ptr<ExportSlot> slot);
  // The slots of the instance's capture tasks, this sniffer's first; empty without ExportTo.
  std::vector<std::shared_ptr<ExportSlot>> ExportSlots() const;

  // Lifecycle, for the program's main task. Start runs Sniff as the sniffer's task;
  // Stop asks it to end, waits, and returns the recorded reason (the set-up error after
  // a failed run); die records `err` and asks the task to end; Running is true until
  // one of those, or until Sniff returns.
  void Start();
  Error Stop();
  void die(Error err);
  bool Running() const { return t_.Alive(); }
  // SetUp has succeeded: the capture handle is open with its filter in force, and the
  // names are looked up; so are every worker's handle and filter, and each worker task
  // has pinned itself to its CPU (when `cpus` says so). Set before the first frame is read.
  bool SetUpDone() const;
  // Sniff has returned without an error (a capture file read to its end).
  bool EndedCleanly() const { return t_.Ended() && !t_.Alive() && !endError_; }
  // Non-zero once set-up found the host unusable (no device list, interface not found,
  // filter rejected): the exit code the process should end with. Read it once the task
  // has ended.
  int FatalCode() const { return fatalCode_.load(std::memory_order_acquire); }
  // Called on the capture task when Sniff returns.
  std::function<void()> onEnded;
  // The task body: set-up, the capture loop, the last report and the summary, then the
  // reporter's stop.
  Error Sniff();

  // Measures one frame, with the work between frames that falls due. Returns the
  // decoding error for a frame that cannot be decoded (logged at info level).
  Error handlePacket(std::span<const uint8_t> frame, const CaptureInfo& info);
  // handlePacket as the capture loops call it, frame after frame: a frame may be
  // measured a few frames later (in order). EndFrames measures what is left.
  void HandleFrame(std::span<const uint8_t> frame, const CaptureInfo& info);
  void EndFrames() { drainPipeline(); }

  // Opens the live capture handle on Iface, or the capture file named by config.Pcap.
  // Failures are logged and returned.
  Error OpenLive();
  Error OpenOffline();
  // The capture loop of the open source: returns once a stop is requested (a file's
  // loop also at the end of the file).
  void Capture();
  // Both loops by name, for tests: they open nothing.
  void SniffLive();
  void SniffOffline();

  // Any thread: asks the capture loop to return (and every worker's); a live loop
  // waiting for traffic wakes at once.
  void RequestStop();
  // The instance's workers besides this sniffer (empty but for a lead).
  const std::vector<std::unique_ptr<FathomSniffer>>& Workers() const { return workers_; }
  bool StopRequested() const { return stop_.load(std::memory_order_acquire); }
  // The descriptor a waiting capture loop watches for stop requests.
  int StopEventFd() const { return stopEvent_.get(); }

  // Marks `ip` as an address of the captured interface (before SetUp, segments from
  // such addresses are outgoing).
  void AddHostIP(const IPv4Address& ip);
  void AddHostIP(const IPAddress& ip);

  // Set-up before capture: learns the interface's addresses, resolves the whitelist,
  // checks it is not local-only, builds and installs the capture filter. Opens the
  // source first if none is open. Conditions that make the host unusable (no device
  // list, interface not found, filter rejected) also set FatalCode to 1.
  Error SetUp();
  // Logs one line per measured flow still in the table (the end of a run), and for a
  // capture file one line per peer over the whole file: before FinalReport, which hands
  // the file's peers over.
  void LogSummary();
  // The peers' figures of the reporting interval under way (a capture file's: of the
  // file so far).
  const std::vector<PeerFigures>& Peers() { return meter_.Peers().Peers(); }

  // Whether a frame captured at `t` is inside the current sampling window; a frame
  // past the window moves it by one period and is itself outside.
  bool inSampleWindow(int64_t t);

  // The sniffer's clock, ns on the capture-time scale (the Unix epoch): the latest
  // capture time seen, and for a live source also the time elapsed since construction
  // on the monotonic clock, so that an idle link still expires flows and reports.
  int64_t Now() const { return now_; }
  // A live loop's wake-up: moves the clock by the monotonic time elapsed.
  void AdvanceIdle();
  // Work between frames: expiries and the reporting tick, when due. Cheap when not.
  void Housekeeping() {
    if (now_ >= nextWork_ || busy_) housekeeping();
  }
  // Nanoseconds of the sniffer's clock until Housekeeping has work, 0 when it has now.
  int64_t UntilWork() const { return busy_ ? 0 : nextWork_ - now_; }
  // Moves the sniffer's clock to `t` (if later) and does all the work that falls due,
  // step by step as between frames: a capture file's clock at its end, or a test's.
  void AdvanceTo(int64_t t);
  // A worker of a capture file: the reader's clock, which the next frames are judged by.
  void ForwardClock(int64_t t) { observe(t); }
  // A capture file's reader with workers, which measures nothing itself: its clock, on
  // which it publishes its count of records read (when ExportTo was called).
  void ReaderAt(int64_t t) {
    observe(t);
    if (now_ >= nextPublish_) publish();
  }
  // Does all the work under way (between frames it is done a step at a time).
  void FinishWork() {
    while (busy_) housekeeping();
  }
  // The end of a run: hands over what expired and a last snapshot of every measured
  // flow (the workers' too).
  void FinalReport();

  // Before Start: every sample also goes to `hook` (a lead's workers' samples too, on
  // their own tasks: a hook for several workers takes samples from several threads).
  void SetSampleHook(SampleHook hook);

  const HousekeepingStats& Stats() const { return stats_; }
  void ResetStats() { stats_.longestStepNanos = 0; }
  std::size_t ArmedExpiries() const { return meterConst().Wheel().Armed(); }
  // Segments of new flows not measured because the table held max_flows flows.
  uint64_t RefusedSegments() const { return meter_.GetCoverage().tableFull; }
  // What this task's measuring met and what it covered, since the start.
  const handover::AnomalyCounts& Anomalies() const { return meter_.Anomalies(); }
  const handover::Coverage& GetCoverage() const { return meter_.GetCoverage(); }
  // Flows the memory guard evicted.
  uint64_t EvictedFlows() const { return evictedFlows_; }

 private:
  using Segment = flows::Segment;
  // Decodes a frame; false for one that is not measured (the decoding error, if any, in
  // `*err` when `err` is given).
  bool decodeSegment(std::span<const uint8_t> frame, const CaptureInfo& info, Segment& seg, Error* err);
  // decodeSegment for the frames the decoder's one-pass read leaves (tags, tunnels,
  // extension headers, errors): decoded in full, off the common path.
  [[gnu::noinline]] bool decodeOther(std::span<const uint8_t> frame, const CaptureInfo& info, Segment& seg,
                                     Error* err);
  // The segment of a decoded TCP header captured at `time`. Inline in both callers, so
  // that the common path keeps the summary in registers rather than on the stack.
  [[gnu::always_inline]] inline void segmentOf(const TCPSummary& tcp, int64_t time, Segment& seg) {
    observe(time);
    meter_.Prepare(tcp, time, now_, seg);
  }
  // The line for a frame that cannot be decoded (at most a few per reporting interval,
  // see decodeLines_), and the count of those held back, once the interval ends.
  void logDecodeError(const Error& err) const;
  void logHeldLines();
  // The interval's coverage and anomalies, at each reporting tick.
  void logInterval();
  LineBudget decodeLines_;
  // Segments of new flows that a full table did not take, when last logged; the
  // counters as the last interval's line left them.
  uint64_t refusedSeen_ = 0;
  handover::Coverage coverageSeen_;
  handover::AnomalyCounts anomaliesSeen_;
  void observe(int64_t captureTime) {
    if (captureTime > now_ || !clockStarted_) startOrMove(captureTime);
  }
  void startOrMove(int64_t t);
  // Steps from the look-up on, for one segment.
  void measure(Segment& seg) {
    meter_.Measure(seg);
    // The wheel had nothing armed, so no work was planned for it.
    if (meter_.TakeWheelStarted()) [[unlikely]] scheduleWork();
  }
  // A flow leaves the table: its final figures go to the reporter.
  void expire(TCPAccounting& flow) { meter_.Expire(flow); }
  const flows::FlowMeter& meterConst() const { return meter_; }

  void housekeeping();
  // A lead's worker: what it needs of the lead (whose task builds it).
  struct WorkerOf {
    std::size_t index;
    FathomSniffer* lead;
  };
  FathomSniffer(const config::InitConfig& init, const config::Config& instance, std::string baseFilter,
                MemoryProbes memory, const WorkerOf* worker);
  // The lead's task: sets its workers up from its own set-up (their handles opened and
  // joined to the fanout group, their filters in force), starts them, stops them.
  Error setUpWorkers();
  void startWorkers();
  void stopWorkers();
  // A worker's task body: pins itself, then captures until stopped.
  Error workerSniff();
  // Pins the calling thread to the CPU the instance's `cpus` give task `task`.
  void pin(std::size_t task);
  // Whether this sniffer measures frames (all but the reader of a file with workers).
  bool measures() const { return workers_.empty() || source->Live(); }
  // Summary lines of this sniffer's flows still in the table.
  void logFlowSummary();
  void finalReport();
  // Completes a snapshot under way and hands it over.
  void finishSnapshot();
  // Counts one step of work between frames that took `nanos` (of a snapshot, or not).
  void noteStep(int64_t nanos, bool snapshotting);
  void beginSnapshot(bool final);
  // Gives back the snapshot buffer's room when the table has shrunk far below it.
  void fitSnapshotBuffer();
  // Logs once per report what the report queue dropped since the last one.
  void warnOfDrops();
  uint64_t droppedSnapshotsSeen_ = 0;
  uint64_t droppedExpiredSeen_ = 0;
  // Visits up to `slots` slots of the table; true once the snapshot is complete.
  bool continueSnapshot(std::size_t slots);
  // The memory guard's eviction: when a tick finds the heap over its threshold, the
  // snapshot's walk notes every flow's deadline; once it is over, the quarter of the
  // flows with the earliest deadlines (the longest idle) are expired, a step of table
  // slots at a time, with their final figures handed over as for any expiry.
  void planEviction();
  bool continueEviction(std::size_t slots);
  static constexpr std::size_t kEvictFraction = 4;
  std::vector<int64_t> evictDeadlines_;
  bool evicting_ = false;
  int64_t evictBefore_ = 0;
  std::size_t evictLeft_ = 0;
  uint64_t evictedNow_ = 0;
  uint64_t evictedFlows_ = 0;
  FlowMap::Cursor evictCursor_ = FlowMap::kBegin;
  void pushExpired() { out_->PushExpired(meter_.Expired()); }
  // Copies the histograms and the capture counters into the export slot.
  void publish();
  void scheduleWork();

  // The capture loops measure frames through a short pipeline: while a frame is read
  // and decoded, the table slots and records of the frames before it are fetched
  // into the cache. Frames are measured in capture order; the pipeline is drained
  // before any other work on the table and at the end of a loop.
  void drainPipeline();
  static constexpr std::size_t kFindLag = 2;
  static constexpr std::size_t kTimedLag = 4;
  static constexpr std::size_t kPipelineDepth = 8;  // a power of two, above kTimedLag
  std::array<Segment, kPipelineDepth> pipeline_;
  std::size_t pipeHead_ = 0;  // next to measure
  std::size_t pipeTail_ = 0;  // next free

 public:
  // The set that decides direction (a capture file's whitelist once set up).
  const AddressSet& DirectionSet() const { return meter_.GetDirection().Set(); }

 private:

  // The instance's workers besides this sniffer (a lead's), made with it.
  std::vector<std::unique_ptr<FathomSniffer>> workers_;
  // Where this sniffer's snapshots and expired flows go: its own queue, or its lead's.
  ReportQueue* out_;

  Lifecycle t_;
  Error endError_;  // written by the task before it ends, read once it has
  std::atomic<int> fatalCode_{0};
  std::atomic<bool> setUp_{false};
  // The whitelisted peers, once set up.
  AddressSet whitelistIPs_;
  std::atomic<bool> stop_{false};
  EventFd stopEvent_;

  // The sniffer's clock and its work.
  const int64_t constructedWall_;
  const int64_t constructedMono_;
  bool clockStarted_ = false;
  int64_t now_ = 0;
  int64_t nextWork_ = 0;   // the clock reading at which housekeeping has work
  bool busy_ = false;      // housekeeping has work left over from its last call
  int64_t nextTick_ = 0;   // the next reporting tick
  bool snapshotting_ = false;
  bool finalSnapshot_ = false;
  FlowMap::Cursor snapCursor_ = FlowMap::kBegin;
  Snapshot snapshot_;
  bool recordFlushed_ = false;
  HousekeepingStats stats_;
  // The measuring: the flow table, the wheel, the peers (of the interval under way for a
  // live source, of the whole file for a capture file, handed over by the final report)
  // and the counters. Which side is local is one of the two sets (in a capture file its
  // set is also the file's whitelist filter).
  flows::FlowMeter meter_;
  // The Prometheus endpoint's figures, when it is on (see ExportTo).
  std::shared_ptr<ExportSlot> export_;
  std::unique_ptr<PeerHistograms> histograms_;
  int64_t nextPublish_ = std::numeric_limits<int64_t>::max();

  // The memory guard.
  MemoryProbes memory_;
  uint64_t totalMemory_ = 0;
};

}  // namespace fathom::capture
