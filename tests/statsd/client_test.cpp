/*
 * Runs clients against local UDP and unix datagram sockets and compares the received lines, the
 * counters and the returned errors. Submissions collect in a buffer that goes out when it is full,
 * on Flush, on Close or when the flush task's period ends; most tests set that period to an hour
 * so that they control each send. Reading the counters through clientInternals also resets them,
 * so a test reads once to discard old counts and again to measure. The last test runs submission,
 * flushing, telemetry and Close concurrently.
 */
#include "statsd/client.hpp"

#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "statsd/client_internal.hpp"
#include "statsd/random.hpp"
#include "statsd/test_util.hpp"

namespace statsd {
namespace {

using namespace std::chrono_literals;
using testing::Lines;
using testing::ScopedEnv;
using testing::TempDir;
using testing::UdpReceiver;
using testing::UnixgramReceiver;

// Options for tests that drive flushing themselves: no telemetry, no periodic flush.
Option Quiet() {
  // An option edits the settings in place and reports through its Error: an empty one means
  // success, and any other makes New fail with it.
  return [](Options& o) {
    o.Telemetry = false;
    o.BufferFlushInterval = std::chrono::hours(1);
    return Error();
  };
}

Client MustNew(std::string_view addr, const std::vector<Option>& options) {
  Result<Client> c = New(addr, options);
  EXPECT_TRUE(c.Ok()) << c.Err().Message();
  // On failure the caller gets an absent client, whose methods return an error instead of
  // crashing. EXPECT is used above because ASSERT cannot return from a function that yields a
  // value.
  return c.Ok() ? std::move(c).Value() : Client();
}

TEST(ClientTest, EveryKindReachesTheWireInOrder) {
  UdpReceiver rx;
  Client c = MustNew(rx.address(), {Quiet(), [](Options& o) {
                                      o.Namespace = "app.";
                                      o.Tags = {"env:test"};
                                      return Error();
                                    }});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c.Gauge("g", 1.5, {"k:v"}, 1).Ok());
  EXPECT_TRUE(c.Count("c", -2, {}, 1).Ok());
  EXPECT_TRUE(c.Histogram("h", 3, {}, 1).Ok());
  EXPECT_TRUE(c.Distribution("d", 4, {}, 1).Ok());
  EXPECT_TRUE(c.Set("s", "u1", {}, 1).Ok());
  EXPECT_TRUE(c.Timing("t", 12.5, {}, 1).Ok());
  EXPECT_TRUE(c.Event(statsd::Event{.Title = "up", .Text = "ok"}).Ok());
  EXPECT_TRUE(c.ServiceCheck(statsd::ServiceCheck{.Name = "ping", .Status = ServiceCheckStatus::Warn}).Ok());
  EXPECT_TRUE(c.Flush().Ok());
  auto got = rx.Receive();
  ASSERT_TRUE(got);
  // The namespace is put before metric names but not before the event title or the check name. The
  // client's tags come first, then the call's own, as in "#env:test,k:v", and Warn is written as
  // 1.
  EXPECT_EQ(Lines(*got), (std::vector<std::string>{
                             "app.g:1.5|g|#env:test,k:v", "app.c:-2|c|#env:test", "app.h:3|h|#env:test",
                             "app.d:4|d|#env:test", "app.s:u1|s|#env:test", "app.t:12.500000|ms|#env:test",
                             "_e{2,2}:up|ok|#env:test", "_sc|ping|1|#env:test"}));
  ClientMetrics m = clientInternals::flushMetrics(c);
  // Events and service checks have counters of their own, so the eight submissions split into 6, 1
  // and 1.
  EXPECT_EQ(m.TotalMetrics, 6u);
  EXPECT_EQ(m.TotalEvents, 1u);
  EXPECT_EQ(m.TotalServiceChecks, 1u);
}

TEST(ClientTest, SixthLineStartsAFreshPayloadOfFive) {
  UdpReceiver rx;
  // The flush interval keeps its default here, because the test never calls Flush and relies on
  // the flush task for both payloads.
  Client c = MustNew(rx.address(), {WithMaxMessagesPerPayload(5), [](Options& o) {
                                      o.Telemetry = false;
                                      return Error();
                                    }});
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(c.Gauge("g" + std::to_string(i), i, {}, 1).Ok());
  // The sixth gauge handed the full buffer on; the flush task sends it and then the
  // buffer holding the sixth alone.
  EXPECT_EQ(rx.Receive(), "g1:1|g\ng2:2|g\ng3:3|g\ng4:4|g\ng5:5|g");
  EXPECT_EQ(rx.Receive(), "g6:6|g");
}

TEST(ClientTest, NewBufferedNeverPacksMoreThanItsLimit) {
  UdpReceiver rx;
  Client c;
  {
    // An entity id in the host's environment would add a tag to the lines and break the exact
    // comparison below.
    ScopedEnv entity(kEntityIdEnv, std::nullopt);
    Result<Client> r = NewBuffered(rx.address(), 3);
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    c = std::move(r).Value();
  }
  constexpr int kGauges = 10;
  for (int i = 0; i < kGauges; ++i) ASSERT_TRUE(c.Gauge("g", i, {}, 1).Ok());
  ASSERT_TRUE(c.Close().Ok());
  std::vector<std::string> lines;
  // The periodic flush may cut payloads short at any point, so the number of datagrams is not
  // fixed. Each is checked only against the limit of 3, and 200 ms of silence ends the loop.
  while (auto d = rx.Receive(200ms)) {
    std::vector<std::string> part = Lines(*d);
    EXPECT_LE(part.size(), 3u);
    lines.insert(lines.end(), part.begin(), part.end());
  }
  // This has to stop the test on a mismatch, since the loop below indexes up to kGauges - 1. It
  // also shows that Close sent the remainder.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kGauges));
  for (int i = 0; i < kGauges; ++i) EXPECT_EQ(lines[i], "g:" + std::to_string(i) + "|g");
}

TEST(ClientTest, FlushTaskSendsALoneGaugeWithinItsDefaultPeriod) {
  UdpReceiver rx;
  Client c = MustNew(rx.address(), {});
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.Gauge("lone", 1, {}, 1).Ok());
  auto got = rx.Receive(2s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "lone:1|g");
  EXPECT_LT(took, DefaultBufferFlushInterval + 400ms);  // scheduling slack, not a speed goal

  // With a long period nothing goes out by itself.
  UdpReceiver quietRx;
  Client quiet = MustNew(quietRx.address(), {Quiet()});
  ASSERT_TRUE(quiet.Gauge("held", 1, {}, 1).Ok());
  // Waiting three default periods would expose a client that ignored its own interval and used the
  // default.
  EXPECT_FALSE(quietRx.Receive(std::chrono::duration_cast<std::chrono::milliseconds>(3 * DefaultBufferFlushInterval)));
}

TEST(ClientTest, CloseIsIdempotentAndAbsentClientsSayNil) {
  UdpReceiver rx;
  Client c = MustNew(rx.address(), {Quiet()});
  ASSERT_TRUE(c.Gauge("last", 1, {}, 1).Ok());
  EXPECT_TRUE(c.Close().Ok());
  // No Flush was called, so Close itself must have sent the buffered gauge.
  EXPECT_EQ(rx.Receive(), "last:1|g");
  EXPECT_TRUE(c.Close().Ok());
  // Still accepted after Close, but nothing reaches the network any more.
  EXPECT_TRUE(c.Gauge("after", 1, {}, 1).Ok());
  EXPECT_TRUE(c.Flush().Ok());
  EXPECT_FALSE(rx.Receive(100ms));

  // A default-constructed client stands for no client: it tests false, and each call below returns
  // NoClient.
  Client absent;
  EXPECT_FALSE(absent);
  std::vector<Error> errors = {absent.Gauge("x", 1, {}, 1),
                               absent.Count("x", 1, {}, 1),
                               absent.Histogram("x", 1, {}, 1),
                               absent.Distribution("x", 1, {}, 1),
                               absent.Set("x", "v", {}, 1),
                               absent.Timing("x", 1, {}, 1),
                               absent.Event(statsd::Event{}),
                               absent.ServiceCheck(statsd::ServiceCheck{}),
                               absent.Flush(),
                               absent.SetWriteTimeout(1ms),
                               absent.Close()};
  for (const Error& e : errors) {
    EXPECT_EQ(e.Kind(), ErrorKind::NoClient);
    EXPECT_EQ(e.Message(), "statsd client is nil");
  }
}

TEST(ClientTest, ConstructionErrors) {
  {
    // An empty address falls back to this variable, so it must be unset for the autodetection to
    // fail.
    ScopedEnv host(kAgentHostEnv, std::nullopt);
    Result<Client> c = New("", {});
    ASSERT_FALSE(c.Ok());
    EXPECT_EQ(c.Err().Message(), "No address passed and autodetection from environment failed");
  }
  UdpReceiver rx;
  Result<Client> optionFailed = New(rx.address(), {[](Options&) { return Error::Text("bad option"); }});
  ASSERT_FALSE(optionFailed.Ok());
  EXPECT_EQ(optionFailed.Err().Message(), "bad option");
  // The empty braces give a zero duration, which is rejected at construction.
  Result<Client> zeroFlush = New(rx.address(), {[](Options& o) {
                                   o.BufferFlushInterval = {};
                                   return Error();
                                 }});
  EXPECT_FALSE(zeroFlush.Ok());
}

TEST(ClientTest, UnixAddressUsesUnixgramAndConnectsOnlyWhenWriting) {
  TempDir dir;
  std::string path = dir.path("agent.sock");
  Client c = MustNew("unix://" + path, {Quiet()});  // nothing listens yet: construction still succeeds
  ASSERT_TRUE(c);
  EXPECT_EQ(clientInternals::telemetryTags(c).back(), "client_transport:uds");
  // The timeout is accepted although no connection exists yet.
  EXPECT_TRUE(c.SetWriteTimeout(5ms).Ok());

  ASSERT_TRUE(c.Gauge("early", 1, {}, 1).Ok());
  ASSERT_TRUE(c.Flush().Ok());  // the path is missing: a writer drop, no error
  SenderMetrics m = clientInternals::flushSenderMetrics(c);
  EXPECT_EQ(m.TotalDroppedPayloadsWriter, 1u);
  // The payload "early:1|g" is 5 + 4 = 9 bytes long.
  EXPECT_EQ(m.TotalDroppedBytesWriter, 9u);

  // Binding the path only now shows that the earlier failure is not final: the next write connects
  // again.
  UnixgramReceiver rx(path);
  ASSERT_TRUE(c.Gauge("late", 1, {}, 1).Ok());
  ASSERT_TRUE(c.Flush().Ok());
  EXPECT_EQ(rx.Receive(), "late:1|g");
}

TEST(ClientTest, EmptyUnixPathConstructsAndDropsEveryPayload) {
  Client c = MustNew("unix://", {Quiet()});
  ASSERT_TRUE(c);
  // Each round submits before flushing so that there is a payload to drop; three rounds give three
  // writer drops.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Gauge("x", 1, {}, 1).Ok());
    ASSERT_TRUE(c.Flush().Ok());
  }
  SenderMetrics m = clientInternals::flushSenderMetrics(c);
  EXPECT_EQ(m.TotalDroppedPayloadsWriter, 3u);
  EXPECT_EQ(m.TotalSentPayloads, 0u);
}

TEST(ClientTest, UdpRefusesAWriteTimeout) {
  UdpReceiver rx;
  Client c = MustNew(rx.address(), {Quiet()});
  EXPECT_EQ(c.SetWriteTimeout(5ms).Message(), "SetWriteTimeout: not supported for UDP connections");
}

TEST(ClientTest, EntityIdTagFollowsTheOptionTags) {
  UdpReceiver rx;
  // Set before the client is built, so that construction can pick up the id.
  ScopedEnv entity(kEntityIdEnv, "abc");
  Client c = MustNew(rx.address(), {Quiet(), [](Options& o) {
                                      o.Tags = {"env:test"};
                                      return Error();
                                    }});
  ASSERT_TRUE(c.Gauge("g", 1, {"own"}, 1).Ok());
  ASSERT_TRUE(c.Histogram("h", 2, {}, 1).Ok());
  ASSERT_TRUE(c.Flush().Ok());
  // The order is option tags, entity id, then the call's own tags, and the entity id appears also
  // on a line without own tags.
  EXPECT_EQ(rx.Receive(), "g:1|g|#env:test,ov.internal.entity_id:abc,own\nh:2|h|#env:test,ov.internal.entity_id:abc");
  // Telemetry tags describe the client alone: neither "env:test" nor the entity id is among them.
  EXPECT_EQ(clientInternals::telemetryTags(c),
            (std::vector<std::string>{"client:cpp", "client_version:3.3.1", "client_transport:udp"}));
}

TEST(ClientTest, TooLongForAnyPayload) {
  UdpReceiver rx;
  Client c = MustNew(rx.address(), {Quiet()});
  ASSERT_TRUE(c.Gauge("first", 1, {}, 1).Ok());
  // Discards the count of the first gauge, so the reading below covers just the oversized one.
  clientInternals::flushMetrics(c);
  // The name alone takes OptimalUDPPayloadSize bytes, and ":1|g" adds four more, so even an empty
  // buffer has no room for the line.
  Error err = c.Gauge(std::string(OptimalUDPPayloadSize, 'n'), 1, {}, 1);
  EXPECT_TRUE(IsBufferFull(err));
  EXPECT_EQ(err.Message(), "statsd buffer is full");
  EXPECT_EQ(clientInternals::flushMetrics(c).TotalMetrics, 2u);  // the refused write and its retry
  // The current buffer was handed on for the retry; the fresh one stayed empty.
  ASSERT_TRUE(c.Flush().Ok());
  EXPECT_EQ(rx.Receive(), "first:1|g");
  EXPECT_FALSE(rx.Receive(100ms));

  // With an element limit of zero the retry on a fresh buffer fails as well, and the caller sees
  // the full error.
  Client none = MustNew(rx.address(), {Quiet(), WithMaxMessagesPerPayload(0)});
  EXPECT_TRUE(IsBufferFull(none.Gauge("x", 1, {}, 1)));
  EXPECT_TRUE(IsBufferFull(none.Count("x", 1, {}, 1)));
}

TEST(ClientTest, SamplingRates) {
  constexpr int kSubmissions = 20'000;
  UdpReceiver rx;
  Client c = MustNew(rx.address(), {Quiet(), [](Options& o) {
                                      // One payload holds every line, so no retry counts a metric twice.
                                      o.MaxBytesPerPayload = 1 << 20;
                                      // A pool is filled when it is built, so a size of one avoids
                                      // allocating several buffers of 1 MiB. That limit is ample:
                                      // 20,000 lines of "s:1|g" with separators take about 120,000
                                      // bytes.
                                      o.BufferPoolSize = 1;
                                      return Error();
                                    }});
  // Returns how many of the submissions passed sampling. The first read clears earlier counts, and
  // dropped gauges still return Ok, so only the counter tells them apart.
  auto kept = [&](double rate) {
    clientInternals::flushMetrics(c);
    for (int i = 0; i < kSubmissions; ++i) EXPECT_TRUE(c.Gauge("s", 1, {}, rate).Ok());
    return clientInternals::flushMetrics(c).TotalMetrics;
  };
  // Saves the first number of the seeded sequence, then seeds again. If the rate of 1 used up a
  // number, the draw after the 20,000 gauges would differ from the saved one.
  seedRandom(7);
  double firstDraw = randomFloat64();
  seedRandom(7);
  EXPECT_EQ(kept(1), static_cast<uint64_t>(kSubmissions));
  EXPECT_EQ(randomFloat64(), firstDraw);  // a rate of 1 drew no number
  // A NaN rate counts as keep, unlike 0, which drops everything.
  EXPECT_EQ(kept(std::numeric_limits<double>::quiet_NaN()), static_cast<uint64_t>(kSubmissions));
  EXPECT_EQ(kept(0), 0u);
  uint64_t quarter = kept(0.25);  // mean 5000, standard deviation about 61
  // The bounds lie 400 from the mean, more than six standard deviations, so a correct sampler
  // practically never misses them.
  EXPECT_GT(quarter, 4600u);
  EXPECT_LT(quarter, 5400u);

  // A value the caller subsampled itself is always sent, with its rate on the line.
  clientInternals::flushMetrics(c);
  // Sampling at 0.01 would keep about one of these hundred; a count of 100 shows that no second
  // sampling took place.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(c.SampledDistribution("d", 2.5, {"p:1"}, 0.01).Ok());
  EXPECT_EQ(clientInternals::flushMetrics(c).TotalMetrics, 100u);
  (void)c.Flush();
  // The batch flushed above is larger than a UDP datagram can be, so nothing depends on its
  // arrival. The loop just empties the socket before the exact check.
  while (rx.Receive(std::chrono::milliseconds(50))) {
  }
  EXPECT_TRUE(c.SampledDistribution("d", 2.5, {"p:1"}, 0.01).Ok());
  EXPECT_TRUE(c.Flush().Ok());
  auto got = rx.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(Lines(*got).back(), "d:2.5|d|@0.01|#p:1");
}

// Submitting threads, a fast flush task and telemetry run at once; then Close races
// with more submissions. Meant for the thread sanitizer as much as for the counts.
TEST(ClientTest, ConcurrentSubmissionFlushTelemetryAndClose) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  UdpReceiver rx;
  // Asks for 8 MiB of receive buffer so that bursts are less likely to be lost. The forced option
  // needs a privilege on Linux and its result is ignored, so without it the default size stays.
  int big = 8 << 20;
  ::setsockopt(rx.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  std::atomic<bool> receiving{true};
  std::atomic<std::size_t> lines{0};
  std::jthread reader([&] {
    // Drains what is left once told to stop.
    for (;;) {
      // Lines are counted rather than datagrams, because how many share a payload depends on
      // timing.
      if (auto d = rx.Receive(50ms)) {
        lines.fetch_add(Lines(*d).size());
      } else if (!receiving.load()) {
        return;
      }
    }
  });

  // Building through newWithWriter instead of New lets the test set a 5 ms telemetry interval. The
  // options start from the resolved defaults, so telemetry is not switched off as in Quiet.
  Result<Client> r = newWithWriter(std::move(newUDPWriter(rx.address())).Value(),
                                   [] {
                                     Options o = std::move(resolveOptions({}).Value());
                                     o.BufferFlushInterval = 1ms;
                                     o.Tags = {"env:test"};
                                     return o;
                                   }(),
                                   "udp", clientTuning{.telemetryInterval = 5ms});
  ASSERT_TRUE(r.Ok());
  Client& c = r.Value();
  std::atomic<int> errors{0};
  {
    // The threads join when this vector goes out of scope, so all 4 * 5000 = 20,000 gauges are
    // submitted before the late threads start.
    std::vector<std::jthread> submitters;
    for (int t = 0; t < kThreads; ++t) {
      submitters.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // An Error tests true when it holds a failure, so the branch counts failed calls. The
          // flush on every hundredth pass adds 50 explicit flushes per thread to those of the
          // flush task.
          if (c.Gauge("conc.g", i, {"t:" + std::to_string(t)}, 1)) errors.fetch_add(1);
          if (i % 100 == 0 && c.Flush()) errors.fetch_add(1);
        }
      });
    }
  }

  std::vector<std::jthread> late;
  for (int t = 0; t < kThreads; ++t) {
    late.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (c.Count("late", 1, {}, 1)) errors.fetch_add(1);
      }
    });
  }
  // Close runs while the late threads may still be submitting; a count must return Ok whether it
  // lands before or after.
  EXPECT_TRUE(c.Close().Ok());
  // Clearing the vector joins the threads, which must happen before the error total is read.
  late.clear();
  EXPECT_EQ(errors.load(), 0);
  // Lowered only after Close has sent what was buffered, so the reader leaves at its first 50 ms
  // of silence from here on.
  receiving = false;
  reader.join();
  // Only a lower bound holds: telemetry lines and those late counts that made it before Close come
  // on top of the 20,000 gauges.
  EXPECT_GE(lines.load(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace statsd
