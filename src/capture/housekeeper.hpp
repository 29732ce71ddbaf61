// A capture task's clock and the work it does between frames: the flows' expiries, the
// reporting tick (its log lines, and a snapshot of the table walked a step at a time so
// that no frame waits long behind it), the memory guard, and publishing the task's
// figures for the Prometheus endpoint.
//
// The clock is on the capture-time scale (ns since the Unix epoch): the latest capture
// time seen, and for a live source also the time elapsed since the instance was made on
// the monotonic clock, so that an idle link still expires flows and reports. Every
// decision here is taken on it.
// Threading: the capture task's alone; what it hands over goes through the report queue
// and the export slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/line_budget.hpp"
#include "capture/capture_source.hpp"
#include "capture/memory_guard.hpp"
#include "capture/segment_pipeline.hpp"
#include "flows/peer_histograms.hpp"
#include "handover/export_slot.hpp"
#include "handover/report_queue.hpp"

namespace fathom::capture {

// The reporting interval, on the task's clock (the product's; tests may shorten it).
inline constexpr int64_t kReportIntervalSeconds = 30;
// How often the task publishes its figures for the Prometheus endpoint, on its clock
// (besides each reporting tick).
inline constexpr int64_t kPublishIntervalNanos = kNanosPerSecond;
// Age of a flow's book-keeping, since creation or its last flush, past which a tick
// flushes it (strictly greater).
inline constexpr int64_t kFlushAgeSeconds = 600;


// What the work between frames cost, for benchmarks and tests.
struct HousekeepingStats {
  uint64_t snapshots = 0;  // snapshots handed over
  // The longest single step that did work (expiries, a snapshot's part): the longest a
  // frame waited behind housekeeping. Since the last ResetStats.
  int64_t longestStepNanos = 0;
  int64_t lastSnapshotNanos = 0;  // the last snapshot's steps, summed
  int64_t lastSnapshotLongestStepNanos = 0;
  uint64_t lastSnapshotSteps = 0;
  std::size_t lastSnapshotFlows = 0;  // flows in the table when it began
};

struct HousekeeperSettings {
  std::string iface;         // for the log lines
  bool live = false;         // the clock also runs with real time; peers are reported each tick
  int64_t originWall = 0;    // the instance's construction, on the wall clock and the
  int64_t originMono = 0;    // monotonic clock: every task of an instance ticks together
  int64_t reportIntervalNanos = kReportIntervalSeconds * kNanosPerSecond;
  std::size_t producer = 0;   // which of the instance's producers of reports this task is
  std::size_t producers = 1;  // and how many the instance has
};

class Housekeeper {
 public:
  // `out`: where snapshots and expired flows go (null: a task that measures nothing,
  // which only publishes its counts); `source`: whose counts are published.
  Housekeeper(HousekeeperSettings settings, SegmentPipeline& pipeline, handover::ReportQueue* out,
              MemoryProbes memory);
  Housekeeper(const Housekeeper&) = delete;
  Housekeeper& operator=(const Housekeeper&) = delete;

  void SetSource(CaptureSource* source) { source_ = source; }
  // Keeps cumulative per-peer histograms and publishes them, with the capture counts,
  // the anomalies and the coverage, to `slot` every kPublishIntervalNanos of the clock
  // and at each reporting tick. Before the task starts.
  void ExportTo(std::shared_ptr<handover::ExportSlot> slot);
  const std::shared_ptr<handover::ExportSlot>& Export() const { return export_; }

  int64_t Now() const { return now_; }
  // Moves the clock to a capture time (if later; the first starts it).
  void Observe(int64_t captureTime) {
    if (captureTime > now_ || !clockStarted_) startOrMove(captureTime);
  }
  // A live loop's wake-up: moves the clock by the monotonic time elapsed.
  void AdvanceIdle();
  // Work between frames, when due. Cheap when not.
  void Housekeeping() {
    if (now_ >= nextWork_ || busy_) housekeeping();
  }
  // Nanoseconds of the clock until Housekeeping has work, 0 when it has now.
  int64_t UntilWork() const { return busy_ ? 0 : nextWork_ - now_; }
  // Plans the wheel's work again (a flow was armed on an empty wheel).
  void ScheduleWork();
  // Does all the work under way (between frames it is done a step at a time).
  void FinishWork() {
    while (busy_) housekeeping();
  }
  // Moves the clock to `t` (if later) and does all the work that falls due, step by step
  // as between frames: a capture file's clock at its end, or a test's.
  void AdvanceTo(int64_t t);
  // A task that only reads (a capture file's reader): its clock, on which it publishes
  // its count of records read.
  void ReaderAt(int64_t t) {
    Observe(t);
    if (now_ >= nextPublish_) publish();
  }
  // Completes a snapshot under way and hands it over.
  void FinishSnapshot();
  // The end of a run: what expired and a last snapshot of every measured flow.
  void FinalReport();

  // Whether a line for a frame that cannot be decoded may be logged now (a few per
  // interval; the rest are counted and said once the interval ends).
  bool TakeDecodeLine() { return marks_.decodeLines.Take(); }
  // The lines held back and the table-full warnings, due at each tick and at the end.
  void LogHeldLines();

  const HousekeepingStats& Stats() const { return stats_; }
  void ResetStats() { stats_.longestStepNanos = 0; }
  uint64_t EvictedFlows() const { return guard_.Evicted(); }

 private:
  void startOrMove(int64_t t);
  void housekeeping();
  void logInterval();
  // Logs once per interval how many samples the peer tables refused in it, if any.
  void warnOfFullPeerTable();
  // Counts one step of work between frames that took `nanos` (of a snapshot, or not).
  void noteStep(int64_t nanos, bool snapshotting);
  void beginSnapshot(bool final);
  // Visits up to `slots` slots of the table; true once the snapshot is complete.
  bool continueSnapshot(std::size_t slots);
  // Gives back the snapshot buffer's room when the table has shrunk far below it.
  void fitSnapshotBuffer();
  // Logs once per report what the report queue dropped since the last one.
  void warnOfDrops();
  void pushExpired();
  // The source's counts (none for a task without one).
  CaptureCounts sourceCounts() const;
  // The task's coverage and anomalies: the flow meter's, with its source's findings.
  struct Totals {
    handover::Coverage coverage;
    handover::AnomalyCounts anomalies;
  };
  Totals totals(const CaptureCounts& counts) const;
  // Copies the histograms and the counters into the export slot.
  void publish();

  const HousekeeperSettings settings_;
  SegmentPipeline& pipeline_;
  handover::ReportQueue* const out_;
  CaptureSource* source_ = nullptr;

  // The clock and its work.
  bool clockStarted_ = false;
  int64_t now_ = 0;
  int64_t nextWork_ = 0;   // the clock reading at which housekeeping has work
  bool busy_ = false;      // housekeeping has work left over from its last call
  int64_t nextTick_ = 0;   // the next reporting tick
  int64_t nextPublish_ = std::numeric_limits<int64_t>::max();

  // The snapshot under way.
  bool snapshotting_ = false;
  bool finalSnapshot_ = false;
  flows::FlowMap::Cursor snapCursor_ = flows::FlowMap::kBegin;
  handover::Snapshot snapshot_;
  bool recordFlushed_ = false;
  HousekeepingStats stats_;

  MemoryGuard guard_;

  // The interval's lines: frames that could not be decoded (a few logged, the rest
  // counted), and what the table's refusals, the report queue's drops, the coverage and
  // the anomalies were when the last lines were written.
  struct Marks {
    LineBudget decodeLines;
    uint64_t refused = 0;
    uint64_t refusedSamples = 0;  // of the peer tables
    uint64_t droppedSnapshots = 0;
    uint64_t droppedExpired = 0;
    handover::Coverage coverage;
    handover::AnomalyCounts anomalies;
  } marks_;

  // The Prometheus endpoint's figures, when it is on (see ExportTo).
  std::shared_ptr<handover::ExportSlot> export_;
  std::unique_ptr<flows::PeerHistograms> histograms_;
};

}  // namespace fathom::capture
