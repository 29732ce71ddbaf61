/*
 * Generates packet captures, reads them back and checks that the RTT figures the generator reports
 * are the ones a separate measurement finds in the file. The path is GenerateCapture to a file in
 * the fixture's temporary directory, readCapture to records, then observe, which parses each
 * frame, groups frames by connection key and applies the echo rule. Its samples are compared with
 * the FlowTruth entry of the same key. Frames are also compared byte for byte with those framegen
 * builds, and the command line's output with the library's for equal options.
 */
#include <arpa/inet.h>
#include <pcap/pcap.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pcapgen/capture_writer.hpp"
#include "pcapgen/conversation.hpp"

namespace fathom::pcapgen {
namespace {

namespace fs = std::filesystem;

// Compared with the file's first four bytes as loaded in host order, so a match also shows that
// the file was written in this machine's byte order.
constexpr uint32_t kNanosecondPcapMagic = 0xa1b23c4d;
constexpr int64_t kNsPerUs = 1000;

// ---- Reading captures back ------------------------------------------------------------

struct Record {
  int64_t timeNs = 0;
  // Bytes kept in the file; at most len, and smaller when the snap length cut the frame.
  uint32_t caplen = 0;
  // Bytes the frame had on the wire, whatever was kept of it.
  uint32_t len = 0;
  std::vector<uint8_t> bytes;
};

// The defaults are values no good capture has, so a test that reads an unreadable file also fails
// on the magic, the link type or the record count.
struct Capture {
  uint32_t magic = 0;
  int linkType = -1;
  uint32_t snaplen = 0;
  std::vector<Record> records;
};

// Loads a whole capture into memory. The magic is read through a stream of its own because libpcap
// hides it: it converts timestamps to the precision asked for, so a microsecond file would
// otherwise look like a nanosecond one. A file libpcap refuses is recorded as a test failure and
// gives a Capture with no records.
Capture readCapture(const std::string& path) {
  Capture cap;
  std::ifstream raw(path, std::ios::binary);
  raw.read(reinterpret_cast<char*>(&cap.magic), sizeof cap.magic);
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf);
  if (p == nullptr) {
    ADD_FAILURE() << "cannot read " << path << ": " << errbuf;
    return cap;
  }
  cap.linkType = pcap_datalink(p);
  cap.snaplen = static_cast<uint32_t>(pcap_snapshot(p));
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  // pcap_next_ex gives 1 for a packet and a negative value at the end of the file or on an error,
  // so a damaged file ends the loop early and shows up as too few records. The data pointer is
  // good just until the next call, hence the copy of the bytes.
  while (pcap_next_ex(p, &h, &data) == 1) {
    // With nanosecond precision requested, tv_usec holds nanoseconds and is added unscaled:
    // 1'700'000'000 s and 123'456'789 give 1'700'000'000'123'456'789. The seconds are widened
    // before the multiplication so that it is done in 64 bits.
    cap.records.push_back(Record{.timeNs = int64_t{h->ts.tv_sec} * 1'000'000'000 + h->ts.tv_usec,
                                 .caplen = h->caplen,
                                 .len = h->len,
                                 .bytes = std::vector<uint8_t>(data, data + h->caplen)});
  }
  pcap_close(p);
  return cap;
}

// Reads two bytes in network order, 0x81 0x00 giving 0x8100. The caller must have made sure that o
// + 1 is inside the vector. The result is 32 bits wide so that be32 can shift it left by 16
// without losing anything.
uint32_t be16(const std::vector<uint8_t>& b, std::size_t o) { return uint32_t{b[o]} << 8 | b[o + 1]; }
uint32_t be32(const std::vector<uint8_t>& b, std::size_t o) { return be16(b, o) << 16 | be16(b, o + 2); }

using V6 = std::array<uint8_t, 16>;

// What an IPv6 connection's addresses start with: fd00:0:0:a:0:0 on the local host,
// fd00:0:0:c6:0:0 for the peers; the 4 bytes of the IPv4 address follow.
constexpr std::array<uint8_t, 12> kLocalPrefix{0xfd, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0};
constexpr std::array<uint8_t, 12> kPeerPrefix{0xfd, 0, 0, 0, 0, 0, 0, 0xc6, 0, 0, 0, 0};

// The TCP fields of an Ethernet [802.1Q] IPv4 or IPv6 TCP frame, read by hand.
struct Tcp {
  uint32_t src = 0, dst = 0;  // IPv6: the addresses' last 4 bytes
  // Tells which offsets apply to the IP header, and whether src6, dst6 and hopLimit were filled
  // in; for IPv4 they stay zero.
  bool ipv6 = false;
  V6 src6{}, dst6{};
  uint8_t hopLimit = 0;
  std::size_t ip = 0;     // offset of the IP header
  // May lie beyond the captured bytes when the frame was cut, so compare it with the length on the
  // wire, not with the size of the vector.
  std::size_t ipEnd = 0;  // where the IP length field says the datagram ends
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  // Worked out from the IP length field, so it is right even when the payload itself was cut off.
  uint32_t payload = 0;
  bool hasTs = false;
  uint32_t tsval = 0, tsecr = 0;
  // Empty for an untagged frame, which keeps that case apart from a tag whose id is 0.
  std::optional<uint16_t> vlan;
};

// Gives nothing for a frame that is not TCP over IPv4 or IPv6, or whose capture ends before the
// TCP options do. A missing payload is no obstacle, since its length comes from the IP header;
// this is what lets the tests parse captures that keep headers only.
std::optional<Tcp> parseTcp(const std::vector<uint8_t>& b) {
  constexpr std::size_t kEth = 14, kIPv6Len = 40;
  constexpr uint32_t kVlanTpid = 0x8100, kIPv4Type = 0x0800, kIPv6Type = 0x86dd, kTCPProto = 6, kTSKind = 8, kNop = 1,
                     kEnd = 0;
  Tcp t;
  std::size_t ip = kEth;
  if (b.size() < kEth) return std::nullopt;
  uint32_t type = be16(b, 12);
  if (type == kVlanTpid) {
    // The low 12 bits are the VLAN id; the four above them carry priority and drop eligibility and
    // are masked off.
    t.vlan = static_cast<uint16_t>(be16(b, 14) & 0x0fff);
    type = be16(b, 16);
    // The tag is four bytes, so the IP header moves from offset 14 to 18 and the real EtherType is
    // the one after the tag.
    ip += 4;
  }
  t.ip = ip;
  std::size_t ipHeader = 0;
  if (type == kIPv4Type) {
    // The size test comes first, so that the version and protocol bytes are looked at only when
    // they were captured.
    if (b.size() < ip + 20 || b[ip] >> 4 != 4 || b[ip + 9] != kTCPProto) return std::nullopt;
    // The low half of the first byte counts 32-bit words: 5 means a header of 20 bytes.
    ipHeader = (b[ip] & 0x0f) * 4u;
    t.ipEnd = ip + be16(b, ip + 2);
    t.src = be32(b, ip + 12);
    t.dst = be32(b, ip + 16);
  } else if (type == kIPv6Type) {
    // The next-header byte must name TCP itself, so a datagram with extension headers is turned
    // away.
    if (b.size() < ip + kIPv6Len || b[ip] >> 4 != 6 || b[ip + 6] != kTCPProto) return std::nullopt;
    t.ipv6 = true;
    ipHeader = kIPv6Len;
    // The IPv6 length field leaves out the fixed 40-byte header, which is added here; the IPv4
    // field above already includes its own header.
    t.ipEnd = ip + kIPv6Len + be16(b, ip + 4);
    t.hopLimit = b[ip + 7];
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(ip + 8), 16, t.src6.begin());
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(ip + 24), 16, t.dst6.begin());
    // Offsets 20 and 36 are the last four bytes of the addresses that start at 8 and 24. The
    // mapped IPv4 address sits there, so one test against the local IPv4 network works for both
    // families.
    t.src = be32(b, ip + 20);
    t.dst = be32(b, ip + 36);
  } else {
    return std::nullopt;
  }
  const std::size_t tcp = ip + ipHeader;
  if (b.size() < tcp + 20) return std::nullopt;
  t.sport = static_cast<uint16_t>(be16(b, tcp));
  t.dport = static_cast<uint16_t>(be16(b, tcp + 2));
  t.seq = be32(b, tcp + 4);
  t.ack = be32(b, tcp + 8);
  const std::size_t doff = (b[tcp + 12] >> 4) * 4u;
  t.flags = b[tcp + 13];
  // For an untagged IPv4 frame with a total length of 1500, ipEnd is 1514, the TCP header starts
  // at 34 and takes 32 bytes with the timestamp option, which leaves 1514 - 34 - 32 = 1448.
  t.payload = static_cast<uint32_t>(t.ipEnd - tcp - doff);
  if (b.size() < tcp + doff) return std::nullopt;
  // Walks the options between the fixed 20 bytes and the data offset. End and no-op are single
  // bytes; the others give their whole length, kind and length bytes included, in their second
  // byte.
  for (std::size_t o = tcp + 20; o < tcp + doff;) {
    if (b[o] == kEnd) break;
    if (b[o] == kNop) {
      ++o;
      continue;
    }
    if (b[o] == kTSKind) {
      t.hasTs = true;
      // The option is kind, length, then two 32-bit values, so TSval starts two bytes in and TSecr
      // six.
      t.tsval = be32(b, o + 2);
      t.tsecr = be32(b, o + 6);
    }
    o += b[o + 1];
  }
  return t;
}

// Takes the address as a number with the first octet on top: 0x0a010203 becomes 10.1.2.3.
std::string addrText(uint32_t a) { return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255); }

std::string addrText(const V6& a) {
  char text[INET6_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET6, a.data(), text, sizeof text) != nullptr ? text : "?";
}

// "local-remote" in the truth's form for either family.
std::string flowKey(const Tcp& t, bool out) {
  // For an incoming frame the destination is the local end, so the two sides are swapped. Both
  // directions then give the same key and land in the same FlowObservation. The brackets keep the
  // colons of an IPv6 address apart from the one before the port.
  if (t.ipv6) {
    return out ? fmt::format("[{}]:{}-[{}]:{}", addrText(t.src6), t.sport, addrText(t.dst6), t.dport)
               : fmt::format("[{}]:{}-[{}]:{}", addrText(t.dst6), t.dport, addrText(t.src6), t.sport);
  }
  return out ? fmt::format("{}:{}-{}:{}", addrText(t.src), t.sport, addrText(t.dst), t.dport)
             : fmt::format("{}:{}-{}:{}", addrText(t.dst), t.dport, addrText(t.src), t.sport);
}

// Whether the TCP checksum of a whole frame adds up, over the pseudo-header of its family.
bool tcpChecksumValid(const std::vector<uint8_t>& b, const Tcp& t) {
  // The bytes up to ipEnd are all read, so this may be called only on a frame that was captured
  // whole.
  const std::size_t tcp = t.ipv6 ? t.ip + 40 : t.ip + (b[t.ip] & 0x0f) * 4u;
  // Source and destination lie next to each other, at 12 in an IPv4 header and at 8 in an IPv6
  // one, so one run of 8 or 32 bytes covers both.
  const std::size_t addrs = t.ipv6 ? t.ip + 8 : t.ip + 12;
  const std::size_t addrLen = t.ipv6 ? 32 : 8;
  uint64_t sum = 6 + (t.ipEnd - tcp);  // protocol and TCP length
  for (std::size_t i = 0; i < addrLen; i += 2) sum += be16(b, addrs + i);
  // An odd last byte counts as the high half of a word padded with zero: a final 0xab adds 0xab00.
  // The 64-bit sum leaves ample room for the carries, which are folded in afterwards.
  for (std::size_t i = tcp; i < t.ipEnd; i += 2) sum += i + 1 < t.ipEnd ? be16(b, i) : uint32_t{b[i]} << 8;
  while (sum >> 16 != 0) sum = (sum & 0xffff) + (sum >> 16);
  // The stored checksum was part of the sum, and a ones' complement sum that includes its own
  // complement comes to all ones.
  return sum == 0xffff;
}

// ---- The echo matcher, written from the measurement rule ------------------------------
//
// A data segment leaving a local address is remembered under (seq + payload [+1 for
// FIN], TSval). A peer segment whose (ack, TSecr) is remembered: if the ack number has
// not matched before and ACK is set, the time difference is a sample and the entry goes;
// either way the ack number counts as matched.
struct FlowObservation {
  // From (end of the segment, TSval) to the time it left. A resend with a new TSval adds a second
  // entry for the same end, and one with the same TSval replaces the time.
  std::map<std::pair<uint32_t, uint32_t>, int64_t> timed;
  // Grows for the life of the connection, which is what limits each ack number to one sample.
  std::set<uint32_t> matchedAcks;
  // In the order in which the peer's answers were captured; the drawn-RTT test compares this order
  // too.
  std::vector<int64_t> samples;
  std::set<std::pair<uint32_t, uint32_t>> sentRanges;  // (seq, payload) of local data
  uint64_t dataSegments = 0;
  uint64_t retransmissions = 0;
  std::vector<uint32_t> dataEnds;  // of local data segments, in capture order
  std::set<uint32_t> peerAcks;
  std::optional<uint32_t> lastPeerAck;
  uint64_t peerAcksBackwards = 0;  // a cumulative ACK below one captured before it
  // A set, so that a connection that changed its tag half-way would show two members; no tag
  // counts as a value of its own.
  std::set<std::optional<uint16_t>> vlans;
  std::set<bool> families;  // ipv6 or not, of every frame
};

// Replays the capture once, in file order, and returns what was seen per connection. Direction is
// decided by whether the source is in localNet, so the local and remote networks must not overlap.
// Failed checks on single frames are recorded and the replay goes on, so one run can report
// several.
std::map<std::string, FlowObservation> observe(const Capture& cap, const Ipv4Network& localNet) {
  std::map<std::string, FlowObservation> flows;
  for (const Record& r : cap.records) {
    const std::optional<Tcp> t = parseTcp(r.bytes);
    if (!t) {
      ADD_FAILURE() << "a frame is not Ethernet/IPv4/TCP or Ethernet/IPv6/TCP";
      continue;
    }
    EXPECT_TRUE(t->hasTs) << "every segment carries the timestamp option";
    // Compared with the wire length, so it holds for cut frames as well, and it means that the
    // frames carry no padding after the datagram.
    EXPECT_EQ(t->ipEnd, r.len) << "the IP length field counts the bytes on the wire after the header";
    if (r.caplen == r.len) {
      EXPECT_TRUE(tcpChecksumValid(r.bytes, *t));
    }
    const bool out = localNet.Contains(t->src);
    if (t->ipv6) {
      EXPECT_EQ(t->hopLimit, 64);
      // The IPv4 addresses sit behind the prefix of their side.
      EXPECT_TRUE(std::equal(kLocalPrefix.begin(), kLocalPrefix.end(), (out ? t->src6 : t->dst6).begin()));
      EXPECT_TRUE(std::equal(kPeerPrefix.begin(), kPeerPrefix.end(), (out ? t->dst6 : t->src6).begin()));
    }
    FlowObservation& f = flows[flowKey(*t, out)];
    f.vlans.insert(t->vlan);
    f.families.insert(t->ipv6);
    if (out) {
      // A bare ACK, SYN or FIN from the local side carries no data and is not timed.
      if (t->payload == 0) continue;
      // A FIN takes one sequence number after the data: seq 100 with 50 bytes and FIN is
      // acknowledged by 151. The unsigned sum wraps at 2^32, as sequence numbers do.
      const uint32_t end = t->seq + t->payload + ((t->flags & kFin) != 0 ? 1 : 0);
      f.timed[{end, t->tsval}] = r.timeNs;
      ++f.dataSegments;
      // The insert fails when the same sequence number and length have been sent before, which is
      // what counts as a retransmission here.
      if (!f.sentRanges.insert({t->seq, t->payload}).second) ++f.retransmissions;
      f.dataEnds.push_back(end);
      continue;
    }
    f.peerAcks.insert(t->ack);
    if ((t->flags & kAck) != 0) {
      // The signed difference keeps the order across the wrap: 5 after 0xfffffff0 is 21 ahead, not
      // far behind. An equal ack gives 0 and is no step back.
      if (f.lastPeerAck && static_cast<int32_t>(t->ack - *f.lastPeerAck) < 0) ++f.peerAcksBackwards;
      f.lastPeerAck = t->ack;
    }
    // Data 1000 to 1200 with TSval 5 sent at 1 ms is under (1200, 5); an ACK of 1200 echoing 5 at
    // 3 ms gives a 2 ms sample. If it was also resent with TSval 6, an answer (1200, 6) finds that
    // entry, but 1200 has matched already and gives no second sample. An unknown pair leaves the
    // ack number unmatched.
    const auto it = f.timed.find({t->ack, t->tsecr});
    if (it == f.timed.end()) continue;
    if (!f.matchedAcks.contains(t->ack) && (t->flags & kAck) != 0) {
      f.samples.push_back(r.timeNs - it->second);
      f.timed.erase(it);
    }
    f.matchedAcks.insert(t->ack);
  }
  return flows;
}

// ---- Fixture ---------------------------------------------------------------------------

class PcapgenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a modifiable
    // string; afterwards it holds the directory's real path.
    std::string pattern = (fs::temp_directory_path() / "pcapgen_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Binary mode keeps each byte as it is for the comparisons. A missing file gives an empty
  // string, so two missing files would compare equal: check that the writes succeeded first.
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

// ---- Writer and frames -----------------------------------------------------------------

TEST_F(PcapgenTest, WriterKeepsNanosecondTimesOrderAndFullLengthsAndCutsAtSnaplen) {
  // 80 bytes cut the 1000-byte payload of the second segment but leave its headers, so parseTcp
  // can still report the full payload from the IP length.
  constexpr uint32_t kSnap = 80;
  CaptureWriter w;
  // An Error is true when it holds a failure, so ASSERT_FALSE here and below means that the call
  // succeeded.
  ASSERT_FALSE(w.Open(path("s.pcap"), DLT_EN10MB, kSnap));
  ScriptedFlow flow(w, Endpoints{});
  // The times have digits below a microsecond, which a microsecond file would lose. The third is
  // earlier than the two before it: the writer must keep the order of the calls and not sort.
  const std::vector<Segment> segs = {
      {.timeNs = 1'700'000'000'123'456'789, .seq = 10, .flags = kSyn, .tsval = 5},
      {.timeNs = 1'700'000'000'223'456'789, .dir = Direction::PeerToLocal, .seq = 99, .ack = 11,
       .flags = kAck | kPsh, .payloadLen = 1000, .tsval = 9, .tsecr = 5},
      {.timeNs = 1'700'000'000'000'000'001, .seq = 11, .flags = kAck, .tsval = 6, .vlan = 7},  // earlier
      {.timeNs = 1'700'000'001'000'000'000, .seq = 11, .flags = kAck, .payloadLen = 3, .timestamps = false},
  };
  for (const Segment& s : segs) ASSERT_FALSE(flow.Append(s));
  EXPECT_EQ(w.Packets(), segs.size());
  ASSERT_FALSE(w.Close());
  EXPECT_TRUE(w.Append(0, BuildSegmentFrame(Endpoints{}, segs[0]))) << "append after close";

  const Capture cap = readCapture(path("s.pcap"));
  EXPECT_EQ(cap.magic, kNanosecondPcapMagic);
  EXPECT_EQ(cap.linkType, DLT_EN10MB);
  EXPECT_EQ(cap.snaplen, kSnap);
  ASSERT_EQ(cap.records.size(), segs.size());
  for (std::size_t i = 0; i < segs.size(); ++i) {
    SCOPED_TRACE(i);
    // Built afresh at full length, so that the record can be checked as its exact prefix, along
    // with the length it had before the cut.
    const framegen::Frame full = BuildSegmentFrame(Endpoints{}, segs[i]);
    EXPECT_EQ(cap.records[i].timeNs, segs[i].timeNs);
    EXPECT_EQ(cap.records[i].len, full.size());
    EXPECT_EQ(cap.records[i].caplen, std::min<std::size_t>(full.size(), kSnap));
    EXPECT_EQ(cap.records[i].bytes, std::vector<uint8_t>(full.begin(), full.begin() + cap.records[i].caplen));
  }
  const std::optional<Tcp> tagged = parseTcp(cap.records[2].bytes);
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->vlan, 7);
  EXPECT_EQ(parseTcp(cap.records[1].bytes)->payload, 1000u);
  EXPECT_FALSE(parseTcp(cap.records[3].bytes)->hasTs);
}

TEST_F(PcapgenTest, WriterReportsBadPathsAndTimes) {
  CaptureWriter w;
  const Error e = w.Open(path("missing/dir/x.pcap"), DLT_EN10MB, 96);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("missing/dir/x.pcap"), std::string_view::npos) << e.Message();
  // The failed Open leaves the writer closed, so this must report an error; the Open after it
  // shows that the same object can still be used.
  EXPECT_TRUE(w.Append(1, std::vector<uint8_t>(60)));
  ASSERT_FALSE(w.Open(path("ok.pcap"), DLT_EN10MB, 96));
  EXPECT_TRUE(w.Append(-1, std::vector<uint8_t>(60)));
  EXPECT_TRUE(CaptureWriter().Open(path("zero.pcap"), DLT_EN10MB, 0));
}

// The fast path patches a framegen-built header; it must produce the very bytes
// framegen builds, checksums included, for every field it patches.
TEST(SegmentTemplate, RendersTheFramesFrameBuilderBuilds) {
  const Endpoints v4{.local = {10, 9, 8, 7}, .localPort = 54321, .peer = {198, 19, 255, 254}, .peerPort = 8080};
  Endpoints v6 = v4;
  // The peer's prefix differs from the one generated captures use, so the template must patch
  // whole IPv6 addresses and not rely on a fixed prefix.
  v6.ipv6 = IPv6Ends{.local = {0xfd, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 10, 9, 8, 7},
                     .peer = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}};
  struct Case {
    const char* name;
    Segment seg;
  };
  // Values near the 32-bit limits, an IP id of 0xffff and odd payloads of 333 and 1 byte try the
  // checksum's carries and its padded last byte; the tagged cases shift each offset by four.
  const std::vector<Case> cases = {
      {"syn", {.seq = 0xfffffff0, .flags = kSyn, .tsval = 1}},
      {"pure ack from the peer", {.dir = Direction::PeerToLocal, .seq = 7, .ack = 0xffffffff, .tsecr = 0xffffffff}},
      {"odd payload", {.seq = 1, .ack = 2, .flags = kAck | kPsh, .payloadLen = 333, .tsval = 0x80000000, .tsecr = 3}},
      {"full segment, tagged", {.seq = 5, .ack = 6, .payloadLen = 1448, .tsval = 4, .tsecr = 4, .vlan = 4094}},
      {"fin with data from the peer, tagged",
       {.dir = Direction::PeerToLocal, .flags = kFin | kAck, .payloadLen = 1, .vlan = 2, .ipId = 0xffff}},
      {"large payload", {.payloadLen = 9000, .ipId = 0, .window = 512}},
  };
  for (const Endpoints& ends : {v4, v6}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} over IPv{}", c.name, ends.ipv6 ? 6 : 4));
      const SegmentTemplate tmpl(ends, c.seg.dir, c.seg.vlan);
      // Filled with 0xee so that a header byte Render fails to write differs from the expected
      // frame instead of passing as a zero.
      std::vector<uint8_t> frame(SegmentTemplate::kMaxHeaderLen + c.seg.payloadLen, 0xee);
      tmpl.Render(c.seg,
                  std::span<uint8_t, SegmentTemplate::kMaxHeaderLen>(frame.data(), SegmentTemplate::kMaxHeaderLen));
      // Render takes a span of the greatest header size, but this header may be shorter. What
      // follows it is cleared to the zero payload of the expected frame, then the buffer is
      // trimmed to the real length.
      std::fill(frame.begin() + static_cast<std::ptrdiff_t>(tmpl.HeaderLen()), frame.end(), 0);
      frame.resize(tmpl.HeaderLen() + c.seg.payloadLen);
      const framegen::Frame want = BuildSegmentFrame(ends, c.seg);
      EXPECT_EQ(frame, want);
      // Checks the reference frame with the hand-written parser as well, since two builders that
      // agree could still both be wrong.
      const std::optional<Tcp> t = parseTcp(want);
      ASSERT_TRUE(t);
      EXPECT_EQ(t->ipv6, ends.ipv6.has_value());
      EXPECT_EQ(t->ipEnd, want.size());
      EXPECT_TRUE(tcpChecksumValid(want, *t));
    }
  }
}

// ---- Generated captures ----------------------------------------------------------------

struct GenCase {
  const char* name;
  GenOptions opts;
  bool everyAckedSegmentTimed = false;  // no delayed ACK, loss or repeats
  bool expectRetransmissions = false;
  bool expectMixedVlans = false;
  bool expectMixedFamilies = false;
};

// Designated initializers must follow the order in which the fields are declared, so moving a
// field of GenOptions or GenCase means editing these lists. A flag left out is false, and the test
// then makes no claim about it, except that without expectMixedFamilies a single family is
// required.
std::vector<GenCase> genCases() {
  return {
      {.name = "request/response",
       .opts = {.flows = 4, .packets = 400, .seed = 7, .rttMinUs = 1000, .rttMaxUs = 9000},
       .everyAckedSegmentTimed = true},
      {.name = "bulk and requests, no impairment",
       .opts = {.flows = 5, .packets = 3000, .seed = 8, .rttMinUs = 100, .rttMaxUs = 40000, .bulkRatio = 0.5},
       .everyAckedSegmentTimed = true},
      {.name = "delayed ACKs, loss, repeated ACKs, VLANs",
       .opts = {.flows = 6, .packets = 6000, .seed = 9, .rttMinUs = 200, .rttMaxUs = 3000, .bulkRatio = 0.5,
        .vlanRatio = 0.5, .delayedAck = 0.5, .loss = 0.05, .dupAck = 0.3},
       .expectRetransmissions = true,
       .expectMixedVlans = true},
      {.name = "whole frames, one local host, short connections with FIN",
       .opts = {.flows = 3, .packets = 1500, .seed = 10, .snaplen = 65535, .rttMinUs = 50, .rttMaxUs = 50,
        .bulkRatio = 0.5, .localNet = *ParseIpv4Network("10.1.2.3/32"), .flowPackets = 60},
       .everyAckedSegmentTimed = true},
      {.name = "whole frames over IPv4 and IPv6, some tagged",
       .opts = {.flows = 6, .packets = 3000, .seed = 13, .snaplen = 65535, .rttMinUs = 50, .rttMaxUs = 5000,
        .bulkRatio = 0.5, .vlanRatio = 0.5, .ipv6Ratio = 0.5, .flowPackets = 200},
       .everyAckedSegmentTimed = true,
       .expectMixedVlans = true,
       .expectMixedFamilies = true},
      {.name = "IPv6 only, delayed ACKs, loss, repeated ACKs, headers only",
       .opts = {.flows = 6, .packets = 6000, .seed = 14, .rttMinUs = 200, .rttMaxUs = 3000, .bulkRatio = 0.5,
        .vlanRatio = 0.5, .ipv6Ratio = 1, .delayedAck = 0.5, .loss = 0.05, .dupAck = 0.3},
       .expectRetransmissions = true,
       .expectMixedVlans = true},
      // Repeated and duplicate ACKs echo TS.Recent, which a local ACK can refresh to the
      // TSval of a segment still remembered; the generator must leave those out.
      {.name = "sub-millisecond requests: delayed ACKs, loss, repeated ACKs",
       .opts = {.flows = 8, .packets = 20000, .seed = 1, .rttMinUs = 100, .rttMaxUs = 700, .delayedAck = 0.6,
                .loss = 0.15, .dupAck = 0.3},
       .expectRetransmissions = true},
      {.name = "microsecond RTTs, small MSS, heavy impairment",
       .opts = {.flows = 4, .packets = 4000, .seed = 11, .rttMinUs = 1, .rttMaxUs = 3, .bulkRatio = 0.5, .delayedAck = 0.8,
        .loss = 0.2, .dupAck = 0.5, .mss = 100},
       .expectRetransmissions = true},
  };
}

TEST_F(PcapgenTest, CapturesAreOrderedAndTheirTruthIsWhatTheEchoRuleMeasures) {
  for (const GenCase& c : genCases()) {
    SCOPED_TRACE(c.name);
    const GenOptions& o = c.opts;
    const GenResult r = GenerateCapture(o, path("g.pcap"));
    ASSERT_FALSE(r.error) << r.error.Message();
    EXPECT_EQ(r.packets, o.packets);

    const Capture cap = readCapture(path("g.pcap"));
    EXPECT_EQ(cap.magic, kNanosecondPcapMagic);
    EXPECT_EQ(cap.snaplen, o.snaplen);
    ASSERT_EQ(cap.records.size(), o.packets);
    EXPECT_EQ(cap.records.front().timeNs, o.startNs);
    EXPECT_EQ(r.firstNs, o.startNs);
    EXPECT_EQ(r.lastNs, cap.records.back().timeNs);
    for (std::size_t i = 0; i < cap.records.size(); ++i) {
      const Record& rec = cap.records[i];
      // A short frame is kept whole and a long one is cut at exactly the snap length.
      ASSERT_EQ(rec.caplen, std::min(rec.len, o.snaplen)) << "frame " << i;
      if (i > 0) {
        // Equal times are allowed, for frames of different connections may fall on the same
        // nanosecond.
        ASSERT_GE(rec.timeNs, cap.records[i - 1].timeNs) << "frame " << i;
      }
    }

    const std::map<std::string, FlowObservation> seen = observe(cap, o.localNet);
    // With the lookup of each truth key below, equal counts mean that, for distinct keys, no
    // connection in the file goes without a truth line.
    ASSERT_EQ(seen.size(), r.flows.size()) << "one truth line per connection in the capture";
    // A lower bound, because a capture with short connections can hold more of them than flows
    // asks for.
    EXPECT_GE(r.flows.size(), o.flows);
    uint64_t totalSamples = 0, retransmissions = 0;
    std::set<bool> tagged, ipv6;
    for (const FlowTruth& t : r.flows) {
      SCOPED_TRACE(t.key);
      ASSERT_TRUE(seen.contains(t.key));
      const FlowObservation& f = seen.at(t.key);
      EXPECT_EQ(t.rttNs % kNsPerUs, 0);
      EXPECT_GE(t.rttNs, o.rttMinUs * kNsPerUs);
      EXPECT_LE(t.rttNs, o.rttMaxUs * kNsPerUs);
      EXPECT_EQ(f.samples.size(), t.expectedSamples);
      // These cases use a fixed RTT per connection, so each sample must equal it to the
      // nanosecond, whatever was delayed, lost or repeated.
      for (const int64_t s : f.samples) ASSERT_EQ(s, t.rttNs);
      EXPECT_EQ(f.peerAcksBackwards, 0u);
      if (c.everyAckedSegmentTimed) {
        // With nothing held, lost or repeated, each data segment the peer acknowledged
        // by its own end is one sample.
        const auto acked = static_cast<uint64_t>(
            std::count_if(f.dataEnds.begin(), f.dataEnds.end(), [&](uint32_t e) { return f.peerAcks.contains(e); }));
        EXPECT_EQ(t.expectedSamples, acked);
      }
      EXPECT_EQ(f.vlans.size(), 1u) << "a connection keeps its tag";
      tagged.insert(f.vlans.begin()->has_value());
      EXPECT_EQ(f.families.size(), 1u) << "a connection keeps its family";
      ipv6.insert(f.families.begin(), f.families.end());
      totalSamples += t.expectedSamples;
      retransmissions += f.retransmissions;
    }
    EXPECT_GT(totalSamples, r.flows.size()) << "the capture must give something to measure";
    if (c.expectRetransmissions) {
      EXPECT_GT(retransmissions, 0u);
    }
    if (c.expectMixedVlans) {
      EXPECT_EQ(tagged.size(), 2u);
    }
    // Without a mix there is a single family, IPv6 exactly when the share is 1; the default share
    // gives IPv4.
    const std::set<bool> families = c.expectMixedFamilies ? std::set<bool>{false, true} : std::set<bool>{o.ipv6Ratio == 1};
    EXPECT_EQ(ipv6, families);
  }
}

TEST_F(PcapgenTest, SameSeedSameBytesOtherSeedOtherBytes) {
  GenOptions o{.flows = 5, .packets = 2000, .seed = 42, .rttMinUs = 100, .rttMaxUs = 5000, .bulkRatio = 0.4,
               .vlanRatio = 0.3, .delayedAck = 0.3, .loss = 0.02, .dupAck = 0.1};
  const GenResult a = GenerateCapture(o, path("a.pcap"));
  const GenResult b = GenerateCapture(o, path("b.pcap"));
  // Changed only after the first two captures are written, so the seed is the one difference
  // between them and the third.
  o.seed = 43;
  const GenResult c = GenerateCapture(o, path("c.pcap"));
  ASSERT_FALSE(a.error);
  ASSERT_FALSE(b.error);
  ASSERT_FALSE(c.error);
  EXPECT_EQ(slurp(path("a.pcap")), slurp(path("b.pcap")));
  EXPECT_NE(slurp(path("a.pcap")), slurp(path("c.pcap")));

  ASSERT_FALSE(WriteTruthCsv(a.flows, path("a.csv")));
  ASSERT_FALSE(WriteTruthCsv(b.flows, path("b.csv")));
  EXPECT_EQ(slurp(path("a.csv")), slurp(path("b.csv")));
  std::istringstream lines(slurp(path("a.csv")));
  std::string line;
  std::size_t n = 0;
  for (; std::getline(lines, line); ++n) {
    ASSERT_LT(n, a.flows.size());
    const FlowTruth& t = a.flows[n];
    EXPECT_EQ(line, fmt::format("{},{},{}", t.key, t.rttNs, t.expectedSamples));
  }
  EXPECT_EQ(n, a.flows.size());
}

// The family is drawn apart from everything else: at any IPv6 share, each frame is the
// one the all-IPv4 or the all-IPv6 capture has in its place, byte for byte, and the two
// differ in the network layer alone.
TEST_F(PcapgenTest, TheIPv6ShareChangesNothingButTheNetworkLayer) {
  GenOptions o{.flows = 8, .packets = 6000, .seed = 21, .rttMinUs = 100, .rttMaxUs = 5000, .bulkRatio = 0.4,
               .vlanRatio = 0.3, .delayedAck = 0.3, .loss = 0.03, .dupAck = 0.2, .flowPackets = 300,
               .keepSamples = true};
  std::vector<GenResult> results;
  std::vector<Capture> caps;
  for (const double share : {0.0, 1.0, 0.5}) {
    // The one option that changes between the three runs, so any other difference in the files
    // comes from the family.
    o.ipv6Ratio = share;
    const std::string file = path(fmt::format("share{}.pcap", share));
    results.push_back(GenerateCapture(o, file));
    ASSERT_FALSE(results.back().error) << results.back().error.Message();
    caps.push_back(readCapture(file));
    ASSERT_EQ(caps.back().records.size(), o.packets);
  }
  const Capture& v4 = caps[0];
  const Capture& v6 = caps[1];
  const Capture& mixed = caps[2];
  // A fixed IPv6 header is 40 bytes and the IPv4 one here is 20.
  constexpr uint32_t kIPv6Longer = 20;
  uint64_t mixedV6 = 0;
  for (std::size_t i = 0; i < o.packets; ++i) {
    SCOPED_TRACE(i);
    const Record& a = v4.records[i];
    const Record& b = v6.records[i];
    ASSERT_EQ(a.timeNs, b.timeNs);
    ASSERT_EQ(b.len, a.len + kIPv6Longer);
    const std::optional<Tcp> ta = parseTcp(a.bytes);
    const std::optional<Tcp> tb = parseTcp(b.bytes);
    ASSERT_TRUE(ta && tb);
    ASSERT_FALSE(ta->ipv6);
    ASSERT_TRUE(tb->ipv6);
    // The tuple holds references into the parsed frame, which is fine because ta and tb outlive
    // the comparison. The IP addresses are left out and compared on their own below.
    const auto tcpFields = [](const Tcp& t) {
      return std::tie(t.sport, t.dport, t.seq, t.ack, t.flags, t.payload, t.hasTs, t.tsval, t.tsecr, t.vlan);
    };
    ASSERT_EQ(tcpFields(*ta), tcpFields(*tb));
    ASSERT_EQ(std::tie(ta->src, ta->dst), std::tie(tb->src, tb->dst)) << "IPv4 addresses behind the prefixes";
    const Record& m = mixed.records[i];
    ASSERT_EQ(m.timeNs, a.timeNs);
    ASSERT_TRUE(m.bytes == a.bytes || m.bytes == b.bytes);
    // The two candidates differ in length, so a frame can match just one of them and the count is
    // exact. The bounds after the loop then require both families in the mixed capture.
    mixedV6 += m.bytes == b.bytes ? 1 : 0;
  }
  EXPECT_GT(mixedV6, 0u);
  EXPECT_LT(mixedV6, o.packets);

  ASSERT_EQ(results[0].flows.size(), results[1].flows.size());
  ASSERT_EQ(results[0].flows.size(), results[2].flows.size());
  for (std::size_t j = 0; j < results[0].flows.size(); ++j) {
    const FlowTruth& a = results[0].flows[j];
    const FlowTruth& b = results[1].flows[j];
    const FlowTruth& m = results[2].flows[j];
    SCOPED_TRACE(b.key);
    EXPECT_EQ(b.key.front(), '[');
    EXPECT_TRUE(m.key == a.key || m.key == b.key);
    // Neither the RTT nor the samples may depend on the family, so the IPv6 and mixed truths are
    // held to the IPv4 one, connection by connection.
    for (const FlowTruth* t : {&b, &m}) {
      EXPECT_EQ(t->rttNs, a.rttNs);
      EXPECT_EQ(t->expectedSamples, a.expectedSamples);
      EXPECT_EQ(t->samplesNs, a.samplesNs);
    }
  }
}

TEST_F(PcapgenTest, RejectsBadOptionsAndUnwritablePaths) {
  struct Bad {
    const char* name;
    GenOptions opts;
  };
  const std::vector<Bad> bad = {
      {"no flows", {.flows = 0}},
      {"zero snap length", {.snaplen = 0}},
      {"zero RTT", {.rttMinUs = 0, .rttMaxUs = 0}},
      {"RTT range reversed", {.rttMinUs = 20, .rttMaxUs = 10}},
      {"ratio above one", {.bulkRatio = 1.5}},
      {"IPv6 share below zero", {.ipv6Ratio = -0.1}},
      {"probability not a number", {.loss = std::nan("")}},
      {"zero MSS", {.mss = 0}},
      {"overlapping networks", {.localNet = *ParseIpv4Network("198.18.0.0/16")}},
      {"host bits in a network", {.remoteNet = Ipv4Network{0xc6120001, 15}}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_TRUE(Validate(b.opts));
    // The path can be written, so the error has to come from the options.
    EXPECT_TRUE(GenerateCapture(b.opts, path("bad.pcap")).error);
  }
  EXPECT_FALSE(Validate(GenOptions{}));
  EXPECT_TRUE(GenerateCapture(GenOptions{}, path("no/such/dir/x.pcap")).error);

  EXPECT_FALSE(ParseIpv4Network("10.0.0.0"));
  EXPECT_FALSE(ParseIpv4Network("10.0.0.1/8"));
  EXPECT_FALSE(ParseIpv4Network("10.0.0.0/33"));
  EXPECT_FALSE(ParseIpv4Network("10.0.0/8"));
  EXPECT_FALSE(ParseIpv4Network("256.0.0.0/8"));
  const std::optional<Ipv4Network> n = ParseIpv4Network("198.18.0.0/15");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->Contains(0xc613ffff));
  EXPECT_FALSE(n->Contains(0xc6140000));
}

// ---- RTT distributions -------------------------------------------------------------------

std::string remoteOf(const std::string& key) {
  const std::size_t dash = key.find('-');
  return key.substr(dash + 1, key.rfind(':') - dash - 1);
}

// Takes the vector by value because it sorts it; it must not be empty. The rank is ceil(q * n)
// counted from 1, so the median of five values is rank 3, at index 2. A rank of 0, for q = 0, is
// raised to 1.
double nearestRank(std::vector<int64_t> v, double q) {
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return static_cast<double>(v[std::max<std::size_t>(rank, 1) - 1]);
}

// 60 seconds, the upper bound of a drawn RTT; the parser tests turn down a median of 60000001 us,
// just above it.
constexpr int64_t kMaxRttNs = 60'000'000'000;

// The median is in microseconds while the samples are in nanoseconds; sigma is the standard
// deviation of ln(RTT).
RttDist lognormal(double medianUs, double sigma) {
  return {.shape = RttShape::Lognormal, .medianUs = medianUs, .sigma = sigma};
}

// share is the part of the draws that belongs to the second cluster, and both clusters have the
// same sigma.
RttDist bimodal(double firstUs, double secondUs, double share, double sigma) {
  return {.shape = RttShape::Bimodal, .medianUs = firstUs, .sigma = sigma, .secondUs = secondUs, .secondShare = share};
}

struct DistCase {
  const char* name;
  GenOptions opts;
};

std::vector<DistCase> distCases() {
  const Ipv4Network oneLocal = *ParseIpv4Network("10.1.2.3/32");
  const Ipv4Network someRemotes = *ParseIpv4Network("198.18.7.0/24");
  return {
      {"lognormal requests",
       {.flows = 6, .packets = 6000, .seed = 3, .rttDists = {lognormal(10'000, 0.5)}, .keepSamples = true}},
      {"bimodal bulk and requests",
       {.flows = 6, .packets = 8000, .seed = 4, .bulkRatio = 0.5, .rttDists = {bimodal(2'000, 40'000, 0.3, 0.05)},
        .keepSamples = true}},
      // Windows take longer than the RTTs differ, so replies would overtake earlier ones
      // unless the peer holds them.
      {"sub-millisecond bulk: replies held behind earlier ones",
       {.flows = 4, .packets = 8000, .seed = 5, .bulkRatio = 1, .rttDists = {lognormal(150, 1.0)},
        .keepSamples = true}},
      {"delayed ACKs, loss, repeated ACKs, VLANs",
       {.flows = 8, .packets = 20000, .seed = 6, .bulkRatio = 0.5, .vlanRatio = 0.5, .delayedAck = 0.5, .loss = 0.1,
        .dupAck = 0.3, .rttDists = {lognormal(400, 0.8), bimodal(100, 3'000, 0.5, 0.3)}, .keepSamples = true}},
      {"three peers, one fixed, short connections",
       {.flows = 6, .packets = 12000, .seed = 7, .rttMinUs = 700, .rttMaxUs = 900, .bulkRatio = 0.3,
        .delayedAck = 0.3, .dupAck = 0.2, .localNet = oneLocal, .remoteNet = someRemotes, .flowPackets = 80,
        .rttDists = {RttDist{}, lognormal(5'000, 0.5), bimodal(1'000, 9'000, 0.5, 0.1)}, .remoteHosts = 3,
        .keepSamples = true}},
  };
}

TEST_F(PcapgenTest, DrawnRttsAreExactlyWhatTheEchoRuleMeasuresAndAcknowledgementsStayInOrder) {
  for (const DistCase& c : distCases()) {
    SCOPED_TRACE(c.name);
    const GenOptions& o = c.opts;
    const GenResult r = GenerateCapture(o, path("d.pcap"));
    ASSERT_FALSE(r.error) << r.error.Message();
    const std::map<std::string, FlowObservation> seen = observe(readCapture(path("d.pcap")), o.localNet);
    ASSERT_EQ(seen.size(), r.flows.size());
    std::set<int64_t> distinct;
    std::map<std::string, uint64_t> perRemote;
    uint64_t total = 0;
    for (const FlowTruth& t : r.flows) {
      SCOPED_TRACE(t.key);
      ASSERT_TRUE(seen.contains(t.key));
      const FlowObservation& f = seen.at(t.key);
      // Compares values and order at once. t.rttNs cannot serve here as it does for fixed RTTs,
      // because each exchange has its own draw.
      EXPECT_EQ(f.samples, t.samplesNs);
      EXPECT_EQ(t.samplesNs.size(), t.expectedSamples);
      EXPECT_EQ(f.peerAcksBackwards, 0u);
      for (const int64_t v : t.samplesNs) {
        ASSERT_GE(v, kNsPerUs);
        ASSERT_LE(v, kMaxRttNs);
      }
      distinct.insert(t.samplesNs.begin(), t.samplesNs.end());
      total += t.expectedSamples;
      ++perRemote[remoteOf(t.key)];
    }
    EXPECT_GT(total, 1000u);
    // 5,000 samples, for instance, need more than 100 different values.
    EXPECT_GT(distinct.size(), total / 50) << "samples must spread, not repeat a few values";
    if (o.remoteHosts != 0) {
      // Connections go to the first hosts in turn; the last ones may be cut off unseen.
      ASSERT_EQ(perRemote.size(), o.remoteHosts);
      // Hosts are taken in turn, so with seven connections on three hosts the counts are 3, 2 and
      // 2: no two differ by more than one.
      const auto [least, most] = std::minmax_element(perRemote.begin(), perRemote.end(),
                                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      EXPECT_LE(most->second - least->second, 1u);
      EXPECT_TRUE(perRemote.contains("198.18.7.1") && perRemote.contains("198.18.7.3"));
      for (const FlowTruth& t : r.flows) {
        // The list's first distribution is RttDist{}, the fixed one, and it goes to the first
        // host, so these connections must repeat their single RTT.
        if (remoteOf(t.key) != "198.18.7.1") continue;  // the first host's distribution is fixed
        for (const int64_t v : t.samplesNs) ASSERT_EQ(v, t.rttNs) << t.key;
      }
    }
  }
}

// Requests alone: no reply ever waits for an earlier one, so each exchange's samples
// are its draw, and the samples have the distribution's shape.
TEST_F(PcapgenTest, DrawsHaveTheDistributionsShapeAndStayWithinBounds) {
  const GenOptions o{.flows = 16, .packets = 120'000, .seed = 11, .localNet = *ParseIpv4Network("10.1.2.3/32"),
                     .rttDists = {lognormal(10'000, 0.5), bimodal(2'000, 40'000, 0.3, 0.05)},
                     .remoteHosts = 2, .keepSamples = true};
  const GenResult r = GenerateCapture(o, path("shape.pcap"));
  ASSERT_FALSE(r.error) << r.error.Message();
  std::map<std::string, std::vector<int64_t>> byRemote;
  for (const FlowTruth& t : r.flows) {
    std::vector<int64_t>& v = byRemote[remoteOf(t.key)];
    v.insert(v.end(), t.samplesNs.begin(), t.samplesNs.end());
  }
  ASSERT_EQ(byRemote.size(), 2u);

  // Indexing a map adds an empty entry for an unknown key, so a wrong address would show as a
  // failed size check on the next line.
  const std::vector<int64_t>& logn = byRemote["198.18.0.1"];
  ASSERT_GT(logn.size(), 5000u);
  // The median of 10,000 us is 10e6 ns, and the measured one may be off by 3 percent, or 0.3 ms.
  EXPECT_NEAR(nearestRank(logn, 0.5), 10e6, 10e6 * 0.03);
  // Sums for the standard deviation of ln(RTT), as the root of the mean square less the squared
  // mean. Using nanoseconds instead of microseconds adds ln(1000) to each logarithm, which moves
  // the mean but not the deviation.
  double sum = 0, sumSq = 0;
  for (const int64_t v : logn) {
    const double l = std::log(static_cast<double>(v));
    sum += l;
    sumSq += l * l;
  }
  const auto n = static_cast<double>(logn.size());
  EXPECT_NEAR(std::sqrt(sumSq / n - (sum / n) * (sum / n)), 0.5, 0.05) << "sigma of ln(RTT)";

  const std::vector<int64_t>& bi = byRemote["198.18.0.2"];
  ASSERT_GT(bi.size(), 5000u);
  // e^0.3 is about 1.35, so the clusters span roughly 1.48 to 2.7 ms and 29.6 to 54 ms. They do
  // not overlap, and a sample belongs to one of them or fails the test.
  constexpr double kCluster = 1.35;  // e^(6 sigma): no draw of 0.05 strays this far
  uint64_t second = 0;
  for (const int64_t v : bi) {
    const auto d = static_cast<double>(v);
    const bool nearFirst = d > 2e6 / kCluster && d < 2e6 * kCluster;
    const bool nearSecond = d > 40e6 / kCluster && d < 40e6 * kCluster;
    ASSERT_TRUE(nearFirst || nearSecond) << v;
    second += nearSecond ? 1 : 0;
  }
  EXPECT_NEAR(static_cast<double>(second) / static_cast<double>(bi.size()), 0.3, 0.03);

  // Half the draws of these fall beyond the bounds; they are clamped, not dropped.
  struct Clamp {
    RttDist dist;
    uint64_t packets;
    int64_t bound;
  };
  // Each median sits on a bound, 1 us and 60 s, and the wide sigma throws about half of the draws
  // past it. More than a quarter of the samples must therefore be exactly the bound, and none may
  // lie outside the range.
  for (const Clamp& c : {Clamp{lognormal(1, 4), 4000, kNsPerUs}, Clamp{lognormal(60'000'000, 4), 300, kMaxRttNs}}) {
    SCOPED_TRACE(c.bound);
    const GenResult cr = GenerateCapture(
        GenOptions{.flows = 2, .packets = c.packets, .seed = 12, .rttDists = {c.dist}, .keepSamples = true},
        path("clamp.pcap"));
    ASSERT_FALSE(cr.error) << cr.error.Message();
    std::vector<int64_t> all;
    for (const FlowTruth& t : cr.flows) all.insert(all.end(), t.samplesNs.begin(), t.samplesNs.end());
    ASSERT_GT(all.size(), 10u);
    const auto atBound = static_cast<double>(std::count(all.begin(), all.end(), c.bound));
    EXPECT_GT(atBound / static_cast<double>(all.size()), 0.25);
    EXPECT_GE(*std::min_element(all.begin(), all.end()), kNsPerUs);
    EXPECT_LE(*std::max_element(all.begin(), all.end()), kMaxRttNs);
  }
}

// 64-bit FNV-1a, which takes the exclusive or before the multiplication; the product wraps at 2^64
// by design. The cast to uint8_t matters where char is signed, as a byte of 0x80 or more would
// otherwise set all the upper bits.
uint64_t fnv1a(const std::string& bytes) {
  uint64_t h = 0xcbf29ce484222325;
  for (const char b : bytes) h = (h ^ static_cast<uint8_t>(b)) * 0x100000001b3;
  return h;
}

// Benchmarks and tests compare against captures written before distributions existed:
// the fixed RTT must draw nothing more and write the same bytes. The checksum is that
// of the capture the generator wrote for these options before then.
TEST_F(PcapgenTest, FixedRttWritesTheSameCaptureAsBeforeDistributions) {
  GenOptions o{.flows = 6, .packets = 3000, .seed = 9, .rttMinUs = 200, .rttMaxUs = 3000, .bulkRatio = 0.5,
               .vlanRatio = 0.5, .delayedAck = 0.5, .loss = 0.05, .dupAck = 0.3,
               .localNet = *ParseIpv4Network("10.1.2.3/32"), .remoteNet = *ParseIpv4Network("198.18.0.0/29")};
  // Tied to each option above and to the order of the generator's random draws. An extra draw or a
  // changed option gives another value, even if the capture is still a good one.
  constexpr uint64_t kBefore = 0x368c9e3dd47cfb0b;
  ASSERT_FALSE(GenerateCapture(o, path("plain.pcap")).error);
  EXPECT_EQ(fnv1a(slurp(path("plain.pcap"))), kBefore);
  // RttDist{} is the fixed shape, so naming it for the peers must leave the generator's draws and
  // the bytes as they were, and so must keeping the samples.
  o.rttDists = {RttDist{}, RttDist{}};
  o.keepSamples = true;
  ASSERT_FALSE(GenerateCapture(o, path("listed.pcap")).error);
  EXPECT_EQ(fnv1a(slurp(path("listed.pcap"))), kBefore) << "fixed named in a list, samples kept";
}

TEST_F(PcapgenTest, RejectsBadDistributionsAndPeerCounts) {
  struct Parse {
    const char* text;
    std::optional<RttDist> want;  // none: rejected
  };
  // A bimodal text without a sigma gets 0.05. The bad ones include a wrong number of values, an
  // empty value, a unit, and numbers just outside the limits, such as half a microsecond.
  const std::vector<Parse> parses = {
      {"fixed", RttDist{}},
      {"lognormal:10000,0.5", lognormal(10'000, 0.5)},
      {"bimodal:2000,40000,0.3", bimodal(2'000, 40'000, 0.3, 0.05)},
      {"bimodal:2000,40000,0.3,0.2", bimodal(2'000, 40'000, 0.3, 0.2)},
      {"", std::nullopt},
      {"normal:10000,0.5", std::nullopt},
      {"fixed:100", std::nullopt},
      {"lognormal", std::nullopt},
      {"lognormal:10000", std::nullopt},
      {"lognormal:10000,0.5,1", std::nullopt},
      {"lognormal:10000,", std::nullopt},
      {"lognormal:10ms,0.5", std::nullopt},
      {"lognormal:0.5,0.5", std::nullopt},
      {"lognormal:60000001,0.5", std::nullopt},
      {"lognormal:10000,-0.1", std::nullopt},
      {"lognormal:10000,5", std::nullopt},
      {"lognormal:10000,nan", std::nullopt},
      {"bimodal:2000,40000", std::nullopt},
      {"bimodal:2000,40000,1.5", std::nullopt},
      {"bimodal:2000,0,0.5", std::nullopt},
      {"bimodal:2000,40000,0.3,0.1,7", std::nullopt},
  };
  for (const Parse& p : parses) {
    SCOPED_TRACE(p.text);
    const Result<RttDist> d = ParseRttDist(p.text);
    ASSERT_EQ(d.Ok(), p.want.has_value()) << d.Err().Message();
    if (!p.want) {
      EXPECT_FALSE(d.Err().Message().empty());
      continue;
    }
    EXPECT_EQ(d.Value().shape, p.want->shape);
    EXPECT_EQ(d.Value().medianUs, p.want->medianUs);
    EXPECT_EQ(d.Value().sigma, p.want->sigma);
    EXPECT_EQ(d.Value().secondUs, p.want->secondUs);
    EXPECT_EQ(d.Value().secondShare, p.want->secondShare);
  }

  // The second entry puts the bad distribution after a good one, so checking the first alone would
  // not be enough.
  const std::vector<DistCase> bad = {
      {"sigma not a number", {.rttDists = {lognormal(10'000, std::nan(""))}}},
      {"zero median, after a good one", {.rttDists = {lognormal(10'000, 0.5), lognormal(0, 0.5)}}},
      {"share above one", {.rttDists = {bimodal(1'000, 2'000, 1.1, 0.1)}}},
      {"more remote hosts than the network has", {.remoteNet = *ParseIpv4Network("198.18.0.0/30"), .remoteHosts = 3}},
  };
  for (const DistCase& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_TRUE(Validate(b.opts));
  }
  // A /30 has four addresses, two of them usable, so two hosts fit and the three above do not. A
  // /31 has no network or broadcast address to set aside, so both of its addresses count.
  EXPECT_FALSE(Validate(GenOptions{.remoteNet = *ParseIpv4Network("198.18.0.0/30"), .remoteHosts = 2}));
  EXPECT_FALSE(Validate(GenOptions{.remoteNet = *ParseIpv4Network("198.18.0.0/31"), .remoteHosts = 2}));

  // Samples that were not kept cannot be written as if there were none.
  const GenResult r = GenerateCapture(GenOptions{.flows = 2, .packets = 200}, path("nokeep.pcap"));
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(WriteSamplesCsv(r.flows, path("nokeep.csv")));
}

// ---- The command line ------------------------------------------------------------------

struct CliRun {
  // Stays -1 for a program that did not exit by itself, for example one ended by a signal.
  int status = -1;
  std::string err;
};

class PcapgenCliTest : public PcapgenTest {
 protected:
  // The text goes through the shell, so quotes in args work: '' passes an empty argument. Standard
  // output is dropped, and the standard error file is overwritten by each run, so err belongs to
  // this call.
  CliRun run(const std::string& args) const {
    const std::string cmd = fmt::format("{} {} >/dev/null 2>{}", FATHOM_PCAPGEN, args, path("stderr"));
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(path("stderr"))};
  }
};

TEST_F(PcapgenCliTest, WritesTheSamplesOfPeersWithTheirOwnDistributions) {
  const CliRun ok = run(fmt::format(
      "--out {} --samples-csv {} --flows 6 --packets 4000 --seed 5 --local-net 10.1.2.3/32 "
      "--remote-net 198.18.0.0/24 --remote-hosts 3 --rtt-dist lognormal:10000,0.5 --rtt-dist bimodal:2000,40000,0.3 "
      "--rtt-dist fixed --rtt-us 700 --bulk-ratio 0.3",
      path("cli.pcap"), path("cli.csv")));
  ASSERT_EQ(ok.status, 0) << ok.err;
  // The same settings given to the library: --rtt-us 700 sets both ends of the range, and the
  // distributions stand in the order of the --rtt-dist options, since the order decides which host
  // gets which.
  const GenResult lib = GenerateCapture(
      GenOptions{.flows = 6, .packets = 4000, .seed = 5, .rttMinUs = 700, .rttMaxUs = 700, .bulkRatio = 0.3,
                 .localNet = *ParseIpv4Network("10.1.2.3/32"), .remoteNet = *ParseIpv4Network("198.18.0.0/24"),
                 .rttDists = {lognormal(10'000, 0.5), bimodal(2'000, 40'000, 0.3, 0.05), RttDist{}},
                 .remoteHosts = 3, .keepSamples = true},
      path("lib.pcap"));
  ASSERT_FALSE(lib.error);
  EXPECT_EQ(slurp(path("cli.pcap")), slurp(path("lib.pcap")));
  ASSERT_FALSE(WriteSamplesCsv(lib.flows, path("lib.csv")));
  const std::string csv = slurp(path("cli.csv"));
  EXPECT_EQ(csv, slurp(path("lib.csv")));
  std::istringstream lines(csv);
  std::string line;
  std::size_t n = 0;
  // Expects one line per sample, connection by connection and in the order of samplesNs. The
  // reader runs in step with the truth, so a missing line fails at once and a spare one is caught
  // after the loop.
  for (const FlowTruth& t : lib.flows) {
    for (const int64_t v : t.samplesNs) {
      ASSERT_TRUE(std::getline(lines, line));
      EXPECT_EQ(line, fmt::format("{},{}", t.key, v));
      ++n;
    }
  }
  EXPECT_GT(n, 100u);
  EXPECT_FALSE(std::getline(lines, line)) << "nothing after the last sample";
}

// The key of an IPv6 connection holds RFC 5952 text of the mapped addresses:
// fd00:0:0:a:0:0:a00:1 has two runs of two zero groups, and the first is shortened.
TEST_F(PcapgenCliTest, CarriesConnectionsOverIPv6BetweenMappedAddresses) {
  const CliRun ok = run(fmt::format(
      "--out {} --truth {} --flows 3 --packets 600 --seed 2 --local-net 10.0.0.1/32 --remote-net 198.18.0.4/30 "
      "--remote-hosts 1 --ipv6 1",
      path("cli6.pcap"), path("cli6.csv")));
  ASSERT_EQ(ok.status, 0) << ok.err;
  const GenOptions o{.flows = 3, .packets = 600, .seed = 2, .ipv6Ratio = 1,
                     .localNet = *ParseIpv4Network("10.0.0.1/32"), .remoteNet = *ParseIpv4Network("198.18.0.4/30"),
                     .remoteHosts = 1};
  const GenResult lib = GenerateCapture(o, path("lib6.pcap"));
  ASSERT_FALSE(lib.error);
  EXPECT_EQ(slurp(path("cli6.pcap")), slurp(path("lib6.pcap")));
  std::istringstream lines(slurp(path("cli6.csv")));
  std::string line;
  std::size_t n = 0;
  for (; std::getline(lines, line); ++n) {
    SCOPED_TRACE(line);
    constexpr std::string_view kLocal = "[fd00::a:0:0:a00:1]:";
    constexpr std::string_view kPeer = "-[fd00::c6:0:0:c612:5]:";
    ASSERT_TRUE(line.starts_with(kLocal));
    const std::size_t peer = line.find(kPeer);
    ASSERT_NE(peer, std::string::npos);
    // stoi stops at the first character that is not a digit, here the dash before the peer. The
    // range checked is Linux's default one for ephemeral ports.
    const int localPort = std::stoi(line.substr(kLocal.size()));
    EXPECT_GE(localPort, 32768);
    EXPECT_LE(localPort, 60999);
    // The peer's port runs from the end of its prefix to the comma before the RTT.
    const std::string service = line.substr(peer + kPeer.size(), line.find(',') - peer - kPeer.size());
    EXPECT_TRUE(service == "443" || service == "80" || service == "8080");
  }
  EXPECT_EQ(n, lib.flows.size());
  EXPECT_GE(n, 3u);

  const std::string v4 = fmt::format("--out {} --flows 3 --packets 600 --seed 2", path("v4.pcap"));
  ASSERT_EQ(run(v4).status, 0);
  const std::string plain = slurp(path("v4.pcap"));
  // Both spellings of the option, with its value after a space and after an equals sign, must act
  // as if it had not been given. Each run overwrites v4.pcap, which is why the first result was
  // read into memory.
  for (const char* zero : {" --ipv6 0", " --ipv6-ratio=0"}) {
    ASSERT_EQ(run(v4 + zero).status, 0);
    EXPECT_EQ(slurp(path("v4.pcap")), plain) << zero;
  }
}

TEST_F(PcapgenCliTest, RejectsBadValues) {
  constexpr int kUsage = 2;
  // Valid on its own and ending in a space, so the arguments appended to it are what must make the
  // run fail.
  const std::string base = fmt::format("--out {} --flows 2 --packets 100 ", path("x.pcap"));
  struct Bad {
    std::string args;
    std::string says;
  };
  // says is a piece of the error text that shows the right check fired, not just some check. A /29
  // has eight addresses and six usable hosts, so seven is one too many.
  const std::vector<Bad> bad = {
      {"--rtt-dist gamma:1,2", "unknown RTT distribution"},
      {"--rtt-dist lognormal:10000", "lognormal:MEDIAN_US,SIGMA"},
      {"--rtt-dist bimodal:2000,40000,2", "share"},
      {"--rtt-dist lognormal:10000,9", "sigma"},
      {"--remote-hosts 7 --remote-net 198.18.0.0/29", "remote hosts"},
      {"--remote-hosts many", "--remote-hosts"},
      {"--samples-csv ''", "--samples-csv"},
      {"--ipv6 1.5", "IPv6 share"},
      {"--ipv6-ratio half", "--ipv6-ratio"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.args);
    const CliRun r = run(base + b.args);
    EXPECT_EQ(r.status, kUsage);
    EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace fathom::pcapgen
