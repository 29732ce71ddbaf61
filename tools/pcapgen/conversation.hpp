// Synthetic captures of TCP conversations whose round-trip times are known exactly.
//
// The capture is taken on the local host, which opens every connection and sends the
// data that gets timed. By default each connection has one RTT: whatever the peer sends
// in reaction to a local segment is captured exactly RTT after that segment, so every
// acknowledgement that echoes the segment's timestamp measures the RTT to the
// nanosecond. The generator counts, per connection, the acknowledgements a
// timestamp-echo matcher will take as samples; that count and the RTT are the truth a
// test or a benchmark checks a measurement against.
//
// With an RTT distribution, the path's RTT is drawn anew for every request/response
// exchange and every bulk window, so a connection's samples spread over the
// distribution. Acknowledgements stay cumulative and in order: a reply that a short
// draw would put before the peer's previous frame is held until just after it, and
// then measures the longer time it actually took. The truth then also lists each
// sample's exact value, as the matcher will compute it from the capture times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "framegen/frame_builder.hpp"

namespace fathom::pcapgen {

// An IPv4 network, address in host byte order.
struct Ipv4Network {
  uint32_t base = 0;
  uint8_t prefixLen = 0;

  bool Contains(uint32_t addr) const;
  bool Overlaps(const Ipv4Network& other) const;
};

// "10.0.0.0/8"; host bits of the address must be zero. No value when malformed.
std::optional<Ipv4Network> ParseIpv4Network(std::string_view text);

enum class RttShape : uint8_t {
  Fixed,      // one RTT per connection, uniform in [rttMinUs, rttMaxUs]
  Lognormal,  // ln(RTT) normal around ln(medianUs) with sigma
  Bimodal,    // lognormal clusters around medianUs and secondUs, each with sigma
};

// Where a path's RTTs come from. Draws are clamped to 1 us .. 60 s.
struct RttDist {
  RttShape shape = RttShape::Fixed;
  double medianUs = 0;     // lognormal: the median; bimodal: the first cluster's centre
  double sigma = 0;        // standard deviation of ln(RTT) (bimodal: within a cluster)
  double secondUs = 0;     // bimodal: the second cluster's centre
  double secondShare = 0;  // bimodal: the share of draws from the second cluster
};

// "fixed", "lognormal:MEDIAN_US,SIGMA" or "bimodal:US1,US2,SHARE2[,SIGMA]" (SIGMA of
// each cluster, default 0.05). The error says what is wrong.
Result<RttDist> ParseRttDist(std::string_view text);

struct GenOptions {
  uint32_t flows = 100;              // connections open at the same time
  uint64_t packets = 10'000;         // stop after this many frames
  uint64_t seed = 1;                 // same seed and options, same bytes
  uint32_t snaplen = 96;             // 96 keeps the headers; 65535 keeps whole frames
  int64_t startNs = 1'700'000'000'000'000'000;  // capture time of the first SYN
  uint32_t rttMinUs = 10'000;        // each connection's RTT, uniform in [min, max]
  uint32_t rttMaxUs = 10'000;
  double bulkRatio = 0.0;            // share of connections streaming bulk data; the rest
                                     // exchange requests and responses
  double vlanRatio = 0.0;            // share of connections carrying an 802.1Q tag
  double ipv6Ratio = 0.0;            // share of connections carried over IPv6, between the
                                     // addresses MappedLocalIPv6/MappedPeerIPv6 make of the
                                     // IPv4 ones they would have had; drawn apart from the
                                     // rest, so a connection is otherwise the same
  double delayedAck = 0.0;           // chance that the peer holds an ACK for a second segment
  double loss = 0.0;                 // chance that a local data segment is lost
  double dupAck = 0.0;               // chance that the peer repeats an acknowledgement
  Ipv4Network localNet{0x0a000000, 8};     // 10.0.0.0/8: the capturing host's addresses
  Ipv4Network remoteNet{0xc6120000, 15};   // 198.18.0.0/15: the peers
  uint32_t mss = 1448;
  uint64_t flowPackets = 0;          // frames a connection plans before closing with FIN,
                                     // after which a new one takes its place; 0: packets / flows
  // RTT distributions by remote address: the remote network's k-th host address (k
  // from 0, counted from its first host) takes rttDists[k % size]. Empty: every
  // connection is Fixed, which is the capture this generator has always written.
  std::vector<RttDist> rttDists{};
  // Not 0: connections go to the first remoteHosts host addresses of the remote network
  // in turn (the n-th connection opened to host n % remoteHosts) instead of to a random
  // one. With a /32 local network that makes remoteHosts peers of equal share.
  uint32_t remoteHosts = 0;
  bool keepSamples = false;          // fill FlowTruth::samplesNs (8 bytes per sample)
};

// The IPv6 address of a connection carried over IPv6, made of the IPv4 address it
// would have had: the local host's is fd00:0:0:a::/96 followed by the 4 IPv4 bytes, the
// peer's fd00:0:0:c6::/96 followed by them. The local and remote networks do not
// overlap, so neither do their IPv6 addresses, and each peer keeps its own address.
framegen::IPv6Address MappedLocalIPv6(const framegen::IPv4Address& v4);
framegen::IPv6Address MappedPeerIPv6(const framegen::IPv4Address& v4);

struct FlowTruth {
  // "LOCALIP:PORT-REMOTEIP:PORT" over IPv4, "[LOCALIP]:PORT-[REMOTEIP]:PORT" over IPv6
  // with the addresses in RFC 5952 text (inet_ntop's), e.g.
  // "[fd00::a:0:0:a00:1]:40000-[fd00::c6:0:0:c612:5]:443".
  std::string key;
  // The connection's RTT; with a distribution other than Fixed, that of its handshake,
  // which no timestamp echo measures.
  int64_t rttNs = 0;
  uint64_t expectedSamples = 0;
  std::vector<int64_t> samplesNs{};  // with keepSamples: every sample's value, in capture order
};

struct GenResult {
  Error error;  // empty: the capture is complete
  uint64_t packets = 0;
  int64_t firstNs = 0;
  int64_t lastNs = 0;
  std::vector<FlowTruth> flows;  // every connection with at least one frame, by first frame
};

// Checks ranges and consistency; the error says which option is wrong.
Error Validate(const GenOptions& opts);

// Writes the capture to path. Memory grows with the number of connections, not of frames.
GenResult GenerateCapture(const GenOptions& opts, const std::string& path);

// One line per connection: key,rtt_ns,expected_samples.
Error WriteTruthCsv(const std::vector<FlowTruth>& flows, const std::string& path);

// One line per sample: key,rtt_ns; connections in the order of flows, each one's
// samples in capture order. Needs a capture generated with keepSamples.
Error WriteSamplesCsv(const std::vector<FlowTruth>& flows, const std::string& path);

}  // namespace fathom::pcapgen
