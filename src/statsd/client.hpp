// statsd::Client: the public face of the metrics library. It renders each submission
// into a payload buffer under a lock, hands full buffers to its sender (which writes
// them as datagrams on its own task) and runs two background tasks: a flush task that
// hands the current buffers on every BufferFlushInterval, and a telemetry task that
// submits eleven counts about the client every 10 s. Addresses that begin with
// "unix://" use a Unix datagram socket, all others UDP.
//
// A default-constructed Client is absent: every operation on it returns
// "statsd client is nil".
//
// Thread-safety: submissions, Flush, SetWriteTimeout, Lock/Unlock and Close may be
// called from any number of threads at once; moving or destroying the handle must not
// race with calls on it. Destroying an open client closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "statsd/error.hpp"
#include "statsd/format.hpp"
#include "statsd/options.hpp"
#include "statsd/tags.hpp"

namespace statsd {

inline constexpr std::chrono::seconds TelemetryInterval{10};

// Attempts to write, since the telemetry task last collected them.
struct ClientMetrics {
  uint64_t TotalMetrics = 0;  // gauges, counts, histograms, distributions, sets, timings
  uint64_t TotalEvents = 0;
  uint64_t TotalServiceChecks = 0;
};

class clientImpl;

class Client {
 public:
  Client() noexcept;  // absent
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  Error Gauge(std::string_view name, double value, TagList tags, double rate);
  Error Count(std::string_view name, int64_t value, TagList tags, double rate);
  Error Histogram(std::string_view name, double value, TagList tags, double rate);
  Error Distribution(std::string_view name, double value, TagList tags, double rate);
  // A value of a subsample the caller drew at `rate`: sent with that rate, so the agent
  // scales its counts, and never dropped by the client's own sampling.
  Error SampledDistribution(std::string_view name, double value, TagList tags, double rate);
  Error Set(std::string_view name, std::string_view value, TagList tags, double rate);
  Error Timing(std::string_view name, double milliseconds, TagList tags, double rate);
  Error Event(const statsd::Event& event);
  Error ServiceCheck(const statsd::ServiceCheck& serviceCheck);

  // Hands the current buffers to the sender and writes every queued buffer on the
  // calling thread. After Close it writes nothing.
  Error Flush();
  // Whether the sender's queue is at least half full. A caller that makes payloads
  // faster than they are written then calls Flush, writing them itself, rather than
  // have them dropped when the queue overflows.
  bool Backlogged();
  // Metric lines, events and checks lost since the start, never reset: those refused
  // when submitted (the payload buffer could not take them) and those of payloads the
  // sender dropped (its queue full, or the write failed). Any thread; 0 when absent.
  uint64_t DroppedMetrics() const noexcept;
  // The Unix datagram transport takes `d` for its next write; UDP refuses.
  Error SetWriteTimeout(std::chrono::nanoseconds d);
  // Stops the background tasks, sends what is buffered and closes the transport;
  // returns the transport's close result. Later calls return no error at once.
  Error Close();

 private:
  friend struct clientInternals;
  explicit Client(std::unique_ptr<clientImpl> impl) noexcept;

  std::unique_ptr<clientImpl> impl_;
};

Result<Client> New(std::string_view addr, const std::vector<Option>& options = {});
// New with the single option WithMaxMessagesPerPayload(buflen).
Result<Client> NewBuffered(std::string_view addr, int64_t buflen);

}  // namespace statsd
