/*
 * Builds synthetic packets layer by layer and checks what FathomDecoder makes of them: the ordered
 * list of layer kinds, the header records, the error text, and the timestamps GetTimestamps takes
 * from the TCP options. Small helpers assemble the usual Ethernet, IPv4 and TCP frame, cut it
 * short or stack VLAN tags on it, and a table pairs frames with expected kinds and errors. A
 * decoder is reused across frames in several tests, so its records describe only the latest Decode
 * and have to be checked before the next one. A seeded random test holds DecodeTCP to the same
 * answers as Decode followed by Summarize.
 */
#include "flows/decoder.hpp"

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framegen/frame_builder.hpp"

namespace fathom::flows {


// Readable kind names in failure output.
void PrintTo(LayerType t, std::ostream* os) { *os << LayerTypeName(t); }

namespace {

namespace fg = fathom::framegen;
using enum LayerType;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// libpcap link types, as the sniffer passes them.
constexpr int kNull = 0;
constexpr int kEthernet = 1;
// Raw link types have no link header, so the IP version in the first byte chooses between IPv4 and
// IPv6. The table expects version 5 to be refused and an empty frame to have an error of its own.
constexpr int kRaw = 12;
constexpr int kLinkTypeRaw = 101;
// Differs from kNull in byte order: the table accepts a kNull family in either order, but a kLoop
// family only in network order. Family 2 written little-endian then reads as 0x02000000, the
// 33554432 in the expected error.
constexpr int kLoop = 108;
constexpr int kSLL = 113;
// For this type and kIPv6Only the link type itself fixes the IP version, and the frame starts
// directly with the IP header.
constexpr int kIPv4Only = 228;
constexpr int kIPv6Only = 229;
constexpr int kSLL2 = 276;
// Stands for a number the decoder has no case for; the table expects such frames to be read as
// Ethernet.
constexpr int kUnknownLink = 9999;

// Returned by value and not yet built, so each caller can go on adding layers to its own copy.
fg::FrameBuilder ethIPv4() { return std::move(fg::FrameBuilder().Add(fg::Ethernet{}).Add(fg::IPv4{})); }

// With the defaults the frame is 54 bytes: 14 of Ethernet, 20 of IPv4 and 20 of TCP. An empty
// payload adds no bytes, and the decoder then lists no Payload kind.
fg::Frame ethIPv4TCP(fg::TCP tcp = {}, std::string_view payload = {}) {
  return ethIPv4().Add(tcp).Payload(payload).Build();
}

// Here n is the length to keep, not the number of bytes to drop. The headers still claim their
// full lengths, as in a capture with a short snap length. An n above the frame's size would
// lengthen it instead, so callers stay below it.
fg::Frame truncated(fg::Frame f, std::size_t n) {
  f.resize(n);
  return f;
}

// Gives n + 3 layers, counting Ethernet, IPv4 and TCP. That is how the table reaches the limit: 13
// tags make 16 layers, which fit, and 14 make 17, which do not.
fg::Frame stackedTags(int n) {
  fg::FrameBuilder b;
  b.Add(fg::Ethernet{});
  for (int i = 0; i < n; ++i) b.Add(fg::Dot1Q{});
  return b.Add(fg::IPv4{}).Add(fg::TCP{}).Build();
}

// Ethernet, n tags, then the given kinds.
std::vector<LayerType> tagged(int n, std::vector<LayerType> after = {}) {
  std::vector<LayerType> kinds = {Ethernet};
  kinds.insert(kinds.end(), n, Dot1Q);
  kinds.insert(kinds.end(), after.begin(), after.end());
  return kinds;
}

// One row of the table. For a failing frame, kinds still holds the layers read before the failure,
// and the layer that failed is left out.
struct DecodeCase {
  std::string name;
  int linkType;
  fg::Frame frame;
  std::vector<LayerType> kinds;
  std::string error;  // empty: success
};

// The frames outlive the builders because every row owns its bytes. An unsupported next layer is
// an error that names it, after the layers before it are listed. Fragments differ by family: an
// IPv4 one stops after IPv4, while an IPv6 one also lists its fragment header, and an IPv6
// fragment header with offset 0 and no more fragments lets TCP be read as usual.
std::vector<DecodeCase> decodeCases() {
  // Two NOPs and a 10-byte timestamp option make 12 option bytes, so the TCP header is 32 bytes
  // long and the option area needs no padding.
  const fg::TCP withTS{.ack = true, .options = fg::NopNopTimestamp(1, 2)};
  // Each cut length falls inside the header under test. Cutting the plain 54-byte frame to 30
  // leaves 16 of the 20 IPv4 bytes, and cutting it to 50 leaves 16 of the 20 TCP bytes. For IPv6,
  // 50 leaves 36 of the 40 header bytes. The snap length of 96 lands in the payload instead, and
  // that is not an error.
  return {
      {"eth ipv4 tcp, no payload", kEthernet, ethIPv4TCP(withTS), {Ethernet, IPv4, TCP}, ""},
      {"vlan, payload on port 80", kEthernet,
       fg::FrameBuilder().Add(fg::Ethernet{}).Add(fg::Dot1Q{.vlan = 42}).Add(fg::IPv4{})
           .Add(fg::TCP{.dstPort = 80}).Payload("GET / HTTP/1.1\r\n").Build(),
       {Ethernet, Dot1Q, IPv4, TCP, Payload}, ""},
      {"qinq", kEthernet,
       fg::FrameBuilder().Add(fg::Ethernet{}).Add(fg::Dot1Q{.tpid = fg::kTPIDQinQ}).Add(fg::Dot1Q{})
           .Add(fg::IPv4{}).Add(fg::TCP{}).Build(),
       {Ethernet, Dot1Q, Dot1Q, IPv4, TCP}, ""},
      // The payload is never decoded by port: HTTPS flows must be measured.
      {"payload on 443 is plain payload", kEthernet, ethIPv4TCP({.srcPort = 443}, "\x17\x03\x03"),
       {Ethernet, IPv4, TCP, Payload}, ""},
      {"payload on 53 is plain payload", kEthernet, ethIPv4TCP({.dstPort = 53}, "dns"),
       {Ethernet, IPv4, TCP, Payload}, ""},
      {"udp", kEthernet, ethIPv4().Add(fg::UDP{}).Payload("q").Build(), {Ethernet, IPv4},
       "No decoder for layer type UDP"},
      {"arp", kEthernet, fg::FrameBuilder().Add(fg::Ethernet{}).Add(fg::ARP{}).Build(), {Ethernet},
       "No decoder for layer type ARP"},
      {"802.3 length is llc", kEthernet,
       fg::FrameBuilder().Add(fg::Ethernet{.type = 0x05dc}).Payload("llc").Build(), {Ethernet},
       "No decoder for layer type LLC"},
      {"unknown ethertype", kEthernet,
       fg::FrameBuilder().Add(fg::Ethernet{.type = 0x88cc}).Payload("lldp").Build(), {Ethernet},
       "No decoder for layer type Unknown (EtherType 0x88cc)"},
      {"unknown ip protocol", kEthernet,
       fg::FrameBuilder().Add(fg::Ethernet{}).Add(fg::IPv4{.protocol = 253}).Payload("x").Build(),
       {Ethernet, IPv4}, "No decoder for layer type Unknown (IP protocol 253)"},
      {"ipv4 first fragment", kEthernet,
       fg::FrameBuilder().Add(fg::Ethernet{}).Add(fg::IPv4{.flags = fg::kIPv4FlagMoreFragments})
           .Add(fg::TCP{}).Build(),
       {Ethernet, IPv4}, "No decoder for layer type Fragment"},
      {"ipv4 later fragment", kEthernet,
       fg::FrameBuilder().Add(fg::Ethernet{}).Add(fg::IPv4{.flags = 0, .fragOffset = 185})
           .Add(fg::TCP{}).Build(),
       {Ethernet, IPv4}, "No decoder for layer type Fragment"},
      {"ip in ip", kEthernet, ethIPv4().Add(fg::IPv4{}).Add(fg::TCP{}).Build(),
       {Ethernet, IPv4, IPv4, TCP}, ""},
      {"ipv6 tcp, no payload", kEthernet,
       fg::FrameBuilder().Add(fg::Ethernet{}).Add(fg::IPv6{}).Add(withTS).Build(),
       {Ethernet, IPv6, TCP}, ""},
      {"ipv6 hop-by-hop and destination options", kEthernet,
       fg::FrameBuilder().Add(fg::Ethernet{})
           .Add(fg::IPv6{.extensions = {{.type = fg::kIPv6HopByHop, .body = {1, 4, 0, 0, 0, 0}},
                                        {.type = fg::kIPv6Destination, .body = std::vector<uint8_t>(14)}}})
           .Add(fg::TCP{}).Payload("data").Build(),
       {Ethernet, IPv6, IPv6HopByHop, IPv6Destination, TCP, Payload}, ""},
      {"ipv6 atomic fragment", kEthernet,
       fg::FrameBuilder().Add(fg::Ethernet{})
           .Add(fg::IPv6{.extensions = {fg::IPv6FragmentExtension(0, false, 7)}}).Add(fg::TCP{}).Build(),
       {Ethernet, IPv6, IPv6Fragment, TCP}, ""},
      {"ipv6 real fragment", kEthernet,
       fg::FrameBuilder().Add(fg::Ethernet{})
           .Add(fg::IPv6{.extensions = {fg::IPv6FragmentExtension(0, true, 7)}}).Add(fg::TCP{}).Build(),
       {Ethernet, IPv6, IPv6Fragment}, "No decoder for layer type Fragment"},
      {"ipv6 udp", kEthernet, fg::FrameBuilder().Add(fg::Ethernet{}).Add(fg::IPv6{}).Add(fg::UDP{}).Build(),
       {Ethernet, IPv6}, "No decoder for layer type UDP"},

      // Truncated or lying headers, one per layer.
      {"ethernet 10 bytes", kEthernet, truncated(ethIPv4TCP(), 10), {}, "Ethernet frame too short"},
      {"dot1q tag cut", kEthernet,
       truncated(fg::FrameBuilder().Add(fg::Ethernet{}).Add(fg::Dot1Q{}).Add(fg::IPv4{}).Build(), 16),
       {Ethernet}, "Dot1Q tag too short"},
      {"ipv4 header cut", kEthernet, truncated(ethIPv4TCP(), 30), {Ethernet}, "IPv4 header too short"},
      {"ipv4 ihl 4", kEthernet,
       fg::FrameBuilder().Add(fg::Ethernet{}).Add(fg::IPv4{.ihl = 4}).Add(fg::TCP{}).Build(), {Ethernet},
       "Invalid IPv4 header length"},
      {"ipv4 ihl beyond frame", kEthernet,
       fg::FrameBuilder().Add(fg::Ethernet{}).Add(fg::IPv4{.ihl = 15}).Add(fg::TCP{}).Build(), {Ethernet},
       "IPv4 header length beyond frame"},
      {"ipv4 total length below header", kEthernet,
       fg::FrameBuilder().Add(fg::Ethernet{}).Add(fg::IPv4{.totalLength = 19}).Add(fg::TCP{}).Build(),
       {Ethernet}, "Invalid IPv4 total length"},
      {"ipv4 wrong version", kEthernet,
       fg::FrameBuilder().Add(fg::Ethernet{}).Add(fg::IPv4{.version = 6}).Add(fg::TCP{}).Build(), {Ethernet},
       "Invalid IPv4 version"},
      {"ipv6 header cut", kEthernet,
       truncated(fg::FrameBuilder().Add(fg::Ethernet{}).Add(fg::IPv6{}).Add(fg::TCP{}).Build(), 50),
       {Ethernet}, "IPv6 header too short"},
      {"ipv6 extension length beyond frame", kEthernet,
       fg::FrameBuilder().Add(fg::Ethernet{})
           .Add(fg::IPv6{.extensions = {{.type = fg::kIPv6Destination, .length = 9}}}).Add(fg::TCP{}).Build(),
       {Ethernet, IPv6}, "IPv6 extension header beyond frame"},
      {"tcp header cut", kEthernet, truncated(ethIPv4TCP(), 50), {Ethernet, IPv4}, "TCP header too short"},
      {"tcp data offset 4", kEthernet, ethIPv4TCP({.dataOffset = 4}), {Ethernet, IPv4},
       "Invalid TCP data offset"},
      {"tcp data offset beyond frame", kEthernet, ethIPv4TCP({.dataOffset = 15}, "short"), {Ethernet, IPv4},
       "TCP data offset beyond frame"},
      {"tcp option longer than options", kEthernet, ethIPv4TCP({.options = {1, 1, 8, 12, 0, 0, 0, 1}}),
       {Ethernet, IPv4}, "Invalid TCP option length"},
      // The bytes after the short length would otherwise parse as NOPs.
      {"tcp option length 1", kEthernet, ethIPv4TCP({.options = {2, 1, 1, 1}}), {Ethernet, IPv4},
       "Invalid TCP option length"},
      {"tcp option length 0", kEthernet, ethIPv4TCP({.options = {1, 3, 0, 1}}), {Ethernet, IPv4},
       "Invalid TCP option length"},
      {"tcp option without length byte", kEthernet, ethIPv4TCP({.options = {1, 1, 1, 8}}), {Ethernet, IPv4},
       "Invalid TCP option length"},
      // Bytes after end-of-list are padding and not validated.
      {"garbage after end of options", kEthernet, ethIPv4TCP({.options = {1, 0, 8, 99}}),
       {Ethernet, IPv4, TCP}, ""},

      // Capture artefacts.
      {"96-byte snap length", kEthernet, truncated(ethIPv4TCP(withTS, std::string(200, 'x')), 96),
       {Ethernet, IPv4, TCP, Payload}, ""},
      {"ethernet padding is not payload", kEthernet,
       fg::FrameBuilder().Add(fg::Ethernet{.minFrameLength = 60}).Add(fg::IPv4{}).Add(fg::TCP{}).Build(),
       {Ethernet, IPv4, TCP}, ""},
      {"ipv4 total length 0 (offload)", kEthernet,
       fg::FrameBuilder().Add(fg::Ethernet{}).Add(fg::IPv4{.totalLength = 0}).Add(fg::TCP{}).Payload("seg")
           .Build(),
       {Ethernet, IPv4, TCP, Payload}, ""},
      {"sixteen layers fit", kEthernet, stackedTags(13), tagged(13, {IPv4, TCP}), ""},
      {"seventeen layers do not", kEthernet, stackedTags(14), tagged(14, {IPv4}), "Too many layers in frame"},

      // Link types.
      {"linux cooked v1", kSLL,
       fg::FrameBuilder().Add(fg::LinuxSLL{}).Add(fg::IPv4{}).Add(fg::TCP{}).Payload("p").Build(),
       {LinuxSLL, IPv4, TCP, Payload}, ""},
      {"linux cooked v2", kSLL2, fg::FrameBuilder().Add(fg::LinuxSLL2{}).Add(fg::IPv6{}).Add(fg::TCP{}).Build(),
       {LinuxSLL2, IPv6, TCP}, ""},
      {"linux cooked v1 arp", kSLL, fg::FrameBuilder().Add(fg::LinuxSLL{}).Add(fg::ARP{}).Build(), {LinuxSLL},
       "No decoder for layer type ARP"},
      {"raw ipv4", kRaw, fg::FrameBuilder().Add(fg::IPv4{}).Add(fg::TCP{}).Build(), {IPv4, TCP}, ""},
      {"raw ipv6", kLinkTypeRaw, fg::FrameBuilder().Add(fg::IPv6{}).Add(fg::TCP{}).Build(), {IPv6, TCP}, ""},
      {"dlt ipv4", kIPv4Only, fg::FrameBuilder().Add(fg::IPv4{}).Add(fg::TCP{}).Build(), {IPv4, TCP}, ""},
      {"dlt ipv6", kIPv6Only, fg::FrameBuilder().Add(fg::IPv6{}).Add(fg::TCP{}).Build(), {IPv6, TCP}, ""},
      {"raw, bad version", kRaw, fg::FrameBuilder().Add(fg::IPv4{.version = 5}).Build(), {},
       "Invalid IP version in raw frame"},
      {"raw, empty", kRaw, {}, {}, "Raw IP frame empty"},
      {"null, little-endian host", kNull,
       fg::FrameBuilder().Add(fg::Loopback{.littleEndian = true}).Add(fg::IPv4{}).Add(fg::TCP{}).Build(),
       {Loopback, IPv4, TCP}, ""},
      {"null, big-endian host", kNull,
       fg::FrameBuilder().Add(fg::Loopback{}).Add(fg::IPv6{}).Add(fg::TCP{}).Build(), {Loopback, IPv6, TCP}, ""},
      {"null, bsd ipv6 family", kNull,
       fg::FrameBuilder().Add(fg::Loopback{.family = 30, .littleEndian = true}).Add(fg::IPv6{}).Add(fg::TCP{})
           .Build(),
       {Loopback, IPv6, TCP}, ""},
      {"loop", kLoop, fg::FrameBuilder().Add(fg::Loopback{}).Add(fg::IPv4{}).Add(fg::TCP{}).Build(),
       {Loopback, IPv4, TCP}, ""},
      // DLT_LOOP is network order by definition; a little-endian family is not accepted.
      {"loop, little-endian family", kLoop,
       fg::FrameBuilder().Add(fg::Loopback{.littleEndian = true}).Add(fg::IPv4{}).Add(fg::TCP{}).Build(),
       {Loopback}, "No decoder for layer type Unknown (address family 33554432)"},
      {"unknown link type is ethernet", kUnknownLink, ethIPv4TCP(), {Ethernet, IPv4, TCP}, ""},
  };
}

TEST(DecoderTest, DecodesFramesToLayerKinds) {
  // One decoder for every case: each frame must fully replace what the last one left.
  FathomDecoder d = NewFathomDecoder();
  // A range-for over the returned temporary is fine: the vector lives until the loop ends, and so
  // do the frames the decoder is given.
  for (const DecodeCase& c : decodeCases()) {
    SCOPED_TRACE(c.name);
    // Set before every Decode, since the link type decides how the first bytes are read and the
    // previous row may have used another.
    d.SetLinkType(c.linkType);
    const Error err = d.Decode(c.frame);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(err.Ok(), c.error.empty());
    // Checked for failing rows too, so the list must stop exactly at the layer that failed and
    // hold nothing from the row before.
    EXPECT_THAT(d.Decoded(), ElementsAreArray(c.kinds));
  }
}

TEST(DecoderTest, DecodesIPv4AndTCPFields) {
  // Nearly every field has a value of its own, so a swapped pair or a wrong byte order shows up.
  // The EtherType, the lengths and the protocol number are left to the builder, so the checks on
  // them cover the builder as well.
  const fg::Frame frame =
      fg::FrameBuilder()
          .Add(fg::Ethernet{.dst = {1, 2, 3, 4, 5, 6}, .src = {7, 8, 9, 10, 11, 12}})
          .Add(fg::IPv4{.src = {192, 168, 1, 10}, .dst = {172, 16, 0, 99}, .id = 0xbeef, .ttl = 57,
                        .options = {1, 1, 1, 0}})
          .Add(fg::TCP{.srcPort = 51234, .dstPort = 8443, .seq = 0xdeadbeef, .ackNumber = 0x01020304,
                       .syn = true, .ack = true, .ece = true, .ns = true, .window = 501, .urgent = 7,
                       .options = fg::NopNopTimestamp(100, 200)})
          .Payload("abc")
          .Build();
  // No link type is set here or in the later tests: a new decoder reads frames as Ethernet.
  FathomDecoder d = NewFathomDecoder();
  ASSERT_TRUE(d.Decode(frame).Ok());

  EXPECT_THAT(d.eth.DstMAC, ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_THAT(d.eth.SrcMAC, ElementsAre(7, 8, 9, 10, 11, 12));
  EXPECT_EQ(d.eth.EthernetType, 0x0800);

  EXPECT_EQ(d.ip4.Version, 4);
  // Counted in 32-bit words: 20 fixed bytes and 4 of options make 24, which is 6 words.
  EXPECT_EQ(d.ip4.IHL, 6);
  // The IPv4 total length covers its own header (24), the TCP header with options (32) and the
  // payload (3), 59 in all.
  EXPECT_EQ(d.ip4.Length, 24 + 32 + 3);
  EXPECT_EQ(d.ip4.Id, 0xbeef);
  // The frame sets no flags, so this is the builder's default.
  EXPECT_EQ(d.ip4.Flags, kIPv4FlagDontFragment);
  EXPECT_EQ(d.ip4.FragOffset, 0);
  EXPECT_EQ(d.ip4.TTL, 57);
  EXPECT_EQ(d.ip4.Protocol, 6);
  EXPECT_THAT(d.ip4.SrcIP, ElementsAre(192, 168, 1, 10));
  EXPECT_THAT(d.ip4.DstIP, ElementsAre(172, 16, 0, 99));
  EXPECT_THAT(d.ip4.Options, ElementsAre(1, 1, 1, 0));

  EXPECT_EQ(d.tcp.SrcPort, 51234);
  EXPECT_EQ(d.tcp.DstPort, 8443);
  EXPECT_EQ(d.tcp.Seq, 0xdeadbeefu);
  EXPECT_EQ(d.tcp.Ack, 0x01020304u);
  // Also in 32-bit words: 20 bytes and 12 of options make 32, which is 8 words.
  EXPECT_EQ(d.tcp.DataOffset, 8);
  EXPECT_TRUE(d.tcp.SYN && d.tcp.ACK && d.tcp.ECE && d.tcp.NS);
  EXPECT_FALSE(d.tcp.FIN || d.tcp.RST || d.tcp.PSH || d.tcp.URG || d.tcp.CWR);
  EXPECT_EQ(d.tcp.Window, 501);
  EXPECT_EQ(d.tcp.Urgent, 7);
  EXPECT_EQ(d.tcp.OptionBytes.size(), 12u);
  EXPECT_THAT(d.payload.Data, ElementsAre('a', 'b', 'c'));

  std::vector<std::pair<int, int>> kindAndLength;
  // The walk yields the NOPs as entries too, in wire order, so a caller looking for one kind has
  // to skip the others.
  for (const TCPOption o : d.tcp.Options()) {
    kindAndLength.emplace_back(o.Kind, o.Length);
    // Length counts the kind and length bytes, so a timestamp of length 10 has 8 data bytes. A NOP
    // is a single byte with no length field and is reported as length 1 with no data; subtracting
    // 2 there would wrap around.
    EXPECT_EQ(o.Data.size(), o.Length > 1 ? o.Length - 2u : 0u);
  }
  EXPECT_THAT(kindAndLength, ElementsAre(std::pair(1, 1), std::pair(1, 1), std::pair(8, 10)));
}

TEST(DecoderTest, DecodesVLANAndIPv6Fields) {
  const fg::IPv6Address src{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  // The values cross byte boundaries on purpose. Priority 5, the drop bit and VLAN 0xabc share one
  // 16-bit word, 0xbabc; version 6, traffic class 0x2e and flow label 0x12345 share one 32-bit
  // word, 0x62e12345. A wrong shift or mask changes at least one of them.
  const fg::Frame frame = fg::FrameBuilder()
                              .Add(fg::Ethernet{})
                              .Add(fg::Dot1Q{.priority = 5, .dropEligible = true, .vlan = 0xabc})
                              .Add(fg::IPv6{.src = src, .trafficClass = 0x2e, .flowLabel = 0x12345, .hopLimit = 3})
                              .Add(fg::TCP{.srcPort = 1, .dstPort = 2})
                              .Build();
  FathomDecoder d = NewFathomDecoder();
  ASSERT_TRUE(d.Decode(frame).Ok());
  EXPECT_EQ(d.dot1q.Priority, 5);
  EXPECT_TRUE(d.dot1q.DropEligible);
  EXPECT_EQ(d.dot1q.VLANIdentifier, 0xabc);
  // The type inside the tag describes what follows the tag, here IPv6.
  EXPECT_EQ(d.dot1q.Type, 0x86dd);
  EXPECT_EQ(d.ip6.SrcIP, src);
  EXPECT_EQ(d.ip6.TrafficClass, 0x2e);
  EXPECT_EQ(d.ip6.FlowLabel, 0x12345u);
  EXPECT_EQ(d.ip6.HopLimit, 3);
  EXPECT_EQ(d.ip6.NextHeader, 6);
  // Unlike the IPv4 total length, this leaves out the 40-byte IPv6 header and counts only the 20
  // bytes of TCP.
  EXPECT_EQ(d.ip6.PayloadLength, 20);
  EXPECT_EQ(d.tcp.DstPort, 2);
}

// The payload is bounded both by the IP length (padding excluded) and by what the
// snap length captured.
TEST(DecoderTest, BoundsPayloadByIPLengthAndCapture) {
  FathomDecoder d = NewFathomDecoder();

  // Headers and payload come to 14 + 20 + 20 + 2 = 56 bytes, so the last 4 of the 60 are padding.
  // Only the IP total length of 42 tells them from payload.
  const fg::Frame padded =
      fg::FrameBuilder().Add(fg::Ethernet{.minFrameLength = 60}).Add(fg::IPv4{}).Add(fg::TCP{}).Payload("hi").Build();
  ASSERT_EQ(padded.size(), 60u);
  ASSERT_TRUE(d.Decode(padded).Ok());
  EXPECT_THAT(d.payload.Data, ElementsAre('h', 'i'));

  // The same for IPv6, where the bound comes from the payload length: 14 + 40 + 20 + 2 = 76 bytes
  // are real and the other 44 are padding.
  const fg::Frame v6padded =
      fg::FrameBuilder().Add(fg::Ethernet{.minFrameLength = 120}).Add(fg::IPv6{}).Add(fg::TCP{}).Payload("v6").Build();
  ASSERT_TRUE(d.Decode(v6padded).Ok());
  EXPECT_THAT(d.payload.Data, ElementsAre('v', '6'));

  // Here the capture is the tighter bound. The headers take 66 of the 96 bytes, which leaves 30
  // payload bytes, while the IP length still claims 1052.
  const fg::Frame snapped = truncated(ethIPv4TCP({.options = fg::NopNopTimestamp(1, 2)}, std::string(1000, 'x')), 96);
  ASSERT_TRUE(d.Decode(snapped).Ok());
  EXPECT_EQ(d.ip4.Length, 20 + 32 + 1000);
  EXPECT_EQ(d.payload.Data.size(), 96u - 14 - 20 - 32);
  // Compares addresses, not contents: the payload is a view into the caller's frame, not a copy.
  // The frame must therefore outlive any use of the decoder's payload.
  EXPECT_EQ(d.payload.Data.data() + d.payload.Data.size(), snapped.data() + snapped.size());
}

// Captures written by the generator must look right to other tools too.
TEST(FrameBuilderTest, WritesValidChecksums) {
  FathomDecoder d = NewFathomDecoder();
  // Three payload bytes make the TCP segment an odd length, so the checksum also has to deal with
  // a last byte that has no partner.
  const fg::Frame frame = ethIPv4TCP({.options = fg::NopNopTimestamp(7, 9)}, "odd");
  ASSERT_TRUE(d.Decode(frame).Ok());
  // Summing a header with its own checksum field included gives 0 when that checksum is right, so
  // no expected value is needed.
  EXPECT_EQ(fg::InternetChecksum(d.ip4.Contents), 0);

  // The TCP checksum also covers a pseudo-header that is not in the frame: both addresses, a zero
  // byte, the protocol (6) and the 16-bit segment length, followed by the segment itself.
  std::vector<uint8_t> pseudo(d.ip4.SrcIP.begin(), d.ip4.SrcIP.end());
  pseudo.insert(pseudo.end(), d.ip4.DstIP.begin(), d.ip4.DstIP.end());
  const std::size_t segment = d.tcp.Contents.size() + d.tcp.Payload.size();
  // The high byte of the length is fixed at 0, so the segment must stay below 256 bytes. Here it
  // is 32 + 3 = 35.
  pseudo.insert(pseudo.end(), {0, 6, 0, static_cast<uint8_t>(segment)});
  pseudo.insert(pseudo.end(), d.tcp.Contents.begin(), d.tcp.Contents.end());
  pseudo.insert(pseudo.end(), d.tcp.Payload.begin(), d.tcp.Payload.end());
  // A field left at zero would mean no checksum was written.
  EXPECT_NE(d.tcp.Checksum, 0);
  EXPECT_EQ(fg::InternetChecksum(pseudo), 0);
}

TEST(DecoderTest, KeepsRecordsDecodedBeforeAFailure) {
  FathomDecoder d = NewFathomDecoder();
  const fg::Frame udp = ethIPv4().Add(fg::UDP{}).Build();
  // UDP has no decoder, so Decode fails, yet the IPv4 record read before it must stay usable.
  ASSERT_FALSE(d.Decode(udp).Ok());
  EXPECT_EQ(d.ip4.Protocol, 17);
  EXPECT_THAT(d.ip4.DstIP, ElementsAre(10, 0, 0, 2));

  // A failing inner header of the same kind must not clobber the outer one.
  const fg::Frame tunnel = fg::FrameBuilder()
                               .Add(fg::Ethernet{})
                               .Add(fg::IPv4{.options = {1, 1, 1, 1}})
                               .Add(fg::IPv4{.ihl = 15})
                               .Add(fg::TCP{})
                               .Build();
  // The inner header claims 15 words, 60 bytes, but only 40 bytes of the frame are left. Had it
  // been stored before this check, ip4 would show IHL 15 rather than the outer header's 6.
  EXPECT_EQ(d.Decode(tunnel).Message(), "IPv4 header length beyond frame");
  EXPECT_THAT(d.Decoded(), ElementsAre(Ethernet, IPv4));
  EXPECT_EQ(d.ip4.IHL, 6);
  EXPECT_EQ(d.ip4.Contents.size(), 24u);
  // Protocol 4 is IP in IP, which again shows that the record is the outer header's.
  EXPECT_EQ(d.ip4.Protocol, 4);
}

TEST(DecoderTest, NamesEveryLayerKind) {
  EXPECT_EQ(LayerTypeName(Ethernet), "Ethernet");
  EXPECT_EQ(LayerTypeName(IPv6Destination), "IPv6Destination");
  EXPECT_EQ(LayerTypeName(Loopback), "Loopback");
  EXPECT_EQ(LayerTypeName(ICMPv4), "ICMPv4");
  EXPECT_EQ(LayerTypeName(Unknown), "Unknown");
}

// The options go into a real frame and must pass Decode first; tsval, tsecr and error are then
// what GetTimestamps returns. Where no timestamp is found, both values are expected to be 0.
struct TimestampCase {
  std::string name;
  std::vector<uint8_t> options;
  uint32_t tsval;
  uint32_t tsecr;
  std::string error;
};

TEST(GetTimestampsTest, ReadsFirstTimestampOption) {
  // Two complete timestamp options, 24 bytes in all, with different values so that the test can
  // tell which one was taken.
  std::vector<uint8_t> twoTS = fg::NopNopTimestamp(1, 2);
  const std::vector<uint8_t> second = fg::NopNopTimestamp(3, 4);
  twoTS.insert(twoTS.end(), second.begin(), second.end());
  const std::vector<TimestampCase> cases = {
      {"nop nop ts", fg::NopNopTimestamp(1, 2), 1, 2, ""},
      {"two timestamp options: first wins", twoTS, 1, 2, ""},
      {"after mss and sack-permitted", {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0xff, 0, 0, 1, 0x80, 0, 0, 0}, 0xff000001,
       0x80000000, ""},
      {"no timestamp", {2, 4, 0x05, 0xb4}, 0, 0, "No TCP timestamp Options!"},
      {"no options", {}, 0, 0, "No TCP timestamp Options!"},
      {"timestamp after end of list", {0, 0, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}, 0, 0, "No TCP timestamp Options!"},
      // Six data bytes: the echo reply's four bytes are not all there, and the padding
      // after the option must not be read as its rest.
      {"six data bytes", {1, 1, 8, 8, 0, 0, 0, 5, 0xaa, 0xbb}, 5, 0, ""},
  };
  FathomDecoder d = NewFathomDecoder();
  for (const TimestampCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fg::Frame frame = ethIPv4TCP({.options = c.options});
    ASSERT_TRUE(d.Decode(frame).Ok());
    // A short timestamp is not an error: with six data bytes TSval is 5, from the first four, and
    // TSecr is 0 because only 0xaa and 0xbb remain.
    const Timestamps ts = GetTimestamps(d.tcp);
    EXPECT_EQ(ts.TSval, c.tsval);
    EXPECT_EQ(ts.TSecr, c.tsecr);
    EXPECT_EQ(ts.err.Message(), c.error);
  }
}

// DecodeTCP reads the common frames in one pass of its own and leaves the rest to
// Decode: whatever the frame, its answer must be Decode's followed by Summarize. The
// frames are well-formed ones with bytes changed where the checks look, and cut short.
TEST(DecoderTest, OnePassReadAgreesWithDecode) {
  // Ends up with 22 option bytes: 12 from the usual layout, then a second timestamp without NOPs
  // before it, filled with 0xee. Reading the second option instead of the first gives values that
  // cannot be mistaken for 7 and 9.
  std::vector<uint8_t> twoTS = fg::NopNopTimestamp(7, 9);
  twoTS.push_back(8);
  twoTS.push_back(10);
  twoTS.resize(twoTS.size() + 8, 0xee);
  const std::vector<fg::Frame> bases = {
      ethIPv4TCP({.ack = true, .options = fg::NopNopTimestamp(1, 2)}, "payload"),
      ethIPv4TCP({.seq = 0xfffffff0, .ackNumber = 77, .fin = true, .ack = true, .options = twoTS}),
      ethIPv4TCP({.syn = true, .options = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7}}),
      ethIPv4().Add(fg::TCP{.options = {1, 1, 8, 8, 0, 0, 0, 5, 0xaa, 0xbb}}).Payload("x").Build(),
      fg::FrameBuilder().Add(fg::Ethernet{}).Add(fg::IPv4{.options = {1, 1, 1, 1}}).Add(fg::TCP{}).Build(),
      stackedTags(1),
      fg::FrameBuilder().Add(fg::Ethernet{}).Add(fg::IPv6{}).Add(fg::TCP{.ack = true, .options = fg::NopNopTimestamp(3, 4)})
          .Payload("payload").Build(),
      fg::FrameBuilder().Add(fg::Ethernet{}).Add(fg::IPv6{.payloadLength = 0}).Add(fg::TCP{.fin = true, .ack = true})
          .Build(),
      fg::FrameBuilder().Add(fg::Ethernet{})
          .Add(fg::IPv6{.extensions = {{.type = fg::kIPv6HopByHop, .body = {1, 4, 0, 0, 0, 0}},
                                       {.type = fg::kIPv6Destination, .body = std::vector<uint8_t>(6)}}})
          .Add(fg::TCP{.ack = true, .options = fg::NopNopTimestamp(5, 6)}).Payload("data").Build(),
      ethIPv4().Add(fg::IPv6{}).Add(fg::TCP{.options = fg::NopNopTimestamp(8, 9)}).Payload("6in4").Build(),
  };
  // Offsets of the fields the one-pass read decides on (Ethernet type, IPv4 version and
  // length, total length, fragment bits, protocol, TCP data offset, options; the IPv6
  // payload length and next header, and the TCP data offset and options behind IPv6).
  const std::vector<std::size_t> hot = {12, 13, 14, 16, 17, 18, 19, 20, 21, 23, 46, 54, 55, 56, 57, 58, 59, 62, 66, 74, 75, 76};
  // A fixed seed makes every run try the same frames, so a failure can be repeated. Adding,
  // removing or reordering calls to rng changes all the frames after that point.
  std::mt19937 rng(1218);
  // Two decoders, so that neither can pass by reading records the other has filled. Each is reused
  // for the whole loop, which also brings out state left over from an earlier frame.
  FathomDecoder onePass = NewFathomDecoder(), full = NewFathomDecoder();
  int common = 0, other = 0;
  for (int i = 0; i < 100000; ++i) {
    fg::Frame frame = bases[rng() % bases.size()];
    // Changes 0 to 3 bytes, so about a quarter of the frames keep their bytes as built.
    for (int n = rng() % 4; n > 0; --n) {
      // About half the changes go to the listed offsets and the rest anywhere. The frame is still
      // whole here, so its size is not zero and the remainder is defined.
      const std::size_t at = rng() % 2 ? hot[rng() % hot.size()] : rng() % frame.size();
      // The offsets reach 76, past the end of the shorter frames, so those changes are skipped. A
      // third of the new values are below 16, where small option kinds and lengths lie; evenly
      // random bytes would seldom hit them.
      if (at < frame.size()) frame[at] = rng() % 3 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(rng() % 16);
    }
    // A quarter of the frames are cut to a length from 0 to their full size. This has to come
    // after the byte changes, which need a frame that is not empty.
    if (rng() % 4 == 0) frame.resize(rng() % (frame.size() + 1));
    // Runs only when an assertion fails, so the 100,000 frames are not printed on the way.
    const auto where = [&] { return ::testing::PrintToString(frame); };

    TCPSummary got;
    bool isTCP = false;
    const Error err = onePass.DecodeTCP(frame, got, isTCP);
    const Error want = full.Decode(frame);
    ASSERT_EQ(err.Message(), want.Message()) << where();
    // Compared even when decoding failed: both ways must stop after the same layers, not just give
    // the same message.
    ASSERT_EQ(std::vector<LayerType>(onePass.Decoded().begin(), onePass.Decoded().end()),
              std::vector<LayerType>(full.Decoded().begin(), full.Decoded().end()))
        << where();
    // TCP counts only once an IPv4 or IPv6 layer has come before it, and only if the whole frame
    // decoded without error.
    bool sawIP = false, wantTCP = false;
    for (LayerType t : full.Decoded()) {
      sawIP |= t == IPv4 || t == IPv6;
      wantTCP |= t == TCP && sawIP;
    }
    ASSERT_EQ(isTCP, want.Ok() && wantTCP) << where();
    if (!isTCP) {
      ++other;
      continue;
    }
    ++common;
    // Summarize works from the records of the last Decode, so it must be called before full moves
    // on to the next frame.
    const TCPSummary w = full.Summarize();
    ASSERT_TRUE(got == w) << where();
  }
  // Guards the test itself: if a change to the frames or the mutations left nearly all of them
  // TCP, or nearly none, the comparison would prove little. Each side must make up more than a
  // fifth of the 100,000.
  EXPECT_GT(common, 20000);
  EXPECT_GT(other, 20000);
}

TEST(GetTimestampsTest, StopsAtMalformedOptionsOnUndecodedRecord) {
  // A record not filled by Decode: the walk must end at the bad length, not run on.
  const std::vector<uint8_t> bad = {1, 8, 20, 0, 0, 0, 1, 0, 0, 0, 2};
  // After the NOP, the option claims 20 bytes where only 10 are left. Its first data bytes would
  // read as TSval 1, so the expected 0 shows that nothing was taken from it.
  TCPLayer tcp;
  tcp.OptionBytes = bad;
  const Timestamps ts = GetTimestamps(tcp);
  EXPECT_EQ(ts.TSval, 0u);
  EXPECT_FALSE(ts.err.Ok());
}

TEST(ReadUint32Test, ReadsBigEndianOrZero) {
  // One byte more than needed: only the first four are read and the rest ignored. With fewer than
  // four the result is 0, which a caller cannot tell from a real zero without checking the length.
  const std::vector<uint8_t> b = {0x01, 0x02, 0x03, 0x04, 0x05};
  EXPECT_EQ(readUint32(b), 0x01020304u);
  EXPECT_EQ(readUint32(std::span(b).first(4)), 0x01020304u);
  EXPECT_EQ(readUint32(std::span(b).first(3)), 0u);
  EXPECT_EQ(readUint32({}), 0u);
}

}  // namespace
}  // namespace fathom::flows
