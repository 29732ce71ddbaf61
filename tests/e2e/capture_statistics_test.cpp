// The live capture loop's debug statistics, from the real daemon on a veth pair: the
// closing "Capture statistics" line counts every frame sent to it (frames handed over a
// batch at a time, the last ones after the stop), none dropped.
#include <signal.h>

#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "pcapgen/conversation.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace fathom {
namespace {

using testing::ReadAll;

TEST(CaptureStatisticsTest, ClosingLineCountsEveryFrameSentAtDebugLevel) {
  constexpr uint64_t kFrames = 20000;
  testing::NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << net.why();
  testing::TempDir dir;
  // Every connection goes to one of the whitelisted peers, 198.18.0.1 and .2.
  pcapgen::GenOptions opts;
  opts.flows = 20;
  opts.packets = kFrames;
  opts.remoteNet = *pcapgen::ParseIpv4Network("198.18.0.0/30");
  opts.remoteHosts = 2;
  const pcapgen::GenResult gen = pcapgen::GenerateCapture(opts, dir.File("in.pcap"));
  ASSERT_FALSE(gen.error) << gen.error.Message();

  const std::string cfg = dir.File("fathom.yaml"), log = dir.File("fathom.log");
  std::ofstream(cfg) << "init_config:\n  snaplen: 96\n  idle_ttl: 300\n  statsd_ip: 127.0.0.1\n"
                     << "  statsd_port: 8125\n  log_to_file: true\n  log_level: debug\n"
                     << "instances:\n  - interface: " << net.InterfaceA() << "\n    ips: [198.18.0.1, 198.18.0.2]\n";
  testing::Process daemon = net.RunInA({FATHOM_BINARY, "-cfg", cfg, "-log", log}, dir.File("daemon.out"));
  ASSERT_TRUE(testing::Eventually([&] { return ReadAll(log).find("reading in packets") != std::string::npos; }))
      << ReadAll(log) << ReadAll(dir.File("daemon.out"));
  const std::string sent = dir.File("blast.out");
  ASSERT_EQ(net.RunInB({FATHOM_BLAST, "--iface", net.InterfaceB(), "--threads", "2", "--count",
                        std::to_string(kFrames), dir.File("in.pcap")},
                       sent)
                .Wait(),
            0)
      << ReadAll(sent);
  ASSERT_NE(ReadAll(sent).find("blast_sent=" + std::to_string(kFrames) + "\n"), std::string::npos) << ReadAll(sent);
  ::kill(daemon.pid(), SIGTERM);
  ASSERT_EQ(daemon.Wait(), 0) << ReadAll(log);

  const std::string text = ReadAll(log);
  const std::regex line(R"(Capture statistics on "[^"]+": received (\d+), dropped (\d+), interface dropped \d+, longest gap \d+ us)");
  std::smatch last;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) last = *it;
  ASSERT_FALSE(last.empty()) << text;
  EXPECT_EQ(std::stoull(last[1].str()), kFrames);
  EXPECT_EQ(last[2].str(), "0");
}

}  // namespace
}  // namespace fathom
