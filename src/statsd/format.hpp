// The StatsD line format: one append operation per element kind (metric lines, events,
// service checks). Each appends one element at the end of a ByteBuffer and never
// writes a separator, checks a size or fails; the payload buffer (buffer.hpp) owns the
// separators and the limits. Numbers are formatted straight into the buffer's storage
// and text is copied in blocks, so appending allocates nothing while the storage has
// room.
//
// No caller's text can end a field early or start another. Each text field is written
// with the bytes that would do so replaced, one for one, by '_' (or, in event texts and
// check messages, escaped):
//   - namespace, metric name and set value: ':', '|' and LF become '_' (a ':' would end
//     the name or read as a second packed value);
//   - each tag (global tags and the call's): ',', '|' and LF become '_'; ':' and '#'
//     are kept (within the tag field they separate nothing);
//   - event title and text: LF is written as the two bytes "\n", and the header gives
//     the written lengths; '|' is kept, the lengths delimit both;
//   - event host name, aggregation key, priority, source type, alert type, and check
//     name and host name: '|' and LF become '_';
//   - check message (written last): LF is written as "\n", "m:" as "m\:", and '|'
//     becomes '_'.
// So a payload splits on LF into its elements, and a metric line splits on '|' into
// exactly "name:value", the type, the optional "@rate" and the optional "#tags", whose
// entries split on ',' into the tags as sanitised above.
// Thread-safety: stateless; any thread may call them on a buffer it holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "statsd/byte_buffer.hpp"
#include "statsd/tags.hpp"

namespace statsd {

// Priority and alert-type words are written as given; no fixed set is enforced.
using EventPriority = std::string;
using EventAlertType = std::string;
// An unset timestamp writes no field; every set instant, the epoch included, is written.
using Timestamp = std::optional<std::chrono::system_clock::time_point>;

struct Event {
  std::string Title{};  // may hold LF bytes; they are escaped
  std::string Text{};   // may hold LF bytes; they are escaped
  statsd::Timestamp Timestamp{};
  std::string Hostname{};
  std::string AggregationKey{};
  EventPriority Priority{};
  std::string SourceTypeName{};
  EventAlertType AlertType{};
  std::vector<std::string> Tags{};
};

// Any other 8-bit value is written the same way, as its decimal number.
enum class ServiceCheckStatus : uint8_t { Ok = 0, Warn = 1, Critical = 2, Unknown = 3 };

struct ServiceCheck {
  std::string Name{};
  ServiceCheckStatus Status = ServiceCheckStatus::Ok;
  statsd::Timestamp Timestamp{};
  std::string Hostname{};
  std::string Message{};  // may hold LF bytes and '|'; it is escaped and written last
  std::vector<std::string> Tags{};
};

inline constexpr std::string_view gaugeSymbol = "g";
inline constexpr std::string_view countSymbol = "c";
inline constexpr std::string_view histogramSymbol = "h";
inline constexpr std::string_view distributionSymbol = "d";
inline constexpr std::string_view setSymbol = "s";
inline constexpr std::string_view timingSymbol = "ms";

// Precision of float text: shortest round-trip form, or six decimals for timings.
inline constexpr int kShortestPrecision = -1;
inline constexpr int kTimingPrecision = 6;

ByteBuffer& appendGauge(ByteBuffer& buf, std::string_view ns, TagList globalTags, std::string_view name, double value,
                        TagList tags, double rate);
ByteBuffer& appendCount(ByteBuffer& buf, std::string_view ns, TagList globalTags, std::string_view name, int64_t value,
                        TagList tags, double rate);
ByteBuffer& appendHistogram(ByteBuffer& buf, std::string_view ns, TagList globalTags, std::string_view name,
                            double value, TagList tags, double rate);
ByteBuffer& appendDistribution(ByteBuffer& buf, std::string_view ns, TagList globalTags, std::string_view name,
                               double value, TagList tags, double rate);
ByteBuffer& appendSet(ByteBuffer& buf, std::string_view ns, TagList globalTags, std::string_view name,
                      std::string_view value, TagList tags, double rate);
// `value` in milliseconds.
ByteBuffer& appendTiming(ByteBuffer& buf, std::string_view ns, TagList globalTags, std::string_view name, double value,
                         TagList tags, double rate);
ByteBuffer& appendEvent(ByteBuffer& buf, const Event& event, TagList globalTags);
ByteBuffer& appendServiceCheck(ByteBuffer& buf, const ServiceCheck& serviceCheck, TagList globalTags);

// Pieces shared by the operations above; exposed for their own tests.
ByteBuffer& appendFloat(ByteBuffer& buf, double value, int precision);
ByteBuffer& appendRate(ByteBuffer& buf, double rate);
ByteBuffer& appendTags(ByteBuffer& buf, TagList globalTags, TagList tags);
// One tag, sanitised as in the tag field.
ByteBuffer& appendSanitisedTag(ByteBuffer& buf, std::string_view s);
std::size_t escapedEventTextLen(std::string_view text);
ByteBuffer& appendEscapedEventText(ByteBuffer& buf, std::string_view text);
ByteBuffer& appendEscapedServiceCheckText(ByteBuffer& buf, std::string_view text);

}  // namespace statsd
