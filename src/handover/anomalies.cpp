#include "handover/anomalies.hpp"

#include <array>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace fathom::handover {
namespace {

// The decoder's static reasons, word for word as src/flows/decoder.cpp returns them.
// The hand-over module does not depend on the decoder, so the texts are repeated here;
// anomalies_test reads decoder.cpp and fails when a reason is added there and not here.
constexpr std::pair<std::string_view, Anomaly> kDecodeReasons[] = {
    {"Ethernet frame too short", Anomaly::TruncatedLinkHeader},
    {"Dot1Q tag too short", Anomaly::TruncatedLinkHeader},
    {"Linux cooked header too short", Anomaly::TruncatedLinkHeader},
    {"Linux cooked v2 header too short", Anomaly::TruncatedLinkHeader},
    {"Loopback header too short", Anomaly::TruncatedLinkHeader},
    {"Raw IP frame empty", Anomaly::TruncatedLinkHeader},
    {"Invalid IP version in raw frame", Anomaly::BadIPVersion},
    {"Invalid IPv4 version", Anomaly::BadIPVersion},
    {"Invalid IPv6 version", Anomaly::BadIPVersion},
    {"IPv4 header too short", Anomaly::TruncatedIPv4Header},
    {"IPv4 header length beyond frame", Anomaly::TruncatedIPv4Header},
    {"Invalid IPv4 header length", Anomaly::BadIPv4HeaderLength},
    {"Invalid IPv4 total length", Anomaly::BadIPv4TotalLength},
    {"IPv6 header too short", Anomaly::TruncatedIPv6Header},
    {"IPv6 extension header too short", Anomaly::TruncatedIPv6Header},
    {"IPv6 extension header beyond frame", Anomaly::TruncatedIPv6Header},
    {"TCP header too short", Anomaly::TruncatedTCPHeader},
    {"TCP data offset beyond frame", Anomaly::TruncatedTCPHeader},
    {"Invalid TCP data offset", Anomaly::BadTCPDataOffset},
    {"Invalid TCP option length", Anomaly::BadTCPOptionLength},
    {"Too many layers in frame", Anomaly::TooManyLayers},
};

// Followed by the layer's name, or "Unknown (...)" with the number that named it.
constexpr std::string_view kNoDecoderPrefix = "No decoder for layer type ";

// A counter's movement over the interval. Counters only grow while a task runs; one
// that went back was started again from zero, so all it holds is new (as Prometheus
// reads a counter reset).
uint64_t moved(uint64_t before, uint64_t now) { return now >= before ? now - before : now; }

// Coverage is its counters and nothing else, each one named by ForEachCoverage.
constexpr std::size_t kOutcomes = sizeof(Coverage) / sizeof(uint64_t);

}  // namespace

std::string IntervalSummary(const Coverage& before, const Coverage& now, const AnomalyCounts& anomaliesBefore,
                            const AnomalyCounts& anomaliesNow) {
  // ForEachCoverage hands out values only, so the earlier figures are read in the same
  // order alongside.
  std::array<uint64_t, kOutcomes> earlier{};
  std::size_t n = 0;
  ForEachCoverage(before, [&](std::string_view, uint64_t v) { earlier[n++] = v; });

  fmt::memory_buffer out;
  auto to = std::back_inserter(out);
  fmt::format_to(to, "segments");
  bool any = false;
  std::size_t i = 0;
  ForEachCoverage(now, [&](std::string_view name, uint64_t v) {
    const uint64_t d = moved(earlier[i++], v);
    if (d == 0) return;
    fmt::format_to(to, "{} {} {}", any ? "," : "", d, name);
    any = true;
  });
  if (!any) fmt::format_to(to, " none");

  uint64_t total = 0;
  std::array<uint64_t, kAnomalyKinds> d{};
  for (std::size_t k = 0; k < kAnomalyKinds; ++k) {
    d[k] = moved(anomaliesBefore.counts[k], anomaliesNow.counts[k]);
    total += d[k];
  }
  if (total == 0) {
    fmt::format_to(to, "; anomalies none");
    return fmt::to_string(out);
  }
  fmt::format_to(to, "; anomalies {} (", total);
  any = false;
  for (std::size_t k = 0; k < kAnomalyKinds; ++k) {
    if (d[k] == 0) continue;
    fmt::format_to(to, "{}{} {}", any ? ", " : "", kAnomalyNames[k], d[k]);
    any = true;
  }
  fmt::format_to(to, ")");
  return fmt::to_string(out);
}

Anomaly AnomalyOfDecodeError(std::string_view reason) {
  // The commonest refusal (UDP, ARP, fragments) first, without a walk of the table.
  if (reason.starts_with(kNoDecoderPrefix)) return Anomaly::UnknownLinkLayer;
  for (const auto& [text, anomaly] : kDecodeReasons) {
    if (reason == text) return anomaly;
  }
  // A text the decoder came to give and the table does not list yet: still a frame
  // this build could not read, counted rather than lost.
  return Anomaly::UnknownLinkLayer;
}

}  // namespace fathom::handover
