/*
 * Builds the body of a scrape in two passes. The first walks the sources and folds their figures
 * into two tables, one row per distinct label text for peers and one per interface for capture
 * counters; the second writes those tables out metric by metric, because the text format wants the
 * lines of a metric together under its HELP and TYPE. TagLabels is meant to run beforehand: Render
 * writes tag label names as they come and escapes only values. Nothing is kept between calls.
 */
#include "prometheus/exposition.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/ip_address.hpp"
#include "handover/name_map.hpp"

namespace fathom::prometheus {
namespace {

using handover::kRTTBounds;
using handover::kRTTSlots;

constexpr std::string_view kBareTagValue = "true";
// Labels fathom writes itself; a tag may not take their names.
constexpr std::string_view kReservedLabels[] = {"src", "dst", "iface", "le"};

// Plain ASCII ranges rather than isalpha, so the answer depends neither on the locale nor on
// whether char is signed: a byte of a UTF-8 sequence fails both tests.
bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool nameByte(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// The comma depends on `out` being non-empty, so a caller reusing a string must clear it before
// starting a new label set. Only the value is escaped; the name must already be valid.
void appendLabel(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out += ',';
  out.append(name);
  out += "=\"";
  out += EscapeLabelValue(value);
  out += '"';
}

// One series of the histogram: the samples of every peer whose labels are `labels`.
struct Series {
  // Also the key under which Render finds the series again.
  std::string labels;  // name="value",... without braces
  // Samples per slot, not cumulative; Render sums them up while writing the buckets.
  std::array<uint64_t, kRTTSlots> counts{};
  // 64 bits of nanoseconds would wrap at about 584 years of summed round trips; the wider type
  // leaves room for many peers added together.
  unsigned __int128 sumNanos = 0;
  uint64_t flows = 0;
};

// Totals of one interface, over every source that names it.
struct Capture {
  std::string iface;
  uint64_t packets = 0;
  uint64_t kernelDrops = 0;
  handover::AnomalyCounts anomalies;
  handover::Coverage coverage;
};

void header(fmt::memory_buffer& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(fmt::appender(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

// One pass over the input, so a backslash written as an escape is never escaped again: a"b becomes
// a\"b.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string SanitizeLabelName(std::string_view name) {
  std::string out;
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) out += '_';
  for (char c : name) out += nameByte(c) ? c : '_';
  // Tested after the replacement, since that can create the prefix: "-_x" turns into "__x" and
  // then "tag__x".
  if (out.starts_with("__")) out.insert(0, "tag");
  return out;
}

std::vector<Label> TagLabels(const std::vector<std::string>& tags, std::vector<std::string>* refused) {
  absl::flat_hash_set<std::string> taken(std::begin(kReservedLabels), std::end(kReservedLabels));
  std::vector<Label> labels;
  for (const std::string& tag : tags) {
    const std::size_t colon = tag.find(':');
    Label l;
    if (colon == std::string::npos) {
      l = {SanitizeLabelName(tag), std::string(kBareTagValue)};
    } else {
      l = {SanitizeLabelName(std::string_view(tag).substr(0, colon)), tag.substr(colon + 1)};
    }
    // Names are compared in their sanitised form, so "a-b:1" and "a.b:2" both claim a_b and the
    // second is refused. The first tag keeps the name.
    if (!taken.insert(l.name).second) {
      if (refused != nullptr) refused->push_back(tag);
      continue;
    }
    labels.push_back(std::move(l));
  }
  return labels;
}

std::string SecondsText(uint64_t nanos) {
  // Integer arithmetic with nine padded decimals keeps the text exact: 1,500,000 gives
  // "0.001500000", then "0.0015". Stripping zeros stops at the point at the latest, so 10 s stays
  // "10".
  std::string text = fmt::format("{}.{:09}", nanos / kNanosPerSecond, nanos % kNanosPerSecond);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

std::string Render(std::span<const SourceFigures> sources, uint64_t statsdDropped, std::string_view version) {
  std::vector<Series> series;
  // Holds positions rather than pointers, as the vector moves its elements when it grows.
  absl::flat_hash_map<std::string, std::size_t> seriesAt;
  std::vector<Capture> captures;
  absl::flat_hash_map<std::string, std::size_t> captureAt;
  std::string instanceLabels, labels;
  for (const SourceFigures& source : sources) {
    auto [c, newIface] = captureAt.try_emplace(std::string(source.iface), captures.size());
    if (newIface) captures.push_back(Capture{std::string(source.iface)});
    // Comes after the interface has its row, so a source that has published nothing yet still
    // shows its counters at 0.
    if (!source.figures) continue;
    captures[c->second].packets += source.figures->packets;
    captures[c->second].kernelDrops += source.figures->kernelDrops;
    captures[c->second].anomalies.Add(source.figures->anomalies);
    captures[c->second].coverage.Add(source.figures->coverage);
    instanceLabels.clear();
    appendLabel(instanceLabels, "iface", source.iface);
    for (const Label& l : source.tagLabels) appendLabel(instanceLabels, l.name, l.value);
    static const handover::NameMap kNoNames;
    const handover::NameMap& names = source.names != nullptr ? *source.names : kNoNames;
    for (const handover::PeerHistogram& p : source.figures->peers) {
      const IPText local(p.key.Local), remote(p.key.Remote);
      labels.clear();
      appendLabel(labels, "src", handover::HostText(names, local));
      appendLabel(labels, "dst", handover::HostText(names, remote));
      labels += ',';
      labels += instanceLabels;
      // The whole label text is the key, so equal text means the same series and the figures below
      // are added to it.
      auto [it, added] = seriesAt.try_emplace(labels, series.size());
      if (added) series.push_back(Series{labels});
      Series& s = series[it->second];
      for (std::size_t k = 0; k < kRTTSlots; ++k) s.counts[k] += p.counts[k];
      s.sumNanos += p.sumNanos;
      s.flows += p.flows;
    }
  }

  fmt::memory_buffer out;
  // Doubled braces are fmt's escape for literal ones. The value keeps its own type, so counters
  // print as integers.
  auto line = [&](std::string_view name, std::string_view labelText, auto value) {
    if (labelText.empty()) {
      fmt::format_to(fmt::appender(out), "{} {}\n", name, value);
    } else {
      fmt::format_to(fmt::appender(out), "{}{{{}}} {}\n", name, labelText, value);
    }
  };
  header(out, kRTTMetric, "histogram",
         "Round-trip times of the TCP flows between two hosts (src local, dst the peer), from every RTT sample "
         "since fathom started.");
  std::array<std::string, kRTTBounds> le;
  for (std::size_t k = 0; k < kRTTBounds; ++k) le[k] = SecondsText(handover::RTTBoundNanos(k));
  const std::string bucketName = std::string(kRTTMetric) + "_bucket";
  for (const Series& s : series) {
    uint64_t cumulative = 0;
    for (std::size_t k = 0; k < kRTTSlots; ++k) {
      // Buckets are cumulative in this format: slot counts 3, 2, 1 are written as 3, 5, 6.
      cumulative += s.counts[k];
      fmt::format_to(fmt::appender(out), "{}{{{},le=\"{}\"}} {}\n", bucketName, s.labels,
                     k < kRTTBounds ? std::string_view(le[k]) : std::string_view("+Inf"), cumulative);
    }
    // The sum stays an exact integer until this one conversion to seconds.
    line(std::string(kRTTMetric) + "_sum", s.labels,
         static_cast<double>(s.sumNanos) / static_cast<double>(kNanosPerSecond));
    // After the loop `cumulative` holds all slots, so the count always equals the +Inf bucket.
    line(std::string(kRTTMetric) + "_count", s.labels, cumulative);
  }
  header(out, kFlowsMetric, "gauge",
         "Flows between the two hosts that took RTT samples in the last reporting interval (30 s) that ended.");
  for (const Series& s : series) line(kFlowsMetric, s.labels, s.flows);

  // Per interface: Capture's counter `field` as the metric `name`.
  auto perInterface = [&](std::string_view name, std::string_view help, uint64_t Capture::*field) {
    header(out, name, "counter", help);
    std::string ifaceLabel;
    for (const Capture& c : captures) {
      ifaceLabel.clear();
      appendLabel(ifaceLabel, "iface", c.iface);
      line(name, ifaceLabel, c.*field);
    }
  };
  perInterface(kPacketsMetric, "Frames the capture read, since fathom started.", &Capture::packets);
  perInterface(kKernelDropsMetric, "Frames the kernel dropped for want of room in the capture ring, since fathom started.",
               &Capture::kernelDrops);
  // Every kind, even at 0, so that an alert on one can be written before it first happens.
  header(out, kAnomaliesMetric, "counter",
         "Frames, segments and flows fathom could not measure as it should, by kind, since fathom started.");
  std::string anomalyLabels;
  for (const Capture& c : captures) {
    for (std::size_t k = 0; k < handover::kAnomalyKinds; ++k) {
      anomalyLabels.clear();
      appendLabel(anomalyLabels, "iface", c.iface);
      appendLabel(anomalyLabels, "kind", handover::kAnomalyNames[k]);
      line(kAnomaliesMetric, anomalyLabels, c.anomalies.counts[k]);
    }
  }
  header(out, kSegmentsMetric, "counter",
         "TCP segments the flow meter saw (outcome seen) and what became of them: timed, matched, sampled, or the "
         "reason they gave no sample, since fathom started.");
  std::string outcomeLabels;
  for (const Capture& c : captures) {
    handover::ForEachCoverage(c.coverage, [&](std::string_view outcome, uint64_t n) {
      outcomeLabels.clear();
      appendLabel(outcomeLabels, "iface", c.iface);
      appendLabel(outcomeLabels, "outcome", outcome);
      line(kSegmentsMetric, outcomeLabels, n);
    });
  }
  header(out, kStatsdDroppedMetric, "counter",
         "Metric lines the StatsD client lost since fathom started (refused, or in payloads it could not send).");
  // Empty label text makes `line` leave out the braces.
  line(kStatsdDroppedMetric, "", statsdDropped);
  header(out, kBuildInfoMetric, "gauge", "The build of fathom that runs: always 1.");
  std::string versionLabel;
  appendLabel(versionLabel, "version", version);
  // A sample value can only be a number, so the version travels as a label.
  line(kBuildInfoMetric, versionLabel, 1);
  return fmt::to_string(out);
}

}  // namespace fathom::prometheus
