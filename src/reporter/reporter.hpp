// The reporter of one sniffer: every report interval it walks the sniffer's flow table
// and sends three gauges per measured flow through its own metrics client; between
// walks it removes the flows whose expiry timers fired. The same walk keeps memory in
// check by flushing the in-flight book-keeping of long-lived flows, and of every flow
// while the process's heap holds a tenth of the machine's memory or more.
//
// Ownership: the sniffer owns the reporter (and the flow table and name map it reads,
// which must outlive it); the reporter owns its metrics client and its task.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/rw_lock.hpp"
#include "reporter/memory.hpp"
#include "sniffer/flow_table.hpp"
#include "statsd/client.hpp"

namespace fathom::reporter {

// The interval the sniffer reports at.
inline constexpr int32_t kReportIntervalSeconds = 30;
// Heap over total memory at which every flow's book-keeping is flushed (reached at >=).
inline constexpr double kMemoryThreshold = 0.1;
// Age of a flow's book-keeping, since creation or its last flush, past which it is
// flushed (strictly greater).
inline constexpr int64_t kFlushAgeSeconds = 600;
// Metric lines per datagram.
inline constexpr int64_t kMetricsPerPayload = 5;

inline constexpr std::string_view kAvgMetric = "system.net.tcp.rtt.avg";
inline constexpr std::string_view kJitterMetric = "system.net.tcp.rtt.jitter";
inline constexpr std::string_view kRttMetric = "system.net.tcp.rtt";

// Address text (dotted decimal) to host name: the sniffer's name map.
using NameMap = absl::flat_hash_map<std::string, std::string>;

// An IP address literal, IPv4 or IPv6. Plain value type.
class IPAddress {
 public:
  // Nullopt unless `text` is exactly an address literal (no host names, no port).
  static std::optional<IPAddress> Parse(std::string_view text);
  bool IsV6() const { return v6_; }
  // Dotted decimal for IPv4, the canonical compressed form for IPv6.
  std::string Text() const;

 private:
  static constexpr std::size_t kMaxAddressBytes = 16;
  bool v6_ = false;
  unsigned char bytes_[kMaxAddressBytes] = {};
};

// "host:port" for the metrics client: an IPv6 host in square brackets, and "<nil>" for
// no address, which the metrics client then fails to resolve.
std::string daemonAddress(const std::optional<IPAddress>& ip, int32_t port);

// Where the reporter reads time and memory figures; tests replace them.
struct Probes {
  // Null: the flow table's clock, which also stamps the flows' LastFlush that the
  // walk compares its own time with.
  const Clock* clock = nullptr;
  std::function<uint64_t()> heapBytes = HeapInUse;
  std::string meminfoPath = kMeminfoPath;
};

class Client;
using ClientPtr = std::unique_ptr<Client>;

struct NewClientResult {
  ClientPtr client;  // set on success
  Error err;
};

// Creates the metrics client for `ip`:`port` (at most kMetricsPerPayload lines per
// datagram) and starts reporting at once, every `sleepSeconds`, on `flows` with the
// host names of `lookup` and the instance tags `tags` (which end with "iface:<name>").
// `flows` and `lookup` must outlive the reporter. Failures are logged and returned.
NewClientResult NewClient(const std::optional<IPAddress>& ip, int32_t port, int32_t sleepSeconds,
                          sniffer::FlowMap& flows, const NameMap& lookup, std::vector<std::string> tags,
                          Probes probes = {});

// The reporter Client.
// Threading: NewClient, Stop and destruction are called by the owner (Stop may also be
// called from any thread, more than once). Everything else runs on the reporter's own
// task, which alone uses the metrics client and the tag buffers; it takes the table
// lock, then one flow's lock at a time, and reads the name map and tags without a lock
// (both are complete before the first flow exists and read-only afterwards).
class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Stops the task if Stop was not called.
  ~Client();

  // What the latest walk cost, for benchmarks and tests: how many walks have ended,
  // and the last one's wall time, total table-lock time and longest single hold.
  struct WalkStats {
    uint64_t walks = 0;
    int64_t wallNanos = 0;
    int64_t lockNanos = 0;
    int64_t longestHoldNanos = 0;
  };
  WalkStats LastWalk() const {
    ReadLock lock(statsMu_);
    return lastWalk_;
  }

  // Asks the task to end, waits for it (it makes one last walk, so the latest figures
  // are sent, then closes the metrics client) and returns its result, always empty.
  Error Stop();
  // Asks the task to end (its last walk starts) without waiting; Stop then waits.
  void RequestStop() { task_.request_stop(); }

 private:
  friend NewClientResult NewClient(const std::optional<IPAddress>& ip, int32_t port, int32_t sleepSeconds,
                                   sniffer::FlowMap& flows, const NameMap& lookup, std::vector<std::string> tags,
                                   Probes probes);

  Client(statsd::Client client, int32_t sleepSeconds, sniffer::FlowMap& flows, const NameMap& lookup,
         std::vector<std::string> tags, Probes probes);

  // The task body; the first walk is due at `firstTick` on the monotonic clock.
  void Report(std::stop_token stop, int64_t firstTick);
  // One pass over the table: gauges and flushes.
  void walk(uint64_t totalMemory);
  // What the walk did to one flow, logged once the table lock is let go: the log
  // lines of a million flows must not hold up packet handling.
  struct Outcome {
    sniffer::FlowKey key;
    bool reported = false;
    bool flushed = false;
    std::array<double, 3> values{};
    std::array<statsd::Error, 3> errors{};
    std::string srcTag, dstTag;
  };
  // Sends the three gauges of a measured flow; the flow's lock is held.
  void reportFlowUnsafe(sniffer::TCPAccounting& flow, Outcome& out)
      ABSL_SHARED_LOCKS_REQUIRED(flow.Mutex());
  void setHostTag(std::string& tag, std::string_view prefix, const sniffer::IPv4Address& ip) const;
  // The log lines of one flow's report: one per gauge (accepted or refused), then the
  // debug lines.
  void logOutcome(Outcome& out);
  // Removes the flow of an announced key, unless a live flow holds the key now.
  void expireFlow(const sniffer::FlowKey& key);

  const Probes probes_;
  const int32_t sleep_;
  sniffer::FlowMap& flows_;
  const Clock& clock_;
  const NameMap& lookup_;
  const std::vector<std::string> tags_;
  // Reused by every flow of every walk: views of the flow's "src:<host>" and
  // "dst:<host>" (held by its Outcome), then views of tags_.
  std::vector<std::string_view> tagViews_;
  std::vector<Outcome> outcomes_;  // one walk slice's, reused
  statsd::Client client_;

  mutable RwLock statsMu_;
  WalkStats lastWalk_ ABSL_GUARDED_BY(statsMu_);
  std::mutex stopMu_;  // serialises Stop callers around the join
  std::jthread task_;  // last: started once everything above is in place
};

}  // namespace fathom::reporter
