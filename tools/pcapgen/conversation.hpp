// Synthetic captures of TCP conversations whose round-trip times are known exactly.
//
// The capture is taken on the local host, which opens every connection and sends the
// data that gets timed. Each connection has one RTT: whatever the peer sends in reaction
// to a local segment is captured exactly RTT after that segment, so every
// acknowledgement that echoes the segment's timestamp measures the RTT to the
// nanosecond. The generator counts, per connection, the acknowledgements a
// timestamp-echo matcher will take as samples; that count and the RTT are the truth a
// test or a benchmark checks a measurement against.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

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
  double delayedAck = 0.0;           // chance that the peer holds an ACK for a second segment
  double loss = 0.0;                 // chance that a local data segment is lost
  double dupAck = 0.0;               // chance that the peer repeats an acknowledgement
  Ipv4Network localNet{0x0a000000, 8};     // 10.0.0.0/8: the capturing host's addresses
  Ipv4Network remoteNet{0xc6120000, 15};   // 198.18.0.0/15: the peers
  uint32_t mss = 1448;
  uint64_t flowPackets = 0;          // frames a connection plans before closing with FIN,
                                     // after which a new one takes its place; 0: packets / flows
};

struct FlowTruth {
  std::string key;  // "LOCALIP:PORT-REMOTEIP:PORT"
  int64_t rttNs = 0;
  uint64_t expectedSamples = 0;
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

}  // namespace fathom::pcapgen
