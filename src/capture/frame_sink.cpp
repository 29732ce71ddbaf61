/*
 * Turns single frames into measured segments: a frame is decoded, its segment goes to the
 * pipeline's meter, and the housekeeper then gets its turn on the same thread of control. Decode
 * failures are counted as anomalies and logged only when the housekeeper grants a line. A separate
 * sample window, moved on by the timestamps it is asked about, tells which times count.
 */
#include "capture/frame_sink.hpp"

#include "logging/log.hpp"

namespace fathom::capture {

using namespace flows;

FrameSink::FrameSink(const FlowMeterSettings& meter, HousekeeperSettings housekeeping, handover::ReportQueue* out,
                     MemoryProbes memory, SampleWindow window)
    : decoder_(NewFathomDecoder()),
      pipeline_(meter),
      housekeeper_(std::move(housekeeping), pipeline_, out, std::move(memory)),
      window_(window) {}

Error FrameSink::HandleOne(std::span<const uint8_t> frame, const CaptureInfo& info) {
  // Frames read by a capture loop come first.
  EndFrames();
  Segment seg;
  Error err;
  // A frame that is not TCP leaves `err` empty, so it ends here as a success, unmeasured.
  if (!decode(frame, info, seg, &err)) return err;
  pipeline_.Drained().Measure(seg);
  if (pipeline_.TakeWheelStarted()) housekeeper_.ScheduleWork();
  housekeeper_.Housekeeping();
  return {};
}

bool FrameSink::decodeOther(std::span<const uint8_t> frame, const CaptureInfo& info, Segment& seg, Error* err) {
  TCPSummary tcp;
  bool isTCP = false;
  if (Error e = decoder_.DecodeTCP(frame, tcp, isTCP)) {
    pipeline_.Anomalies().Count(handover::AnomalyOfDecodeError(e.Message()));
    if (housekeeper_.TakeDecodeLine() && log::Enabled(log::Level::Info)) logDecodeError(e);
    // Moved out last: the count and the log line above still read it.
    if (err != nullptr) *err = std::move(e);
    return false;
  }
  if (!isTCP) return false;
  prepare(tcp, info.Timestamp, seg);
  return true;
}

void FrameSink::logDecodeError(const Error& err) const {
  // The addresses of the last IP header read, when one was: who sends what cannot be read.
  const IPAddress* src = nullptr;
  IPAddress from, to;
  // Later layers overwrite earlier ones, so for IP in IP the inner addresses are logged.
  for (LayerType t : decoder_.Decoded()) {
    if (t == LayerType::IPv4) {
      from = IPAddress::V4(decoder_.ip4.SrcIP);
      to = IPAddress::V4(decoder_.ip4.DstIP);
      src = &from;
    } else if (t == LayerType::IPv6) {
      from = IPAddress::V6(decoder_.ip6.SrcIP);
      to = IPAddress::V6(decoder_.ip6.DstIP);
      src = &from;
    }
  }
  if (src == nullptr) {
    log::Info("error decoding packet: {}", err);
  } else {
    log::Info("error decoding packet: {} (from {} to {})", err, from, to);
  }
}

// Both bounds are inclusive. A time past the deadline moves the window one period and is itself
// refused: with window 0 to 10 s, interval 50 and duration 10, t = 12 gives 60 to 70.
bool FrameSink::InSampleWindow(int64_t t) {
  if (t < window_.start) return false;
  if (t > window_.deadline) {
    if (log::Enabled(log::Level::Debug)) log::Debug("Updating next sample period: {}", log::FormatTime(t));
    window_.start = SaturatingAdd(window_.deadline, SecondsToNanos(window_.interval));
    window_.deadline = SaturatingAdd(window_.start, SecondsToNanos(window_.duration));
    return false;
  }
  return true;
}

}  // namespace fathom::capture
