#include "capture/housekeeper.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "logging/log.hpp"

namespace fathom::capture {

using namespace flows;
using namespace handover;

namespace {

// Expiries looked at, and table slots copied into a snapshot, per step between two
// frames: a step costs well under a millisecond, so no frame waits long behind it.
constexpr std::size_t kExpiryStep = 1024;
constexpr std::size_t kSnapshotStep = 4096;
// A snapshot buffer with room for more than this many times the flows of the table
// gives its room back (a burst of flows has gone): what a tick keeps follows the table.
constexpr std::size_t kSnapshotSlack = 2;
constexpr std::size_t kSnapshotKeep = 4096;

}  // namespace

Housekeeper::Housekeeper(HousekeeperSettings settings, SegmentPipeline& pipeline, ReportQueue* out,
                         MemoryProbes memory)
    : settings_(std::move(settings)),
      pipeline_(pipeline),
      out_(out),
      // A task that hands no report over has no tick, and so no guard.
      guard_(std::move(memory), out != nullptr) {
  // A live source's clock runs from construction, so reporting ticks and expiry start
  // at once; a file's starts with its first frame.
  if (settings_.live) startOrMove(settings_.originWall);
}

void Housekeeper::ExportTo(std::shared_ptr<ExportSlot> slot) {
  export_ = std::move(slot);
  histograms_ = std::make_unique<PeerHistograms>(pipeline_.Meter().MaxPeers());
  pipeline_.Drained().Peers().Track(histograms_.get());
  if (clockStarted_) nextPublish_ = SaturatingAdd(now_, kPublishIntervalNanos);
  ScheduleWork();
}

CaptureCounts Housekeeper::sourceCounts() const { return source_ != nullptr ? source_->Counts() : CaptureCounts{}; }

Housekeeper::Totals Housekeeper::totals(const CaptureCounts& counts) const {
  const FlowMeter& meter = pipeline_.Meter();
  Totals t{meter.GetCoverage(), meter.Anomalies()};
  // The source's own findings (a capture file's records) are the task's too.
  t.anomalies.Count(Anomaly::BadRecordTime, counts.badRecordTime);
  t.coverage.notWhitelisted += counts.notWhitelisted;
  return t;
}

void Housekeeper::publish() {
  FlowMeter& meter = pipeline_.Drained();
  (void)meter.Peers().Peers();  // adds the samples noted so far
  std::shared_ptr<ExportedFigures> figures = export_->Buffer();
  figures->peers.assign(histograms_->All().begin(), histograms_->All().end());
  const CaptureCounts counts = sourceCounts();
  figures->packets = counts.packets;
  figures->kernelDrops = counts.kernelDrops;
  Totals t = totals(counts);
  figures->anomalies = t.anomalies;
  figures->coverage = t.coverage;
  export_->Publish(std::move(figures));
  nextPublish_ = SaturatingAdd(now_, kPublishIntervalNanos);
}

void Housekeeper::startOrMove(int64_t t) {
  if (clockStarted_) {
    now_ = t;
    return;
  }
  clockStarted_ = true;
  now_ = t;
  pipeline_.Drained().Wheel().Start(t);
  nextTick_ = out_ != nullptr ? SaturatingAdd(t, settings_.reportIntervalNanos) : std::numeric_limits<int64_t>::max();
  if (export_) nextPublish_ = SaturatingAdd(t, kPublishIntervalNanos);
  ScheduleWork();
}

void Housekeeper::AdvanceIdle() {
  if (!settings_.live) return;
  Observe(settings_.originWall + (SystemClock().MonoNanos() - settings_.originMono));
}

void Housekeeper::ScheduleWork() {
  // The wheel has work once the clock leaves the tick it is in, if anything is armed.
  const ExpiryWheel& wheel = pipeline_.Meter().Wheel();
  const int64_t tick = wheel.TickNanos();
  const int64_t wheelNext = wheel.Armed() == 0 ? std::numeric_limits<int64_t>::max()
                                               : SaturatingAdd(FloorDiv(now_, tick) * tick, tick);
  nextWork_ = std::min({wheelNext, nextTick_, nextPublish_});
}

void Housekeeper::housekeeping() {
  // Everything read so far is measured first (Drained).
  FlowMeter& meter = pipeline_.Drained();
  const int64_t began = SystemClock().MonoNanos();
  FlowMap& flows = meter.Flows();
  const std::size_t tableBefore = flows.Size();
  busy_ = !meter.Wheel().Advance(now_, kExpiryStep, [&](WheelLink& l) { meter.Expire(TCPAccounting::OfExpiry(l)); });
  const bool expired = flows.Size() != tableBefore;
  // No tick before the clock has started (frames that cannot be read do not start it).
  bool ticked = false;
  if (clockStarted_ && !snapshotting_ && now_ >= nextTick_) {
    ticked = true;
    LogHeldLines();
    logInterval();
    beginSnapshot(false);
    const int64_t period = settings_.reportIntervalNanos;
    // Ticks that fell due meanwhile collapse into this one.
    nextTick_ = SaturatingAdd(nextTick_, period);
    if (nextTick_ <= now_) nextTick_ = SaturatingAdd(nextTick_, (now_ - nextTick_) / period * period + period);
  }
  // The interval's flows were handed over with the tick: the endpoint gets them now.
  if (export_ && (ticked || now_ >= nextPublish_)) publish();
  const bool snapshotting = snapshotting_;
  if (snapshotting_ && !continueSnapshot(kSnapshotStep)) busy_ = true;
  if (guard_.Evicting() && !snapshotting_ && !guard_.Continue(meter, kSnapshotStep)) busy_ = true;
  pushExpired();
  ScheduleWork();
  if (snapshotting || expired) noteStep(SystemClock().MonoNanos() - began, snapshotting);
}

void Housekeeper::pushExpired() {
  std::vector<ExpiredFlow>& expired = pipeline_.Drained().Expired();
  if (out_ != nullptr) {
    out_->PushExpired(expired);
  } else {
    expired.clear();
  }
}

void Housekeeper::noteStep(int64_t nanos, bool snapshotting) {
  stats_.longestStepNanos = std::max(stats_.longestStepNanos, nanos);
  if (!snapshotting) return;
  stats_.lastSnapshotNanos += nanos;
  stats_.lastSnapshotLongestStepNanos = std::max(stats_.lastSnapshotLongestStepNanos, nanos);
  ++stats_.lastSnapshotSteps;
  if (!snapshotting_ && log::Enabled(log::Level::Debug)) {
    log::Debug("Snapshot of {} flows took {:.3f} ms in {} steps, longest step {:.3f} ms", stats_.lastSnapshotFlows,
               static_cast<double>(stats_.lastSnapshotNanos) / kNanosPerMilli, stats_.lastSnapshotSteps,
               static_cast<double>(stats_.lastSnapshotLongestStepNanos) / kNanosPerMilli);
  }
}

void Housekeeper::warnOfDrops() {
  const uint64_t snapshots = out_->DroppedSnapshots(), expired = out_->DroppedExpired();
  if (snapshots == marks_.droppedSnapshots && expired == marks_.droppedExpired) return;
  pipeline_.Anomalies().Count(Anomaly::ReportReplaced, snapshots - marks_.droppedSnapshots);
  pipeline_.Anomalies().Count(Anomaly::ExpiredFlowDropped, expired - marks_.droppedExpired);
  log::Warn("The reporter fell behind: {} report(s) replaced by newer ones and {} expired flow(s) dropped since "
            "the last report",
            snapshots - marks_.droppedSnapshots, expired - marks_.droppedExpired);
  marks_.droppedSnapshots = snapshots;
  marks_.droppedExpired = expired;
}

void Housekeeper::fitSnapshotBuffer() {
  if (snapshot_.measured.capacity() > std::max(kSnapshotKeep, kSnapshotSlack * pipeline_.Meter().Flows().Size())) {
    std::vector<FlowFigures>().swap(snapshot_.measured);
    std::vector<FlowKey>().swap(snapshot_.flushed);
  }
}

void Housekeeper::beginSnapshot(bool final) {
  FlowMeter& meter = pipeline_.Drained();
  // The peers an unfinished snapshot took (the final one can cut one short) go out with
  // this one.
  std::vector<PeerFigures> unfinished;
  if (snapshotting_) unfinished = std::move(snapshot_.peers);
  snapshotting_ = true;
  finalSnapshot_ = final;
  snapCursor_ = FlowMap::kBegin;
  snapshot_.Clear();
  // A live interval's samples are reported at its tick; a capture file's are reported
  // once, over the whole file, by the final report.
  if (settings_.live || final) {
    PeerTable& peers = meter.Peers();
    snapshot_.keep = peers.Keep();
    snapshot_.peers = std::move(unfinished);
    std::vector<PeerFigures> current = peers.Take();
    MergePeers(snapshot_.peers, current, peers.Keep());
  }
  snapshot_.flows = meter.Flows().Size();
  // Room for every flow at once: growing the buffer step by step would copy it in one
  // step between two frames (tens of milliseconds at a million flows). Its pages are
  // touched, and faulted in, as the steps fill it.
  fitSnapshotBuffer();
  ReserveWithRoom(snapshot_.measured, snapshot_.flows);
  stats_.lastSnapshotNanos = 0;
  stats_.lastSnapshotLongestStepNanos = 0;
  stats_.lastSnapshotSteps = 0;
  stats_.lastSnapshotFlows = snapshot_.flows;
  if (final) return;
  recordFlushed_ = log::Enabled(log::Level::Debug);
  snapshot_.heapShare = guard_.HeapShare();
  snapshot_.forcedFlush = snapshot_.heapShare >= kMemoryThreshold;
  guard_.BeginWalk(snapshot_.forcedFlush, snapshot_.flows);
}

bool Housekeeper::continueSnapshot(std::size_t slots) {
  const int64_t nowSeconds = FloorDiv(now_, kNanosPerSecond);
  const bool flush = !finalSnapshot_;
  FlowMap& flows = pipeline_.Drained().Flows();
  snapCursor_ = flows.Visit(snapCursor_, slots, [&](TCPAccounting& f) {
    if (f.Sampled > 0) {
      snapshot_.measured.push_back(FlowFigures{f.Key(), f.SRTT(), f.Jitter(), f.Last, f.Sampled});
      f.ReportedSampled = f.Sampled;
    }
    if (flush && (snapshot_.forcedFlush || nowSeconds - f.LastFlush > kFlushAgeSeconds)) {
      f.Flush(nowSeconds);
      if (recordFlushed_) snapshot_.flushed.push_back(f.Key());
    }
    if (flush && snapshot_.forcedFlush) guard_.Note(f.Expiry().Deadline());
  });
  if (!flows.AtEnd(snapCursor_)) return false;
  guard_.EndWalk();
  // The flows that expired before the tick go out first: their reports belong to it.
  pushExpired();
  out_->PushSnapshot(snapshot_, settings_.producer);
  // The buffer that came back is the next tick's; it need not outgrow the table.
  fitSnapshotBuffer();
  // The queue's counts are the instance's: one of its producers speaks of them.
  if (settings_.producer == 0) warnOfDrops();
  snapshotting_ = false;
  ++stats_.snapshots;
  return true;
}

void Housekeeper::AdvanceTo(int64_t t) {
  pipeline_.Drain();
  Observe(t);
  do {
    housekeeping();
  } while (busy_);
}

void Housekeeper::FinishSnapshot() {
  pipeline_.Drain();
  while (snapshotting_) continueSnapshot(kSnapshotStep);
}

void Housekeeper::FinalReport() {
  pipeline_.Drain();
  if (out_ == nullptr) {
    if (export_) publish();  // a file's reader: every record it read
    return;
  }
  // A last snapshot of every flow, whatever an unfinished one had reached. Its steps are
  // timed like a tick's: a live capture has stopped by now, but a benchmark reads them.
  int64_t began = SystemClock().MonoNanos();
  beginSnapshot(true);
  bool done = false;
  while (!done) {
    done = continueSnapshot(kSnapshotStep);
    const int64_t now = SystemClock().MonoNanos();
    noteStep(now - began, true);
    began = now;
  }
  busy_ = false;
  // After the last hand-over, so that what it counted (a report replaced) is published too.
  if (export_) publish();
}

void Housekeeper::LogHeldLines() {
  if (const uint64_t held = marks_.decodeLines.Roll(); held > 0) {
    log::Info("... and {} more frames failed to decode in the last {} s", held,
              settings_.reportIntervalNanos / kNanosPerSecond);
  }
  const FlowMeter& meter = pipeline_.Meter();
  warnOfFullPeerTable();
  const uint64_t refused = meter.GetCoverage().tableFull;
  if (refused == marks_.refused) return;
  if (settings_.producers == 1) {
    log::Warn("The flow table is full ({} flows): {} segments of new flows were not measured in the last {} s",
              meter.MaxFlows(), refused - marks_.refused, settings_.reportIntervalNanos / kNanosPerSecond);
  } else {
    log::Warn("The flow table of worker {} is full ({} flows, its share of max_flows): {} segments of new flows "
              "were not measured in the last {} s",
              settings_.producer, meter.MaxFlows(), refused - marks_.refused,
              settings_.reportIntervalNanos / kNanosPerSecond);
  }
  marks_.refused = refused;
}

void Housekeeper::warnOfFullPeerTable() {
  // The samples noted so far are added first: the histograms refuse a batch at a time.
  PeerTable& peers = pipeline_.Drained().Peers();
  (void)peers.Peers();
  const uint64_t refused = peers.Refused();
  if (refused == marks_.refusedSamples) return;
  const int64_t seconds = settings_.reportIntervalNanos / kNanosPerSecond;
  if (settings_.producers == 1) {
    log::Warn("The peer table is full ({} peers): {} RTT samples of new peers were left out of the per-peer "
              "figures in the last {} s (their flows still count them)",
              peers.MaxPeers(), refused - marks_.refusedSamples, seconds);
  } else {
    log::Warn("The peer table of worker {} is full ({} peers, its share of max_peers): {} RTT samples of new peers "
              "were left out of the per-peer figures in the last {} s (their flows still count them)",
              settings_.producer, peers.MaxPeers(), refused - marks_.refusedSamples, seconds);
  }
  marks_.refusedSamples = refused;
}

void Housekeeper::logInterval() {
  if (!log::Enabled(log::Level::Info)) return;
  const Totals t = totals(sourceCounts());
  const std::string summary = IntervalSummary(marks_.coverage, t.coverage, marks_.anomalies, t.anomalies);
  const int64_t seconds = settings_.reportIntervalNanos / kNanosPerSecond;
  if (settings_.producers == 1) {
    log::Info("Measured on {} in the last {} s: {}", log::quoted(settings_.iface), seconds, summary);
  } else {
    log::Info("Measured on {} by worker {} in the last {} s: {}", log::quoted(settings_.iface), settings_.producer,
              seconds, summary);
  }
  marks_.coverage = t.coverage;
  marks_.anomalies = t.anomalies;
}

}  // namespace fathom::capture
