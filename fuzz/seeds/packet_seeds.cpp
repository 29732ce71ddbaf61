// Writes the seed corpus of the packet target into the directory named on the command
// line: short conversations in the target's input layout (link-type byte, settings
// byte, then per frame a time step, a big-endian length and the frame), built with
// framegen so that the fuzzer starts from frames the sniffer measures, and from the
// lies it must survive.
//   packet_seeds fuzz/corpus/packet
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "framegen/frame_builder.hpp"

namespace {

using namespace fathom::framegen;

// Indexes into the target's link-type list.
constexpr uint8_t kEthernet = 0;
constexpr uint8_t kLinuxSLL = 1;
constexpr uint8_t kRawIPv4 = 7;
constexpr uint8_t kExpiry = 0x01;
constexpr uint8_t kReportFirst = 0x02;
constexpr uint8_t kFileLoop = 0x04;
constexpr uint8_t kCoarseTime = 0x08;
constexpr uint8_t kMemoryPressure = 0x10;
// Coarse steps (125 ms each) that pass the close deadline (5 s) and a reporting tick (30 s).
constexpr int8_t kPastCloseDeadline = 48;
constexpr int8_t kLongestStep = 127;

constexpr IPv4Address kHost{10, 0, 0, 1};
constexpr IPv4Address kPeer{198, 18, 0, 1};
// The target's IPv6 host address, and a peer.
constexpr IPv6Address kHost6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr IPv6Address kPeer6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
constexpr uint16_t kHostPort = 40000;
constexpr uint16_t kPeerPort = 443;

struct Seed {
  std::vector<uint8_t> bytes;
  Seed(uint8_t link, uint8_t settings) : bytes{link, settings} {}
  Seed& frame(int8_t step, const Frame& f) {
    bytes.push_back(static_cast<uint8_t>(step));
    bytes.push_back(static_cast<uint8_t>(f.size() >> 8));
    bytes.push_back(static_cast<uint8_t>(f.size()));
    bytes.insert(bytes.end(), f.begin(), f.end());
    return *this;
  }
};

TCP out(uint32_t seq, uint32_t tsval) {
  return TCP{.srcPort = kHostPort,
             .dstPort = kPeerPort,
             .seq = seq,
             .ackNumber = 1,
             .psh = true,
             .ack = true,
             .options = NopNopTimestamp(tsval, 0)};
}
TCP in(uint32_t ack, uint32_t tsecr) {
  return TCP{.srcPort = kPeerPort,
             .dstPort = kHostPort,
             .seq = 1,
             .ackNumber = ack,
             .ack = true,
             .options = NopNopTimestamp(500, tsecr)};
}

Frame eth(const TCP& t, const IPv4Address& src, const IPv4Address& dst, std::string_view payload) {
  return FrameBuilder().Add(Ethernet{}).Add(IPv4{.src = src, .dst = dst}).Add(t).Payload(payload).Build();
}
Frame eth6(const TCP& t, const IPv6& ip, std::string_view payload) {
  return FrameBuilder().Add(Ethernet{}).Add(ip).Add(t).Payload(payload).Build();
}
Frame data(uint32_t seq, uint32_t tsval) { return eth(out(seq, tsval), kHost, kPeer, "0123456789"); }
Frame echo(uint32_t ack, uint32_t tsecr) { return eth(in(ack, tsecr), kPeer, kHost, ""); }

bool write(const std::string& dir, const std::string& name, const Seed& s) {
  std::ofstream f(dir + "/" + name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(s.bytes.data()), static_cast<std::streamsize>(s.bytes.size()));
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;

  // Two samples, then a FIN with ACK that arms the close timer.
  TCP fin = out(21, 9);
  fin.fin = true;
  ok &= write(dir, "eth_two_samples_fin",
              Seed(kEthernet, kExpiry)
                  .frame(0, data(1, 7))
                  .frame(40, echo(11, 7))
                  .frame(8, data(11, 8))
                  .frame(100, echo(21, 8))
                  .frame(1, eth(fin, kHost, kPeer, ""))
                  .frame(10, echo(22, 9)));
  // The echo captured before its segment, a duplicate echo, and a sub-microsecond one.
  ok &= write(dir, "eth_clock_back_duplicate",
              Seed(kEthernet, kReportFirst)
                  .frame(0, data(1, 7))
                  .frame(-20, echo(11, 7))
                  .frame(5, data(11, 8))
                  .frame(0, echo(21, 8))
                  .frame(3, echo(21, 8)));
  // Linux cooked capture, raw IPv4 behind 802.1Q-free framing.
  ok &=
      write(dir, "sll_sample",
            Seed(kLinuxSLL, 0)
                .frame(0, FrameBuilder()
                              .Add(LinuxSLL{.packetType = 4})
                              .Add(IPv4{.src = kHost, .dst = kPeer})
                              .Add(out(1, 3))
                              .Payload("abc")
                              .Build())
                .frame(30, FrameBuilder().Add(LinuxSLL{}).Add(IPv4{.src = kPeer, .dst = kHost}).Add(in(4, 3)).Build()));
  ok &= write(dir, "raw_ipv4_sample",
              Seed(kRawIPv4, 0)
                  .frame(0, FrameBuilder().Add(IPv4{.src = kHost, .dst = kPeer}).Add(out(1, 3)).Payload("x").Build())
                  .frame(9, FrameBuilder().Add(IPv4{.src = kPeer, .dst = kHost}).Add(in(2, 3)).Build()));
  // Lies: a total length past the frame, one shorter than the headers, zero (offload).
  ok &= write(dir, "eth_ipv4_lying_lengths",
              Seed(kEthernet, 0)
                  .frame(0, FrameBuilder()
                                .Add(Ethernet{})
                                .Add(IPv4{.src = kHost, .dst = kPeer, .totalLength = 1500})
                                .Add(out(1, 3))
                                .Payload("abc")
                                .Build())
                  .frame(1, FrameBuilder()
                                .Add(Ethernet{})
                                .Add(IPv4{.src = kHost, .dst = kPeer, .totalLength = 30})
                                .Add(out(1, 4))
                                .Payload("abc")
                                .Build())
                  .frame(1, FrameBuilder()
                                .Add(Ethernet{})
                                .Add(IPv4{.src = kHost, .dst = kPeer, .totalLength = 0})
                                .Add(out(100, 5))
                                .Payload("abc")
                                .Build())
                  .frame(20, echo(104, 4)));
  // TCP options that loop or lie: a zero-length option, a timestamp cut short, an
  // option running past the header, and a data offset beyond the frame.
  const std::vector<std::vector<uint8_t>> badOptions = {
      {2, 0, 0, 0}, {1, 1, 8, 6, 0, 0, 0, 1}, {8, 40, 0, 0}, {0, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
  Seed options(kEthernet, 0);
  for (const auto& o : badOptions) {
    TCP t = out(1, 0);
    t.options = o;
    options.frame(1, eth(t, kHost, kPeer, "zz"));
  }
  TCP deep = out(1, 0);
  deep.dataOffset = 15;
  options.frame(1, eth(deep, kHost, kPeer, ""));
  ok &= write(dir, "eth_tcp_option_lies", options);
  // Frames cut short: a length prefix past the end of the input.
  Seed cut(kEthernet, 0);
  cut.frame(0, data(1, 7));
  Frame half = echo(11, 7);
  half.resize(half.size() / 2);
  cut.frame(1, half);
  cut.bytes.insert(cut.bytes.end(), {5, 0xff, 0xff, 0x02});
  ok &= write(dir, "eth_truncated", cut);
  // The same exchanges through the capture-file loop, the last record cut short.
  Seed fileLoop(kEthernet, kFileLoop | kExpiry);
  fileLoop.frame(0, data(1, 7)).frame(40, echo(11, 7)).frame(8, data(11, 8)).frame(100, echo(21, 8));
  fileLoop.bytes.insert(fileLoop.bytes.end(), {5, 0x00, 0x40, 0x02, 0x00});
  ok &= write(dir, "file_loop_samples_then_cut", fileLoop);
  // On coarse time: a sample, a close whose deadline passes, the same ports back with a
  // new sample (a new flow under the old key), then a reporting tick that finds the heap
  // over its threshold and flushes the book-keeping of a flow with a segment in flight.
  TCP close = out(11, 8);
  close.fin = true;
  ok &= write(dir, "eth_close_expire_return_tick",
              Seed(kEthernet, kExpiry | kCoarseTime | kMemoryPressure)
                  .frame(0, data(1, 7))
                  .frame(1, echo(11, 7))
                  .frame(1, eth(close, kHost, kPeer, ""))
                  .frame(1, echo(12, 8))
                  .frame(kPastCloseDeadline, data(100, 20))
                  .frame(2, echo(110, 20))
                  .frame(1, data(110, 21))
                  .frame(kLongestStep, data(120, 22))
                  .frame(kLongestStep, echo(120, 21)));
  // IPv6: samples through extension headers (hop-by-hop and destination options, an
  // atomic fragment), then a later fragment and a cut header.
  const std::vector<IPv6Extension> hopDest = {{.type = kIPv6HopByHop, .body = {1, 4, 0, 0, 0, 0}},
                                              {.type = kIPv6Destination, .body = std::vector<uint8_t>(6)}};
  Frame cut6 = eth6(in(4, 3), IPv6{.src = kPeer6, .dst = kHost6}, "");
  cut6.resize(14 + 30);
  ok &= write(dir, "eth_ipv6_extensions_samples",
              Seed(kEthernet, kExpiry)
                  .frame(0, eth6(out(1, 3), IPv6{.src = kHost6, .dst = kPeer6}, "abc"))
                  .frame(9, eth6(in(4, 3), IPv6{.src = kPeer6, .dst = kHost6, .extensions = hopDest}, ""))
                  .frame(1, eth6(out(4, 4), IPv6{.src = kHost6, .dst = kPeer6, .extensions = hopDest}, "defg"))
                  .frame(7, eth6(in(8, 4), IPv6{.src = kPeer6, .dst = kHost6,
                                                .extensions = {IPv6FragmentExtension(0, false, 9)}}, ""))
                  .frame(1, eth6(in(8, 4), IPv6{.src = kPeer6, .dst = kHost6,
                                                .extensions = {IPv6FragmentExtension(16, false, 9)}}, ""))
                  .frame(1, cut6));
  // IPv6 payload lengths that lie: past the frame, shorter than the headers, zero.
  ok &= write(dir, "eth_ipv6_lying_lengths",
              Seed(kEthernet, 0)
                  .frame(0, eth6(out(1, 3), IPv6{.src = kHost6, .dst = kPeer6, .payloadLength = 1500}, "abc"))
                  .frame(1, eth6(out(1, 4), IPv6{.src = kHost6, .dst = kPeer6, .payloadLength = 10}, "abc"))
                  .frame(1, eth6(out(100, 5), IPv6{.src = kHost6, .dst = kPeer6, .payloadLength = 0}, "abc"))
                  .frame(1, eth6(out(200, 6), IPv6{.src = kHost6, .dst = kPeer6, .payloadLength = 12,
                                                   .extensions = hopDest}, "abc"))
                  .frame(20, eth6(in(104, 4), IPv6{.src = kPeer6, .dst = kHost6}, "")));
  return ok ? 0 : 1;
}
