// What went wrong, by name, and how much was measured: counters a capture task keeps
// for itself (no atomics: the task alone writes them) and publishes with its export
// slot, so that an operator sees on /metrics and in the interval's log line which kind of
// trouble a capture meets, and can alert on "we stopped measuring".
//
// An anomaly is counted where it is found: the decoder's reasons for refusing a frame,
// faults of the capture (a record whose time cannot be true), and events of the flow
// table, the peer tables and the report queue. Coverage counts the segments a task saw and what became
// of them: timed, matched, sampled, or the reason they gave no sample.
// Threading: plain values; a task's own until it publishes a copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fathom::handover {

enum class Anomaly : uint8_t {
  // The decoder's reasons for a frame it cannot read.
  TruncatedLinkHeader,    // Ethernet, 802.1Q, cooked or loopback header cut short; an empty raw-IP frame
  UnknownLinkLayer,       // a link or network layer the decoder has no record for
  BadIPVersion,           // a version field that is neither the layer's nor 4 or 6 on a raw-IP link
  TruncatedIPv4Header,    // shorter than its minimum or than its own header length
  BadIPv4HeaderLength,    // a header length below five words
  BadIPv4TotalLength,     // a total length shorter than the header
  TruncatedIPv6Header,    // the fixed header or an extension header cut short
  TruncatedTCPHeader,     // shorter than 20 bytes or than its data offset
  BadTCPDataOffset,       // a data offset below five words
  BadTCPOptionLength,     // an option whose length runs past the header or is below two
  TooManyLayers,          // more layers than a frame can sensibly carry
  // Faults of the capture.
  BadRecordTime,          // a capture file's record whose time field cannot be true
  // Events of the flow table, the peer tables and the report queue.
  TableFull,              // a segment of a new flow that a full table did not take
  PeerTableFull,          // an RTT sample of a peer that a full peer table (or full histograms) did not take
  FlowEvicted,            // a flow the memory guard expired early
  ReportReplaced,         // a snapshot the reporter had not taken, replaced by a newer one
  ExpiredFlowDropped,     // an expired flow's final figures dropped for want of room
};

inline constexpr std::size_t kAnomalyKinds = static_cast<std::size_t>(Anomaly::ExpiredFlowDropped) + 1;

// The `kind` label of each anomaly, in the enumeration's order.
inline constexpr std::array<std::string_view, kAnomalyKinds> kAnomalyNames = {
    "truncated_link_header", "unknown_link_layer",     "bad_ip_version",        "truncated_ipv4_header",
    "bad_ipv4_header_length", "bad_ipv4_total_length", "truncated_ipv6_header", "truncated_tcp_header",
    "bad_tcp_data_offset",   "bad_tcp_option_length",  "too_many_layers",       "bad_record_time",
    "table_full",            "peer_table_full",        "flow_evicted",          "report_replaced",
    "expired_flow_dropped",
};

inline constexpr std::string_view AnomalyName(Anomaly a) { return kAnomalyNames[static_cast<std::size_t>(a)]; }

struct AnomalyCounts {
  std::array<uint64_t, kAnomalyKinds> counts{};

  void Count(Anomaly a, uint64_t n = 1) { counts[static_cast<std::size_t>(a)] += n; }
  uint64_t operator[](Anomaly a) const { return counts[static_cast<std::size_t>(a)]; }
  uint64_t Total() const {
    uint64_t n = 0;
    for (uint64_t c : counts) n += c;
    return n;
  }
  void Add(const AnomalyCounts& o) {
    for (std::size_t i = 0; i < kAnomalyKinds; ++i) counts[i] += o.counts[i];
  }
  friend bool operator==(const AnomalyCounts&, const AnomalyCounts&) = default;
};

// What became of the TCP segments a task measured, since its start. Every segment seen
// is counted once in `segments`; the others count some of them.
struct Coverage {
  uint64_t segments = 0;       // TCP segments handed to the flow meter
  uint64_t timed = 0;          // outgoing data segments timed (waiting for their echo)
  uint64_t matched = 0;        // incoming segments that echoed a timed one
  uint64_t samples = 0;        // RTT samples taken
  // Why a segment gave no sample (each counted once, by its first reason):
  uint64_t noTimestamp = 0;    // data or acknowledgement without the timestamp option
  uint64_t retransmitted = 0;  // outgoing data the peer had already acknowledged
  uint64_t duplicateEcho = 0;  // an echo of a segment already matched
  uint64_t unmatched = 0;      // an incoming acknowledgement that echoes nothing timed
  uint64_t tableFull = 0;      // a segment of a new flow that a full table did not take
  uint64_t notWhitelisted = 0; // a capture file's frame outside the whitelist

  void Add(const Coverage& o) {
    segments += o.segments;
    timed += o.timed;
    matched += o.matched;
    samples += o.samples;
    noTimestamp += o.noTimestamp;
    retransmitted += o.retransmitted;
    duplicateEcho += o.duplicateEcho;
    unmatched += o.unmatched;
    tableFull += o.tableFull;
    notWhitelisted += o.notWhitelisted;
  }
  friend bool operator==(const Coverage&, const Coverage&) = default;
};

// The coverage counters by the name of their `outcome` label (the segments seen first),
// for exposition and the log line.
template <typename F>
void ForEachCoverage(const Coverage& c, F&& f) {
  f(std::string_view("seen"), c.segments);
  f(std::string_view("timed"), c.timed);
  f(std::string_view("matched"), c.matched);
  f(std::string_view("sampled"), c.samples);
  f(std::string_view("no_timestamp"), c.noTimestamp);
  f(std::string_view("retransmitted"), c.retransmitted);
  f(std::string_view("duplicate_echo"), c.duplicateEcho);
  f(std::string_view("unmatched"), c.unmatched);
  f(std::string_view("table_full"), c.tableFull);
  f(std::string_view("not_whitelisted"), c.notWhitelisted);
}

// The interval's line: what changed from `before` to `now`, e.g. "segments 1200 seen,
// 400 timed, 398 matched, 398 sampled, 2 unmatched; anomalies 3 (truncated_tcp_header 2,
// table_full 1)". Counters that did not move are left out; "anomalies none" when none did.
std::string IntervalSummary(const Coverage& before, const Coverage& now, const AnomalyCounts& anomaliesBefore,
                            const AnomalyCounts& anomaliesNow);

// The anomaly a decoding error's reason names (the decoder's static texts).
Anomaly AnomalyOfDecodeError(std::string_view reason);

}  // namespace fathom::handover
