// The text of a scrape: fathom's figures in the Prometheus text exposition format,
// version 0.0.4. Pure functions over copies the capture tasks published; no I/O.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "handover/export_slot.hpp"
#include "handover/name_map.hpp"

namespace fathom::prometheus {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

inline constexpr std::string_view kRTTMetric = "fathom_tcp_rtt_seconds";
inline constexpr std::string_view kFlowsMetric = "fathom_tcp_flows";
inline constexpr std::string_view kPacketsMetric = "fathom_capture_packets_total";
inline constexpr std::string_view kKernelDropsMetric = "fathom_capture_kernel_drops_total";
inline constexpr std::string_view kAnomaliesMetric = "fathom_anomalies_total";
inline constexpr std::string_view kSegmentsMetric = "fathom_tcp_segments_total";
inline constexpr std::string_view kStatsdDroppedMetric = "fathom_statsd_metrics_dropped_total";
inline constexpr std::string_view kBuildInfoMetric = "fathom_build_info";

// A label value as the format writes it between double quotes: backslash, double quote
// and line feed escaped (\\, \", \n); every other byte as it is.
std::string EscapeLabelValue(std::string_view value);
// A label name as the format takes it, [a-zA-Z_][a-zA-Z0-9_]*: every other byte becomes
// '_', a leading digit gets a '_' before it, an empty name is "_". A name beginning
// with "__" (reserved for Prometheus's own labels, which it drops) gets "tag" before it.
std::string SanitizeLabelName(std::string_view name);

struct Label {
  std::string name;
  std::string value;
  friend bool operator==(const Label&, const Label&) = default;
};

// The labels an instance's tags give, in order: each tag split at its first ':' into a
// name (sanitised) and a value ("env:prod:eu" is env="prod:eu"); a tag without ':' is a
// label of that name with the value "true". A tag whose name is taken (src, dst, iface,
// le, or an earlier tag's) gives no label: it is added to `refused`, if given.
std::vector<Label> TagLabels(const std::vector<std::string>& tags, std::vector<std::string>* refused = nullptr);

// One sniffer's part of a scrape.
struct SourceFigures {
  std::string_view iface;
  std::span<const Label> tagLabels;
  // Host names for the src and dst labels (null: addresses only).
  const handover::NameMap* names = nullptr;
  // The latest published copy; null before the first.
  std::shared_ptr<const handover::ExportedFigures> figures;
};

// The whole scrape. Peers whose labels come out the same (two addresses of one host
// name, or sniffers with the same interface and tags) are one series: their samples are
// added up, as StatsD reports them together. Capture counters, anomalies (every kind,
// 0 included) and segment outcomes are per interface.
std::string Render(std::span<const SourceFigures> sources, uint64_t statsdDropped, std::string_view version);

// A bound's "le" text: the seconds of `nanos`, exactly, without trailing zeros.
std::string SecondsText(uint64_t nanos);

}  // namespace fathom::prometheus
