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

// Samples below a microsecond are floored: capture time stamps are not finer than that.
constexpr uint64_t kMinRTT = 1000;
// What a sub-microsecond sample adds to the smoothed RTT's sum: one above kMinRTT, as
// the figures have always counted it.
constexpr uint64_t kMinSmoothedRTT = 1001;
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

// Timed segments older than this (capture time) are let go at the next sweep even
// when nothing acknowledged them: no echo that late gives a sample worth having.
constexpr int64_t kTimedHorizonNanos = 10 * kNanosPerSecond;
constexpr std::size_t kGrowthNumerator = 25;
constexpr std::size_t kGrowthDenominator = 32;
// Maps smaller than this simply grow.
constexpr std::size_t kMinSweepCapacity = 16;

// Whether the map is full enough that running out of free slots would make it grow
// rather than just clear out its erased ones: the open-addressing table grows once
// more than 25/32 of its slots are taken.
template <typename Map>
bool nearGrowth(const Map& m) {
  return (m.size() + 1) * kGrowthDenominator > m.capacity() * kGrowthNumerator;
}

void sweepTimed(TCPAccounting& flow, int64_t now) {
  const int64_t oldest = now - kTimedHorizonNanos;
  const bool acked = flow.Seen.HaveHigh();
  const uint32_t high = flow.Seen.High();
  absl::erase_if(flow.Timed, [&](const auto& entry) {
    return (acked && SeqBefore(entry.first.Seq, high)) || entry.second < oldest;
  });
}

// Before an insertion that would make Timed grow: sweeps it instead, once enough
// insertions have happened since the last sweep to pay for walking it (so a map full
// of live entries grows as usual).
void sweepBeforeGrowth(TCPAccounting& flow, int64_t now) {
  ++flow.TimedInserts;
  const std::size_t capacity = flow.Timed.capacity();
  if (capacity < kMinSweepCapacity || !nearGrowth(flow.Timed) || flow.TimedInserts < capacity / 4) return;
  flow.TimedInserts = 0;
  sweepTimed(flow, now);
}

FlowFigures figuresOf(const TCPAccounting& f) { return FlowFigures{f.Key(), f.SRTT(), f.Jitter(), f.Last, f.Sampled}; }

void logSummaryLine(const FlowKey& key, uint64_t sampled, uint64_t srtt) {
  log::Info("Flow {}\t w/ {} packets\tRTT:{:6.2f} ms", key.Text().view(), sampled,
            static_cast<double>(srtt) / kNanosPerMilli);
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
      idleNanos_(secondsToNanos(init.IdleTTL)),
      closeNanos_(secondsToNanos(init.ExpTTL)),
      noDataNanos_(std::min(idleNanos_, kNoDataTTLSeconds * kNanosPerSecond)),
      workerIndex_(worker != nullptr ? worker->index : 0),
      workerCount_(static_cast<std::size_t>(std::clamp<int64_t>(instance.Workers, 1, config::kMaxWorkers))),
      isWorker_(worker != nullptr),
      maxFlows_(static_cast<std::size_t>(std::max<int64_t>(std::max<int64_t>(init.MaxFlows, 1) /
                                                                static_cast<int64_t>(workerCount_),
                                                            1))),
      statsdIP(init.StatsdIP),
      statsdPort(static_cast<int32_t>(init.StatsdPort)),
      decoder(NewFathomDecoder()),
      config(instance),
      out_(worker != nullptr ? &worker->lead->reports : &reports),
      // A lead's workers run on its clock's origin: the same reporting ticks and
      // sampling windows.
      constructedWall_(worker != nullptr ? worker->lead->constructedWall_ : SystemClock().WallNanos()),
      constructedMono_(worker != nullptr ? worker->lead->constructedMono_ : SystemClock().MonoNanos()),
      peers_(static_cast<std::size_t>(std::max<int64_t>(init.DistributionSamples, 0))),
      memory_(std::move(memory)) {
  if (worker != nullptr && Iface == config::kFileInterface) {
    source = std::make_unique<RingSource>();
  } else if (Iface == config::kFileInterface) {
    source = std::make_unique<FileSource>(config.Pcap);
  } else {
    source = std::make_unique<LiveSource>(Iface, Snaplen, BufferBytes);
  }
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
  peers_.Track(histograms_.get());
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
  sampleHook_ = hook;
  for (const auto& w : workers_) w->SetSampleHook(hook);
}

void FathomSniffer::publish() {
  (void)peers_.Peers();  // adds the samples noted so far
  std::shared_ptr<ExportedFigures> figures = export_->Buffer();
  figures->peers.assign(histograms_->All().begin(), histograms_->All().end());
  const CaptureCounts counts = source->Counts();
  figures->packets = counts.packets;
  figures->kernelDrops = counts.kernelDrops;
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
    w->direction_ = w->source->MakeDirection(w->hostIPs, w->whitelistIPs_);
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
  wheel_.Start(t);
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
  const int64_t tick = wheel_.TickNanos();
  const int64_t wheelNext = wheel_.Armed() == 0 ? std::numeric_limits<int64_t>::max()
                                                : saturatingAdd(FloorDiv(now_, tick) * tick, tick);
  nextWork_ = std::min({wheelNext, nextTick_, nextPublish_});
}

void FathomSniffer::housekeeping() {
  // Everything read so far is measured first: the work below sees the table as it
  // would have been had the frames been handled one at a time.
  drainPipeline();
  const int64_t began = SystemClock().MonoNanos();
  const std::size_t tableBefore = flows.Size();
  busy_ = !wheel_.Advance(now_, kExpiryStep, [this](WheelLink& l) { expire(TCPAccounting::OfExpiry(l)); });
  const bool expired = flows.Size() != tableBefore;
  // No tick before the clock has started (frames that cannot be read do not start it).
  bool ticked = false;
  if (clockStarted_ && !snapshotting_ && now_ >= nextTick_) {
    ticked = true;
    logHeldLines();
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

void FathomSniffer::expire(TCPAccounting& flow) {
  const bool unreported = flow.Sampled > flow.ReportedSampled;
  // The reporter logs every expiry; an expired flow without news matters only for that.
  if (unreported || log::Enabled(log::Level::Info)) {
    // A batch handed over leaves the vector without room: a whole step's worth is made once.
    if (expired_.capacity() == 0) expired_.reserve(kExpiryStep);
    expired_.push_back(ExpiredFlow{figuresOf(flow), unreported});
  }
  // A capture file's summary names every flow it held: one that leaves early says so now.
  if (!source->Live() && flow.Sampled > 0) logSummaryLine(flow.Key(), flow.Sampled, flow.SRTT());
  wheel_.Disarm(flow.Expiry());
  flows.Delete(&flow);
}

void FathomSniffer::warnOfDrops() {
  const uint64_t snapshots = out_->DroppedSnapshots(), expired = out_->DroppedExpired();
  if (snapshots == droppedSnapshotsSeen_ && expired == droppedExpiredSeen_) return;
  log::Warn("The reporter fell behind: {} report(s) replaced by newer ones and {} expired flow(s) dropped since "
            "the last report",
            snapshots - droppedSnapshotsSeen_, expired - droppedExpiredSeen_);
  droppedSnapshotsSeen_ = snapshots;
  droppedExpiredSeen_ = expired;
}

void FathomSniffer::fitSnapshotBuffer() {
  if (snapshot_.measured.capacity() > std::max(kSnapshotKeep, kSnapshotSlack * flows.Size())) {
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
    snapshot_.keep = peers_.Keep();
    snapshot_.peers = std::move(unfinished);
    std::vector<PeerFigures> current = peers_.Take();
    MergePeers(snapshot_.peers, current, peers_.Keep());
  }
  snapshot_.flows = flows.Size();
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
  snapCursor_ = flows.Visit(snapCursor_, slots, [&](TCPAccounting& f) {
    if (f.Sampled > 0) {
      snapshot_.measured.push_back(figuresOf(f));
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
  evictCursor_ = flows.Visit(evictCursor_, slots, [&](TCPAccounting& f) {
    if (victims.size() < evictLeft_ && f.Expiry().Deadline() <= evictBefore_) victims.push_back(&f);
  });
  // Out of the walk: a record leaves the table only once the walk has let go of it.
  for (TCPAccounting* f : victims) expire(*f);
  evictLeft_ -= victims.size();
  evictedNow_ += victims.size();
  evictedFlows_ += victims.size();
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
    if (decodeLines_.Take() && log::Enabled(log::Level::Info)) logDecodeError(e);
    if (err != nullptr) *err = std::move(e);
    return false;
  }
  if (!isTCP) return false;
  segmentOf(tcp, info.Timestamp, seg);
  return true;
}

void FathomSniffer::segmentOf(const TCPSummary& tcp, int64_t time, Segment& seg) {
  observe(time);
  seg.now = now_;
  if (!tcp.V6) {
    const uint32_t src = AddressKey(tcp.SrcIP.data()), dst = AddressKey(tcp.DstIP.data());
    const bool outgoing = direction_.Outgoing(src);
    seg.outgoing = outgoing;
    // Sides picked without a branch: one frame's direction says nothing of the next
    // one's, and a branch on it was mispredicted about every other frame (6 % of the
    // loop in the drain's profile).
    const uint32_t pick = 0u - uint32_t{outgoing};  // all ones for an outgoing segment
    const uint32_t local = (src & pick) | (dst & ~pick), remote = (dst & pick) | (src & ~pick);
    const uint16_t localPort = static_cast<uint16_t>((tcp.SrcPort & pick) | (tcp.DstPort & ~pick));
    const uint16_t remotePort = static_cast<uint16_t>((tcp.DstPort & pick) | (tcp.SrcPort & ~pick));
    // Written in place and hashed from the values themselves: a key assembled on the
    // stack and read back whole would wait for its parts' stores on every packet.
    seg.key.key.AssignV4(reinterpret_cast<const uint8_t*>(&local), localPort, reinterpret_cast<const uint8_t*>(&remote),
                         remotePort);
    FlowKey4 k4;
    std::memcpy(&k4.addresses, &local, IPAddress::kV4Bytes);
    std::memcpy(reinterpret_cast<char*>(&k4.addresses) + IPAddress::kV4Bytes, &remote, IPAddress::kV4Bytes);
    k4.ports = (uint32_t{localPort} << 16) | remotePort;
    seg.key.hash = absl::Hash<FlowKey4>{}(k4);
  } else {
    keyV6(seg, tcp);
  }
  seg.time = time;
  seg.closes = (tcp.FIN | tcp.RST) & tcp.ACK;
  seg.syn = tcp.SYN;
  seg.ackFlag = tcp.ACK;
  seg.ack = tcp.Ack;
  const uint32_t headers = tcp.HeadersLength;
  seg.hasPayload = tcp.IPLength != headers;
  // Timed under the sequence number its acknowledgement will carry: the byte after the
  // segment (a FIN takes one sequence number). A total length of 0 (segmentation
  // offload) gives no length: the captured payload is the best we know.
  const uint32_t payloadLen = tcp.IPLength >= headers ? tcp.IPLength - headers : tcp.PayloadLength;
  seg.end = tcp.Seq + payloadLen + (tcp.FIN ? 1u : 0u);
  // Chosen without a branch, as the sides are; an outgoing segment without data never
  // reads its key.
  const uint32_t pickOut = 0u - uint32_t{seg.outgoing};
  seg.timed = WithHash(TCPKey{(seg.end & pickOut) | (seg.ack & ~pickOut), (tcp.TSval & pickOut) | (tcp.TSecr & ~pickOut)});
  seg.flow = nullptr;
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

void FathomSniffer::logHeldLines() {
  if (const uint64_t held = decodeLines_.Roll(); held > 0) {
    log::Info("... and {} more frames failed to decode in the last {} s", held, kReportIntervalSeconds);
  }
  if (refusedSegments_ != refusedSeen_) {
    if (workerCount_ == 1) {
      log::Warn("The flow table is full ({} flows): {} segments of new flows were not measured in the last {} s",
                maxFlows_, refusedSegments_ - refusedSeen_, kReportIntervalSeconds);
    } else {
      log::Warn("The flow table of worker {} is full ({} flows, its share of max_flows): {} segments of new flows "
                "were not measured in the last {} s",
                workerIndex_, maxFlows_, refusedSegments_ - refusedSeen_, kReportIntervalSeconds);
    }
    refusedSeen_ = refusedSegments_;
  }
}

void FathomSniffer::keyV6(Segment& seg, const TCPSummary& tcp) {
  seg.outgoing = direction_.OutgoingV6(tcp.SrcIP.data());
  if (seg.outgoing) {
    seg.key.key.AssignV6(tcp.SrcIP.data(), tcp.SrcPort, tcp.DstIP.data(), tcp.DstPort);
  } else {
    seg.key.key.AssignV6(tcp.DstIP.data(), tcp.DstPort, tcp.SrcIP.data(), tcp.SrcPort);
  }
  seg.key.hash = absl::Hash<FlowKey>{}(seg.key.key);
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

void FathomSniffer::measure(Segment& seg) {
  TCPAccounting* flow = seg.flow != nullptr && seg.epoch == flows.Epoch() ? seg.flow : flows.Get(seg.key);
  // A flow whose deadline has passed is over, whether or not the wheel has got to it:
  // this segment starts a new one.
  if (flow != nullptr && flow->Expiry().Deadline() < seg.now) {
    expire(*flow);
    flow = nullptr;
  }
  bool created = false;
  if (flow == nullptr) {
    // A full table takes no new flow: a flood of spoofed connections costs a count, not
    // memory.
    if (flows.Size() >= maxFlows_) {
      ++refusedSegments_;
      return;
    }
    flow = flows.Add(seg.key, FloorDiv(seg.now, kNanosPerSecond));
    created = true;
  }
  updateFlow(*flow, seg, created);
}

void FathomSniffer::updateFlow(TCPAccounting& flow, const Segment& seg, bool created) {
  // Deadlines. Every segment keeps a flow alive for IdleTTL, except that once a FIN or
  // RST with ACK has closed it, the rest of the close (ACKs, the peer's FIN, RSTs) does
  // not: only data or a SYN brings a closed flow back.
  // A flow that has carried no data either way (a handshake alone, or a spoofed SYN)
  // lives a short time only, so a flood of them clears itself.
  if (seg.hasPayload) flow.CarriedData = true;
  if (created || !flow.Done || seg.hasPayload || seg.syn) {
    flow.Done = false;
    wheel_.Arm(flow.Expiry(), saturatingAdd(seg.now, flow.CarriedData ? idleNanos_ : noDataNanos_));
    // The wheel had nothing armed, so no work was planned for it.
    if (created && wheel_.Armed() == 1) scheduleWork();
  }
  if (ExpTTL > 0 && seg.closes && !flow.Done) {
    flow.Done = true;
    wheel_.Arm(flow.Expiry(), saturatingAdd(seg.now, closeNanos_));
  }
  // A new connection on the same addresses and ports starts a new sequence space.
  if (seg.syn) flow.Seen.clear();

  if (seg.outgoing) {
    // Data the peer has already acknowledged (a needless retransmission) can give no
    // honest sample: its echo, if any, belongs to the first transmission.
    if (seg.hasPayload && !(flow.Seen.HaveHigh() && SeqBefore(seg.end, flow.Seen.High()))) {
      if (!flow.Timed.contains(seg.timed)) sweepBeforeGrowth(flow, seg.time);
      flow.Timed.insert_or_assign(seg.timed, seg.time);
    }
    return;
  }
  if (seg.ackFlag) flow.Seen.Advance(seg.ack);
  auto it = flow.Timed.find(seg.timed);
  if (it == flow.Timed.end() || it->second == 0) return;
  const int64_t sentAt = it->second;
  if (!flow.Seen.contains(seg.ack)) {
    if (seg.ackFlag) {
      if (seg.time >= sentAt) takeSample(flow, sentAt, seg.time);
      // Captured before it was sent (the clock stepped back, or frames came out of
      // order): no sample, and the entry can never be matched sensibly again.
      flow.Timed.erase(it);
    }
    flow.Seen.insert(seg.ack);
  }
}

void FathomSniffer::takeSample(TCPAccounting& flow, int64_t sentAt, int64_t capturedAt) {
  const uint64_t n = flow.Sampled;
  const uint64_t rtt = static_cast<uint64_t>(capturedAt) - static_cast<uint64_t>(sentAt);
  const uint64_t m = rtt >= kMinRTT ? rtt : kMinSmoothedRTT;

  flow.SumRTT += m;
  if (n > 0) {
    // |rtt - Last| of the two as signed 64-bit values, negated in unsigned arithmetic
    // so no value can overflow.
    const uint64_t delta = rtt - flow.Last;
    flow.SumDiff += static_cast<int64_t>(delta) < 0 ? uint64_t{0} - delta : delta;
  }

  if (rtt > flow.Max) flow.Max = rtt;
  const uint64_t floored = rtt >= kMinRTT ? rtt : kMinRTT;
  if (floored < flow.Min) flow.Min = floored;
  flow.Last = rtt;
  flow.Sampled = n + 1;
  peers_.Add(flow, floored);
  if (sampleHook_.fn != nullptr) [[unlikely]] sampleHook_.fn(sampleHook_.context, flow, capturedAt, rtt);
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
  flows.ForEach([](const TCPAccounting& f) {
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
    std::vector<PeerFigures> theirs = w->peers_.Peers();
    MergePeers(merged, theirs, peers_.Keep());
  }
  for (const PeerFigures& p : workers_.empty() ? peers_.Peers() : merged) {
    const RTTSketch& r = p.rtt;
    log::Info("Peer {}: {} samples over {} flows, RTT min {:.2f} / p50 {:.2f} / p90 {:.2f} / p99 {:.2f} / max {:.2f} ms",
              p.key.Text(), r.Count(), p.flows, static_cast<double>(r.Min()) / kNanosPerMilli,
              r.Quantile(50, 100) / kNanosPerMilli, r.Quantile(90, 100) / kNanosPerMilli,
              r.Quantile(99, 100) / kNanosPerMilli, static_cast<double>(r.Max()) / kNanosPerMilli);
  }
}

}  // namespace fathom::capture
