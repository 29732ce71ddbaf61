#include "sniffer/sniffer.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "logging/log.hpp"

namespace fathom::sniffer {
namespace {

// Samples below a microsecond are floored: capture time stamps are not finer than that.
constexpr uint64_t kMinRTT = 1000;
// The smoothed RTT of a sub-microsecond first sample; one above kMinRTT so SRTT never
// returns to zero, which marks "no sample yet".
constexpr uint64_t kMinSmoothedRTT = 1001;
// Gain 1/8 of the exponential smoothing rule.
constexpr unsigned kSoftenShift = 3;

uint32_t asKey(const IPv4Address& ip) {
  uint32_t v;
  std::memcpy(&v, ip.data(), sizeof v);
  return v;
}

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

}  // namespace

FathomSniffer::FathomSniffer(const config::InitConfig& init, const config::Config& instance,
                             std::string baseFilter, const Clock& clock, TimerService::Options timers)
    : Iface(instance.Interface),
      Snaplen(init.Snaplen),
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
  t_.Go([this](std::stop_token) {
    Error err = Sniff();
    endError_ = err;
    if (onEnded) onEnded();
    return err;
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
  LogSummary();
  return stopReporter();
}

void FathomSniffer::AddHostIP(const IPv4Address& ip) { hostIPs.insert(asKey(ip)); }
bool FathomSniffer::IsHostIP(const IPv4Address& ip) const { return hostIPs.contains(asKey(ip)); }

bool FathomSniffer::isOutgoing(const IPv4Address& src) const {
  return directionByWhitelist() ? !whitelistIPs_.contains(asKey(src)) : IsHostIP(src);
}

void FathomSniffer::RequestStop() {
  stop_.store(true, std::memory_order_release);
  stopEvent_.Signal();
}

Error FathomSniffer::handlePacket(std::span<const uint8_t> frame, const CaptureInfo& info) {
  if (Error err = decoder.Decode(frame)) {
    log::Info("error decoding packet: {}", err);
    return err;
  }
  // Only a TCP segment carried by IPv4 is measured; IPv6 flows are not keyed.
  bool sawIPv4 = false, tcpOverIPv4 = false;
  for (LayerType t : decoder.Decoded()) {
    if (t == LayerType::IPv4) sawIPv4 = true;
    if (t == LayerType::TCP && sawIPv4) tcpOverIPv4 = true;
  }
  if (!tcpOverIPv4) return {};

  const IPv4Layer& ip = decoder.ip4;
  const TCPLayer& tcp = decoder.tcp;
  const bool outgoing = isOutgoing(ip.SrcIP);
  const FlowKey key = outgoing ? FlowKey{ip.SrcIP, tcp.SrcPort, ip.DstIP, tcp.DstPort}
                               : FlowKey{ip.DstIP, tcp.DstPort, ip.SrcIP, tcp.SrcPort};
  const int64_t idle = secondsToNanos(IdleTTL);

  const bool known = flows.Visit(key, [&](TCPAccounting& flow) {
    WriteLock lock(flow.Mutex());
    flow.ResetExpiration(idle);
    updateFlow(flow, key, outgoing, info);
  });
  if (!known) {
    TCPAccountingPtr flow = NewTCPAccounting(key.LocalIP, key.RemoteIP, key.LocalPort, key.RemotePort, flows);
    // Locked before it is published: nobody else can reach it until Add returns.
    WriteLock lock(flow->Mutex());
    flows.Add(key, flow);
    flow->SetExpiration(idle, key);
    updateFlow(*flow, key, outgoing, info);
  }
  return {};
}

void FathomSniffer::updateFlow(TCPAccounting& flow, const FlowKey& key, bool outgoing, const CaptureInfo& info) {
  const IPv4Layer& ip = decoder.ip4;
  const TCPLayer& tcp = decoder.tcp;
  if (ExpTTL > 0 && tcp.FIN && tcp.ACK && !flow.Done) {
    flow.Done = true;
    flow.SetExpiration(secondsToNanos(ExpTTL), key);
  }

  const uint32_t headers = (uint32_t{ip.IHL} + tcp.DataOffset) * 4;
  const bool hasPayload = ip.Length != headers;

  if (outgoing) {
    if (hasPayload) {
      // Timed under the sequence number its acknowledgement will carry: the byte after
      // the segment (a FIN takes one sequence number). A total length of 0 (segmentation
      // offload) gives no length: the captured payload is the best we know.
      uint32_t payloadLen = ip.Length >= headers ? ip.Length - headers
                                                 : static_cast<uint32_t>(tcp.Payload.size());
      uint32_t end = tcp.Seq + payloadLen + (tcp.FIN ? 1u : 0u);
      Timestamps ts = GetTimestamps(tcp);
      flow.Timed.insert_or_assign(TCPKey{end, ts.TSval}, info.Timestamp);
    }
    return;
  }
  Timestamps ts = GetTimestamps(tcp);
  const TCPKey k{tcp.Ack, ts.TSecr};
  auto it = flow.Timed.find(k);
  if (it == flow.Timed.end() || it->second == 0) return;
  const int64_t sentAt = it->second;
  if (!flow.Seen.contains(tcp.Ack) && tcp.ACK) {
    if (info.Timestamp >= sentAt) {
      takeSample(flow, k, sentAt, info.Timestamp);
    } else {
      // Captured before it was sent: the clock stepped back or frames came out of
      // order. No sample; the entry can never be matched sensibly again.
      flow.Timed.erase(it);
    }
  }
  flow.Seen.insert(tcp.Ack);
}

void FathomSniffer::takeSample(TCPAccounting& flow, const TCPKey& k, int64_t sentAt, int64_t capturedAt) {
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
  flow.Timed.erase(k);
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
