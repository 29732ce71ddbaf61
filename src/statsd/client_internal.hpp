// Internal entry points of the client, for the library itself and its tests.
#pragma once

#include <chrono>
#include <string_view>

#include "statsd/client.hpp"
#include "statsd/sender.hpp"
#include "statsd/writer.hpp"

namespace statsd {

// Settings that are fixed in production and injected by tests that cannot wait 10 s.
struct clientTuning {
  std::chrono::nanoseconds telemetryInterval = TelemetryInterval;
};

inline constexpr std::string_view kImplementationTag = "client:cpp";
inline constexpr std::string_view kVersionTag = "client_version:3.3.1";
inline constexpr std::string_view kTransportTagPrefix = "client_transport:";
inline constexpr const char* kEntityIdEnv = "OV_ENTITY_ID";
inline constexpr std::string_view kEntityTagName = "ov.internal.entity_id";
inline constexpr std::string_view kUnixAddressPrefix = "unix://";

// Builds a client on a ready transport; `writerName` ("udp" or "uds") goes into the
// transport telemetry tag.
Result<Client> newWithWriter(WriterPtr w, Options o, std::string_view writerName, clientTuning tuning = {});

struct clientInternals {
  static Client make(std::unique_ptr<clientImpl> impl);
  // Collects and resets the client's counters, as the telemetry task does.
  static ClientMetrics flushMetrics(Client& c);
  // The telemetry tags, in order.
  static SenderMetrics flushSenderMetrics(Client& c);
  static std::vector<std::string> telemetryTags(const Client& c);
  static const std::vector<std::string>& globalTags(const Client& c);
};

}  // namespace statsd
