// Live capture on a real interface: a veth pair between two network namespaces made
// by the test, with request/response traffic from the project's traffic tool.
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "capture/sniffer.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace fathom::capture {

using namespace flows;
using namespace handover;
namespace {

constexpr int kServerDelayMs = 10;
constexpr int kRequests = 30;

// Waits (bounded) until the file holds `text`.
bool WaitForText(const std::string& path, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::unique_ptr<FathomSniffer> LiveSniffer(const std::string& iface) {
  config::InitConfig init;
  init.Snaplen = 96;
  init.IdleTTL = 300;
  config::Config inst;
  inst.Interface = iface;
  auto s = std::make_unique<FathomSniffer>(init, inst, "tcp");
  s->AddHostIP({10, 78, 0, 1});
  return s;
}

TEST(LiveCaptureTest, MeasuresRequestResponseTrafficOnAVethPair) {
  testing::NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << net.why();
  testing::TempDir dir;
  auto server = net.RunInB({FATHOM_RRPEER, "server", "10.78.0.2:8080", std::to_string(kServerDelayMs)},
                           dir.File("server.out"));
  ASSERT_TRUE(WaitForText(dir.File("server.out"), "listening"));

  auto sniffer = LiveSniffer(net.InterfaceA());
  std::promise<Error> opened;
  std::jthread capture([&] {
    if (!net.EnterA()) {
      opened.set_value(Error::Static("cannot enter the namespace"));
      return;
    }
    Error err = sniffer->OpenLive();
    opened.set_value(err);
    if (!err) sniffer->SniffLive();
  });
  Error err = opened.get_future().get();
  ASSERT_FALSE(err) << err.Message();

  auto client = net.RunInA({FATHOM_RRPEER, "client", "10.78.0.2:8080", std::to_string(kRequests)},
                           dir.File("client.out"));
  ASSERT_EQ(client.Wait(), 0);
  // The kernel hands captured frames over in blocks, a block at the latest after the
  // one-second read time-out; a stop still measures every frame the kernel had taken.
  sniffer->RequestStop();
  capture.join();

  int measured = 0;
  sniffer->Flows().ForEach([&](const TCPAccounting& flow) {
    if (flow.Dport != 8080) return;
    EXPECT_EQ(flow.LocalAddress(), IPAddress::V4({10, 78, 0, 1}));
    EXPECT_EQ(flow.Sampled, uint64_t{kRequests});
    // Each request is acknowledged by its response, kServerDelayMs later; the first
    // may be acknowledged at once, which pulls the running mean down a little. A loaded
    // host can only delay the answers (by 1.7 ms once, in a CI run beside other builds).
    const double srttMs = static_cast<double>(flow.SRTT()) / kNanosPerMilli;
    EXPECT_GE(srttMs, kServerDelayMs * 0.85);
    EXPECT_LE(srttMs, kServerDelayMs * 1.3);
    ++measured;
  });
  EXPECT_EQ(measured, 1) << "flows: " << sniffer->Flows().Size();
}

TEST(LiveCaptureTest, StopOnAnIdleInterfaceEndsTheLoopAtOnce) {
  testing::NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << net.why();
  // No IPv6 on either end, so the new link sends nothing of its own: a frame counted by
  // the kernel before the filter below is installed, and dropped by libpcap when it is,
  // would look like a frame still on its way, which the stop waits a read time-out for.
  for (const char* setting : {"net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"}) {
    ASSERT_EQ(net.RunInA({"sysctl", "-qw", setting}).Wait(), 0);
    ASSERT_EQ(net.RunInB({"sysctl", "-qw", setting}).Wait(), 0);
  }
  auto sniffer = LiveSniffer(net.InterfaceA());
  log::ScopedCapture logs(log::Level::Info);
  std::promise<Error> opened;
  std::promise<std::chrono::steady_clock::time_point> ended;
  std::jthread capture([&] {
    Error err = net.EnterA() ? sniffer->OpenLive() : Error::Static("cannot enter the namespace");
    // Idle for TCP, as the daemon's filter sees it.
    bpf_program prog{};
    if (!err && (pcap_compile(sniffer->Source().Handle(), &prog, "tcp", 1, PCAP_NETMASK_UNKNOWN) != 0 ||
                 pcap_setfilter(sniffer->Source().Handle(), &prog) != 0)) {
      err = Error::Static("cannot install the filter");
    }
    pcap_freecode(&prog);
    opened.set_value(err);
    if (!err) sniffer->SniffLive();
    ended.set_value(std::chrono::steady_clock::now());
  });
  Error err = opened.get_future().get();
  ASSERT_FALSE(err) << err.Message();
  // Let the loop settle into its wait for traffic, then ask it to stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto asked = std::chrono::steady_clock::now();
  sniffer->RequestStop();
  auto endedAt = ended.get_future();
  ASSERT_EQ(endedAt.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The read time-out is a second; the stop must not wait for it.
  EXPECT_LT(endedAt.get() - asked, std::chrono::milliseconds(200));
  EXPECT_THAT(logs.Messages(), ::testing::Contains("Done sniffing."));
}

}  // namespace
}  // namespace fathom::capture
