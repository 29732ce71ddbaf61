// fathom-bulk-bench: one flow carrying 1 Gbit/s for 600 s of capture time (full-size
// segments every 11.584 us, the peer acknowledging every second one after 1 ms),
// handed to a sniffer frame by frame as the capture loops do. Prints, for each minute
// of capture time, how many segments the flow keeps timed and the process's resident
// memory: the book-keeping must stay flat between the flushes of the reporting tick.
// The sniffer's clock, and so its housekeeping (the tick every 30 s of capture time),
// runs on the frames' capture times as it does for a capture file; what it hands over
// is taken by a drain that stands in for the reporter.
//
//   fathom-bulk-bench [SECONDS]   ->   one line per minute, then frames=N ns_per_frame=X
#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "alloc_counter.hpp"
#include "base/clock.hpp"
#include "framegen/frame_builder.hpp"
#include "report_drain.hpp"
#include "capture/sniffer.hpp"

namespace {

using namespace fathom;
namespace fg = fathom::framegen;

constexpr int64_t kStart = 1'700'000'000LL * kNanosPerSecond;
constexpr uint32_t kMss = 1448;
constexpr int64_t kSegmentGapNs = 11'584;  // 1448 bytes at 1 Gbit/s
constexpr int64_t kRttNs = kNanosPerMilli;
constexpr int64_t kTsTickNs = kNanosPerMilli;  // the sender's timestamp clock: 1 kHz
constexpr int64_t kReportEveryNs = 60 * kNanosPerSecond;
constexpr int64_t kDefaultSeconds = 600;
// Byte offsets in an untagged Ethernet/IPv4 (20 bytes)/TCP frame with NOP NOP TS options.
constexpr std::size_t kSeqAt = 14 + 20 + 4;
constexpr std::size_t kAckAt = 14 + 20 + 8;
constexpr std::size_t kTsvalAt = 14 + 20 + 20 + 4;
constexpr std::size_t kTsecrAt = kTsvalAt + 4;
constexpr uint16_t kHeaderBytes = 20 + 32;

void put32(fg::Frame& f, std::size_t at, uint32_t v) {
  v = htonl(v);
  std::memcpy(f.data() + at, &v, sizeof v);
}

uint32_t tsAt(int64_t t) { return static_cast<uint32_t>((t - kStart) / kTsTickNs + 1); }

}  // namespace

int main(int argc, char** argv) {
  const int64_t seconds = argc > 1 ? std::atoll(argv[1]) : kDefaultSeconds;
  const int64_t end = kStart + seconds * kNanosPerSecond;

  config::InitConfig init;
  init.IdleTTL = 300;
  config::Config inst;
  inst.Interface = "file";
  capture::FathomSniffer s(init, inst, "tcp");
  s.AddHostIP({10, 0, 0, 1});
  s.AttachReporter(std::make_unique<bench::ReportDrain>(s.Reports()));

  // Headers only, as a 96-byte snap length keeps them; the IP total length tells the
  // payload's size.
  fg::Frame data = fg::FrameBuilder()
                       .Add(fg::Ethernet{})
                       .Add(fg::IPv4{.src = {10, 0, 0, 1}, .dst = {198, 18, 0, 1},
                                     .totalLength = static_cast<uint16_t>(kHeaderBytes + kMss)})
                       .Add(fg::TCP{.srcPort = 40000, .dstPort = 5001, .ack = true, .options = fg::NopNopTimestamp(1, 1)})
                       .Build();
  fg::Frame ack = fg::FrameBuilder()
                      .Add(fg::Ethernet{})
                      .Add(fg::IPv4{.src = {198, 18, 0, 1}, .dst = {10, 0, 0, 1}})
                      .Add(fg::TCP{.srcPort = 5001, .dstPort = 40000, .ack = true, .options = fg::NopNopTimestamp(1, 1)})
                      .Build();
  const handover::FlowKey key{{10, 0, 0, 1}, 40000, {198, 18, 0, 1}, 5001};

  const int64_t rssBefore = bench::ResidentBytes();
  uint64_t sent = 0, acked = 0, frames = 0;
  int64_t nextReport = kStart + kReportEveryNs;
  const auto began = std::chrono::steady_clock::now();
  auto feed = [&](const fg::Frame& f, int64_t t) {
    capture::CaptureInfo info{t, static_cast<uint32_t>(f.size()), static_cast<uint32_t>(f.size()), 0};
    s.HandleFrame(f, info);
    ++frames;
  };
  for (;;) {
    const int64_t tData = kStart + static_cast<int64_t>(sent) * kSegmentGapNs;
    // The peer acknowledges every second segment, one RTT after it was sent, echoing
    // the timestamp of the first of the two.
    const uint64_t ackedSeg = 2 * acked + 1;
    const int64_t tAck = kStart + static_cast<int64_t>(ackedSeg) * kSegmentGapNs + kRttNs;
    const int64_t t = std::min(tData, ackedSeg < sent ? tAck : tData + 1);
    if (t >= end) break;
    if (t >= nextReport) {
      s.EndFrames();
      const flows::TCPAccounting* flow = s.Flows().Get(key);
      std::size_t timed = 0, capacity = 0;
      if (flow != nullptr) {
        timed = flow->Timed.size();
        capacity = flow->Timed.capacity();
      }
      std::printf("capture_s=%lld timed=%zu timed_capacity=%zu rss_added_kb=%lld\n",
                  static_cast<long long>((nextReport - kStart) / kNanosPerSecond), timed, capacity,
                  static_cast<long long>((bench::ResidentBytes() - rssBefore) / 1024));
      std::fflush(stdout);
      nextReport += kReportEveryNs;
    }
    if (t == tData) {
      put32(data, kSeqAt, static_cast<uint32_t>(1 + sent * kMss));
      put32(data, kAckAt, 1);
      put32(data, kTsvalAt, tsAt(tData));
      put32(data, kTsecrAt, 1);
      feed(data, tData);
      ++sent;
    } else {
      const int64_t firstSent = kStart + static_cast<int64_t>(ackedSeg - 1) * kSegmentGapNs;
      put32(ack, kSeqAt, 1);
      put32(ack, kAckAt, static_cast<uint32_t>(1 + (ackedSeg + 1) * kMss));
      put32(ack, kTsvalAt, 1);
      put32(ack, kTsecrAt, tsAt(firstSent));
      feed(ack, tAck);
      ++acked;
    }
  }
  s.EndFrames();
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - began).count();
  const flows::TCPAccounting* flow = s.Flows().Get(key);
  const uint64_t samples = flow != nullptr ? flow->Sampled : 0;
  std::printf("frames=%llu samples=%llu snapshots=%llu ns_per_frame=%.1f\n", static_cast<unsigned long long>(frames),
              static_cast<unsigned long long>(samples), static_cast<unsigned long long>(s.Stats().snapshots),
              ns / static_cast<double>(frames));
  return 0;
}
