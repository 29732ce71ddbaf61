// The kernel's fanout hash, as the live workers use it: frames of both directions of
// many flows (IPv4, IPv6, behind a VLAN tag or not) sent into a veth pair, captured by
// four handles joined in one group; every flow's frames must all reach one handle. And
// one live handle's kernel counts, which start when its filter does.
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "framegen/frame_builder.hpp"
#include "capture/capture_source.hpp"
#include "flows/decoder.hpp"
#include "capture/sniffer.hpp"
#include "support/netns.hpp"

namespace fathom::capture {

using namespace flows;
using namespace handover;
namespace {

using namespace framegen;

constexpr int kHandles = 4;
constexpr int kFlows = 240;
constexpr int kFramesPerDirection = 3;
constexpr MACAddress kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Flow `i`, one frame from one end to the other: even flows IPv4, odd ones IPv6, every
// third behind a VLAN tag; addresses and ports differ from flow to flow.
Frame FlowFrame(int i, bool reverse, uint32_t seq) {
  const uint8_t hi = static_cast<uint8_t>(i >> 8), lo = static_cast<uint8_t>(i);
  const uint16_t localPort = static_cast<uint16_t>(30000 + i * 7), remotePort = static_cast<uint16_t>(i % 2 ? 443 : 8080);
  FrameBuilder b;
  b.Add(Ethernet{.dst = kBroadcast});
  if (i % 3 == 0) b.Add(Dot1Q{.vlan = static_cast<uint16_t>(100 + i % 5)});
  if (i % 2 == 0) {
    IPv4Address local{10, 50, hi, lo}, remote{10, 60, 0, static_cast<uint8_t>(1 + i % 7)};
    b.Add(IPv4{.src = reverse ? remote : local, .dst = reverse ? local : remote});
  } else {
    IPv6Address local{0xfd, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, hi, lo};
    IPv6Address remote{0xfd, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(1 + i % 7)};
    b.Add(IPv6{.src = reverse ? remote : local, .dst = reverse ? local : remote});
  }
  b.Add(TCP{.srcPort = reverse ? remotePort : localPort,
            .dstPort = reverse ? localPort : remotePort,
            .seq = seq,
            .ack = true,
            .options = NopNopTimestamp(seq, seq)});
  return b.Payload("x").Build();
}

// The flow a captured frame belongs to, the same for both directions.
using FlowId = std::tuple<std::string, uint16_t, std::string, uint16_t>;
FlowId IdOf(const TCPSummary& t) {
  const std::size_t n = t.V6 ? 16 : 4;
  std::string a(reinterpret_cast<const char*>(t.SrcIP.data()), n), b(reinterpret_cast<const char*>(t.DstIP.data()), n);
  FlowId one{a, t.SrcPort, b, t.DstPort}, other{b, t.DstPort, a, t.SrcPort};
  return std::min(one, other);
}

// Sends `frames` from the far end of the pair; empty, or what went wrong.
std::string SendFromB(testing::NetnsPair& net, const std::vector<Frame>& frames) {
  std::string failure;
  std::thread([&] {
    if (!net.EnterB()) {
      failure = "cannot enter the other namespace";
      return;
    }
    const int fd = ::socket(AF_PACKET, SOCK_RAW, 0);
    if (fd < 0) {
      failure = "no packet socket";
      return;
    }
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(::if_nametoindex(net.InterfaceB().c_str()));
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, kBroadcast.data(), 6);
    for (const Frame& f : frames) {
      if (::sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) failure = "send failed";
    }
    ::close(fd);
  }).join();
  return failure;
}

TEST(FanoutTest, HashModeKeepsBothDirectionsOfEveryFlowOnOneHandle) {
  testing::NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << net.why();
  config::InitConfig init;
  config::Config inst;
  inst.Interface = net.InterfaceA();
  FathomSniffer owner(init, inst, "tcp");  // whose decoder the handles tell their link type
  std::vector<std::unique_ptr<LiveSource>> handles;
  std::string failure;
  std::thread([&] {
    if (!net.EnterA()) {
      failure = "cannot enter the namespace";
      return;
    }
    uint16_t group = 0;
    for (int i = 0; i < kHandles; ++i) {
      auto h = std::make_unique<LiveSource>(net.InterfaceA(), 128, 4 << 20);
      if (Error err = h->Open(owner.Front()); err) {
        failure = err.Message();
        return;
      }
      if (Error err = h->SetFilter("tcp or (vlan and tcp)", "", {}, net.InterfaceA()); err) {
        failure = err.Message();
        return;
      }
      if (Error err = h->JoinFanout(group, /*first=*/i == 0); err) {
        failure = err.Message();
        return;
      }
      handles.push_back(std::move(h));
    }
  }).join();
  ASSERT_TRUE(failure.empty()) << failure;

  // Both directions of every flow, interleaved, from the other end.
  std::vector<Frame> frames;
  for (int k = 0; k < kFramesPerDirection; ++k) {
    for (int i = 0; i < kFlows; ++i) {
      for (bool reverse : {false, true}) frames.push_back(FlowFrame(i, reverse, static_cast<uint32_t>(k + 1)));
    }
  }
  failure = SendFromB(net, frames);
  ASSERT_TRUE(failure.empty()) << failure;

  FathomDecoder decoder = NewFathomDecoder();
  decoder.SetLinkType(DLT_EN10MB);
  std::map<FlowId, std::set<int>> handlesOf;
  std::map<FlowId, int> framesOf;
  std::vector<int> perHandle(kHandles, 0);
  int received = 0;
  // The kernel hands frames over a ring block at a time, at the latest after the read
  // time-out: a bounded wait for all of them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received < 2 * kFlows * kFramesPerDirection && std::chrono::steady_clock::now() < deadline) {
    bool any = false;
    for (int h = 0; h < kHandles; ++h) {
      pcap_pkthdr* header = nullptr;
      const u_char* data = nullptr;
      while (pcap_next_ex(handles[h]->Handle(), &header, &data) == 1) {
        any = true;
        TCPSummary tcp;
        bool isTCP = false;
        if (decoder.DecodeTCP({data, header->caplen}, tcp, isTCP) || !isTCP) continue;
        const FlowId id = IdOf(tcp);
        handlesOf[id].insert(h);
        ++framesOf[id];
        ++perHandle[h];
        ++received;
      }
    }
    if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(received, 2 * kFlows * kFramesPerDirection);
  ASSERT_EQ(handlesOf.size(), static_cast<std::size_t>(kFlows));
  for (const auto& [id, hs] : handlesOf) {
    EXPECT_EQ(hs.size(), 1u) << "a flow's frames reached " << hs.size() << " handles";
    EXPECT_EQ(framesOf[id], 2 * kFramesPerDirection);
  }
  // The group does spread the flows: every handle took some.
  for (int h = 0; h < kHandles; ++h) EXPECT_GT(perHandle[h], 0) << "handle " << h;
}

// Frames that reach a handle before its filter is set (any traffic on the interface)
// are counted by the kernel but were never the capture's: its counts leave them out,
// or the closing statistics would be off and the drain after a stop would wait for
// frames that never come.
TEST(LiveSourceTest, KernelCountsStartWithTheFilter) {
  testing::NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << net.why();
  config::InitConfig init;
  config::Config inst;
  inst.Interface = net.InterfaceA();
  FathomSniffer owner(init, inst, "tcp");
  LiveSource source(net.InterfaceA(), 128, 4 << 20);
  std::string failure;
  const auto inA = [&](auto&& step) {
    std::thread([&] {
      if (!net.EnterA()) failure = "cannot enter the namespace";
      else step();
    }).join();
  };
  inA([&] {
    if (Error err = source.Open(owner.Front()); err) failure = err.Message();
  });
  ASSERT_TRUE(failure.empty()) << failure;
  // Before the filter: frames the filter would pass and frames it would not.
  std::vector<Frame> before;
  for (int i = 0; i < 6; ++i) before.push_back(FlowFrame(i, false, 1));
  before.push_back(FrameBuilder().Add(Ethernet{.dst = kBroadcast, .type = 0x88b5}).Payload("not ip").Build());
  ASSERT_EQ(SendFromB(net, before), "");
  uint32_t received = 0, dropped = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    pcap_stat st{};
    ASSERT_EQ(pcap_stats(source.Handle(), &st), 0);
    if (st.ps_recv >= before.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  inA([&] {
    if (Error err = source.SetFilter("tcp", "", {}, net.InterfaceA()); err) failure = err.Message();
  });
  ASSERT_TRUE(failure.empty()) << failure;
  ASSERT_TRUE(source.KernelCounts(received, dropped));
  EXPECT_EQ(received, 0u);

  std::vector<Frame> after;
  for (int i = 0; i < 10; ++i) after.push_back(FlowFrame(i, i % 2 == 1, 2));
  after.push_back(before.back());  // filtered out: not counted
  ASSERT_EQ(SendFromB(net, after), "");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (source.KernelCounts(received, dropped) && received < 10 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a stray extra would show now
  ASSERT_TRUE(source.KernelCounts(received, dropped));
  EXPECT_EQ(received, 10u);
  EXPECT_EQ(dropped, 0u);
}

// The reader of a capture file shards flows in software the same way: both directions
// of a flow give one shard, and many flows spread over every shard.
TEST(FanoutTest, SoftwareShardIsSymmetricAndSpreads) {
  FathomDecoder decoder = NewFathomDecoder();
  decoder.SetLinkType(DLT_EN10MB);
  constexpr std::size_t kShards = 4;
  std::vector<int> perShard(kShards, 0);
  for (int i = 0; i < kFlows; ++i) {
    std::size_t shards[2];
    for (bool reverse : {false, true}) {
      const Frame f = FlowFrame(i, reverse, 1);
      TCPSummary t;
      bool isTCP = false;
      ASSERT_FALSE(decoder.DecodeTCP(f, t, isTCP));
      ASSERT_TRUE(isTCP);
      const std::size_t n = t.V6 ? 16 : 4;
      shards[reverse] = SymmetricShard({t.SrcIP.data(), n}, {t.DstIP.data(), n}, t.SrcPort, t.DstPort, kShards);
    }
    EXPECT_EQ(shards[0], shards[1]) << "flow " << i;
    ++perShard[shards[0]];
  }
  for (std::size_t s = 0; s < kShards; ++s) EXPECT_GT(perShard[s], kFlows / 8) << "shard " << s;
}

}  // namespace
}  // namespace fathom::capture
