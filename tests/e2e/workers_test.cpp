// The real fathom binary reading one generated capture (many connections opening and
// closing, IPv4 and IPv6, some behind a VLAN tag) with 1, 2 and 4 capture workers: what
// it reports (every flow's summary line, every peer's over the whole file, and the
// gauges and peer figures its last report sends) is the same, line for line. The file
// is read in place (mapped); the same bytes on standard input are read by libpcap, with
// 1 and 4 workers, and give the same lines again.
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
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace fathom {
namespace {

using testing::ReadAll;

// The lines of a run's log that carry figures, without their time stamps and call
// sites, sorted: workers finish in any order. ("Flow expired" lines name the first few
// expiries of a report, which depend on that order; they carry no figures.)
std::vector<std::string> Figures(const std::string& log) {
  static const std::regex kept(R"(\|  ((Flow (?!expired)|Peer |Reported successfully! ).*))");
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
  EXPECT_GT(count("Reported successfully! Metric: "), 1500);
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

}  // namespace
}  // namespace fathom
