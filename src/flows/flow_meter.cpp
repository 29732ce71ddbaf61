#include "flows/flow_meter.hpp"

#include <algorithm>
#include <limits>

#include "base/clock.hpp"

namespace fathom::flows {
namespace {

// Samples below a microsecond are floored: capture time stamps are not finer than that.
constexpr uint64_t kMinRTT = 1000;
// What a sub-microsecond sample adds to the smoothed RTT's sum: one above kMinRTT, as
// the figures have always counted it.
constexpr uint64_t kMinSmoothedRTT = 1001;
// Room made at once for the flows that leave the table between two hand-overs.
constexpr std::size_t kExpiredBatch = 1024;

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

}  // namespace

FlowMeter::FlowMeter(const FlowMeterSettings& settings)
    : settings_(settings), peers_(settings.distributionSamples, settings.maxPeers) {
  // A sample a full peer table turns away still counts in its flow's figures
  // (takeSample); that its peer lost it is one of the task's anomalies.
  peers_.CountRefusedIn(&anomalies_);
}

void FlowMeter::Measure(Segment& seg) {
  ++coverage_.segments;
  bool created = false;
  TCPAccounting* flow = findOrCreate(seg, created);
  if (flow == nullptr) return;
  keepAlive(*flow, seg, created);
  // A new connection on the same addresses and ports starts a new sequence space.
  if (seg.syn) flow->Seen.clear();
  if (seg.outgoing) {
    timeOutgoing(*flow, seg);
  } else {
    matchEcho(*flow, seg);
  }
}

TCPAccounting* FlowMeter::findOrCreate(Segment& seg, bool& created) {
  TCPAccounting* flow = seg.flow != nullptr && seg.epoch == flows_.Epoch() ? seg.flow : flows_.Get(seg.key);
  if (flow != nullptr && flow->Expiry().Deadline() < seg.now) {
    Expire(*flow);
    flow = nullptr;
  }
  if (flow != nullptr) return flow;
  // A full table takes no new flow: a flood of spoofed connections costs a count, not
  // memory.
  if (flows_.Size() >= settings_.maxFlows) {
    ++coverage_.tableFull;
    anomalies_.Count(handover::Anomaly::TableFull);
    return nullptr;
  }
  created = true;
  return flows_.Add(seg.key, FloorDiv(seg.now, kNanosPerSecond));
}

void FlowMeter::keepAlive(TCPAccounting& flow, const Segment& seg, bool created) {
  // Every segment keeps a flow alive for its idle time, except that once a FIN or RST
  // with ACK has closed it, the rest of the close (ACKs, the peer's FIN, RSTs) does not:
  // only data or a SYN brings a closed flow back. A flow that has carried no data either
  // way (a handshake alone, or a spoofed SYN) lives a short time only, so a flood of
  // them clears itself.
  if (seg.hasPayload) flow.CarriedData = true;
  if (created || !flow.Done || seg.hasPayload || seg.syn) {
    flow.Done = false;
    wheel_.Arm(flow.Expiry(), SaturatingAdd(seg.now, flow.CarriedData ? settings_.idleNanos : settings_.noDataNanos));
    if (created && wheel_.Armed() == 1) wheelStarted_ = true;
  }
  if (settings_.closeTimer && seg.closes && !flow.Done) {
    flow.Done = true;
    wheel_.Arm(flow.Expiry(), SaturatingAdd(seg.now, settings_.closeNanos));
  }
}

void FlowMeter::timeOutgoing(TCPAccounting& flow, const Segment& seg) {
  if (!seg.hasPayload) return;
  // Data the peer has already acknowledged (a needless retransmission) can give no
  // honest sample: its echo, if any, belongs to the first transmission.
  if (flow.Seen.HaveHigh() && SeqBefore(seg.end, flow.Seen.High())) {
    ++coverage_.retransmitted;
    return;
  }
  if (!flow.Timed.contains(seg.timed)) sweepBeforeGrowth(flow, seg.time);
  flow.Timed.insert_or_assign(seg.timed, seg.time);
  ++(seg.timestamped ? coverage_.timed : coverage_.noTimestamp);
}

void FlowMeter::matchEcho(TCPAccounting& flow, const Segment& seg) {
  if (seg.ackFlag) flow.Seen.Advance(seg.ack);
  auto it = flow.Timed.find(seg.timed);
  if (it == flow.Timed.end() || it->second == 0) {
    if (seg.ackFlag) ++(seg.timestamped ? coverage_.unmatched : coverage_.noTimestamp);
    return;
  }
  const int64_t sentAt = it->second;
  if (flow.Seen.contains(seg.ack)) {
    ++coverage_.duplicateEcho;
    return;
  }
  if (seg.ackFlag) {
    ++coverage_.matched;
    if (seg.time >= sentAt) takeSample(flow, sentAt, seg.time);
    // Captured before it was sent (the clock stepped back, or frames came out of
    // order): no sample, and the entry can never be matched sensibly again.
    flow.Timed.erase(it);
  }
  flow.Seen.insert(seg.ack);
}

void FlowMeter::takeSample(TCPAccounting& flow, int64_t sentAt, int64_t capturedAt) {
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
  ++coverage_.samples;
  peers_.Add(flow, floored);
  if (sampleHook_.fn != nullptr) [[unlikely]] sampleHook_.fn(sampleHook_.context, flow, capturedAt, rtt);
}

void FlowMeter::Expire(TCPAccounting& flow) {
  const bool unreported = flow.Sampled > flow.ReportedSampled;
  // The reporter logs every expiry; an expired flow without news matters only for that.
  if (unreported || settings_.handOverEveryExpiry) {
    // A batch handed over leaves the vector without room: a step's worth is made once.
    if (expired_.capacity() == 0) expired_.reserve(kExpiredBatch);
    expired_.push_back(ExpiredFlow{figuresOf(flow), unreported});
  }
  if (expiryHook_.fn != nullptr) expiryHook_.fn(expiryHook_.context, flow);
  wheel_.Disarm(flow.Expiry());
  flows_.Delete(&flow);
}

}  // namespace fathom::flows
