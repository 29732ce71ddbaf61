/*
 * Runs the UDP and unix datagram writers against real sockets and checks both what arrives and
 * what each write reports. The UDP tests cover single and batched writes, and how the address is
 * found and parsed. The unix socket tests follow one writer through a missing, vanished, returning
 * or full receiver, and use connectAttempts() to tell a kept connection from a new one. For both
 * kinds, a write after Close must fail with an error.
 */
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "statsd/test_util.hpp"
#include "statsd/writer.hpp"

namespace statsd {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::UdpReceiver;
using testing::UnixgramReceiver;

TEST(UdpWriterTest, WritesDatagramsToTheConnectedAddress) {
  UdpReceiver rx;
  auto w = newUDPWriter(rx.address());
  ASSERT_TRUE(w.Ok()) << w.Err().Message();
  WriteResult r = w.Value()->Write("a:1|g\nb:2|c");
  EXPECT_TRUE(r.err.Ok());
  // Two metrics of five bytes and the LF between them, counted as one datagram.
  EXPECT_EQ(r.written, 11u);
  EXPECT_EQ(rx.Receive(), "a:1|g\nb:2|c");

  EXPECT_EQ(w.Value()->SetWriteTimeout(5ms).Message(), "SetWriteTimeout: not supported for UDP connections");
  EXPECT_TRUE(w.Value()->Close().Ok());
  EXPECT_FALSE(w.Value()->Write("late").err.Ok());
}

// One sendmmsg takes at most 64 datagrams, and one that fails (here: too long for
// UDP) ends a call; every datagram must still get its own result, in order. The
// failing one opens the second call: a failure after others in the same call is
// stashed by some kernels and reported for the next datagram too.
TEST(UdpWriterTest, BatchWritesEachDatagramAndReportsEachFailure) {
  UdpReceiver rx;
  auto w = newUDPWriter(rx.address());
  ASSERT_TRUE(w.Ok()) << w.Err().Message();
  constexpr std::size_t kDatagrams = 70;
  // Indices 0 to 63 fill the first call, 64 fails at the head of the second, and 65 to 69 must
  // still go out after it.
  constexpr std::size_t kTooLong = 64;
  // Above the 65,507 bytes UDP can carry over IPv4, so the kernel answers EMSGSIZE.
  const std::string tooLong(70'000, 'x');
  std::vector<std::string> texts;
  std::vector<std::string_view> datagrams;
  for (std::size_t i = 0; i < kDatagrams; ++i) texts.push_back("d" + std::to_string(i) + ":1|c");
  // The views point into `texts`, so it is filled completely first: a push_back that reallocates
  // would leave earlier views dangling.
  for (std::size_t i = 0; i < kDatagrams; ++i) datagrams.push_back(i == kTooLong ? std::string_view(tooLong) : texts[i]);
  std::vector<Error> errs(kDatagrams);
  w.Value()->WriteBatch(datagrams, errs);
  for (std::size_t i = 0; i < kDatagrams; ++i) {
    SCOPED_TRACE(i);
    if (i == kTooLong) {
      EXPECT_EQ(errs[i].Code(), EMSGSIZE) << errs[i].Message();
      continue;
    }
    EXPECT_TRUE(errs[i].Ok()) << errs[i].Message();
    // Stops at the first mismatch, since one lost datagram would shift every later comparison.
    ASSERT_EQ(rx.Receive(), texts[i]);
  }

  ASSERT_TRUE(w.Value()->Close().Ok());
  // Both slots must be filled: a closed writer reports the error for each datagram, not just the
  // first.
  std::vector<Error> late(2);
  w.Value()->WriteBatch(std::vector<std::string_view>{"a", "b"}, late);
  for (const Error& e : late) EXPECT_EQ(e.Message(), "use of closed network connection");
}

// An empty variable counts as unset: without a host there is no address, and without a port 8125
// is used. An IPv6 host is joined to its port without brackets.
TEST(UdpWriterTest, AddressFromEnvironment) {
  struct EnvCase {
    std::optional<std::string> host, port;
    std::string want;
  };
  for (const EnvCase& c : std::vector<EnvCase>{{std::nullopt, "9000", ""},
                                                {"", "9000", ""},
                                                {"agent", std::nullopt, "agent:8125"},
                                                {"agent", "", "agent:8125"},
                                                {"agent", "9000", "agent:9000"},
                                                {"::1", "9000", "::1:9000"}}) {
    SCOPED_TRACE(c.want);
    ScopedEnv host(kAgentHostEnv, c.host), port(kAgentPortEnv, c.port);
    EXPECT_EQ(addressFromEnvironment(), c.want);
  }
}

TEST(UdpWriterTest, EmptyAddressFallsBackToTheEnvironment) {
  {
    // Scoped to this block, so the host is restored before the second half sets its own.
    ScopedEnv host(kAgentHostEnv, std::nullopt);
    auto w = newUDPWriter("");
    ASSERT_FALSE(w.Ok());
    EXPECT_EQ(w.Err().Message(), "No address passed and autodetection from environment failed");
  }
  UdpReceiver rx;
  ScopedEnv host(kAgentHostEnv, "127.0.0.1"), port(kAgentPortEnv, std::to_string(rx.port()));
  auto w = newUDPWriter("");
  ASSERT_TRUE(w.Ok()) << w.Err().Message();
  ASSERT_TRUE(w.Value()->Write("x:1|c").err.Ok());
  EXPECT_EQ(rx.Receive(), "x:1|c");
}

TEST(UdpWriterTest, MalformedAddressesFail) {
  // In turn: no port, an IPv6 address without brackets, and a port that is not a number.
  for (const char* addr : {"127.0.0.1", "::1:8125", "127.0.0.1:notaport"}) {
    SCOPED_TRACE(addr);
    EXPECT_FALSE(newUDPWriter(addr).Ok());
  }
}

// The writer connects on write, not on construction: the count is 1 after the first write and
// grows by one with each failure.
TEST(UdsWriterTest, MissingPathFailsEachWriteWithOneAttemptThenConnectsWhenItAppears) {
  TempDir dir;
  udsWriter w(dir.path("agent.sock"));
  for (int i = 1; i <= 3; ++i) {
    WriteResult r = w.Write("a:1|g");
    EXPECT_EQ(r.err.Code(), ENOENT) << r.err.Message();
    EXPECT_EQ(w.connectAttempts(), static_cast<uint64_t>(i));
  }
  UnixgramReceiver rx(dir.path("agent.sock"));
  EXPECT_TRUE(w.Write("b:1|g").err.Ok());
  EXPECT_EQ(rx.Receive(), "b:1|g");
  EXPECT_TRUE(w.Write("c:1|g").err.Ok());
  // Three failed attempts plus the one that succeeded; the write of "c" added none.
  EXPECT_EQ(w.connectAttempts(), 4u);  // the connection is kept
}

TEST(UdsWriterTest, ReconnectsAfterTheSocketGoesAwayAndComesBack) {
  TempDir dir;
  UnixgramReceiver rx(dir.path("agent.sock"));
  udsWriter w(rx.path());
  ASSERT_TRUE(w.Write("one").err.Ok());
  EXPECT_EQ(rx.Receive(), "one");

  rx.Close();
  WriteResult gone = w.Write("two");
  // The path is gone too, but the writer still holds its connection to the closed socket, hence
  // ECONNREFUSED and not ENOENT.
  EXPECT_EQ(gone.err.Code(), ECONNREFUSED) << gone.err.Message();
  EXPECT_FALSE(isTemporary(gone.err));

  rx.Open();
  EXPECT_TRUE(w.Write("three").err.Ok());
  EXPECT_EQ(rx.Receive(), "three");
  // One connect for "one" and one for "three". The failed "two" did not try again within the same
  // write.
  EXPECT_EQ(w.connectAttempts(), 2u);
}

// Fills the receiver's queue; returns the first failing write's result and duration.
std::pair<WriteResult, std::chrono::nanoseconds> WriteUntilFull(udsWriter& w) {
  constexpr int kMaxWrites = 1'000'000;
  for (int i = 0; i < kMaxWrites; ++i) {
    // Restarted for every write, so the duration returned is that of the failing write alone.
    auto start = std::chrono::steady_clock::now();
    WriteResult r = w.Write("fill:1|c");
    if (r.err) return {r, std::chrono::steady_clock::now() - start};
  }
  // Reached only if the queue never fills. The zero duration then fails the caller's lower bound.
  return {};
}

TEST(UdsWriterTest, FullReceiveQueueHitsTheWriteDeadlineAndKeepsTheConnection) {
  TempDir dir;
  UnixgramReceiver rx(dir.path("agent.sock"));
  udsWriter w(rx.path());
  // Nothing reads from rx here, so the kernel's queue fills and a write has to wait until its
  // deadline.
  auto [full, took] = WriteUntilFull(w);
  EXPECT_EQ(full.err.Kind(), ErrorKind::Timeout) << full.err.Message();
  EXPECT_TRUE(isTemporary(full.err));
  EXPECT_GE(took, 1ms);
  EXPECT_LT(took, 1s);

  // The new timeout must apply to the connection already open; the next write has to wait at least
  // that long.
  EXPECT_TRUE(w.SetWriteTimeout(50ms).Ok());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(w.Write("late").err.Kind(), ErrorKind::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  ASSERT_TRUE(rx.Receive().has_value());  // room for one more
  EXPECT_TRUE(w.Write("fits").err.Ok());
  // Still the first connection: neither of the two timeouts made the writer drop it.
  EXPECT_EQ(w.connectAttempts(), 1u);
}

TEST(UdsWriterTest, CloseUnderConcurrentWritesIsSafeAndFinal) {
  TempDir dir;
  UnixgramReceiver rx(dir.path("agent.sock"));
  udsWriter w(rx.path());
  std::atomic<int> started{0};
  // Declared after `w` and `started`, so the threads are joined before anything they use is
  // destroyed.
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      started.fetch_add(1);
      for (int i = 0; i < 2000; ++i) (void)w.Write("x:1|c");
    });
  }
  while (started.load() < 4) std::this_thread::yield();
  // All four threads have started by now, so Close can land in the middle of their writes.
  EXPECT_TRUE(w.Close().Ok());
  writers.clear();  // joins
  // Read only after the join, when no writer thread can still raise the count.
  uint64_t attempts = w.connectAttempts();
  EXPECT_EQ(w.Write("after").err.Message(), "use of closed network connection");
  EXPECT_EQ(w.connectAttempts(), attempts);  // a closed transport never reconnects
}

}  // namespace
}  // namespace statsd
