// Costs of the metrics client: one Gauge with three tags on one thread and on four
// threads sharing a client, delivery to a local UDP receiver that keeps up (with the
// submitter paced at fixed rates, and unpaced), and the resident memory of one client
// with default options.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "support/loopback_udp.hpp"
#include "statsd/buffer.hpp"
#include "statsd/client.hpp"
#include "statsd/client_internal.hpp"

namespace statsd {
namespace {

constexpr int kReceiveBatch = 64;
constexpr int kMaxDatagram = 65536;
constexpr int kReceiveBufferBytes = 32 << 20;
constexpr int kIdlePollMillis = 100;
constexpr int kDeliveryBatch = 100'000;
constexpr auto kSettle = std::chrono::milliseconds(300);
// A paced submitter checks the clock once per this many gauges.
constexpr int kPaceChunk = 100;

// A UDP socket on 127.0.0.1 whose thread reads everything with recvmmsg and counts
// the lines, so the client's datagrams are never lost in the kernel.
class Receiver {
 public:
  Receiver() : bufs_(kReceiveBatch * kMaxDatagram) {
    uint16_t port = 0;
    fd_ = fathom::testing::BindLoopbackUdp(0, kReceiveBufferBytes, port);
    address_ = "127.0.0.1:" + std::to_string(port);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~Receiver() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  const std::string& address() const { return address_; }
  uint64_t lines() const { return lines_.load(std::memory_order_relaxed); }
  // When the last datagram so far arrived.
  std::chrono::steady_clock::time_point lastArrival() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastArrival_.load(std::memory_order_relaxed)));
  }

 private:
  void run(std::stop_token stop) {
    std::vector<mmsghdr> msgs(kReceiveBatch);
    std::vector<iovec> iov(kReceiveBatch);
    for (int i = 0; i < kReceiveBatch; ++i) {
      iov[i] = {bufs_.data() + static_cast<std::size_t>(i) * kMaxDatagram, kMaxDatagram};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    timeval wait{0, kIdlePollMillis * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    while (!stop.stop_requested()) {
      int n = ::recvmmsg(fd_, msgs.data(), kReceiveBatch, MSG_WAITFORONE, nullptr);
      uint64_t count = 0;
      for (int i = 0; i < n; ++i) {
        const char* p = static_cast<const char*>(iov[i].iov_base);
        count += 1;
        for (unsigned j = 0; j < msgs[i].msg_len; ++j) count += p[j] == '\n';
      }
      lines_.fetch_add(count, std::memory_order_relaxed);
      if (n > 0) {
        lastArrival_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      }
    }
  }

  int fd_;
  std::string address_;
  std::vector<char> bufs_;
  std::atomic<uint64_t> lines_{0};
  std::atomic<std::chrono::steady_clock::rep> lastArrival_{0};
  std::jthread thread_;
};

// Shared by the threads of one multi-threaded run; made before and closed after it.
std::unique_ptr<Receiver> g_receiver;
std::unique_ptr<Client> g_client;

void MakeClient(const benchmark::State&) {
  g_receiver = std::make_unique<Receiver>();
  g_client = std::make_unique<Client>(std::move(New(g_receiver->address(), {})).Value());
}

void CloseClient(const benchmark::State&) {
  g_client->Close();
  g_client.reset();
  g_receiver.reset();
}

// Gauge with three tags into one client; with ->Threads(4) four threads share it.
void BM_GaugeThreeTags(benchmark::State& state) {
  Client& c = *g_client;
  double value = 0;
  // Warm the thread's payload buffer before counting allocations.
  for (int i = 0; i < 1000; ++i) c.Gauge("fathom.bench.gauge", value, {"src:10.0.0.1", "dst:10.0.0.2", "iface:eth0"}, 1);
  uint64_t allocs = fathom::bench::AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        c.Gauge("fathom.bench.gauge", value, {"src:10.0.0.1", "dst:10.0.0.2", "iface:eth0"}, 1));
    value += 0.25;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(fathom::bench::AllocationCount() - allocs),
                                                     benchmark::Counter::kAvgIterations);
  }
}
BENCHMARK(BM_GaugeThreeTags)->Setup(MakeClient)->Teardown(CloseClient)->Threads(1)->Threads(4)->UseRealTime();

// Rendering alone: one gauge line with three tags into a payload buffer, no lock and
// no hand-over; the buffer is emptied when full. Shows what the client adds around it.
void BM_RenderGaugeThreeTags(benchmark::State& state) {
  statsdBuffer b(OptimalUDPPayloadSize, DefaultMaxMessagesPerPayload);
  double value = 0;
  for (auto _ : state) {
    if (b.writeGauge("", {}, "fathom.bench.gauge", value, {"src:10.0.0.1", "dst:10.0.0.2", "iface:eth0"}, 1)) {
      b.reset();
    }
    value += 0.25;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderGaugeThreeTags);

// Gauges delivered per second to a receiver that keeps up. The submitter is paced at
// range(0) gauges per second (0: as fast as it can), kDeliveryBatch gauges per
// iteration. A full sender queue drops payloads (the client's full policy), so a rate
// with no queue drops is one the client sustains; an unpaced submitter outruns the
// sender and shows the most the sender delivers, with the drops that costs.
// delivered/s counts the lines the receiver got, from the first submission to the
// last arrival; submitted/s is the pace the submitter kept.
void BM_DeliveryToUDPReceiver(benchmark::State& state) {
  using std::chrono::steady_clock;
  const double rate = static_cast<double>(state.range(0));
  Receiver rx;
  Result<Client> r = New(rx.address(), {[](Options& o) {
                           o.Telemetry = false;
                           return Error();
                         }});
  Client& c = r.Value();
  const auto start = steady_clock::now();
  uint64_t submitted = 0;
  double value = 0;
  for (auto _ : state) {
    for (int i = 0; i < kDeliveryBatch; i += kPaceChunk) {
      if (rate > 0) {
        // Due times count from the start, so a late wake-up is made up, not carried.
        auto due = start + std::chrono::duration_cast<steady_clock::duration>(
                               std::chrono::duration<double>(static_cast<double>(submitted) / rate));
        if (steady_clock::now() < due) std::this_thread::sleep_until(due);
      }
      for (int j = 0; j < kPaceChunk; ++j) {
        c.Gauge("fathom.bench.gauge", value, {"src:10.0.0.1", "dst:10.0.0.2", "iface:eth0"}, 1);
        value += 1;
      }
      submitted += kPaceChunk;
    }
  }
  const auto submittedBy = steady_clock::now();
  c.Close();
  // Wait (bounded) for the receiver to drain what Close sent.
  for (auto deadline = steady_clock::now() + kSettle; rx.lines() < submitted && steady_clock::now() < deadline;) {
    std::this_thread::yield();
  }
  SenderMetrics m = clientInternals::flushSenderMetrics(c);  // telemetry is off: all since the start
  const double delivering = std::chrono::duration<double>(rx.lastArrival() - start).count();
  state.counters["delivered/s"] = delivering > 0 ? static_cast<double>(rx.lines()) / delivering : 0;
  state.counters["submitted/s"] = static_cast<double>(submitted) / std::chrono::duration<double>(submittedBy - start).count();
  state.counters["lost"] = static_cast<double>(submitted - rx.lines());
  state.counters["queue_drops"] = static_cast<double>(m.TotalDroppedPayloadsQueueFull);
  state.counters["writer_drops"] = static_cast<double>(m.TotalDroppedPayloadsWriter);
}
BENCHMARK(BM_DeliveryToUDPReceiver)
    ->ArgName("rate")
    ->Arg(0)
    ->Arg(1'000'000)
    ->Arg(2'000'000)
    ->Arg(4'000'000)
    ->Arg(8'000'000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Resident memory of one client with default options in steady submission, measured
// in a fresh process (run alone): the pool reserves 2048 payload buffers up front.
void BM_ClientResidentMemory(benchmark::State& state) {
  for (auto _ : state) {
    Receiver rx;
    int64_t before = fathom::bench::ResidentBytes();
    Result<Client> r = New(rx.address(), {});
    Client& c = r.Value();
    for (int i = 0; i < 10 * kDeliveryBatch; ++i) {
      c.Gauge("fathom.bench.gauge", i, {"src:10.0.0.1", "dst:10.0.0.2", "iface:eth0"}, 1);
    }
    c.Flush();  // everything written, buffers back in the pool
    state.counters["client_rss_bytes"] = static_cast<double>(fathom::bench::ResidentBytes() - before);
    c.Close();
  }
}
BENCHMARK(BM_ClientResidentMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace statsd
BENCHMARK_MAIN();
