// The per-segment RTT algorithm over explicit state: the flow table, the expiry wheel,
// the peer table, the flows' time-outs and the table's bound. A data segment leaving a
// local address is timed under the acknowledgement number that will answer it and its
// TSval; the peer's segment that acknowledges it and echoes that TSval gives one sample.
//
// No thread, no clock read, no I/O: time comes with each segment (its capture time, and
// the capture task's clock when it was seen), and what leaves the table goes to a list
// the task hands over. Tests drive it with segments they build.
// Threading: the capture task's alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/expiry_wheel.hpp"
#include "flows/decoder.hpp"
#include "flows/direction.hpp"
#include "flows/flow_table.hpp"
#include "flows/peer_stats.hpp"
#include "handover/anomalies.hpp"
#include "handover/report_queue.hpp"

namespace fathom::flows {

using handover::Coverage;
using handover::ExpiredFlow;
using handover::FlowFigures;

// What the measurement needs of one TCP segment, copied out of the frame so that it
// outlives the capture library's buffer.
struct Segment {
  Hashed<FlowKey> key;
  int64_t time = 0;          // capture time, ns since the Unix epoch
  int64_t now = 0;           // the capture task's clock once this frame was seen
  uint32_t end = 0;          // the acknowledgement number that will answer it
  uint32_t ack = 0;
  bool outgoing = false;
  bool hasPayload = false;
  bool closes = false;       // FIN or RST, with ACK
  bool syn = false;
  bool ackFlag = false;
  bool timestamped = false;  // it carries the timestamp option
  // What Timed is looked up or stored under: {end, tsval} for outgoing data, {ack,
  // tsecr} for an incoming segment; for an outgoing segment without data, a key never read.
  Hashed<TCPKey> timed{};
  // Filled by a look-up ahead of measuring: the record, and the table's epoch then (a
  // record found before a deletion is looked up again).
  TCPAccounting* flow = nullptr;
  uint64_t epoch = 0;
};

// Called with every RTT sample once the flow's figures count it: the flow, the capture
// time of the echo (ns since the Unix epoch) and the sample (ns, as measured). For tools
// that want every sample (the analysis mode); the daemon sets none, and then a sample
// costs one test of `fn`.
struct SampleHook {
  void (*fn)(void* context, const TCPAccounting& flow, int64_t capturedAt, uint64_t rtt) = nullptr;
  void* context = nullptr;
};

// Called with every flow that leaves the table, before it goes (a capture file's summary
// names each flow it held as it leaves).
struct ExpiryHook {
  void (*fn)(void* context, const TCPAccounting& flow) = nullptr;
  void* context = nullptr;
};

struct FlowMeterSettings {
  int64_t idleNanos = 0;     // a flow's idle time-out
  int64_t closeNanos = 0;    // how long a closed flow lingers (with closeTimer)
  bool closeTimer = false;   // a FIN or RST with ACK arms the close time-out
  int64_t noDataNanos = 0;   // the idle time-out of a flow that has carried no data
  std::size_t maxFlows = 1;  // flows the table holds at most
  std::size_t maxPeers = kNoPeerBound;  // peers the peer table (and histograms) hold at most
  std::size_t distributionSamples = 0;  // samples per peer and interval kept
  // Every flow that leaves the table is handed over, not only those with news (the
  // reporter logs each expiry when its log shows info lines).
  bool handOverEveryExpiry = false;
};

class FlowMeter {
 public:
  explicit FlowMeter(const FlowMeterSettings& settings);
  FlowMeter(const FlowMeter&) = delete;
  FlowMeter& operator=(const FlowMeter&) = delete;

  // Which side of a segment is local.
  void SetDirection(Direction d) { direction_ = d; }
  const Direction& GetDirection() const { return direction_; }
  void SetSampleHook(SampleHook hook) { sampleHook_ = hook; }
  void SetExpiryHook(ExpiryHook hook) { expiryHook_ = hook; }

  // The segment of a decoded TCP header captured at `time` and seen at the clock
  // reading `now`. Inline: the capture loop keeps the summary in registers.
  [[gnu::always_inline]] inline void Prepare(const TCPSummary& tcp, int64_t time, int64_t now, Segment& seg) const;

  // One segment, from the look-up on.
  void Measure(Segment& seg);
  // A flow leaves the table: its final figures go to Expired().
  void Expire(TCPAccounting& flow);

  FlowMap& Flows() { return flows_; }
  const FlowMap& Flows() const { return flows_; }
  ExpiryWheel& Wheel() { return wheel_; }
  const ExpiryWheel& Wheel() const { return wheel_; }
  PeerTable& Peers() { return peers_; }
  // Flows that left the table since the list was last taken.
  std::vector<ExpiredFlow>& Expired() { return expired_; }
  // True once after a flow was armed on an empty wheel: the wheel has work to plan.
  bool TakeWheelStarted() {
    // Asked after every frame: the flag is written only when it was set.
    if (!wheelStarted_) [[likely]] return false;
    wheelStarted_ = false;
    return true;
  }
  std::size_t MaxFlows() const { return settings_.maxFlows; }
  std::size_t MaxPeers() const { return peers_.MaxPeers(); }

  Coverage& GetCoverage() { return coverage_; }
  const Coverage& GetCoverage() const { return coverage_; }
  handover::AnomalyCounts& Anomalies() { return anomalies_; }
  const handover::AnomalyCounts& Anomalies() const { return anomalies_; }

 private:
  // The flow's record: found, or made when the table has room. A record past its
  // deadline is over, whether or not the wheel has got to it: the segment starts a new one.
  TCPAccounting* findOrCreate(Segment& seg, bool& created);
  // Deadlines: every segment keeps a flow alive, except the rest of a close.
  void keepAlive(TCPAccounting& flow, const Segment& seg, bool created);
  // An outgoing data segment is timed, unless the peer has acknowledged it already.
  void timeOutgoing(TCPAccounting& flow, const Segment& seg);
  // An incoming segment that echoes a timed one gives a sample.
  void matchEcho(TCPAccounting& flow, const Segment& seg);
  void takeSample(TCPAccounting& flow, int64_t sentAt, int64_t capturedAt);

  const FlowMeterSettings settings_;
  FlowMap flows_;
  ExpiryWheel wheel_;
  PeerTable peers_;
  AddressSet noAddresses_;  // the direction until one is set: every segment incoming
  Direction direction_{noAddresses_, true};
  SampleHook sampleHook_;
  ExpiryHook expiryHook_;
  std::vector<ExpiredFlow> expired_;
  bool wheelStarted_ = false;
  Coverage coverage_;
  handover::AnomalyCounts anomalies_;
};

void FlowMeter::Prepare(const TCPSummary& tcp, int64_t time, int64_t now, Segment& seg) const {
  seg.now = now;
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
    seg.outgoing = direction_.OutgoingV6(tcp.SrcIP.data());
    if (seg.outgoing) {
      seg.key.key.AssignV6(tcp.SrcIP.data(), tcp.SrcPort, tcp.DstIP.data(), tcp.DstPort);
    } else {
      seg.key.key.AssignV6(tcp.DstIP.data(), tcp.DstPort, tcp.SrcIP.data(), tcp.SrcPort);
    }
    seg.key.hash = absl::Hash<FlowKey>{}(seg.key.key);
  }
  seg.time = time;
  seg.closes = (tcp.FIN | tcp.RST) & tcp.ACK;
  seg.syn = tcp.SYN;
  seg.ackFlag = tcp.ACK;
  seg.ack = tcp.Ack;
  seg.timestamped = tcp.TS;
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

}  // namespace fathom::flows
