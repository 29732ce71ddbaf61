// Cumulative RTT histograms per peer, on fixed bounds, for the Prometheus endpoint: every
// sample since the sniffer started, never reset (a Prometheus histogram is a set of
// counters). Kept beside the per-interval figures of PeerTable, which feeds them.
//
// They hold at most their bound of peers, counted since the start: once full, a peer
// new to them gets no histogram (its samples still count in its flows' figures and in
// the interval's peer figures), while the peers they hold go on counting.
//
// PeerHistograms belongs to the capture task (no lock); what it publishes goes through an
// ExportSlot (handover/export_slot.hpp). Nothing here is touched per packet; per sample,
// only PeerHistograms::Add, from PeerTable's batches.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <absl/base/thread_annotations.h>
#include <absl/container/flat_hash_map.h>

#include "base/rtt_sketch.hpp"
#include "handover/export_slot.hpp"

namespace fathom::flows {

using handover::PeerHistogram;
using handover::PeerKey;
namespace peer_histograms_internal = handover::peer_histograms_internal;

// Threading: the capture task's alone.
class PeerHistograms {
  static constexpr std::size_t kCacheLineBytes = 64;

 public:
  // Join's answer for a peer that does not fit; never an index.
  static constexpr uint32_t kRefused = std::numeric_limits<uint32_t>::max();

  // `maxPeers`: histograms held at most (no bound but the index's range by default).
  explicit PeerHistograms(std::size_t maxPeers = kRefused)
      : maxPeers_(maxPeers < kRefused ? maxPeers : kRefused) {}

  // The histogram of `key`, made the first time the peer is seen; indices stay valid.
  // kRefused for a peer not held once maxPeers are.
  uint32_t Join(const PeerKey& key);
  // One sample, nanoseconds, already floored at 1 us.
  void Add(uint32_t index, uint64_t nanos) {
    PeerHistogram& h = all_[index];
    ++h.counts[peer_histograms_internal::kBounds.slotOf[RTTSketch::BucketOf(nanos)]];
    h.sumNanos += nanos;
  }
  // Fetches a histogram (its four cache lines) ahead of Add: which counter a sample
  // goes to is only known once its bucket is worked out.
  void Prefetch(uint32_t index) const {
    const char* at = reinterpret_cast<const char*>(&all_[index]);
    for (std::size_t line = 0; line < sizeof(PeerHistogram); line += kCacheLineBytes) __builtin_prefetch(at + line, 1);
  }
  // The interval's flows, at each reporting tick: every peer's count is replaced.
  void BeginFlows();
  void SetFlows(uint32_t index, uint64_t flows) { all_[index].flows = flows; }

  const std::vector<PeerHistogram>& All() const { return all_; }
  std::size_t MaxPeers() const { return maxPeers_; }

 private:
  const std::size_t maxPeers_;
  std::vector<PeerHistogram> all_;
  absl::flat_hash_map<PeerKey, uint32_t> index_;
};

}  // namespace fathom::flows
