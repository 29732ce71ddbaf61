// The reporter of one sniffer: it takes the snapshots and expired flows its sniffer's
// capture task hands over, and sends through its own metrics client three gauges per
// measured flow (unless switched off), with a log line per gauge, and each peer's
// figures of the interval (sample count, flows, min, quantiles, max, and optionally a
// subsample as a distribution), with a log line per peer. Every gauge is sent; the log
// lines of a report are bounded (kFlowsLoggedPerReport, kPeersLoggedPerReport), the rest
// counted in one line each. It never sees the flow table.
//
// Ownership: the sniffer owns the reporter (as its Reporting), the report queue and the
// name map the reporter reads, which outlive it; the reporter owns its metrics client
// and its task.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <absl/base/thread_annotations.h>

#include "base/error.hpp"
#include "base/ip_address.hpp"
#include "base/line_budget.hpp"
#include "base/mutex.hpp"
#include "handover/name_map.hpp"
#include "handover/report_queue.hpp"
#include "statsd/client.hpp"

namespace fathom::reporter {

// Metric lines per datagram.
inline constexpr int64_t kMetricsPerPayload = 5;

inline constexpr std::string_view kAvgMetric = "system.net.tcp.rtt.avg";
inline constexpr std::string_view kJitterMetric = "system.net.tcp.rtt.jitter";
inline constexpr std::string_view kRttMetric = "system.net.tcp.rtt";
// Per peer and interval.
inline constexpr std::string_view kSamplesMetric = "system.net.tcp.rtt.samples";
inline constexpr std::string_view kFlowsMetric = "system.net.tcp.rtt.flows";
inline constexpr std::string_view kMinMetric = "system.net.tcp.rtt.min";
inline constexpr std::string_view kP50Metric = "system.net.tcp.rtt.p50";
inline constexpr std::string_view kP90Metric = "system.net.tcp.rtt.p90";
inline constexpr std::string_view kP99Metric = "system.net.tcp.rtt.p99";
inline constexpr std::string_view kMaxMetric = "system.net.tcp.rtt.max";
inline constexpr std::string_view kDistributionMetric = "system.net.tcp.rtt.distribution";

// The log lines of one report. Flows come from outside traffic: a flood of spoofed
// data-and-echo pairs makes as many measured flows as it likes, each logged at every
// report until idle_ttl. So the first kFlowsLoggedPerReport flows of a report are logged
// (three lines each), as many as the expiry and decode lines (LineBudget's limit): enough
// for an operator to see what a report looks like; the count line ("... and M more
// flows reported") tells the rest. Peers are one per local host and whitelisted peer, a
// few in a deployment (32 holds a host with a dozen peers over both families), but
// spoofed local addresses make any number of them: the first kPeersLoggedPerReport are
// logged, then "... and M more peers reported". Failures to send are logged only for
// the flows and peers that are.
//
// So a report of an instance writes at most about 90 lines at info level, whatever the
// traffic: 30 + 1 flow lines (about 210 bytes each over IPv4, 270 over IPv6, with short
// tags), 32 + 1 peer lines (410 to 470 bytes), 10 + 1 expiry lines and 10 + 1 decode
// lines (the housekeeper's), and a few warnings: at most about 27 kB. The log file rolls
// at 100,000 bytes and 5 rolls are kept (log::RollingFile), so at least 500 kB follow
// the start-up lines and warnings before they are deleted: about 18 reports of one
// instance, 9 minutes at the 30 s interval, however many flows a flood makes (longer
// tags make the lines longer, and more instances share the log).
inline constexpr uint32_t kFlowsLoggedPerReport = LineBudget::kDefaultLimit;
inline constexpr uint32_t kPeersLoggedPerReport = 32;

// What a reporter sends besides the per-peer figures.
struct Options {
  // Each measured flow's three gauges. Flows between the same two hosts carry the same
  // tags, so the agent keeps only one of their values; the per-peer figures describe
  // them all.
  bool perFlowGauges = true;
};

using handover::HostText;
using handover::NameMap;

// "host:port" for the metrics client: an IPv6 host in square brackets, and "<nil>" for
// no address, which the metrics client then fails to resolve.
std::string daemonAddress(const std::optional<IPAddress>& ip, int32_t port);

class Client;
using ClientPtr = std::unique_ptr<Client>;

// Creates the metrics client for `ip`:`port` (at most kMetricsPerPayload lines per
// datagram) and starts the reporting task at once, reading `queue` with the host names
// of `lookup` and the instance tags `tags` (which end with "iface:<name>"). `queue`
// and `lookup` must outlive the reporter. Failures are logged and returned.
Result<ClientPtr> NewClient(const std::optional<IPAddress>& ip, int32_t port, handover::ReportQueue& queue,
                            const NameMap& lookup, std::vector<std::string> tags, Options options = {});

// The reporter Client.
// Threading: NewClient, Stop and destruction are called by the owner (Stop may also be
// called from any thread, more than once). Everything else runs on the reporter's own
// task, which alone uses the metrics client, the tag buffers and the line budgets.
// statsMu_ guards the walk figures.
class Client final : public handover::Reporting {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Stops the task if Stop was not called.
  ~Client() override;

  // What the latest walk cost, for benchmarks and tests: how many walks have ended,
  // and the last one's wall time and the flows it reported.
  struct WalkStats {
    uint64_t walks = 0;
    int64_t wallNanos = 0;
    uint64_t reported = 0;
  };
  WalkStats LastWalk() const ABSL_LOCKS_EXCLUDED(statsMu_);
  // The metrics client's count of what it lost since the start; any thread, for as
  // long as the reporter exists.
  uint64_t DroppedMetrics() const override { return client_.DroppedMetrics(); }

  // Closes the queue's consumer end once what waits in it is sent: the task reports
  // every snapshot and expired flow handed over before, then closes the metrics client.
  // Waits for that and returns the task's result, always empty.
  Error Stop() override;

 private:
  friend Result<ClientPtr> NewClient(const std::optional<IPAddress>& ip, int32_t port, handover::ReportQueue& queue,
                                     const NameMap& lookup, std::vector<std::string> tags, Options options);

  Client(statsd::Client client, handover::ReportQueue& queue, const NameMap& lookup, std::vector<std::string> tags,
         Options options);

  // The task body.
  void Report();
  // One report: the snapshot's flows, then the expired flows it had not carried.
  void walk(const handover::Snapshot& snap, const std::vector<handover::FlowFigures>& expired);
  // Sends the three gauges of a measured flow and logs them.
  void reportFlow(const handover::FlowFigures& f);
  // Sends the figures of every peer, those whose tags are the same (two addresses of one
  // host name) merged into one, with a log line each.
  void reportPeers(const std::vector<handover::PeerFigures>& peers, std::size_t keep);
  void reportPeer(const handover::PeerFigures& p, std::string_view srcTag, std::string_view dstTag);
  // Writes out what the sender could not keep up with (see walk).
  void keepUp() {
    if (client_.Backlogged()) (void)client_.Flush();
  }
  void setHostTag(std::string& tag, std::string_view prefix, const IPAddress& ip) const;

  handover::ReportQueue& queue_;
  const NameMap& lookup_;
  const std::vector<std::string> tags_;
  const Options options_;
  // Reused by every flow: "src:<host>" and "dst:<host>", and views of them followed by
  // views of tags_.
  std::string srcTag_, dstTag_;
  std::vector<std::string_view> tagViews_;
  // The report's flows and peers logged so far, and those only counted.
  LineBudget flowLines_{kFlowsLoggedPerReport};
  LineBudget peerLines_{kPeersLoggedPerReport};
  statsd::Client client_;

  mutable Mutex statsMu_;
  WalkStats lastWalk_ ABSL_GUARDED_BY(statsMu_);
  std::mutex stopMu_;  // serialises Stop callers around the join
  std::jthread task_;  // last: started once everything above is in place
};

}  // namespace fathom::reporter
