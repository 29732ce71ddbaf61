// The real fathom binary reading one generated capture (many connections opening and
// closing, IPv4 and IPv6, some behind a VLAN tag) with 1, 2 and 4 capture workers: what
// it reports (every flow's summary line, every peer's over the whole file, and the
// gauges and peer figures its last report sends) is the same, line for line. The file
// is read in place (mapped); the same bytes on standard input are read by libpcap, with
// 1 and 4 workers, and give the same lines again. And live workers on a veth pair, each
// pinned to the CPU its instance's `cpus` give it.
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/ip_address.hpp"
#include "pcapgen/conversation.hpp"
#include "statsd/test_util.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/proc_status.hpp"
#include "support/temp_dir.hpp"

namespace fathom {
namespace {

using testing::ReadAll;

// The lines of a run's log that carry figures, without their time stamps and call
// sites, sorted: workers finish in any order. ("Flow expired" lines and a report's
// flow lines name its first few expiries and flows, which depend on that order; how
// many more it reported does not.)
std::vector<std::string> Figures(const std::string& log) {
  static const std::regex kept(
      R"(\|  ((Flow (?!expired)|Peer |Reported successfully! Peer: |\.\.\. and \d+ more (flows|peers) reported$).*))");
  std::vector<std::string> out;
  std::stringstream ss(log);
  for (std::string line; std::getline(ss, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kept)) out.push_back(m[1]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WorkersTest, OneTwoAndFourWorkersReportTheSameFigures) {
  testing::TempDir dir;
  pcapgen::GenOptions o;
  o.flows = 300;
  o.packets = 150'000;
  o.flowPackets = 200;  // connections close and new ones open: flows expire on the way
  o.rttMinUs = 500;
  o.rttMaxUs = 60'000;
  o.bulkRatio = 0.3;
  o.vlanRatio = 0.3;
  o.ipv6Ratio = 0.4;
  o.delayedAck = 0.3;
  o.loss = 0.01;
  o.dupAck = 0.05;
  // A few local hosts and peers: every peer's flows are spread over the workers.
  o.localNet = *pcapgen::ParseIpv4Network("10.1.0.0/30");
  o.remoteNet = *pcapgen::ParseIpv4Network("198.18.0.0/29");
  o.remoteHosts = 3;
  auto gen = pcapgen::GenerateCapture(o, dir.File("gen.pcap"));
  ASSERT_FALSE(gen.error) << gen.error.Message();

  std::vector<std::string> peers;
  for (uint8_t host = 1; host <= 3; ++host) {
    peers.push_back(fmt::format("198.18.0.{}", host));
    peers.push_back(IPAddress::V6(pcapgen::MappedPeerIPv6({198, 18, 0, host})).Text());
  }
  struct Run {
    int workers;
    bool standardInput;  // the file on standard input ("-"), read by libpcap
    std::string name;
  };
  const Run runs[] = {{1, false, "1 worker"},
                      {2, false, "2 workers"},
                      {4, false, "4 workers"},
                      {1, true, "1 worker, through libpcap"},
                      {4, true, "4 workers, through libpcap"}};
  std::map<std::string, std::vector<std::string>> figures;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    statsd::testing::UdpReceiver receiver;
    const std::string cfg = dir.File(fmt::format("w{}{}.yaml", run.workers, run.standardInput ? "-stdin" : ""));
    std::ofstream(cfg) << "init_config:\n  idle_ttl: 300\n  expired_ttl: 1\n  statsd_ip: 127.0.0.1\n  statsd_port: "
                       << receiver.port() << "\n  log_level: info\n"
                       << "instances:\n  - interface: file\n    pcap: "
                       << (run.standardInput ? std::string("\"-\"") : dir.File("gen.pcap")) << "\n    workers: " << run.workers
                       << "\n    ips: [" << fmt::format("{}", fmt::join(peers, ", ")) << "]\n    tags: [env:workers]\n";
    const std::string out = dir.File(fmt::format("w{}{}.out", run.workers, run.standardInput ? "-stdin" : ""));
    const std::string command = fmt::format("exec '{}' -cfg '{}' -log '{}'{}", FATHOM_BINARY, cfg, dir.File("unused.log"),
                                            run.standardInput ? " < '" + dir.File("gen.pcap") + "'" : "");
    auto daemon = testing::Spawn({"/bin/sh", "-c", command}, out);
    ASSERT_EQ(daemon.Wait(), 0) << ReadAll(out);
    const std::string log = ReadAll(out);
    EXPECT_EQ(log.find("mapped and read in place") != std::string::npos, !run.standardInput);
    figures[run.name] = Figures(log);
  }
  const std::vector<std::string>& one = figures["1 worker"];
  const auto count = [&](std::string_view prefix) {
    return std::count_if(one.begin(), one.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  // Enough of everything for the comparison to mean something.
  EXPECT_GT(count("Flow "), 500);
  EXPECT_GE(count("Peer "), 12);  // 4 local hosts, 3 peers, both families
  uint64_t reported = 0;  // flows of the reports beyond the few each logs
  for (const std::string& l : one) {
    if (l.ends_with(" more flows reported")) reported += std::stoull(l.substr(std::string_view("... and ").size()));
  }
  EXPECT_GT(reported, 500u);
  EXPECT_GE(count("Reported successfully! Peer: "), 12);
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    const std::vector<std::string>& these = figures[run.name];
    EXPECT_EQ(these.size(), one.size());
    std::vector<std::string> onlyOne, onlyThis;
    std::set_difference(one.begin(), one.end(), these.begin(), these.end(), std::back_inserter(onlyOne));
    std::set_difference(these.begin(), these.end(), one.begin(), one.end(), std::back_inserter(onlyThis));
    EXPECT_TRUE(onlyOne.empty() && onlyThis.empty())
        << onlyOne.size() << " lines only with one worker (first: " << (onlyOne.empty() ? "" : onlyOne.front())
        << "), " << onlyThis.size() << " only with " << run.name << " (first: "
        << (onlyThis.empty() ? "" : onlyThis.front()) << ")";
  }
}

TEST(WorkersTest, LiveWorkersRunEachOnTheCpuItsInstanceGivesIt) {
  testing::NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << net.why();
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs to pin two workers to";
  testing::TempDir dir;
  const std::string cfg = dir.File("fathom.yaml"), log = dir.File("fathom.log");
  std::ofstream(cfg) << "init_config:\n  statsd_ip: 127.0.0.1\n  statsd_port: 8125\n  log_to_file: true\n  log_level: info\n"
                     << "instances:\n  - interface: " << net.InterfaceA() << "\n    ips: [" << net.AddressB()
                     << "]\n    workers: 2\n    cpus: [" << cpus[1] << ", " << cpus[0] << "]\n";
  testing::Process daemon = net.RunInA({FATHOM_BINARY, "-cfg", cfg, "-log", log}, dir.File("daemon.out"));
  ASSERT_TRUE(testing::Eventually([&] { return ReadAll(log).find("reading in packets") != std::string::npos; }))
      << ReadAll(log) << ReadAll(dir.File("daemon.out"));
  // Each CPU holds exactly one thread; every other thread may run anywhere (a thread
  // that ended while it was read has no list).
  std::map<std::string, int> pinned;
  const std::string anywhere = testing::ThreadsOf(::getpid()).begin()->second["Cpus_allowed_list"];
  const bool ok = testing::Eventually([&] {
    pinned.clear();
    for (auto& [tid, status] : testing::ThreadsOf(daemon.pid())) {
      const std::string& list = status["Cpus_allowed_list"];
      if (!list.empty() && list != anywhere) ++pinned[list];
    }
    return pinned.size() == 2;
  });
  ::kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0) << ReadAll(log);
  ASSERT_TRUE(ok) << ReadAll(log) << ReadAll(dir.File("daemon.out"));
  EXPECT_EQ(pinned, (std::map<std::string, int>{{std::to_string(cpus[0]), 1}, {std::to_string(cpus[1]), 1}}));
  EXPECT_NE(ReadAll(log).find("2 capture workers"), std::string::npos) << ReadAll(log);
}

}  // namespace
}  // namespace fathom
