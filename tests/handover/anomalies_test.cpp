// The anomaly each of the decoder's reasons names, checked against decoder.cpp itself so
// that a reason added there is not silently counted as another kind; and the interval's
// log line: what moved, in a fixed order, and nothing else.
#include "handover/anomalies.hpp"

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fathom::handover {
namespace {

struct Reason {
  std::string_view text;
  Anomaly anomaly;
};

// Every text the decoder refuses a frame with, as decoder.cpp writes it. The "No decoder
// for layer type" texts go on with a layer's name; a few of those stand for them all.
constexpr Reason kReasons[] = {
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
    {"No decoder for layer type UDP", Anomaly::UnknownLinkLayer},
    {"No decoder for layer type ARP", Anomaly::UnknownLinkLayer},
    {"No decoder for layer type Unknown (EtherType 0x88cc)", Anomaly::UnknownLinkLayer},
    {"No decoder for layer type Unknown (address family 7)", Anomaly::UnknownLinkLayer},
    {"No decoder for layer type Unknown (IP protocol 253)", Anomaly::UnknownLinkLayer},
};

TEST(AnomalyOfDecodeErrorTest, EachReasonNamesItsKind) {
  std::set<Anomaly> named;
  for (const Reason& r : kReasons) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(AnomalyName(AnomalyOfDecodeError(r.text)), AnomalyName(r.anomaly));
    named.insert(r.anomaly);
  }
  // Every decoder kind of the enumeration is reached by some reason.
  for (Anomaly a = Anomaly::TruncatedLinkHeader; a <= Anomaly::TooManyLayers; a = Anomaly(uint8_t(a) + 1)) {
    EXPECT_TRUE(named.contains(a)) << AnomalyName(a);
  }
  // A text the decoder does not give is a frame this build cannot read; a reason cut
  // short or padded is not taken for the reason itself.
  for (std::string_view other : {"", "Something new", "TCP header too short!", "Invalid TCP"}) {
    EXPECT_EQ(AnomalyOfDecodeError(other), Anomaly::UnknownLinkLayer) << other;
  }
}

// The reasons decoder.cpp returns, read from its source: each literal returned from a
// layer's decoding or given to Error::Static, and the no-decoder prefix.
std::set<std::string> DecoderReasons() {
  std::ifstream in(FATHOM_DECODER_SOURCE);
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  std::set<std::string> out;
  const std::regex literal(R"re((?:return\s+|Error::Static\(|kNoDecoderPrefix\s*=\s*)"([^"]*)")re");
  for (std::sregex_iterator it(source.begin(), source.end(), literal), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

TEST(AnomalyOfDecodeErrorTest, EveryReasonInTheDecoderIsInTheTable) {
  const std::set<std::string> reasons = DecoderReasons();
  ASSERT_FALSE(reasons.empty()) << "no reasons read from " << FATHOM_DECODER_SOURCE;
  ASSERT_TRUE(reasons.contains("Ethernet frame too short")) << "the pattern no longer finds the reasons";
  for (const std::string& reason : reasons) {
    // A literal that ends in a space is a prefix the decoder goes on from.
    const bool prefix = reason.ends_with(' ');
    const bool listed = std::any_of(std::begin(kReasons), std::end(kReasons), [&](const Reason& r) {
      return r.text == reason || (prefix && r.text.starts_with(reason));
    });
    EXPECT_TRUE(listed) << "decoder.cpp gives \"" << reason << "\"; add it to the table and to anomalies.cpp";
  }
}

Coverage Seen(uint64_t segments, uint64_t timed, uint64_t matched, uint64_t samples, uint64_t unmatched) {
  Coverage c;
  c.segments = segments;
  c.timed = timed;
  c.matched = matched;
  c.samples = samples;
  c.unmatched = unmatched;
  return c;
}

TEST(IntervalSummaryTest, OnlyWhatMovedInAFixedOrder) {
  Coverage before = Seen(100, 50, 40, 40, 3);
  before.noTimestamp = 7;
  Coverage now = Seen(1300, 450, 438, 438, 5);
  now.noTimestamp = 7;       // did not move: left out
  now.notWhitelisted = 9;    // the last outcome
  AnomalyCounts a0, a1;
  a0.Count(Anomaly::TableFull, 4);
  a1.Count(Anomaly::TableFull, 5);
  // Counted after table_full in time, written before it: the enumeration's order.
  a1.Count(Anomaly::TruncatedTCPHeader, 2);
  a0.Count(Anomaly::FlowEvicted, 6);
  a1.Count(Anomaly::FlowEvicted, 6);
  EXPECT_EQ(IntervalSummary(before, now, a0, a1),
            "segments 1200 seen, 400 timed, 398 matched, 398 sampled, 2 unmatched, 9 not_whitelisted; "
            "anomalies 3 (truncated_tcp_header 2, table_full 1)");
}

TEST(IntervalSummaryTest, NothingMoved) {
  Coverage c = Seen(10, 5, 4, 4, 1);
  AnomalyCounts a;
  a.Count(Anomaly::BadRecordTime, 3);
  EXPECT_EQ(IntervalSummary(c, c, a, a), "segments none; anomalies none");
  EXPECT_EQ(IntervalSummary(Coverage{}, Seen(8, 0, 0, 0, 0), a, a), "segments 8 seen; anomalies none");
  AnomalyCounts more = a;
  more.Count(Anomaly::ExpiredFlowDropped);
  EXPECT_EQ(IntervalSummary(c, c, a, more), "segments none; anomalies 1 (expired_flow_dropped 1)");
}

// A task started again has counters below the last ones read: what they hold is new, not
// a wrapped-around difference.
TEST(IntervalSummaryTest, ACounterThatWentBackCountsFromZero) {
  AnomalyCounts a0, a1;
  a0.Count(Anomaly::ReportReplaced, 10);
  a1.Count(Anomaly::ReportReplaced, 2);
  EXPECT_EQ(IntervalSummary(Seen(500, 0, 0, 0, 0), Seen(30, 0, 0, 0, 0), a0, a1),
            "segments 30 seen; anomalies 2 (report_replaced 2)");
}

}  // namespace
}  // namespace fathom::handover
