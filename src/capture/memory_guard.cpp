/*
 * Measures the heap against a total read once at construction, and carries out evictions in steps.
 * BeginWalk and EndWalk bracket the Note calls, whose deadlines are reduced to a cutoff and a
 * quota. While Evicting() is true, repeated Continue calls resume from the stored cursor until the
 * quota is met or the table ends.
 */
#include "capture/memory_guard.hpp"

#include <algorithm>

#include "capture/memory.hpp"
#include "logging/log.hpp"

namespace fathom::capture {

MemoryGuard::MemoryGuard(MemoryProbes probes, bool armed) : probes_(std::move(probes)) {
  if (!probes_.heapBytes) probes_.heapBytes = HeapInUse;
  if (!armed) return;
  Result<uint64_t> total = memorySize(probes_.meminfoPath.empty() ? kMeminfoPath : probes_.meminfoPath);
  if (!total) {
    log::Warn("Error getting memory size. Relying on OOM to keep process in check. Err: {}", total.Err());
  } else {
    totalMemory_ = total.Value();
  }
}

double MemoryGuard::HeapShare() const {
  // Zero covers both an unarmed guard and a failed read, so neither divides by zero.
  if (totalMemory_ == 0) return 0;
  return static_cast<double>(probes_.heapBytes()) / static_cast<double>(totalMemory_);
}

void MemoryGuard::BeginWalk(bool forced, std::size_t flows) {
  deadlines_.clear();
  if (forced) deadlines_.reserve(flows);
}

void MemoryGuard::EndWalk() {
  if (deadlines_.empty()) return;
  // The quarter of the flows with the earliest deadlines: the longest idle.
  const std::size_t target = deadlines_.size() / kEvictFraction;
  std::vector<int64_t> deadlines;
  // The swap leaves the member without its buffer, which is freed when this call returns.
  deadlines.swap(deadlines_);
  if (target == 0) return;
  // With 10 deadlines the target is 2, so index 1 gives the second-earliest as cutoff; fewer than
  // 4 never get here.
  std::nth_element(deadlines.begin(), deadlines.begin() + static_cast<std::ptrdiff_t>(target - 1), deadlines.end());
  evictBefore_ = deadlines[target - 1];
  evictLeft_ = target;
  evicting_ = true;
  cursor_ = flows::FlowMap::kBegin;
  evictedNow_ = 0;
}

bool MemoryGuard::Continue(flows::FlowMeter& meter, std::size_t slots) {
  std::vector<flows::TCPAccounting*> victims;
  flows::FlowMap& table = meter.Flows();
  cursor_ = table.Visit(cursor_, slots, [&](flows::TCPAccounting& f) {
    // Several flows can share the cutoff deadline, so the quota caps the count too.
    if (victims.size() < evictLeft_ && f.Expiry().Deadline() <= evictBefore_) victims.push_back(&f);
  });
  // Out of the walk: a record leaves the table only once the walk has let go of it.
  for (flows::TCPAccounting* f : victims) meter.Expire(*f);
  evictLeft_ -= victims.size();
  evictedNow_ += victims.size();
  evictedFlows_ += victims.size();
  meter.Anomalies().Count(handover::Anomaly::FlowEvicted, victims.size());
  if (evictLeft_ > 0 && !table.AtEnd(cursor_)) return false;
  evicting_ = false;
  log::Warn("Memory over {:.0f}% of the machine's: the {} longest-idle flows were evicted ({} in all)",
            kMemoryThreshold * 100, evictedNow_, evictedFlows_);
  return true;
}

}  // namespace fathom::capture
