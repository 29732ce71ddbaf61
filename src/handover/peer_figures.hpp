// The per-peer figures a report carries: every RTT sample a capture task takes also
// goes to the accumulator of its flow's peer (the local and the remote address), so that
// all the connections between two hosts are described together, by a sketch of all
// their samples.
// Threading: plain values; they belong to whoever holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ip_address.hpp"
#include "base/rtt_sketch.hpp"

namespace fathom::handover {

struct PeerKey {
  IPAddress Local{};
  IPAddress Remote{};

  // "LOCAL-REMOTE", e.g. "10.1.0.1-10.2.0.8"; IPv6 addresses in square brackets, as in
  // a flow key: "[2001:db8::1]-[2001:db8::2]".
  std::string Text() const;

  friend bool operator==(const PeerKey&, const PeerKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const PeerKey& k) {
    const auto local = k.Local.Bytes(), remote = k.Remote.Bytes();
    return H::combine(H::combine_contiguous(H::combine_contiguous(std::move(h), local.data(), local.size()),
                                            remote.data(), remote.size()),
                      k.Local.IsV6());
  }
};

// One peer's samples over an interval. The sketch comes first: it is what a sample
// touches.
struct PeerFigures {
  RTTSketch rtt;
  PeerKey key;
  // Flows that took samples in the interval.
  uint64_t flows = 0;
  // A uniform random subsample of the interval's samples (nanoseconds, floored at 1 us
  // like the sketch's), at most the configured number: rtt.Count() samples were offered.
  std::vector<uint64_t> kept;

  // Adds `other`'s samples (the same peer, another interval or sniffer part).
  void Merge(const PeerFigures& other, std::size_t keep, uint64_t& rng);
};

// Adds every peer of `from` to `into` (the peers of one into those of another); `from`
// is left empty. Subsamples are merged so each sample stays as likely to be kept.
void MergePeers(std::vector<PeerFigures>& into, std::vector<PeerFigures>& from, std::size_t keep);

// A draw in [0, n) of the xorshift generator whose state is `rng`.
uint64_t DrawBelow(uint64_t& rng, uint64_t n);

}  // namespace fathom::handover
