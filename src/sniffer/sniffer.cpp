#include "sniffer/sniffer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <absl/container/flat_hash_map.h>

#include "logging/log.hpp"

namespace fathom::sniffer {
namespace {

// Samples below a microsecond are floored: capture time stamps are not finer than that.
constexpr uint64_t kMinRTT = 1000;
// The smoothed RTT of a sub-microsecond first sample; one above kMinRTT so SRTT never
// returns to zero, which marks "no sample yet".
constexpr uint64_t kMinSmoothedRTT = 1001;
constexpr int64_t kBytesPerMiB = 1 << 20;
// Gain 1/8 of the exponential smoothing rule.
constexpr unsigned kSoftenShift = 3;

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

// The running mean of the previous `n` values, `mean`, with `value` folded in, as the
// reference computes it: in doubles, `mean * n` wrapping modulo 2^64 first.
uint64_t foldMean(uint64_t mean, double value, uint64_t n) {
  double count = static_cast<double>(n + 1);
  double folded = value / count + static_cast<double>(mean * n) / count;
  if (!(folded >= 0)) return 0;
  if (folded >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(folded);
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

void sweepTimed(TCPAccounting& flow, int64_t now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(flow.Mutex()) {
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
void sweepBeforeGrowth(TCPAccounting& flow, int64_t now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(flow.Mutex()) {
  ++flow.TimedInserts;
  const std::size_t capacity = flow.Timed.capacity();
  if (capacity < kMinSweepCapacity || !nearGrowth(flow.Timed) || flow.TimedInserts < capacity / 4) return;
  flow.TimedInserts = 0;
  sweepTimed(flow, now);
}

}  // namespace

FathomSniffer::FathomSniffer(const config::InitConfig& init, const config::Config& instance,
                             std::string baseFilter, const Clock& clock, TimerService::Options timers)
    : Iface(instance.Interface),
      Snaplen(init.Snaplen),
      BufferBytes(captureBufferBytes(init.CaptureBufferMB)),
      Filter(std::move(baseFilter)),
      ExpTTL(init.ExpTTL),
      IdleTTL(init.IdleTTL),
      statsdIP(init.StatsdIP),
      statsdPort(static_cast<int32_t>(init.StatsdPort)),
      decoder(NewFathomDecoder()),
      flows(clock, timers),
      config(instance),
      clock_(clock) {
  sampleTS = clock.WallNanos();
  sampleDeadline = saturatingAdd(sampleTS, secondsToNanos(config.SampleDuration));
  config.Tags.push_back("iface:" + Iface);
}

NewSnifferResult NewFathomSniffer(const config::InitConfig& init, const config::Config& instance,
                                  std::string baseFilter) {
  auto s = std::make_unique<FathomSniffer>(init, instance, std::move(baseFilter));
  auto made = reporter::NewClient(reporter::IPAddress::Parse(s->statsdIP), s->statsdPort,
                                  reporter::kReportIntervalSeconds, s->flows, s->nameLookup, s->config.Tags);
  if (made.err) return {nullptr, made.err};
  s->reporter = std::move(made.client);
  return {std::move(s), {}};
}

FathomSniffer::~FathomSniffer() {
  RequestStop();
  t_.Kill();
  t_.Wait();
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

Error FathomSniffer::stopReporter() { return reporter ? reporter->Stop() : Error(); }

Error FathomSniffer::Sniff() {
  if (Error err = SetUp()) {
    stopReporter();
    die(err);
    return err;
  }
  log::Info("reading in packets");
  if (Iface == config::kFileInterface) {
    SniffOffline();
  } else {
    SniffLive();
  }
  // The reporter's last walk runs while the summary is written.
  if (reporter) reporter->RequestStop();
  LogSummary();
  return stopReporter();
}

void FathomSniffer::AddHostIP(const IPv4Address& ip) { hostIPs.Insert(AddressKey(ip.data())); }
bool FathomSniffer::IsHostIP(const IPv4Address& ip) const { return hostIPs.Contains(AddressKey(ip.data())); }

bool FathomSniffer::isOutgoing(const IPv4Address& src) const {
  return directionByWhitelist() ? !whitelistIPs_.Contains(AddressKey(src.data())) : IsHostIP(src);
}

void FathomSniffer::RequestStop() {
  stop_.store(true, std::memory_order_release);
  stopEvent_.Signal();
}

void FathomSniffer::holdTable() {
  if (tableHeld_) return;
  flows.Mutex().RLock();
  tableHeld_ = true;
}

void FathomSniffer::releaseTable() {
  if (!tableHeld_) return;
  // The frames read so far are measured before anyone else gets the table.
  drainPipeline();
  suspendTable();
}

void FathomSniffer::suspendTable() {
  tableHeld_ = false;
  // Records looked up ahead may leave the table once it is let go.
  ++tableEpoch_;
  flows.Mutex().RUnlock();
}

bool FathomSniffer::decodeSegment(std::span<const uint8_t> frame, const CaptureInfo& info, Segment& seg,
                                  Error& err) {
  TCPv4Summary tcp;
  bool tcp4 = false;
  if ((err = decoder.DecodeTCPv4(frame, tcp, tcp4))) {
    log::Info("error decoding packet: {}", err);
    return false;
  }
  // Only a TCP segment carried by IPv4 is measured; IPv6 flows are not keyed.
  if (!tcp4) return false;

  seg.outgoing = isOutgoing(tcp.SrcIP);
  seg.key = WithHash(seg.outgoing ? FlowKey{tcp.SrcIP, tcp.SrcPort, tcp.DstIP, tcp.DstPort}
                                  : FlowKey{tcp.DstIP, tcp.DstPort, tcp.SrcIP, tcp.SrcPort});
  seg.time = info.Timestamp;
  seg.finAck = tcp.FIN && tcp.ACK;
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
  if (!seg.outgoing) {
    seg.timed = WithHash(TCPKey{seg.ack, tcp.TSecr});
  } else if (seg.hasPayload) {
    seg.timed = WithHash(TCPKey{seg.end, tcp.TSval});
  }
  seg.flow = nullptr;
  return true;
}

Error FathomSniffer::handlePacket(std::span<const uint8_t> frame, const CaptureInfo& info) {
  // Frames read by a capture loop come first.
  drainPipeline();
  Segment seg;
  Error err;
  if (!decodeSegment(frame, info, seg, err)) return err;
  measure(seg);
  return {};
}

void FathomSniffer::pipelineFrame(std::span<const uint8_t> frame, const CaptureInfo& info) {
  constexpr std::size_t kMask = kPipelineDepth - 1;
  Segment& seg = pipeline_[pipeTail_ & kMask];
  Error err;
  if (!decodeSegment(frame, info, seg, err)) return;
  flows.Mutex().AssertReaderHeld();
  flows.PrefetchHeld(seg.key);
  ++pipeTail_;
  const std::size_t queued = pipeTail_ - pipeHead_;
  // A few frames back: its slot has been fetched by now; look its record up and fetch it.
  if (queued > kFindLag) {
    Segment& prev = pipeline_[(pipeTail_ - 1 - kFindLag) & kMask];
    prev.flow = flows.FindHeld(prev.key);
    prev.epoch = tableEpoch_;
    if (prev.flow != nullptr) prev.flow->Prefetch();
  }
  // Further back: its record is in the cache by now; fetch the parts of its book-keeping
  // that measuring it will look at.
  if (queued > kTimedLag) {
    const Segment& older = pipeline_[(pipeTail_ - 1 - kTimedLag) & kMask];
    if (older.flow != nullptr && older.epoch == tableEpoch_ && (!older.outgoing || older.hasPayload)) {
      older.flow->PrefetchTimed(older.timed);
    }
  }
  if (queued == kPipelineDepth) measure(pipeline_[pipeHead_++ & kMask]);
}

void FathomSniffer::drainPipeline() {
  while (pipeHead_ != pipeTail_) measure(pipeline_[pipeHead_++ & (kPipelineDepth - 1)]);
}

void FathomSniffer::measure(Segment& seg) {
  const int64_t idle = secondsToNanos(IdleTTL);
  const auto update = [&](TCPAccounting& flow) {
    WriteLock lock(flow.Mutex());
    flow.ResetExpiration(idle);
    updateFlow(flow, seg);
  };

  if (tableHeld_) {
    flows.Mutex().AssertReaderHeld();
    TCPAccounting* flow = seg.flow != nullptr && seg.epoch == tableEpoch_ ? seg.flow : flows.FindHeld(seg.key);
    if (flow != nullptr) {
      update(*flow);
      return;
    }
    // Adding takes the write lock: our own read hold would wait for itself. The
    // frames behind this one stay in the pipeline; they look their records up again.
    suspendTable();
    addFlow(seg, idle);
    holdTable();
    return;
  }
  if (!flows.Visit(seg.key, update)) addFlow(seg, idle);
}

void FathomSniffer::addFlow(const Segment& seg, int64_t idle) {
  const FlowKey& key = seg.key;
  TCPAccountingPtr flow = NewTCPAccounting(key.LocalIP, key.RemoteIP, key.LocalPort, key.RemotePort, flows);
  // Published first, then locked: the table's lock is never taken while a record's is
  // held. Whoever reaches the new record in between finds an empty flow with no timer.
  flows.Add(key, flow);
  WriteLock lock(flow->Mutex());
  flow->SetExpiration(idle, key);
  updateFlow(*flow, seg);
}

void FathomSniffer::updateFlow(TCPAccounting& flow, const Segment& seg) {
  if (ExpTTL > 0 && seg.finAck && !flow.Done) {
    flow.Done = true;
    flow.SetExpiration(secondsToNanos(ExpTTL), seg.key);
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
      if (seg.time >= sentAt) {
        takeSample(flow, sentAt, seg.time);
        flow.Timed.erase(it);
      } else {
        // Captured before it was sent: the clock stepped back or frames came out of
        // order. No sample; the entry can never be matched sensibly again.
        flow.Timed.erase(it);
      }
    }
    flow.Seen.insert(seg.ack);
  }
}

void FathomSniffer::takeSample(TCPAccounting& flow, int64_t sentAt, int64_t capturedAt) {
  const uint64_t n = flow.Sampled;
  const uint64_t rtt = static_cast<uint64_t>(capturedAt) - static_cast<uint64_t>(sentAt);
  const uint64_t m = rtt >= kMinRTT ? rtt : kMinSmoothedRTT;

  if (flow.SRTT == 0) {
    flow.SRTT = m;
  } else if (Soften) {
    flow.SRTT = flow.SRTT - (flow.SRTT >> kSoftenShift) + (m >> kSoftenShift);
  } else {
    flow.SRTT = foldMean(flow.SRTT, static_cast<double>(m), n);
  }

  if (n > 0) {
    // |rtt - Last| of the two as signed 64-bit values, negated in unsigned arithmetic
    // so no value can overflow.
    const uint64_t delta = rtt - flow.Last;
    const uint64_t d = static_cast<int64_t>(delta) < 0 ? uint64_t{0} - delta : delta;
    if (Soften) {
      flow.Jitter = flow.Jitter - (flow.Jitter >> kSoftenShift) + (d >> kSoftenShift);
    } else {
      flow.Jitter = foldMean(flow.Jitter, static_cast<double>(static_cast<int64_t>(d)), n);
    }
  }

  if (rtt > flow.Max) flow.Max = rtt;
  const uint64_t floored = rtt >= kMinRTT ? rtt : kMinRTT;
  if (floored < flow.Min) flow.Min = floored;
  flow.Last = rtt;
  flow.Sampled = n + 1;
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

}  // namespace fathom::sniffer
