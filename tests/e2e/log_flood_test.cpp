// The real fathom binary and a flood of 100,000 spoofed data-and-echo pairs (each pair
// a flow of its own to the whitelisted peer) at the shipped log level: each report logs
// at most its first kFlowsLoggedPerReport flows and kPeersLoggedPerReport peers, then
// one count line each, and the agent receives every gauge the counts tell of. Read
// from a capture file (1,000 spoofed local addresses, each a peer), every pair is
// reported; offered to a live interface whose log rolls, the flood leaves the start-up
// lines in the log.
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pcapgen/capture_writer.hpp"
#include "reporter/reporter.hpp"
#include "statsd/test_util.hpp"
#include "support/netns.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace fathom {
namespace {

using pcapgen::Direction;
using pcapgen::kAck;
using pcapgen::kPsh;
using testing::ReadAll;

constexpr uint32_t kPairs = 100'000;
constexpr uint32_t kPortsPerLocal = 100;  // so 1,000 spoofed local addresses, each a peer
constexpr int64_t kT0 = int64_t{1'700'000'000} * 1'000'000'000;
constexpr int64_t kPairGapNs = 100'000;  // 100,000 pairs over 10 s of capture time
constexpr int64_t kEchoNs = 1'000'000;
constexpr int kReportInterval = 2;  // s: several reports over the flood
constexpr int kIdleTtl = 1;         // s: the flows expire on the way, as a flood's do
constexpr auto kRunLimit = std::chrono::seconds(60);
// Offered to the live interface in 1 s: what a capture does not take is left out of the counts.
constexpr int kLivePps = 200'000;
constexpr const char* kPeer = "198.51.100.7";

// The message of a log line, without its time, level and call site.
std::string Message(const std::string& line) {
  constexpr std::string_view kSiteEnd = ") |  ";
  const auto at = line.find(kSiteEnd);
  return at == std::string::npos ? line : line.substr(at + kSiteEnd.size());
}

// Each pair: a data segment from the local side and the peer's echo of its timestamp
// 1 ms later, on a connection of its own. Read from a file, the local addresses are
// spoofed too (10.0.x.y, kPortsPerLocal ports each: every address a peer of its own); a
// live interface takes as local only its own address, `local`, and then the ports vary.
Error WriteFlood(const std::string& path, std::optional<framegen::IPv4Address> local = std::nullopt) {
  constexpr uint32_t kPortsPerPeerPort = 50'000;
  pcapgen::CaptureWriter w;
  if (Error e = w.Open(path, DLT_EN10MB, 128)) return e;
  for (uint32_t i = 0; i < kPairs; ++i) {
    pcapgen::Endpoints ends;
    ends.peer = {198, 51, 100, 7};
    if (local) {
      ends.local = *local;
      ends.localPort = static_cast<uint16_t>(1024 + i % kPortsPerPeerPort);
      ends.peerPort = static_cast<uint16_t>(443 + i / kPortsPerPeerPort);
    } else {
      const uint32_t host = i / kPortsPerLocal;
      ends.local = {10, 0, static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)};
      ends.localPort = static_cast<uint16_t>(20000 + i % kPortsPerLocal);
    }
    pcapgen::ScriptedFlow flow(w, ends);
    const int64_t t = kT0 + int64_t{i} * kPairGapNs;
    if (Error e = flow.Append({.timeNs = t, .dir = Direction::LocalToPeer, .seq = 1, .ack = 1, .flags = kAck | kPsh,
                               .payloadLen = 100, .tsval = 1000 + i, .tsecr = 1})) {
      return e;
    }
    if (Error e = flow.Append({.timeNs = t + kEchoNs, .dir = Direction::PeerToLocal, .seq = 1, .ack = 101,
                               .flags = kAck, .tsval = 5, .tsecr = 1000 + i})) {
      return e;
    }
  }
  return w.Close();
}

// Metric lines of the agent, counted as they come (the socket's queue would not hold a
// flood's; it is made large too, where the test may).
class Agent {
 public:
  // An agent in the calling thread's network namespace.
  Agent() {
    int big = 64 << 20;
    (void)::setsockopt(rx_.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    reader_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto datagram = rx_.Receive(std::chrono::milliseconds(20));
        if (!datagram) continue;
        for (const std::string& line : statsd::testing::Lines(*datagram)) {
          flowGauges_ += line.starts_with("system.net.tcp.rtt.avg:");
          peerCounts_ += line.starts_with("system.net.tcp.rtt.samples:");
        }
      }
    });
  }
  uint16_t port() const { return rx_.port(); }
  // The flows' average gauges and the peers' sample counts received so far.
  uint64_t FlowGauges() const { return flowGauges_; }
  uint64_t PeerCounts() const { return peerCounts_; }
  // Once the sender has ended: reads what is left at the socket.
  void Drain() {
    for (uint64_t before = ~uint64_t{0}; before != flowGauges_ + peerCounts_;) {
      before = flowGauges_ + peerCounts_;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    reader_.request_stop();
    reader_.join();
  }

 private:
  statsd::testing::UdpReceiver rx_;
  std::atomic<uint64_t> flowGauges_ = 0, peerCounts_ = 0;
  std::jthread reader_;  // last: started once the rest is in place
};

// The log and its rolls, oldest first, as messages.
struct Log {
  std::vector<std::string> messages;
  std::size_t bytes = 0, rolls = 0;
};

Log ReadLog(const std::filesystem::path& dir, const std::string& name) {
  std::vector<std::filesystem::path> rolls;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(name + ".")) rolls.push_back(e.path());
  }
  std::sort(rolls.begin(), rolls.end(), [](const auto& a, const auto& b) {
    return std::stoul(a.extension().string().substr(1)) < std::stoul(b.extension().string().substr(1));
  });
  std::string text;
  for (const auto& r : rolls) text += ReadAll(r.string());
  text += ReadAll((dir / name).string());
  Log log{{}, text.size(), rolls.size()};
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) log.messages.push_back(Message(line));
  return log;
}

// What the reports' lines say: flows and peers logged, and the counts of the rest.
struct Reported {
  uint64_t flows = 0, peers = 0;  // logged and counted
  uint64_t countedReports = 0;    // reports with a "... and M more flows reported" line
};

// Checks each count line against the lines before it: the flow lines since the last
// peer or count line are the first kFlowsLoggedPerReport flows' (three each), the peer
// lines since the last count line the first kPeersLoggedPerReport peers'.
Reported CheckReportLines(const std::vector<std::string>& messages) {
  const std::regex flowsHeld(R"(^\.\.\. and (\d+) more flows reported$)");
  const std::regex peersHeld(R"(^\.\.\. and (\d+) more peers reported$)");
  Reported r;
  uint64_t flowLines = 0, peerLines = 0;
  for (const std::string& m : messages) {
    std::smatch match;
    if (m.starts_with("Reported successfully! Metric: [")) {
      ++flowLines;
      ++r.flows;
    } else if (m.starts_with("Reported successfully! Peer: [")) {
      ++peerLines;
      ++r.peers;
      flowLines = 0;
    } else if (std::regex_match(m, match, flowsHeld)) {
      ++r.countedReports;
      EXPECT_EQ(flowLines, 3 * reporter::kFlowsLoggedPerReport) << "flow lines of report " << r.countedReports;
      r.flows += 3 * std::stoull(match[1]);
      flowLines = 0;
    } else if (std::regex_match(m, match, peersHeld)) {
      EXPECT_EQ(peerLines, reporter::kPeersLoggedPerReport) << "peer lines of report " << r.countedReports;
      r.peers += std::stoull(match[1]);
      flowLines = peerLines = 0;
    }
  }
  EXPECT_LE(flowLines, 3 * reporter::kFlowsLoggedPerReport) << "flow lines of the last report";
  EXPECT_LE(peerLines, reporter::kPeersLoggedPerReport) << "peer lines of the last report";
  r.flows /= 3;
  return r;
}

// A live interface logs to the rolled file; a capture file to standard output, which
// keeps every line (its end-of-file summary names each flow).
std::string Config(uint16_t agentPort, const std::string& iface, const std::string& pcap) {
  return fmt::format(
      "init_config:\n  statsd_ip: 127.0.0.1\n  statsd_port: {}\n  log_level: info\n  log_to_file: {}\n"
      "  idle_ttl: {}\n  report_interval: {}\ninstances:\n  - interface: {}\n{}    ips: [{}]\n",
      agentPort, pcap.empty(), kIdleTtl, kReportInterval, iface, pcap.empty() ? "" : "    pcap: " + pcap + "\n",
      kPeer);
}

// Read from the file, every pair is a flow measured once: the log's counts and the
// agent's gauges agree, and cover every pair.
TEST(LogFloodTest, ReportLinesAreBoundedAndEveryGaugeIsSentForAFloodReadFromAFile) {
  testing::TempDir dir;
  const std::string pcap = dir.File("flood.pcap"), cfg = dir.File("fathom.yaml");
  ASSERT_FALSE(WriteFlood(pcap)) << "writing the capture";
  Agent agent;
  std::ofstream(cfg) << Config(agent.port(), "file", pcap);
  const testing::Outcome run =
      testing::RunBinary(dir, {FATHOM_BINARY, "-cfg", cfg, "-log", dir.File("fathom.log")}, kRunLimit);
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  agent.Drain();

  std::vector<std::string> messages;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) messages.push_back(Message(line));
  const Reported r = CheckReportLines(messages);
  EXPECT_GE(r.countedReports, 3u) << "the flood should span several reports";
  // Flows still in the table at the end of the file are reported by the last report
  // too: some pairs are reported twice, none is missed.
  EXPECT_GE(r.flows, kPairs);
  EXPECT_EQ(agent.FlowGauges(), r.flows) << "gauges lost on the way to the agent";
  EXPECT_EQ(agent.PeerCounts(), r.peers);
  EXPECT_GE(r.peers, kPairs / kPortsPerLocal);
}

// The flood offered to a live interface: the start-up lines are still in the log once
// every flow has been reported, and the agent has every gauge the log counts.
TEST(LogFloodTest, StartUpLinesOutliveAFloodOnALiveInterface) {
  testing::NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << net.why();
  testing::TempDir dir;
  const std::string pcap = dir.File("flood.pcap"), cfg = dir.File("fathom.yaml"), logDir = dir.File("log");
  const std::string logPath = logDir + "/fathom.log";
  // The log's directory belongs to the daemon's user, so that it rolls the log as it
  // would in /var/log/fathom; the user must reach it.
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  std::filesystem::create_directory(logDir);
  ASSERT_EQ(::chown(logDir.c_str(), nobody->pw_uid, static_cast<gid_t>(-1)), 0);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  ASSERT_FALSE(WriteFlood(pcap, framegen::IPv4Address{10, 78, 0, 1})) << "writing the capture";
  ASSERT_EQ(std::string(net.AddressA()), "10.78.0.1");
  std::unique_ptr<Agent> agent;
  std::thread([&] {
    if (net.EnterA()) agent = std::make_unique<Agent>();
  }).join();
  ASSERT_TRUE(agent) << "no agent in the daemon's namespace";
  std::ofstream(cfg) << Config(agent->port(), net.InterfaceA(), "");
  testing::Process daemon = net.RunInA({FATHOM_BINARY, "-cfg", cfg, "-log", logPath}, dir.File("daemon.out"));
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  while (ReadAll(logPath).find("reading in packets") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadAll(logPath) << ReadAll(dir.File("daemon.out"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string sent = dir.File("blast.out");
  ASSERT_EQ(net.RunInB({FATHOM_BLAST, "--iface", net.InterfaceB(), "--pps", std::to_string(kLivePps), pcap}, sent)
                .Wait(),
            0)
      << ReadAll(sent);
  // The flows expire idle_ttl after their pair, and the report after that carries them:
  // once a whole interval has brought no gauge, every flow has been reported.
  const auto quiet = std::chrono::milliseconds(kReportInterval * 1000 + 500);
  for (auto [seen, since] = std::pair(agent->FlowGauges(), std::chrono::steady_clock::now());
       seen == 0 || std::chrono::steady_clock::now() - since < quiet;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "gauges still coming, or none: " << seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (const uint64_t now = agent->FlowGauges(); now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    }
  }
  ::kill(daemon.pid(), SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << ReadAll(dir.File("daemon.out"));
  agent->Drain();

  const Log log = ReadLog(logDir, "fathom.log");
  for (const std::string& startUp :
       {"Will attempt sniffing off interface \"" + net.InterfaceA() + "\"", std::string("Privileges dropped: ")}) {
    EXPECT_TRUE(std::any_of(log.messages.begin(), log.messages.end(),
                            [&](const std::string& m) { return m.starts_with(startUp); }))
        << "the start-up line \"" << startUp << "\" is gone: " << log.bytes << " bytes, " << log.rolls << " rolls";
  }
  const Reported r = CheckReportLines(log.messages);
  EXPECT_GE(r.countedReports, 1u);
  // Most pairs are captured; whatever was, the agent has every gauge the log counts.
  EXPECT_GT(r.flows, kPairs / 2);
  EXPECT_EQ(agent->FlowGauges(), r.flows);
  EXPECT_EQ(agent->PeerCounts(), r.peers);
  std::cout << "log: " << log.bytes << " bytes, " << log.messages.size() << " lines, " << r.countedReports
            << " reports with a count, " << log.rolls << " rolls\n";
}

}  // namespace
}  // namespace fathom
