#include "sniffer/report_queue.hpp"

#include <utility>

namespace fathom::sniffer {

void ReportQueue::SetPolicy(FullPolicy policy) {
  absl::MutexLock lock(&mu_);
  policy_ = policy;
}

void ReportQueue::PushExpired(std::vector<ExpiredFlow>& batch) {
  if (batch.empty()) return;
  absl::MutexLock lock(&mu_);
  std::size_t next = 0;
  while (next < batch.size()) {
    if (closed_) break;
    const std::size_t room = kMaxWaitingExpired - std::min(expired_.size(), kMaxWaitingExpired);
    if (room == 0) {
      if (policy_ == FullPolicy::KeepLatest) break;
      mu_.Await(absl::Condition(
          +[](ReportQueue* q) ABSL_NO_THREAD_SAFETY_ANALYSIS { return q->closed_ || q->expired_.size() < kMaxWaitingExpired; },
          this));
      continue;
    }
    const std::size_t take = std::min(room, batch.size() - next);
    expired_.insert(expired_.end(), batch.begin() + static_cast<std::ptrdiff_t>(next),
                    batch.begin() + static_cast<std::ptrdiff_t>(next + take));
    next += take;
  }
  droppedExpired_ += batch.size() - next;
  batch.clear();
}

void ReportQueue::PushSnapshot(Snapshot& snap) {
  absl::MutexLock lock(&mu_);
  if (snapshot_ && policy_ == FullPolicy::Wait) {
    mu_.Await(absl::Condition(+[](ReportQueue* q) ABSL_NO_THREAD_SAFETY_ANALYSIS { return q->closed_ || !q->snapshot_; }, this));
  }
  if (closed_) {
    ++droppedSnapshots_;
    snap.Clear();
    return;
  }
  if (snapshot_) {
    // The reporter is a whole interval behind: the newer figures replace the waiting ones.
    ++droppedSnapshots_;
    std::swap(*snapshot_, snap);
    snap.Clear();
    return;
  }
  snapshot_ = std::move(snap);
  snap = spare_ ? std::move(*spare_) : Snapshot{};
  spare_.reset();
  snap.Clear();
}

void ReportQueue::Close() {
  absl::MutexLock lock(&mu_);
  closed_ = true;
}

bool ReportQueue::Pop(Item& out) {
  absl::MutexLock lock(&mu_);
  mu_.Await(absl::Condition(
      +[](ReportQueue* q) ABSL_NO_THREAD_SAFETY_ANALYSIS { return q->closed_ || q->snapshot_ || !q->expired_.empty(); },
      this));
  out.expired.clear();
  out.snapshot.reset();
  if (!snapshot_ && expired_.empty()) return false;  // closed and drained
  std::swap(out.expired, expired_);
  out.snapshot = std::move(snapshot_);
  snapshot_.reset();
  return true;
}

void ReportQueue::Recycle(Snapshot snap) {
  snap.Clear();
  absl::MutexLock lock(&mu_);
  if (!spare_) spare_ = std::move(snap);
}

uint64_t ReportQueue::DroppedSnapshots() const {
  absl::MutexLock lock(&mu_);
  return droppedSnapshots_;
}

uint64_t ReportQueue::DroppedExpired() const {
  absl::MutexLock lock(&mu_);
  return droppedExpired_;
}

}  // namespace fathom::sniffer
