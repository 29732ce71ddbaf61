// The real fathom binary under faults: a StatsD agent that is absent or slow, a log
// directory that cannot be written, the capture interface going down and coming
// back, and the stop signals at each stage of start-up and under load. Each test runs
// the daemon in a network namespace of its own (tests/support/netns.hpp); every wait
// is bounded and every child is killed if the test fails.
#include <sys/mount.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/fault_rig.hpp"
#include "support/slowdown.hpp"

namespace fathom {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Agent;
using testing::Child;
using testing::Clock;
using testing::Contains;
using testing::ExitedWith;
using testing::ReadAll;
using testing::Until;
using namespace std::chrono_literals;

constexpr int kPort = 8080;
constexpr int kDelayMs = 20;
constexpr double kDelayTolerance = 0.1;  // of the delay: what live measurement holds to
constexpr int kRequests = 20;
// A test that waits for walks runs the daemon with a short reporting interval: the
// first walk comes that long after start, the next one as long after it. Telemetry
// comes every 10 s whatever the interval.
constexpr testing::DaemonTimes kShortWalks{.reportInterval = testing::kShortReportInterval};
constexpr auto kFirstWalk = std::chrono::seconds(testing::kShortReportInterval);
constexpr auto kTelemetry = 10s;
constexpr auto kWalkSlack = 10s;
// The gauges one flow's walk renders: average, jitter and last RTT.
constexpr int kGaugesPerFlow = 3;
constexpr auto kStartLimit = 10s;
constexpr auto kStopLimit = 5s;
// The capture hands frames over in blocks that are passed on at the latest one read
// time-out after their first frame was captured: traffic younger than that is not yet
// seen by the daemon.
constexpr auto kCaptureLag = 1500ms;

bool NearDelay(const std::string& line, double delayMs) {
  return testing::IsAverage(line) && std::fabs(testing::LineValue(line) - delayMs) < delayMs * kDelayTolerance;
}

// The sum of one telemetry count over every line seen.
double TelemetrySum(const std::vector<std::string>& lines, const std::string& name) {
  const std::string prefix = "orvane.orvstatsd.client." + name + ":";
  double sum = 0;
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) sum += testing::LineValue(l);
  }
  return sum;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net_.ok()) GTEST_SKIP() << net_.why();
  }

  using Daemon = testing::Daemon;

  // Starts the daemon reporting to `agentPort`, its log file at `log` (default: in
  // the test's directory), with `times` (default: the product's reporting interval, so
  // that no walk comes before a stop); returns at once.
  Daemon StartDaemon(uint16_t agentPort, const std::string& name, std::string log = "",
                     testing::DaemonTimes times = {}) {
    std::string cfg = testing::WriteDaemonConfig(dir_.File(name + ".yaml"), net_, agentPort, "info", times);
    return Daemon::Start(FATHOM_BINARY, cfg, log.empty() ? dir_.File(name + ".log") : std::move(log),
                         dir_.File(name + ".out"), net_.NamespaceA());
  }
  bool Capturing(const Daemon& d) { return d.Capturing(kStartLimit); }
  std::string Describe(const Daemon& d) { return d.Describe(); }
  std::optional<int> Stop(Daemon& d) { return d.Stop(kStopLimit); }

  testing::NetnsPair net_;
  testing::TempDir dir_;
  testing::Process server_;
};

// No agent on the port: every datagram draws an ICMP port unreachable, and the next
// write on the connected socket fails with ECONNREFUSED. The daemon must go on
// capturing, count what it could not send, and reach the agent once it is there.
TEST_F(FaultTest, AgentAbsentThenBack) {
  constexpr uint16_t kAgentPort = 8125;  // nobody listens on it in the new namespace
  constexpr int kLaterPort = 8081;
  // Under the peer's 40 ms delayed acknowledgement, so that the response carries the ACK.
  constexpr int kLaterDelayMs = 30;
  testing::Process later;
  ASSERT_TRUE(StartServer(net_, dir_, kPort, kDelayMs, server_));
  ASSERT_TRUE(StartServer(net_, dir_, kLaterPort, kLaterDelayMs, later));
  Daemon d = StartDaemon(kAgentPort, "fathom", "", kShortWalks);
  ASSERT_TRUE(Capturing(d)) << Describe(d);
  ASSERT_TRUE(Exchange(net_, dir_, kPort, kRequests));

  // The first walk renders the flow's gauges; their datagrams find no agent.
  ASSERT_TRUE(Until([&] { return Contains(d.log, "Reported successfully! Metric"); }, kFirstWalk + kWalkSlack))
      << Describe(d);
  // A flow that exists only while the agent is away.
  ASSERT_TRUE(Exchange(net_, dir_, kLaterPort, kRequests));
  auto agent = Agent::InA(net_, kAgentPort);
  ASSERT_TRUE(agent);

  // The next walk brings both flows; telemetry (every 10 s, so mostly after that walk)
  // tells of the lost datagrams.
  std::vector<std::string> seen;
  bool early = false, during = false, told = false;
  agent->ReceiveLine(
      [&](const std::string& l) {
        early |= NearDelay(l, kDelayMs);
        during |= NearDelay(l, kLaterDelayMs);
        told |= l.starts_with("orvane.orvstatsd.client.packets_dropped_writer:") && testing::LineValue(l) > 0;
        return early && during && told;
      },
      kTelemetry + kWalkSlack, seen);
  EXPECT_TRUE(early) << ::testing::PrintToString(seen);
  EXPECT_TRUE(during) << ::testing::PrintToString(seen);
  EXPECT_GT(TelemetrySum(seen, "packets_dropped_writer"), 0) << ::testing::PrintToString(seen);
  EXPECT_EQ(TelemetrySum(seen, "packets_dropped_writer"), TelemetrySum(seen, "packets_dropped"));
  EXPECT_TRUE(ExitedWith(Stop(d), 0)) << Describe(d);
}

// An agent that stops reading: its receive queue is full, and the kernel drops what
// arrives. UDP sends do not wait for the receiver, so the daemon goes on; the loss is
// counted by the agent's kernel (per socket and in the UDP RcvbufErrors counter), not
// by the daemon, whose telemetry calls those datagrams sent.
TEST_F(FaultTest, SlowAgentNeitherBlocksNorIsSeenByTheDaemon) {
  constexpr int kSmallQueue = 1;  // the kernel raises it to its minimum, a few datagrams
  constexpr int kLargeQueue = 1 << 20;
  constexpr int kJunk = 200;
  ASSERT_TRUE(StartServer(net_, dir_, kPort, kDelayMs, server_));
  auto agent = Agent::InA(net_, 0, kSmallQueue);
  ASSERT_TRUE(agent);
  std::thread([&] {
    if (!net_.EnterA()) return;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(agent->port());
    for (int i = 0; i < kJunk; ++i) ::sendto(s, "junk", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(s);
  }).join();

  Daemon d = StartDaemon(agent->port(), "fathom", "", kShortWalks);
  ASSERT_TRUE(Capturing(d)) << Describe(d);
  ASSERT_TRUE(Exchange(net_, dir_, kPort, kRequests));
  // The agent catches up once two walks have sent the flow's gauges into the full queue
  // (the first walk's datagrams have long left when the second is logged).
  const auto walked = [&] {
    return testing::Occurrences(ReadAll(d.log), "Reported successfully! Metric: [") > kGaugesPerFlow;
  };
  ASSERT_TRUE(Until(walked, 2 * kFirstWalk + kWalkSlack)) << Describe(d);
  ASSERT_TRUE(d.child->Alive()) << Describe(d);

  int junkRead = 0;
  std::vector<std::string> early;
  while (auto dgram = agent->Receive(0ms)) {
    if (*dgram == "junk") {
      ++junkRead;
    } else {
      early.push_back(*dgram);
    }
  }
  const uint32_t junkDropped = kJunk - junkRead;
  ASSERT_GT(junkDropped, 0u) << "the queue never filled";
  ::setsockopt(agent->fd(), SOL_SOCKET, SO_RCVBUF, &kLargeQueue, sizeof kLargeQueue);

  std::vector<std::string> seen;
  bool average = false, report = false;
  agent->ReceiveLine(
      [&](const std::string& l) {
        average |= NearDelay(l, kDelayMs);
        report |= l.starts_with("orvane.orvstatsd.client.packets_dropped:");
        return average && report;
      },
      kTelemetry + kWalkSlack, seen);
  // Traffic of the full-queue period was measured and reported.
  EXPECT_TRUE(average) << ::testing::PrintToString(seen);
  ASSERT_TRUE(report) << ::testing::PrintToString(seen);
  const uint32_t daemonDropped = agent->kernelDrops() - junkDropped;
  EXPECT_GT(daemonDropped, 0u) << "the walks before the catch-up should have met the full queue";
  EXPECT_THAT(early, ::testing::IsEmpty());
  // The daemon knows nothing of it: its telemetry (covering the walks' datagrams, which
  // the kernel dropped) shows them sent and nothing dropped.
  EXPECT_GT(TelemetrySum(seen, "packets_sent"), 0);
  EXPECT_EQ(TelemetrySum(seen, "packets_dropped"), 0);
  auto asked = Clock::now();
  EXPECT_TRUE(ExitedWith(Stop(d), 0)) << Describe(d);
  EXPECT_LT(Clock::now() - asked, 2s * testing::kSlowdown);
  RecordProperty("kernel_dropped_daemon_datagrams", static_cast<int>(daemonDropped));
}

// A tmpfs mounted for the test in a mount namespace of the test process's own, so
// nothing outlives the process; unmounted (lazily) when it goes.
class Tmpfs {
 public:
  // Moves the calling process into a private mount namespace; the reason on failure.
  static std::string EnterPrivateMounts() {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making mounts private: ") + std::strerror(errno);
    }
    return "";
  }
  Tmpfs(std::string path, unsigned long flags, const std::string& options) : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", flags, options.c_str()) != 0) {
      why_ = "mount tmpfs: " + std::string(std::strerror(errno));
    }
  }
  ~Tmpfs() {
    if (why_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
  }
  const std::string& why() const { return why_; }
  // Writes a file until the file system is full; true when it is.
  bool Fill() const {
    int fd = ::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string chunk(512, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
  }

 private:
  std::string path_;
  std::string why_;
};

// A log directory that cannot be written at start-up ends the daemon at once with the
// reason on standard error. Log lines that cannot be written later are lost with a
// notice on standard error; capture and reporting go on.
TEST_F(FaultTest, UnwritableLogAtStartEndsItAndLinesLostLaterAreNoticed) {
  if (std::string why = Tmpfs::EnterPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
  constexpr const char* kTmpfsSize = "size=64k";
  Tmpfs readOnly(dir_.File("ro"), MS_RDONLY, kTmpfsSize);
  Tmpfs full(dir_.File("full"), 0, kTmpfsSize);
  if (!readOnly.why().empty()) GTEST_SKIP() << readOnly.why();
  if (!full.why().empty()) GTEST_SKIP() << full.why();
  ASSERT_TRUE(full.Fill());

  struct Case {
    const char* name;
    std::string log;
    const char* notice;
  };
  {
    SCOPED_TRACE("read-only at start-up");
    Daemon d = StartDaemon(9, "read-only", dir_.File("ro/fathom.log"));
    auto status = d.child->Wait(kStartLimit);
    ASSERT_TRUE(status) << "still running; " << Describe(d);
    EXPECT_TRUE(ExitedWith(status, 1)) << Describe(d);
    EXPECT_THAT(ReadAll(d.out), HasSubstr("Unable to initiate logger: cannot open log file \"" +
                                          dir_.File("ro/fathom.log") + "\": Read-only file system"));
  }
  const Case cases[] = {
      {"disk-full", dir_.File("full/fathom.log"), "fathom log: cannot write log file"},
  };
  ASSERT_TRUE(StartServer(net_, dir_, kPort, kDelayMs, server_));
  std::vector<std::unique_ptr<Agent>> agents;
  std::vector<Daemon> daemons;
  for (const Case& c : cases) {
    agents.push_back(Agent::InA(net_));
    ASSERT_TRUE(agents.back());
    daemons.push_back(StartDaemon(agents.back()->port(), c.name, c.log, kShortWalks));
  }
  // No "reading in packets" to wait for: it is one of the lost lines.
  for (std::size_t i = 0; i < daemons.size(); ++i) {
    ASSERT_TRUE(Until([&] { return Contains(daemons[i].out, cases[i].notice); }, kStartLimit))
        << cases[i].name << ": " << Describe(daemons[i]);
  }
  std::this_thread::sleep_for(kCaptureLag);
  ASSERT_TRUE(Exchange(net_, dir_, kPort, kRequests));

  for (std::size_t i = 0; i < daemons.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::vector<std::string> seen;
    EXPECT_TRUE(agents[i]->ReceiveLine([](const std::string& l) { return NearDelay(l, kDelayMs); },
                                       kFirstWalk + kWalkSlack, seen))
        << ::testing::PrintToString(seen) << Describe(daemons[i]);
    EXPECT_THAT(ReadAll(daemons[i].log), Not(HasSubstr("reading in packets")));
    EXPECT_THAT(ReadAll(daemons[i].out), HasSubstr("lost"));
    EXPECT_TRUE(ExitedWith(Stop(daemons[i]), 0)) << Describe(daemons[i]);
  }
}

// The capture interface goes down for a while and comes back: the daemon stays up,
// does not spin while the interface is down, and measures the traffic that follows.
TEST_F(FaultTest, InterfaceDownAndBack) {
  constexpr auto kDownPeriod = 8s;
  constexpr int kMaxCpuPercent = 10;  // a spinning loop would take a whole core
  ASSERT_TRUE(StartServer(net_, dir_, kPort, kDelayMs, server_));
  auto agent = Agent::InA(net_);
  ASSERT_TRUE(agent);
  Daemon d = StartDaemon(agent->port(), "fathom", "", kShortWalks);
  ASSERT_TRUE(Capturing(d)) << Describe(d);
  const std::size_t logBefore = ReadAll(d.log).size();

  auto link = [&](const char* state) {
    return testing::Run({"ip", "-n", net_.NamespaceA(), "link", "set", net_.InterfaceA(), state}) == 0;
  };
  const auto cpuBefore = d.child->CpuTime();
  const auto downAt = Clock::now();
  ASSERT_TRUE(link("down"));
  std::this_thread::sleep_for(kDownPeriod);
  const auto cpuUsed = d.child->CpuTime() - cpuBefore;
  const auto downFor = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - downAt);
  ASSERT_TRUE(d.child->Alive()) << Describe(d);
  ASSERT_TRUE(link("up"));
  EXPECT_LT(cpuUsed * 100, downFor * kMaxCpuPercent) << "CPU " << cpuUsed.count() << " ms in " << downFor.count() << " ms";
  RecordProperty("cpu_ms_while_down", static_cast<int>(cpuUsed.count()));
  RecordProperty("log_while_down", ReadAll(d.log).substr(logBefore));

  // The route comes back with the link; the first connection may race it.
  ASSERT_TRUE(Until([&] { return Exchange(net_, dir_, kPort, kRequests); }, kStartLimit));
  std::vector<std::string> seen;
  EXPECT_TRUE(agent->ReceiveLine([](const std::string& l) { return NearDelay(l, kDelayMs); }, kFirstWalk + kWalkSlack,
                                 seen))
      << ::testing::PrintToString(seen) << Describe(d);
  EXPECT_TRUE(ExitedWith(Stop(d), 0)) << Describe(d);
}

// What the daemon should log when its interface goes down and comes back. It logs
// nothing today (the capture library reports nothing for a link that is only down),
// so the capture loop has to watch the link itself.
TEST_F(FaultTest, InterfaceDownAndBackIsLogged) {
  auto agent = Agent::InA(net_);
  ASSERT_TRUE(agent);
  Daemon d = StartDaemon(agent->port(), "fathom");
  ASSERT_TRUE(Capturing(d)) << Describe(d);
  auto link = [&](const char* state) {
    return testing::Run({"ip", "-n", net_.NamespaceA(), "link", "set", net_.InterfaceA(), state}) == 0;
  };
  ASSERT_TRUE(link("down"));
  EXPECT_TRUE(Until([&] { return Contains(d.log, "is down"); }, kStartLimit)) << Describe(d);
  ASSERT_TRUE(link("up"));
  EXPECT_TRUE(Until([&] { return Contains(d.log, "is up again"); }, kStartLimit)) << Describe(d);
  EXPECT_TRUE(ExitedWith(Stop(d), 0)) << Describe(d);
}

// The captured interface is deleted and made again under the same name (here the veth
// pair, whose two ends go together). The new interface has another index, and a capture
// of it needs a new handle, which the daemon cannot open once it has given up root: it
// must end with 1 and say why, after its last report, rather than stay up measuring
// nothing. With workers, every handle of the fanout group has lost the interface.
TEST_F(FaultTest, InterfaceDeletedAndMadeAgainEndsTheDaemonAfterItsLastReport) {
  // The product's reporting interval: nothing is reported before the end, so the
  // figures the agent gets are the last report's.
  constexpr auto kEndLimit = 5s;
  constexpr auto kLastFigures = 3s;
  ASSERT_TRUE(StartServer(net_, dir_, kPort, kDelayMs, server_));
  const std::string a = net_.NamespaceA(), b = net_.NamespaceB();
  const std::string ifaceA = net_.InterfaceA(), ifaceB = net_.InterfaceB();
  for (const int workers : {1, 2}) {
    SCOPED_TRACE("workers: " + std::to_string(workers));
    auto agent = Agent::InA(net_);
    ASSERT_TRUE(agent);
    const std::string name = "workers" + std::to_string(workers);
    std::string cfg = testing::WriteDaemonConfig(dir_.File(name + ".yaml"), net_, agent->port());
    std::ofstream(cfg, std::ios::app) << "    workers: " << workers << "\n";
    Daemon d = Daemon::Start(FATHOM_BINARY, cfg, dir_.File(name + ".log"), dir_.File(name + ".out"), a);
    ASSERT_TRUE(Capturing(d)) << Describe(d);
    ASSERT_TRUE(Exchange(net_, dir_, kPort, kRequests));
    std::this_thread::sleep_for(kCaptureLag);

    const auto deletedAt = Clock::now();
    ASSERT_EQ(testing::Run({"ip", "-n", a, "link", "del", ifaceA}), 0);
    const bool madeAgain =
        testing::Run({"ip", "-n", a, "link", "add", ifaceA, "type", "veth", "peer", "name", ifaceB, "netns", b}) == 0 &&
        testing::Run({"ip", "-n", a, "addr", "add", std::string(testing::NetnsPair::kAddressA) + "/24", "dev", ifaceA}) == 0 &&
        testing::Run({"ip", "-n", b, "addr", "add", std::string(testing::NetnsPair::kAddressB) + "/24", "dev", ifaceB}) == 0 &&
        testing::Run({"ip", "-n", a, "link", "set", ifaceA, "up"}) == 0 &&
        testing::Run({"ip", "-n", b, "link", "set", ifaceB, "up"}) == 0;
    ASSERT_TRUE(madeAgain);

    auto status = d.child->Wait(kEndLimit);
    ASSERT_TRUE(status) << "still running " << kEndLimit.count() << " s after the interface went away; "
                        << Describe(d);
    EXPECT_TRUE(ExitedWith(status, 1)) << "status " << *status << "; " << Describe(d);
    EXPECT_LT(Clock::now() - deletedAt, kEndLimit);
    const std::string line = "Sniffer for interface \"" + ifaceA + "\" ended: the interface went away";
    const std::string log = ReadAll(d.log);
    const std::size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << Describe(d);
    const std::size_t lineStart = log.rfind('\n', at) + 1;  // npos + 1: the log's first line
    EXPECT_THAT(log.substr(lineStart, at - lineStart), HasSubstr("| CRITICAL |")) << Describe(d);
    EXPECT_THAT(ReadAll(d.out), HasSubstr(line)) << Describe(d);
    std::vector<std::string> seen;
    EXPECT_TRUE(agent->ReceiveLine([](const std::string& l) { return NearDelay(l, kDelayMs); }, kLastFigures, seen))
        << ::testing::PrintToString(seen) << Describe(d);
  }
}

// The figures of the last moments before a stop. The capture hands frames over in
// blocks, each passed on when it fills or at the latest one read time-out (1 s) after
// it was opened; a loop that ends at once on a stop never sees the frames of the block
// still open, so a short flow that ends just before the stop is not reported at all.
TEST_F(FaultTest, LastFiguresIncludeTrafficJustBeforeTheStop) {
  constexpr auto kLastFigures = 3s;
  ASSERT_TRUE(StartServer(net_, dir_, kPort, kDelayMs, server_));
  auto agent = Agent::InA(net_);
  ASSERT_TRUE(agent);
  Daemon d = StartDaemon(agent->port(), "fathom");
  ASSERT_TRUE(Capturing(d)) << Describe(d);
  ASSERT_TRUE(Exchange(net_, dir_, kPort, kRequests));
  EXPECT_TRUE(ExitedWith(Stop(d), 0)) << Describe(d);
  std::vector<std::string> seen;
  EXPECT_TRUE(agent->ReceiveLine([](const std::string& l) { return NearDelay(l, kDelayMs); }, kLastFigures, seen))
      << ::testing::PrintToString(seen);
}

struct StopSignal {
  int number;
  const char* logged;
};
constexpr StopSignal kStopSignals[] = {
    {SIGHUP, "hungup"},
    {SIGINT, "sig int caught, shutting down."},
    {SIGTERM, "force stop"},
    {SIGQUIT, "stop and core dump"},
};

// Before the signal watcher exists (here: during the pause that follows an
// unreadable configuration file) a stop signal has its default effect.
TEST(FaultSignalTest, BeforeTheWatcherASignalHasItsDefaultEffect) {
  constexpr auto kInPause = 300ms;
  testing::TempDir dir;
  for (const StopSignal& s : kStopSignals) {
    SCOPED_TRACE(s.logged);
    Child d({FATHOM_BINARY, "-cfg", dir.File("missing.yaml"), "-log", dir.File("fathom.log")}, dir.File("out"));
    std::this_thread::sleep_for(kInPause);
    d.Signal(s.number);
    auto status = d.Wait(kStopLimit);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == s.number) << "status " << *status;
  }
}

// Once the watcher runs, each stop signal ends the daemon with 0, promptly, whatever
// it is doing: still in its start check, idle, or measuring a busy connection (where
// the signal comes twice); the last figures reach the agent on the way out.
TEST_F(FaultTest, StopSignalsEndCleanlyOnceTheWatcherRuns) {
  constexpr int kLoadPort = 8082;
  constexpr int kLoadRequests = 10'000'000;
  constexpr auto kLoadTime = 2s;
  constexpr auto kRepeat = 50ms;
  constexpr auto kLastFigures = 3s;
  enum class Stage { StartCheck, Idle, UnderLoad };
  const std::map<Stage, const char*> kStageNames = {
      {Stage::StartCheck, "start check"}, {Stage::Idle, "idle"}, {Stage::UnderLoad, "under load"}};
  testing::Process loadServer;
  ASSERT_TRUE(StartServer(net_, dir_, kPort, kDelayMs, server_));
  ASSERT_TRUE(StartServer(net_, dir_, kLoadPort, 0, loadServer));

  int run = 0;
  for (const auto& [stage, stageName] : kStageNames) {
    for (const StopSignal& s : kStopSignals) {
      SCOPED_TRACE(std::string(stageName) + ", " + s.logged);
      auto agent = Agent::InA(net_);
      ASSERT_TRUE(agent);
      Daemon d = StartDaemon(agent->port(), "fathom" + std::to_string(++run));
      testing::Process load;
      if (stage == Stage::StartCheck) {
        ASSERT_TRUE(Until([&] { return Contains(d.log, "Will attempt sniffing"); }, kStartLimit)) << Describe(d);
      } else {
        ASSERT_TRUE(Capturing(d)) << Describe(d);
      }
      if (stage == Stage::Idle) {
        ASSERT_TRUE(Exchange(net_, dir_, kPort, kRequests));
        std::this_thread::sleep_for(kCaptureLag);
      }
      if (stage == Stage::UnderLoad) {
        load = net_.RunInA({FATHOM_RRPEER, "client",
                            std::string(testing::NetnsPair::kAddressB) + ":" + std::to_string(kLoadPort),
                            std::to_string(kLoadRequests)});
        std::this_thread::sleep_for(kLoadTime);
      }
      auto asked = Clock::now();
      d.child->Signal(s.number);
      if (stage == Stage::UnderLoad) {
        std::this_thread::sleep_for(kRepeat);
        d.child->Signal(s.number);
      }
      auto status = d.child->Wait(kStopLimit);
      ASSERT_TRUE(status) << "no exit within the limit; " << Describe(d);
      EXPECT_TRUE(ExitedWith(status, 0)) << "status " << *status << "; " << Describe(d);
      EXPECT_LT(Clock::now() - asked, (2s + (stage == Stage::StartCheck ? 1s : 0s)) * testing::kSlowdown);
      EXPECT_THAT(ReadAll(d.log), HasSubstr(s.logged));
      if (stage != Stage::StartCheck) {
        std::vector<std::string> seen;
        EXPECT_TRUE(agent->ReceiveLine(testing::IsAverage, kLastFigures, seen)) << ::testing::PrintToString(seen);
      }
    }
  }
}

// Signals whose default would end the process, and which ask the daemon for nothing: a
// write to a closed pipe or socket (SIGPIPE), the user signals, a timer's. The daemon
// ignores them and goes on measuring.
TEST_F(FaultTest, StraySignalsLeaveTheDaemonMeasuring) {
  constexpr int kStray[] = {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM};
  constexpr auto kAfterSignal = 200ms;
  ASSERT_TRUE(StartServer(net_, dir_, kPort, kDelayMs, server_));
  auto agent = Agent::InA(net_);
  ASSERT_TRUE(agent);
  Daemon d = StartDaemon(agent->port(), "fathom", "", kShortWalks);
  ASSERT_TRUE(Capturing(d)) << Describe(d);
  for (const int signo : kStray) {
    d.child->Signal(signo);
    std::this_thread::sleep_for(kAfterSignal);
    auto status = d.child->Wait(0ms);
    ASSERT_FALSE(status) << strsignal(signo) << " ended it: status " << *status << "; " << Describe(d);
  }
  ASSERT_TRUE(Exchange(net_, dir_, kPort, kRequests));
  std::vector<std::string> seen;
  EXPECT_TRUE(agent->ReceiveLine([](const std::string& l) { return NearDelay(l, kDelayMs); }, kFirstWalk + kWalkSlack,
                                 seen))
      << ::testing::PrintToString(seen) << Describe(d);
  EXPECT_TRUE(ExitedWith(Stop(d), 0)) << Describe(d);
}

}  // namespace
}  // namespace fathom
