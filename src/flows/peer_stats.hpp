// Per-peer figures of one reporting interval: every RTT sample a sniffer takes also
// goes to the accumulator of its flow's peer (the local and the remote address), so
// that all the connections between two hosts are described together, by a sketch of
// all their samples.
//
// PeerTable is the capture task's set of PeerFigures (what a report carries, see
// handover/peer_figures.hpp) for the interval under way.
// Threading: PeerTable belongs to the capture task (no lock); the figures it hands over
// belong to whoever holds them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/ip_address.hpp"
#include "base/rtt_sketch.hpp"
#include "flows/flow_table.hpp"
#include "handover/peer_figures.hpp"

namespace fathom::flows {

using handover::PeerFigures;
using handover::PeerKey;

class PeerHistograms;

class PeerTable {
 public:
  // `keep`: samples per peer and interval kept for the distribution (0: none).
  explicit PeerTable(std::size_t keep = 0, uint64_t seed = 0x9e3779b97f4a7c15ULL) : keep_(keep), rng_(seed | 1) {}
  PeerTable(const PeerTable&) = delete;
  PeerTable& operator=(const PeerTable&) = delete;

  // Counts one sample (nanoseconds, floored at 1 us) of `flow`. Finds the flow's peer
  // once per interval; afterwards the flow remembers where it is.
  // The sample is only noted here; samples are added to their peers a batch at a time,
  // fetching each peer's counter ahead, since a busy host's peers do not all stay in
  // the cache.
  void Add(TCPAccounting& flow, uint64_t rtt) {
    const uint32_t peer = flow.PeerInterval == interval_ ? flow.PeerIndex : join(flow);
    pending_[pendingCount_++] = Pending{peer, rtt};
    if (pendingCount_ == kBatch) settle();
  }

  // Hands over the interval's figures, in the order the peers took their first sample,
  // and starts the next interval.
  std::vector<PeerFigures> Take();
  // The interval's figures so far, every noted sample added.
  const std::vector<PeerFigures>& Peers() {
    settle();
    return peers_;
  }
  std::size_t Keep() const { return keep_; }
  // Every sample from now on also goes to its peer's histogram in `h` (which must
  // outlive the table), and each interval's flows are written there when it is taken.
  // Null: none (the default), which costs a branch per batch of samples.
  void Track(PeerHistograms* h) { histograms_ = h; }

 private:
  // The peer's index, once the flow has joined it for this interval.
  // Both out of line: the packet path inlines Add and should stay small.
  [[gnu::noinline]] uint32_t join(TCPAccounting& flow);
  // Adds the noted samples to their peers.
  [[gnu::noinline]] void settle();
  // The batch's samples into their peers' histograms.
  void addToHistograms(std::size_t n);
  // Reservoir sampling: the n-th sample replaces a kept one with chance keep / n.
  void offer(PeerFigures& p, uint64_t rtt) {
    if (p.kept.size() < keep_) {
      p.kept.push_back(rtt);
      return;
    }
    const uint64_t slot = handover::DrawBelow(rng_, p.rtt.Count());
    if (slot < keep_) p.kept[slot] = rtt;
  }

  struct Pending {
    uint32_t peer;
    uint64_t rtt;
  };
  static constexpr std::size_t kBatch = 256;
  // Samples noted and not yet added; settled before the peers are read or handed over.
  std::array<Pending, kBatch> pending_;
  std::size_t pendingCount_ = 0;

  const std::size_t keep_;
  uint64_t rng_;
  // The interval under way; a flow whose PeerInterval differs has not sampled in it.
  uint32_t interval_ = 1;
  std::vector<PeerFigures> peers_;
  absl::flat_hash_map<PeerKey, uint32_t> index_;
  // With histograms: each peer's histogram, by the peer's index in peers_.
  PeerHistograms* histograms_ = nullptr;
  std::vector<uint32_t> histogramOf_;
};

}  // namespace fathom::flows
