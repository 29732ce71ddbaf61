#include "statsd/client.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <utility>

#include "statsd/buffer.hpp"
#include "statsd/client_internal.hpp"
#include "statsd/random.hpp"
#include "statsd/sender.hpp"
#include "statsd/sync.hpp"

namespace statsd {
namespace {

using std::chrono::steady_clock;

// Current payload buffers per client. Each thread submits into one of them, picked by
// a per-thread index, so threads that submit at once rarely meet on a lock; one
// thread's lines stay in the order it submitted them.
constexpr std::size_t kBufferShards = 8;
constexpr std::size_t kCacheLine = 64;

std::atomic<std::size_t> g_nextThreadIndex{0};

std::size_t threadShard() noexcept {
  thread_local const std::size_t index = g_nextThreadIndex.fetch_add(1, std::memory_order_relaxed);
  return index % kBufferShards;
}

enum class metricType : int { gauge = 0, count, histogram, distribution, set, timing, event, serviceCheck };

// One submission in flight; only the fields of its kind are set. Everything is a view
// of the caller's data, so building one allocates nothing.
struct metric {
  metricType type = metricType::gauge;
  std::string_view ns{};
  TagList globalTags{};
  std::string_view name{};
  double fvalue = 0;
  int64_t ivalue = 0;
  std::string_view svalue{};
  const statsd::Event* evalue = nullptr;
  const statsd::ServiceCheck* scvalue = nullptr;
  TagList tags{};
  double rate = 1;
  // The caller drew it at `rate` already: sent with the rate, never skipped here.
  bool presampled = false;
};

// Skips a metric when a draw from [0, 1) exceeds its rate. A rate of 1 or more, or
// one that is not a number, passes without a draw.
bool shouldSample(double rate) noexcept {
  if (!(rate < 1)) return true;
  return randomFloat64() <= rate;
}

// The deadline after `due` of a ticker with `period`: at most one tick is pending, so
// when several fell due while the last one was handled, only the latest is kept and
// fires at once.
steady_clock::time_point nextTick(steady_clock::time_point due, std::chrono::nanoseconds period) {
  due += period;
  auto now = steady_clock::now();
  if (due < now) due += ((now - due) / period) * period;
  return due;
}

}  // namespace

// Owns the sender (which owns the transport) and the pool, and runs the flush and
// telemetry tasks. Each shard's mu guards its current buffer; stateMu_ guards the
// closed flag the background tasks wait on; collectMu_ guards what the collector saw.
// Counters are atomics that only grow: raised under the shard lock, read without it.
class clientImpl {
 public:
  clientImpl(WriterPtr w, Options o, std::string_view writerName, clientTuning tuning);
  ~clientImpl() { Close(); }

  Error addMetric(const metric& m);
  Error Flush();
  bool Backlogged() { return sender_->backlogged(); }
  Error Close();
  Error SetWriteTimeout(std::chrono::nanoseconds d) { return sender_->transport().SetWriteTimeout(d); }
  ClientMetrics flushMetrics();
  SenderMetrics flushSenderMetrics() { return sender_->flushMetrics(); }
  uint64_t droppedMetrics() const noexcept {
    uint64_t n = sender_->droppedElements();
    for (const shard& s : shards_) n += s.raised.refused.load(std::memory_order_relaxed);
    return n;
  }

  const std::string& ns() const noexcept { return namespace_; }
  const std::vector<std::string>& tags() const noexcept { return tags_; }
  const std::vector<std::string>& telemetryTags() const noexcept { return telemetryTags_; }

 private:
  // Totals since the start. Only the holder of `mu` raises them, so a relaxed load and
  // store does (no locked instruction on the submission path); the collector reports
  // the growth since it last looked, which is what an exchange with zero would give.
  struct counters {
    std::atomic<uint64_t> metrics{0};
    std::atomic<uint64_t> events{0};
    std::atomic<uint64_t> serviceChecks{0};
    std::atomic<uint64_t> refused{0};  // never collected: a total since the start
  };
  struct alignas(kCacheLine) shard {
    Mutex mu;
    BufferPtr buffer ABSL_GUARDED_BY(mu);
    counters raised;
  };
  static void raise(std::atomic<uint64_t>& counter) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  Error writeMetricUnsafe(shard& s, const metric& m) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu);
  // `urgent`: wake the sender task now (flushes), not only in batches (full buffers).
  void flushUnsafe(shard& s, bool urgent) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu);
  void flushAll();
  // Waits until `deadline` or the close; true when the deadline came first.
  bool waitForTick(steady_clock::time_point deadline);
  void watch();
  void telemetry();
  void telemetryCount(std::string_view name, uint64_t value);

  const std::string namespace_;
  std::vector<std::string> tags_;
  std::vector<std::string> telemetryTags_;
  const std::chrono::nanoseconds flushTime_;
  const std::chrono::nanoseconds telemetryInterval_;
  const bool telemetryOn_;
  bufferPool pool_;  // before sender_: the sender returns buffers to it until it closes
  std::array<shard, kBufferShards> shards_;
  SenderPtr sender_;

  Mutex stateMu_;
  CondVar stateChanged_;
  bool closed_ ABSL_GUARDED_BY(stateMu_) = false;

  Mutex collectMu_;
  // The shards' totals at the last collection, in shard order.
  std::array<ClientMetrics, kBufferShards> collected_ ABSL_GUARDED_BY(collectMu_){};

  std::jthread flushTask_;
  std::jthread telemetryTask_;
};

clientImpl::clientImpl(WriterPtr w, Options o, std::string_view writerName, clientTuning tuning)
    : namespace_(std::move(o.Namespace)),
      tags_(std::move(o.Tags)),
      telemetryTags_{std::string(kImplementationTag), std::string(kVersionTag),
                     std::string(kTransportTagPrefix) + std::string(writerName)},
      flushTime_(o.BufferFlushInterval),
      telemetryInterval_(tuning.telemetryInterval),
      telemetryOn_(o.Telemetry),
      pool_(o.BufferPoolSize, o.MaxBytesPerPayload, o.MaxMessagesPerPayload) {
  // The UDP transport refuses a write timeout; that refusal is of no concern here.
  (void)w->SetWriteTimeout(o.WriteTimeoutUDS);
  if (const char* entity = std::getenv(kEntityIdEnv); entity != nullptr && *entity != '\0') {
    tags_.push_back(std::string(kEntityTagName) + ":" + entity);
  }
  for (shard& s : shards_) {
    MutexLock lock(s.mu);
    s.buffer = pool_.borrowBuffer();
  }
  sender_ = std::make_unique<sender>(std::move(w), o.SenderQueueSize, pool_);
  flushTask_ = std::jthread([this] { watch(); });
  telemetryTask_ = std::jthread([this] { telemetry(); });
}

// Inlined into each submission, where the kind is a constant and the switch folds away.
[[gnu::always_inline]] inline Error clientImpl::writeMetricUnsafe(shard& s, const metric& m) {
  statsdBuffer& b = *s.buffer;
  switch (m.type) {
    case metricType::gauge:
      raise(s.raised.metrics);
      return b.writeGauge(m.ns, m.globalTags, m.name, m.fvalue, m.tags, m.rate);
    case metricType::count:
      raise(s.raised.metrics);
      return b.writeCount(m.ns, m.globalTags, m.name, m.ivalue, m.tags, m.rate);
    case metricType::histogram:
      raise(s.raised.metrics);
      return b.writeHistogram(m.ns, m.globalTags, m.name, m.fvalue, m.tags, m.rate);
    case metricType::distribution:
      raise(s.raised.metrics);
      return b.writeDistribution(m.ns, m.globalTags, m.name, m.fvalue, m.tags, m.rate);
    case metricType::set:
      raise(s.raised.metrics);
      return b.writeSet(m.ns, m.globalTags, m.name, m.svalue, m.tags, m.rate);
    case metricType::timing:
      raise(s.raised.metrics);
      return b.writeTiming(m.ns, m.globalTags, m.name, m.fvalue, m.tags, m.rate);
    case metricType::event:
      raise(s.raised.events);
      return b.writeEvent(*m.evalue, m.globalTags);
    case metricType::serviceCheck:
      raise(s.raised.serviceChecks);
      return b.writeServiceCheck(*m.scvalue, m.globalTags);
  }
  return {};
}

// Out of line: it runs once per payload, not once per metric.
[[gnu::noinline]] void clientImpl::flushUnsafe(shard& s, bool urgent) {
  if (s.buffer->bytes().empty()) return;
  sender_->send(std::move(s.buffer), urgent);
  s.buffer = pool_.borrowBuffer();
  // The new buffer's lines were last read by the sender's core (the kernel copied the
  // payload out). Fetched for writing now, all at once, they arrive while the next
  // metrics are rendered; otherwise the lock operation after each metric waits for
  // the line that metric was written to.
  s.buffer->prefetchForWrite();
}

// A metric that does not fit is written once more into a fresh buffer; the result of
// that second attempt is final.
[[gnu::always_inline]] inline Error clientImpl::addMetric(const metric& m) {
  if (!m.presampled && !shouldSample(m.rate)) return {};
  shard& s = shards_[threadShard()];
  MutexLock lock(s.mu);
  Error err = writeMetricUnsafe(s, m);
  if (IsBufferFull(err)) [[unlikely]] {
    flushUnsafe(s, /*urgent=*/false);
    err = writeMetricUnsafe(s, m);
  }
  if (err) [[unlikely]] raise(s.raised.refused);
  return err;
}

void clientImpl::flushAll() {
  for (shard& s : shards_) {
    MutexLock lock(s.mu);
    flushUnsafe(s, /*urgent=*/true);
  }
  sender_->nudge();  // full buffers handed over since the last tick
}

Error clientImpl::Flush() {
  flushAll();
  sender_->flush();
  return {};
}

// Both background tasks are joined before the final flush, without any buffer lock
// held, since they take those locks while they work.
Error clientImpl::Close() {
  {
    MutexLock lock(stateMu_);
    if (closed_) return {};
    closed_ = true;
    stateChanged_.NotifyAll();
  }
  if (flushTask_.joinable()) flushTask_.join();
  if (telemetryTask_.joinable()) telemetryTask_.join();
  flushAll();
  sender_->flush();
  return sender_->close();
}

// Each count is reported once: a raise that lands after its counter was read shows in
// the next collection, as with an exchange.
ClientMetrics clientImpl::flushMetrics() {
  constexpr auto kRelaxed = std::memory_order_relaxed;
  auto growth = [](const std::atomic<uint64_t>& counter, uint64_t& seen) {
    const uint64_t now = counter.load(kRelaxed);
    const uint64_t grown = now - seen;
    seen = now;
    return grown;
  };
  MutexLock lock(collectMu_);
  ClientMetrics m;
  for (std::size_t i = 0; i < kBufferShards; ++i) {
    m.TotalMetrics += growth(shards_[i].raised.metrics, collected_[i].TotalMetrics);
  }
  for (std::size_t i = 0; i < kBufferShards; ++i) {
    m.TotalEvents += growth(shards_[i].raised.events, collected_[i].TotalEvents);
  }
  for (std::size_t i = 0; i < kBufferShards; ++i) {
    m.TotalServiceChecks += growth(shards_[i].raised.serviceChecks, collected_[i].TotalServiceChecks);
  }
  return m;
}

bool clientImpl::waitForTick(steady_clock::time_point deadline) {
  MutexLock lock(stateMu_);
  while (!closed_) {
    if (steady_clock::now() >= deadline) return true;
    stateChanged_.WaitUntil(stateMu_, deadline);
  }
  return false;
}

void clientImpl::watch() {
  for (auto due = steady_clock::now() + flushTime_; waitForTick(due); due = nextTick(due, flushTime_)) flushAll();
}

void clientImpl::telemetryCount(std::string_view name, uint64_t value) {
  metric m{.type = metricType::count, .name = name, .ivalue = static_cast<int64_t>(value), .tags = telemetryTags_};
  (void)addMetric(m);
}

void clientImpl::telemetry() {
  if (!telemetryOn_) return;
  for (auto due = steady_clock::now() + telemetryInterval_; waitForTick(due);
       due = nextTick(due, telemetryInterval_)) {
    ClientMetrics c = flushMetrics();
    telemetryCount("orvane.orvstatsd.client.metrics", c.TotalMetrics);
    telemetryCount("orvane.orvstatsd.client.events", c.TotalEvents);
    telemetryCount("orvane.orvstatsd.client.service_checks", c.TotalServiceChecks);
    SenderMetrics s = sender_->flushMetrics();
    telemetryCount("orvane.orvstatsd.client.packets_sent", s.TotalSentPayloads);
    telemetryCount("orvane.orvstatsd.client.bytes_sent", s.TotalSentBytes);
    telemetryCount("orvane.orvstatsd.client.packets_dropped", s.TotalDroppedPayloads);
    telemetryCount("orvane.orvstatsd.client.bytes_dropped", s.TotalDroppedBytes);
    telemetryCount("orvane.orvstatsd.client.packets_dropped_queue", s.TotalDroppedPayloadsQueueFull);
    telemetryCount("orvane.orvstatsd.client.bytes_dropped_queue", s.TotalDroppedBytesQueueFull);
    telemetryCount("orvane.orvstatsd.client.packets_dropped_writer", s.TotalDroppedPayloadsWriter);
    telemetryCount("orvane.orvstatsd.client.bytes_dropped_writer", s.TotalDroppedBytesWriter);
  }
}

// --- the handle ---

Client::Client() noexcept = default;
Client::Client(std::unique_ptr<clientImpl> impl) noexcept : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

uint64_t Client::DroppedMetrics() const noexcept { return impl_ ? impl_->droppedMetrics() : 0; }

namespace {
metric floatMetric(metricType type, const clientImpl* c, std::string_view name, double value, TagList tags,
                   double rate) {
  metric m{.type = type, .name = name, .fvalue = value, .tags = tags, .rate = rate};
  if (c != nullptr) {
    m.ns = c->ns();
    m.globalTags = c->tags();
  }
  return m;
}
}  // namespace

#define STATSD_REQUIRE_CLIENT() \
  if (!impl_) return noClientErr()

Error Client::Gauge(std::string_view name, double value, TagList tags, double rate) {
  STATSD_REQUIRE_CLIENT();
  return impl_->addMetric(floatMetric(metricType::gauge, impl_.get(), name, value, tags, rate));
}

Error Client::Histogram(std::string_view name, double value, TagList tags, double rate) {
  STATSD_REQUIRE_CLIENT();
  return impl_->addMetric(floatMetric(metricType::histogram, impl_.get(), name, value, tags, rate));
}

Error Client::Distribution(std::string_view name, double value, TagList tags, double rate) {
  STATSD_REQUIRE_CLIENT();
  return impl_->addMetric(floatMetric(metricType::distribution, impl_.get(), name, value, tags, rate));
}

Error Client::SampledDistribution(std::string_view name, double value, TagList tags, double rate) {
  STATSD_REQUIRE_CLIENT();
  metric m = floatMetric(metricType::distribution, impl_.get(), name, value, tags, rate);
  m.presampled = true;
  return impl_->addMetric(m);
}

Error Client::Timing(std::string_view name, double milliseconds, TagList tags, double rate) {
  STATSD_REQUIRE_CLIENT();
  return impl_->addMetric(floatMetric(metricType::timing, impl_.get(), name, milliseconds, tags, rate));
}

Error Client::Count(std::string_view name, int64_t value, TagList tags, double rate) {
  STATSD_REQUIRE_CLIENT();
  return impl_->addMetric(metric{.type = metricType::count,
                                 .ns = impl_->ns(),
                                 .globalTags = impl_->tags(),
                                 .name = name,
                                 .ivalue = value,
                                 .tags = tags,
                                 .rate = rate});
}

Error Client::Set(std::string_view name, std::string_view value, TagList tags, double rate) {
  STATSD_REQUIRE_CLIENT();
  return impl_->addMetric(metric{.type = metricType::set,
                                 .ns = impl_->ns(),
                                 .globalTags = impl_->tags(),
                                 .name = name,
                                 .svalue = value,
                                 .tags = tags,
                                 .rate = rate});
}

Error Client::Event(const statsd::Event& event) {
  STATSD_REQUIRE_CLIENT();
  return impl_->addMetric(metric{.type = metricType::event, .globalTags = impl_->tags(), .evalue = &event});
}

Error Client::ServiceCheck(const statsd::ServiceCheck& serviceCheck) {
  STATSD_REQUIRE_CLIENT();
  return impl_->addMetric(
      metric{.type = metricType::serviceCheck, .globalTags = impl_->tags(), .scvalue = &serviceCheck});
}

Error Client::Flush() {
  STATSD_REQUIRE_CLIENT();
  return impl_->Flush();
}

bool Client::Backlogged() { return impl_ && impl_->Backlogged(); }

Error Client::SetWriteTimeout(std::chrono::nanoseconds d) {
  STATSD_REQUIRE_CLIENT();
  return impl_->SetWriteTimeout(d);
}

Error Client::Close() {
  STATSD_REQUIRE_CLIENT();
  return impl_->Close();
}

#undef STATSD_REQUIRE_CLIENT

// --- construction ---

Result<Client> newWithWriter(WriterPtr w, Options o, std::string_view writerName, clientTuning tuning) {
  if (Error err = validateOptions(o)) return err;
  replaceZeroOptions(o);
  return clientInternals::make(std::make_unique<clientImpl>(std::move(w), std::move(o), writerName, tuning));
}

Result<Client> New(std::string_view addr, const std::vector<Option>& options) {
  Result<Options> o = resolveOptions(options);
  if (!o.Ok()) return o.Err();
  if (Error err = validateOptions(o.Value())) return err;
  WriterPtr w;
  std::string_view writerName;
  if (addr.starts_with(kUnixAddressPrefix)) {
    w = std::make_unique<udsWriter>(std::string(addr.substr(kUnixAddressPrefix.size())), defaultUDSTimeout);
    writerName = "uds";
  } else {
    Result<std::unique_ptr<udpWriter>> udp = newUDPWriter(addr);
    if (!udp.Ok()) return udp.Err();
    w = std::move(udp).Value();
    writerName = "udp";
  }
  replaceZeroOptions(o.Value());
  return newWithWriter(std::move(w), std::move(o).Value(), writerName);
}

Result<Client> NewBuffered(std::string_view addr, int64_t buflen) {
  return New(addr, {WithMaxMessagesPerPayload(buflen)});
}

Client clientInternals::make(std::unique_ptr<clientImpl> impl) { return Client(std::move(impl)); }
ClientMetrics clientInternals::flushMetrics(Client& c) { return c.impl_->flushMetrics(); }
SenderMetrics clientInternals::flushSenderMetrics(Client& c) { return c.impl_->flushSenderMetrics(); }
std::vector<std::string> clientInternals::telemetryTags(const Client& c) { return c.impl_->telemetryTags(); }
const std::vector<std::string>& clientInternals::globalTags(const Client& c) { return c.impl_->tags(); }

}  // namespace statsd
