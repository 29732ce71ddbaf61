#include "pcapgen/conversation.hpp"

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <tuple>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "pcapgen/capture_writer.hpp"

namespace fathom::pcapgen {
namespace {

constexpr int64_t kNsPerUs = 1'000;
constexpr int64_t kNsPerMs = 1'000'000;

constexpr uint32_t kMaxFlows = 1u << 24;
constexpr uint32_t kMaxSnaplen = 262144;
constexpr uint32_t kMaxRttUs = 60'000'000;  // beyond a minute the model stops meaning much
constexpr int64_t kMinDrawNs = kNsPerUs;
constexpr int64_t kMaxDrawNs = int64_t{kMaxRttUs} * kNsPerUs;
constexpr double kMaxSigma = 4.0;  // e^4 = 55: wider than any path's RTT spread
constexpr double kDefaultClusterSigma = 0.05;
constexpr uint32_t kMaxMss = 65535 - 20 - 32;  // IPv4 total length with our headers
constexpr int kAddressBits = 32;

// The workload. Sizes are bytes of TCP payload.
constexpr uint64_t kRequestMinBytes = 100;
constexpr uint64_t kRequestMaxBytes = 3000;
constexpr uint64_t kResponseMinBytes = 200;
constexpr uint64_t kResponseMaxBytes = 8000;
constexpr uint64_t kBulkWindowMinSegments = 4;
constexpr uint64_t kBulkWindowMaxSegments = 32;
constexpr int64_t kThinkMinNs = 1 * kNsPerMs;  // also keeps a closed connection's frames
constexpr int64_t kThinkMaxNs = 20 * kNsPerMs;  // ahead of its successor's
constexpr int64_t kStartSpreadNs = 100 * kNsPerMs;  // connections of the first round start within this

// Timing of the hosts and the wire.
constexpr int64_t kNsPerWireByte = 8;  // 1 Gbit/s
// The shortest spacing of two segments one side sends back to back. Longer than
// kRepeatAckDelayNs, so a repeated ACK is written before the peer's next one.
constexpr int64_t kMinSegmentGapNs = 2'000;
constexpr int64_t kRepeatAckDelayNs = 1'000;
constexpr int64_t kTurnaroundNs = 10'000;  // local host: SYN-ACK to ACK, response to ACK
// Retransmission timeout: the larger of these. Its floor is far longer than any window
// takes to send, so a retransmission never shares a millisecond timestamp with a
// segment sent before it.
constexpr int64_t kMinRtoNs = 200 * kNsPerMs;
constexpr int64_t kRtoRttMultiple = 3;

constexpr uint16_t kEphemeralFirst = 32768;
constexpr uint16_t kEphemeralLast = 60999;
constexpr std::array<uint16_t, 3> kServicePorts{443, 80, 8080};
constexpr uint16_t kVlanMin = 2;
constexpr uint16_t kVlanMax = 4094;
constexpr int kTupleAttempts = 64;  // redraws before giving up on a free address and port
constexpr framegen::MACAddress kGatewayMAC{0x02, 0, 0, 0, 0, 0xfe};
// The first 12 bytes of the IPv6 addresses made of IPv4 ones: fd00:0:0:a:0:0 for the
// local host, fd00:0:0:c6:0:0 for the peers.
constexpr std::array<uint8_t, 12> kLocalIPv6Prefix{0xfd, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0};
constexpr std::array<uint8_t, 12> kPeerIPv6Prefix{0xfd, 0, 0, 0, 0, 0, 0, 0xc6, 0, 0, 0, 0};
// Seeds the generator of address families, apart from every connection's own.
constexpr uint64_t kFamilyStream = 0x6970763666616d31;

// SplitMix64: eight bytes of state, so every connection can own one, and the same
// sequence on every platform (the standard distributions differ between libraries).
// Not synchronised: each generator owns its own.
class Rng {
 public:
  explicit Rng(uint64_t seed = 0) : state_(seed) {}

  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }

  // Uniform in [lo, hi], hi - lo < 2^64 - 1.
  uint64_t Between(uint64_t lo, uint64_t hi) {
    return lo + static_cast<uint64_t>((static_cast<unsigned __int128>(Next()) * (hi - lo + 1)) >> 64);
  }

  // Uniform in [0, 1), on a grid of 2^-53.
  double Unit() {
    constexpr double kUnit = 0x1.0p-53;
    return static_cast<double>(Next() >> 11) * kUnit;
  }

  // Draws nothing when p is 0, so a disabled feature leaves the other draws unchanged.
  bool Chance(double p) {
    if (p <= 0) return false;
    return Unit() < p;
  }

  // Standard normal (Box-Muller, one of the pair). Goes through libm, so a last-bit
  // difference between libraries may move a draw by a nanosecond.
  double Normal() {
    const double u1 = 1.0 - Unit();  // (0, 1]: the logarithm stays finite
    const double u2 = Unit();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
  }

 private:
  uint64_t state_;
};

bool seqLess(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

int64_t wireGap(uint32_t payloadLen) {
  return std::max<int64_t>(int64_t{payloadLen} * kNsPerWireByte, kMinSegmentGapNs);
}

framegen::IPv4Address toBytes(uint32_t a) {
  return {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
          static_cast<uint8_t>(a)};
}

// RFC 5952 text, as inet_ntop writes it.
std::string ipv6Text(const framegen::IPv6Address& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, a.data(), text, sizeof text) == nullptr) return "?";
  return text;
}

framegen::IPv6Address mapped(const std::array<uint8_t, 12>& prefix, const framegen::IPv4Address& v4) {
  framegen::IPv6Address a{};
  std::copy(prefix.begin(), prefix.end(), a.begin());
  std::copy(v4.begin(), v4.end(), a.begin() + prefix.size());
  return a;
}

uint32_t addrOf(const framegen::IPv4Address& a) {
  return uint32_t{a[0]} << 24 | uint32_t{a[1]} << 16 | uint32_t{a[2]} << 8 | a[3];
}

// Offset of the network's last address (its size - 1).
uint32_t lastOffset(const Ipv4Network& n) {
  return static_cast<uint32_t>((uint64_t{1} << (kAddressBits - n.prefixLen)) - 1);
}

// Host addresses of a network: not the network or broadcast address where there are
// others to choose.
uint32_t firstHostOffset(const Ipv4Network& n) {
  constexpr int kSmallestWithReserved = 2;  // /30 and shorter keep network and broadcast apart
  return kAddressBits - n.prefixLen < kSmallestWithReserved ? 0 : 1;
}

uint64_t hostCount(const Ipv4Network& n) { return uint64_t{lastOffset(n)} + 1 - 2 * firstHostOffset(n); }

uint32_t drawHost(Rng& rng, const Ipv4Network& n) {
  const uint32_t first = firstHostOffset(n);
  return n.base + static_cast<uint32_t>(rng.Between(first, lastOffset(n) - first));
}

// The k-th host address of the network, k counted from 0.
uint64_t hostIndex(const Ipv4Network& n, uint32_t addr) { return addr - n.base - firstHostOffset(n); }

int64_t drawRttNs(Rng& rng, const RttDist& d) {
  double us = d.medianUs;
  if (d.shape == RttShape::Bimodal && rng.Chance(d.secondShare)) us = d.secondUs;
  const double ns = us * static_cast<double>(kNsPerUs) * std::exp(d.sigma * rng.Normal());
  // Clamped as a double: a wide sigma can leave int64_t's range.
  return std::llround(std::clamp(ns, static_cast<double>(kMinDrawNs), static_cast<double>(kMaxDrawNs)));
}

// One frame planned for a connection, written when its capture time comes.
struct Planned {
  enum Bits : uint8_t { kFromPeer = 1, kFillAck = 2, kFillTsecr = 4, kDroppable = 8 };

  int64_t time = 0;
  uint64_t order = 0;  // planning order: breaks ties of time
  int64_t measuresNs = 0;  // from the peer: what an echo in it measures, as planned
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint32_t tsval = 0;
  uint32_t tsecr = 0;
  uint32_t payloadLen = 0;
  uint8_t flags = 0;
  uint8_t bits = 0;
};

struct PlannedLater {
  bool operator()(const Planned& a, const Planned& b) const {
    return std::tie(a.time, a.order) > std::tie(b.time, b.order);
  }
};

// What a timestamp-echo matcher knows about one connection, kept up as frames are
// written, so the expected sample count is exactly what the measurement will find.
// The peer's acknowledgement numbers never go backwards (Commit checks it), so data
// ending below the latest one can never match again and is dropped: the state is the
// window in flight, and of the acknowledgement numbers already matched only the latest
// can still come again. Owned by one connection; single-threaded.
class EchoMatcher {
 public:
  struct Probe {
    bool found = false;
    bool sample = false;
    int64_t sampleNs = 0;
    std::size_t index = 0;
  };

  void Sent(uint32_t end, uint32_t tsval, int64_t time) {
    for (Entry& e : timed_) {
      if (e.end == end && e.tsval == tsval) {
        e.time = time;
        return;
      }
    }
    timed_.push_back({end, tsval, time});
  }

  Probe Look(uint32_t ack, uint32_t tsecr, bool ackFlag, int64_t time) const {
    for (std::size_t i = 0; i < timed_.size(); ++i) {
      if (timed_[i].end != ack || timed_[i].tsval != tsecr) continue;
      const bool seen = haveSeen_ && seenAck_ == ack;
      return {true, !seen && ackFlag, time - timed_[i].time, i};
    }
    return {};
  }

  Error Commit(uint32_t ack, const Probe& p) {
    if (haveAck_ && seqLess(ack, latestAck_)) return Error::Static("peer acknowledgement numbers went backwards");
    if (p.found) {
      if (p.sample) timed_.erase(timed_.begin() + static_cast<std::ptrdiff_t>(p.index));
      haveSeen_ = true;
      seenAck_ = ack;
    }
    haveAck_ = true;
    latestAck_ = ack;
    std::erase_if(timed_, [ack](const Entry& e) { return seqLess(e.end, ack); });
    return {};
  }

  void Reset() { *this = EchoMatcher(); }

 private:
  struct Entry {
    uint32_t end;
    uint32_t tsval;
    int64_t time;
  };
  std::vector<Entry> timed_;
  uint32_t latestAck_ = 0;
  uint32_t seenAck_ = 0;
  bool haveAck_ = false;
  bool haveSeen_ = false;
};

// The remote TCP as the planner imagines it: what it has received and what it echoes.
struct PeerView {
  uint32_t rcvNxt = 0;
  uint32_t lastAckSent = 0;
  uint32_t tsRecent = 0;  // RFC 7323: TSval of the earliest segment not yet acknowledged
  uint32_t pending = 0;   // in-order segments whose ACK it is holding
  bool hole = false;      // a lost segment awaits its retransmission
  uint32_t oooEnd = 0;    // end of what arrived beyond the hole
  bool oooFin = false;
};

struct LocalSegment {
  uint32_t seq = 0;
  uint32_t len = 0;
  uint8_t flags = 0;
  int64_t time = 0;
  uint32_t tsval = 0;

  uint32_t End() const { return seq + len + ((flags & kFin) != 0 ? 1 : 0); }
};

struct Reply {
  bool lost = false;
  std::optional<int64_t> at;  // capture time of the peer's reaction, none if it held its ACK
};

enum class Phase { Handshake, Traffic, Closed };

// One slot of concurrency: the connection in it now, its plan and what is written of it.
// A closed connection's successor reuses the slot once every planned frame is written.
// Plain data of the generator's thread.
struct Connection {
  // Identity, fixed when the connection opens.
  Rng rng;
  Endpoints ends;
  std::optional<uint16_t> vlan;
  bool bulk = false;
  const RttDist* dist = nullptr;  // none: Fixed
  bool varies = false;            // dist draws an RTT per round
  int64_t rttNs = 0;              // Fixed: the RTT; else that of the handshake
  int64_t fromPeerNs = 0;  // one-way delay peer to local; local to peer is the rest of the RTT
  uint32_t localIsn = 0;
  uint32_t peerIsn = 0;
  uint32_t localTsBase = 0;
  uint32_t peerTsBase = 0;
  std::optional<SegmentTemplate> outgoing;
  std::optional<SegmentTemplate> incoming;

  // Planning.
  Phase phase = Phase::Closed;
  int64_t nextRound = 0;  // capture time at which the next batch of frames must be planned
  uint64_t planned = 0;
  uint64_t order = 0;
  uint32_t sndNxt = 0;
  uint32_t peerSndNxt = 0;
  int64_t roundRttNs = 0;  // the path's RTT for the current exchange or window
  int64_t peerFreeAt = 0;  // the peer's next frame may not be captured before this
  PeerView peer;
  LocalSegment lost;
  int64_t responseEnd = 0;
  std::vector<Planned> pending;  // min-heap by PlannedLater

  // Writing.
  bool announced = false;
  std::size_t truthIndex = 0;
  uint32_t localRcvNxt = 0;
  uint32_t lastPeerTsval = 0;
  uint16_t localIpId = 0;
  uint16_t peerIpId = 0;
  EchoMatcher matcher;

  uint32_t LocalTs(int64_t t) const { return localTsBase + static_cast<uint32_t>(t / kNsPerMs); }
  uint32_t PeerTs(int64_t capture) const {
    return peerTsBase + static_cast<uint32_t>((capture - fromPeerNs) / kNsPerMs);
  }
  int64_t NextTime() const {
    return pending.empty() ? nextRound : std::min(pending.front().time, nextRound);
  }
  bool PlanFirst() const { return pending.empty() || nextRound <= pending.front().time; }
};

struct SlotTime {
  int64_t time;
  uint32_t slot;
  bool operator<(const SlotTime& o) const { return std::tie(time, slot) < std::tie(o.time, o.slot); }
};

// Which slot has the earliest next frame. The slot taken from the top always goes back
// with a later time, so the top is replaced and sifted down in one pass; four children
// per node halve the levels, which matters when a hundred thousand slots miss the cache.
// Single-threaded, owned by the generator's run.
class SlotQueue {
 public:
  explicit SlotQueue(std::vector<SlotTime> items) : heap_(std::move(items)) {
    for (std::size_t i = heap_.size(); i-- > 0;) siftDown(i);
  }

  const SlotTime& Top() const { return heap_.front(); }

  void ReplaceTop(SlotTime item) {
    heap_.front() = item;
    siftDown(0);
  }

 private:
  static constexpr std::size_t kArity = 4;

  void siftDown(std::size_t i) {
    const SlotTime item = heap_[i];
    for (;;) {
      const std::size_t first = i * kArity + 1;
      if (first >= heap_.size()) break;
      const std::size_t end = std::min(first + kArity, heap_.size());
      std::size_t least = first;
      for (std::size_t c = first + 1; c < end; ++c) {
        if (heap_[c] < heap_[least]) least = c;
      }
      if (!(heap_[least] < item)) break;
      heap_[i] = heap_[least];
      i = least;
    }
    heap_[i] = item;
  }

  std::vector<SlotTime> heap_;
};

// Plans every connection a batch of frames at a time and writes the frames of all of
// them in capture-time order. One run on one thread; it owns all its state.
class Generator {
 public:
  Generator(const GenOptions& opts, CaptureWriter& writer)
      : opts_(opts),
        writer_(writer),
        lifetime_(opts.flowPackets != 0 ? opts.flowPackets : std::max<uint64_t>(1, opts.packets / opts.flows)),
        frame_(SegmentTemplate::kMaxHeaderLen + opts.mss, 0),
        familyRng_(opts.seed ^ kFamilyStream) {}

  Error Run(GenResult& out) {
    slots_.resize(opts_.flows);
    std::vector<SlotTime> starts;
    starts.reserve(opts_.flows);
    for (uint32_t i = 0; i < opts_.flows; ++i) {
      Connection& c = slots_[i];
      if (Error e = open(c, opts_.startNs)) return e;
      if (i != 0) c.nextRound += static_cast<int64_t>(c.rng.Between(0, kStartSpreadNs));
      starts.push_back({c.NextTime(), i});
    }
    SlotQueue queue(std::move(starts));
    while (written_ < opts_.packets) {
      const uint32_t slot = queue.Top().slot;
      Connection& c = slots_[slot];
      if (Error e = c.PlanFirst() ? plan(c) : writeNext(c)) return e;
      queue.ReplaceTop({c.NextTime(), slot});
    }
    out.packets = written_;
    out.firstNs = firstNs_;
    out.lastNs = lastNs_;
    out.flows = std::move(truth_);
    return {};
  }

 private:
  // ---- Opening a connection -------------------------------------------------------

  Error open(Connection& c, int64_t start) {
    if (!c.pending.empty()) return Error::Static("a connection closed with frames still planned");
    const uint64_t serial = serial_++;
    c.rng = Rng(opts_.seed ^ Rng(serial).Next());
    c.rttNs = static_cast<int64_t>(c.rng.Between(opts_.rttMinUs, opts_.rttMaxUs)) * kNsPerUs;
    c.fromPeerNs = c.rttNs / 2;
    c.bulk = c.rng.Chance(opts_.bulkRatio);
    c.vlan.reset();
    if (c.rng.Chance(opts_.vlanRatio)) c.vlan = static_cast<uint16_t>(c.rng.Between(kVlanMin, kVlanMax));
    if (Error e = drawTuple(c, serial)) return e;
    // The family comes from a generator of its own, and only when there is a share to
    // draw, so the IPv6 share changes nothing else about any connection.
    c.ends.ipv6.reset();
    if (familyRng_.Chance(opts_.ipv6Ratio)) {
      c.ends.ipv6 = IPv6Ends{.local = MappedLocalIPv6(c.ends.local), .peer = MappedPeerIPv6(c.ends.peer)};
    }
    c.localIsn = static_cast<uint32_t>(c.rng.Next());
    c.peerIsn = static_cast<uint32_t>(c.rng.Next());
    c.localTsBase = static_cast<uint32_t>(c.rng.Next());
    c.peerTsBase = static_cast<uint32_t>(c.rng.Next());
    c.localIpId = static_cast<uint16_t>(c.rng.Next());
    c.peerIpId = static_cast<uint16_t>(c.rng.Next());
    // Drawn after everything else, so a connection opens with the same tuple and
    // numbers whatever its distribution.
    c.dist = nullptr;
    if (!opts_.rttDists.empty()) {
      const uint32_t remote = addrOf(c.ends.peer);
      c.dist = &opts_.rttDists[hostIndex(opts_.remoteNet, remote) % opts_.rttDists.size()];
    }
    c.varies = c.dist != nullptr && c.dist->shape != RttShape::Fixed;
    if (c.varies) {
      c.rttNs = drawRttNs(c.rng, *c.dist);
      c.fromPeerNs = c.rttNs / 2;
    }
    c.roundRttNs = c.rttNs;
    c.peerFreeAt = 0;
    c.outgoing.emplace(c.ends, Direction::LocalToPeer, c.vlan);
    c.incoming.emplace(c.ends, Direction::PeerToLocal, c.vlan);
    c.phase = Phase::Handshake;
    c.nextRound = start;
    c.planned = 0;
    c.peer = PeerView{};
    c.announced = false;
    c.localRcvNxt = 0;
    c.lastPeerTsval = 0;
    c.matcher.Reset();
    return {};
  }

  Error drawTuple(Connection& c, uint64_t serial) {
    const Ipv4Network& rn = opts_.remoteNet;
    for (int attempt = 0; attempt < kTupleAttempts; ++attempt) {
      const uint32_t local = drawHost(c.rng, opts_.localNet);
      const uint32_t remote = opts_.remoteHosts != 0
                                  ? rn.base + firstHostOffset(rn) + static_cast<uint32_t>(serial % opts_.remoteHosts)
                                  : drawHost(c.rng, rn);
      const auto localPort = static_cast<uint16_t>(c.rng.Between(kEphemeralFirst, kEphemeralLast));
      const uint16_t remotePort = kServicePorts[c.rng.Between(0, kServicePorts.size() - 1)];
      if (!tuples_.insert({local, localPort, remote, remotePort}).second) continue;
      c.ends.local = toBytes(local);
      c.ends.peer = toBytes(remote);
      c.ends.localPort = localPort;
      c.ends.peerPort = remotePort;
      const framegen::IPv4Address a = c.ends.local;
      c.ends.localMAC = {0x02, 0x00, a[0], a[1], a[2], a[3]};
      c.ends.gatewayMAC = kGatewayMAC;
      return {};
    }
    return Errorf("no unused address and port pair left after {} connections; widen the networks", serial_);
  }

  // ---- Planning -------------------------------------------------------------------

  void push(Connection& c, Planned p) {
    p.order = c.order++;
    c.pending.push_back(p);
    std::push_heap(c.pending.begin(), c.pending.end(), PlannedLater{});
    ++c.planned;
  }

  // The local side fills in its ACK number and echo when the frame is written: they
  // are whatever the peer has sent by then.
  void planLocal(Connection& c, const LocalSegment& s) {
    const bool acks = (s.flags & kAck) != 0;
    push(c, Planned{.time = s.time,
                    .seq = s.seq,
                    .tsval = s.tsval,
                    .payloadLen = s.len,
                    .flags = s.flags,
                    .bits = static_cast<uint8_t>(acks ? Planned::kFillAck | Planned::kFillTsecr : 0)});
  }

  // measures: the time an echo in this frame measures if it echoes what the planner
  // meant it to.
  void planPeer(Connection& c, int64_t at, uint32_t len, uint8_t flags, bool droppable, int64_t measures) {
    c.peerFreeAt = std::max(c.peerFreeAt, at + wireGap(len));
    push(c, Planned{.time = at,
                    .measuresNs = measures,
                    .seq = c.peerSndNxt,
                    .ack = c.peer.rcvNxt,
                    .tsval = c.PeerTs(at),
                    .tsecr = c.peer.tsRecent,
                    .payloadLen = len,
                    .flags = flags,
                    .bits = static_cast<uint8_t>(Planned::kFromPeer | (droppable ? Planned::kDroppable : 0))});
  }

  // A pure ACK (or FIN-ACK) from the peer, perhaps repeated a moment later.
  void planAck(Connection& c, int64_t at, bool fin, int64_t measures) {
    planPeer(c, at, 0, static_cast<uint8_t>(kAck | (fin ? kFin : 0)), false, measures);
    if (fin) {
      ++c.peerSndNxt;
      return;
    }
    if (c.rng.Chance(opts_.dupAck)) planPeer(c, at + kRepeatAckDelayNs, 0, kAck, true, measures);
  }

  void planResponse(Connection& c, int64_t at, int64_t measures) {
    const uint64_t size = c.rng.Between(kResponseMinBytes, kResponseMaxBytes);
    int64_t t = at;
    for (uint64_t off = 0; off < size;) {
      const auto len = static_cast<uint32_t>(std::min<uint64_t>(opts_.mss, size - off));
      off += len;
      planPeer(c, t, len, static_cast<uint8_t>(kAck | (off == size ? kPsh : 0)), false, measures);
      c.peerSndNxt += len;
      c.responseEnd = t;
      t += wireGap(len);
    }
    if (c.rng.Chance(opts_.dupAck)) planPeer(c, c.responseEnd + kRepeatAckDelayNs, 0, kAck, true, measures);
  }

  // A new request/response exchange or bulk window: the path's RTT may have changed.
  void newRound(Connection& c) {
    if (c.varies) c.roundRttNs = drawRttNs(c.rng, *c.dist);
  }

  // When the peer's reaction to s is captured: one round's RTT after s, which is what
  // makes every echo match measure it. A varying RTT can put a reaction before the
  // peer's previous frame; the peer then sends it right after that frame, so its
  // acknowledgements stay in order, and it measures the longer time.
  int64_t replyAt(const Connection& c, const LocalSegment& s) const {
    const int64_t at = s.time + c.roundRttNs;
    return c.varies ? std::max(at, c.peerFreeAt) : at;
  }

  // The peer's reaction to a local segment arriving. answerAt: the sequence number at
  // which a complete request makes it answer with data.
  std::optional<int64_t> arrive(Connection& c, const LocalSegment& s, std::optional<uint32_t> answerAt) {
    PeerView& pv = c.peer;
    const int64_t back = replyAt(c, s);
    const int64_t measures = back - s.time;
    if (pv.hole && s.seq != pv.rcvNxt) {
      // Beyond the hole: an immediate duplicate ACK echoing the unchanged TS.Recent.
      pv.oooEnd = s.End();
      pv.oooFin = (s.flags & kFin) != 0;
      planPeer(c, back, 0, kAck, true, measures);
      return back;
    }
    const bool filled = pv.hole;
    bool fin = (s.flags & kFin) != 0;
    // RFC 7323: only a segment starting at or before the last ACK sent refreshes TS.Recent.
    if (!seqLess(pv.lastAckSent, s.seq)) pv.tsRecent = s.tsval;
    pv.rcvNxt = s.End();
    if (filled) {
      if (seqLess(pv.rcvNxt, pv.oooEnd)) {
        pv.rcvNxt = pv.oooEnd;
        fin = pv.oooFin;
      }
      pv.hole = false;
    }
    ++pv.pending;
    const bool answer = answerAt && pv.rcvNxt == *answerAt && !fin;
    const bool ackNow = filled || fin || answer || pv.pending >= 2 || !c.rng.Chance(opts_.delayedAck);
    if (!ackNow) return std::nullopt;
    if (answer) {
      planResponse(c, back, measures);
    } else {
      planAck(c, back, fin, measures);
    }
    pv.lastAckSent = pv.rcvNxt;
    pv.pending = 0;
    return back;
  }

  // Sends a local segment; it may be lost, but only when the peer holds no ACK and
  // misses nothing else, so a duplicate ACK never answers a held segment late.
  Reply send(Connection& c, int64_t t, uint32_t len, uint8_t flags, bool mayLose, std::optional<uint32_t> answerAt) {
    const LocalSegment s{.seq = c.sndNxt, .len = len, .flags = flags, .time = t, .tsval = c.LocalTs(t)};
    planLocal(c, s);
    c.sndNxt = s.End();
    if (mayLose && len > 0 && !c.peer.hole && c.peer.pending == 0 && c.rng.Chance(opts_.loss)) {
      c.peer.hole = true;
      c.peer.oooEnd = s.seq;
      c.peer.oooFin = false;
      c.lost = s;
      return {true, std::nullopt};
    }
    return {false, arrive(c, s, answerAt)};
  }

  // The retransmission of the lost segment, with a new TSval, after the timeout.
  int64_t retransmit(Connection& c, std::optional<uint32_t> answerAt) {
    LocalSegment r = c.lost;
    r.time = c.lost.time + std::max(kMinRtoNs, kRtoRttMultiple * c.roundRttNs);
    r.tsval = c.LocalTs(r.time);
    planLocal(c, r);
    return *arrive(c, r, answerAt);  // filling the hole is always acknowledged at once
  }

  // A pure local ACK: refreshes the peer's TS.Recent when it is in order.
  void sendAck(Connection& c, int64_t t) {
    const LocalSegment s{.seq = c.sndNxt, .flags = kAck, .time = t, .tsval = c.LocalTs(t)};
    planLocal(c, s);
    if (!c.peer.hole && !seqLess(c.peer.lastAckSent, s.seq)) c.peer.tsRecent = s.tsval;
  }

  int64_t think(Connection& c) { return static_cast<int64_t>(c.rng.Between(kThinkMinNs, kThinkMaxNs)); }

  void planHandshake(Connection& c) {
    const int64_t t = c.nextRound;
    const LocalSegment syn{.seq = c.localIsn, .flags = kSyn, .time = t, .tsval = c.LocalTs(t)};
    planLocal(c, syn);
    c.sndNxt = c.localIsn + 1;  // the SYN takes one sequence number
    c.peer.rcvNxt = c.sndNxt;
    c.peer.lastAckSent = c.sndNxt;
    c.peer.tsRecent = syn.tsval;
    c.peerSndNxt = c.peerIsn;
    const int64_t synAck = t + c.rttNs;
    planPeer(c, synAck, 0, kSyn | kAck, false, c.rttNs);
    c.peerSndNxt = c.peerIsn + 1;
    sendAck(c, synAck + kTurnaroundNs);
    c.nextRound = synAck + kTurnaroundNs + kMinSegmentGapNs;
    c.phase = Phase::Traffic;
  }

  void planRequest(Connection& c) {
    newRound(c);
    const uint64_t size = c.rng.Between(kRequestMinBytes, kRequestMaxBytes);
    const uint32_t answerAt = c.sndNxt + static_cast<uint32_t>(size);
    int64_t t = c.nextRound;
    bool lost = false;
    for (uint64_t off = 0; off < size;) {
      const auto len = static_cast<uint32_t>(std::min<uint64_t>(opts_.mss, size - off));
      off += len;
      lost = send(c, t, len, static_cast<uint8_t>(kAck | (off == size ? kPsh : 0)), !lost, answerAt).lost || lost;
      t += wireGap(len);
    }
    if (lost) retransmit(c, answerAt);
    const int64_t ackAt = c.responseEnd + kTurnaroundNs;
    sendAck(c, ackAt);
    c.nextRound = ackAt + think(c);
  }

  void planBulk(Connection& c, bool closing) {
    newRound(c);
    const uint64_t window = c.rng.Between(kBulkWindowMinSegments, kBulkWindowMaxSegments);
    const int64_t start = c.nextRound;
    int64_t t = start;
    bool lost = false;
    std::optional<int64_t> firstReply;
    int64_t lastReply = 0;
    for (uint64_t i = 0; i < window; ++i) {
      const bool last = i + 1 == window;
      const auto flags = static_cast<uint8_t>(kAck | (last ? kPsh : 0) | (last && closing ? kFin : 0));
      const Reply r = send(c, t, opts_.mss, flags, !lost, std::nullopt);
      lost = lost || r.lost;
      if (r.at) {
        if (!firstReply) firstReply = r.at;
        lastReply = *r.at;
      }
      t += wireGap(opts_.mss);
    }
    // Clocked by the ACKs: the next window starts when the first one comes back, or
    // when the retransmission is acknowledged.
    int64_t next = std::max(firstReply.value_or(start + c.roundRttNs), t);
    if (lost) {
      lastReply = retransmit(c, std::nullopt);
      next = lastReply;
    }
    if (closing) {
      finish(c, lastReply);  // the last reply is the peer's FIN-ACK
    } else {
      c.nextRound = next;
    }
  }

  // Closes a request/response connection with a bare FIN.
  void planClose(Connection& c) {
    const Reply r = send(c, c.nextRound, 0, kFin | kAck, false, std::nullopt);
    finish(c, *r.at);
  }

  void finish(Connection& c, int64_t peerFinAt) {
    const int64_t ackAt = peerFinAt + kTurnaroundNs;
    sendAck(c, ackAt);
    c.nextRound = ackAt + think(c);
    c.phase = Phase::Closed;
  }

  Error plan(Connection& c) {
    switch (c.phase) {
      case Phase::Closed:
        if (Error e = open(c, c.nextRound)) return e;
        planHandshake(c);
        break;
      case Phase::Handshake:
        planHandshake(c);
        break;
      case Phase::Traffic: {
        const bool closing = c.planned >= lifetime_;
        if (c.bulk) {
          planBulk(c, closing);
        } else if (closing) {
          planClose(c);
        } else {
          planRequest(c);
        }
        break;
      }
    }
    return {};
  }

  // ---- Writing --------------------------------------------------------------------

  Error writeNext(Connection& c) {
    std::pop_heap(c.pending.begin(), c.pending.end(), PlannedLater{});
    const Planned p = c.pending.back();
    c.pending.pop_back();
    const bool fromPeer = (p.bits & Planned::kFromPeer) != 0;
    Segment seg{.timeNs = p.time,
                .dir = fromPeer ? Direction::PeerToLocal : Direction::LocalToPeer,
                .seq = p.seq,
                .ack = (p.bits & Planned::kFillAck) != 0 ? c.localRcvNxt : p.ack,
                .flags = p.flags,
                .payloadLen = p.payloadLen,
                .tsval = p.tsval,
                .tsecr = (p.bits & Planned::kFillTsecr) != 0 ? c.lastPeerTsval : p.tsecr,
                .vlan = c.vlan};
    if (fromPeer) {
      const EchoMatcher::Probe probe = c.matcher.Look(seg.ack, seg.tsecr, (seg.flags & kAck) != 0, seg.timeNs);
      if (probe.sample && probe.sampleNs != p.measuresNs) {
        // Only a duplicate ACK can echo a segment it does not answer; the peer skips it.
        if ((p.bits & Planned::kDroppable) != 0) return {};
        return Errorf("internal: an acknowledgement would measure {} ns where the peer answered after {} ns",
                      probe.sampleNs, p.measuresNs);
      }
      if (Error e = c.matcher.Commit(seg.ack, probe)) return e;
      announce(c);
      if (probe.sample) {
        FlowTruth& t = truth_[c.truthIndex];
        ++t.expectedSamples;
        if (opts_.keepSamples) t.samplesNs.push_back(probe.sampleNs);
      }
      const uint32_t end = seg.seq + seg.payloadLen + ((seg.flags & (kSyn | kFin)) != 0 ? 1 : 0);
      if (seqLess(c.localRcvNxt, end) || (seg.flags & kSyn) != 0) c.localRcvNxt = end;
      c.lastPeerTsval = seg.tsval;
      seg.ipId = c.peerIpId++;
    } else {
      announce(c);
      if (seg.payloadLen > 0) {
        c.matcher.Sent(seg.seq + seg.payloadLen + ((seg.flags & kFin) != 0 ? 1 : 0), seg.tsval, seg.timeNs);
      }
      seg.ipId = c.localIpId++;
    }
    const SegmentTemplate& tmpl = fromPeer ? *c.incoming : *c.outgoing;
    auto head = std::span<uint8_t, SegmentTemplate::kMaxHeaderLen>(frame_.data(), SegmentTemplate::kMaxHeaderLen);
    tmpl.Render(seg, head);
    // A shorter header than the last one leaves stale bytes where the payload starts.
    std::fill(frame_.begin() + static_cast<std::ptrdiff_t>(tmpl.HeaderLen()),
              frame_.begin() + static_cast<std::ptrdiff_t>(SegmentTemplate::kMaxHeaderLen), 0);
    if (Error e = writer_.Append(seg.timeNs, std::span(frame_.data(), tmpl.HeaderLen() + seg.payloadLen))) return e;
    if (written_ == 0) firstNs_ = seg.timeNs;
    lastNs_ = seg.timeNs;
    ++written_;
    return {};
  }

  // A connection enters the truth with its first frame, so one cut off before it does not.
  void announce(Connection& c) {
    if (c.announced) return;
    c.announced = true;
    c.truthIndex = truth_.size();
    std::string key;
    if (c.ends.ipv6) {
      key = fmt::format("[{}]:{}-[{}]:{}", ipv6Text(c.ends.ipv6->local), c.ends.localPort, ipv6Text(c.ends.ipv6->peer),
                        c.ends.peerPort);
    } else {
      const auto& l = c.ends.local;
      const auto& r = c.ends.peer;
      key = fmt::format("{}.{}.{}.{}:{}-{}.{}.{}.{}:{}", l[0], l[1], l[2], l[3], c.ends.localPort, r[0], r[1], r[2], r[3],
                        c.ends.peerPort);
    }
    truth_.push_back(FlowTruth{
        .key = std::move(key),
        .rttNs = c.rttNs,
        .expectedSamples = 0,
        .samplesNs = {}});
  }

  const GenOptions& opts_;
  CaptureWriter& writer_;
  const uint64_t lifetime_;
  std::vector<uint8_t> frame_;
  std::vector<Connection> slots_;
  std::vector<FlowTruth> truth_;
  absl::flat_hash_set<std::tuple<uint32_t, uint16_t, uint32_t, uint16_t>> tuples_;
  Rng familyRng_;
  uint64_t serial_ = 0;
  uint64_t written_ = 0;
  int64_t firstNs_ = 0;
  int64_t lastNs_ = 0;
};

bool validRatio(double r) { return std::isfinite(r) && r >= 0 && r <= 1; }

bool validCentreUs(double us) { return std::isfinite(us) && us >= 1 && us <= kMaxRttUs; }

bool validSigma(double s) { return std::isfinite(s) && s >= 0 && s <= kMaxSigma; }

Error validateDist(const RttDist& d) {
  switch (d.shape) {
    case RttShape::Fixed:
      return {};
    case RttShape::Lognormal:
      if (!validCentreUs(d.medianUs)) return Errorf("lognormal median {} us is outside 1..{}", d.medianUs, kMaxRttUs);
      if (!validSigma(d.sigma)) return Errorf("lognormal sigma {} is outside 0..{}", d.sigma, kMaxSigma);
      return {};
    case RttShape::Bimodal:
      for (const double us : {d.medianUs, d.secondUs}) {
        if (!validCentreUs(us)) return Errorf("bimodal centre {} us is outside 1..{}", us, kMaxRttUs);
      }
      if (!validRatio(d.secondShare)) return Errorf("bimodal share {} is outside 0..1", d.secondShare);
      if (!validSigma(d.sigma)) return Errorf("bimodal sigma {} is outside 0..{}", d.sigma, kMaxSigma);
      return {};
  }
  return Error::Static("unknown RTT distribution shape");
}

// Comma-separated numbers, as many as out holds at most and at least `required`.
Result<std::size_t> parseNumbers(std::string_view text, std::span<double> out, std::size_t required) {
  std::size_t n = 0;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (n == out.size()) return Errorf("more than {} parameters", out.size());
    const auto [ptr, ec] = std::from_chars(item.data(), item.data() + item.size(), out[n]);
    if (item.empty() || ec != std::errc{} || ptr != item.data() + item.size()) {
      return Errorf("\"{}\" is not a number", item);
    }
    ++n;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (n < required) return Errorf("{} parameters where {} are needed", n, required);
  return n;
}

}  // namespace

framegen::IPv6Address MappedLocalIPv6(const framegen::IPv4Address& v4) { return mapped(kLocalIPv6Prefix, v4); }

framegen::IPv6Address MappedPeerIPv6(const framegen::IPv4Address& v4) { return mapped(kPeerIPv6Prefix, v4); }

bool Ipv4Network::Contains(uint32_t addr) const {
  if (prefixLen == 0) return true;
  const uint32_t mask = ~uint32_t{0} << (kAddressBits - prefixLen);
  return (addr & mask) == base;
}

bool Ipv4Network::Overlaps(const Ipv4Network& other) const { return Contains(other.base) || other.Contains(base); }

std::optional<Ipv4Network> ParseIpv4Network(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  uint32_t addr = 0;
  std::string_view rest = text.substr(0, slash);
  constexpr int kOctets = 4;
  constexpr unsigned kOctetMax = 255;
  for (int i = 0; i < kOctets; ++i) {
    unsigned octet = 0;
    const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), octet);
    if (ec != std::errc{} || ptr == rest.data() || octet > kOctetMax) return std::nullopt;
    addr = addr << 8 | octet;
    rest.remove_prefix(static_cast<std::size_t>(ptr - rest.data()));
    if (i + 1 < kOctets) {
      if (rest.empty() || rest.front() != '.') return std::nullopt;
      rest.remove_prefix(1);
    }
  }
  if (!rest.empty()) return std::nullopt;
  const std::string_view lenText = text.substr(slash + 1);
  unsigned len = 0;
  const auto [ptr, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), len);
  if (ec != std::errc{} || ptr != lenText.data() + lenText.size() || lenText.empty() || len > kAddressBits) {
    return std::nullopt;
  }
  const Ipv4Network n{addr, static_cast<uint8_t>(len)};
  // Host bits must be zero (a /0 network contains everything, so test it apart).
  if ((len == 0 && addr != 0) || !n.Contains(addr)) return std::nullopt;
  return n;
}

Error Validate(const GenOptions& o) {
  if (o.flows == 0 || o.flows > kMaxFlows) return Errorf("flows must be 1..{}, not {}", kMaxFlows, o.flows);
  if (o.snaplen == 0 || o.snaplen > kMaxSnaplen) return Errorf("snaplen must be 1..{}, not {}", kMaxSnaplen, o.snaplen);
  if (o.startNs < 0) return Errorf("start time {} ns is before the epoch", o.startNs);
  if (o.rttMinUs == 0 || o.rttMinUs > o.rttMaxUs || o.rttMaxUs > kMaxRttUs) {
    return Errorf("RTT range {}..{} us must satisfy 1 <= min <= max <= {}", o.rttMinUs, o.rttMaxUs, kMaxRttUs);
  }
  if (!validRatio(o.bulkRatio)) return Errorf("bulk ratio {} is outside 0..1", o.bulkRatio);
  if (!validRatio(o.vlanRatio)) return Errorf("VLAN ratio {} is outside 0..1", o.vlanRatio);
  if (!validRatio(o.ipv6Ratio)) return Errorf("IPv6 share {} is outside 0..1", o.ipv6Ratio);
  if (!validRatio(o.delayedAck)) return Errorf("delayed-ACK probability {} is outside 0..1", o.delayedAck);
  if (!validRatio(o.loss)) return Errorf("loss probability {} is outside 0..1", o.loss);
  if (!validRatio(o.dupAck)) return Errorf("duplicate-ACK probability {} is outside 0..1", o.dupAck);
  if (o.mss == 0 || o.mss > kMaxMss) return Errorf("MSS must be 1..{}, not {}", kMaxMss, o.mss);
  for (const Ipv4Network* n : {&o.localNet, &o.remoteNet}) {
    const bool wellFormed =
        n->prefixLen <= kAddressBits && (n->prefixLen == 0 ? n->base == 0 : n->Contains(n->base));
    if (!wellFormed) return Error::Static("a network address has host bits set or a prefix beyond /32");
  }
  if (o.localNet.Overlaps(o.remoteNet)) return Error::Static("the local and remote networks overlap");
  for (const RttDist& d : o.rttDists) {
    if (Error e = validateDist(d)) return e;
  }
  if (o.remoteHosts > hostCount(o.remoteNet)) {
    return Errorf("{} remote hosts wanted, but the remote network has {}", o.remoteHosts, hostCount(o.remoteNet));
  }
  return {};
}

Result<RttDist> ParseRttDist(std::string_view text) {
  const std::size_t colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  const std::string_view params = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  RttDist d;
  if (name == "fixed") {
    if (colon != std::string_view::npos) return Error::Static("fixed takes no parameters (its range is --rtt-us)");
    return d;
  }
  constexpr std::size_t kLognormalParams = 2;
  constexpr std::size_t kBimodalRequired = 3;
  constexpr std::size_t kBimodalParams = 4;
  std::array<double, kBimodalParams> v{};
  if (name == "lognormal") {
    const Result<std::size_t> n = parseNumbers(params, std::span(v).first(kLognormalParams), kLognormalParams);
    if (!n) return Errorf("lognormal:MEDIAN_US,SIGMA: {}", n.Err());
    d = {.shape = RttShape::Lognormal, .medianUs = v[0], .sigma = v[1]};
  } else if (name == "bimodal") {
    const Result<std::size_t> n = parseNumbers(params, v, kBimodalRequired);
    if (!n) return Errorf("bimodal:US1,US2,SHARE2[,SIGMA]: {}", n.Err());
    d = {.shape = RttShape::Bimodal,
         .medianUs = v[0],
         .sigma = n.Value() == kBimodalParams ? v[3] : kDefaultClusterSigma,
         .secondUs = v[1],
         .secondShare = v[2]};
  } else {
    return Errorf("unknown RTT distribution \"{}\" (fixed, lognormal or bimodal)", name);
  }
  if (Error e = validateDist(d)) return e;
  return d;
}

GenResult GenerateCapture(const GenOptions& opts, const std::string& path) {
  GenResult result;
  if ((result.error = Validate(opts))) return result;
  CaptureWriter writer;
  if ((result.error = writer.Open(path, DLT_EN10MB, opts.snaplen))) return result;
  Generator gen(opts, writer);
  result.error = gen.Run(result);
  if (Error e = writer.Close(); e && !result.error) result.error = std::move(e);
  return result;
}

namespace {

using CsvFile = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

Error finishCsv(CsvFile f, const std::string& path) {
  if (std::fflush(f.get()) != 0 || std::ferror(f.get()) != 0) return Errorf("writing {} failed", path);
  if (std::fclose(f.release()) != 0) return Errorf("closing {} failed", path);
  return {};
}

}  // namespace

Error WriteTruthCsv(const std::vector<FlowTruth>& flows, const std::string& path) {
  CsvFile f(std::fopen(path.c_str(), "w"), &std::fclose);
  if (!f) return Errorf("cannot create {}: {}", path, std::strerror(errno));
  for (const FlowTruth& t : flows) fmt::print(f.get(), "{},{},{}\n", t.key, t.rttNs, t.expectedSamples);
  return finishCsv(std::move(f), path);
}

Error WriteSamplesCsv(const std::vector<FlowTruth>& flows, const std::string& path) {
  for (const FlowTruth& t : flows) {
    if (t.samplesNs.size() != t.expectedSamples) {
      return Errorf("{} has {} samples kept of {}: generate with keepSamples", t.key, t.samplesNs.size(),
                    t.expectedSamples);
    }
  }
  CsvFile f(std::fopen(path.c_str(), "w"), &std::fclose);
  if (!f) return Errorf("cannot create {}: {}", path, std::strerror(errno));
  for (const FlowTruth& t : flows) {
    for (const int64_t ns : t.samplesNs) fmt::print(f.get(), "{},{}\n", t.key, ns);
  }
  return finishCsv(std::move(f), path);
}

}  // namespace fathom::pcapgen
