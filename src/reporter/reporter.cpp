#include "reporter/reporter.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <absl/strings/string_view.h>
#include <fmt/format.h>

#include "base/rw_lock.hpp"
#include "logging/log.hpp"

namespace fathom::reporter {
namespace {

using sniffer::FlowKey;
using sniffer::TCPAccounting;

constexpr double kNanosPerMilliF = 1'000'000.0;
constexpr double kGaugeRate = 1;
constexpr double kPercent = 100;
constexpr std::string_view kSrcTagPrefix = "src:";
constexpr std::string_view kDstTagPrefix = "dst:";
constexpr std::string_view kNoAddressText = "<nil>";
// The src: and dst: tags come before the instance tags.
constexpr std::size_t kHostTags = 2;

double millis(uint64_t nanos) { return static_cast<double>(nanos) / kNanosPerMilliF; }

// The walk holds the table's write lock for at most about this long at a time, and
// looks at the clock every kWalkCheckEvery flows.
constexpr int64_t kWalkSliceNanos = 5 * kNanosPerMilli;
constexpr std::size_t kWalkCheckEvery = 32;
// A slice reports at most this many flows: three gauges each make well under the
// metrics client's 2048 queued payloads.
constexpr std::size_t kWalkSliceFlows = 1024;
// Outcome buffers kept between walks; a larger slice's are given back.
constexpr std::size_t kKeptOutcomes = 4096;
// The three gauges of a measured flow, in the order they are sent.
constexpr std::array<std::string_view, 3> kMetricNames = {kAvgMetric, kJitterMetric, kRttMetric};

// Real time for the walk's slices and figures, whatever clock drives the ticks.
int64_t monoNanos() { return SystemClock().MonoNanos(); }

// The tick after the one just handled. Ticks that fell due while it was handled
// collapse into one that is due at once; the rest are lost, as with a ticker that
// keeps at most one tick pending.
int64_t nextDeadline(int64_t handled, int64_t period, int64_t now) {
  int64_t next = handled + period;
  if (next <= now) next += (now - next) / period * period;
  return next;
}

}  // namespace

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  // inet_pton wants a terminated string; no literal is longer than this.
  char buf[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPAddress ip;
  if (::inet_pton(AF_INET, buf, ip.bytes_) == 1) return ip;
  if (::inet_pton(AF_INET6, buf, ip.bytes_) == 1) {
    ip.v6_ = true;
    return ip;
  }
  return std::nullopt;
}

std::string IPAddress::Text() const {
  char buf[INET6_ADDRSTRLEN];
  if (::inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_, buf, sizeof buf) == nullptr) return std::string(kNoAddressText);
  return buf;
}

std::string daemonAddress(const std::optional<IPAddress>& ip, int32_t port) {
  if (!ip) return fmt::format("{}:{}", kNoAddressText, port);
  if (ip->IsV6()) return fmt::format("[{}]:{}", ip->Text(), port);
  return fmt::format("{}:{}", ip->Text(), port);
}

NewClientResult NewClient(const std::optional<IPAddress>& ip, int32_t port, int32_t sleepSeconds,
                          sniffer::FlowMap& flows, const NameMap& lookup, std::vector<std::string> tags,
                          Probes probes) {
  // A ticker cannot run with a period of zero or less.
  if (sleepSeconds <= 0) {
    Error err = Errorf("Invalid report interval: {} s", sleepSeconds);
    log::Error("Error instantiating stats Statter: {}", err);
    return {nullptr, std::move(err)};
  }
  statsd::Result<statsd::Client> made = statsd::NewBuffered(daemonAddress(ip, port), kMetricsPerPayload);
  if (!made.Ok()) {
    Error err(made.Err().Message());
    log::Error("Error instantiating stats Statter: {}", err);
    return {nullptr, std::move(err)};
  }
  ClientPtr client(new Client(std::move(made).Value(), sleepSeconds, flows, lookup, std::move(tags), std::move(probes)));
  return {std::move(client), {}};
}

Client::Client(statsd::Client client, int32_t sleepSeconds, sniffer::FlowMap& flows, const NameMap& lookup,
               std::vector<std::string> tags, Probes probes)
    : probes_(std::move(probes)),
      sleep_(sleepSeconds),
      flows_(flows),
      clock_(probes_.clock != nullptr ? *probes_.clock : flows.clock()),
      lookup_(lookup),
      tags_(std::move(tags)),
      client_(std::move(client)) {
  tagViews_.resize(kHostTags);
  tagViews_.insert(tagViews_.end(), tags_.begin(), tags_.end());
  // The interval counts from construction, not from whenever the task gets to run.
  const int64_t firstTick = clock_.MonoNanos() + int64_t{sleep_} * kNanosPerSecond;
  task_ = std::jthread([this, firstTick](std::stop_token stop) { Report(std::move(stop), firstTick); });
}

Client::~Client() { Stop(); }

Error Client::Stop() {
  std::lock_guard lock(stopMu_);
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  return {};
}

void Client::Report(std::stop_token stop, int64_t firstTick) {
  // Closing sends what is still buffered; it happens on every way out of the task.
  struct CloseOnExit {
    statsd::Client& client;
    ~CloseOnExit() { (void)client.Close(); }
  } closeOnExit{client_};

  log::Info("Started reporting.");
  MemorySize total = memorySize(probes_.meminfoPath);
  if (total.Err) {
    log::Warn("Error getting memory size. Relying on OOM to keep process in check. Err: {}", total.Err);
    total.Bytes = 0;
  }

  const Clock& clock = clock_;
  const int64_t period = int64_t{sleep_} * kNanosPerSecond;
  int64_t deadline = firstTick;
  sniffer::ExpireQueue& expired = flows_.Expire();
  for (;;) {
    // The stop request and the tick are looked at before the queue, which hands out
    // a waiting key first: a steady stream of expiries must delay neither.
    if (stop.stop_requested()) break;
    if (clock.MonoNanos() >= deadline) {
      walk(total.Bytes);
      deadline = nextDeadline(deadline, period, clock.MonoNanos());
      continue;
    }
    auto popped = expired.Pop(stop, clock, deadline);
    if (popped.status == sniffer::ExpireQueue::PopStatus::Item) {
      expireFlow(*popped.value);
    } else if (popped.status == sniffer::ExpireQueue::PopStatus::Closed) {
      // Only the table's destruction closes its queue: the table is going away and
      // must not be walked again.
      log::Info("Done reporting.");
      return;
    }
  }
  // One last walk, so that the figures of the last seconds (or of a whole capture
  // file) reach the agent.
  walk(total.Bytes);
  log::Info("Done reporting.");
}

void Client::walk(uint64_t totalMemory) {
  const int64_t now = clock_.WallSeconds();
  double pct = 0;
  if (totalMemory != 0) pct = static_cast<double>(probes_.heapBytes()) / static_cast<double>(totalMemory);
  const bool forceFlush = pct >= kMemoryThreshold;
  if (forceFlush) {
    log::Warn("Forcing flush - memory consumption above maximum allowed system usage: {} %", kPercent * pct);
  }

  // The flows of this walk are the table's at its start. Records leave the table only
  // on this task (expireFlow), so the pointers stay valid for the whole walk; flows
  // added meanwhile wait for the next one.
  const int64_t began = monoNanos();
  std::vector<std::pair<FlowKey, TCPAccounting*>> walkFlows;
  {
    ReadLock tableLock(flows_.Mutex());
    walkFlows.reserve(flows_.MapUnsafe().size());
    for (const auto& [key, record] : flows_.MapUnsafe()) walkFlows.push_back({key, record.get()});
  }
  // The table's write lock keeps packets away from the records being reported. It is
  // held in slices, so that a walk over very many flows never stalls the capture task
  // for long.
  int64_t held = 0, longest = 0;
  std::size_t next = 0;
  while (next < walkFlows.size()) {
    std::size_t done = 0;
    {
      WriteLock tableLock(flows_.Mutex());
      const int64_t sliceStart = monoNanos();
      int64_t sliceEnd = sliceStart;
      do {
        const std::size_t stop = std::min(next + kWalkCheckEvery, walkFlows.size());
        for (; next < stop; ++next) {
          const auto& [key, record] = walkFlows[next];
          if (done == outcomes_.size()) outcomes_.emplace_back();
          Outcome& out = outcomes_[done++];
          out.key = key;
          out.reported = out.flushed = false;
          TCPAccounting& flow = *record;
          WriteLock flowLock(flow.Mutex());
          if (flow.Sampled > 0) reportFlowUnsafe(flow, out);
          if (forceFlush || now - flow.LastFlush > kFlushAgeSeconds) {
            out.flushed = true;
            flow.Flush();
          }
        }
        sliceEnd = monoNanos();
      } while (next < walkFlows.size() && done < kWalkSliceFlows && sliceEnd - sliceStart < kWalkSliceNanos);
      held += sliceEnd - sliceStart;
      longest = std::max(longest, sliceEnd - sliceStart);
    }
    for (std::size_t i = 0; i < done; ++i) logOutcome(outcomes_[i]);
    // The metrics client drops what its sender cannot queue. The sender task writes
    // while the walk goes on; once it falls behind by half a queue, the walk writes the
    // payloads out itself before it makes more (a slice makes at most a few hundred).
    // Failed writes are counted by the client's telemetry.
    if (client_.Backlogged()) (void)client_.Flush();
  }
  // A walk over a burst of flows leaves no large buffer behind.
  if (outcomes_.size() > kKeptOutcomes) std::vector<Outcome>().swap(outcomes_);
  const int64_t wall = monoNanos() - began;
  {
    WriteLock lock(statsMu_);
    lastWalk_ = {lastWalk_.walks + 1, wall, held, longest};
  }
  if (log::Enabled(log::Level::Debug)) {
    log::Debug("Walk of {} flows took {:.3f} ms, table lock held {:.3f} ms, longest hold {:.3f} ms",
               walkFlows.size(), millis(wall), millis(held), millis(longest));
  }
}

void Client::reportFlowUnsafe(TCPAccounting& flow, Outcome& out) {
  setHostTag(out.srcTag, kSrcTagPrefix, flow.Src);
  setHostTag(out.dstTag, kDstTagPrefix, flow.Dst);
  tagViews_[0] = out.srcTag;
  tagViews_[1] = out.dstTag;
  out.reported = true;
  out.values = {millis(flow.SRTT), millis(flow.Jitter), millis(flow.Last)};
  for (std::size_t i = 0; i < kMetricNames.size(); ++i) {
    out.errors[i] = client_.Gauge(kMetricNames[i], out.values[i], statsd::TagList(tagViews_), kGaugeRate);
  }
}

void Client::logOutcome(Outcome& out) {
  // Every line here is at info level or below: at a higher minimum level nothing is made.
  if (!log::Enabled(log::Level::Info)) return;
  if (out.reported) {
    tagViews_[0] = out.srcTag;
    tagViews_[1] = out.dstTag;
    bool accepted = true;
    // The key's text and the tag list are the same on the flow's three lines: made once.
    const auto key = out.key.Text();
    fmt::memory_buffer tags;
    fmt::format_to(fmt::appender(tags), "{}", fmt::join(tagViews_.begin(), tagViews_.end(), " "));
    const std::string_view tagText(tags.data(), tags.size());
    for (std::size_t i = 0; i < kMetricNames.size(); ++i) {
      if (const statsd::Error& err = out.errors[i]) {
        accepted = false;
        log::Info("There was an issue reporting metric: [{}] {} = {} - error: {}", key.view(), kMetricNames[i],
                  out.values[i], err.Message());
      } else {
        log::Info("Reported successfully! Metric: [{}] {} = {} - tags: [{}]", key.view(), kMetricNames[i],
                  out.values[i], tagText);
      }
    }
    if (accepted) log::Debug("Reported successfully on: {}", out.key);
  }
  if (out.flushed) log::Debug("Flushing book-keeping for long-lived flow: {}", out.key);
}

void Client::setHostTag(std::string& tag, std::string_view prefix, const sniffer::IPv4Address& ip) const {
  const sniffer::IPv4Text text(ip);
  // Abseil's string_view is its own type in this build; the look-up stays heterogeneous.
  auto named = lookup_.find(absl::string_view(text.view().data(), text.view().size()));
  tag.assign(prefix);
  tag.append(named != lookup_.end() ? std::string_view(named->second) : text.view());
}

void Client::expireFlow(const FlowKey& key) {
  // The key names whatever record holds it now. After an expired flow is deleted, a
  // new segment makes a fresh record under the same key, while the old record's timer
  // may still be armed (a segment re-armed it just before the deletion) and announce
  // the key again; the record may also have come back to life after its timer fired.
  // Only a record that is finished and has no expiry pending is removed: a live one
  // announces itself again when it really expires.
  bool present = false;
  const bool deleted = flows_.DeleteIf(key, [&](TCPAccounting& flow) {
    present = true;
    ReadLock flowLock(flow.Mutex());
    return flow.Done && !flow.ExpirationPending();
  });
  if (present && !deleted) {
    log::Info("Flow expired: [{}] but the flow under that key is live; kept", key);
    return;
  }
  log::Info("Flow expired: [{}]", key);
}

}  // namespace fathom::reporter
