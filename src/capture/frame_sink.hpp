// The one edge between a capture loop and the measuring: what a loop hands its frames to,
// and what it asks between them (the clock on an idle link, the work due, whether to
// stop). A final class, so every per-frame call is direct.
//
// It owns the task's decoder, the segment pipeline (and through it the flow meter), the
// housekeeper, the sampling window and the stop request.
// Threading: the capture task's alone, except RequestStop, StopRequested and StopEventFd
// (any thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "capture/capture_source.hpp"
#include "capture/housekeeper.hpp"
#include "capture/segment_pipeline.hpp"
#include "flows/decoder.hpp"

namespace fathom::capture {

// The sampling window of a live capture: frames are measured only inside recurring
// windows of `duration` seconds, `interval` seconds apart.
struct SampleWindow {
  bool on = false;
  int64_t duration = 0;  // seconds
  int64_t interval = 0;  // seconds
  // The current window, inclusive at both ends, ns since the Unix epoch.
  int64_t start = 0;
  int64_t deadline = 0;
};

class FrameSink final {
 public:
  FrameSink(const flows::FlowMeterSettings& meter, HousekeeperSettings housekeeping, handover::ReportQueue* out,
            MemoryProbes memory, SampleWindow window);
  FrameSink(const FrameSink&) = delete;
  FrameSink& operator=(const FrameSink&) = delete;

  // A frame, measured now or a few frames later (in order); EndFrames measures what is left.
  [[gnu::always_inline]] inline void HandleFrame(std::span<const uint8_t> frame, const CaptureInfo& info);
  void EndFrames() {
    pipeline_.Drain();
    if (pipeline_.TakeWheelStarted()) housekeeper_.ScheduleWork();
  }
  // One frame measured at once, with the work that falls due; the decoding error of a
  // frame that cannot be decoded (logged at info level).
  Error HandleOne(std::span<const uint8_t> frame, const CaptureInfo& info);

  // Between frames.
  void AdvanceIdle() { housekeeper_.AdvanceIdle(); }
  void Housekeeping() { housekeeper_.Housekeeping(); }
  int64_t UntilWork() const { return housekeeper_.UntilWork(); }
  void FinishWork() { housekeeper_.FinishWork(); }
  // A file worker: the reader's clock, which the next frames are judged by.
  void ForwardClock(int64_t t) { housekeeper_.Observe(t); }
  // A file's reader, which measures nothing itself: its clock, on which it publishes.
  void ReaderAt(int64_t t) { housekeeper_.ReaderAt(t); }

  // Sampling (live capture): whether the window is on, and whether a frame captured at
  // `t` falls inside it; a frame past the window moves it by one period and is itself
  // outside.
  bool Sampling() const { return window_.on; }
  bool InSampleWindow(int64_t t);
  const SampleWindow& Window() const { return window_; }

  // Any thread: asks the loop to return; a live loop waiting for traffic wakes at once.
  void RequestStop() {
    stop_.store(true, std::memory_order_release);
    stopEvent_.Signal();
  }
  bool StopRequested() const { return stop_.load(std::memory_order_acquire); }
  // The descriptor a waiting capture loop watches for stop requests.
  int StopEventFd() const { return stopEvent_.get(); }

  flows::FathomDecoder& Decoder() { return decoder_; }
  // The set that decides direction (a capture file's whitelist once set up).
  const flows::AddressSet& DirectionSet() const { return pipeline_.Meter().GetDirection().Set(); }
  SegmentPipeline& Pipeline() { return pipeline_; }
  Housekeeper& Keeper() { return housekeeper_; }
  const Housekeeper& Keeper() const { return housekeeper_; }

 private:
  using Segment = flows::Segment;
  // Decodes a frame into `seg`; false for one that is not measured (the decoding
  // error, if any, in `*err` when `err` is given).
  [[gnu::always_inline]] inline bool decode(std::span<const uint8_t> frame, const CaptureInfo& info, Segment& seg,
                                            Error* err);
  // The frames the decoder's one-pass read leaves (tags, tunnels, extension headers,
  // errors): decoded in full, off the common path.
  [[gnu::noinline]] bool decodeOther(std::span<const uint8_t> frame, const CaptureInfo& info, Segment& seg, Error* err);
  // The line for a frame that cannot be decoded (a few per reporting interval).
  void logDecodeError(const Error& err) const;
  void prepare(const flows::TCPSummary& tcp, int64_t time, Segment& seg) {
    housekeeper_.Observe(time);
    pipeline_.Meter().Prepare(tcp, time, housekeeper_.Now(), seg);
  }

  flows::FathomDecoder decoder_;
  SegmentPipeline pipeline_;
  Housekeeper housekeeper_;
  SampleWindow window_;
  std::atomic<bool> stop_{false};
  EventFd stopEvent_;
};

bool FrameSink::decode(std::span<const uint8_t> frame, const CaptureInfo& info, Segment& seg, Error* err) {
  flows::TCPSummary tcp;
  if (!decoder_.DecodeCommonTCP(frame, tcp)) [[unlikely]] return decodeOther(frame, info, seg, err);
  prepare(tcp, info.Timestamp, seg);
  return true;
}

void FrameSink::HandleFrame(std::span<const uint8_t> frame, const CaptureInfo& info) {
  if (decode(frame, info, pipeline_.Slot(), nullptr)) {
    pipeline_.Commit();
    // The wheel had nothing armed, so no work was planned for it.
    if (pipeline_.TakeWheelStarted()) [[unlikely]] housekeeper_.ScheduleWork();
  }
  housekeeper_.Housekeeping();
}

}  // namespace fathom::capture
