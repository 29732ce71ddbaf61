#include "reporter/reporter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "support/log_capture.hpp"
#include "statsd/test_util.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace fathom::reporter {
namespace {

using namespace std::chrono_literals;
using handover::ExpiredFlow;
using handover::FlowFigures;
using handover::FlowKey;
using handover::Snapshot;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Long enough for a reporter with nothing to send to have sent it anyway.
constexpr auto kQuietWait = 300ms;
constexpr auto kWalkWait = 5s;
const std::vector<std::string> kInstanceTags = {"env:prod", "iface:eth0"};

FlowKey Key(IPv4Address local, uint16_t lport, IPv4Address remote, uint16_t rport) {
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


// The reporter fed by hand, as a sniffer's capture task feeds it: snapshots and expired
// flows through the report queue.
class ReporterTest : public ::testing::Test {
 protected:
  // Starts the reporter on the fixture's queue, with the instance tags env:prod and
  // iface:eth0, sending to the fixture's receiver.
  ClientPtr Start(Options options = {}) {
    Result<ClientPtr> made = NewClient(IPAddress::Parse("127.0.0.1"), rx.port(), queue, names, kInstanceTags, options);
    EXPECT_TRUE(made) << made.Err().Message();
    return std::move(made).Value();
  }

  void Hand(Snapshot snap) { queue.PushSnapshot(snap); }
  void Hand(std::vector<FlowFigures> measured) {
    Snapshot snap;
    snap.measured = std::move(measured);
    Hand(std::move(snap));
  }
  void HandExpired(std::vector<ExpiredFlow> expired) { queue.PushExpired(expired); }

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

  // Stops the reporter (which sends what waits in the queue and closes its client, so
  // every line it sent is already at the receiver) and returns the metric lines not
  // read yet.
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

  handover::ReportQueue queue;
  NameMap names;
  statsd::testing::UdpReceiver rx;
};

// Sources and destinations are tagged with their host name when the name map has
// one, with the address text otherwise (RFC 5952 for IPv6); the instance tags follow,
// iface last.
TEST_F(ReporterTest, GaugesInMillisecondsTaggedByNameOrAddress) {
  names["192.0.2.10"] = "web-1.example.";
  names["203.0.113.5"] = "db.example.";
  names["2001:db8::10"] = "web-6.example.";
  const FlowKey a = Key({192, 0, 2, 10}, 80, {198, 51, 100, 7}, 999);
  const FlowKey b = Key({192, 0, 2, 11}, 5000, {203, 0, 113, 5}, 5432);
  const FlowKey c = *FlowKey::Parse("[2001:db8::10]:443-[2001:db8:0:0:1::2]:50000");
  const FlowKey d = *FlowKey::Parse("[2001:db8::11]:22-[::ffff:192.0.2.1]:1");
  log::ScopedCapture capture(log::Level::Info);
  ClientPtr reporter = Start();
  Hand(std::vector<FlowFigures>{{a, 12'345'678, 1'500'000, 20'000'000, 3},
                                {b, 250'000, 0, 1'000'000'000, 1},
                                {c, 2'000'000, 0, 2'000'000, 1},
                                {d, 1'000'000, 0, 1'000'000, 1}});

  std::vector<std::string> lines = StopAndDrain(reporter);
  EXPECT_EQ(lines.size(), 12u);
  EXPECT_THAT(Having(lines, "src:web-6.example."),
              ElementsAre("system.net.tcp.rtt.avg:2|g|#src:web-6.example.,dst:2001:db8::1:0:0:2,env:prod,iface:eth0",
                          "system.net.tcp.rtt.jitter:0|g|#src:web-6.example.,dst:2001:db8::1:0:0:2,env:prod,iface:eth0",
                          "system.net.tcp.rtt:2|g|#src:web-6.example.,dst:2001:db8::1:0:0:2,env:prod,iface:eth0"));
  EXPECT_THAT(Having(lines, "src:2001:db8::11,dst:::ffff:192.0.2.1,"), ::testing::SizeIs(3));
  EXPECT_THAT(capture.Messages(),
              Contains("Reported successfully! Metric: [[2001:db8::10]:443-[2001:db8::1:0:0:2]:50000] "
                       "system.net.tcp.rtt.avg = 2 - tags: [src:web-6.example. dst:2001:db8::1:0:0:2 env:prod iface:eth0]"));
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

// Each snapshot is one report with the figures it carries; nothing is sent between
// snapshots, and Stop sends what waits, then ends.
handover::PeerFigures Peer(IPv4Address local, IPv4Address remote, std::vector<uint64_t> samples, uint64_t flows,
                          std::vector<uint64_t> kept = {}) {
  handover::PeerFigures p{{}, handover::PeerKey{IPAddress::V4(local), IPAddress::V4(remote)}, flows, std::move(kept)};
  for (uint64_t v : samples) p.rtt.Add(v);
  return p;
}

// A name that is not a host name never reaches a tag: whatever gave it (a reverse
// look-up, /etc/hosts, the configuration's hosts), the address text stands in for it,
// in the flows' gauges and in the peers' figures alike.
TEST_F(ReporterTest, NamesThatAreNotHostNamesGiveWayToTheAddress) {
  const std::string label63(63, 'a');
  struct Case {
    std::string name;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"evil|c,x:1", false},
      {"a\nsystem.net.tcp.rtt:1|g", false},
      {"db#1", false},
      {"two words", false},
      {"", false},
      {".", false},
      {"a..b", false},
      {"-a.example", false},
      {"a-.example", false},
      {label63 + "a.example", false},                     // a label of 64
      {label63 + "." + label63 + "." + label63 + "." + std::string(62, 'a'), false},  // 254 bytes
      {"h\xc3\xa9te", false},
      {"db_1.example.", true},
      {"a", true},
      {"xn--bcher-kva.example", true},
      {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a') + ".", true},  // 253 and the dot
  };
  std::vector<FlowFigures> flows;
  std::vector<handover::PeerFigures> peers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const IPv4Address remote{198, 51, 100, static_cast<uint8_t>(i + 1)};
    names[fmt::format("198.51.100.{}", i + 1)] = cases[i].name;
    flows.push_back({Key({192, 0, 2, 1}, 80, remote, 1000), 1'000'000, 0, 1'000'000, 1});
    peers.push_back(Peer({192, 0, 2, 1}, remote, {1'000'000}, 1));
  }
  ClientPtr reporter = Start();
  Snapshot snap;
  snap.measured = flows;
  snap.peers = peers;
  Hand(std::move(snap));
  const std::vector<std::string> lines = StopAndDrain(reporter);
  // Three gauges per flow, and per peer the count and six gauges.
  ASSERT_EQ(lines.size(), cases.size() * 10);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string dst = "dst:" + (cases[i].kept ? cases[i].name : fmt::format("198.51.100.{}", i + 1));
    const std::string tags = "|#src:192.0.2.1," + dst + ",env:prod,iface:eth0";
    EXPECT_THAT(lines, Contains("system.net.tcp.rtt:1|g" + tags));
    EXPECT_THAT(lines, Contains("system.net.tcp.rtt.samples:1|c" + tags));
  }
  for (const std::string& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr("evil")));
    EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 2) << line;
  }
}


// Each peer's figures go out once per report under the flows' tags; peers whose tags
// are the same (two addresses of one host) as one; a kept subsample as a distribution
// with its rate. Without per-flow gauges, the flows themselves send nothing.
TEST_F(ReporterTest, PeersAreReportedOncePerTagSetWithTheirSubsample) {
  names["198.51.100.7"] = "db.example.";
  names["198.51.100.8"] = "db.example.";
  constexpr uint64_t kMs = 1'000'000;
  Snapshot snap;
  snap.measured = {{Key({192, 0, 2, 10}, 80, {198, 51, 100, 7}, 5432), 10 * kMs, 0, 10 * kMs, 3}};
  snap.peers.push_back(Peer({192, 0, 2, 10}, {198, 51, 100, 7}, {10 * kMs, 10 * kMs, 10 * kMs}, 2));
  snap.peers.push_back(Peer({192, 0, 2, 10}, {203, 0, 113, 5}, {5 * kMs, 6 * kMs}, 1, {6 * kMs}));
  snap.peers.push_back(Peer({192, 0, 2, 10}, {198, 51, 100, 8}, {20 * kMs}, 1));
  snap.keep = 1;
  log::ScopedCapture capture(log::Level::Info);
  ClientPtr reporter = Start(Options{.perFlowGauges = false});
  Hand(std::move(snap));

  const std::vector<std::string> lines = StopAndDrain(reporter);
  EXPECT_THAT(Having(lines, ".avg:"), ::testing::IsEmpty());
  const std::string db = "|#src:192.0.2.10,dst:db.example.,env:prod,iface:eth0";
  const std::string other = "|#src:192.0.2.10,dst:203.0.113.5,env:prod,iface:eth0";
  EXPECT_THAT(Having(lines, db),
              ElementsAre("system.net.tcp.rtt.samples:4|c" + db, "system.net.tcp.rtt.flows:3|g" + db,
                          // Three of the four samples are 10 ms: the sketch's value is held to them.
                          "system.net.tcp.rtt.min:10|g" + db, "system.net.tcp.rtt.p50:10|g" + db,
                          "system.net.tcp.rtt.p90:20|g" + db, "system.net.tcp.rtt.p99:20|g" + db,
                          "system.net.tcp.rtt.max:20|g" + db));
  EXPECT_THAT(Having(lines, other),
              ElementsAre("system.net.tcp.rtt.samples:2|c" + other, "system.net.tcp.rtt.flows:1|g" + other,
                          "system.net.tcp.rtt.min:5|g" + other, ::testing::StartsWith("system.net.tcp.rtt.p50:5"),
                          ::testing::StartsWith("system.net.tcp.rtt.p90:"), ::testing::StartsWith("system.net.tcp.rtt.p99:"),
                          "system.net.tcp.rtt.max:6|g" + other, "system.net.tcp.rtt.distribution:6|d|@0.5" + other));
  EXPECT_THAT(capture.Messages(),
              Contains(HasSubstr("Reported successfully! Peer: [192.0.2.10-198.51.100.7] system.net.tcp.rtt.samples = "
                                 "4, system.net.tcp.rtt.flows = 3, system.net.tcp.rtt.min = 10,")));
}

TEST_F(ReporterTest, EachSnapshotIsOneReport) {
  const FlowKey a = Key({192, 0, 2, 10}, 80, {198, 51, 100, 7}, 999);
  log::ScopedCapture capture(log::Level::Debug);
  ClientPtr reporter = Start();
  const std::string tags = "|g|#src:192.0.2.10,dst:198.51.100.7,env:prod,iface:eth0";
  EXPECT_EQ(rx.Receive(kQuietWait), std::nullopt) << "a report before any snapshot";

  Hand(std::vector<FlowFigures>{{a, 2'000'000, 1'000'000, 3'000'000, 1}});
  EXPECT_THAT(ReceiveLines(3), ElementsAre("system.net.tcp.rtt.avg:2" + tags, "system.net.tcp.rtt.jitter:1" + tags,
                                           "system.net.tcp.rtt:3" + tags));
  Hand(std::vector<FlowFigures>{{a, 2'000'000, 1'000'000, 7'500'000, 2}});
  EXPECT_THAT(ReceiveLines(3), ElementsAre("system.net.tcp.rtt.avg:2" + tags, "system.net.tcp.rtt.jitter:1" + tags,
                                           "system.net.tcp.rtt:7.5" + tags));
  Hand(std::vector<FlowFigures>{{a, 2'000'000, 1'000'000, 7'500'000, 2}});
  EXPECT_EQ(StopAndDrain(reporter).size(), 3u);
  EXPECT_TRUE(reporter->Stop().Ok()) << "a second Stop";
  EXPECT_EQ(reporter->LastWalk().walks, 3u);

  std::vector<std::string> messages = capture.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "Started reporting.");
  EXPECT_EQ(messages.back(), "Done reporting.");
  EXPECT_THAT(messages, Contains("Reported successfully on: " + KeyText(a)));
}

// Every expired flow is logged when it is handed over. One whose figures no report has
// carried is reported once, at the next report, with its final figures; one already
// reported is not reported again.
TEST_F(ReporterTest, ExpiredFlowsNoReportHasCarriedGoOutWithTheNextOne) {
  const FlowKey fresh = Key({192, 0, 2, 10}, 1, {198, 51, 100, 1}, 1);
  const FlowKey old = Key({192, 0, 2, 10}, 2, {198, 51, 100, 2}, 1);
  const FlowKey live = Key({192, 0, 2, 10}, 3, {198, 51, 100, 3}, 1);
  log::ScopedCapture capture(log::Level::Info);
  ClientPtr reporter = Start();
  HandExpired({{{fresh, 4'000'000, 0, 4'000'000, 6}, /*unreported=*/true}, {{old, 1'000'000, 0, 1'000'000, 2}, false}});
  ASSERT_TRUE(fathom::testing::Eventually([&] {
    auto m = capture.Messages();
    return std::count(m.begin(), m.end(), "Flow expired: [" + KeyText(old) + "]") == 1 &&
           std::count(m.begin(), m.end(), "Flow expired: [" + KeyText(fresh) + "]") == 1;
  }));
  EXPECT_EQ(rx.Receive(kQuietWait), std::nullopt) << "expired flows reported before the next report";

  Hand(std::vector<FlowFigures>{{live, 1'000'000, 0, 1'000'000, 1}});
  std::vector<std::string> first = ReceiveLines(6);
  EXPECT_EQ(Having(first, "dst:198.51.100.3,").size(), 3u);
  EXPECT_THAT(Having(first, "dst:198.51.100.1,"),
              ElementsAre(HasSubstr("system.net.tcp.rtt.avg:4|"), HasSubstr("system.net.tcp.rtt.jitter:0|"),
                          HasSubstr("system.net.tcp.rtt:4|")));
  Hand(std::vector<FlowFigures>{{live, 1'000'000, 0, 1'000'000, 1}});
  std::vector<std::string> rest = StopAndDrain(reporter);
  EXPECT_EQ(rest.size(), 3u);
  EXPECT_TRUE(Having(rest, "dst:198.51.100.1,").empty());
  EXPECT_TRUE(Having(first, "dst:198.51.100.2,").empty());
  EXPECT_TRUE(Having(rest, "dst:198.51.100.2,").empty());
}

// A flood of expiring flows logs ten lines per report, then how many more there were;
// their figures are reported all the same.
TEST_F(ReporterTest, ExpiryLinesAreTenPerReportThenACount) {
  log::ScopedCapture capture(log::Level::Info);
  ClientPtr reporter = Start();
  std::vector<ExpiredFlow> expired;
  for (uint16_t port = 1; port <= 25; ++port) {
    expired.push_back({{Key({192, 0, 2, 10}, port, {198, 51, 100, 1}, 1), 1'000'000, 0, 1'000'000, 1}, true});
  }
  HandExpired(expired);
  Hand(std::vector<FlowFigures>{});
  std::vector<std::string> lines = StopAndDrain(reporter);
  EXPECT_EQ(lines.size(), 25u * 3);
  const auto m = capture.Messages();
  EXPECT_EQ(std::count_if(m.begin(), m.end(), [](const std::string& l) { return l.starts_with("Flow expired: ["); }),
            10);
  EXPECT_THAT(m, Contains("... and 15 more flows expired since the last report"));
}

// A report of a flood of flows and peers (spoofed data-and-echo pairs make as many as
// they like) logs the first kFlowsLoggedPerReport flows and kPeersLoggedPerReport peers,
// then how many more there were; every gauge is sent all the same. Each report starts
// afresh; expired flows a report carries count with its flows; a report within the
// bounds has no count line.
TEST_F(ReporterTest, ReportLinesAreBoundedPerReportAndEveryGaugeIsSent) {
  struct Report {
    const char* name;
    uint32_t measured, expired, peers;
  };
  const Report reports[] = {
      {"a flood", 10'000, 0, 300},
      {"the same flood again", 10'000, 0, 300},
      {"expired flows count with the report's", 4, 20, 0},
      {"just within the bounds", kFlowsLoggedPerReport, 0, kPeersLoggedPerReport},
  };
  // The socket's queue would not hold a flood's gauges: they are read while they come
  // (and the queue is made large where the test may).
  int big = 64 << 20;
  (void)::setsockopt(rx.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  std::vector<std::string> lines;
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (auto datagram = rx.Receive(20ms)) {
        for (auto& line : statsd::testing::Lines(*datagram)) {
          if (IsMetricLine(line)) lines.push_back(std::move(line));
        }
      }
    }
  });
  log::ScopedCapture capture(log::Level::Info);
  ClientPtr reporter = Start();
  // Local addresses 10.0.x.y and ports spread the flows and peers over many keys.
  const auto local = [](uint32_t i) { return IPv4Address{10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}; };
  std::vector<std::string> firstKeys, held;
  uint64_t walks = 0, gauges = 0, expiredGauges = 0, peerGauges = 0;
  long flowLines = 0, peerLines = 0;
  for (const Report& r : reports) {
    SCOPED_TRACE(r.name);
    Snapshot snap;
    for (uint32_t i = 0; i < r.measured; ++i) {
      snap.measured.push_back({Key(local(i / 100), static_cast<uint16_t>(1000 + i % 100), {198, 51, 100, 7}, 443),
                               1'000'000, 0, 1'000'000, 1});
    }
    for (uint32_t i = 0; i < r.peers; ++i) snap.peers.push_back(Peer(local(i), {198, 51, 100, 7}, {1'000'000}, 1));
    std::vector<ExpiredFlow> expired;
    for (uint32_t i = 0; i < r.expired; ++i) {
      expired.push_back({{Key({192, 0, 2, 20}, static_cast<uint16_t>(2000 + i), {198, 51, 100, 7}, 443), 2'000'000, 0,
                          2'000'000, 1},
                         /*unreported=*/true});
    }
    if (!snap.measured.empty()) firstKeys.push_back(KeyText(snap.measured.front().key));
    const uint32_t flows = r.measured + r.expired;
    gauges += 3 * r.measured;
    expiredGauges += 3 * r.expired;
    peerGauges += 7 * r.peers;
    flowLines += 3 * std::min(flows, kFlowsLoggedPerReport);
    peerLines += std::min(r.peers, kPeersLoggedPerReport);
    if (flows > kFlowsLoggedPerReport) {
      held.push_back(fmt::format("... and {} more flows reported", flows - kFlowsLoggedPerReport));
    }
    if (r.peers > kPeersLoggedPerReport) {
      held.push_back(fmt::format("... and {} more peers reported", r.peers - kPeersLoggedPerReport));
    }
    HandExpired(expired);
    Hand(std::move(snap));
    // One report at a time: the queue holds one snapshot, and would replace it.
    ++walks;
    ASSERT_TRUE(fathom::testing::Eventually([&] { return reporter->LastWalk().walks == walks; }));
  }
  ASSERT_TRUE(reporter->Stop().Ok());
  EXPECT_EQ(reporter->DroppedMetrics(), 0u);
  // The client has closed: what it sent is at the socket already.
  reader.request_stop();
  reader.join();
  while (auto datagram = rx.Receive(0ms)) {
    for (auto& line : statsd::testing::Lines(*datagram)) {
      if (IsMetricLine(line)) lines.push_back(std::move(line));
    }
  }

  const auto starting = [](const std::vector<std::string>& in, std::string_view prefix) {
    return static_cast<uint64_t>(
        std::count_if(in.begin(), in.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  };
  // Every gauge: three per flow (the measured ones 1 ms, the expired ones 2 ms), and
  // each peer's seven figures.
  EXPECT_EQ(starting(lines, "system.net.tcp.rtt.avg:1|") * 3, gauges);
  EXPECT_EQ(starting(lines, "system.net.tcp.rtt.avg:2|") * 3, expiredGauges);
  EXPECT_EQ(starting(lines, "system.net.tcp.rtt.samples:") * 7, peerGauges);
  EXPECT_EQ(lines.size(), gauges + expiredGauges + peerGauges);

  const std::vector<std::string> m = capture.Messages();
  EXPECT_EQ(starting(m, "Reported successfully! Metric: ["), static_cast<uint64_t>(flowLines));
  EXPECT_EQ(starting(m, "Reported successfully! Peer: ["), static_cast<uint64_t>(peerLines));
  std::vector<std::string> counted;
  std::copy_if(m.begin(), m.end(), std::back_inserter(counted),
               [](const std::string& l) { return l.starts_with("... and ") && l.ends_with(" reported"); });
  EXPECT_EQ(counted, held);
  // The flows logged are each report's first.
  for (const std::string& key : firstKeys) {
    EXPECT_THAT(m, Contains(HasSubstr("Reported successfully! Metric: [" + key + "] ")));
  }
}

// A snapshot taken under the memory guard says so once per report, and the flushes a
// tick made are logged at debug level.
TEST_F(ReporterTest, ForcedFlushAndFlushesAreLogged) {
  const FlowKey a = Key({192, 0, 2, 10}, 1, {198, 51, 100, 1}, 1);
  const FlowKey b = Key({192, 0, 2, 10}, 2, {198, 51, 100, 2}, 1);
  log::ScopedCapture capture(log::Level::Debug);
  ClientPtr reporter = Start();
  Snapshot snap;
  snap.measured = {{a, 1'000'000, 0, 1'000'000, 1}};
  snap.flushed = {a, b};
  snap.heapShare = 0.1;
  snap.forcedFlush = true;
  Hand(std::move(snap));
  EXPECT_EQ(StopAndDrain(reporter).size(), 3u);
  std::vector<std::string> messages = capture.Messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("Forcing flush"); }),
            1);
  EXPECT_THAT(messages, Contains("Forcing flush - memory consumption above maximum allowed system usage: 10 %"));
  EXPECT_THAT(messages, Contains("Flushing book-keeping for long-lived flow: " + KeyText(a)));
  EXPECT_THAT(messages, Contains("Flushing book-keeping for long-lived flow: " + KeyText(b)));
}

// A gauge the metrics client refuses (a line longer than a payload) is logged and
// skipped; the flow's other gauges and the next flow go on.
TEST_F(ReporterTest, RefusedGaugeIsLoggedAndTheWalkGoesOn) {
  const FlowKey big = Key({192, 0, 2, 10}, 80, {198, 51, 100, 7}, 999);
  const FlowKey next = Key({192, 0, 2, 11}, 80, {198, 51, 100, 8}, 999);
  // The jitter line fills a payload to the byte (a long instance tag makes up the
  // length; host names are at most 253 bytes); the last-sample line, whose value text
  // is longer, does not fit. The next flow's lines are no longer than the first's.
  names["192.0.2.10"] = "big";
  names["192.0.2.11"] = "nxt";
  const std::string jitterHead = "system.net.tcp.rtt.jitter:1|g|#src:big,dst:198.51.100.7,env:";
  const std::string tail = ",iface:eth0";
  const std::string pad(statsd::OptimalUDPPayloadSize - jitterHead.size() - tail.size(), 'p');
  log::ScopedCapture capture(log::Level::Debug);
  Result<ClientPtr> made =
      NewClient(IPAddress::Parse("127.0.0.1"), rx.port(), queue, names, {"env:" + pad, "iface:eth0"});
  ASSERT_TRUE(made) << made.Err().Message();
  ClientPtr reporter = std::move(made).Value();
  Hand(std::vector<FlowFigures>{{big, 1'000'000, 1'000'000, 1'234'567'891, 1}, {next, 1'000'000, 1'000'000, 1'000'000, 1}});

  std::vector<std::string> lines = StopAndDrain(reporter);
  std::vector<std::string> bigLines = Having(lines, "src:big,");
  ASSERT_EQ(bigLines.size(), 2u);
  EXPECT_TRUE(bigLines[0].starts_with("system.net.tcp.rtt.avg:1|g|"));
  EXPECT_EQ(bigLines[1], jitterHead + pad + tail);
  EXPECT_EQ(bigLines[1].size(), static_cast<std::size_t>(statsd::OptimalUDPPayloadSize));
  EXPECT_EQ(Having(lines, "src:nxt,").size(), 3u);

  std::vector<std::string> messages = capture.Messages();
  EXPECT_THAT(messages, Contains("There was an issue reporting metric: [" + KeyText(big) +
                                 "] system.net.tcp.rtt = 1234.567891 - error: statsd buffer is full"));
  EXPECT_THAT(messages, Not(Contains("Reported successfully on: " + KeyText(big))));
  EXPECT_THAT(messages, Contains("Reported successfully on: " + KeyText(next)));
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

TEST(ReporterConstructionTest, FailsWithoutAnAddress) {
  handover::ReportQueue queue;
  NameMap names;
  log::ScopedCapture capture(log::Level::Error);
  Result<ClientPtr> noAddress = NewClient(std::nullopt, 8125, queue, names, {});
  EXPECT_FALSE(noAddress);
  EXPECT_TRUE(noAddress.Err());
  std::vector<std::string> messages = capture.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], fmt::format("Error instantiating stats Statter: {}", noAddress.Err()));
}

}  // namespace
}  // namespace fathom::reporter
