// Per-peer figures of one reporting interval: every RTT sample a sniffer takes also
// goes to the accumulator of its flow's peer (the local and the remote address), so
// that all the connections between two hosts are described together, by a sketch of
// all their samples.
//
// PeerTable is the capture task's set of PeerFigures (what a report carries, see
// handover/peer_figures.hpp) for the interval under way. It holds at most its bound of
// peers: a sample of a peer new to a full table still counts in its flow's figures, but
// in no peer's, and is counted as refused (an anomaly, peer_table_full). The bound is
// only looked at when a flow joins its peer, never per sample.
// Threading: PeerTable belongs to the capture task (no lock); the figures it hands over
// belong to whoever holds them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/ip_address.hpp"
#include "base/rtt_sketch.hpp"
#include "flows/flow_table.hpp"
#include "handover/anomalies.hpp"
#include "handover/peer_figures.hpp"

namespace fathom::flows {

using handover::PeerFigures;
using handover::PeerKey;

class PeerHistograms;

// No bound but the peer index's range: for tools and tests; the daemon sets max_peers'
// share.
inline constexpr std::size_t kNoPeerBound = std::numeric_limits<uint32_t>::max();

class PeerTable {
 public:
  // `keep`: samples per peer and interval kept for the distribution (0: none);
  // `maxPeers`: peers an interval holds at most.
  explicit PeerTable(std::size_t keep = 0, std::size_t maxPeers = kNoPeerBound,
                     uint64_t seed = 0x9e3779b97f4a7c15ULL)
      : keep_(keep), maxPeers_(maxPeers < kNoPeerBound ? maxPeers : kNoPeerBound), rng_(seed | 1) {}
  PeerTable(const PeerTable&) = delete;
  PeerTable& operator=(const PeerTable&) = delete;

  // Counts one sample (nanoseconds, floored at 1 us) of `flow`. Finds the flow's peer
  // once per interval; afterwards the flow remembers where it is.
  // The sample is only noted here; samples are added to their peers a batch at a time,
  // fetching each peer's counter ahead, since a busy host's peers do not all stay in
  // the cache.
  // A flow whose peer a full table refused joins again at its next sample (and is
  // refused again, until the next interval): only such a sample pays the look-up.
  void Add(TCPAccounting& flow, uint64_t rtt) {
    uint32_t peer = flow.PeerIndex;
    if (flow.PeerInterval != interval_) {
      peer = join(flow);
      if (peer == kRefused) return;
    }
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
  std::size_t MaxPeers() const { return maxPeers_; }
  // Samples since the start that a peer figure lost for want of room: those of peers a
  // full table refused, and (with histograms) those of peers the histograms refused.
  // The second kind is added up a batch at a time, so read it after Peers() or Take().
  uint64_t Refused() const { return refused_; }
  // Each refused sample is also counted in `a` (which must outlive the table), as
  // Anomaly::PeerTableFull. Null: only in Refused().
  void CountRefusedIn(handover::AnomalyCounts* a) { anomalies_ = a; }
  // Every sample from now on also goes to its peer's histogram in `h` (which must
  // outlive the table), and each interval's flows are written there when it is taken.
  // Null: none (the default), which costs a branch per batch of samples.
  void Track(PeerHistograms* h) { histograms_ = h; }

 private:
  // join's answer for a peer that does not fit; never a peer's index, since the bound
  // is at most kNoPeerBound.
  static constexpr uint32_t kRefused = std::numeric_limits<uint32_t>::max();

  // The peer's index, once the flow has joined it for this interval.
  // Both out of line: the packet path inlines Add and should stay small.
  [[gnu::noinline]] uint32_t join(TCPAccounting& flow);
  // Adds the noted samples to their peers.
  [[gnu::noinline]] void settle();
  // The batch's samples into their peers' histograms; the second skips (and counts)
  // those of peers without one, and runs only once the histograms have refused one of
  // the interval's peers.
  void addToHistograms(std::size_t n);
  void addToHistogramsSkippingRefused(std::size_t n);
  void refuse(uint64_t n) {
    refused_ += n;
    if (anomalies_ != nullptr) anomalies_->Count(handover::Anomaly::PeerTableFull, n);
  }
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
  const std::size_t maxPeers_;
  uint64_t rng_;
  uint64_t refused_ = 0;
  handover::AnomalyCounts* anomalies_ = nullptr;
  // The interval under way; a flow whose PeerInterval differs has not sampled in it.
  uint32_t interval_ = 1;
  std::vector<PeerFigures> peers_;
  absl::flat_hash_map<PeerKey, uint32_t> index_;
  // With histograms: each peer's histogram, by the peer's index in peers_
  // (PeerHistograms::kRefused for a peer they refused).
  PeerHistograms* histograms_ = nullptr;
  std::vector<uint32_t> histogramOf_;
  bool histogramRefused_ = false;  // some peer of the interval has no histogram
};

}  // namespace fathom::flows
