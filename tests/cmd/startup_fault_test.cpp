// The real fathom binary ending at start-up, as each fault is told: the log's line (its
// level, the file that logs it and its text, once), standard error's text to the byte
// and the exit code. Operators grep for these lines; they stay as they are.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace fathom {
namespace {

using ::testing::Contains;
using testing::ReadAll;
using testing::RunBinary;

// A line of the log file: level, the source file that logged it, text.
using Line = std::tuple<std::string, std::string, std::string>;

// Turns the log at path into comparable tuples. A line like "... UTC | ERROR | (setup.cpp:12) |
// text" gives {"ERROR", "setup.cpp", "text"}; the line number must be there but is not captured,
// so moving a log statement breaks no expectation. Lines of another shape are dropped, and a file
// that cannot be opened gives an empty list because the first getline fails.
std::vector<Line> LogLines(const std::string& path) {
  // Static, so the pattern is compiled once for the many calls. The text group starts after
  // exactly two spaces; a third one would count as part of the text.
  static const std::regex kLine(R"(^.* UTC \| ([A-Z]+) \| \(([a-z_]+\.cpp):[0-9]+\) \|  (.*)$)");
  std::vector<Line> lines;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, kLine)) lines.emplace_back(m[1], m[2], m[3]);
  }
  return lines;
}

class StartupFaultTest : public ::testing::Test {
 protected:
  // The init text lands inside init_config, so it needs two spaces of indentation and a closing
  // line feed; instances holds ready list entries. The stream is a temporary destroyed at the end
  // of the statement, which flushes and closes the file before the binary reads it.
  void Config(const std::string& init, const std::string& instances) {
    std::ofstream(cfgPath_) << "init_config:\n  idle_ttl: 300\n  statsd_ip: 127.0.0.1\n  statsd_port: 9\n"
                        << "  log_level: info\n  log_to_file: true\n"
                        << init << "instances:\n"
                        << instances;
  }
  // The entry carries ips, so it gets past the whitelist check and a case can reach the faults
  // that come after it.
  std::string File(const std::string& pcap) { return "  - interface: file\n    ips: [10.77.0.2]\n    pcap: " + pcap + "\n"; }

  struct Case {
    const char* name;
    std::string init, instances;  // empty instances: no configuration file at all
    std::string filter;
    std::vector<Line> logged;  // each exactly once in the log
    std::string err;           // standard error, whole
  };
  // Cases of one test share dir_, so both files are removed first: a leftover configuration would
  // spoil a case that wants none, and old log lines could be counted as this run's.
  void Check(const Case& c) {
    SCOPED_TRACE(c.name);
    std::remove(cfgPath_.c_str());
    if (!c.instances.empty()) Config(c.init, c.instances);
    const std::string log = dir_.File("fathom.log");
    std::remove(log.c_str());
    const testing::Outcome r = RunBinary(dir_, {FATHOM_BINARY, "-cfg", cfgPath_, "-log", log, "-f", c.filter});
    // No code means the process had not ended. ASSERT returns from Check alone, before the
    // dereference below, and the caller's loop goes on to its next case.
    ASSERT_TRUE(r.code) << "still running; stderr: " << r.err;
    EXPECT_EQ(*r.code, 1);
    EXPECT_EQ(r.err, c.err);
    const std::vector<Line> lines = LogLines(log);
    // Other log lines may be present. Counting catches both a fault that was never logged (0) and
    // one logged twice (2).
    for (const Line& want : c.logged) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1)
          << std::get<0>(want) << " " << std::get<1>(want) << ": " << std::get<2>(want) << "\nlog:\n"
          << ReadAll(log);
    }
  }

  // Must stay ahead of cfgPath_, whose initialiser calls dir_.File: members are initialised in the
  // order they are declared.
  testing::TempDir dir_;
  const std::string cfgPath_ = dir_.File("fathom.yaml");
  const std::string sample_ = std::string(FATHOM_SOURCE_DIR) + "/examples/sample.pcap";
};

TEST_F(StartupFaultTest, EachFaultIsOneLogLineTheStandardErrorTextAndItsExitCode) {
  // Two refused files, so that the last case can expect one line for each, in the order of the
  // instances.
  const std::string refused = dir_.File("refused.pcapng"), refused2 = dir_.File("refused2.pcapng");
  testing::WriteTwoLinkTypePcapng(refused);
  testing::WriteTwoLinkTypePcapng(refused2);
  const std::string twoTypes = "an interface has a type 101 different from the type of the first interface";
  // Log text and standard error are spelt out separately because they can differ: the parsing
  // fault is logged with a trailing space and no path, while standard error names the file and has
  // no such space. In the whitelist case the first instance has ips and the second has not, so
  // looking at the first alone would miss the fault.
  const Case cases[] = {
      {"no configuration file", "", "", "tcp",
       {{"CRITICAL", "main.cpp",
         "Unable to read configuration file \"" + cfgPath_ + "\": No such file or directory"}},
       "Unable to read configuration file \"" + cfgPath_ + "\": No such file or directory\n"},
      {"configuration not parsed", "", "  []\n", "tcp",
       {{"CRITICAL", "main.cpp", "Error parsing configuration file: No sniffing interfaces specified. "}},
       "Error parsing configuration file \"" + cfgPath_ + "\": No sniffing interfaces specified.\n"},
      {"second instance without a whitelist", "", File(sample_) + "  - interface: lo\n    pcap: x\n", "tcp",
       {{"ERROR", "main.cpp",
         "Whitelists must be enabled for fathom to run (you may whitelist by IP or hostname in config file)."}},
       "Whitelists must be enabled for fathom to run (instance on interface \"lo\" has neither ips nor hosts).\n"},
      {"no capture device", "", "  - interface: nosuchdev0\n    ips: [10.0.0.1]\n", "tcp",
       {{"CRITICAL", "main.cpp", "No sniffers available, baling out (please check your configuration and privileges)."}},
       "No sniffers available, baling out (please check your configuration and privileges; interfaces that are no "
       "capture device: \"nosuchdev0\").\n"},
      {"capture file missing", "", File("/nonexistent.pcap"), "tcp",
       {{"CRITICAL", "main.cpp",
         "Unable to start sniffer for interface: \"file\" (please check your configuration and privileges)."}},
       "Unable to start sniffer for interface: \"file\" (please check your configuration and privileges): "
       "/nonexistent.pcap: No such file or directory\n"},
      {"filter rejected at set-up", "", File(sample_), "tcp and (((",
       {{"CRITICAL", "setup.cpp", "error setting BPF filter: can't parse filter expression: syntax error"}},
       "Sniffer for interface \"file\" cannot run: can't parse filter expression: syntax error\n"},
      {"every capture file refused", "", File(refused) + File(refused2), "tcp",
       {{"CRITICAL", "main.cpp", "Capture file \"" + refused + "\" could not be read: " + twoTypes},
        {"CRITICAL", "main.cpp", "Capture file \"" + refused2 + "\" could not be read: " + twoTypes}},
       "Capture file \"" + refused + "\" could not be read: " + twoTypes + "\nCapture file \"" + refused2 +
           "\" could not be read: " + twoTypes + "\n"},
  };
  for (const Case& c : cases) Check(c);
}

// The drop happens only as root: without it the run goes on.
TEST_F(StartupFaultTest, AUserThatCannotBeSwitchedToIsAFault) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: privileges are dropped only by root";
  // The capture file and its whitelist are usable, which leaves the unknown user as the one fault
  // to report.
  Check({"unknown user", "  user: nosuchuser\n", File(sample_), "tcp",
         {{"CRITICAL", "main.cpp", "Unable to drop privileges: user \"nosuchuser\" not found"}},
         "Unable to drop privileges: user \"nosuchuser\" not found\n"});
}

}  // namespace
}  // namespace fathom
