#include "capture/sniffer.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/clock.hpp"
#include "logging/log.hpp"
#include "capture/memory.hpp"

namespace fathom::capture {

using namespace flows;
using namespace handover;
namespace {

constexpr int64_t kBytesPerMiB = 1 << 20;

// Expiries looked at, and table slots copied into a snapshot, per step between two
// frames: a step costs well under a millisecond, so no frame waits long behind it.
constexpr std::size_t kExpiryStep = 1024;
constexpr std::size_t kSnapshotStep = 4096;
// A snapshot buffer with room for more than this many times the flows of the table
// gives its room back (a burst of flows has gone): what a tick keeps follows the table.
constexpr std::size_t kSnapshotSlack = 2;
constexpr std::size_t kSnapshotKeep = 4096;

int64_t secondsToNanos(int64_t s) {
  int64_t ns;
  if (__builtin_mul_overflow(s, kNanosPerSecond, &ns)) {
    return s < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ns;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}


// The ring size libpcap takes is an int: larger settings are cut to the largest
// whole MiB it can hold.
int64_t captureBufferBytes(int64_t mib) {
  constexpr int64_t kMaxMiB = std::numeric_limits<int>::max() / kBytesPerMiB;
  if (mib <= 0) mib = config::kDefaultCaptureBufferMB;
  return std::min(mib, kMaxMiB) * kBytesPerMiB;
}

void logSummaryLine(const FlowKey& key, uint64_t sampled, uint64_t srtt) {
  log::Info("Flow {}\t w/ {} packets\tRTT:{:6.2f} ms", key.Text().view(), sampled,
            static_cast<double>(srtt) / kNanosPerMilli);
}

// A capture file's summary names every flow it held: one that leaves early says so now.
void logLeavingFlow(void*, const TCPAccounting& flow) {
  if (flow.Sampled > 0) logSummaryLine(flow.Key(), flow.Sampled, flow.SRTT());
}

flows::FlowMeterSettings meterSettings(const config::InitConfig& init, const config::Config& instance) {
  const std::size_t workers = static_cast<std::size_t>(std::clamp<int64_t>(instance.Workers, 1, config::kMaxWorkers));
  flows::FlowMeterSettings m;
  m.idleNanos = secondsToNanos(init.IdleTTL);
  m.closeNanos = secondsToNanos(init.ExpTTL);
  m.closeTimer = init.ExpTTL > 0;
  // The idle time of a flow that has carried no data in either direction (at most IdleTTL).
  m.noDataNanos = std::min(m.idleNanos, kNoDataTTLSeconds * kNanosPerSecond);
  // The instance's max_flows, shared evenly by its workers.
  m.maxFlows = static_cast<std::size_t>(
      std::max<int64_t>(std::max<int64_t>(init.MaxFlows, 1) / static_cast<int64_t>(workers), 1));
  m.distributionSamples = static_cast<std::size_t>(std::max<int64_t>(init.DistributionSamples, 0));
  m.handOverEveryExpiry = log::Enabled(log::Level::Info);
  return m;
}

}  // namespace

FathomSniffer::FathomSniffer(const config::InitConfig& init, const config::Config& instance,
                             std::string baseFilter, MemoryProbes memory)
    : FathomSniffer(init, instance, std::move(baseFilter), std::move(memory), nullptr) {}

FathomSniffer::FathomSniffer(const config::InitConfig& init, const config::Config& instance,
                             std::string baseFilter, MemoryProbes memory, const WorkerOf* worker)
    : Iface(instance.Interface),
      Snaplen(init.Snaplen),
      BufferBytes(captureBufferBytes(init.CaptureBufferMB)),
      Filter(std::move(baseFilter)),
      ExpTTL(init.ExpTTL),
      IdleTTL(init.IdleTTL),
      workerIndex_(worker != nullptr ? worker->index : 0),
      workerCount_(static_cast<std::size_t>(std::clamp<int64_t>(instance.Workers, 1, config::kMaxWorkers))),
      isWorker_(worker != nullptr),
      statsdIP(init.StatsdIP),
      statsdPort(static_cast<int32_t>(init.StatsdPort)),
      decoder(NewFathomDecoder()),
      config(instance),
      out_(worker != nullptr ? &worker->lead->reports : &reports),
      // A lead's workers run on its clock's origin: the same reporting ticks and
      // sampling windows.
      constructedWall_(worker != nullptr ? worker->lead->constructedWall_ : SystemClock().WallNanos()),
      constructedMono_(worker != nullptr ? worker->lead->constructedMono_ : SystemClock().MonoNanos()),
      meter_(meterSettings(init, instance)),
      memory_(std::move(memory)) {
  if (worker != nullptr && Iface == config::kFileInterface) {
    source = std::make_unique<RingSource>();
  } else if (Iface == config::kFileInterface) {
    source = std::make_unique<FileSource>(config.Pcap);
  } else {
    source = std::make_unique<LiveSource>(Iface, Snaplen, BufferBytes);
  }
  meter_.SetDirection(Direction(hostIPs, true));
  if (!source->Live()) meter_.SetExpiryHook({&logLeavingFlow, nullptr});
  sampleTS = constructedWall_;
  sampleDeadline = saturatingAdd(sampleTS, secondsToNanos(config.SampleDuration));
  config.Tags.push_back("iface:" + Iface);
  // A live source's clock runs from construction, so reporting ticks and expiry start
  // at once; a file's starts with its first frame.
  if (source->Live()) startOrMove(constructedWall_);

  if (!memory_.heapBytes) memory_.heapBytes = HeapInUse;
  Result<uint64_t> total = memorySize(memory_.meminfoPath.empty() ? kMeminfoPath : memory_.meminfoPath);
  if (!total) {
    log::Warn("Error getting memory size. Relying on OOM to keep process in check. Err: {}", total.Err());
  } else {
    totalMemory_ = total.Value();
  }

  if (worker != nullptr || workerCount_ == 1) return;
  // glibc sets its allocator's state up at its first use, and the workers' ticks, which
  // fall at the same moment, may each read the heap's figure first: a race inside glibc
  // (its thread's arena counted twice, which aborts the thread's exit; seen under
  // AddressSanitizer, whose own allocator leaves glibc's untouched until then). The
  // lead's task is first, here.
  (void)memory_.heapBytes();
  // The lead: its workers, made now so that a stop request reaches them from any thread.
  // Live, the lead captures too, as the first of them; a file's lead only reads.
  const std::size_t first = source->Live() ? 1 : 0;
  reports.SetProducers(workerCount_);
  for (std::size_t i = first; i < workerCount_; ++i) {
    const WorkerOf role{i, this};
    workers_.push_back(std::unique_ptr<FathomSniffer>(new FathomSniffer(init, instance, Filter, memory_, &role)));
  }
}

FathomSniffer::~FathomSniffer() {
  RequestStop();
  t_.Kill();
  t_.Wait();
  // Before the queue they push into goes.
  workers_.clear();
}

void FathomSniffer::AttachReporter(std::unique_ptr<Reporting> r) {
  reporter = std::move(r);
  reports.SetPolicy(reporter && !source->Live() ? ReportQueue::FullPolicy::Wait : ReportQueue::FullPolicy::KeepLatest);
}

void FathomSniffer::ExportTo(std::shared_ptr<ExportSlot> slot) {
  export_ = std::move(slot);
  histograms_ = std::make_unique<PeerHistograms>();
  meter_.Peers().Track(histograms_.get());
  if (clockStarted_) nextPublish_ = saturatingAdd(now_, kPublishIntervalNanos);
  scheduleWork();
  for (const auto& w : workers_) w->ExportTo(std::make_shared<ExportSlot>());
}

std::vector<std::shared_ptr<ExportSlot>> FathomSniffer::ExportSlots() const {
  std::vector<std::shared_ptr<ExportSlot>> slots;
  if (!export_) return slots;
  slots.push_back(export_);
  for (const auto& w : workers_) slots.push_back(w->export_);
  return slots;
}

void FathomSniffer::SetSampleHook(SampleHook hook) {
  meter_.SetSampleHook(hook);
  for (const auto& w : workers_) w->SetSampleHook(hook);
}

void FathomSniffer::publish() {
  (void)meter_.Peers().Peers();  // adds the samples noted so far
  std::shared_ptr<ExportedFigures> figures = export_->Buffer();
  figures->peers.assign(histograms_->All().begin(), histograms_->All().end());
  const CaptureCounts counts = source->Counts();
  figures->packets = counts.packets;
  figures->kernelDrops = counts.kernelDrops;
  figures->anomalies = meter_.Anomalies();
  figures->anomalies.Count(handover::Anomaly::BadRecordTime, counts.badRecordTime);
  figures->coverage = meter_.GetCoverage();
  figures->coverage.notWhitelisted += counts.notWhitelisted;
  export_->Publish(std::move(figures));
  nextPublish_ = saturatingAdd(now_, kPublishIntervalNanos);
}

void FathomSniffer::Start() {
  // The end is announced only once the tracker says so: whoever hears of it and asks
  // Running or EndedCleanly gets the final answer.
  t_.Go(
      [this](std::stop_token) {
        Error err = Sniff();
        endError_ = err;
        return err;
      },
      [this] {
        if (onEnded) onEnded();
      });
}

Error FathomSniffer::Stop() {
  RequestStop();
  t_.Kill();
  return t_.Wait();
}

void FathomSniffer::die(Error err) {
  t_.Kill(std::move(err));
  RequestStop();
}

Error FathomSniffer::Sniff() {
  if (isWorker_) return workerSniff();
  auto stopReporter = [this] {
    reports.Close();
    return reporter ? reporter->Stop() : Error();
  };
  pin(0);
  Error err = SetUp();
  if (!err) err = setUpWorkers();
  if (err) {
    stopReporter();
    die(err);
    return err;
  }
  startWorkers();
  setUp_.store(true, std::memory_order_release);
  log::Info("reading in packets");
  Capture();
  stopWorkers();
  // The summary first: a capture file's peers are handed over by the last report.
  LogSummary();
  FinalReport();
  reports.Close();
  return stopReporter();
}

bool FathomSniffer::SetUpDone() const {
  if (!setUp_.load(std::memory_order_acquire)) return false;
  return std::all_of(workers_.begin(), workers_.end(), [](const auto& w) { return w->SetUpDone() || !w->Running(); });
}

Error FathomSniffer::setUpWorkers() {
  if (workers_.empty()) return {};
  auto* live = dynamic_cast<LiveSource*>(source.get());
  uint16_t group = 0;
  if (live != nullptr) {
    if (Error err = live->JoinFanout(group, /*first=*/true)) {
      log::Critical("{}", err);
      return err;
    }
  }
  std::vector<FrameRing*> rings;
  for (const auto& w : workers_) {
    w->hostIPs = hostIPs;
    w->whitelistIPs_ = whitelistIPs_;
    w->meter_.SetDirection(w->source->MakeDirection(w->hostIPs, w->whitelistIPs_));
    w->Filter = Filter;
    if (live == nullptr) {
      w->decoder.SetLinkType(pcap_datalink(source->Handle()));
      rings.push_back(&static_cast<RingSource&>(*w->source).Ring());
      continue;
    }
    // Each worker's own handle, with the same filter, in the same fanout group: all of
    // them before the lead's set-up is done, and so before privileges are dropped.
    if (Error err = w->source->Open(*w)) return err;
    std::string why;
    if (!w->source->SetFilter(Filter, "", {}, Iface, why)) {
      log::Critical("error setting BPF filter: {}", why);
      return Error(why);
    }
    if (Error err = static_cast<LiveSource&>(*w->source).JoinFanout(group, /*first=*/false)) {
      log::Critical("{}", err);
      return err;
    }
  }
  if (live == nullptr) static_cast<FileSource&>(*source).FeedWorkers(std::move(rings));
  log::Info("{} capture workers on {}{}", workerCount_, log::quoted(Iface),
            live != nullptr ? fmt::format(", fanout group {}", group) : std::string(", one reader"));
  return {};
}

void FathomSniffer::startWorkers() {
  for (const auto& w : workers_) w->Start();
}

void FathomSniffer::stopWorkers() {
  // Live workers capture until asked to stop; a file's workers end once they have
  // measured what the reader handed them (or at a stop request, which reaches them too).
  if (source->Live()) {
    for (const auto& w : workers_) w->RequestStop();
  }
  for (const auto& w : workers_) {
    if (Error err = w->t_.Wait()) log::Info("Error shutting down a worker on {}: {}", log::quoted(Iface), err);
  }
}

Error FathomSniffer::workerSniff() {
  // A live lead captures as task 0; a file's reader is task 0 and its workers 1 to N.
  pin(source->Live() ? workerIndex_ : workerIndex_ + 1);
  setUp_.store(true, std::memory_order_release);
  Capture();
  return {};
}

void FathomSniffer::pin(std::size_t task) {
  if (config.Cpus.empty()) return;
  const int64_t cpu = config.Cpus[task % config.Cpus.size()];
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<int>(cpu), &set);
  if (int rc = ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set); rc != 0) {
    log::Warn("Unable to pin capture task {} on {} to CPU {}: {}", task, log::quoted(Iface), cpu, std::strerror(rc));
  }
}

void FathomSniffer::Capture() { source->Run(*this); }
void FathomSniffer::SniffLive() { Capture(); }
void FathomSniffer::SniffOffline() { Capture(); }

Error FathomSniffer::OpenLive() { return source->Open(*this); }
Error FathomSniffer::OpenOffline() { return source->Open(*this); }

void FathomSniffer::AddHostIP(const IPv4Address& ip) { hostIPs.Insert(AddressKey(ip.data())); }
void FathomSniffer::AddHostIP(const IPAddress& ip) { hostIPs.Insert(ip); }

void FathomSniffer::RequestStop() {
  stop_.store(true, std::memory_order_release);
  stopEvent_.Signal();
  for (const auto& w : workers_) w->RequestStop();
}

// ---------------------------------------------------------------- the clock and its work

void FathomSniffer::startOrMove(int64_t t) {
  if (clockStarted_) {
    now_ = t;
    return;
  }
  clockStarted_ = true;
  now_ = t;
  meter_.Wheel().Start(t);
  nextTick_ = saturatingAdd(t, kReportIntervalSeconds * kNanosPerSecond);
  if (export_) nextPublish_ = saturatingAdd(t, kPublishIntervalNanos);
  scheduleWork();
}

void FathomSniffer::AdvanceIdle() {
  if (!source->Live()) return;
  observe(constructedWall_ + (SystemClock().MonoNanos() - constructedMono_));
}

void FathomSniffer::scheduleWork() {
  // The wheel has work once the clock leaves the tick it is in, if anything is armed.
  const ExpiryWheel& wheel = meter_.Wheel();
  const int64_t tick = wheel.TickNanos();
  const int64_t wheelNext = wheel.Armed() == 0 ? std::numeric_limits<int64_t>::max()
                                                : saturatingAdd(FloorDiv(now_, tick) * tick, tick);
  nextWork_ = std::min({wheelNext, nextTick_, nextPublish_});
}

void FathomSniffer::housekeeping() {
  // Everything read so far is measured first: the work below sees the table as it
  // would have been had the frames been handled one at a time.
  drainPipeline();
  const int64_t began = SystemClock().MonoNanos();
  FlowMap& flows = meter_.Flows();
  const std::size_t tableBefore = flows.Size();
  busy_ = !meter_.Wheel().Advance(now_, kExpiryStep, [this](WheelLink& l) { expire(TCPAccounting::OfExpiry(l)); });
  const bool expired = flows.Size() != tableBefore;
  // No tick before the clock has started (frames that cannot be read do not start it).
  bool ticked = false;
  if (clockStarted_ && !snapshotting_ && now_ >= nextTick_) {
    ticked = true;
    logHeldLines();
    logInterval();
    beginSnapshot(false);
    const int64_t period = kReportIntervalSeconds * kNanosPerSecond;
    // Ticks that fell due meanwhile collapse into this one.
    nextTick_ = saturatingAdd(nextTick_, period);
    if (nextTick_ <= now_) nextTick_ = saturatingAdd(nextTick_, (now_ - nextTick_) / period * period + period);
  }
  // The interval's flows were handed over with the tick: the endpoint gets them now.
  if (export_ && (ticked || now_ >= nextPublish_)) publish();
  const bool snapshotting = snapshotting_;
  if (snapshotting_ && !continueSnapshot(kSnapshotStep)) busy_ = true;
  if (evicting_ && !snapshotting_ && !continueEviction(kSnapshotStep)) busy_ = true;
  pushExpired();
  scheduleWork();
  if (snapshotting || expired) noteStep(SystemClock().MonoNanos() - began, snapshotting);
}

void FathomSniffer::noteStep(int64_t nanos, bool snapshotting) {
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

void FathomSniffer::warnOfDrops() {
  const uint64_t snapshots = out_->DroppedSnapshots(), expired = out_->DroppedExpired();
  if (snapshots == droppedSnapshotsSeen_ && expired == droppedExpiredSeen_) return;
  meter_.Anomalies().Count(handover::Anomaly::ReportReplaced, snapshots - droppedSnapshotsSeen_);
  meter_.Anomalies().Count(handover::Anomaly::ExpiredFlowDropped, expired - droppedExpiredSeen_);
  log::Warn("The reporter fell behind: {} report(s) replaced by newer ones and {} expired flow(s) dropped since "
            "the last report",
            snapshots - droppedSnapshotsSeen_, expired - droppedExpiredSeen_);
  droppedSnapshotsSeen_ = snapshots;
  droppedExpiredSeen_ = expired;
}

void FathomSniffer::fitSnapshotBuffer() {
  if (snapshot_.measured.capacity() > std::max(kSnapshotKeep, kSnapshotSlack * meter_.Flows().Size())) {
    std::vector<FlowFigures>().swap(snapshot_.measured);
    std::vector<FlowKey>().swap(snapshot_.flushed);
  }
}

void FathomSniffer::beginSnapshot(bool final) {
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
  if (source->Live() || final) {
    PeerTable& peers = meter_.Peers();
    snapshot_.keep = peers.Keep();
    snapshot_.peers = std::move(unfinished);
    std::vector<PeerFigures> current = peers.Take();
    MergePeers(snapshot_.peers, current, peers.Keep());
  }
  snapshot_.flows = meter_.Flows().Size();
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
  if (totalMemory_ != 0) {
    snapshot_.heapShare = static_cast<double>(memory_.heapBytes()) / static_cast<double>(totalMemory_);
  }
  snapshot_.forcedFlush = snapshot_.heapShare >= kMemoryThreshold;
  evictDeadlines_.clear();
  if (snapshot_.forcedFlush) evictDeadlines_.reserve(snapshot_.flows);
}

bool FathomSniffer::continueSnapshot(std::size_t slots) {
  const int64_t nowSeconds = FloorDiv(now_, kNanosPerSecond);
  const bool flush = !finalSnapshot_;
  FlowMap& flows = meter_.Flows();
  snapCursor_ = flows.Visit(snapCursor_, slots, [&](TCPAccounting& f) {
    if (f.Sampled > 0) {
      snapshot_.measured.push_back(FlowFigures{f.Key(), f.SRTT(), f.Jitter(), f.Last, f.Sampled});
      f.ReportedSampled = f.Sampled;
    }
    if (flush && (snapshot_.forcedFlush || nowSeconds - f.LastFlush > kFlushAgeSeconds)) {
      f.Flush(nowSeconds);
      if (recordFlushed_) snapshot_.flushed.push_back(f.Key());
    }
    if (flush && snapshot_.forcedFlush) evictDeadlines_.push_back(f.Expiry().Deadline());
  });
  if (!flows.AtEnd(snapCursor_)) return false;
  if (!evictDeadlines_.empty()) planEviction();
  // The flows that expired before the tick go out first: their reports belong to it.
  pushExpired();
  out_->PushSnapshot(snapshot_, workerIndex_);
  // The buffer that came back is the next tick's; it need not outgrow the table.
  fitSnapshotBuffer();
  // The queue's counts are the instance's: one of its producers speaks of them.
  if (workerIndex_ == 0) warnOfDrops();
  snapshotting_ = false;
  ++stats_.snapshots;
  return true;
}

void FathomSniffer::planEviction() {
  // The quarter of the flows with the earliest deadlines: the longest idle.
  const std::size_t target = evictDeadlines_.size() / kEvictFraction;
  std::vector<int64_t> deadlines;
  deadlines.swap(evictDeadlines_);
  if (target == 0) return;
  std::nth_element(deadlines.begin(), deadlines.begin() + static_cast<std::ptrdiff_t>(target - 1), deadlines.end());
  evictBefore_ = deadlines[target - 1];
  evictLeft_ = target;
  evicting_ = true;
  evictCursor_ = FlowMap::kBegin;
  evictedNow_ = 0;
}

bool FathomSniffer::continueEviction(std::size_t slots) {
  std::vector<TCPAccounting*> victims;
  FlowMap& flows = meter_.Flows();
  evictCursor_ = flows.Visit(evictCursor_, slots, [&](TCPAccounting& f) {
    if (victims.size() < evictLeft_ && f.Expiry().Deadline() <= evictBefore_) victims.push_back(&f);
  });
  // Out of the walk: a record leaves the table only once the walk has let go of it.
  for (TCPAccounting* f : victims) expire(*f);
  evictLeft_ -= victims.size();
  evictedNow_ += victims.size();
  evictedFlows_ += victims.size();
  meter_.Anomalies().Count(handover::Anomaly::FlowEvicted, victims.size());
  if (evictLeft_ > 0 && !flows.AtEnd(evictCursor_)) return false;
  evicting_ = false;
  log::Warn("Memory over {:.0f}% of the machine's: the {} longest-idle flows were evicted ({} in all)",
            kMemoryThreshold * 100, evictedNow_, evictedFlows_);
  return true;
}

void FathomSniffer::AdvanceTo(int64_t t) {
  drainPipeline();
  observe(t);
  do {
    housekeeping();
  } while (busy_);
}

void FathomSniffer::FinalReport() {
  if (workers_.empty()) {
    finalReport();
    return;
  }
  // The workers' tasks have ended. Each completes a tick it had under way, so that every
  // producer's part of it is in (a capture file's would otherwise wait for it), then
  // hands over its last snapshot.
  if (measures()) finishSnapshot();
  for (const auto& w : workers_) w->finishSnapshot();
  if (measures()) {
    finalReport();
  } else if (export_) {
    publish();  // a file's reader: every record it read
  }
  for (const auto& w : workers_) w->finalReport();
}

void FathomSniffer::finishSnapshot() {
  drainPipeline();
  while (snapshotting_) continueSnapshot(kSnapshotStep);
}

void FathomSniffer::finalReport() {
  drainPipeline();
  // A last snapshot of every flow, whatever an unfinished one had reached. Its steps are
  // timed like a tick's: a live capture has stopped by now, but a benchmark reads them.
  int64_t began = SystemClock().MonoNanos();
  beginSnapshot(true);
  if (export_) publish();
  bool done = false;
  while (!done) {
    done = continueSnapshot(kSnapshotStep);
    const int64_t now = SystemClock().MonoNanos();
    noteStep(now - began, true);
    began = now;
  }
  busy_ = false;
}

// ---------------------------------------------------------------- frames

bool FathomSniffer::decodeSegment(std::span<const uint8_t> frame, const CaptureInfo& info, Segment& seg,
                                  Error* err) {
  TCPSummary tcp;
  if (!decoder.DecodeCommonTCP(frame, tcp)) [[unlikely]] return decodeOther(frame, info, seg, err);
  segmentOf(tcp, info.Timestamp, seg);
  return true;
}

bool FathomSniffer::decodeOther(std::span<const uint8_t> frame, const CaptureInfo& info, Segment& seg, Error* err) {
  TCPSummary tcp;
  bool isTCP = false;
  if (Error e = decoder.DecodeTCP(frame, tcp, isTCP)) {
    meter_.Anomalies().Count(handover::AnomalyOfDecodeError(e.Message()));
    if (decodeLines_.Take() && log::Enabled(log::Level::Info)) logDecodeError(e);
    if (err != nullptr) *err = std::move(e);
    return false;
  }
  if (!isTCP) return false;
  segmentOf(tcp, info.Timestamp, seg);
  return true;
}

void FathomSniffer::logDecodeError(const Error& err) const {
  // The addresses of the last IP header read, when one was: who sends what cannot be read.
  const IPAddress* src = nullptr;
  IPAddress from, to;
  for (LayerType t : decoder.Decoded()) {
    if (t == LayerType::IPv4) {
      from = IPAddress::V4(decoder.ip4.SrcIP);
      to = IPAddress::V4(decoder.ip4.DstIP);
      src = &from;
    } else if (t == LayerType::IPv6) {
      from = IPAddress::V6(decoder.ip6.SrcIP);
      to = IPAddress::V6(decoder.ip6.DstIP);
      src = &from;
    }
  }
  if (src == nullptr) {
    log::Info("error decoding packet: {}", err);
  } else {
    log::Info("error decoding packet: {} (from {} to {})", err, from, to);
  }
}

void FathomSniffer::logInterval() {
  if (!measures() || !log::Enabled(log::Level::Info)) return;
  const handover::Coverage& coverage = meter_.GetCoverage();
  const handover::AnomalyCounts& anomalies = meter_.Anomalies();
  const std::string summary = handover::IntervalSummary(coverageSeen_, coverage, anomaliesSeen_, anomalies);
  if (workerCount_ == 1) {
    log::Info("Measured on {} in the last {} s: {}", log::quoted(Iface), kReportIntervalSeconds, summary);
  } else {
    log::Info("Measured on {} by worker {} in the last {} s: {}", log::quoted(Iface), workerIndex_,
              kReportIntervalSeconds, summary);
  }
  coverageSeen_ = coverage;
  anomaliesSeen_ = anomalies;
}

void FathomSniffer::logHeldLines() {
  if (const uint64_t held = decodeLines_.Roll(); held > 0) {
    log::Info("... and {} more frames failed to decode in the last {} s", held, kReportIntervalSeconds);
  }
  const uint64_t refusedSegments_ = meter_.GetCoverage().tableFull;
  if (refusedSegments_ != refusedSeen_) {
    if (workerCount_ == 1) {
      log::Warn("The flow table is full ({} flows): {} segments of new flows were not measured in the last {} s",
                meter_.MaxFlows(), refusedSegments_ - refusedSeen_, kReportIntervalSeconds);
    } else {
      log::Warn("The flow table of worker {} is full ({} flows, its share of max_flows): {} segments of new flows "
                "were not measured in the last {} s",
                workerIndex_, meter_.MaxFlows(), refusedSegments_ - refusedSeen_, kReportIntervalSeconds);
    }
    refusedSeen_ = refusedSegments_;
  }
}

Error FathomSniffer::handlePacket(std::span<const uint8_t> frame, const CaptureInfo& info) {
  // Frames read by a capture loop come first.
  drainPipeline();
  Segment seg;
  Error err;
  if (!decodeSegment(frame, info, seg, &err)) return err;
  measure(seg);
  Housekeeping();
  return {};
}

void FathomSniffer::HandleFrame(std::span<const uint8_t> frame, const CaptureInfo& info) {
  constexpr std::size_t kMask = kPipelineDepth - 1;
  Segment& seg = pipeline_[pipeTail_ & kMask];
  if (decodeSegment(frame, info, seg, nullptr)) {
    FlowMap& flows = meter_.Flows();
    flows.Prefetch(seg.key);
    ++pipeTail_;
    const std::size_t queued = pipeTail_ - pipeHead_;
    // A few frames back: its slot has been fetched by now; look its record up and fetch it.
    if (queued > kFindLag) {
      Segment& prev = pipeline_[(pipeTail_ - 1 - kFindLag) & kMask];
      prev.flow = flows.Get(prev.key);
      prev.epoch = flows.Epoch();
      if (prev.flow != nullptr) prev.flow->Prefetch();
    }
    // Further back: its record is in the cache by now; fetch the parts of its book-keeping
    // that measuring it will look at.
    if (queued > kTimedLag) {
      const Segment& older = pipeline_[(pipeTail_ - 1 - kTimedLag) & kMask];
      // (Also for an outgoing segment without data, which needs none: cheaper than a
      // branch on the direction.)
      if (older.flow != nullptr && older.epoch == flows.Epoch()) older.flow->Timed.prefetch(older.timed);
    }
    if (queued == kPipelineDepth) measure(pipeline_[pipeHead_++ & kMask]);
  }
  Housekeeping();
}

void FathomSniffer::drainPipeline() {
  while (pipeHead_ != pipeTail_) measure(pipeline_[pipeHead_++ & (kPipelineDepth - 1)]);
}

bool FathomSniffer::inSampleWindow(int64_t t) {
  if (t < sampleTS) return false;
  if (t > sampleDeadline) {
    if (log::Enabled(log::Level::Debug)) log::Debug("Updating next sample period: {}", log::FormatTime(t));
    sampleTS = saturatingAdd(sampleDeadline, secondsToNanos(config.SampleInterval));
    sampleDeadline = saturatingAdd(sampleTS, secondsToNanos(config.SampleDuration));
    return false;
  }
  return true;
}

void FathomSniffer::logFlowSummary() {
  drainPipeline();
  if (!log::Enabled(log::Level::Info)) return;
  logHeldLines();
  meter_.Flows().ForEach([](const TCPAccounting& f) {
    if (f.Sampled > 0) logSummaryLine(f.Key(), f.Sampled, f.SRTT());
  });
}

void FathomSniffer::LogSummary() {
  logFlowSummary();
  for (const auto& w : workers_) w->logFlowSummary();
  if (!log::Enabled(log::Level::Info) || source->Live()) return;
  // A file's peers over the whole file: the workers' figures of each peer, merged.
  std::vector<PeerFigures> merged;
  for (const auto& w : workers_) {
    std::vector<PeerFigures> theirs = w->meter_.Peers().Peers();
    MergePeers(merged, theirs, meter_.Peers().Keep());
  }
  for (const PeerFigures& p : workers_.empty() ? meter_.Peers().Peers() : merged) {
    const RTTSketch& r = p.rtt;
    log::Info("Peer {}: {} samples over {} flows, RTT min {:.2f} / p50 {:.2f} / p90 {:.2f} / p99 {:.2f} / max {:.2f} ms",
              p.key.Text(), r.Count(), p.flows, static_cast<double>(r.Min()) / kNanosPerMilli,
              r.Quantile(50, 100) / kNanosPerMilli, r.Quantile(90, 100) / kNanosPerMilli,
              r.Quantile(99, 100) / kNanosPerMilli, static_cast<double>(r.Max()) / kNanosPerMilli);
  }
}

}  // namespace fathom::capture
