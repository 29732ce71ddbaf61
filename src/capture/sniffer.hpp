// FathomSniffer: the capture group of one instance, one capture device (or capture file),
// and the RTT measurement of the TCP flows (over IPv4 and IPv6) seen on it.
//
// It owns the instance's capture tasks, the report queue they hand their snapshots and
// expired flows to, the host names of the whitelist and the reporter at the queue's
// other end. A live instance of `workers: N` has N tasks, each with a handle of its own,
// joined in one fanout group that keeps both directions of a flow on one handle; a
// capture file read by N > 1 workers has a reader task, which hands each frame to the
// worker its flow's hash picks through a ring, and N worker tasks. The group's own
// thread sets everything up, starts the tasks that run on threads of their own, runs
// its lead task (the first live task, the file's reader, or the one task) itself, and
// once that has ended stops the others and does the end-of-run work (summary, last
// report) in order.
//
// Threading: the group's task owns its tasks' set-up and end; each task's frames are
// its own thread's. Other threads use Start/Stop/die/Running/SetUpDone/EndedCleanly/
// End/RequestStop/Progress (the main task, the analysis's progress line). The
// names are written by SetUp before the first hand-over and only read (by the reporter
// and the endpoint) afterwards; the queue's lock orders the two.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/lifecycle.hpp"
#include "capture/capture_source.hpp"
#include "capture/capture_task.hpp"
#include "capture/frame_sink.hpp"
#include "capture/housekeeper.hpp"
#include "config/config.hpp"
#include "flows/flow_meter.hpp"
#include "handover/export_slot.hpp"
#include "handover/name_map.hpp"
#include "handover/report_queue.hpp"

namespace fathom::capture {

using flows::SampleHook;

// Idle time after which a flow that has carried no data in either direction expires
// (IdleTTL when that is shorter): a handshake alone, or a flood of spoofed SYNs.
inline constexpr int64_t kNoDataTTLSeconds = 30;

// How far a capture file has been read, from any thread while it is read.
struct FileProgress {
  int64_t bytesRead = -1;  // -1: not known (not open yet, a pipe, or no file)
  uint64_t records = 0;
};

// What reading a capture file came to.
struct FileOutcome {
  std::string path;
  uint64_t records = 0;   // records the capture library handed over
  std::string readError;  // the library's reason when the read ended in an error
};

// Why a sniffer's run ends (or ended): the error, and the exit code the process should
// end with when set-up found the host itself unusable (no device list, the interface not
// found, the filter rejected) or when the live interface went away during the run (its
// last report sent); 0 when the fault is this sniffer's alone. Empty: no fault. Plain
// value.
struct EndReason {
  Error error;
  int exitCode = 0;

  explicit operator bool() const noexcept { return static_cast<bool>(error); }
};

class FathomSniffer {
 public:
  // Settings, fixed at construction; `instance.Workers` tasks.
  FathomSniffer(const config::InitConfig& init, const config::Config& instance, std::string baseFilter,
                MemoryProbes memory = {});
  FathomSniffer(const FathomSniffer&) = delete;
  FathomSniffer& operator=(const FathomSniffer&) = delete;
  // Stops the group's task if it still runs.
  ~FathomSniffer();

  const std::string Iface;
  const int64_t Snaplen = 0;
  const int64_t BufferBytes = 0;  // the kernel ring of a live capture
  const int64_t ExpTTL = 0;       // seconds; <= 0: no close timer
  const int64_t IdleTTL = 0;      // seconds
  // The base filter, and once set up, the filter in force.
  std::string Filter;

  const std::string& Interface() const { return Iface; }
  // The instance's settings; its tags end with "iface:<interface>".
  const config::Config& Instance() const { return config_; }
  // Snapshots and expired flows for the reporter.
  handover::ReportQueue& Reports() { return reports_; }
  // Address text to host name, for the reporter's tags and the endpoint's labels.
  handover::NameMap& Names() { return names_; }
  const handover::NameMap& Names() const { return names_; }
  // Puts `r` at the other end of the report queue. A capture file then waits for the
  // reporter rather than lose a report (what a file yields must not depend on how fast
  // it is read); a live capture never waits, nor does a sniffer without a reporter.
  void AttachReporter(std::unique_ptr<handover::Reporting> r);
  // Each task keeps cumulative per-peer RTT histograms and publishes them, with its
  // counters, every kPublishIntervalNanos of its clock and at each reporting tick: the
  // lead task to `slot`, every other task to a slot of its own made here (the endpoint
  // adds up the instance's slots). Before Start.
  void ExportTo(std::shared_ptr<handover::ExportSlot> slot);
  // The slots of the instance's tasks, the lead's first; empty without ExportTo.
  std::vector<std::shared_ptr<handover::ExportSlot>> ExportSlots() const;
  // Before Start: every sample also goes to `hook` (on the tasks' threads: a hook for
  // several workers takes samples from several threads).
  void SetSampleHook(SampleHook hook);
  handover::Reporting* Reporter() { return reporter_.get(); }
  // What the reporter lost, for the endpoint (any thread; 0 without a reporter).
  uint64_t DroppedMetrics() const { return reporter_ ? reporter_->DroppedMetrics() : 0; }
  // Called on the group's task when its run ends.
  void OnEnded(std::function<void()> f) { onEnded_ = std::move(f); }

  // Lifecycle, for the program's main task. Start runs the group's task; Stop asks it to
  // end, waits, and returns the recorded reason (the set-up error after a failed run);
  // die records `err` and asks the task to end; Running is true until one of those, or
  // until the run ends.
  void Start();
  // Before Start: every task waits, once set up, until Proceed (or a stop), so that the
  // program can give up its privileges between the set-up and the first frame.
  void HoldFirstFrame() { gate_.Hold(); }
  // The tasks held go on to read (a no-op when none is held).
  void Proceed() { gate_.Open(); }
  Error Stop();
  void die(Error err);
  bool Running() const { return t_.Alive(); }
  // SetUp has succeeded: the capture handles are open with their filter in force, the
  // names are looked up, and every task's thread has pinned itself to its CPU (when
  // `cpus` says so). Set before the first frame is read (and before the tasks wait for
  // Proceed, when held).
  bool SetUpDone() const;
  // The run has ended without an error (a capture file read to its end).
  bool EndedCleanly() const { return t_.Ended() && !t_.Alive() && !endReason_; }
  // Once the group's task has ended, what ended it: its error (none for a clean end)
  // and, for a set-up that found the host unusable, the exit code the process should end
  // with. Nothing while the task runs or before Start. A run that ends on its own is no
  // longer Running only once this is there.
  std::optional<EndReason> End() const;
  // A capture file's progress (any thread) and, once read, its outcome; none for live capture.
  FileProgress Progress() const;
  std::optional<FileOutcome> Outcome() const;

  // Set-up before capture: learns the interface's addresses, resolves the whitelist,
  // checks it is not local-only, builds and installs the capture filter. Opens the
  // source first if none is open. Empty when capture can begin; conditions that make
  // the host unusable (no device list, interface not found, filter rejected) come with
  // exit code 1.
  EndReason SetUp();
  // Opens the lead task's source (the live device, or the capture file). Failures are
  // logged and returned.
  Error OpenLive() { return lead().Open(); }
  Error OpenOffline() { return lead().Open(); }
  // The lead task's capture loop, on the calling thread (it opens nothing).
  void Capture() { lead().Run(); }
  void SniffLive() { Capture(); }
  void SniffOffline() { Capture(); }
  // Any thread: asks every task's loop to return.
  void RequestStop();
  bool StopRequested() const { return lead().Sink().StopRequested(); }
  // Logs one line per measured flow still in the tables (the end of a run), and for a
  // capture file one line per peer over the whole file: before FinalReport, which hands
  // the file's peers over.
  void LogSummary();
  // The end of a run: hands over what expired and a last snapshot of every measured
  // flow, every task's.
  void FinalReport();

  // The first measuring task's parts and figures, for tests and tools that drive one
  // task by hand.
  FrameSink& Front() { return tasks_.front()->Sink(); }
  CaptureSource& Source() { return lead().Source(); }
  flows::FathomDecoder& Decoder() { return Front().Decoder(); }
  flows::FlowMap& Flows() { return Front().Pipeline().Drained().Flows(); }
  const std::vector<handover::PeerFigures>& Peers() { return Front().Pipeline().Drained().Peers().Peers(); }
  // Marks `ip` as an address of the captured interface (before SetUp, segments from
  // such addresses are outgoing).
  void AddHostIP(const IPv4Address& ip);
  void AddHostIP(const IPAddress& ip);
  Error handlePacket(std::span<const uint8_t> frame, const CaptureInfo& info) { return Front().HandleOne(frame, info); }
  void HandleFrame(std::span<const uint8_t> frame, const CaptureInfo& info) { Front().HandleFrame(frame, info); }
  void EndFrames() { Front().EndFrames(); }
  bool inSampleWindow(int64_t t) { return Front().InSampleWindow(t); }
  const SampleWindow& Window() { return Front().Window(); }
  int64_t Now() { return Front().Keeper().Now(); }
  void AdvanceTo(int64_t t) { Front().Keeper().AdvanceTo(t); }
  const HousekeepingStats& Stats() { return Front().Keeper().Stats(); }
  void ResetStats() { Front().Keeper().ResetStats(); }
  std::size_t ArmedExpiries() { return Front().Pipeline().Meter().Wheel().Armed(); }
  uint64_t RefusedSegments() { return Front().Pipeline().Meter().GetCoverage().tableFull; }
  uint64_t EvictedFlows() { return Front().Keeper().EvictedFlows(); }
  const handover::AnomalyCounts& Anomalies() { return Front().Pipeline().Meter().Anomalies(); }
  const handover::Coverage& GetCoverage() { return Front().Pipeline().Meter().GetCoverage(); }
  const flows::AddressSet& DirectionSet() { return Front().DirectionSet(); }

 private:
  // The group's task body: set-up, the lead's capture loop, the summary and the last
  // report, then the reporter's stop.
  EndReason sniff();
  // The task the group's own thread runs: the file's reader, else the first task.
  CaptureTask& lead() { return reader_ ? *reader_ : *tasks_.front(); }
  const CaptureTask& lead() const { return reader_ ? *reader_ : *tasks_.front(); }
  // The tasks that run on threads of their own.
  std::span<const std::unique_ptr<CaptureTask>> ownThreads() const {
    return reader_ ? std::span(tasks_) : std::span(tasks_).subspan(1);
  }
  // Sets the other tasks up from the lead's set-up (their handles opened and joined to
  // the fanout group with the same filter, or their rings fed by the reader).
  Error setUpWorkers();
  void stopWorkers();
  Error stopReporter();

  const std::size_t workerCount_;
  config::Config config_;
  handover::NameMap names_;
  handover::ReportQueue reports_;
  // The measuring tasks, and a capture file's reader when workers measure it. Declared
  // after the queue they push into, so they go first.
  std::unique_ptr<CaptureTask> reader_;
  std::vector<std::unique_ptr<CaptureTask>> tasks_;
  // The same sources by kind, as made: the fanout group's handles, or the file.
  std::vector<LiveSource*> live_;
  FileSource* file_ = nullptr;
  std::vector<FrameRing*> rings_;  // the workers' rings, when a reader feeds them
  // The reporter at the queue's other end. Declared after what it reads, so it is
  // stopped and destroyed first.
  std::unique_ptr<handover::Reporting> reporter_;
  Lifecycle t_;
  EndReason endReason_;  // written by the task before it ends, read once it has
  std::atomic<bool> setUp_{false};
  StartGate gate_;
  std::function<void()> onEnded_;
};

}  // namespace fathom::capture
