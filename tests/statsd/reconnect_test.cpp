// A client on the Unix datagram transport while the agent's socket goes away and
// comes back, as it does when the agent restarts: submissions never fail or wait,
// what cannot be sent is counted in the telemetry, and the new socket gets the
// metrics that follow.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "statsd/client.hpp"
#include "statsd/client_internal.hpp"
#include "statsd/test_util.hpp"
#include "statsd/writer.hpp"

namespace statsd {
namespace {

using namespace std::chrono_literals;
using testing::Lines;
using testing::TempDir;
using testing::UnixgramReceiver;

constexpr auto kTelemetryInterval = 300ms;
// A submission plus a flush on the calling thread: a write deadline (1 ms) at most,
// with room for a loaded machine.
constexpr auto kNeverWaits = 200ms;

Result<Client> UdsClient(const std::string& path) {
  Result<Options> o = resolveOptions({});
  EXPECT_TRUE(o.Ok());
  return newWithWriter(std::make_unique<udsWriter>(path), std::move(o).Value(), "uds",
                       clientTuning{.telemetryInterval = kTelemetryInterval});
}

// Submits `name` and writes it out on this thread; the submission must be accepted at
// once, whatever became of the socket.
void SubmitAndFlush(Client& c, const std::string& name) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.Gauge(name, 1, {}, 1).Ok());
  EXPECT_TRUE(c.Flush().Ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kNeverWaits) << name;
}

// Reads datagrams until one holds a line starting with `prefix`; every line read is
// appended to `seen`.
bool ReceiveLineStartingWith(UnixgramReceiver& rx, const std::string& prefix, std::vector<std::string>& seen) {
  while (auto d = rx.Receive()) {
    bool hit = false;
    for (auto& l : Lines(*d)) {
      hit |= l.starts_with(prefix);
      seen.push_back(l);
    }
    if (hit) return true;
  }
  return false;
}

uint64_t Sum(const std::vector<std::string>& lines, const std::string& name) {
  uint64_t sum = 0;
  for (const auto& l : lines) {
    if (l.starts_with(name + ":")) sum += std::stoull(l.substr(name.size() + 1));
  }
  return sum;
}

// The agent stops (its socket is closed and its path removed) and starts again.
TEST(UnixSocketReconnectTest, SocketDeletedAndRecreatedWhileRunning) {
  TempDir dir;
  UnixgramReceiver rx(dir.path("agent.sock"));
  Result<Client> made = UdsClient(rx.path());
  ASSERT_TRUE(made.Ok());
  Client& c = made.Value();
  std::vector<std::string> seen;
  SubmitAndFlush(c, "before");
  ASSERT_TRUE(ReceiveLineStartingWith(rx, "before:", seen));

  rx.Close();
  constexpr int kWhileGone = 3;
  for (int i = 0; i < kWhileGone; ++i) SubmitAndFlush(c, "gone" + std::to_string(i));

  rx.Open();
  seen.clear();
  SubmitAndFlush(c, "after");
  ASSERT_TRUE(ReceiveLineStartingWith(rx, "after:", seen)) << ::testing::PrintToString(seen);
  // Every telemetry report sent while the socket was missing was lost with the
  // gauges; the first to arrive counts them all (plus any report lost before it).
  ASSERT_TRUE(ReceiveLineStartingWith(rx, "orvane.orvstatsd.client.bytes_dropped_writer:", seen));
  EXPECT_GE(Sum(seen, "orvane.orvstatsd.client.packets_dropped_writer"), uint64_t{kWhileGone});
  EXPECT_THAT(seen, ::testing::Not(::testing::Contains(::testing::StartsWith("gone"))));
  ASSERT_TRUE(c.Close().Ok());
}

// The agent restarts while its old instance still holds the old socket (a slow exit,
// a leaked descriptor): the path now names a new socket, and the connection made
// earlier still reaches the old one, whose queue nobody reads any more. Once writes
// to it fail, the transport must notice the new socket and go there.
TEST(UnixSocketReconnectTest, PathTakenOverByANewSocketWhileTheOldOneLingers) {
  TempDir dir;
  const std::string path = dir.path("agent.sock");
  UnixgramReceiver old(path);
  Result<Client> made = UdsClient(path);
  ASSERT_TRUE(made.Ok());
  Client& c = made.Value();
  std::vector<std::string> seen;
  SubmitAndFlush(c, "before");
  ASSERT_TRUE(ReceiveLineStartingWith(old, "before:", seen));

  ASSERT_EQ(::unlink(path.c_str()), 0);
  UnixgramReceiver fresh(path);
  // Enough to fill any datagram queue the old socket can hold.
  constexpr int kMaxSubmissions = 5000;
  bool reached = false;
  for (int i = 0; i < kMaxSubmissions && !reached; ++i) {
    SubmitAndFlush(c, "m" + std::to_string(i));
    reached = fresh.Receive(0ms).has_value();
  }
  EXPECT_TRUE(reached) << "the new socket got nothing";
  ASSERT_TRUE(c.Close().Ok());
}

}  // namespace
}  // namespace statsd
