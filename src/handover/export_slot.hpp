// What the Prometheus endpoint serves: each capture task publishes a copy of its
// cumulative per-peer histograms (every sample since the start, on fixed bounds, never
// reset: a Prometheus histogram is a set of counters) and its capture counters now and
// then (every second of the task's clock and at each reporting tick); scraping threads
// read the latest copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <absl/base/thread_annotations.h>

#include "base/mutex.hpp"
#include "base/rtt_sketch.hpp"
#include "handover/anomalies.hpp"
#include "handover/peer_figures.hpp"

namespace fathom::handover {

// The histogram's upper bounds ("le"): 22 of them, log-spaced from 100 us to 10 s (a
// ratio of 10^(5/21), about 1.73, between neighbours), each placed on an RTT sketch
// bucket edge: a bound is the start of a sketch bucket less 1 ns, the nearest one to
// its log-spaced value (at most 1% off). A sample is then at or under a bound exactly
// when its sketch bucket lies below the bound's bucket, so the bucket of a sample is
// one table read from its sketch bucket, and the counts are exact.
inline constexpr std::size_t kRTTBounds = 22;
// Slots: one per bound, and the last for samples above the highest bound (+Inf).
inline constexpr std::size_t kRTTSlots = kRTTBounds + 1;

namespace peer_histograms_internal {

inline constexpr uint64_t kLowestBoundNanos = 100'000;
inline constexpr long double kBoundRatio = 1.7301957388458942L;  // 10^(5/21)

struct BoundTables {
  std::array<uint64_t, kRTTBounds> le{};  // nanoseconds
  // The slot of every sketch bucket.
  std::array<uint8_t, RTTSketch::Buckets()> slotOf{};
};

constexpr BoundTables MakeBoundTables() {
  using rtt_sketch_internal::kTables;
  BoundTables t;
  std::array<uint32_t, kRTTBounds> bucket{};  // the sketch bucket each bound ends before
  long double target = static_cast<long double>(kLowestBoundNanos);
  for (std::size_t k = 0; k < kRTTBounds; ++k, target *= kBoundRatio) {
    uint32_t best = 1;
    for (uint32_t b = 1; b <= RTTSketch::Buckets(); ++b) {
      const long double d = static_cast<long double>(kTables.start[b]) - target;
      const long double bestD = static_cast<long double>(kTables.start[best]) - target;
      if ((d < 0 ? -d : d) < (bestD < 0 ? -bestD : bestD)) best = b;
    }
    bucket[k] = best;
    t.le[k] = kTables.start[best] - 1;
  }
  for (uint32_t b = 0; b < RTTSketch::Buckets(); ++b) {
    uint8_t slot = 0;
    while (slot < kRTTBounds && bucket[slot] <= b) ++slot;
    t.slotOf[b] = slot;
  }
  return t;
}

inline constexpr BoundTables kBounds = MakeBoundTables();
static_assert(kBounds.le[0] < 101'000 && kBounds.le[0] > 99'000, "the lowest bound is 100 us");
static_assert(kBounds.le[kRTTBounds - 1] < 10'100'000'000 && kBounds.le[kRTTBounds - 1] > 9'900'000'000,
              "the highest bound is 10 s");

}  // namespace peer_histograms_internal

// Bound k in nanoseconds: samples of at most this many nanoseconds are counted under it.
inline constexpr uint64_t RTTBoundNanos(std::size_t k) { return peer_histograms_internal::kBounds.le[k]; }

// The samples of one peer since the start.
struct alignas(64) PeerHistogram {
  PeerKey key;
  // Flows of the peer that took samples in the last reporting interval that ended (0
  // before the first): the figure StatsD gets as system.net.tcp.rtt.flows.
  uint64_t flows = 0;
  // The samples' sum, in nanoseconds (floored at 1 us, as the sketch takes them).
  unsigned __int128 sumNanos = 0;
  // counts[k]: samples above bound k-1 and at most bound k; the last slot, above the
  // highest bound. Not cumulative: Prometheus's buckets are their running sums.
  std::array<uint64_t, kRTTSlots> counts{};

  uint64_t Count() const {
    uint64_t n = 0;
    for (uint64_t c : counts) n += c;
    return n;
  }
};

// What a sniffer's capture task last published for the endpoint.
struct ExportedFigures {
  std::vector<PeerHistogram> peers;
  // Frames the capture loop read, and frames the kernel dropped (live capture: libpcap's
  // count of drops for want of room in the ring; a capture file: 0), since the start.
  uint64_t packets = 0;
  uint64_t kernelDrops = 0;
  // The task's named anomalies and its coverage counters, since the start.
  AnomalyCounts anomalies;
  Coverage coverage;
};

// The hand-over of ExportedFigures: one writer (the capture task: Buffer, then
// Publish), any number of readers (the endpoint's threads: Latest). A reader holds the
// copy it got for as long as it likes; the writer never waits for one (the lock is
// held only to swap pointers) and reuses a buffer, with its room, once no reader holds
// it, so publishing allocates nothing in steady state. mu_ guards both fields.
class ExportSlot {
 public:
  // Writer: a buffer to fill, holding whatever it held before.
  std::shared_ptr<ExportedFigures> Buffer() ABSL_LOCKS_EXCLUDED(mu_);
  // Writer: makes `figures` the latest; the writer keeps no reference to it.
  void Publish(std::shared_ptr<ExportedFigures> figures) ABSL_LOCKS_EXCLUDED(mu_);
  // Any thread: the latest figures published, or null before the first.
  std::shared_ptr<const ExportedFigures> Latest() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  // Buffers kept for reuse: one a reader may still hold, one free.
  static constexpr std::size_t kSpares = 2;
  mutable Mutex mu_;
  std::shared_ptr<ExportedFigures> latest_ ABSL_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<ExportedFigures>> spares_ ABSL_GUARDED_BY(mu_);
};

}  // namespace fathom::handover
