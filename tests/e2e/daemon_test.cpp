// The real fathom binary, end to end: a capture file measured and reported to a UDP
// listener, what each reporting interval's log line says of a capture of known content,
// and the exit codes of start-up failures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/known_capture.hpp"
#include "e2e/report_interval.hpp"
#include "statsd/test_util.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace fathom {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testing::ReadAll;

struct Outcome {
  int code;
  std::string output;  // standard output and error
};

class DaemonTest : public ::testing::Test {
 protected:
  std::string WriteConfig(const std::string& instances, const std::string& init = "") {
    std::string path = dir_.File("fathom.yaml");
    std::ofstream(path) << "init_config:\n  idle_ttl: 300\n  statsd_ip: 127.0.0.1\n  statsd_port: "
                        << receiver_.port() << "\n  log_level: info\n"
                        << init << "instances:\n"
                        << instances;
    return path;
  }
  Outcome Fathom(std::vector<std::string> args) {
    args.insert(args.begin(), FATHOM_BINARY);
    args.push_back("-log");
    args.push_back(dir_.File("fathom.log"));
    auto p = testing::Spawn(args, dir_.File("out.txt"));
    int code = p.Wait();
    return {code, ReadAll(dir_.File("out.txt"))};
  }

  testing::TempDir dir_;
  statsd::testing::UdpReceiver receiver_;
};

TEST_F(DaemonTest, MeasuresTheSampleCaptureReportsAndExits) {
  std::string cfg = WriteConfig(std::string("  - interface: file\n    pcap: ") + FATHOM_SOURCE_DIR +
                                "/examples/sample.pcap\n    ips: [10.77.0.2]\n    tags: [env:e2e]\n");
  Outcome r = Fathom({"-cfg", cfg});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("w/ 100 packets\tRTT: 20.0"));
  // The file's one peer, after the flows.
  EXPECT_THAT(r.output, ::testing::ContainsRegex("Peer 10\\.77\\.0\\.1-10\\.77\\.0\\.2: 300 samples over 3 flows, RTT "
                                                 "min [0-9.]+ / p50 20\\.[0-9]+ / p90 [0-9.]+ / p99 [0-9.]+ / max [0-9.]+ ms"));
  // Three flows, three gauges each, then the peer's seven figures; five lines to a
  // datagram at most.
  constexpr std::size_t kLines = 3 * 3 + 7;
  std::vector<std::string> lines;
  while (auto d = receiver_.Receive(std::chrono::milliseconds(2000))) {
    std::stringstream ss(*d);
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    if (lines.size() >= kLines) break;
  }
  ASSERT_EQ(lines.size(), kLines);
  const std::string tags = "|#src:10.77.0.1,dst:10.77.0.2,env:e2e,iface:file";
  int averages = 0;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    if (line.starts_with("system.net.tcp.rtt.samples:")) {
      EXPECT_EQ(line, "system.net.tcp.rtt.samples:300|c" + tags);
      continue;
    }
    EXPECT_THAT(line, HasSubstr("|g" + tags));
    if (line.starts_with("system.net.tcp.rtt.avg:")) {
      double ms = std::stod(line.substr(std::strlen("system.net.tcp.rtt.avg:")));
      EXPECT_NEAR(ms, 20.0, 0.4);
      ++averages;
    }
    if (line.starts_with("system.net.tcp.rtt.p50:")) {
      EXPECT_NEAR(std::stod(line.substr(std::strlen("system.net.tcp.rtt.p50:"))), 20.0, 0.4);
    }
  }
  EXPECT_EQ(averages, 3);
  EXPECT_EQ(lines[9], "system.net.tcp.rtt.samples:300|c" + tags);
  EXPECT_EQ(lines[10], "system.net.tcp.rtt.flows:3|g" + tags);
}

// Each tick logs what the interval measured and what went wrong, counting only what
// moved since the tick before, on the capture's own clock (see known_capture.hpp for
// what each interval holds).
TEST_F(DaemonTest, EachIntervalsLineSaysWhatItMeasuredAndWhatItRefused) {
  constexpr int kInterval = 2;  // seconds of capture time
  const std::string pcap = dir_.File("known.pcap");
  ASSERT_FALSE(testing::WriteKnownCapture(pcap, kInterval));
  std::string cfg = WriteConfig(
      "  - interface: file\n    pcap: " + pcap + "\n    ips: [" + testing::kKnownCapturePeer + "]\n",
      testing::ReportIntervalLine(kInterval));
  Outcome r = Fathom({"-cfg", cfg});
  EXPECT_EQ(r.code, 0) << r.output;
  std::vector<std::string> lines;
  std::stringstream ss(r.output);
  for (std::string line; std::getline(ss, line);) {
    if (const auto at = line.find("Measured on "); at != std::string::npos) lines.push_back(line.substr(at));
  }
  ASSERT_GE(lines.size(), 2u) << r.output;
  EXPECT_EQ(lines[0],
            "Measured on \"file\" in the last 2 s: segments 16 seen, 4 timed, 4 matched, 4 sampled, 1 unmatched; "
            "anomalies 1 (bad_tcp_data_offset 1)");
  EXPECT_EQ(lines[1],
            "Measured on \"file\" in the last 2 s: segments 9 seen, 1 timed, 1 matched, 1 sampled, 2 unmatched; "
            "anomalies none");
  // The refused frame is named by its reason and its addresses.
  EXPECT_THAT(r.output, HasSubstr("error decoding packet: Invalid TCP data offset (from 10.0.0.1 to 198.18.0.1)"));
}

TEST_F(DaemonTest, StartUpFailuresExitWithTheirCode) {
  struct Case {
    const char* name;
    std::string instances;
    std::string init;
    int code;
    const char* logged;  // in the log file or on standard output
  };
  const Case cases[] = {
      {"no instances", "  []\n", "", 1, "Error parsing configuration file: No sniffing interfaces specified. "},
      {"quoted number", "  - interface: file\n    pcap: x\n    ips: [10.0.0.1]\n", "  snaplen: \"96\"\n", 1,
       "Error parsing configuration file: yaml-cpp: error at line"},
      {"no whitelist", "  - interface: file\n    pcap: x\n", "", 1, "Whitelists must be enabled for fathom to run"},
      {"no such device", "  - interface: nosuchdev0\n    ips: [10.0.0.1]\n", "", 1,
       "No sniffers available, baling out (please check your configuration and privileges)."},
      {"unreadable capture", "  - interface: file\n    pcap: /nonexistent.pcap\n    ips: [10.0.0.1]\n", "", 1,
       "Unable to start sniffer for interface: \"file\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cfg = WriteConfig(c.instances, c.init);
    Outcome r = Fathom({"-cfg", cfg});
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.output + ReadAll(dir_.File("fathom.log")), HasSubstr(c.logged));
  }
  Outcome help = Fathom({"-h"});
  EXPECT_EQ(help.code, 2);
  EXPECT_THAT(help.output, HasSubstr("Usage of"));
}

// A whitelist made only of the interface's own addresses ends that sniffer in set-up;
// the start check then ends the program.
TEST_F(DaemonTest, LocalOnlyWhitelistFailsTheStartCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to capture on the loopback interface";
  std::string cfg = WriteConfig("  - interface: lo\n    ips: [127.0.0.1]\n");
  Outcome r = Fathom({"-cfg", cfg});
  EXPECT_EQ(r.code, 1);
  std::string all = r.output + ReadAll(dir_.File("fathom.log"));
  EXPECT_THAT(all, HasSubstr("Whitelist cannot contain just local addresses! Bailing out : [host 127.0.0.1]"));
  EXPECT_THAT(all, HasSubstr("Unable to start sniffer for interface: \"lo\""));
}

// The daemon is one program load: it keeps the name, arguments and environment it was
// started with (its flow memory asks for huge pages itself; no malloc tunable is set).
TEST_F(DaemonTest, RunsAsStartedWithItsOwnNameArgumentsAndEnvironment) {
  // A capture "file" that is a FIFO with a writer but no data: the daemon waits in
  // its first read, long after start-up.
  const std::string fifo = dir_.File("capture.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::string cfg = WriteConfig("  - interface: file\n    pcap: " + fifo + "\n    ips: [10.77.0.2]\n");
  auto p = testing::Spawn({"env", "-u", "GLIBC_TUNABLES", FATHOM_BINARY, "-cfg", cfg, "-log", dir_.File("fathom.log")},
                          dir_.File("out.txt"));
  // Waiting in the capture file's first read means start-up is over.
  const std::string proc = "/proc/" + std::to_string(p.pid());
  const auto waiting = [&] {
    std::error_code ec;
    // The forked child holds the test's own descriptor until it runs a program.
    if (std::filesystem::read_symlink(proc + "/exe", ec) != FATHOM_BINARY) return false;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
      if (std::filesystem::read_symlink(fd.path(), ec) == fifo) return true;
    }
    return false;
  };
  bool opened = false;
  for (int i = 0; i < 500 && !(opened = waiting()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(opened) << ReadAll(dir_.File("out.txt"));
  EXPECT_THAT(ReadAll(proc + "/environ"), Not(HasSubstr("GLIBC_TUNABLES=")));
  EXPECT_EQ(ReadAll(proc + "/comm"), "fathom\n");
  std::string cmdline = ReadAll(proc + "/cmdline");
  EXPECT_EQ(cmdline, std::string(FATHOM_BINARY) + '\0' + "-cfg" + '\0' + cfg + '\0' + "-log" + '\0' +
                         dir_.File("fathom.log") + '\0');
  ::close(writer);
}

// An unreadable configuration file is a failure, reported after the pause.
TEST_F(DaemonTest, UnreadableConfigurationFileFails) {
  Outcome r = Fathom({"-cfg", dir_.File("missing.yaml")});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.output, HasSubstr("Unable to read configuration file"));
  EXPECT_THAT(ReadAll(dir_.File("fathom.log")), HasSubstr("Unable to read configuration file"));
}

}  // namespace
}  // namespace fathom
