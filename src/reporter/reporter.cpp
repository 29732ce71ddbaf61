#include "reporter/reporter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/strings/string_view.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.hpp"
#include "base/line_budget.hpp"
#include "base/rtt_sketch.hpp"
#include "logging/log.hpp"

namespace fathom::reporter {
namespace {

using handover::FlowFigures;
using handover::Snapshot;

constexpr double kGaugeRate = 1;
constexpr double kPercent = 100;
constexpr std::string_view kSrcTagPrefix = "src:";
constexpr std::string_view kDstTagPrefix = "dst:";
constexpr std::string_view kNoAddressText = "<nil>";
// The src: and dst: tags come before the instance tags.
constexpr std::size_t kHostTags = 2;
// The three gauges of a measured flow, in the order they are sent.
constexpr std::array<std::string_view, 3> kMetricNames = {kAvgMetric, kJitterMetric, kRttMetric};

double millis(uint64_t nanos) { return static_cast<double>(nanos) / kNanosPerMilli; }

}  // namespace

std::string daemonAddress(const std::optional<IPAddress>& ip, int32_t port) {
  if (!ip) return fmt::format("{}:{}", kNoAddressText, port);
  if (ip->IsV6()) return fmt::format("[{}]:{}", *ip, port);
  return fmt::format("{}:{}", *ip, port);
}

Result<ClientPtr> NewClient(const std::optional<IPAddress>& ip, int32_t port, handover::ReportQueue& queue,
                            const NameMap& lookup, std::vector<std::string> tags, Options options) {
  statsd::Result<statsd::Client> made = statsd::NewBuffered(daemonAddress(ip, port), kMetricsPerPayload);
  if (!made.Ok()) {
    Error err(made.Err().Message());
    log::Error("Error instantiating stats Statter: {}", err);
    return err;
  }
  return ClientPtr(new Client(std::move(made).Value(), queue, lookup, std::move(tags), options));
}

Client::Client(statsd::Client client, handover::ReportQueue& queue, const NameMap& lookup, std::vector<std::string> tags,
               Options options)
    : queue_(queue), lookup_(lookup), tags_(std::move(tags)), options_(options), client_(std::move(client)) {
  tagViews_.resize(kHostTags);
  tagViews_.insert(tagViews_.end(), tags_.begin(), tags_.end());
  task_ = std::jthread([this] { Report(); });
}

Client::~Client() { Stop(); }

Error Client::Stop() {
  std::lock_guard lock(stopMu_);
  if (task_.joinable()) {
    queue_.Close();
    task_.join();
  }
  return {};
}

Client::WalkStats Client::LastWalk() const {
  MutexLock lock(statsMu_);
  return lastWalk_;
}

void Client::Report() {
  // Closing sends what is still buffered; it happens on every way out of the task.
  struct CloseOnExit {
    statsd::Client& client;
    ~CloseOnExit() { (void)client.Close(); }
  } closeOnExit{client_};

  log::Info("Started reporting.");
  LineBudget expiryLines;
  auto logHeldExpiries = [&] {
    if (const uint64_t held = expiryLines.Roll(); held > 0) {
      log::Info("... and {} more flows expired since the last report", held);
    }
  };
  // Expired flows with figures no report has carried: they go out with the next one.
  std::vector<FlowFigures> unreported;
  handover::ReportQueue::Item item;
  while (queue_.Pop(item)) {
    item.ForEachExpired([&](const handover::ExpiredFlow& e) {
      // A flood of short flows would roll the log away: a few lines per report, then a count.
      if (expiryLines.Take()) log::Info("Flow expired: [{}]", e.figures.key);
      if (e.unreported) unreported.push_back(e.figures);
    });
    if (item.snapshot) {
      logHeldExpiries();
      walk(*item.snapshot, unreported);
      unreported.clear();
      queue_.Recycle(std::move(*item.snapshot));
    }
  }
  logHeldExpiries();
  if (!unreported.empty()) walk(Snapshot{}, unreported);
  log::Info("Done reporting.");
}

void Client::walk(const Snapshot& snap, const std::vector<FlowFigures>& expired) {
  if (snap.forcedFlush) {
    log::Warn("Forcing flush - memory consumption above maximum allowed system usage: {} %", kPercent * snap.heapShare);
  }
  const int64_t began = SystemClock().MonoNanos();
  uint64_t reported = 0;
  if (options_.perFlowGauges) {
    for (const auto* list : {&snap.measured, &expired}) {
      for (const FlowFigures& f : *list) {
        reportFlow(f);
        ++reported;
        // The metrics client drops what its sender cannot queue. The sender task writes
        // while the walk goes on; once it falls behind by half a queue, the walk writes
        // the payloads out itself before it makes more. Failed writes are counted by the
        // client's telemetry.
        keepUp();
      }
    }
  }
  if (const uint64_t held = flowLines_.Roll(); held > 0) log::Info("... and {} more flows reported", held);
  reportPeers(snap.peers, snap.keep);
  if (const uint64_t held = peerLines_.Roll(); held > 0) log::Info("... and {} more peers reported", held);
  if (log::Enabled(log::Level::Debug)) {
    for (const handover::FlowKey& key : snap.flushed) log::Debug("Flushing book-keeping for long-lived flow: {}", key);
  }
  const int64_t wall = SystemClock().MonoNanos() - began;
  {
    MutexLock lock(statsMu_);
    lastWalk_ = {lastWalk_.walks + 1, wall, reported};
  }
  if (log::Enabled(log::Level::Debug)) {
    log::Debug("Walk of {} flows took {:.3f} ms, {} reported", snap.flows, millis(static_cast<uint64_t>(wall)),
               reported);
  }
}

void Client::reportFlow(const FlowFigures& f) {
  setHostTag(srcTag_, kSrcTagPrefix, f.key.Local());
  setHostTag(dstTag_, kDstTagPrefix, f.key.Remote());
  tagViews_[0] = srcTag_;
  tagViews_[1] = dstTag_;
  const std::array<double, 3> values = {millis(f.SRTT), millis(f.Jitter), millis(f.Last)};
  std::array<statsd::Error, 3> errors;
  for (std::size_t i = 0; i < kMetricNames.size(); ++i) {
    errors[i] = client_.Gauge(kMetricNames[i], values[i], statsd::TagList(tagViews_), kGaugeRate);
  }
  // Every line below is at info level or below: at a higher minimum level nothing is made.
  if (!log::Enabled(log::Level::Info)) return;
  // The flow's lines, failures included, are written only for the report's first few flows.
  const bool logged = flowLines_.Take();
  if (!logged && !log::Enabled(log::Level::Debug)) return;
  bool accepted = true;
  // The key's text and the tag list are the same on the flow's three lines: made once.
  const auto key = f.key.Text();
  fmt::memory_buffer tags;
  fmt::format_to(fmt::appender(tags), "{}", fmt::join(tagViews_.begin(), tagViews_.end(), " "));
  const std::string_view tagText(tags.data(), tags.size());
  for (std::size_t i = 0; i < kMetricNames.size(); ++i) {
    if (const statsd::Error& err = errors[i]) {
      accepted = false;
      if (!logged) continue;
      log::Info("There was an issue reporting metric: [{}] {} = {} - error: {}", key.view(), kMetricNames[i],
                values[i], err.Message());
    } else if (logged) {
      log::Info("Reported successfully! Metric: [{}] {} = {} - tags: [{}]", key.view(), kMetricNames[i], values[i],
                tagText);
    }
  }
  if (accepted) log::Debug("Reported successfully on: {}", f.key);
}

void Client::reportPeers(const std::vector<handover::PeerFigures>& peers, std::size_t keep) {
  if (peers.empty()) return;
  // Each peer's tags. Peers with the same tags (two addresses of one host name) are
  // chained behind the first of them: the agent cannot tell them apart, so their
  // samples are reported together.
  constexpr std::size_t kNone = SIZE_MAX;
  std::vector<std::pair<std::string, std::string>> hostTags(peers.size());
  std::vector<std::size_t> next(peers.size(), kNone);
  std::vector<bool> chained(peers.size(), false);
  absl::flat_hash_map<std::string, std::pair<std::size_t, std::size_t>> firstAndLast;
  firstAndLast.reserve(peers.size());
  std::string both;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    auto& [src, dst] = hostTags[i];
    setHostTag(src, kSrcTagPrefix, peers[i].key.Local);
    setHostTag(dst, kDstTagPrefix, peers[i].key.Remote);
    both.assign(src).append(1, ',').append(dst);
    auto [it, added] = firstAndLast.try_emplace(both, i, i);
    if (!added) {
      next[it->second.second] = i;
      it->second.second = i;
      chained[i] = true;
    }
  }
  uint64_t rng = peers.size();
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (chained[i]) continue;
    if (next[i] == kNone) {
      reportPeer(peers[i], hostTags[i].first, hostTags[i].second);
    } else {
      handover::PeerFigures merged = peers[i];
      for (std::size_t j = next[i]; j != kNone; j = next[j]) merged.Merge(peers[j], keep, rng);
      reportPeer(merged, hostTags[i].first, hostTags[i].second);
    }
    keepUp();
  }
}

void Client::reportPeer(const handover::PeerFigures& p, std::string_view srcTag, std::string_view dstTag) {
  const RTTSketch& r = p.rtt;
  if (r.Empty()) return;
  // Only the report's first few peers are logged, failures included.
  const bool logged = log::Enabled(log::Level::Info) && peerLines_.Take();
  tagViews_[0] = srcTag;
  tagViews_[1] = dstTag;
  const statsd::TagList tags(tagViews_);
  // The sample count first (a count), then the gauges.
  constexpr std::size_t kFigures = 7;
  const std::array<std::string_view, kFigures> names = {kSamplesMetric, kFlowsMetric, kMinMetric, kP50Metric,
                                                        kP90Metric,     kP99Metric,   kMaxMetric};
  // Quantiles in whole nanoseconds, like every other figure: the same text on the wire.
  auto quantile = [&](uint64_t percent) { return millis(static_cast<uint64_t>(std::llround(r.Quantile(percent, 100)))); };
  const std::array<double, kFigures> values = {static_cast<double>(r.Count()), static_cast<double>(p.flows),
                                               millis(r.Min()),                quantile(50),
                                               quantile(90),                   quantile(99),
                                               millis(r.Max())};
  std::array<statsd::Error, kFigures> errors;
  errors[0] = client_.Count(names[0], static_cast<int64_t>(r.Count()), tags, kGaugeRate);
  for (std::size_t i = 1; i < kFigures; ++i) errors[i] = client_.Gauge(names[i], values[i], tags, kGaugeRate);
  if (!p.kept.empty()) {
    // The kept samples stand for all of them: the rate tells the agent how many each is.
    const double rate = static_cast<double>(p.kept.size()) / static_cast<double>(r.Count());
    for (uint64_t v : p.kept) {
      statsd::Error err = client_.SampledDistribution(kDistributionMetric, millis(v), tags, rate);
      if (err && logged) {
        log::Info("There was an issue reporting metric: [{}] {} = {} - error: {}", p.key.Text(), kDistributionMetric,
                  millis(v), err.Message());
      }
      keepUp();
    }
  }
  if (!logged) return;
  const std::string key = p.key.Text();
  fmt::memory_buffer line;
  bool accepted = true;
  for (std::size_t i = 0; i < kFigures; ++i) {
    if (const statsd::Error& err = errors[i]) {
      accepted = false;
      log::Info("There was an issue reporting metric: [{}] {} = {} - error: {}", key, names[i], values[i],
                err.Message());
      continue;
    }
    fmt::format_to(fmt::appender(line), "{}{} = {}", line.size() == 0 ? "" : ", ", names[i], values[i]);
  }
  if (accepted) {
    log::Info("Reported successfully! Peer: [{}] {} - tags: [{}]", key, std::string_view(line.data(), line.size()),
              fmt::join(tagViews_.begin(), tagViews_.end(), " "));
  }
}

void Client::setHostTag(std::string& tag, std::string_view prefix, const IPAddress& ip) const {
  const IPText text(ip);
  tag.assign(prefix);
  tag.append(HostText(lookup_, text));
}

}  // namespace fathom::reporter
