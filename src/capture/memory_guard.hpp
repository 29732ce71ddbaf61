// The memory guard of a capture task: when a reporting tick finds the heap over
// kMemoryThreshold of the machine's memory, the tick's walk flushes every flow's
// book-keeping and notes its deadline; once the walk is over, the quarter of the flows
// with the earliest deadlines (the longest idle) are expired, a step of table slots at a
// time, with their final figures handed over as for any expiry.
// Threading: the capture task's alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "flows/flow_meter.hpp"

namespace fathom::capture {

// Heap over total memory at which every flow's book-keeping is flushed (reached at >=).
inline constexpr double kMemoryThreshold = 0.1;

// Where the memory guard reads its figures; tests replace them.
struct MemoryProbes {
  std::function<uint64_t()> heapBytes;  // null: the process's own figure
  std::string meminfoPath;              // empty: the machine's
};

class MemoryGuard {
 public:
  // `armed`: the machine's memory is read (a guard that is not armed never flushes).
  MemoryGuard(MemoryProbes probes, bool armed);

  // At a tick: the heap's share of the machine's memory (0 when it cannot be known).
  double HeapShare() const;
  // The tick's walk begins; with `forced`, it notes each of the `flows` deadlines.
  void BeginWalk(bool forced, std::size_t flows);
  void Note(int64_t deadline) { deadlines_.push_back(deadline); }
  // The walk is over: plans the eviction of the longest idle, if it noted any.
  void EndWalk();
  bool Evicting() const { return evicting_; }
  // Expires up to a step of `slots` table slots' worth; true once the eviction is over.
  bool Continue(flows::FlowMeter& meter, std::size_t slots);
  uint64_t Evicted() const { return evictedFlows_; }

 private:
  static constexpr std::size_t kEvictFraction = 4;
  MemoryProbes probes_;
  uint64_t totalMemory_ = 0;
  std::vector<int64_t> deadlines_;
  bool evicting_ = false;
  int64_t evictBefore_ = 0;
  std::size_t evictLeft_ = 0;
  uint64_t evictedNow_ = 0;
  uint64_t evictedFlows_ = 0;
  flows::FlowMap::Cursor cursor_ = flows::FlowMap::kBegin;
};

}  // namespace fathom::capture
