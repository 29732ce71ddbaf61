// Client construction settings: the Options record, its process-wide initial values
// and the Option functions that adjust it before a client is built.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "statsd/error.hpp"

namespace statsd {

struct Options {
  std::string Namespace;          // prefix of every metric name, written as given
  std::vector<std::string> Tags;  // added to every submitted metric (not to telemetry)
  int64_t MaxBytesPerPayload;     // 0: OptimalUDPPayloadSize
  int64_t MaxMessagesPerPayload;
  int64_t BufferPoolSize;  // 0: DefaultUDPBufferPoolSize
  std::chrono::nanoseconds BufferFlushInterval;
  int64_t SenderQueueSize;  // 0: DefaultUDPSenderQueueSize
  std::chrono::nanoseconds WriteTimeoutUDS;
  bool Telemetry;
};

// Initial values of every construction. Constants: nothing in the system changes them.
inline constexpr std::string_view DefaultNamespace = "";
inline const std::vector<std::string> DefaultTags{};
inline constexpr int64_t DefaultMaxBytesPerPayload = 0;
inline constexpr int64_t DefaultMaxMessagesPerPayload = std::numeric_limits<int32_t>::max();
inline constexpr int64_t DefaultBufferPoolSize = 0;
inline constexpr std::chrono::nanoseconds DefaultBufferFlushInterval = std::chrono::milliseconds(100);
inline constexpr int64_t DefaultSenderQueueSize = 0;
inline constexpr std::chrono::nanoseconds DefaultWriteTimeoutUDS = std::chrono::milliseconds(1);
inline constexpr bool DefaultTelemetry = true;

// What a size of 0 becomes, for both transports.
inline constexpr int64_t OptimalUDPPayloadSize = 1432;
inline constexpr int64_t DefaultUDPBufferPoolSize = 2048;
inline constexpr int64_t DefaultUDPSenderQueueSize = 2048;

// Adjusts the record under construction; an error stops the construction.
using Option = std::function<Error(Options&)>;

Option WithMaxMessagesPerPayload(int64_t maxMessagesPerPayload);

// The initial values with `options` applied in order; the first error is returned.
Result<Options> resolveOptions(const std::vector<Option>& options);
// Replaces the sizes left at 0 by their defaults.
void replaceZeroOptions(Options& o);
// Rejects settings the client cannot run with (negative sizes, a flush interval that
// is not positive).
Error validateOptions(const Options& o);

}  // namespace statsd
