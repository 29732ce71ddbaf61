#include "handover/report_queue.hpp"

#include <algorithm>
#include <utility>

namespace fathom::handover {

void ReportQueue::SetPolicy(FullPolicy policy) {
  MutexLock lock(mu_);
  policy_ = policy;
}

void ReportQueue::SetProducers(std::size_t producers) {
  MutexLock lock(mu_);
  parts_.assign(std::max<std::size_t>(producers, 1), std::nullopt);
  spares_.assign(parts_.size(), std::nullopt);
}

void ReportQueue::PushExpired(std::vector<ExpiredFlow>& batch) {
  if (batch.empty()) return;
  MutexLock lock(mu_);
  // The bound is checked before a batch goes in, so it may be passed by one batch.
  while (!closed_ && waitingExpired_ >= kMaxWaitingExpired && policy_ == FullPolicy::Wait) waitLocked();
  if (closed_ || waitingExpired_ >= kMaxWaitingExpired) {
    droppedExpired_ += batch.size();
    batch.clear();
    return;
  }
  waitingExpired_ += batch.size();
  expired_.push_back(std::move(batch));
  batch = {};
  changed_.NotifyAll();
}

void ReportQueue::markWaitingUnreportedLocked() {
  // A flow a dropped snapshot carried and that has expired since is not in the newer
  // one: every measured expired flow still waiting is reported with its final figures.
  for (auto& waiting : expired_) {
    for (ExpiredFlow& e : waiting) e.unreported = e.figures.Sampled > 0;
  }
}

bool ReportQueue::tickCompleteLocked() const {
  return std::all_of(parts_.begin(), parts_.end(), [](const auto& p) { return p.has_value(); });
}

void ReportQueue::handOverLocked() {
  if (!ready_.empty()) {
    // The reporter is a whole interval behind: the newer figures replace the waiting ones,
    // and the samples counted in the dropped interval count in the new one.
    ++droppedSnapshots_;
    markWaitingUnreportedLocked();
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      MergePeers(parts_[i]->peers, ready_[i].peers, parts_[i]->keep);
      ready_[i].Clear();
      if (!spares_[i]) spares_[i] = std::move(ready_[i]);
    }
    ready_.clear();
  }
  for (auto& part : parts_) {
    ready_.push_back(std::move(*part));
    part.reset();
  }
  changed_.NotifyAll();
}

void ReportQueue::PushSnapshot(Snapshot& snap, std::size_t producer) {
  MutexLock lock(mu_);
  const bool wait = policy_ == FullPolicy::Wait;
  // This producer's part of the last tick still waits for the others' parts.
  while (wait && !closed_ && parts_[producer]) waitLocked();
  if (closed_) {
    ++droppedSnapshots_;
    snap.Clear();
    return;
  }
  std::optional<Snapshot>& part = parts_[producer];
  if (part) {
    // The other producers have not reached the tick of the waiting part yet: the newer
    // figures replace it, its samples counted in the new one's.
    ++droppedSnapshots_;
    markWaitingUnreportedLocked();
    MergePeers(snap.peers, part->peers, snap.keep);
    std::swap(*part, snap);
    snap.Clear();
    return;
  }
  part = std::move(snap);
  snap = spares_[producer] ? std::move(*spares_[producer]) : Snapshot{};
  spares_[producer].reset();
  snap.Clear();
  if (!tickCompleteLocked()) return;
  // The last part of a tick: it goes to the reporter once the reporter has taken the
  // tick before (a capture file), or at once, replacing it (live).
  while (wait && !closed_ && !ready_.empty() && parts_[producer]) waitLocked();
  if (closed_) {
    ++droppedSnapshots_;
    for (auto& p : parts_) p.reset();
    return;
  }
  // Pop may have handed it over meanwhile.
  if (tickCompleteLocked()) handOverLocked();
}

void ReportQueue::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  changed_.NotifyAll();
}

Snapshot ReportQueue::merge(std::vector<Snapshot>& parts) {
  Snapshot merged;
  {
    MutexLock lock(mu_);
    if (mergedSpare_) merged = std::move(*mergedSpare_);
    mergedSpare_.reset();
  }
  merged.Clear();
  merged.keep = parts.front().keep;
  std::size_t measured = 0;
  for (const Snapshot& p : parts) measured += p.measured.size();
  ReserveWithRoom(merged.measured, measured);
  for (Snapshot& p : parts) {
    merged.measured.insert(merged.measured.end(), p.measured.begin(), p.measured.end());
    merged.flushed.insert(merged.flushed.end(), p.flushed.begin(), p.flushed.end());
    merged.flows += p.flows;
    merged.heapShare = std::max(merged.heapShare, p.heapShare);
    merged.forcedFlush = merged.forcedFlush || p.forcedFlush;
    MergePeers(merged.peers, p.peers, merged.keep);
    p.Clear();
  }
  MutexLock lock(mu_);
  for (std::size_t i = 0; i < parts.size() && i < spares_.size(); ++i) {
    if (!spares_[i]) spares_[i] = std::move(parts[i]);
  }
  return merged;
}

bool ReportQueue::Pop(Item& out) {
  std::vector<Snapshot> tick;
  {
    MutexLock lock(mu_);
    while (!closed_ && ready_.empty() && expired_.empty()) waitLocked();
    out.expired.clear();
    out.snapshot.reset();
    if (ready_.empty() && expired_.empty()) return false;  // closed and drained
    std::swap(out.expired, expired_);
    waitingExpired_ = 0;
    tick.swap(ready_);
    // A tick complete meanwhile (a capture file's producer waits to hand it over) goes
    // next; a producer may be waiting for the room just made.
    if (!tick.empty() && tickCompleteLocked()) handOverLocked();
    changed_.NotifyAll();
    if (tick.size() == 1) out.snapshot = std::move(tick.front());
  }
  if (tick.size() > 1) out.snapshot = merge(tick);
  return true;
}

void ReportQueue::Recycle(Snapshot snap) {
  snap.Clear();
  MutexLock lock(mu_);
  std::optional<Snapshot>& spare = parts_.size() > 1 ? mergedSpare_ : spares_[0];
  if (!spare) spare = std::move(snap);
}

uint64_t ReportQueue::DroppedSnapshots() const {
  MutexLock lock(mu_);
  return droppedSnapshots_;
}

uint64_t ReportQueue::DroppedExpired() const {
  MutexLock lock(mu_);
  return droppedExpired_;
}

}  // namespace fathom::handover
