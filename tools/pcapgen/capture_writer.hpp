// Writing pcap files with nanosecond time stamps, and building the TCP segment frames
// that go into them. Tests use these pieces directly to script one conversation
// exactly (duplicate ACKs, odd flags, capture times out of order); the generator in
// conversation.hpp uses the same writer and the fast SegmentTemplate. A conversation
// runs over IPv4 or, with Endpoints::ipv6 set, over IPv6; frames of other kinds (UDP,
// extension headers, ...) are built with framegen and given to CaptureWriter::Append.
//
//   CaptureWriter w;
//   if (Error e = w.Open(path, DLT_EN10MB, 96)) ...;
//   ScriptedFlow flow(w, Endpoints{});
//   flow.Append({.timeNs = t, .dir = Direction::LocalToPeer, .seq = 1, .flags = kAck | kPsh,
//                .payloadLen = 100, .tsval = 7});
//   w.Close();
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "framegen/frame_builder.hpp"

namespace fathom::pcapgen {

// TCP flag bits as they sit in the header's flags byte.
inline constexpr uint8_t kFin = 0x01;
inline constexpr uint8_t kSyn = 0x02;
inline constexpr uint8_t kRst = 0x04;
inline constexpr uint8_t kPsh = 0x08;
inline constexpr uint8_t kAck = 0x10;

// Owns a dead pcap handle and the dumper writing to one file. Single-threaded: one
// owner appends. The file is complete once Close has returned no error; the destructor
// closes too but cannot report a failed write.
class CaptureWriter {
 public:
  CaptureWriter() = default;
  CaptureWriter(CaptureWriter&&) noexcept = default;
  CaptureWriter& operator=(CaptureWriter&&) noexcept = default;
  ~CaptureWriter() = default;

  Error Open(const std::string& path, int linkType, uint32_t snaplen);

  // frame is the whole frame as it was on the wire; the record stores its first
  // snaplen bytes and the full length. timeNs is nanoseconds since the epoch.
  Error Append(int64_t timeNs, std::span<const uint8_t> frame);

  // Flushes and closes; reports a write that failed anywhere since Open.
  Error Close();

  uint64_t Packets() const { return packets_; }
  uint32_t Snaplen() const { return snaplen_; }

 private:
  using PcapHandle = std::unique_ptr<pcap_t, decltype(&pcap_close)>;
  using DumperHandle = std::unique_ptr<pcap_dumper_t, decltype(&pcap_dump_close)>;

  PcapHandle pcap_{nullptr, &pcap_close};
  DumperHandle dumper_{nullptr, &pcap_dump_close};  // declared last: closed first
  std::string path_;
  uint32_t snaplen_ = 0;
  uint64_t packets_ = 0;
};

enum class Direction : uint8_t { LocalToPeer, PeerToLocal };

// The IPv6 addresses of a conversation carried over IPv6.
struct IPv6Ends {
  framegen::IPv6Address local{};
  framegen::IPv6Address peer{};
};

// The two ends of one TCP conversation. The local side is the capturing host.
struct Endpoints {
  framegen::IPv4Address local{10, 0, 0, 1};
  uint16_t localPort = 40000;
  framegen::IPv4Address peer{198, 18, 0, 1};
  uint16_t peerPort = 443;
  framegen::MACAddress localMAC{0x02, 0, 0, 0, 0, 0x01};
  framegen::MACAddress gatewayMAC{0x02, 0, 0, 0, 0, 0xfe};
  // Set: the conversation runs over IPv6 between these addresses, and local and peer
  // above are not used in its frames.
  std::optional<IPv6Ends> ipv6{};
};

// One TCP segment of a conversation, every header field that matters to RTT
// measurement explicit. The payload is payloadLen zero bytes.
struct Segment {
  int64_t timeNs = 0;
  Direction dir = Direction::LocalToPeer;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = kAck;
  uint32_t payloadLen = 0;
  uint32_t tsval = 0;
  uint32_t tsecr = 0;
  bool timestamps = true;  // false: no TCP options at all
  std::optional<uint16_t> vlan{};
  uint16_t ipId = 1;  // IPv4 only: IPv6 has no such field
  uint16_t window = 65535;
};

// Builds the Ethernet (optionally 802.1Q) / IPv4 or IPv6 / TCP frame of a segment with
// framegen. An IPv6 header has a hop limit of 64 and no extension headers. Slow but
// obviously right; the reference the fast template is tested against.
framegen::Frame BuildSegmentFrame(const Endpoints& ends, const Segment& seg);

// Appends scripted segments of one conversation to a writer, in the order given (capture
// times may go backwards). Single-threaded, like the writer it borrows.
class ScriptedFlow {
 public:
  ScriptedFlow(CaptureWriter& writer, Endpoints ends) : writer_(writer), ends_(ends) {}
  Error Append(const Segment& seg) { return writer_.Append(seg.timeNs, BuildSegmentFrame(ends_, seg)); }
  const Endpoints& Ends() const { return ends_; }

 private:
  CaptureWriter& writer_;
  Endpoints ends_;
};

// The headers of one direction of one conversation, built once with framegen and then
// patched per segment (sequence numbers, flags, timestamps, lengths, checksums), which
// is what lets the generator write millions of frames a second. Always carries the
// NOP,NOP,timestamp option. Immutable after construction; Render may run concurrently.
class SegmentTemplate {
 public:
  static constexpr std::size_t kMaxHeaderLen = 14 + 4 + 40 + 32;  // Ethernet, tag, IPv6, TCP+TS

  SegmentTemplate(const Endpoints& ends, Direction dir, std::optional<uint16_t> vlan);

  std::size_t HeaderLen() const { return headerLen_; }

  // Writes the headers for seg into out[0, HeaderLen()); the payload checksum assumes
  // the seg.payloadLen bytes after them are zero. Uses every field of seg except
  // timeNs, dir, vlan and timestamps, which the template fixes, and of ipId over IPv6.
  void Render(const Segment& seg, std::span<uint8_t, kMaxHeaderLen> out) const;

 private:
  std::array<uint8_t, kMaxHeaderLen> bytes_{};
  std::size_t headerLen_ = 0;
  std::size_t ipOffset_ = 0;
  bool ipv6_ = false;
  uint32_t pseudoSum_ = 0;  // ones' complement sum of addresses and protocol
};

}  // namespace fathom::pcapgen
