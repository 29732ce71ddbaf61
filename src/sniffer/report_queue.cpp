#include "sniffer/report_queue.hpp"

#include <utility>

namespace fathom::sniffer {

void ReportQueue::SetPolicy(FullPolicy policy) {
  statsd::MutexLock lock(mu_);
  policy_ = policy;
}

void ReportQueue::PushExpired(std::vector<ExpiredFlow>& batch) {
  if (batch.empty()) return;
  statsd::MutexLock lock(mu_);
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

void ReportQueue::PushSnapshot(Snapshot& snap) {
  statsd::MutexLock lock(mu_);
  while (snapshot_ && policy_ == FullPolicy::Wait && !closed_) waitLocked();
  if (closed_) {
    ++droppedSnapshots_;
    snap.Clear();
    return;
  }
  if (snapshot_) {
    // The reporter is a whole interval behind: the newer figures replace the waiting
    // ones. A flow the dropped snapshot carried and that has expired since is not in the
    // new one: every measured expired flow still waiting is reported with its final figures.
    ++droppedSnapshots_;
    for (auto& waiting : expired_) {
      for (ExpiredFlow& e : waiting) e.unreported = e.figures.Sampled > 0;
    }
    // Samples counted in the dropped interval count in the new one.
    MergePeers(snap.peers, snapshot_->peers, snap.keep);
    std::swap(*snapshot_, snap);
    snap.Clear();
    changed_.NotifyAll();
    return;
  }
  snapshot_ = std::move(snap);
  snap = spare_ ? std::move(*spare_) : Snapshot{};
  spare_.reset();
  snap.Clear();
  changed_.NotifyAll();
}

void ReportQueue::Close() {
  statsd::MutexLock lock(mu_);
  closed_ = true;
  changed_.NotifyAll();
}

bool ReportQueue::Pop(Item& out) {
  statsd::MutexLock lock(mu_);
  while (!closed_ && !snapshot_ && expired_.empty()) waitLocked();
  out.expired.clear();
  out.snapshot.reset();
  if (!snapshot_ && expired_.empty()) return false;  // closed and drained
  std::swap(out.expired, expired_);
  waitingExpired_ = 0;
  out.snapshot = std::move(snapshot_);
  snapshot_.reset();
  // A producer may be waiting for the room just made.
  changed_.NotifyAll();
  return true;
}

void ReportQueue::Recycle(Snapshot snap) {
  snap.Clear();
  statsd::MutexLock lock(mu_);
  if (!spare_) spare_ = std::move(snap);
}

uint64_t ReportQueue::DroppedSnapshots() const {
  statsd::MutexLock lock(mu_);
  return droppedSnapshots_;
}

uint64_t ReportQueue::DroppedExpired() const {
  statsd::MutexLock lock(mu_);
  return droppedExpired_;
}

}  // namespace fathom::sniffer
