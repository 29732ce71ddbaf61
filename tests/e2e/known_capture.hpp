// A capture file whose every count is known, for the end-to-end checks of what the
// daemon says it measured: the interval's log line and the anomaly and segment series of
// /metrics. Two connections between 10.0.0.1 and the whitelisted peer 198.18.0.1:443,
// every segment with the timestamp option, each request answered 10 ms later with an
// echo of its timestamp; and one frame the decoder must refuse (a TCP data offset of
// four words). Times are of capture time, N being the reporting interval:
//
//   interval 1   connection A: handshake, 4 exchanges, the refused frame; its FIN at
//                N + 100 ms, which shows the clock past the tick and so is measured
//                before it (the tick is work between frames)
//                -> segments 16 seen, 4 timed, 4 matched, 4 sampled, 1 unmatched (the
//                   SYN+ACK echoes nothing timed); anomalies 1 (bad_tcp_data_offset 1)
//   interval 2   A's close (the peer's FIN+ACK, unmatched, and the last ACK);
//                connection B: handshake, 1 exchange; its FIN at 2N + 100 ms, the last
//                frame, which shows the clock past the second tick
//                -> segments 9 seen, 1 timed, 1 matched, 1 sampled, 2 unmatched;
//                   anomalies none
//
// 26 records in all: 25 TCP segments and the refused frame. The last frame brings a
// tick, and with it a publication of every count, so a daemon reading the capture from
// a FIFO that stays open serves the whole capture's counts on /metrics.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "pcapgen/capture_writer.hpp"

namespace fathom::testing {

inline constexpr const char* kKnownCapturePeer = "198.18.0.1";

namespace known_capture {

using pcapgen::Direction;
using pcapgen::kAck;
using pcapgen::kFin;
using pcapgen::kPsh;
using pcapgen::kSyn;

constexpr int64_t kT0 = int64_t{1'700'000'000} * 1'000'000'000;
constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kRttMs = 10;
constexpr uint32_t kRequestBytes = 100;
constexpr uint32_t kResponseBytes = 200;
constexpr uint32_t kSnaplen = 128;

// One scripted connection, written to `w` segment by segment (callers keep capture
// time in order). Timestamp values are each side's clock in milliseconds.
class Connection {
 public:
  Connection(pcapgen::CaptureWriter& w, uint16_t localPort) : w_(w) {
    ends_.localPort = localPort;
    ends_.peerPort = 443;
  }
  Error Open(int64_t atMs) {
    if (Error e = local(atMs, kSyn, 0)) return e;
    localSeq_ += 1;
    if (Error e = peer(atMs + kRttMs, kSyn | kAck, 0)) return e;
    peerSeq_ += 1;
    return local(atMs + kRttMs + 1, kAck, 0);
  }
  Error Exchange(int64_t atMs) {
    if (Error e = local(atMs, kAck | kPsh, kRequestBytes)) return e;
    if (Error e = peer(atMs + kRttMs, kAck | kPsh, kResponseBytes)) return e;
    return local(atMs + kRttMs + 1, kAck, 0);
  }
  // A request whose TCP header says it is four words long, below the minimum of five.
  Error RefusedFrame(int64_t atMs) {
    framegen::Frame f =
        pcapgen::BuildSegmentFrame(ends_, segment(atMs, Direction::LocalToPeer, kAck | kPsh, kRequestBytes));
    constexpr std::size_t kEthernetBytes = 14, kWordBytes = 4, kDataOffsetByte = 12;
    const std::size_t tcp = kEthernetBytes + (f[kEthernetBytes] & 0x0f) * kWordBytes;
    f[tcp + kDataOffsetByte] = static_cast<uint8_t>((4 << 4) | (f[tcp + kDataOffsetByte] & 0x0f));
    return w_.Append(kT0 + atMs * kNsPerMs, f);
  }
  Error Fin(int64_t atMs) {
    Error e = local(atMs, kFin | kAck, 0);
    localSeq_ += 1;
    return e;
  }
  Error PeerCloses(int64_t atMs) {
    if (Error e = peer(atMs, kFin | kAck, 0)) return e;
    peerSeq_ += 1;
    return local(atMs + 1, kAck, 0);
  }

 private:
  pcapgen::Segment segment(int64_t atMs, Direction dir, uint8_t flags, uint32_t payload) const {
    const bool out = dir == Direction::LocalToPeer;
    return {.timeNs = kT0 + atMs * kNsPerMs, .dir = dir, .seq = out ? localSeq_ : peerSeq_,
            .ack = out ? peerSeq_ : localSeq_, .flags = flags, .payloadLen = payload,
            .tsval = out ? static_cast<uint32_t>(atMs + 1) : static_cast<uint32_t>(atMs + kPeerClockOffset),
            .tsecr = out ? lastPeerTs_ : lastLocalTs_};
  }
  Error local(int64_t atMs, uint8_t flags, uint32_t payload) {
    const pcapgen::Segment s = segment(atMs, Direction::LocalToPeer, flags, payload);
    lastLocalTs_ = s.tsval;
    localSeq_ += payload;
    return w_.Append(s.timeNs, pcapgen::BuildSegmentFrame(ends_, s));
  }
  Error peer(int64_t atMs, uint8_t flags, uint32_t payload) {
    const pcapgen::Segment s = segment(atMs, Direction::PeerToLocal, flags, payload);
    lastPeerTs_ = s.tsval;
    peerSeq_ += payload;
    return w_.Append(s.timeNs, pcapgen::BuildSegmentFrame(ends_, s));
  }

  static constexpr uint32_t kPeerClockOffset = 5'000'000;
  pcapgen::CaptureWriter& w_;
  pcapgen::Endpoints ends_;
  uint32_t localSeq_ = 1'000, peerSeq_ = 900'000;
  uint32_t lastLocalTs_ = 0, lastPeerTs_ = 0;
};

}  // namespace known_capture

// Writes the capture to `path` for a reporting interval of `intervalSeconds`.
inline Error WriteKnownCapture(const std::string& path, int intervalSeconds) {
  using known_capture::Connection;
  constexpr int kExchanges = 4;
  const int64_t n = int64_t{intervalSeconds} * 1000;
  pcapgen::CaptureWriter w;
  if (Error e = w.Open(path, DLT_EN10MB, known_capture::kSnaplen)) return e;
  Connection a(w, 40001), b(w, 40002);
  if (Error e = a.Open(0)) return e;
  for (int i = 1; i <= kExchanges; ++i) {
    if (Error e = a.Exchange(100 * i)) return e;
  }
  if (Error e = a.RefusedFrame(100 * (kExchanges + 2))) return e;
  if (Error e = a.Fin(n + 100)) return e;
  if (Error e = a.PeerCloses(n + 110)) return e;
  if (Error e = b.Open(n + 200)) return e;
  if (Error e = b.Exchange(n + 300)) return e;
  if (Error e = b.Fin(2 * n + 100)) return e;
  return w.Close();
}

}  // namespace fathom::testing
