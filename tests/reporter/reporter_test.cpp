#include "reporter/reporter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/rw_lock.hpp"
#include "logging/capture.hpp"
#include "statsd/test_util.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace fathom::reporter {
namespace {

using namespace std::chrono_literals;
using sniffer::FlowKey;
using sniffer::TCPAccountingPtr;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int64_t kTick = int64_t{kReportIntervalSeconds} * kNanosPerSecond;
// MemTotal of the fixture's meminfo file: 1000 kB.
constexpr uint64_t kTotalMemory = 1000 * 1024;
// Long enough for a reporter that polls a manual clock every few milliseconds to act.
constexpr auto kQuietWait = 300ms;
constexpr auto kWalkWait = 5s;
const std::vector<std::string> kInstanceTags = {"env:prod", "iface:eth0"};

FlowKey Key(sniffer::IPv4Address local, uint16_t lport, sniffer::IPv4Address remote, uint16_t rport) {
  return FlowKey{local, lport, remote, rport};
}

std::string KeyText(const FlowKey& k) { return std::string(k.Text().view()); }

bool IsMetricLine(const std::string& line) { return line.starts_with("system.net.tcp.rtt"); }

std::vector<std::string> Having(const std::vector<std::string>& lines, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

std::ptrdiff_t IndexOf(const std::vector<std::string>& messages, const std::string& m) {
  auto it = std::find(messages.begin(), messages.end(), m);
  return it == messages.end() ? -1 : it - messages.begin();
}

class ReporterTest : public ::testing::Test {
 protected:
  ReporterTest() { std::ofstream(meminfo) << "MemTotal:        1000 kB\nMemFree:  10 kB\n"; }

  // Starts the reporter on the fixture's table, with the instance tags env:prod and
  // iface:eth0, sending to the fixture's receiver.
  ClientPtr Start(std::string meminfoPath = {}) {
    // The reporter takes the table's clock, the fixture's manual one.
    Probes probes{.heapBytes = [this] { return heap.load(); },
                  .meminfoPath = meminfoPath.empty() ? meminfo : meminfoPath};
    NewClientResult made = NewClient(IPAddress::Parse("127.0.0.1"), rx.port(), kReportIntervalSeconds, flows, names,
                                     kInstanceTags, std::move(probes));
    EXPECT_TRUE(made.err.Ok()) << made.err.Message();
    return std::move(made.client);
  }

  TCPAccountingPtr AddFlow(const FlowKey& k, uint64_t srtt, uint64_t jitter, uint64_t last, uint64_t sampled) {
    TCPAccountingPtr f = sniffer::NewTCPAccounting(k.LocalIP, k.RemoteIP, k.LocalPort, k.RemotePort, flows);
    {
      WriteLock lock(f->Mutex());
      f->SRTT = srtt;
      f->Jitter = jitter;
      f->Last = last;
      f->Sampled = sampled;
      f->Timed[{1, 2}] = 3;
      f->Seen.insert(4);
    }
    flows.Add(k, f);
    return f;
  }

  static bool Flushed(const TCPAccountingPtr& f) {
    WriteLock lock(f->Mutex());
    return f->Timed.empty() && f->Seen.empty();
  }

  // Metric lines until `n` have come (or a datagram is late).
  std::vector<std::string> ReceiveLines(std::size_t n) {
    std::vector<std::string> got;
    while (got.size() < n) {
      auto datagram = rx.Receive(std::chrono::duration_cast<std::chrono::milliseconds>(kWalkWait));
      if (!datagram) break;
      for (auto& line : statsd::testing::Lines(*datagram)) {
        if (IsMetricLine(line)) got.push_back(line);
      }
    }
    return got;
  }

  // Stops the reporter (which makes its last walk and closes its client, so every
  // line it sent is already at the receiver) and returns the metric lines not read yet.
  std::vector<std::string> StopAndDrain(ClientPtr& reporter) {
    EXPECT_TRUE(reporter->Stop().Ok());
    std::vector<std::string> got;
    while (auto datagram = rx.Receive(0ms)) {
      for (auto& line : statsd::testing::Lines(*datagram)) {
        if (IsMetricLine(line)) got.push_back(line);
      }
    }
    return got;
  }

  // Announces `k` as expired and returns once the reporter has dealt with it. The key
  // is queued before the next tick falls due, so the reporter takes it before that
  // walk; the walk's gauges for `marker` (a flow with samples) say it has started.
  // Announces `k`, moves the clock a tick and waits for both: the walk's gauges of
  // `marker`, and the log line of k's expiry (the two may come in either order).
  void ExpireAndWait(const FlowKey& k, const FlowKey& marker, const log::ScopedCapture& capture) {
    flows.Expire().Push(k);
    clock.Advance(kTick);
    const std::string markerTag = fmt::format("dst:{},", sniffer::IPv4Text(marker.RemoteIP).view());
    std::vector<std::string> lines = ReceiveLines(3);
    ASSERT_EQ(Having(lines, markerTag).size(), 3u);
    const std::string expired = "Flow expired: [" + KeyText(k) + "]";
    ASSERT_TRUE(fathom::testing::Eventually([&] {
      for (const std::string& m : capture.Messages()) {
        if (m.starts_with(expired)) return true;
      }
      return false;
    }));
  }

  // A key that is in no table.
  FlowKey Filler() { return Key({203, 0, 113, 250}, fillerPort_++, {203, 0, 113, 251}, 1); }

  // Whether the walk is running: it holds the table lock from its start to its end.
  bool WalkRunning() {
    if (!flows.Mutex().TryLock()) return true;
    flows.Mutex().Unlock();
    return false;
  }

  testing::TempDir dir;
  std::string meminfo = dir.File("meminfo");
  ManualClock clock;
  sniffer::FlowMap flows{clock, TimerService::Options{.startThread = false}};
  NameMap names;
  statsd::testing::UdpReceiver rx;
  std::atomic<uint64_t> heap{0};

 private:
  uint16_t fillerPort_ = 1;
};

// Sources and destinations are tagged with their host name when the name map has
// one, with the dotted address otherwise; the instance tags follow, iface last.
TEST_F(ReporterTest, GaugesInMillisecondsTaggedByNameOrAddress) {
  names["192.0.2.10"] = "web-1.example.";
  names["203.0.113.5"] = "db.example.";
  const FlowKey a = Key({192, 0, 2, 10}, 80, {198, 51, 100, 7}, 999);
  const FlowKey b = Key({192, 0, 2, 11}, 5000, {203, 0, 113, 5}, 5432);
  AddFlow(a, 12'345'678, 1'500'000, 20'000'000, 3);
  AddFlow(b, 250'000, 0, 1'000'000'000, 1);
  log::ScopedCapture capture(log::Level::Info);
  ClientPtr reporter = Start();

  std::vector<std::string> lines = StopAndDrain(reporter);
  EXPECT_EQ(lines.size(), 6u);
  EXPECT_THAT(Having(lines, "src:web-1.example."),
              ElementsAre("system.net.tcp.rtt.avg:12.345678|g|#src:web-1.example.,dst:198.51.100.7,env:prod,iface:eth0",
                          "system.net.tcp.rtt.jitter:1.5|g|#src:web-1.example.,dst:198.51.100.7,env:prod,iface:eth0",
                          "system.net.tcp.rtt:20|g|#src:web-1.example.,dst:198.51.100.7,env:prod,iface:eth0"));
  EXPECT_THAT(Having(lines, "src:192.0.2.11"),
              ElementsAre("system.net.tcp.rtt.avg:0.25|g|#src:192.0.2.11,dst:db.example.,env:prod,iface:eth0",
                          "system.net.tcp.rtt.jitter:0|g|#src:192.0.2.11,dst:db.example.,env:prod,iface:eth0",
                          "system.net.tcp.rtt:1000|g|#src:192.0.2.11,dst:db.example.,env:prod,iface:eth0"));
  EXPECT_THAT(capture.Messages(),
              Contains("Reported successfully! Metric: [192.0.2.10:80-198.51.100.7:999] system.net.tcp.rtt.avg = "
                       "12.345678 - tags: [src:web-1.example. dst:198.51.100.7 env:prod iface:eth0]"));
}

// The first walk comes one interval after the start, and every interval after that
// with the flow's latest figures; Stop makes one more walk.
TEST_F(ReporterTest, WalksEveryIntervalWithTheLatestFigures) {
  const FlowKey a = Key({192, 0, 2, 10}, 80, {198, 51, 100, 7}, 999);
  TCPAccountingPtr flow = AddFlow(a, 2'000'000, 1'000'000, 3'000'000, 1);
  ClientPtr reporter = Start();
  const std::string tags = "|g|#src:192.0.2.10,dst:198.51.100.7,env:prod,iface:eth0";

  clock.Advance(kTick - 1);
  EXPECT_EQ(rx.Receive(kQuietWait), std::nullopt) << "a walk before the interval was over";

  clock.Advance(1);
  EXPECT_THAT(ReceiveLines(3), ElementsAre("system.net.tcp.rtt.avg:2" + tags, "system.net.tcp.rtt.jitter:1" + tags,
                                           "system.net.tcp.rtt:3" + tags));
  {
    WriteLock lock(flow->Mutex());
    flow->Last = 7'500'000;
  }
  clock.Advance(kTick);
  EXPECT_THAT(ReceiveLines(3), ElementsAre("system.net.tcp.rtt.avg:2" + tags, "system.net.tcp.rtt.jitter:1" + tags,
                                           "system.net.tcp.rtt:7.5" + tags));
  EXPECT_EQ(StopAndDrain(reporter).size(), 3u);
}

TEST_F(ReporterTest, StopWalksOnceMoreThenEnds) {
  const FlowKey a = Key({192, 0, 2, 10}, 80, {198, 51, 100, 7}, 999);
  AddFlow(a, 2'000'000, 1'000'000, 3'000'000, 1);
  log::ScopedCapture capture(log::Level::Debug);
  ClientPtr reporter = Start();

  EXPECT_EQ(StopAndDrain(reporter).size(), 3u);
  EXPECT_TRUE(reporter->Stop().Ok()) << "a second Stop";
  std::vector<std::string> messages = capture.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "Started reporting.");
  EXPECT_EQ(messages.back(), "Done reporting.");
  EXPECT_THAT(messages, Contains("Reported successfully on: " + KeyText(a)));
}

// Flows without samples send nothing; the flush age is reached strictly after 600 s,
// whether or not the flow was reported.
TEST_F(ReporterTest, FlushAgeBoundaryAndNoGaugesWithoutSamples) {
  const FlowKey sampled600 = Key({192, 0, 2, 10}, 1, {198, 51, 100, 1}, 1);
  const FlowKey sampled601 = Key({192, 0, 2, 10}, 2, {198, 51, 100, 2}, 1);
  const FlowKey silent600 = Key({192, 0, 2, 10}, 3, {198, 51, 100, 3}, 1);
  const FlowKey silent601 = Key({192, 0, 2, 10}, 4, {198, 51, 100, 4}, 1);
  const int64_t walkAt = clock.WallSeconds() + kReportIntervalSeconds;
  struct Aged {
    TCPAccountingPtr flow;
    int64_t age;
  };
  const Aged aged[] = {{AddFlow(sampled600, 1'000'000, 0, 1'000'000, 1), 600},
                       {AddFlow(sampled601, 1'000'000, 0, 1'000'000, 1), 601},
                       {AddFlow(silent600, 0, 0, 0, 0), 600},
                       {AddFlow(silent601, 0, 0, 0, 0), 601}};
  for (const Aged& a : aged) {
    WriteLock lock(a.flow->Mutex());
    a.flow->LastFlush = walkAt - a.age;
  }
  ClientPtr reporter = Start();

  clock.Advance(kTick);
  std::vector<std::string> lines = ReceiveLines(6);
  { WriteLock waitForTheWalkToEnd(flows.Mutex()); }
  for (const Aged& a : aged) {
    SCOPED_TRACE(a.age);
    EXPECT_EQ(Flushed(a.flow), a.age > kFlushAgeSeconds);
    WriteLock lock(a.flow->Mutex());
    EXPECT_EQ(a.flow->LastFlush, a.age > kFlushAgeSeconds ? walkAt : walkAt - a.age);
  }
  std::vector<std::string> rest = StopAndDrain(reporter);
  lines.insert(lines.end(), rest.begin(), rest.end());
  EXPECT_EQ(lines.size(), 12u);
  EXPECT_EQ(Having(lines, "dst:198.51.100.1,").size(), 6u);
  EXPECT_EQ(Having(lines, "dst:198.51.100.2,").size(), 6u);
}

// The guard is reached at exactly one tenth of the total memory; without a readable
// total it is off.
TEST_F(ReporterTest, MemoryGuardFlushesEveryFlowFromOneTenth) {
  struct Case {
    const char* name;
    uint64_t heap;
    bool meminfoReadable;
    bool flushed;
    const char* warning;
  };
  const Case cases[] = {
      {"exactly one tenth", kTotalMemory / 10, true, true,
       "Forcing flush - memory consumption above maximum allowed system usage: 10 %"},
      {"one byte less", kTotalMemory / 10 - 1, true, false, nullptr},
      {"no total", kTotalMemory, false, false, "Error getting memory size. Relying on OOM to keep process in check."},
  };
  const FlowKey sampled = Key({192, 0, 2, 10}, 1, {198, 51, 100, 1}, 1);
  const FlowKey silent = Key({192, 0, 2, 10}, 2, {198, 51, 100, 2}, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh flows: far from the flush age.
    TCPAccountingPtr records[] = {AddFlow(sampled, 1'000'000, 0, 1'000'000, 1), AddFlow(silent, 0, 0, 0, 0)};
    heap = c.heap;
    log::ScopedCapture capture(log::Level::Warn);
    ClientPtr reporter = Start(c.meminfoReadable ? meminfo : dir.File("absent"));
    EXPECT_EQ(StopAndDrain(reporter).size(), 3u);
    for (const auto& f : records) EXPECT_EQ(Flushed(f), c.flushed);
    std::vector<std::string> messages = capture.Messages();
    if (c.warning == nullptr) {
      EXPECT_TRUE(messages.empty()) << messages.front();
    } else {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_THAT(messages[0], HasSubstr(c.warning));
    }
  }
}

// A gauge the metrics client refuses (a line longer than a payload) is logged and
// skipped; the flow's other gauges, its flush and the next flow go on.
TEST_F(ReporterTest, RefusedGaugeIsLoggedAndTheWalkGoesOn) {
  const FlowKey big = Key({192, 0, 2, 10}, 80, {198, 51, 100, 7}, 999);
  const FlowKey next = Key({192, 0, 2, 11}, 80, {198, 51, 100, 8}, 999);
  // The jitter line fills a payload to the byte; the last-sample line, whose value
  // text is longer, does not fit.
  const std::string jitterHead = "system.net.tcp.rtt.jitter:1|g|#src:";
  const std::string tail = ",dst:198.51.100.7,env:prod,iface:eth0";
  names["192.0.2.10"] = std::string(statsd::OptimalUDPPayloadSize - jitterHead.size() - tail.size(), 'h');
  TCPAccountingPtr bigFlow = AddFlow(big, 1'000'000, 1'000'000, 1'234'567'891, 1);
  {
    WriteLock lock(bigFlow->Mutex());
    bigFlow->LastFlush -= kFlushAgeSeconds + 1;
  }
  AddFlow(next, 1'000'000, 1'000'000, 1'000'000, 1);
  log::ScopedCapture capture(log::Level::Debug);
  ClientPtr reporter = Start();

  std::vector<std::string> lines = StopAndDrain(reporter);
  std::vector<std::string> bigLines = Having(lines, "src:hhh");
  ASSERT_EQ(bigLines.size(), 2u);
  EXPECT_TRUE(bigLines[0].starts_with("system.net.tcp.rtt.avg:1|g|"));
  EXPECT_EQ(bigLines[1], jitterHead + names["192.0.2.10"] + tail);
  EXPECT_EQ(bigLines[1].size(), static_cast<std::size_t>(statsd::OptimalUDPPayloadSize));
  EXPECT_EQ(Having(lines, "src:192.0.2.11,").size(), 3u);
  EXPECT_TRUE(Flushed(bigFlow));

  std::vector<std::string> messages = capture.Messages();
  EXPECT_THAT(messages, Contains("There was an issue reporting metric: [" + KeyText(big) +
                                 "] system.net.tcp.rtt = 1234.567891 - error: statsd buffer is full"));
  EXPECT_THAT(messages, Not(Contains("Reported successfully on: " + KeyText(big))));
  EXPECT_THAT(messages, Contains("Flushing book-keeping for long-lived flow: " + KeyText(big)));
  EXPECT_THAT(messages, Contains("Reported successfully on: " + KeyText(next)));
}

// A key announced while a walk runs waits for the walk's end: the walk still reports
// the flow, and the flow is deleted afterwards.
TEST_F(ReporterTest, ExpiryDuringAWalkIsHandledAfterIt) {
  const FlowKey k = Key({192, 0, 2, 10}, 80, {198, 51, 100, 7}, 999);
  TCPAccountingPtr flow = AddFlow(k, 1'000'000, 1'000'000, 1'000'000, 1);
  log::ScopedCapture capture(log::Level::Debug);
  ClientPtr reporter = Start();

  flow->Lock();
  flow->Done = true;  // as its expiry timer leaves it
  clock.Advance(kTick);
  // The walk takes the table lock, then waits for this flow's lock.
  const auto giveUp = std::chrono::steady_clock::now() + kWalkWait;
  while (!WalkRunning() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  if (!WalkRunning()) {
    flow->Unlock();
    FAIL() << "no walk after the interval";
  }
  flows.Expire().Push(k);
  for (std::size_t i = 1; i < sniffer::kExpireQueueCapacity; ++i) flows.Expire().Push(Filler());
  flow->Unlock();
  // The queue is full: the first push returns once the reporter took k, the second
  // once it has dealt with k.
  flows.Expire().Push(Filler());
  flows.Expire().Push(Filler());

  EXPECT_EQ(flows.Get(k), nullptr);
  EXPECT_EQ(ReceiveLines(3).size(), 3u);
  std::vector<std::string> messages = capture.Messages();
  const auto reported = IndexOf(messages, "Reported successfully on: " + KeyText(k));
  const auto expired = IndexOf(messages, "Flow expired: [" + KeyText(k) + "]");
  ASSERT_NE(reported, -1);
  ASSERT_NE(expired, -1);
  EXPECT_LT(reported, expired);
}

// An announced key removes the record under it only if that record is finished: a
// record made afresh under the key after the old one was deleted, or one that a
// segment brought back to life, is live and announces itself when it really expires.
TEST_F(ReporterTest, ExpiryRemovesOnlyAFinishedRecord) {
  struct Case {
    const char* name;
    bool present;
    bool done;
    bool timerArmed;
    bool kept;
  };
  const Case cases[] = {
      {"finished", true, true, false, false},
      {"fresh record under the key", true, false, false, true},
      {"fresh record, timer armed", true, false, true, true},
      {"finished, then revived by a segment", true, true, true, true},
      {"no longer in the table", false, false, false, false},
  };
  const FlowKey marker = Key({192, 0, 2, 1}, 1, {198, 51, 100, 1}, 1);
  AddFlow(marker, 1'000'000, 0, 1'000'000, 1);
  log::ScopedCapture capture(log::Level::Info);
  ClientPtr reporter = Start();
  uint16_t port = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FlowKey k = Key({192, 0, 2, 10}, port++, {198, 51, 100, 7}, 999);
    if (c.present) {
      TCPAccountingPtr f = AddFlow(k, 0, 0, 0, 0);
      WriteLock lock(f->Mutex());
      f->Done = c.done;
      // The timers of this table never run: an armed one stays pending.
      if (c.timerArmed) f->SetExpiration(kTick, k);
    }
    ExpireAndWait(k, marker, capture);
    EXPECT_EQ(flows.Get(k) != nullptr, c.kept);
    const std::string expired = "Flow expired: [" + KeyText(k) + "]";
    if (c.kept) {
      EXPECT_THAT(capture.Messages(), Contains(HasSubstr(expired + " but the flow under that key is live; kept")));
    } else {
      EXPECT_THAT(capture.Messages(), Contains(expired));
    }
  }
}

TEST(ReporterAddressTest, DaemonAddressText) {
  EXPECT_EQ(daemonAddress(IPAddress::Parse("127.0.0.1"), 8125), "127.0.0.1:8125");
  EXPECT_EQ(daemonAddress(IPAddress::Parse("::1"), 8125), "[::1]:8125");
  EXPECT_EQ(daemonAddress(IPAddress::Parse("2001:0db8:0:0::1"), 8125), "[2001:db8::1]:8125");
  EXPECT_EQ(daemonAddress(std::nullopt, 8125), "<nil>:8125");
  for (const char* notAnAddress : {"", "localhost", "10.0.0.1 or port 22", "10.0.0.1:8125", "1.2.3"}) {
    SCOPED_TRACE(notAnAddress);
    EXPECT_EQ(IPAddress::Parse(notAnAddress), std::nullopt);
  }
}

TEST(ReporterConstructionTest, FailsWithoutAnAddressOrAnInterval) {
  sniffer::FlowMap flows;
  NameMap names;
  log::ScopedCapture capture(log::Level::Error);
  NewClientResult noAddress = NewClient(std::nullopt, 8125, kReportIntervalSeconds, flows, names, {});
  EXPECT_EQ(noAddress.client, nullptr);
  EXPECT_FALSE(noAddress.err.Ok());
  NewClientResult noInterval = NewClient(IPAddress::Parse("127.0.0.1"), 8125, 0, flows, names, {});
  EXPECT_EQ(noInterval.client, nullptr);
  EXPECT_FALSE(noInterval.err.Ok());
  std::vector<std::string> messages = capture.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], fmt::format("Error instantiating stats Statter: {}", noAddress.err));
  EXPECT_EQ(messages[1], fmt::format("Error instantiating stats Statter: {}", noInterval.err));
}

}  // namespace
}  // namespace fathom::reporter
