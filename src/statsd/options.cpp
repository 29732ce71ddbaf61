/*
 * Builds the settings record for a client from a list of option functions. resolveOptions starts
 * from the defaults and lets each function edit the same record, so a later option overrides an
 * earlier one. Sizes may still be 0 at that point: validateOptions accepts 0, and
 * replaceZeroOptions turns it into a usable size.
 */
#include "statsd/options.hpp"

namespace statsd {

Option WithMaxMessagesPerPayload(int64_t maxMessagesPerPayload) {
  return [maxMessagesPerPayload](Options& o) {
    o.MaxMessagesPerPayload = maxMessagesPerPayload;
    return Error();
  };
}

Result<Options> resolveOptions(const std::vector<Option>& options) {
  Options o{
      .Namespace = std::string(DefaultNamespace),
      .Tags = DefaultTags,
      .MaxBytesPerPayload = DefaultMaxBytesPerPayload,
      .MaxMessagesPerPayload = DefaultMaxMessagesPerPayload,
      .BufferPoolSize = DefaultBufferPoolSize,
      .BufferFlushInterval = DefaultBufferFlushInterval,
      .SenderQueueSize = DefaultSenderQueueSize,
      .WriteTimeoutUDS = DefaultWriteTimeoutUDS,
      .Telemetry = DefaultTelemetry,
  };
  for (const Option& option : options) {
    if (!option) continue;
    // An Error tests true when it holds a failure, so the first failing option ends the loop and
    // the partly edited record is discarded.
    if (Error err = option(o)) return err;
  }
  return o;
}

void replaceZeroOptions(Options& o) {
  // Only an exact 0 is replaced; a negative size stays as it is, so validateOptions can still
  // reject it.
  if (o.MaxBytesPerPayload == 0) o.MaxBytesPerPayload = OptimalUDPPayloadSize;
  if (o.BufferPoolSize == 0) o.BufferPoolSize = DefaultUDPBufferPoolSize;
  if (o.SenderQueueSize == 0) o.SenderQueueSize = DefaultUDPSenderQueueSize;
}

Error validateOptions(const Options& o) {
  if (o.MaxBytesPerPayload < 0) return Error::Static(ErrorKind::Other, "MaxBytesPerPayload must not be negative");
  if (o.BufferPoolSize < 0) return Error::Static(ErrorKind::Other, "BufferPoolSize must not be negative");
  if (o.SenderQueueSize < 0) return Error::Static(ErrorKind::Other, "SenderQueueSize must not be negative");
  if (o.BufferFlushInterval <= std::chrono::nanoseconds::zero()) {
    return Error::Static(ErrorKind::Other, "BufferFlushInterval must be positive");
  }
  return {};
}

}  // namespace statsd
