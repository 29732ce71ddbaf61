// The real fathom binary in its analysis mode (-r FILE -peers ADDR): its command lines,
// exit codes and error lines; its JSON and CSV read back with Python's own parsers
// and held against the daemon's figures for the same capture; its samples file; and
// the plot script drawn from that file.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "statsd/test_util.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace fathom {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Outcome;
using testing::ReadAll;
using testing::RunBinary;
using testing::TempDir;

const std::string kSample = std::string(FATHOM_SOURCE_DIR) + "/examples/sample.pcap";
const std::string kSample6 = std::string(FATHOM_SOURCE_DIR) + "/examples/sample6.pcap";
// The whitelisted peer of each bundled capture.
constexpr const char* kPeer = "10.77.0.2";
constexpr const char* kPeer6 = "fd77::2";
// A sketch quantile is printed by the daemon in full and by -format json/csv to the
// nanosecond (6 decimals of a millisecond).
constexpr double kSixDecimals = 5e-7;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// One row as analyse_rows.py prints it: every field by name.
using Row = std::map<std::string, std::string>;

double Num(const Row& r, const std::string& field) {
  auto it = r.find(field);
  EXPECT_NE(it, r.end()) << "no field " << field;
  return it == r.end() ? NAN : std::stod(it->second);
}

// `text` (what fathom wrote) parsed by Python's json or csv module, or an SVG by its XML
// parser; a parse failure fails the test.
std::vector<Row> ParseWithPython(const TempDir& dir, const std::string& mode, const std::string& text) {
  const std::string in = dir.File("parse-input");
  std::ofstream(in, std::ios::binary) << text;
  const Outcome r = RunBinary(dir, {"/usr/bin/env", "python3", FATHOM_ANALYSE_ROWS, mode, in});
  EXPECT_EQ(r.code, 0) << "python3 could not parse the " << mode << ":\n" << r.err << "\n" << text;
  std::vector<Row> rows;
  for (const std::string& line : Lines(r.out)) {
    Row row;
    std::stringstream ss(line);
    for (std::string field; std::getline(ss, field, '\t');) {
      const auto eq = field.find('=');
      row[field.substr(0, eq)] = field.substr(eq + 1);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

uint64_t NearestRank(std::vector<double> sorted, int percent) {
  std::sort(sorted.begin(), sorted.end());
  const auto n = static_cast<uint64_t>(sorted.size());
  const uint64_t rank = std::clamp<uint64_t>((n * percent + 99) / 100, 1, n);
  return static_cast<uint64_t>(std::llround(sorted[rank - 1] * 1e6));  // in ns
}

class AnalyseTest : public ::testing::Test {
 protected:
  Outcome Fathom(std::vector<std::string> args) {
    args.insert(args.begin(), FATHOM_BINARY);
    return RunBinary(dir_, args);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_.File(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  TempDir dir_;
};

TEST_F(AnalyseTest, CommandLinesExitCodesAndFirstLines) {
  const std::string refused = dir_.File("two-link-types.pcapng");
  testing::WriteTwoLinkTypePcapng(refused);
  // A pcap global header (microseconds, Ethernet) and no record.
  const std::string headerOnly =
      Write("empty.pcap", std::string("\xd4\xc3\xb2\xa1\x02\x00\x04\x00\0\0\0\0\0\0\0\0\xff\xff\0\0\x01\0\0\0", 24));
  const std::string notCapture = Write("notes.txt", "not a capture\n");
  const std::string verbose = Write("verbose.yaml", "init_config:\n  idle_ttl: 300\n  expired_ttl: 5\n  log_level: info\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err;                    // the whole of standard error on a fault; else a part of it ("": none)
    std::vector<std::string> firstOut;  // each line of standard output begins with these, in order
  };
  const std::vector<Case> cases = {
      {"table, the default",
       {"-r", kSample, "-peers", kPeer},
       0,
       "",
       {"Flows (RTT in ms)",
        "FLOW                            SAMPLES      MEAN    JITTER       MIN       P50       P99       MAX      LAST",
        "10.77.0.1:51478-10.77.0.2:8080      100    20.042     0.240     0.008    20.238    20.413    20.500    20.242"}},
      {"json lines",
       {"--r=" + kSample, "-peers=" + std::string(kPeer), "-format", "json"},
       0,
       "",
       {R"({"kind":"flow","key":"10.77.0.1:51478-10.77.0.2:8080","samples":100,"mean_ms":20.041829,"jitter_ms":0.239794,)"
        R"("min_ms":0.007504,"p50_ms":20.237812,"p99_ms":20.412506,"max_ms":20.500455,"last_ms":20.242291})"}},
      {"csv over IPv6, the peer written another way",
       {"-r", kSample6, "-peers", "FD77:0::2", "-format=csv"},
       0,
       "",
       {"kind,key,samples,flows,mean_ms,jitter_ms,min_ms,p50_ms,p90_ms,p99_ms,max_ms,last_ms",
        "flow,[fd77::1]:35246-[fd77::2]:8080,100,,20.020779,"}},
      {"two files: each row names its file",
       {"-r", kSample, "-r", kSample6, "-peers", std::string(kPeer) + ", " + kPeer6, "-format", "json"},
       0,
       "",
       {R"({"kind":"flow","file":")" + kSample + R"(","key":"10.77.0.1:51478-10.77.0.2:8080",)"}},
      {"a file without records: empty tables",
       {"-r", headerOnly, "-peers", kPeer},
       0,
       "",
       {"Flows (RTT in ms)", "FLOW ", "", "Peers (RTT in ms)", "PEER "}},
      {"info-level logging goes to standard error only",
       {"-cfg", verbose, "-r", kSample, "-peers", kPeer, "-format", "csv"},
       0,
       "| INFO |",
       {"kind,key,samples,", "flow,10.77.0.1:51478-10.77.0.2:8080,100,,20.041829,"}},
      {"no -peers", {"-r", kSample}, 2, "-r needs -peers: the whitelisted peers' addresses, comma-separated.\n", {}},
      {"a peer that is no address",
       {"-r", kSample, "-peers", "10.77.0.2,db.example"},
       2,
       "-peers: \"db.example\" is not an IPv4 or IPv6 address.\n",
       {}},
      {"an empty peer", {"-r", kSample, "-peers", "10.77.0.2,"}, 2, "-peers: \"\" is not an IPv4 or IPv6 address.\n", {}},
      {"a zone", {"-r", kSample, "-peers", "fe80::1%eth0"}, 2, "-peers: \"fe80::1%eth0\" is not an IPv4 or IPv6 address.\n", {}},
      {"a format that is none",
       {"-r", kSample, "-peers", kPeer, "-format", "xml"},
       2,
       "-format \"xml\" is not a format; accepted: table, json, csv.\n",
       {}},
      {"-peers without -r", {"-peers", kPeer}, 2, "-peers, -format and -samples go with -r (the analysis of capture files).\n", {}},
      {"a missing file",
       {"-r", kSample, "-r", dir_.File("missing.pcap"), "-peers", kPeer},
       1,
       "Capture file \"" + dir_.File("missing.pcap") + "\" cannot be read: No such file or directory\n",
       {}},
      {"a directory",
       {"-r", dir_.path().string(), "-peers", kPeer},
       1,
       "Capture file \"" + dir_.path().string() + "\" cannot be read: it is a directory\n",
       {}},
      {"not a capture file",
       {"-r", notCapture, "-peers", kPeer},
       1,
       "Capture file \"" + notCapture + "\" cannot be read: unknown file format\n",
       {}},
      {"a capture the library refuses",
       {"-r", refused, "-peers", kPeer},
       1,
       "Capture file \"" + refused + "\" cannot be read: an interface has a type 101 different from the type of the first interface\n",
       {}},
      {"a samples file that cannot be written",
       {"-r", kSample, "-peers", kPeer, "-samples", dir_.File("no/such/dir.csv")},
       1,
       "Cannot write samples file \"" + dir_.File("no/such/dir.csv") + "\": No such file or directory\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = Fathom(c.args);
    ASSERT_TRUE(r.code) << "still running; stderr: " << r.err;
    EXPECT_EQ(*r.code, c.code) << r.err;
    if (c.code != 0) {
      EXPECT_EQ(r.err, c.err);
      EXPECT_THAT(r.out, IsEmpty());
      continue;
    }
    if (c.err.empty()) {
      EXPECT_THAT(r.err, IsEmpty());
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.err));
    }
    const std::vector<std::string> out = Lines(r.out);
    ASSERT_GE(out.size(), c.firstOut.size()) << r.out;
    for (std::size_t i = 0; i < c.firstOut.size(); ++i) {
      EXPECT_TRUE(out[i].starts_with(c.firstOut[i])) << "line " << i << ": " << out[i] << "\nwanted: " << c.firstOut[i];
    }
  }
}

// With standard error on a terminal, a progress line is drawn while a file is read and
// cleared at the end. The capture comes through a FIFO, half of it first: the line must
// show while fathom waits for the rest (no sleep: the test reads the terminal until it
// does).
TEST_F(AnalyseTest, ProgressLineOnATerminalWhileAFileIsReadThenCleared) {
  const std::string fifo = dir_.File("feed.pcap"), out = dir_.File("rows.csv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing before fathom opens it: a FIFO without a writer reads as an
  // empty file. Opened both ways, so the open does not wait for a reader; non-blocking,
  // so no write waits for good on a fathom that has gone.
  const int feed = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(feed, 0);
  auto writeAll = [&](std::string_view bytes) {
    const auto until = std::chrono::steady_clock::now() + testing::kExitLimit;
    while (!bytes.empty() && std::chrono::steady_clock::now() < until) {
      const ssize_t n = ::write(feed, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else {
        pollfd p{feed, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
    return bytes.empty();
  };
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal here";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || ::dup2(o, 1) < 0 || ::dup2(slave, 2) < 0) ::_exit(126);
    ::execl(FATHOM_BINARY, FATHOM_BINARY, "-r", fifo.c_str(), "-peers", kPeer, "-format", "csv", nullptr);
    ::_exit(127);
  }
  ::close(slave);
  const std::string capture = ReadAll(kSample);
  const std::size_t half = capture.size() / 2;
  ASSERT_TRUE(writeAll(std::string_view(capture).substr(0, half)));

  std::string terminal;
  auto readTerminal = [&](const std::function<bool()>& enough) {
    const auto until = std::chrono::steady_clock::now() + testing::kExitLimit;
    while (!enough() && std::chrono::steady_clock::now() < until) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return;  // the last writer has gone: fathom has ended
      terminal.append(buf, static_cast<std::size_t>(n));
    }
  };
  // Lines before the first records are read say 0 packets; one with the records read
  // so far must come while the rest has not been written.
  const std::regex line(R"(\r[1-9]\d* packets, \d+ packets/s\x1b\[K)");
  readTerminal([&] { return std::regex_search(terminal, line); });
  ASSERT_TRUE(std::regex_search(terminal, line)) << "no progress line with half the file read: " << terminal;

  ASSERT_TRUE(writeAll(std::string_view(capture).substr(half)));
  ::close(feed);
  readTerminal([] { return false; });
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(terminal.ends_with("\r\x1b[K")) << terminal;
  // The terminal had the progress only; the rows went to standard output.
  EXPECT_EQ(terminal.find('\n'), std::string::npos) << terminal;
  const std::vector<std::string> rows = Lines(ReadAll(out));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_TRUE(rows[4].starts_with("peer,10.77.0.1-10.77.0.2,300,3,")) << rows[4];
}

// The figures of the daemon, read from its log: the summary lines, and the last values
// its reporter sent.
struct DaemonFlow {
  uint64_t samples = 0;
  std::string mean2;  // the summary's mean, 2 decimals
  std::map<std::string, double> gauges;
};
struct DaemonPeer {
  uint64_t samples = 0, flows = 0;
  std::vector<std::string> summary;       // min, p50, p90, p99, max as the summary line writes them
  std::map<std::string, double> figures;  // as reported: system.net.tcp.rtt.min = ...
};

TEST_F(AnalyseTest, JsonAndCsvCarryTheDaemonsFiguresForTheSameFile) {
  struct Capture {
    std::string path, peer;
  };
  for (const Capture& cap : {Capture{kSample, kPeer}, Capture{kSample6, kPeer6}}) {
    SCOPED_TRACE(cap.path);
    // The daemon, the usual way: a configuration with the analysis mode's idle and
    // close times, reporting to an agent, logging to standard output.
    statsd::testing::UdpReceiver agent;
    const std::string cfg = Write("daemon.yaml", fmt::format("init_config:\n  idle_ttl: 300\n  expired_ttl: 5\n"
                                                             "  statsd_ip: 127.0.0.1\n  statsd_port: {}\n"
                                                             "  log_level: info\ninstances:\n  - interface: file\n"
                                                             "    pcap: {}\n    ips: [\"{}\"]\n",
                                                             agent.port(), cap.path, cap.peer));
    const Outcome daemon = Fathom({"-cfg", cfg, "-log", dir_.File("daemon.log")});
    ASSERT_EQ(daemon.code, 0) << daemon.err;
    std::map<std::string, DaemonFlow> flows;
    std::map<std::string, DaemonPeer> peers;
    std::set<std::string> summarised;
    const std::regex summary(R"(Flow (\S+)\t w/ (\d+) packets\tRTT:\s*([0-9.]+) ms)");
    const std::regex gauge(R"(Reported successfully! Metric: \[(\S+)\] (system\.net\.tcp\.rtt(\.avg|\.jitter)?) = (\S+))");
    const std::regex peerLine(
        R"(Peer (\S+): (\d+) samples over (\d+) flows, RTT min (\S+) / p50 (\S+) / p90 (\S+) / p99 (\S+) / max (\S+) ms)");
    const std::regex peerReport(R"(Reported successfully! Peer: \[(\S+)\] (.*) - tags:)");
    const std::regex figure(R"((system\.net\.tcp\.rtt\.\w+) = ([^,]+))");
    for (const std::string& line : Lines(daemon.out)) {
      std::smatch m;
      if (std::regex_search(line, m, summary)) {
        EXPECT_TRUE(summarised.insert(m[1]).second) << "two flows with the key " << m[1];
        flows[m[1]].samples = std::stoull(m[2]);
        flows[m[1]].mean2 = m[3];
      } else if (std::regex_search(line, m, gauge)) {
        flows[m[1]].gauges[m[2]] = std::stod(m[4]);
      } else if (std::regex_search(line, m, peerLine)) {
        DaemonPeer& p = peers[m[1]];
        p.samples = std::stoull(m[2]);
        p.flows = std::stoull(m[3]);
        p.summary = {m[4], m[5], m[6], m[7], m[8]};
      } else if (std::regex_search(line, m, peerReport)) {
        const std::string list = m[2];
        for (std::sregex_iterator it(list.begin(), list.end(), figure), end; it != end; ++it) {
          peers[m[1]].figures[(*it)[1]] = std::stod((*it)[2]);
        }
      }
    }
    ASSERT_EQ(flows.size(), 3u) << daemon.out;
    ASSERT_EQ(peers.size(), 1u) << daemon.out;
    for (const auto& [k, f] : flows) ASSERT_EQ(f.gauges.size(), 3u) << k << "\n" << daemon.out;
    ASSERT_EQ(peers.begin()->second.figures.size(), 7u) << daemon.out;

    // The analysis, without a configuration (JSON) and with one that sends to an agent
    // of its own (CSV): the same rows either way, and that agent gets the gauges.
    statsd::testing::UdpReceiver analysisAgent;
    const std::string withAgent =
        Write("agent.yaml", fmt::format("init_config:\n  idle_ttl: 300\n  expired_ttl: 5\n  statsd_ip: 127.0.0.1\n"
                                        "  statsd_port: {}\n",
                                        analysisAgent.port()));
    const Outcome json = Fathom({"-r", cap.path, "-peers", cap.peer, "-format", "json"});
    ASSERT_EQ(json.code, 0) << json.err;
    const Outcome csv = Fathom({"-r", cap.path, "-peers", cap.peer, "-format", "csv", "-cfg", withAgent});
    ASSERT_EQ(csv.code, 0) << csv.err;
    const std::vector<Row> rows = ParseWithPython(dir_, "json", json.out);
    EXPECT_EQ(ParseWithPython(dir_, "csv", csv.out), rows);
    const auto datagram = analysisAgent.Receive();
    ASSERT_TRUE(datagram) << "the analysis with statsd_ip and statsd_port sent nothing";
    EXPECT_THAT(*datagram, HasSubstr("system.net.tcp.rtt.avg:"));

    std::size_t flowRows = 0, peerRows = 0;
    for (const Row& r : rows) {
      const std::string key = r.at("key");
      SCOPED_TRACE(key);
      if (r.at("kind") == "flow") {
        ++flowRows;
        ASSERT_TRUE(flows.contains(key));
        const DaemonFlow& d = flows[key];
        EXPECT_EQ(Num(r, "samples"), d.samples);
        EXPECT_EQ(fmt::format("{:.2f}", Num(r, "mean_ms")), d.mean2);
        // Integers of nanoseconds: the same double whichever way it was written.
        EXPECT_EQ(Num(r, "mean_ms"), d.gauges.at("system.net.tcp.rtt.avg"));
        EXPECT_EQ(Num(r, "jitter_ms"), d.gauges.at("system.net.tcp.rtt.jitter"));
        EXPECT_EQ(Num(r, "last_ms"), d.gauges.at("system.net.tcp.rtt"));
        EXPECT_LE(Num(r, "min_ms"), Num(r, "p50_ms"));
        EXPECT_LE(Num(r, "p50_ms"), Num(r, "p99_ms"));
        EXPECT_LE(Num(r, "p99_ms"), Num(r, "max_ms"));
      } else {
        ++peerRows;
        ASSERT_EQ(r.at("kind"), "peer");
        ASSERT_TRUE(peers.contains(key));
        const DaemonPeer& d = peers[key];
        EXPECT_EQ(Num(r, "samples"), d.samples);
        EXPECT_EQ(Num(r, "flows"), d.flows);
        const std::vector<std::string> names = {"min", "p50", "p90", "p99", "max"};
        for (std::size_t i = 0; i < names.size(); ++i) {
          const double ours = Num(r, names[i] + "_ms");
          EXPECT_EQ(fmt::format("{:.2f}", ours), d.summary[i]) << names[i];
          EXPECT_NEAR(ours, d.figures.at("system.net.tcp.rtt." + names[i]), kSixDecimals) << names[i];
        }
      }
    }
    EXPECT_EQ(flowRows, flows.size());
    EXPECT_EQ(peerRows, 1u);
  }
}

// Every sample, each flow's in capture order: as many as the rows count, and the rows'
// min, max and exact (nearest-rank) p50 and p99 are those of its samples.
TEST_F(AnalyseTest, SamplesFileHoldsEverySampleOfEveryFlow) {
  const std::string samples = dir_.File("samples.csv");
  const Outcome r = Fathom({"-r", kSample, "-r", kSample6, "-peers", std::string(kPeer) + "," + kPeer6, "-format",
                            "json", "-samples", samples});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string text = ReadAll(samples);
  ASSERT_TRUE(text.starts_with("file,time,flow,rtt_ms\n")) << text.substr(0, 200);
  const std::vector<Row> rows = ParseWithPython(dir_, "json", r.out);
  const std::vector<Row> taken = ParseWithPython(dir_, "samples", text);

  std::map<std::pair<std::string, std::string>, std::vector<double>> byFlow;
  std::map<std::string, std::string> lastTime;
  const std::regex time(R"(\d{10}\.\d{9})");
  for (const Row& s : taken) {
    byFlow[{s.at("file"), s.at("flow")}].push_back(Num(s, "rtt_ms"));
    const std::string& t = s.at("time");
    EXPECT_TRUE(std::regex_match(t, time)) << t;
    // Same width: text order is time order.
    EXPECT_GE(t, lastTime[s.at("file")]);
    lastTime[s.at("file")] = t;
  }
  uint64_t flowSamples = 0, peerSamples = 0;
  for (const Row& row : rows) {
    if (row.at("kind") == "peer") {
      peerSamples += static_cast<uint64_t>(Num(row, "samples"));
      continue;
    }
    SCOPED_TRACE(row.at("key"));
    const auto it = byFlow.find({row.at("file"), row.at("key")});
    ASSERT_NE(it, byFlow.end());
    const std::vector<double>& v = it->second;
    flowSamples += static_cast<uint64_t>(Num(row, "samples"));
    EXPECT_EQ(v.size(), Num(row, "samples"));
    EXPECT_EQ(*std::min_element(v.begin(), v.end()), Num(row, "min_ms"));
    EXPECT_EQ(*std::max_element(v.begin(), v.end()), Num(row, "max_ms"));
    EXPECT_EQ(NearestRank(v, 50), std::llround(Num(row, "p50_ms") * 1e6));
    EXPECT_EQ(NearestRank(v, 99), std::llround(Num(row, "p99_ms") * 1e6));
  }
  EXPECT_EQ(byFlow.size(), 6u);
  EXPECT_EQ(taken.size(), flowSamples);
  EXPECT_EQ(taken.size(), peerSamples);
  EXPECT_EQ(flowSamples, 600u);
}

// scripts/plot-rtt over a samples file: a well-formed SVG with one line (one path) per
// flow, labelled with the flow, and the peer's p50 and p99 of its samples in the legend.
TEST_F(AnalyseTest, PlotScriptDrawsOneLinePerFlowWithThePeersPercentiles) {
  const Outcome which = RunBinary(dir_, {"/bin/sh", "-c", "command -v gnuplot"});
  if (which.code != 0) GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox, in scripts/install-deps)";
  const std::string samples = dir_.File("samples.csv"), svg = dir_.File("rtt.svg");
  ASSERT_EQ(Fathom({"-r", kSample, "-peers", kPeer, "-samples", samples}).code, 0);
  const std::string text = ReadAll(samples);
  ASSERT_TRUE(text.starts_with("time,flow,rtt_ms\n"));
  std::map<std::string, std::vector<double>> byFlow;
  std::vector<double> all;
  for (const Row& s : ParseWithPython(dir_, "samples", text)) {
    byFlow[s.at("flow")].push_back(Num(s, "rtt_ms"));
    all.push_back(Num(s, "rtt_ms"));
  }
  ASSERT_EQ(byFlow.size(), 3u);

  const Outcome plot = RunBinary(dir_, {FATHOM_PLOT_RTT, samples, svg});
  ASSERT_EQ(plot.code, 0) << plot.err;
  std::map<std::string, Row> lines;
  for (const Row& g : ParseWithPython(dir_, "svg", ReadAll(svg))) lines[g.at("title")] = g;
  for (const auto& [flow, rtts] : byFlow) {
    SCOPED_TRACE(flow);
    ASSERT_TRUE(lines.contains(flow));
    EXPECT_EQ(lines[flow].at("paths"), "1");
    EXPECT_GE(std::stoul(lines[flow].at("vertices")), rtts.size());
  }
  const std::string legend = fmt::format("peer 10.77.0.1-10.77.0.2: p50 {:.3f} ms, p99 {:.3f} ms ({} samples)",
                                         NearestRank(all, 50) / 1e6, NearestRank(all, 99) / 1e6, all.size());
  EXPECT_TRUE(lines.contains(legend)) << legend;
  EXPECT_EQ(lines.size(), byFlow.size() + 1);
}

}  // namespace
}  // namespace fathom
