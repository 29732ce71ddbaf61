/*
 * Produces the bytes of TCP segments and stores frames in a nanosecond pcap file.
 * BuildSegmentFrame assembles a complete frame through FrameBuilder, payload included.
 * SegmentTemplate runs that once for a given direction and VLAN, keeps the headers, and then
 * Render copies them and patches the fields that vary per segment. CaptureWriter is independent of
 * both: Open must succeed before Append, and Close reports whether the data reached the file.
 */
#include "pcapgen/capture_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace fathom::pcapgen {
namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
// A large stdio buffer: the generator appends tens of millions of small records.
constexpr std::size_t kWriteBufferBytes = std::size_t{1} << 20;
// pcap's own upper bound on the snap length it will read back.
constexpr uint32_t kMaxSnaplen = 262144;

constexpr std::size_t kEthernetLen = 14;
constexpr std::size_t kDot1QLen = 4;
constexpr std::size_t kIPv4HeaderLen = 20;
constexpr std::size_t kIPv6HeaderLen = 40;
constexpr std::size_t kTCPHeaderLen = 32;  // 20 bytes and NOP,NOP,timestamp
// These offsets count from the start of their own header and assume IPv4 without options and IPv6
// without extensions, as BuildSegmentFrame makes them.
constexpr std::size_t kIPv4TotalLenOffset = 2;
constexpr std::size_t kIPv4IdOffset = 4;
constexpr std::size_t kIPv4ChecksumOffset = 10;
constexpr std::size_t kIPv4SrcOffset = 12;
constexpr std::size_t kIPv6PayloadLenOffset = 4;
constexpr std::size_t kIPv6SrcOffset = 8;
constexpr std::size_t kTCPSeqOffset = 4;
constexpr std::size_t kTCPAckOffset = 8;
constexpr std::size_t kTCPFlagsOffset = 13;
constexpr std::size_t kTCPWindowOffset = 14;
constexpr std::size_t kTCPChecksumOffset = 16;
constexpr std::size_t kTCPTsvalOffset = 24;  // after NOP, NOP, kind, length
constexpr std::size_t kTCPTsecrOffset = 28;
constexpr uint8_t kProtoTCP = 6;

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// Ones' complement sum of big-endian 16-bit words, not yet folded.
uint32_t wordSum(const uint8_t* p, std::size_t n, uint32_t sum = 0) {
  // A sum may be continued through the sum argument only if the earlier pieces had even length,
  // because an odd last byte is padded with a zero.
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  if (n % 2 != 0) sum += uint32_t{p[n - 1]} << 8;
  return sum;
}

uint16_t foldChecksum(uint32_t sum) {
  while (sum >> 16 != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

Error CaptureWriter::Open(const std::string& path, int linkType, uint32_t snaplen) {
  // Checked before anything is released, so a bad snap length leaves a file that is already open
  // untouched. A failure further down leaves the writer closed.
  if (snaplen == 0 || snaplen > kMaxSnaplen) return Errorf("snap length {} is outside 1..{}", snaplen, kMaxSnaplen);
  dumper_.reset();
  // A dead handle captures nothing; it only supplies the link type, snap length and timestamp
  // precision for the file header. Append depends on the nanosecond precision chosen here.
  pcap_.reset(pcap_open_dead_with_tstamp_precision(linkType, static_cast<int>(snaplen), PCAP_TSTAMP_PRECISION_NANO));
  if (!pcap_) return Errorf("cannot create a pcap handle for link type {}", linkType);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return Errorf("cannot create {}: {}", path, std::strerror(errno));
  // The buffer has to be set before the first write to the stream, and pcap_dump_fopen already
  // writes the file header.
  std::setvbuf(file, nullptr, _IOFBF, kWriteBufferBytes);
  dumper_.reset(pcap_dump_fopen(pcap_.get(), file));
  if (!dumper_) {
    std::fclose(file);
    return Errorf("cannot write a pcap header to {}: {}", path, pcap_geterr(pcap_.get()));
  }
  path_ = path;
  snaplen_ = snaplen;
  packets_ = 0;
  return {};
}

Error CaptureWriter::Append(int64_t timeNs, std::span<const uint8_t> frame) {
  if (!dumper_) return Error::Static("capture file is not open");
  // Division truncates towards zero, so a negative time would leave a negative remainder. For the
  // times let through, 1,500,000,002 ns splits into 1 s and 500,000,002 ns.
  if (timeNs < 0) return Errorf("capture time {} ns is before the epoch", timeNs);
  pcap_pkthdr header{};
  header.ts.tv_sec = static_cast<time_t>(timeNs / kNsPerSecond);
  // With nanosecond precision the "microseconds" field carries nanoseconds.
  header.ts.tv_usec = static_cast<suseconds_t>(timeNs % kNsPerSecond);
  // len keeps the full size even when the stored bytes are cut: a 1514-byte frame with snap length
  // 96 is recorded as len 1514, caplen 96.
  header.len = static_cast<bpf_u_int32>(frame.size());
  header.caplen = static_cast<bpf_u_int32>(std::min<std::size_t>(frame.size(), snaplen_));
  // pcap_dump returns no status, so a failed write goes unnoticed here and shows up in Close.
  pcap_dump(reinterpret_cast<u_char*>(dumper_.get()), &header, frame.data());
  ++packets_;
  return {};
}

Error CaptureWriter::Close() {
  // Closing a writer that is not open, or closing twice, counts as success.
  if (!dumper_) return {};
  // The flush pushes out what is still buffered, and the stream's error flag also reveals writes
  // that failed during earlier appends. Both need the dumper, so they come before the reset.
  const bool failed = pcap_dump_flush(dumper_.get()) != 0 || std::ferror(pcap_dump_file(dumper_.get())) != 0;
  dumper_.reset();
  pcap_.reset();
  if (failed) return Errorf("writing {} failed", path_);
  return {};
}

framegen::Frame BuildSegmentFrame(const Endpoints& ends, const Segment& seg) {
  namespace fg = framegen;
  // Direction swaps MACs, addresses and ports together. The far MAC is the gateway's, not the
  // peer's.
  const bool out = seg.dir == Direction::LocalToPeer;
  fg::FrameBuilder b;
  b.Add(fg::Ethernet{.dst = out ? ends.gatewayMAC : ends.localMAC, .src = out ? ends.localMAC : ends.gatewayMAC});
  if (seg.vlan) b.Add(fg::Dot1Q{.vlan = *seg.vlan});
  // IPv6 ends take precedence over the IPv4 addresses when present, and the segment's ipId then
  // goes unused.
  if (ends.ipv6) {
    const IPv6Ends& v6 = *ends.ipv6;
    b.Add(fg::IPv6{.src = out ? v6.local : v6.peer, .dst = out ? v6.peer : v6.local, .hopLimit = 64});
  } else {
    b.Add(fg::IPv4{.src = out ? ends.local : ends.peer, .dst = out ? ends.peer : ends.local, .id = seg.ipId});
  }
  b.Add(fg::TCP{.srcPort = out ? ends.localPort : ends.peerPort,
                .dstPort = out ? ends.peerPort : ends.localPort,
                .seq = seg.seq,
                .ackNumber = seg.ack,
                .fin = (seg.flags & kFin) != 0,
                .syn = (seg.flags & kSyn) != 0,
                .rst = (seg.flags & kRst) != 0,
                .psh = (seg.flags & kPsh) != 0,
                .ack = (seg.flags & kAck) != 0,
                .window = seg.window,
                .options = seg.timestamps ? fg::NopNopTimestamp(seg.tsval, seg.tsecr) : std::vector<uint8_t>{}});
  // Only the payload's length matters; its bytes are zeros, which Render relies on when it
  // computes a checksum without seeing them.
  b.Payload(std::vector<uint8_t>(seg.payloadLen, 0));
  return b.Build();
}

SegmentTemplate::SegmentTemplate(const Endpoints& ends, Direction dir, std::optional<uint16_t> vlan) {
  // Fields other than dir and vlan keep their Segment defaults. Those must include timestamps and
  // an empty payload, since Render assumes a 32-byte TCP header and headerLen_ is taken from the
  // whole frame.
  const framegen::Frame f = BuildSegmentFrame(ends, Segment{.dir = dir, .vlan = vlan});
  headerLen_ = f.size();
  // The largest case, IPv6 behind a VLAN tag, needs 14 + 4 + 40 + 32 = 90 bytes in bytes_.
  std::copy(f.begin(), f.end(), bytes_.begin());
  ipOffset_ = kEthernetLen + (vlan ? kDot1QLen : 0);
  ipv6_ = ends.ipv6.has_value();
  // Both pseudo-headers sum the two addresses, the protocol and the TCP length; the
  // length is added per segment.
  pseudoSum_ = ipv6_ ? wordSum(bytes_.data() + ipOffset_ + kIPv6SrcOffset, 2 * sizeof(framegen::IPv6Address), kProtoTCP)
                     : wordSum(bytes_.data() + ipOffset_ + kIPv4SrcOffset, 2 * sizeof(framegen::IPv4Address), kProtoTCP);
}

// Writes the first headerLen_ bytes of out and no payload. Direction, VLAN and the presence of
// timestamps were fixed by the constructor, so those members of seg are ignored here.
void SegmentTemplate::Render(const Segment& seg, std::span<uint8_t, kMaxHeaderLen> out) const {
  uint8_t* p = out.data();
  std::memcpy(p, bytes_.data(), headerLen_);
  uint8_t* ip = p + ipOffset_;
  uint8_t* tcp = nullptr;
  if (ipv6_) {
    put16(ip + kIPv6PayloadLenOffset, static_cast<uint16_t>(kTCPHeaderLen + seg.payloadLen));
    tcp = ip + kIPv6HeaderLen;
  } else {
    // A payload of 1448 bytes gives 20 + 32 + 1448 = 1500; the IPv6 branch would store 1480,
    // without its own header.
    put16(ip + kIPv4TotalLenOffset, static_cast<uint16_t>(kIPv4HeaderLen + kTCPHeaderLen + seg.payloadLen));
    put16(ip + kIPv4IdOffset, seg.ipId);
    // The copied template carries the checksum of its own values, which must be cleared before the
    // new sum.
    put16(ip + kIPv4ChecksumOffset, 0);
    put16(ip + kIPv4ChecksumOffset, foldChecksum(wordSum(ip, kIPv4HeaderLen)));
    tcp = ip + kIPv4HeaderLen;
  }
  put32(tcp + kTCPSeqOffset, seg.seq);
  put32(tcp + kTCPAckOffset, seg.ack);
  // The byte is stored unchanged, so seg.flags must already use the TCP header's bit positions.
  tcp[kTCPFlagsOffset] = seg.flags;
  put16(tcp + kTCPWindowOffset, seg.window);
  // The old checksum must be zeroed and the timestamps written before the sum below reads the
  // header.
  put16(tcp + kTCPChecksumOffset, 0);
  put32(tcp + kTCPTsvalOffset, seg.tsval);
  put32(tcp + kTCPTsecrOffset, seg.tsecr);
  // Zero payload bytes add nothing to the sum; only the length enters, via the pseudo-header.
  const uint32_t sum = wordSum(tcp, kTCPHeaderLen, pseudoSum_ + kTCPHeaderLen + seg.payloadLen);
  put16(tcp + kTCPChecksumOffset, foldChecksum(sum));
}

}  // namespace fathom::pcapgen
