// What a sniffer's capture task hands to its reporter: every reporting tick a snapshot
// of the figures of its measured flows, and as flows expire, their final figures. The
// reporter formats and sends from these copies alone; it never sees the flow table.
//
// ReportQueue is the hand-over: one or more producers (the capture tasks of an
// instance's workers), one consumer (the reporter's task). An instance of N workers
// has N producers: each pushes its own snapshot of a tick, and the tick is handed over
// once every producer's part is in; the consumer's Pop merges the parts (their flows
// are disjoint; their peers add up) off the packet path. It is bounded: at most one
// tick's snapshots, one waiting part per producer and kMaxWaitingExpired expired flows
// wait in it. When it is full the FullPolicy decides:
//  - KeepLatest (live capture, which must never wait): a new snapshot replaces the one
//    still waiting (its live flows are in the new one with newer figures; the expired
//    flows still waiting are then all reported with their final figures, so none that
//    only the dropped one carried is lost, at the cost of a repeat; its peers' samples
//    are added to the new one's, so none is lost either), and expired flows beyond the
//    bound are dropped; both are counted. A producer whose part of a tick still waits
//    for the other producers' parts replaces it the same way.
//  - Wait (a capture file, which can): the producer waits for room, so nothing a file
//    yields depends on how fast it is read.
// Threading: Push*/Close on the capture tasks (PushSnapshot with the
// producer's own index), Pop/Recycle on the reporter's task, the counters from
// anywhere. mu_ guards every field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <absl/base/thread_annotations.h>

#include "handover/flow_key.hpp"
#include "handover/peer_figures.hpp"
#include "base/error.hpp"
#include "base/mutex.hpp"

namespace fathom::handover {

// A flow's figures as the reporter sends them (nanoseconds).
struct FlowFigures {
  FlowKey key;
  uint64_t SRTT = 0;
  uint64_t Jitter = 0;
  uint64_t Last = 0;
  uint64_t Sampled = 0;
};

// Makes room for `n` elements in one step, and a quarter more: a buffer reused tick
// after tick then moves only when its count outgrows it by that much, not at every new
// high of a count that wavers (each move leaves a hole of the old size in the heap,
// which a larger buffer cannot use: resident memory would creep up tick by tick).
template <typename T>
void ReserveWithRoom(std::vector<T>& v, std::size_t n) {
  if (v.capacity() < n) v.reserve(n + n / 4);
}

// The flows of one reporting tick.
struct Snapshot {
  // Every flow with samples, as it stood when the snapshot reached it.
  std::vector<FlowFigures> measured;
  // Flows whose in-flight book-keeping the tick flushed (kept only while debug lines
  // are written, which is all they are for).
  std::vector<FlowKey> flushed;
  // The heap's share of the machine's memory when the tick began, and whether that
  // forced every flow's book-keeping to be flushed.
  double heapShare = 0;
  bool forcedFlush = false;
  // Flows in the table when the tick began.
  std::size_t flows = 0;
  // Every peer that took samples since the last report, with its samples.
  std::vector<PeerFigures> peers;
  // Samples per peer kept for the distribution, at most (0: none), for merging.
  std::size_t keep = 0;

  void Clear() {
    measured.clear();
    peers.clear();
    flushed.clear();
    heapShare = 0;
    forcedFlush = false;
    flows = 0;
  }
};

// A flow that left the table. `unreported`: it took samples that no snapshot carried,
// so its final figures go out with the next one.
struct ExpiredFlow {
  FlowFigures figures;
  bool unreported = false;
};

// The consumer's end of a report queue, as its producers' owner sees it: the reporter.
// Stop waits until everything handed over has been sent and returns the reporter's end
// reason.
class Reporting {
 public:
  virtual ~Reporting() = default;
  virtual Error Stop() = 0;
  // Metric lines it lost since the start (any thread).
  virtual uint64_t DroppedMetrics() const { return 0; }
};

class ReportQueue {
 public:
  enum class FullPolicy { KeepLatest, Wait };
  // Expired flows that may wait for the reporter (80 MB of them: a flow's figures and
  // key, which holds either family, take 80 bytes).
  static constexpr std::size_t kMaxWaitingExpired = std::size_t{1} << 20;

  explicit ReportQueue(FullPolicy policy = FullPolicy::KeepLatest) : policy_(policy) {}
  ReportQueue(const ReportQueue&) = delete;
  ReportQueue& operator=(const ReportQueue&) = delete;

  void SetPolicy(FullPolicy policy) ABSL_LOCKS_EXCLUDED(mu_);
  // The number of producers (1 unless set), before anything is pushed.
  void SetProducers(std::size_t producers) ABSL_LOCKS_EXCLUDED(mu_);

  // Producer. Takes `batch` whole (it is left empty): a handful of pointers change
  // hands under the lock, whatever the batch holds.
  void PushExpired(std::vector<ExpiredFlow>& batch) ABSL_LOCKS_EXCLUDED(mu_);
  // Producer `producer` (below the number of producers). Hands `snap` over as its part
  // of the tick; `snap` is left with a recycled buffer, or empty.
  void PushSnapshot(Snapshot& snap, std::size_t producer = 0) ABSL_LOCKS_EXCLUDED(mu_);
  // No more pushes; the consumer drains what waits, then Pop returns false. Either side
  // may call it, more than once.
  void Close() ABSL_LOCKS_EXCLUDED(mu_);

  // Consumer. Waits for expired flows, a snapshot or the close. Expired flows pushed
  // before the snapshot come with it. A tick of several producers comes as one
  // snapshot: their flows one after the other, their peers merged. False once closed
  // with nothing left.
  struct Item {
    std::vector<std::vector<ExpiredFlow>> expired;  // batches, in the order pushed
    std::optional<Snapshot> snapshot;

    template <typename F>
    void ForEachExpired(F&& f) const {
      for (const auto& batch : expired) {
        for (const ExpiredFlow& e : batch) f(e);
      }
    }
  };
  bool Pop(Item& out) ABSL_LOCKS_EXCLUDED(mu_);
  // Consumer: gives a snapshot's buffers back for the next one (their room is the
  // point: a million flows' worth need not be faulted in every tick).
  void Recycle(Snapshot snap) ABSL_LOCKS_EXCLUDED(mu_);

  uint64_t DroppedSnapshots() const ABSL_LOCKS_EXCLUDED(mu_);
  uint64_t DroppedExpired() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  // Both ends wait on one condition: a waiting producer for room, the consumer for work.
  void waitLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { changed_.Wait(mu_); }
  // Every producer's part of the tick is in.
  bool tickCompleteLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Hands the complete tick over, replacing (KeepLatest) a tick not yet taken.
  void handOverLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The reporter is behind: the expired flows waiting are reported with their figures.
  void markWaitingUnreportedLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // One snapshot of a tick's parts (consumer side, no lock held).
  Snapshot merge(std::vector<Snapshot>& parts) ABSL_LOCKS_EXCLUDED(mu_);

  mutable Mutex mu_;
  CondVar changed_;
  FullPolicy policy_ ABSL_GUARDED_BY(mu_);
  std::vector<std::vector<ExpiredFlow>> expired_ ABSL_GUARDED_BY(mu_);
  std::size_t waitingExpired_ ABSL_GUARDED_BY(mu_) = 0;
  // Each producer's part of the tick under way, and the buffer it gets back next.
  std::vector<std::optional<Snapshot>> parts_ ABSL_GUARDED_BY(mu_) = std::vector<std::optional<Snapshot>>(1);
  std::vector<std::optional<Snapshot>> spares_ ABSL_GUARDED_BY(mu_) = std::vector<std::optional<Snapshot>>(1);
  // The tick handed over and not yet taken (one part per producer), and the buffer of
  // the merged snapshot of several producers' parts.
  std::vector<Snapshot> ready_ ABSL_GUARDED_BY(mu_);
  std::optional<Snapshot> mergedSpare_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t droppedSnapshots_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t droppedExpired_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace fathom::handover
