#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "statsd/client.hpp"
#include "statsd/client_internal.hpp"
#include "statsd/test_util.hpp"

namespace statsd {
namespace {

using namespace std::chrono_literals;
using testing::Lines;
using testing::ScopedEnv;
using testing::TempDir;
using testing::UdpReceiver;
using testing::UnixgramReceiver;

const std::vector<std::string> kNames = {
    "orvane.orvstatsd.client.metrics",
    "orvane.orvstatsd.client.events",
    "orvane.orvstatsd.client.service_checks",
    "orvane.orvstatsd.client.packets_sent",
    "orvane.orvstatsd.client.bytes_sent",
    "orvane.orvstatsd.client.packets_dropped",
    "orvane.orvstatsd.client.bytes_dropped",
    "orvane.orvstatsd.client.packets_dropped_queue",
    "orvane.orvstatsd.client.bytes_dropped_queue",
    "orvane.orvstatsd.client.packets_dropped_writer",
    "orvane.orvstatsd.client.bytes_dropped_writer",
};

// The eleven lines a report should consist of, with the given values.
std::vector<std::string> Report(const std::vector<uint64_t>& values, std::string_view transport) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    lines.push_back(kNames[i] + ":" + std::to_string(values[i]) +
                    "|c|#client:cpp,client_version:3.3.1,client_transport:" + std::string(transport));
  }
  return lines;
}

Result<Client> ClientWithInterval(WriterPtr w, std::string_view name, std::chrono::nanoseconds interval,
                                  std::vector<Option> options = {}) {
  Result<Options> o = resolveOptions(options);
  EXPECT_TRUE(o.Ok());
  return newWithWriter(std::move(w), std::move(o).Value(), name, clientTuning{.telemetryInterval = interval});
}

// The lines of one report: the flush task may hand a payload over while the report is
// being written, so a report can span datagrams. Also counts the datagrams and bytes.
std::vector<std::string> ReceiveReport(UdpReceiver& rx, std::size_t& packets, std::size_t& bytes) {
  std::vector<std::string> lines;
  packets = bytes = 0;
  while (lines.size() < 11) {
    auto d = rx.Receive();
    if (!d) break;
    ++packets;
    bytes += d->size();
    for (auto& l : Lines(*d)) lines.push_back(l);
  }
  return lines;
}

TEST(TelemetryTest, ReportsElevenCountsAndCountsItsOwnPreviousReport) {
  UdpReceiver rx;
  Result<Client> c = ClientWithInterval(std::move(newUDPWriter(rx.address())).Value(), "udp", 500ms);
  ASSERT_TRUE(c.Ok());
  std::size_t firstPackets = 0, firstBytes = 0, secondPackets = 0, secondBytes = 0;
  auto first = ReceiveReport(rx, firstPackets, firstBytes);
  EXPECT_EQ(first, Report({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "udp"));
  auto second = ReceiveReport(rx, secondPackets, secondBytes);
  // The first report's eleven counts were metrics, sent in the datagrams received above.
  EXPECT_EQ(second, Report({11, 0, 0, firstPackets, firstBytes, 0, 0, 0, 0, 0, 0}, "udp"));
}

TEST(TelemetryTest, WriterDropsShowInTheNextReport) {
  TempDir dir;
  std::string path = dir.path("agent.sock");
  ScopedEnv entity(kEntityIdEnv, "e-1");
  Result<Client> r = ClientWithInterval(std::make_unique<udsWriter>(path), "uds", 500ms);
  ASSERT_TRUE(r.Ok());
  Client& c = r.Value();
  // Nobody listens yet: this payload is a writer drop.
  ASSERT_TRUE(c.Gauge("lost", 1, {}, 1).Ok());
  ASSERT_TRUE(c.Flush().Ok());
  UnixgramReceiver rx(path);
  ASSERT_TRUE(c.Gauge("kept", 1, {}, 1).Ok());
  ASSERT_TRUE(c.Flush().Ok());
  EXPECT_EQ(rx.Receive(), "kept:1|g|#ov.internal.entity_id:e-1");

  auto report = rx.Receive();
  ASSERT_TRUE(report);
  constexpr uint64_t kLostBytes = sizeof("lost:1|g|#ov.internal.entity_id:e-1") - 1;
  constexpr uint64_t kKeptBytes = sizeof("kept:1|g|#ov.internal.entity_id:e-1") - 1;
  // The entity tag goes to submitted metrics only, never to the telemetry counts.
  EXPECT_EQ(Lines(*report), Report({2, 0, 0, 1, kKeptBytes, 1, kLostBytes, 0, 0, 1, kLostBytes}, "uds"));
}

// The real interval: the first report comes 10 s after construction, not before.
TEST(TelemetryTest, FirstReportAfterTheDefaultTenSeconds) {
  UdpReceiver rx;
  auto start = std::chrono::steady_clock::now();
  Result<Client> c = New(rx.address(), {});
  ASSERT_TRUE(c.Ok());
  auto first = rx.Receive(TelemetryInterval + 5s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(first);
  EXPECT_GE(took, TelemetryInterval);
  EXPECT_EQ(Lines(*first), Report({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "udp"));
}

}  // namespace
}  // namespace statsd
