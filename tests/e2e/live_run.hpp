// The real fathom binary on end a of a veth pair between two network namespaces, with
// a StatsD listener on a's loopback and a request/response server (fathom-rrpeer) on end
// b: what the live end-to-end tests start from. The test target defines FATHOM_BINARY
// and FATHOM_RRPEER.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/report_interval.hpp"
#include "statsd/test_util.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace fathom::testing {

inline constexpr int kLiveServerPort = 8080;

// The real daemon capturing on the pair's "a" end, with its StatsD listener on that
// end's loopback, and a request/response server on the "b" end answering after
// `delayMs`; the pair's addresses, and so the whitelist, are of `family`. Start fails
// the test (and says why) when a part does not come up.
struct LiveRun {
  explicit LiveRun(Family family = Family::kIPv4) : net(family) {}

  NetnsPair net;
  TempDir dir;
  std::unique_ptr<::statsd::testing::UdpReceiver> receiver;
  Process server;
  Process daemon;
  // The captured interface and the whitelisted peer, when not the pair's own (end a's
  // veth, end b's address).
  std::string iface;
  std::string peer;

  // `init`: more init_config lines (ReportIntervalLine() for a test that waits for a
  // report); `tag`: the instance's one tag; `instance`: more lines of the instance;
  // `ready`: the log text that says the daemon is up.
  bool Start(int delayMs, const std::string& init, const std::string& tag, const std::string& instance = "",
             const std::string& ready = "reading in packets") {
    std::thread([&] {
      if (net.EnterA()) receiver = std::make_unique<::statsd::testing::UdpReceiver>();
    }).join();
    if (!receiver) {
      ADD_FAILURE() << "no StatsD listener in the daemon's namespace";
      return false;
    }
    const std::string cfg = dir.File("fathom.yaml");
    std::ofstream(cfg) << "init_config:\n  snaplen: 96\n  idle_ttl: 300\n"
                       << init << "  statsd_ip: 127.0.0.1\n  statsd_port: " << receiver->port()
                       << "\n  log_to_file: true\n  log_level: info\n"
                       << "instances:\n  - interface: " << (iface.empty() ? net.InterfaceA() : iface)
                       << "\n    ips: [" << (peer.empty() ? std::string(net.AddressB()) : peer) << "]\n    tags: [" << tag
                       << "]\n"
                       << instance;
    const std::string endpoint =
        peer.empty() ? net.EndpointB(kLiveServerPort) : net.Host(peer) + ":" + std::to_string(kLiveServerPort);
    server = net.RunInB({FATHOM_RRPEER, "server", endpoint, std::to_string(delayMs)},
                        dir.File("server.out"));
    if (!Eventually([&] { return ReadAll(dir.File("server.out")).find("listening") != std::string::npos; })) {
      ADD_FAILURE() << "the server did not listen: " << ReadAll(dir.File("server.out"));
      return false;
    }
    daemon = net.RunInA({FATHOM_BINARY, "-cfg", cfg, "-log", dir.File("fathom.log")}, dir.File("daemon.out"));
    if (!Eventually([&] { return ReadAll(dir.File("fathom.log")).find(ready) != std::string::npos; })) {
      ADD_FAILURE() << "the daemon did not log \"" << ready << "\": " << ReadAll(dir.File("fathom.log"))
                    << ReadAll(dir.File("daemon.out"));
      return false;
    }
    return true;
  }

  // Waits at most `limit` until `pred` holds for the daemon's log text, looking every
  // few milliseconds (the log is a file: nothing to wait on).
  template <typename Pred>
  bool AwaitLog(Pred pred, std::chrono::milliseconds limit) const {
    constexpr auto kPollPause = std::chrono::milliseconds(20);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred(ReadAll(dir.File("fathom.log")))) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(kPollPause);
    }
    return true;
  }
};

}  // namespace fathom::testing
