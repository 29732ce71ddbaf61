#include "capture/sniffer.hpp"

#include <algorithm>
#include <limits>

#include "base/clock.hpp"
#include "capture/memory.hpp"
#include "logging/log.hpp"

namespace fathom::capture {

using namespace flows;
using namespace handover;

namespace {

constexpr int64_t kBytesPerMiB = 1 << 20;
// The process's exit code when the live interface went away.
constexpr int kExitFailure = 1;

// The ring size libpcap takes is an int: larger settings are cut to the largest
// whole MiB it can hold.
int64_t captureBufferBytes(int64_t mib) {
  constexpr int64_t kMaxMiB = std::numeric_limits<int>::max() / kBytesPerMiB;
  if (mib <= 0) mib = config::kDefaultCaptureBufferMB;
  return std::min(mib, kMaxMiB) * kBytesPerMiB;
}

std::size_t workersOf(const config::Config& instance) {
  return static_cast<std::size_t>(std::clamp<int64_t>(instance.Workers, 1, config::kMaxWorkers));
}

void logSummaryLine(const FlowKey& key, uint64_t sampled, uint64_t srtt) {
  log::Info("Flow {}\t w/ {} packets\tRTT:{:6.2f} ms", key.Text().view(), sampled,
            static_cast<double>(srtt) / kNanosPerMilli);
}

// A capture file's summary names every flow it held: one that leaves early says so now.
void logLeavingFlow(void*, const TCPAccounting& flow) {
  if (flow.Sampled > 0) logSummaryLine(flow.Key(), flow.Sampled, flow.SRTT());
}

FlowMeterSettings meterSettings(const config::InitConfig& init, const config::Config& instance) {
  FlowMeterSettings m;
  m.idleNanos = SecondsToNanos(init.IdleTTL);
  m.closeNanos = SecondsToNanos(init.ExpTTL);
  m.closeTimer = init.ExpTTL > 0;
  // The idle time of a flow that has carried no data in either direction (at most IdleTTL).
  m.noDataNanos = std::min(m.idleNanos, kNoDataTTLSeconds * kNanosPerSecond);
  // The instance's max_flows, shared evenly by its workers.
  m.maxFlows = static_cast<std::size_t>(
      std::max<int64_t>(std::max<int64_t>(init.MaxFlows, 1) / static_cast<int64_t>(workersOf(instance)), 1));
  // And its max_peers, the same way.
  m.maxPeers = static_cast<std::size_t>(
      std::max<int64_t>(std::max<int64_t>(init.MaxPeers, 1) / static_cast<int64_t>(workersOf(instance)), 1));
  m.distributionSamples = static_cast<std::size_t>(std::max<int64_t>(init.DistributionSamples, 0));
  // The reporter logs every expiry when its log shows info lines.
  m.handOverEveryExpiry = log::Enabled(log::Level::Info);
  return m;
}

}  // namespace

FathomSniffer::FathomSniffer(const config::InitConfig& init, const config::Config& instance,
                             std::string baseFilter, MemoryProbes memory)
    : Iface(instance.Interface),
      Snaplen(init.Snaplen),
      BufferBytes(captureBufferBytes(init.CaptureBufferMB)),
      ExpTTL(init.ExpTTL),
      IdleTTL(init.IdleTTL),
      Filter(std::move(baseFilter)),
      workerCount_(workersOf(instance)),
      config_(instance) {
  config_.Tags.push_back("iface:" + Iface);
  const bool live = Iface != config::kFileInterface;
  // Every task of the instance runs on the same clock origin: the same reporting ticks
  // and sampling windows.
  const int64_t originWall = SystemClock().WallNanos(), originMono = SystemClock().MonoNanos();
  const FlowMeterSettings meter = meterSettings(init, instance);
  const SampleWindow window{instance.Sample, instance.SampleDuration, instance.SampleInterval, originWall,
                            SaturatingAdd(originWall, SecondsToNanos(instance.SampleDuration))};
  const int64_t interval = SecondsToNanos(init.ReportInterval > 0 ? init.ReportInterval : kReportIntervalSeconds);
  if (workerCount_ > 1) {
    // glibc sets its allocator's state up at its first use, and the workers' ticks, which
    // fall at the same moment, may each read the heap's figure first: a race inside
    // glibc (its thread's arena counted twice, which aborts the thread's exit; seen under
    // AddressSanitizer, whose own allocator leaves glibc's untouched until then). This
    // thread is first, here.
    if (!memory.heapBytes) memory.heapBytes = HeapInUse;
    (void)memory.heapBytes();
    reports_.SetProducers(workerCount_);
  }
  auto sink = [&](std::size_t producer, ReportQueue* out) {
    return std::make_unique<FrameSink>(meter,
                                       HousekeeperSettings{Iface, live, originWall, originMono, interval, producer,
                                                           workerCount_},
                                       out, memory, window);
  };
  if (live) {
    // A live instance's tasks each read a handle of their own; the first runs on the
    // group's thread.
    for (std::size_t i = 0; i < workerCount_; ++i) {
      auto source = std::make_unique<LiveSource>(Iface, Snaplen, BufferBytes);
      live_.push_back(source.get());
      tasks_.push_back(std::make_unique<CaptureTask>(std::move(source), sink(i, &reports_), i, instance.Cpus));
    }
    return;
  }
  auto file = std::make_unique<FileSource>(instance.Pcap);
  file_ = file.get();
  if (workerCount_ == 1) {
    tasks_.push_back(std::make_unique<CaptureTask>(std::move(file), sink(0, &reports_), 0, instance.Cpus));
  } else {
    // The reader is task 0 of the instance's cpus, its workers 1 to N; it hands frames
    // over and measures nothing, so it hands no report over either.
    reader_ = std::make_unique<CaptureTask>(std::move(file), sink(0, nullptr), 0, instance.Cpus);
    for (std::size_t i = 0; i < workerCount_; ++i) {
      auto ring = std::make_unique<RingSource>();
      rings_.push_back(&ring->Ring());
      tasks_.push_back(std::make_unique<CaptureTask>(std::move(ring), sink(i, &reports_), i + 1, instance.Cpus));
    }
  }
  for (const auto& t : tasks_) t->Sink().Pipeline().Drained().SetExpiryHook({&logLeavingFlow, nullptr});
}

FathomSniffer::~FathomSniffer() {
  RequestStop();
  t_.Kill();
  t_.Wait();
}

void FathomSniffer::AttachReporter(std::unique_ptr<Reporting> r) {
  reporter_ = std::move(r);
  reports_.SetPolicy(reporter_ && file_ != nullptr ? ReportQueue::FullPolicy::Wait
                                                    : ReportQueue::FullPolicy::KeepLatest);
}

void FathomSniffer::ExportTo(std::shared_ptr<ExportSlot> slot) {
  lead().Sink().Keeper().ExportTo(std::move(slot));
  for (const auto& t : ownThreads()) t->Sink().Keeper().ExportTo(std::make_shared<ExportSlot>());
}

std::vector<std::shared_ptr<ExportSlot>> FathomSniffer::ExportSlots() const {
  std::vector<std::shared_ptr<ExportSlot>> slots;
  if (!lead().Sink().Keeper().Export()) return slots;
  slots.push_back(lead().Sink().Keeper().Export());
  for (const auto& t : ownThreads()) slots.push_back(t->Sink().Keeper().Export());
  return slots;
}

void FathomSniffer::SetSampleHook(SampleHook hook) {
  for (const auto& t : tasks_) t->Sink().Pipeline().Drained().SetSampleHook(hook);
}

FileProgress FathomSniffer::Progress() const {
  if (file_ == nullptr) return {};
  return {file_->BytesRead(), file_->RecordsRead()};
}

std::optional<FileOutcome> FathomSniffer::Outcome() const {
  if (file_ == nullptr) return std::nullopt;
  return FileOutcome{file_->Path(), file_->RecordsRead(), file_->ReadError()};
}

void FathomSniffer::Start() {
  // The end is announced only once the tracker says so: whoever hears of it and asks
  // Running or EndedCleanly gets the final answer.
  t_.Go(
      [this](std::stop_token) {
        endReason_ = sniff();
        return endReason_.error;
      },
      [this] {
        if (onEnded_) onEnded_();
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

Error FathomSniffer::stopReporter() {
  reports_.Close();
  return reporter_ ? reporter_->Stop() : Error();
}

std::optional<EndReason> FathomSniffer::End() const {
  // The tracker's lock orders the task's last write before this read.
  if (!t_.Ended()) return std::nullopt;
  return endReason_;
}

EndReason FathomSniffer::sniff() {
  lead().Pin(Iface);
  EndReason failed = SetUp();
  if (!failed) failed.error = setUpWorkers();
  if (failed) {
    // The task's result ends the tracker: the reason is recorded, and the sniffer stops
    // Running, only once End has it.
    stopReporter();
    return failed;
  }
  for (const auto& t : ownThreads()) t->Start(Iface, gate_);
  setUp_.store(true, std::memory_order_release);
  if (gate_.Pass()) {
    log::Info("reading in packets");
    lead().Run();
  }
  stopWorkers();
  // The summary first: a capture file's peers are handed over by the last report.
  LogSummary();
  FinalReport();
  Error reporterStopped = stopReporter();
  if (std::any_of(live_.begin(), live_.end(), [](const LiveSource* s) { return s->InterfaceGone(); })) {
    return EndReason{Error("the interface went away (deleted, or moved to another network namespace), and a capture "
                           "on it cannot be opened again without root"),
                     kExitFailure};
  }
  return EndReason{std::move(reporterStopped)};
}

bool FathomSniffer::SetUpDone() const {
  if (!setUp_.load(std::memory_order_acquire)) return false;
  return std::all_of(ownThreads().begin(), ownThreads().end(),
                     [](const auto& t) { return t->SetUpDone() || !t->Running(); });
}

Error FathomSniffer::setUpWorkers() {
  if (ownThreads().empty()) return {};
  CaptureTask& lead = this->lead();
  uint16_t group = 0;
  if (!live_.empty()) {
    if (Error err = live_.front()->JoinFanout(group, /*first=*/true)) {
      log::Critical("{}", err);
      return err;
    }
  }
  for (std::size_t i = 0; i < ownThreads().size(); ++i) {
    CaptureTask& w = *ownThreads()[i];
    w.SetAddresses(lead.HostIPs(), lead.Whitelist());
    if (file_ != nullptr) {
      w.Sink().Decoder().SetLinkType(pcap_datalink(file_->Handle()));
      continue;
    }
    // Each task's own handle, with the same filter, in the same fanout group: all of
    // them before the lead's set-up is done, and so before privileges are dropped.
    if (Error err = w.Open()) return err;
    if (Error err = w.Source().SetFilter(Filter, "", {}, Iface)) {
      log::Critical("error setting BPF filter: {}", err);
      return err;
    }
    if (Error err = live_[i + 1]->JoinFanout(group, /*first=*/false)) {
      log::Critical("{}", err);
      return err;
    }
  }
  if (file_ != nullptr) file_->FeedWorkers(rings_);
  log::Info("{} capture workers on {}{}", workerCount_, log::quoted(Iface),
            file_ == nullptr ? fmt::format(", fanout group {}", group) : std::string(", one reader"));
  return {};
}

void FathomSniffer::stopWorkers() {
  // Live workers capture until asked to stop; a file's workers end once they have
  // measured what the reader handed them (or at a stop request, which reaches them too).
  if (file_ == nullptr) {
    for (const auto& t : ownThreads()) t->RequestStop();
  }
  for (const auto& t : ownThreads()) {
    if (Error err = t->Wait()) log::Info("Error shutting down a worker on {}: {}", log::quoted(Iface), err);
  }
}

void FathomSniffer::AddHostIP(const IPv4Address& ip) { lead().HostIPs().Insert(AddressKey(ip.data())); }
void FathomSniffer::AddHostIP(const IPAddress& ip) { lead().HostIPs().Insert(ip); }

void FathomSniffer::RequestStop() {
  gate_.Abandon();
  if (reader_) reader_->RequestStop();
  for (const auto& t : tasks_) t->RequestStop();
}

void FathomSniffer::FinalReport() {
  // The other tasks have ended. With several, each completes a tick it had under way,
  // so that every producer's part of it is in (a capture file's would otherwise wait
  // for it), then hands over its last snapshot.
  if (tasks_.size() > 1) {
    for (const auto& t : tasks_) t->Sink().Keeper().FinishSnapshot();
  }
  if (reader_) reader_->Sink().Keeper().FinalReport();  // publishes every record it read
  for (const auto& t : tasks_) t->Sink().Keeper().FinalReport();
}

void FathomSniffer::LogSummary() {
  for (const auto& t : tasks_) {
    FlowMeter& meter = t->Sink().Pipeline().Drained();
    if (!log::Enabled(log::Level::Info)) continue;
    t->Sink().Keeper().LogHeldLines();
    meter.Flows().ForEach([](const TCPAccounting& f) {
      if (f.Sampled > 0) logSummaryLine(f.Key(), f.Sampled, f.SRTT());
    });
  }
  if (!log::Enabled(log::Level::Info) || file_ == nullptr) return;
  // A file's peers over the whole file: every task's figures of each peer, merged.
  std::vector<PeerFigures> merged;
  for (const auto& t : tasks_) {
    PeerTable& peers = t->Sink().Pipeline().Drained().Peers();
    std::vector<PeerFigures> theirs = peers.Peers();
    MergePeers(merged, theirs, peers.Keep());
  }
  for (const PeerFigures& p : merged) {
    const RTTSketch& r = p.rtt;
    log::Info("Peer {}: {} samples over {} flows, RTT min {:.2f} / p50 {:.2f} / p90 {:.2f} / p99 {:.2f} / max {:.2f} ms",
              p.key.Text(), r.Count(), p.flows, static_cast<double>(r.Min()) / kNanosPerMilli,
              r.Quantile(50, 100) / kNanosPerMilli, r.Quantile(90, 100) / kNanosPerMilli,
              r.Quantile(99, 100) / kNanosPerMilli, static_cast<double>(r.Max()) / kNanosPerMilli);
  }
}

}  // namespace fathom::capture
