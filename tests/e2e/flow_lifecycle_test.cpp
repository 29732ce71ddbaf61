// How long the real fathom binary keeps a flow, and what it says when it lets one go:
// a capture file gives the same expiries, summary and gauges however fast it is read;
// on a live link a silent flow expires idle_ttl after its last segment; a connection
// closed normally expires expired_ttl after its close; and a flow that expired before
// any walk is still reported once, by the next walk.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <span>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.hpp"
#include "e2e/fault_rig.hpp"
#include "pcapgen/capture_writer.hpp"
#include "statsd/test_util.hpp"
#include "support/slowdown.hpp"

namespace fathom {
namespace {

using pcapgen::Direction;
using pcapgen::kAck;
using pcapgen::kFin;
using pcapgen::kPsh;
using pcapgen::kRst;
using pcapgen::kSyn;
using pcapgen::Segment;
using testing::Agent;
using testing::Clock;
using testing::Daemon;
using testing::ReadAll;
using testing::Until;
using namespace std::chrono_literals;

constexpr auto kStartLimit = 10s;
constexpr auto kStopLimit = 5s;
constexpr const char* kExpiredPrefix = "Flow expired: [";
constexpr const char* kReportedPrefix = "Reported successfully! Metric: [";

// The message of a log line, without its time, level and call site
// ("2026-12-18 09:47:10 UTC | INFO | (reporter.cpp:276) |  message").
std::string Message(const std::string& line) {
  constexpr std::string_view kSiteEnd = ") |  ";
  const auto at = line.find(kSiteEnd);
  return at == std::string::npos ? line : line.substr(at + kSiteEnd.size());
}

std::vector<std::string> Messages(const std::string& logPath) {
  std::vector<std::string> out;
  std::istringstream in(ReadAll(logPath));
  for (std::string line; std::getline(in, line);) out.push_back(Message(line));
  return out;
}

// The key of a "Flow expired: [KEY]" message; a message that goes on after the key (a
// kept live flow's) is not an expiry.
std::optional<std::string> ExpiredKey(const std::string& message) {
  if (!message.starts_with(kExpiredPrefix) || !message.ends_with("]")) return std::nullopt;
  return message.substr(std::strlen(kExpiredPrefix), message.size() - std::strlen(kExpiredPrefix) - 1);
}

// The keys of the expiry lines of a log, in log order.
std::vector<std::string> ExpiredKeys(const std::string& logPath) {
  std::vector<std::string> keys;
  for (const auto& m : Messages(logPath)) {
    if (auto key = ExpiredKey(m)) keys.push_back(std::move(*key));
  }
  return keys;
}

// The name of a StatsD line "name:value|type|#tags".
std::string MetricName(const std::string& line) { return line.substr(0, line.find(':')); }

bool IsRttGauge(const std::string& line) { return line.starts_with("system.net.tcp.rtt"); }

// ---------------------------------------------------------------------------------
// A capture file read at full speed and read slowly through a FIFO.

constexpr int64_t kT0 = int64_t{1'700'000'000} * 1'000'000'000;
constexpr int64_t kNsPerMs = 1'000'000;
constexpr uint32_t kRequestBytes = 100;
constexpr uint32_t kResponseBytes = 200;
constexpr uint32_t kSnaplen = 96;
const framegen::IPv4Address kLocal{10, 0, 0, 1};
const framegen::IPv4Address kPeer{198, 18, 0, 1};
constexpr const char* kLocalText = "10.0.0.1";
constexpr const char* kPeerText = "198.18.0.1";
constexpr uint16_t kPeerPort = 443;

// One scripted TCP connection between kLocal and kPeer, times in milliseconds of
// capture time: every request is answered, with an echo of its timestamp, `rttMs`
// later, which gives the daemon one RTT sample per request.
class Talk {
 public:
  Talk(uint16_t localPort, int64_t rttMs) : rttMs_(rttMs) {
    ends_.local = kLocal;
    ends_.localPort = localPort;
    ends_.peer = kPeer;
    ends_.peerPort = kPeerPort;
  }
  Talk& Open(int64_t atMs) {
    local(atMs, kSyn, 0);
    localSeq_ += 1;
    peer(atMs + rttMs_, kSyn | kAck, 0);
    peerSeq_ += 1;
    local(atMs + rttMs_ + 1, kAck, 0);
    return *this;
  }
  // A request at `fromMs` and every `everyMs` after it while before `toMs`.
  Talk& Exchanges(int64_t fromMs, int64_t toMs, int64_t everyMs) {
    for (int64_t t = fromMs; t < toMs; t += everyMs) {
      local(t, kAck | kPsh, kRequestBytes);
      peer(t + rttMs_, kAck | kPsh, kResponseBytes);
      local(t + rttMs_ + 1, kAck, 0);
    }
    return *this;
  }
  // Closed by the local side: FIN+ACK answered by the peer's FIN+ACK and a last ACK,
  // or a lone RST+ACK.
  Talk& Close(int64_t atMs, uint8_t how) {
    if (how == kRst) {
      local(atMs, kRst | kAck, 0);
      return *this;
    }
    local(atMs, kFin | kAck, 0);
    localSeq_ += 1;
    peer(atMs + rttMs_, kFin | kAck, 0);
    peerSeq_ += 1;
    local(atMs + rttMs_ + 1, kAck, 0);
    return *this;
  }
  std::string Key() const {
    return std::string(kLocalText) + ":" + std::to_string(ends_.localPort) + "-" + kPeerText + ":" +
           std::to_string(kPeerPort);
  }
  const pcapgen::Endpoints& Ends() const { return ends_; }
  const std::vector<Segment>& Segments() const { return segments_; }

 private:
  // Timestamp values are the sender's clock in milliseconds, as Linux sends them.
  void local(int64_t atMs, uint8_t flags, uint32_t payload) {
    lastLocalTs_ = static_cast<uint32_t>(atMs + 1);
    segments_.push_back({.timeNs = kT0 + atMs * kNsPerMs, .dir = Direction::LocalToPeer, .seq = localSeq_,
                         .ack = peerSeq_, .flags = flags, .payloadLen = payload, .tsval = lastLocalTs_,
                         .tsecr = lastPeerTs_});
    localSeq_ += payload;
  }
  void peer(int64_t atMs, uint8_t flags, uint32_t payload) {
    lastPeerTs_ = static_cast<uint32_t>(atMs + kPeerClockOffset);
    segments_.push_back({.timeNs = kT0 + atMs * kNsPerMs, .dir = Direction::PeerToLocal, .seq = peerSeq_,
                         .ack = localSeq_, .flags = flags, .payloadLen = payload, .tsval = lastPeerTs_,
                         .tsecr = lastLocalTs_});
    peerSeq_ += payload;
  }

  static constexpr uint32_t kPeerClockOffset = 5'000'000;
  pcapgen::Endpoints ends_;
  int64_t rttMs_;
  uint32_t localSeq_ = 1'000, peerSeq_ = 900'000;
  uint32_t lastLocalTs_ = 0, lastPeerTs_ = 0;
  std::vector<Segment> segments_;
};

// Writes every conversation's segments into one capture, in capture-time order.
void WriteCapture(const std::string& path, const std::vector<Talk>& talks) {
  struct Timed {
    const Talk* talk;
    const Segment* seg;
  };
  std::vector<Timed> all;
  for (const Talk& t : talks) {
    for (const Segment& s : t.Segments()) all.push_back({&t, &s});
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const Timed& a, const Timed& b) { return a.seg->timeNs < b.seg->timeNs; });
  pcapgen::CaptureWriter w;
  ASSERT_FALSE(w.Open(path, DLT_EN10MB, kSnaplen));
  for (const Timed& t : all) ASSERT_FALSE(w.Append(t.seg->timeNs, pcapgen::BuildSegmentFrame(t.talk->Ends(), *t.seg)));
  ASSERT_FALSE(w.Close());
}

// Writes all of `bytes` to a non-blocking descriptor, waiting for room at most until
// `deadline`; false when the room never came.
bool WriteAllBy(int fd, std::span<const char> bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

// What one run over the capture produced, each a sorted multiset.
struct RunResult {
  std::vector<std::string> expired, summary, reported, gauges;
  std::string describe;
};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The lines of `a` not matched one for one in `b`.
std::vector<std::string> Missing(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

class CaptureSpeedTest : public ::testing::Test {
 protected:
  // The daemon over `pcap` (a file or a FIFO), to the end of its input; `feed` runs once
  // the daemon has been started and gives it whatever it has not yet been given.
  RunResult Run(const std::string& name, const std::string& pcap, const std::function<void()>& feed) {
    statsd::testing::UdpReceiver agent;
    const std::string cfg = dir_.File(name + ".yaml");
    std::ofstream(cfg) << "init_config:\n  snaplen: " << kSnaplen << "\n  idle_ttl: " << kIdleTtl
                       << "\n  expired_ttl: " << kExpiredTtl << "\n  statsd_ip: 127.0.0.1\n  statsd_port: "
                       << agent.port() << "\n  log_to_file: true\n  log_level: info\n"
                       << "instances:\n  - interface: file\n    pcap: " << pcap << "\n    ips: [" << kPeerText << "]\n"
                       << "    tags: [run:e2e]\n";
    Daemon d = Daemon::Start(FATHOM_BINARY, cfg, dir_.File(name + ".log"), dir_.File(name + ".out"));
    feed();
    RunResult r;
    const auto status = d.child->Wait(kRunLimit * testing::kSlowdown);
    EXPECT_TRUE(testing::ExitedWith(status, 0)) << name << " did not end by itself\n" << d.Describe();
    // Every datagram left before the exit; on the loopback it is queued by then.
    for (int i = 0; i < kMaxDatagrams; ++i) {
      auto dgram = agent.Receive(kDrainWait);
      if (!dgram) break;
      for (auto& line : statsd::testing::Lines(*dgram)) {
        if (IsRttGauge(line)) r.gauges.push_back(std::move(line));
      }
    }
    for (auto& m : Messages(d.log)) {
      if (m.starts_with(kExpiredPrefix)) {
        r.expired.push_back(std::move(m));
      } else if (m.starts_with("Flow ") && m.find("\t w/ ") != std::string::npos) {
        r.summary.push_back(std::move(m));
      } else if (m.starts_with(kReportedPrefix)) {
        r.reported.push_back(std::move(m));
      }
    }
    r.expired = Sorted(std::move(r.expired));
    r.summary = Sorted(std::move(r.summary));
    r.reported = Sorted(std::move(r.reported));
    r.gauges = Sorted(std::move(r.gauges));
    r.describe = d.Describe();
    return r;
  }

  static constexpr int kIdleTtl = 2;
  static constexpr int kExpiredTtl = 1;
  static constexpr auto kRunLimit = 30s;
  static constexpr auto kDrainWait = 300ms;
  static constexpr int kMaxDatagrams = 10'000;
  testing::TempDir dir_;
};

// 70 s of capture time. Flows close with FIN and with RST, one goes idle for good at
// 12 s, one goes idle twice and comes back, and from 43.5 s to 50 s nothing at all is
// captured; every silence is longer than idle_ttl. Read through a FIFO fed in chunks
// (cut inside records) with pauses adding up to about 8 s, one of 3 s in the middle of
// the file, the same bytes must give the same expiries, summary and gauges as when they
// are read at full speed: what happens to a flow depends on capture time alone.
TEST_F(CaptureSpeedTest, ReadingSlowlyChangesNothing) {
  std::vector<Talk> talks;
  talks.push_back(Talk(40001, 5).Open(0).Exchanges(100, 4000, 500).Close(4200, kFin));
  talks.push_back(Talk(40002, 12)
                      .Open(200)
                      .Exchanges(300, 6000, 700)
                      .Exchanges(18000, 24000, 700)
                      .Exchanges(58000, 62000, 700)
                      .Close(62500, kFin));
  talks.push_back(Talk(40003, 20).Open(400).Exchanges(500, 44000, 1000).Exchanges(52000, 70000, 1000));
  talks.push_back(Talk(40004, 30).Open(33000).Exchanges(33100, 38000, 400).Close(38200, kFin));
  talks.push_back(Talk(40005, 8).Open(10000).Exchanges(10100, 12000, 300));
  talks.push_back(Talk(40006, 15).Open(50000).Exchanges(50100, 51000, 200).Close(51200, kRst));
  // How often each flow that closed or fell silent for good must have expired: every
  // silence and every close is followed by frames of other flows more than idle_ttl
  // later. The flow still talking at the end expires once in the 43.5-50 s silence and
  // may expire again at the end of the capture.
  const std::map<std::string, int> kExpiredWithin = {
      {talks[0].Key(), 1}, {talks[1].Key(), 3}, {talks[3].Key(), 1}, {talks[4].Key(), 1}, {talks[5].Key(), 1},
  };
  const std::string stillTalking = talks[2].Key();
  const std::string file = dir_.File("capture.pcap");
  WriteCapture(file, talks);
  if (HasFatalFailure()) return;
  const std::string bytes = ReadAll(file);

  const RunResult fast = Run("fast", file, [] {});

  // The FIFO gets a writer before the daemon opens it, and the file header with the
  // first chunk, so that the daemon's start does not wait on the feed.
  const std::string fifo = dir_.File("capture.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  UniqueFd writer(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  constexpr double kCuts[] = {0.15, 0.35, 0.5, 0.7, 0.85};
  constexpr std::chrono::milliseconds kPauses[] = {1200ms, 1200ms, 3000ms, 1200ms, 1200ms};
  constexpr std::size_t kIntoRecord = 7;  // cuts fall inside a record
  std::vector<std::size_t> cuts = {0};
  for (double c : kCuts) cuts.push_back(static_cast<std::size_t>(c * static_cast<double>(bytes.size())) + kIntoRecord);
  cuts.push_back(bytes.size());
  const auto feedLimit = 10s * testing::kSlowdown;
  const auto chunk = [&](std::size_t i) {
    return std::span<const char>(bytes.data() + cuts[i], cuts[i + 1] - cuts[i]);
  };
  ASSERT_TRUE(WriteAllBy(writer.get(), chunk(0), Clock::now() + feedLimit));
  bool fed = true;
  const RunResult slow = Run("slow", fifo, [&] {
    for (std::size_t i = 1; i + 1 < cuts.size() && fed; ++i) {
      std::this_thread::sleep_for(kPauses[i - 1]);  // the slowness under test, not a wait
      fed = WriteAllBy(writer.get(), chunk(i), Clock::now() + feedLimit);
    }
    writer.reset();  // end of file for the daemon
  });
  ASSERT_TRUE(fed) << "the daemon stopped reading the FIFO\n" << slow.describe;

  // The runs must have something to agree on.
  ASSERT_THAT(fast.summary, ::testing::Not(::testing::IsEmpty())) << fast.describe;
  ASSERT_THAT(fast.reported, ::testing::Not(::testing::IsEmpty())) << fast.describe;
  ASSERT_THAT(fast.gauges, ::testing::Not(::testing::IsEmpty())) << fast.describe;
  std::map<std::string, int> expiredAtFullSpeed;
  int stillTalkingExpired = 0;
  for (const auto& [key, times] : kExpiredWithin) expiredAtFullSpeed[key] = 0;
  for (const auto& m : fast.expired) {
    const auto key = ExpiredKey(m);
    if (key && expiredAtFullSpeed.contains(*key)) ++expiredAtFullSpeed[*key];
    stillTalkingExpired += key == stillTalking;
  }
  EXPECT_EQ(expiredAtFullSpeed, kExpiredWithin) << "expiries of each flow at full speed";
  EXPECT_GE(stillTalkingExpired, 1) << "expiries of " << stillTalking << " at full speed";

  const struct {
    const char* what;
    const std::vector<std::string>& fast;
    const std::vector<std::string>& slow;
  } kCompared[] = {
      {"\"Flow expired\" lines", fast.expired, slow.expired},
      {"flow summary lines", fast.summary, slow.summary},
      {"\"Reported successfully\" lines", fast.reported, slow.reported},
      {"gauges received", fast.gauges, slow.gauges},
  };
  for (const auto& c : kCompared) {
    SCOPED_TRACE(c.what);
    const auto onlyFast = Missing(c.fast, c.slow), onlySlow = Missing(c.slow, c.fast);
    EXPECT_TRUE(onlyFast.empty() && onlySlow.empty())
        << c.fast.size() << " at full speed, " << c.slow.size() << " read slowly\nonly at full speed: "
        << ::testing::PrintToString(onlyFast) << "\nonly when read slowly: " << ::testing::PrintToString(onlySlow);
  }
}

// ---------------------------------------------------------------------------------
// Live capture on the veth pair of two network namespaces.

constexpr int kPort = 8080;
constexpr int kDelayMs = 20;

// The keys of connections from namespace a to the server.
bool IsServerFlow(const std::string& key) {
  static const std::regex kServerFlow(std::string(testing::NetnsPair::kAddressA) + R"(:\d+-)" +
                                      testing::NetnsPair::kAddressB + ":" + std::to_string(kPort));
  return std::regex_match(key, kServerFlow);
}

class LiveLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net_.ok()) GTEST_SKIP() << net_.why();
    agent_ = Agent::InA(net_);
    ASSERT_TRUE(agent_);
    ASSERT_TRUE(testing::StartServer(net_, dir_, kPort, kDelayMs, server_));
  }

  // Starts the daemon with `times`; true once it captures.
  bool StartDaemon(testing::DaemonTimes times) {
    const std::string cfg = testing::WriteDaemonConfig(dir_.File("fathom.yaml"), net_, agent_->port(), "info", times);
    startedAt_ = Clock::now();
    daemon_ = Daemon::Start(FATHOM_BINARY, cfg, dir_.File("fathom.log"), dir_.File("fathom.out"), net_.NamespaceA());
    return daemon_.Capturing(kStartLimit);
  }

  // Waits at most `limit` until `count` server flows have expired; when each was first
  // seen expired in the log, by key.
  std::map<std::string, Clock::time_point> AwaitExpiries(std::size_t count, std::chrono::milliseconds limit) {
    std::map<std::string, Clock::time_point> seen;
    Until(
        [&] {
          const auto now = Clock::now();
          for (const auto& key : ExpiredKeys(daemon_.log)) {
            if (IsServerFlow(key)) seen.emplace(key, now);
          }
          return seen.size() >= count;
        },
        limit);
    return seen;
  }

  testing::NetnsPair net_;
  testing::TempDir dir_;
  testing::Process server_;
  std::unique_ptr<Agent> agent_;
  Daemon daemon_;
  Clock::time_point startedAt_;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A connection exchanges requests for longer than idle_ttl, then the link carries
// nothing at all. The flow must live while it talks and expire about idle_ttl after
// its last segment, although no frame arrives to move any capture clock.
TEST_F(LiveLifecycleTest, SilentFlowExpiresIdleTtlAfterItsLastSegment) {
  constexpr int kIdleTtl = 3;
  constexpr int kRequests = 6;
  constexpr int kGapMs = 800;  // about 5 s of talk, longer than idle_ttl; each pause shorter
  constexpr double kEarliest = 2.5, kLatest = 6;
  ASSERT_TRUE(StartDaemon({.idleTtl = kIdleTtl})) << daemon_.Describe();
  ASSERT_TRUE(testing::Exchange(net_, dir_, kPort, kRequests, 1, kGapMs));
  const auto ended = Clock::now();

  const auto expired = AwaitExpiries(1, 10s * testing::kSlowdown);
  ASSERT_EQ(expired.size(), 1u) << "no expiry of the silent flow\n" << daemon_.Describe();
  const double after = Seconds(expired.begin()->second - ended);
  EXPECT_GE(after, kEarliest) << expired.begin()->first << "\n" << daemon_.Describe();
  EXPECT_LE(after, kLatest * testing::kSlowdown) << expired.begin()->first << "\n" << daemon_.Describe();
  RecordProperty("expired_after_ms", static_cast<int>(after * 1000));
  EXPECT_TRUE(testing::ExitedWith(daemon_.Stop(kStopLimit), 0)) << daemon_.Describe();
}

// Short connections closed normally: the close arms expired_ttl, and the segments of
// the close that follow (the peer's FIN+ACK, the last ACK) must not put the flow back
// on idle_ttl. Each flow expires about expired_ttl after its close.
TEST_F(LiveLifecycleTest, ClosedFlowsExpireExpiredTtlAfterTheClose) {
  constexpr int kIdleTtl = 300;
  constexpr int kExpiredTtl = 2;
  constexpr int kConnections = 4;
  constexpr int kRequests = 3;  // with the server's delay, all connections take well under 1 s
  constexpr double kEarliest = 1, kLatest = 5;
  constexpr auto kWait = 8s;
  ASSERT_TRUE(StartDaemon({.idleTtl = kIdleTtl, .expiredTtl = kExpiredTtl})) << daemon_.Describe();
  const auto began = Clock::now();
  ASSERT_TRUE(testing::Exchange(net_, dir_, kPort, kRequests, kConnections));
  const auto ended = Clock::now();
  RecordProperty("client_ms", static_cast<int>(Seconds(ended - began) * 1000));

  const auto expired = AwaitExpiries(kConnections, kWait * testing::kSlowdown);
  EXPECT_EQ(expired.size(), static_cast<std::size_t>(kConnections))
      << "closed flows seen expired within " << kWait.count() << " s of the client's end\n" << daemon_.Describe();
  for (const auto& [key, at] : expired) {
    SCOPED_TRACE(key);
    const double after = Seconds(at - ended);
    EXPECT_GE(after, kEarliest);
    EXPECT_LE(after, kLatest * testing::kSlowdown);
  }
  EXPECT_TRUE(testing::ExitedWith(daemon_.Stop(kStopLimit), 0)) << daemon_.Describe();
}

// idle_ttl is shorter than the report interval: a flow that took samples and expired
// before the first walk is reported by that walk, once, with its final figures, and
// not by any walk after it (here the last walk, made on the stop). The interval is
// shortened, yet leaves the expiry a few seconds' margin on a loaded machine.
TEST_F(LiveLifecycleTest, FlowExpiredBeforeAnyWalkIsReportedOnceByTheNext) {
  constexpr int kIdleTtl = 3;
  constexpr int kRequests = 20;
  constexpr int kReportInterval = 10 * testing::kSlowdown;
  constexpr auto kFirstWalk = std::chrono::seconds(kReportInterval);
  constexpr auto kWalkSlack = 10s;
  constexpr auto kRestOfWalk = 2s;
  constexpr double kDelayTolerance = 0.1;  // of the delay: what live measurement holds to
  ASSERT_TRUE(StartDaemon({.idleTtl = kIdleTtl, .reportInterval = kReportInterval})) << daemon_.Describe();
  ASSERT_TRUE(testing::Exchange(net_, dir_, kPort, kRequests));

  const auto expired = AwaitExpiries(1, 15s * testing::kSlowdown);
  ASSERT_EQ(expired.size(), 1u) << "the flow never expired\n" << daemon_.Describe();
  const std::string key = expired.begin()->first;
  ASSERT_FALSE(testing::Contains(daemon_.log, kReportedPrefix)) << "a walk came before the expiry\n"
                                                                  << daemon_.Describe();

  std::vector<std::string> firstWalk;
  const auto untilWalk =
      std::chrono::duration_cast<std::chrono::milliseconds>(startedAt_ + kFirstWalk + kWalkSlack - Clock::now());
  const bool walked = agent_->ReceiveLine(IsRttGauge, untilWalk, firstWalk).has_value();
  agent_->ReceiveLine([](const std::string&) { return false; }, kRestOfWalk, firstWalk);
  std::erase_if(firstWalk, [](const std::string& l) { return !IsRttGauge(l); });
  ASSERT_TRUE(walked) << "no gauge from the first walk for the expired flow " << key << "\n" << daemon_.Describe();

  std::map<std::string, int> names;
  for (const auto& line : firstWalk) {
    SCOPED_TRACE(line);
    ++names[MetricName(line)];
    const std::string type = MetricName(line) == "system.net.tcp.rtt.samples" ? "|c" : "|g";
    EXPECT_THAT(line, ::testing::HasSubstr(type + "|#src:" + testing::NetnsPair::kAddressA + ",dst:"));
    EXPECT_THAT(line, ::testing::EndsWith(",iface:" + net_.InterfaceA()));
    if (testing::IsAverage(line) || MetricName(line) == "system.net.tcp.rtt.p50") {
      EXPECT_NEAR(testing::LineValue(line), kDelayMs, kDelayMs * kDelayTolerance);
    }
  }
  // The flow's three gauges, and its peer's figures of the interval, once each.
  const std::map<std::string, int> once = {
      {"system.net.tcp.rtt.avg", 1}, {"system.net.tcp.rtt.jitter", 1}, {"system.net.tcp.rtt", 1},
      {"system.net.tcp.rtt.samples", 1}, {"system.net.tcp.rtt.flows", 1}, {"system.net.tcp.rtt.min", 1},
      {"system.net.tcp.rtt.p50", 1}, {"system.net.tcp.rtt.p90", 1}, {"system.net.tcp.rtt.p99", 1},
      {"system.net.tcp.rtt.max", 1}};
  EXPECT_EQ(names, once) << ::testing::PrintToString(firstWalk);

  EXPECT_TRUE(testing::ExitedWith(daemon_.Stop(kStopLimit), 0)) << daemon_.Describe();
  std::vector<std::string> lastWalk;
  agent_->ReceiveLine([](const std::string&) { return false; }, kRestOfWalk, lastWalk);
  std::erase_if(lastWalk, [](const std::string& l) { return !IsRttGauge(l); });
  EXPECT_THAT(lastWalk, ::testing::IsEmpty()) << "the forgotten flow was reported again";

  long reported = 0;
  for (const auto& m : Messages(daemon_.log)) reported += m.starts_with(std::string(kReportedPrefix) + key + "] ");
  EXPECT_EQ(reported, 3) << "\"Reported successfully\" lines of " << key << "\n" << daemon_.Describe();
}

}  // namespace
}  // namespace fathom
