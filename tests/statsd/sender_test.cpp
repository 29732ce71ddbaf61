#include "statsd/sender.hpp"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "statsd/sync.hpp"
#include "statsd/test_util.hpp"

namespace statsd {
namespace {

using namespace std::chrono_literals;

// A transport that records what it is given. While held, the first write waits (so the
// sender task can be parked inside it); it can be told to fail, or to report a short
// count, and it records whether each write came before or after Close.
class recordingWriter final : public statsdWriter {
 public:
  struct State {
    Mutex mu;
    CondVar changed;
    bool hold ABSL_GUARDED_BY(mu) = false;
    bool parked ABSL_GUARDED_BY(mu) = false;
    bool fail ABSL_GUARDED_BY(mu) = false;
    bool closed ABSL_GUARDED_BY(mu) = false;
    int writesAfterClose ABSL_GUARDED_BY(mu) = 0;
    std::vector<std::string> written ABSL_GUARDED_BY(mu);
    Error closeResult;
  };
  explicit recordingWriter(State& s) : s_(s) {}

  Error Close() override {
    MutexLock lock(s_.mu);
    s_.closed = true;
    return s_.closeResult;
  }
  Error SetWriteTimeout(std::chrono::nanoseconds) override { return {}; }
  WriteResult Write(std::string_view datagram) override {
    MutexLock lock(s_.mu);
    if (s_.hold && !s_.parked) {
      s_.parked = true;
      s_.changed.NotifyAll();
      while (s_.hold) s_.changed.Wait(s_.mu);
    }
    if (s_.closed) ++s_.writesAfterClose;
    if (s_.fail) return {0, Error::System("write", ECONNREFUSED)};
    s_.written.emplace_back(datagram);
    return {1, {}};  // a short count: the sender must count the whole payload anyway
  }

 private:
  State& s_;
};

class SenderTest : public ::testing::Test {
 protected:
  BufferPtr Payload(std::string_view name) {
    BufferPtr b = pool_.borrowBuffer();
    EXPECT_TRUE(b->writeGauge("", {}, name, 1, {}, 1).Ok());
    return b;
  }
  void ParkTheTask(sender& s) {
    {
      MutexLock lock(state_.mu);
      state_.hold = true;
    }
    s.send(Payload("parked"));
    MutexLock lock(state_.mu);
    while (!state_.parked) state_.changed.Wait(state_.mu);
  }
  void Release() {
    MutexLock lock(state_.mu);
    state_.hold = false;
    state_.changed.NotifyAll();
  }
  std::vector<std::string> Written() {
    MutexLock lock(state_.mu);
    return state_.written;
  }

  recordingWriter::State state_;
  bufferPool pool_{4, 1432, 100};
};

TEST_F(SenderTest, FullQueueDropsCountsAndReturnsTheBuffer) {
  sender s(std::make_unique<recordingWriter>(state_), 2, pool_);
  EXPECT_EQ(s.flushMetrics(), SenderMetrics{});
  EXPECT_EQ(s.flushMetrics(), SenderMetrics{});

  ParkTheTask(s);                // "parked:1|g" is inside Write, out of the queue
  s.send(Payload("a"));          // queued
  s.send(Payload("b"));          // queued: the queue of 2 is full
  BufferPtr dropped = Payload("dropped");  // 11 bytes
  std::size_t idle = pool_.idle();
  s.send(std::move(dropped));
  EXPECT_EQ(pool_.idle(), idle + 1);

  SenderMetrics m = s.flushMetrics();
  EXPECT_EQ(m.TotalDroppedPayloads, 1u);
  EXPECT_EQ(m.TotalDroppedBytes, 11u);
  EXPECT_EQ(m.TotalDroppedPayloadsQueueFull, 1u);
  EXPECT_EQ(m.TotalDroppedBytesQueueFull, 11u);
  EXPECT_EQ(m.TotalSentPayloads, 0u);

  Release();
  EXPECT_TRUE(s.close().Ok());
  EXPECT_EQ(Written(), (std::vector<std::string>{"parked:1|g", "a:1|g", "b:1|g"}));
  m = s.flushMetrics();
  EXPECT_EQ(m.TotalSentPayloads, 3u);
  EXPECT_EQ(m.TotalSentBytes, 10u + 5 + 5);  // full lengths, though the writer said 1
  EXPECT_EQ(m.TotalDroppedPayloads, 0u);     // collected and reset before
}

// A producer that outruns the sender task is told once half the queue waits, and a
// flush on its own thread empties the queue again.
TEST_F(SenderTest, BackloggedFromHalfAQueueUntilFlushed) {
  sender s(std::make_unique<recordingWriter>(state_), 4, pool_);
  ParkTheTask(s);
  EXPECT_FALSE(s.backlogged());
  s.send(Payload("a"));
  EXPECT_FALSE(s.backlogged());
  s.send(Payload("b"));
  EXPECT_TRUE(s.backlogged());
  Release();
  s.flush();
  EXPECT_FALSE(s.backlogged());
  EXPECT_TRUE(s.close().Ok());
  EXPECT_EQ(Written(), (std::vector<std::string>{"parked:1|g", "a:1|g", "b:1|g"}));
}

TEST_F(SenderTest, WriterErrorsAreCountedAndGoNoFurther) {
  {
    MutexLock lock(state_.mu);
    state_.fail = true;
  }
  sender s(std::make_unique<recordingWriter>(state_), 8, pool_);
  s.send(Payload("a"));
  s.send(Payload("bb"));
  EXPECT_TRUE(s.close().Ok());
  SenderMetrics m = s.flushMetrics();
  EXPECT_EQ(m, (SenderMetrics{.TotalDroppedPayloads = 2,
                              .TotalDroppedBytes = 11,
                              .TotalDroppedPayloadsWriter = 2,
                              .TotalDroppedBytesWriter = 11}));
}

// Payloads written in one batch (one system call on UDP) are still counted one by one:
// the one the socket refuses is a writer drop, its neighbours are sent, in order.
TEST(SenderBatchTest, MixedResultsInOneBatchAreCountedPerPayload) {
  testing::UdpReceiver rx;
  auto udp = newUDPWriter(rx.address());
  ASSERT_TRUE(udp.Ok()) << udp.Err().Message();
  constexpr int64_t kRoomForTooLong = 80'000;
  bufferPool pool(4, kRoomForTooLong, 10);
  sender s(std::move(udp).Value(), 8, pool);
  auto payload = [&](std::string_view name) {
    BufferPtr b = pool.borrowBuffer();
    EXPECT_TRUE(b->writeGauge("", {}, name, 1, {}, 1).Ok());
    return b;
  };
  const std::string tooLong(70'000, 'x');  // more than a UDP datagram holds
  // Not urgent: they wait in the queue, and flush takes all three at once.
  s.send(payload("a"), /*urgent=*/false);
  s.send(payload(tooLong), /*urgent=*/false);
  s.send(payload("b"), /*urgent=*/false);
  s.flush();
  EXPECT_EQ(rx.Receive(), "a:1|g");
  EXPECT_EQ(rx.Receive(), "b:1|g");
  EXPECT_EQ(s.flushMetrics(), (SenderMetrics{.TotalSentBytes = 10,
                                             .TotalSentPayloads = 2,
                                             .TotalDroppedPayloads = 1,
                                             .TotalDroppedBytes = tooLong.size() + 4,
                                             .TotalDroppedPayloadsWriter = 1,
                                             .TotalDroppedBytesWriter = tooLong.size() + 4}));
  EXPECT_EQ(pool.idle(), 4u);  // all three back in the pool
  EXPECT_TRUE(s.close().Ok());
}

TEST_F(SenderTest, FlushWaitsForTheWriteInFlightThenWritesInQueueOrder) {
  sender s(std::make_unique<recordingWriter>(state_), 8, pool_);
  ParkTheTask(s);
  s.send(Payload("a"));
  s.send(Payload("b"));
  auto flushing = std::async(std::launch::async, [&] { s.flush(); });
  EXPECT_EQ(flushing.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(Written().empty());  // nothing overtakes the parked payload
  Release();
  flushing.get();
  // All three written when flush returns, in the order they were handed over.
  EXPECT_EQ(Written(), (std::vector<std::string>{"parked:1|g", "a:1|g", "b:1|g"}));
  EXPECT_TRUE(s.close().Ok());
}

TEST_F(SenderTest, CloseWritesEverythingQueuedBeforeClosingTheTransport) {
  state_.closeResult = Error::Text("close failed");
  sender s(std::make_unique<recordingWriter>(state_), 256, pool_);
  ParkTheTask(s);
  constexpr int kQueued = 200;
  for (int i = 0; i < kQueued; ++i) s.send(Payload("q" + std::to_string(i)));
  auto closing = std::async(std::launch::async, [&] { return s.close(); });
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);  // waits for the parked write
  Release();
  EXPECT_EQ(closing.get().Message(), "close failed");

  std::vector<std::string> written = Written();
  ASSERT_EQ(written.size(), kQueued + 1u);
  for (int i = 0; i < kQueued; ++i) EXPECT_EQ(written[i + 1], "q" + std::to_string(i) + ":1|g");
  MutexLock lock(state_.mu);
  EXPECT_TRUE(state_.closed);
  EXPECT_EQ(state_.writesAfterClose, 0);
}

TEST_F(SenderTest, AfterCloseBuffersOnlyFillTheQueue) {
  sender s(std::make_unique<recordingWriter>(state_), 2, pool_);
  ASSERT_TRUE(s.close().Ok());
  EXPECT_TRUE(s.close().Ok());
  for (int i = 0; i < 3; ++i) s.send(Payload("late"));
  s.flush();
  EXPECT_TRUE(Written().empty());
  SenderMetrics m = s.flushMetrics();
  EXPECT_EQ(m.TotalDroppedPayloadsQueueFull, 1u);
  EXPECT_EQ(m.TotalSentPayloads, 0u);
}

}  // namespace
}  // namespace statsd
