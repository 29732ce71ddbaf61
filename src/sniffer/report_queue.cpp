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
  std::size_t next = 0;
  while (next < batch.size()) {
    if (closed_) break;
    const std::size_t room = kMaxWaitingExpired - std::min(expired_.size(), kMaxWaitingExpired);
    if (room == 0) {
      if (policy_ == FullPolicy::KeepLatest) break;
      waitLocked();
      continue;
    }
    const std::size_t take = std::min(room, batch.size() - next);
    expired_.insert(expired_.end(), batch.begin() + static_cast<std::ptrdiff_t>(next),
                    batch.begin() + static_cast<std::ptrdiff_t>(next + take));
    next += take;
    changed_.NotifyAll();
  }
  droppedExpired_ += batch.size() - next;
  batch.clear();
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
    // new one: every expired flow still waiting is reported with its final figures.
    ++droppedSnapshots_;
    for (ExpiredFlow& e : expired_) e.unreported = true;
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
