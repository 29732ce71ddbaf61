// The short pipeline in front of the flow meter: while a frame is read and decoded, the
// table slots and records of the frames before it are fetched into the cache. Segments
// are measured in capture order. The pipeline owns the flow meter, and the only way to
// the meter's table is Drained(), which measures every segment read so far first: the
// work between frames sees the table as it would have been had the frames been
// handled one at a time.
// Threading: the capture task's alone.
#pragma once

#include <array>
#include <cstddef>

#include "flows/flow_meter.hpp"

namespace fathom::capture {

class SegmentPipeline {
 public:
  using Segment = flows::Segment;

  explicit SegmentPipeline(const flows::FlowMeterSettings& settings) : meter_(settings) {}
  SegmentPipeline(const SegmentPipeline&) = delete;
  SegmentPipeline& operator=(const SegmentPipeline&) = delete;

  // The slot the next frame's segment is prepared in.
  Segment& Slot() { return pipeline_[tail_ & kMask]; }
  // The segment in Slot() joins the pipeline: its slot is fetched now, its record a few
  // frames later, the part of its book-keeping it will look at later still, and the
  // oldest segment is measured once the pipeline is full.
  [[gnu::always_inline]] inline void Commit();
  // Measures every segment waiting.
  void Drain() {
    while (head_ != tail_) meter_.Measure(pipeline_[head_++ & kMask]);
  }
  // The meter, every segment read so far measured.
  flows::FlowMeter& Drained() {
    Drain();
    return meter_;
  }
  // For preparing a segment and reading the counters: nothing here reads the table.
  const flows::FlowMeter& Meter() const { return meter_; }
  // The named anomalies: counters, not the table, so they need no drain.
  handover::AnomalyCounts& Anomalies() { return meter_.Anomalies(); }
  // True once after a flow was armed on an empty wheel (see FlowMeter).
  bool TakeWheelStarted() { return meter_.TakeWheelStarted(); }

 private:
  static constexpr std::size_t kFindLag = 2;
  static constexpr std::size_t kTimedLag = 4;
  static constexpr std::size_t kDepth = 8;  // a power of two, above kTimedLag
  static constexpr std::size_t kMask = kDepth - 1;

  flows::FlowMeter meter_;
  std::array<Segment, kDepth> pipeline_;
  std::size_t head_ = 0;  // next to measure
  std::size_t tail_ = 0;  // next free
};

void SegmentPipeline::Commit() {
  flows::FlowMap& flows = meter_.Flows();
  const Segment& seg = pipeline_[tail_ & kMask];
  flows.Prefetch(seg.key);
  ++tail_;
  const std::size_t queued = tail_ - head_;
  // A few frames back: its slot has been fetched by now; look its record up and fetch it.
  if (queued > kFindLag) {
    Segment& prev = pipeline_[(tail_ - 1 - kFindLag) & kMask];
    prev.flow = flows.Get(prev.key);
    prev.epoch = flows.Epoch();
    if (prev.flow != nullptr) prev.flow->Prefetch();
  }
  // Further back: its record is in the cache by now; fetch the parts of its book-keeping
  // that measuring it will look at (also for an outgoing segment without data, which
  // needs none: cheaper than a branch on the direction).
  if (queued > kTimedLag) {
    const Segment& older = pipeline_[(tail_ - 1 - kTimedLag) & kMask];
    if (older.flow != nullptr && older.epoch == flows.Epoch()) older.flow->Timed.prefetch(older.timed);
  }
  if (queued == kDepth) meter_.Measure(pipeline_[head_++ & kMask]);
}

}  // namespace fathom::capture
