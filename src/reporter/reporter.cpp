#include "reporter/reporter.hpp"

#include <algorithm>
#include <utility>

#include <absl/strings/string_view.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.hpp"
#include "logging/log.hpp"

namespace fathom::reporter {
namespace {

using sniffer::FlowFigures;
using sniffer::Snapshot;

constexpr double kNanosPerMilliF = 1'000'000.0;
constexpr double kGaugeRate = 1;
constexpr double kPercent = 100;
constexpr std::string_view kSrcTagPrefix = "src:";
constexpr std::string_view kDstTagPrefix = "dst:";
constexpr std::string_view kNoAddressText = "<nil>";
// The src: and dst: tags come before the instance tags.
constexpr std::size_t kHostTags = 2;
// The three gauges of a measured flow, in the order they are sent.
constexpr std::array<std::string_view, 3> kMetricNames = {kAvgMetric, kJitterMetric, kRttMetric};

double millis(uint64_t nanos) { return static_cast<double>(nanos) / kNanosPerMilliF; }

}  // namespace

std::string daemonAddress(const std::optional<IPAddress>& ip, int32_t port) {
  if (!ip) return fmt::format("{}:{}", kNoAddressText, port);
  if (ip->IsV6()) return fmt::format("[{}]:{}", *ip, port);
  return fmt::format("{}:{}", *ip, port);
}

Result<ClientPtr> NewClient(const std::optional<IPAddress>& ip, int32_t port, sniffer::ReportQueue& queue,
                            const NameMap& lookup, std::vector<std::string> tags) {
  statsd::Result<statsd::Client> made = statsd::NewBuffered(daemonAddress(ip, port), kMetricsPerPayload);
  if (!made.Ok()) {
    Error err(made.Err().Message());
    log::Error("Error instantiating stats Statter: {}", err);
    return err;
  }
  return ClientPtr(new Client(std::move(made).Value(), queue, lookup, std::move(tags)));
}

Client::Client(statsd::Client client, sniffer::ReportQueue& queue, const NameMap& lookup, std::vector<std::string> tags)
    : queue_(queue), lookup_(lookup), tags_(std::move(tags)), client_(std::move(client)) {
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
  statsd::MutexLock lock(statsMu_);
  return lastWalk_;
}

void Client::Report() {
  // Closing sends what is still buffered; it happens on every way out of the task.
  struct CloseOnExit {
    statsd::Client& client;
    ~CloseOnExit() { (void)client.Close(); }
  } closeOnExit{client_};

  log::Info("Started reporting.");
  // Expired flows with figures no report has carried: they go out with the next one.
  std::vector<FlowFigures> unreported;
  sniffer::ReportQueue::Item item;
  while (queue_.Pop(item)) {
    item.ForEachExpired([&](const sniffer::ExpiredFlow& e) {
      log::Info("Flow expired: [{}]", e.figures.key);
      if (e.unreported) unreported.push_back(e.figures);
    });
    if (item.snapshot) {
      walk(*item.snapshot, unreported);
      unreported.clear();
      queue_.Recycle(std::move(*item.snapshot));
    }
  }
  if (!unreported.empty()) walk(Snapshot{}, unreported);
  log::Info("Done reporting.");
}

void Client::walk(const Snapshot& snap, const std::vector<FlowFigures>& expired) {
  if (snap.forcedFlush) {
    log::Warn("Forcing flush - memory consumption above maximum allowed system usage: {} %", kPercent * snap.heapShare);
  }
  const int64_t began = SystemClock().MonoNanos();
  uint64_t reported = 0;
  for (const auto* list : {&snap.measured, &expired}) {
    for (const FlowFigures& f : *list) {
      reportFlow(f);
      ++reported;
      // The metrics client drops what its sender cannot queue. The sender task writes
      // while the walk goes on; once it falls behind by half a queue, the walk writes
      // the payloads out itself before it makes more. Failed writes are counted by the
      // client's telemetry.
      if (client_.Backlogged()) (void)client_.Flush();
    }
  }
  if (log::Enabled(log::Level::Debug)) {
    for (const sniffer::FlowKey& key : snap.flushed) log::Debug("Flushing book-keeping for long-lived flow: {}", key);
  }
  const int64_t wall = SystemClock().MonoNanos() - began;
  {
    statsd::MutexLock lock(statsMu_);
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
  bool accepted = true;
  // The key's text and the tag list are the same on the flow's three lines: made once.
  const auto key = f.key.Text();
  fmt::memory_buffer tags;
  fmt::format_to(fmt::appender(tags), "{}", fmt::join(tagViews_.begin(), tagViews_.end(), " "));
  const std::string_view tagText(tags.data(), tags.size());
  for (std::size_t i = 0; i < kMetricNames.size(); ++i) {
    if (const statsd::Error& err = errors[i]) {
      accepted = false;
      log::Info("There was an issue reporting metric: [{}] {} = {} - error: {}", key.view(), kMetricNames[i],
                values[i], err.Message());
    } else {
      log::Info("Reported successfully! Metric: [{}] {} = {} - tags: [{}]", key.view(), kMetricNames[i], values[i],
                tagText);
    }
  }
  if (accepted) log::Debug("Reported successfully on: {}", f.key);
}

void Client::setHostTag(std::string& tag, std::string_view prefix, const IPAddress& ip) const {
  const IPText text(ip);
  // Abseil's string_view is its own type in this build; the look-up stays heterogeneous.
  auto named = lookup_.find(absl::string_view(text.view().data(), text.view().size()));
  tag.assign(prefix);
  tag.append(named != lookup_.end() ? std::string_view(named->second) : text.view());
}

}  // namespace fathom::reporter
