// The exposition text of a scrape, from real per-peer tables fed sample by sample: the
// format's escaping and label names, bucket counts against the exact counts of the
// samples, and figures that only grow across reporting ticks.
#include "prometheus/exposition.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flows/flow_table.hpp"
#include "flows/peer_histograms.hpp"
#include "flows/peer_stats.hpp"

namespace fathom::prometheus {
namespace {

using handover::ExportedFigures;
using handover::FlowKey;
using flows::FlowMap;
using flows::PeerHistograms;
using flows::PeerTable;
using flows::TCPAccounting;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One line of the text: a sample's name, labels and value, read back as Prometheus
// would (escapes undone).
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  std::string value;
};

std::vector<Sample> ParseSamples(const std::string& text, std::vector<std::string>* comments = nullptr) {
  std::vector<Sample> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) {
      if (comments) comments->push_back(line);
      continue;
    }
    Sample s;
    std::size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') s.name += line[i++];
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (line[i] != '}') {
        std::string name, value;
        while (line[i] != '=') name += line[i++];
        i += 2;  // ="
        while (line[i] != '"') {
          if (line[i] == '\\') {
            ++i;
            value += line[i] == 'n' ? '\n' : line[i];
          } else {
            value += line[i];
          }
          ++i;
        }
        ++i;
        if (line[i] == ',') ++i;
        s.labels[name] = value;
      }
      ++i;
    }
    s.value = line.substr(i + 1);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Sample> Named(const std::vector<Sample>& all, const std::string& name) {
  std::vector<Sample> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const Sample& s) { return s.name == name; });
  return out;
}

// What a Prometheus parser refuses: a sample before its family's TYPE line or away from
// the family's other lines (a family's lines must be together), a family described
// twice, or two samples of the same series.
void ExpectWellFormed(const std::string& text) {
  std::vector<std::string> comments;
  const std::vector<Sample> samples = ParseSamples(text, &comments);
  std::istringstream in(text);
  std::set<std::string> typed;
  std::set<std::pair<std::string, std::map<std::string, std::string>>> seen;
  std::string family, type;
  std::size_t next = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# TYPE ")) {
      std::istringstream words(line.substr(7));
      words >> family >> type;
      EXPECT_TRUE(typed.insert(family).second) << "described twice: " << family;
      continue;
    }
    if (line.starts_with("#")) continue;
    const Sample& s = samples.at(next++);
    std::string name = s.name;
    if (type == "histogram") {
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        if (name.ends_with(suffix) && name.substr(0, name.size() - std::strlen(suffix)) == family) {
          name = family;
        }
      }
    }
    EXPECT_EQ(name, family) << "outside its family: " << line;
    EXPECT_TRUE(seen.insert({s.name, s.labels}).second) << "series twice: " << line;
    EXPECT_FALSE(s.value.empty()) << line;
  }
}

TEST(ExpositionTest, LabelValuesAreEscapedAndNamesSanitised) {
  struct Case {
    std::string in, value, name;
  };
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {"a\\b", "a\\\\b", "a_b"},
      {"say \"hi\"", "say \\\"hi\\\"", "say__hi_"},
      {"two\nlines", "two\\nlines", "two_lines"},
      {"9lives", "9lives", "_9lives"},
      {"", "", "_"},
      {"__meta", "__meta", "tag__meta"},
      {"k8s.io/app-name", "k8s.io/app-name", "k8s_io_app_name"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "tag__t__"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeLabelValue(c.in), c.value);
    EXPECT_EQ(SanitizeLabelName(c.in), c.name);
  }
}

TEST(ExpositionTest, TagsSplitAtTheirFirstColonAndTakenNamesAreRefused) {
  std::vector<std::string> refused;
  const std::vector<Label> labels =
      TagLabels({"env:prod:eu", "canary", "team-x:", "src:spoof", "iface:eth9", "le:1", "env:again", "9z:v"}, &refused);
  EXPECT_THAT(labels, ElementsAre(Label{"env", "prod:eu"}, Label{"canary", "true"}, Label{"team_x", ""},
                                  Label{"_9z", "v"}));
  EXPECT_THAT(refused, ElementsAre("src:spoof", "iface:eth9", "le:1", "env:again"));
}

// A flow table and a peer table that feeds histograms, as a capture task holds them.
struct Peers {
  FlowMap flows;
  PeerHistograms histograms;
  PeerTable table;
  Peers() { table.Track(&histograms); }

  TCPAccounting& Flow(uint8_t remote, uint16_t port) {
    const FlowKey key{{10, 0, 0, 1}, port, {198, 18, 0, remote}, 443};
    TCPAccounting* f = flows.Get(key);
    return f != nullptr ? *f : *flows.Add(key, 0);
  }
  std::string Scrape(const handover::NameMap* names = nullptr, std::span<const Label> tags = {}) {
    (void)table.Peers();  // every noted sample added, as a publish does
    auto figures = std::make_shared<ExportedFigures>();
    figures->peers = histograms.All();
    figures->packets = 1234;
    const SourceFigures source{"eth0", tags, names, figures};
    return Render(std::span(&source, 1), 7, "1.2.3");
  }
};

// Every bucket holds exactly the samples at or under its bound, whatever their spread
// (1 us to 200 s, each bound itself and a nanosecond above it included), and the counts
// only grow: a reporting tick starts the peer table's next interval, not the histogram's.
TEST(ExpositionTest, BucketsCountExactlyTheSamplesUnderTheirBoundAcrossTicks) {
  Peers peers;
  std::vector<uint64_t> taken;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> logNanos(std::log(1000.0), std::log(200e9));
  auto add = [&](TCPAccounting& flow, uint64_t v) {
    peers.table.Add(flow, v);
    taken.push_back(v);
  };
  auto check = [&](const std::string& text) {
    const std::vector<Sample> samples = ParseSamples(text);
    const std::vector<Sample> buckets = Named(samples, "fathom_tcp_rtt_seconds_bucket");
    ASSERT_EQ(buckets.size(), handover::kRTTSlots);
    for (std::size_t k = 0; k < buckets.size(); ++k) {
      const std::string le = buckets[k].labels.at("le");
      uint64_t exact = taken.size();
      if (k < handover::kRTTBounds) {
        const uint64_t bound = handover::RTTBoundNanos(k);
        EXPECT_EQ(le, SecondsText(bound));
        exact = std::count_if(taken.begin(), taken.end(), [&](uint64_t v) { return v <= bound; });
      } else {
        EXPECT_EQ(le, "+Inf");
      }
      EXPECT_EQ(std::stoull(buckets[k].value), exact) << "le=" << le;
    }
    const std::vector<Sample> count = Named(samples, "fathom_tcp_rtt_seconds_count");
    ASSERT_EQ(count.size(), 1u);
    EXPECT_EQ(std::stoull(count[0].value), taken.size());
    long double sum = 0;
    for (uint64_t v : taken) sum += v;
    const std::vector<Sample> total = Named(samples, "fathom_tcp_rtt_seconds_sum");
    ASSERT_EQ(total.size(), 1u);
    EXPECT_NEAR(std::stod(total[0].value), static_cast<double>(sum / 1e9L), static_cast<double>(sum / 1e9L) * 1e-12);
  };

  TCPAccounting& a = peers.Flow(1, 1000);
  TCPAccounting& b = peers.Flow(1, 1001);
  for (std::size_t k = 0; k < handover::kRTTBounds; ++k) {
    add(a, handover::RTTBoundNanos(k));
    add(b, handover::RTTBoundNanos(k) + 1);
  }
  for (int i = 0; i < 5000; ++i) add(i % 2 ? a : b, static_cast<uint64_t>(std::exp(logNanos(rng))));
  check(peers.Scrape());

  // A tick: the interval's two flows are the peer's flows; then more samples from one.
  std::vector<handover::PeerFigures> first = peers.table.Take();
  ASSERT_EQ(first.size(), 1u);
  for (int i = 0; i < 3000; ++i) add(a, static_cast<uint64_t>(std::exp(logNanos(rng))));
  const std::string text = peers.Scrape();
  check(text);
  EXPECT_THAT(text, HasSubstr("fathom_tcp_flows{src=\"10.0.0.1\",dst=\"198.18.0.1\",iface=\"eth0\"} 2\n"));
  (void)peers.table.Take();
  EXPECT_THAT(peers.Scrape(), HasSubstr("fathom_tcp_flows{src=\"10.0.0.1\",dst=\"198.18.0.1\",iface=\"eth0\"} 1\n"));
}

// Peers whose labels are the same (two addresses named alike) are one series, their
// samples added; a name that is no host name gives way to the address, as in the
// StatsD tags. Every metric has its HELP and TYPE, and the rest of the scrape is there.
TEST(ExpositionTest, PeersWithTheSameLabelsAreOneSeriesAndEveryMetricIsDescribed) {
  Peers peers;
  for (int i = 0; i < 3; ++i) peers.table.Add(peers.Flow(1, 1), 2'000'000);
  for (int i = 0; i < 4; ++i) peers.table.Add(peers.Flow(2, 1), 50'000'000);
  peers.table.Add(peers.Flow(3, 1), 5'000'000);
  const handover::NameMap names = {{"198.18.0.1", "db.example"}, {"198.18.0.2", "db.example"},
                                  {"198.18.0.3", "bad|name"}, {"10.0.0.1", "app"}};
  const std::vector<Label> tags = {{"env", "a\"b"}, {"canary", "true"}};
  std::vector<std::string> comments;
  const std::string text = peers.Scrape(&names, tags);
  ExpectWellFormed(text);
  const std::vector<Sample> samples = ParseSamples(text, &comments);

  const std::vector<Sample> counts = Named(samples, "fathom_tcp_rtt_seconds_count");
  ASSERT_EQ(counts.size(), 2u);
  const std::map<std::string, std::string> db = {
      {"src", "app"}, {"dst", "db.example"}, {"iface", "eth0"}, {"env", "a\"b"}, {"canary", "true"}};
  EXPECT_EQ(counts[0].labels, db);
  EXPECT_EQ(counts[0].value, "7");
  EXPECT_EQ(counts[1].labels.at("dst"), "198.18.0.3");
  EXPECT_EQ(counts[1].value, "1");

  for (const char* metric : {"fathom_tcp_rtt_seconds histogram", "fathom_tcp_flows gauge",
                             "fathom_capture_packets_total counter", "fathom_capture_kernel_drops_total counter",
                             "fathom_anomalies_total counter", "fathom_tcp_segments_total counter",
                             "fathom_statsd_metrics_dropped_total counter", "fathom_build_info gauge"}) {
    const std::string name = std::string(metric).substr(0, std::string(metric).find(' '));
    EXPECT_THAT(comments, ::testing::Contains("# TYPE " + std::string(metric)));
    EXPECT_THAT(comments, ::testing::Contains(::testing::StartsWith("# HELP " + name + " ")));
  }
  const auto packets = Named(samples, "fathom_capture_packets_total");
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].labels, (std::map<std::string, std::string>{{"iface", "eth0"}}));
  EXPECT_EQ(packets[0].value, "1234");
  EXPECT_EQ(Named(samples, "fathom_capture_kernel_drops_total").at(0).value, "0");
  EXPECT_EQ(Named(samples, "fathom_statsd_metrics_dropped_total").at(0).value, "7");
  const auto build = Named(samples, "fathom_build_info");
  ASSERT_EQ(build.size(), 1u);
  EXPECT_EQ(build[0].labels.at("version"), "1.2.3");
  EXPECT_EQ(build[0].value, "1");
}

// Two sniffers on one interface (their tags differ: two histogram series) are one
// interface for the anomalies and the segments, their counts added; an interface whose
// task has published nothing yet has every kind and outcome at 0, so an alert can be
// written before anything happens. Neither family carries the sniffers' tags.
TEST(ExpositionTest, AnomaliesAndSegmentsArePerInterfaceWithEveryKind) {
  auto figures = [](uint64_t seen, uint64_t sampled, uint64_t noTimestamp, uint64_t truncated, uint64_t tableFull) {
    auto f = std::make_shared<ExportedFigures>();
    f->peers.resize(1);
    f->peers[0].key = handover::PeerKey{IPAddress::V4({10, 0, 0, 1}), IPAddress::V4({10, 0, 0, 2})};
    f->coverage.segments = seen;
    f->coverage.samples = sampled;
    f->coverage.noTimestamp = noTimestamp;
    f->anomalies.Count(handover::Anomaly::TruncatedTCPHeader, truncated);
    f->anomalies.Count(handover::Anomaly::TableFull, tableFull);
    return f;
  };
  const std::vector<Label> blue = {{"pool", "blue"}}, green = {{"pool", "green"}};
  const std::vector<SourceFigures> sources = {
      {"eth0", blue, nullptr, figures(100, 40, 5, 2, 0)},
      {"eth1", {}, nullptr, nullptr},
      {"eth0", green, nullptr, figures(20, 1, 0, 3, 7)},
  };
  const std::string text = Render(sources, 0, "1.2.3");
  ExpectWellFormed(text);
  const std::vector<Sample> samples = ParseSamples(text);
  EXPECT_EQ(Named(samples, "fathom_tcp_rtt_seconds_count").size(), 2u) << "the tags still split the histogram";

  std::vector<std::string> kinds(handover::kAnomalyNames.begin(), handover::kAnomalyNames.end());
  const std::map<std::string, std::string> eth0Anomalies = {{"truncated_tcp_header", "5"}, {"table_full", "7"}};
  std::map<std::string, std::vector<std::string>> kindsOf;
  for (const Sample& s : Named(samples, "fathom_anomalies_total")) {
    ASSERT_EQ(s.labels.size(), 2u) << "iface and kind only";
    const std::string& iface = s.labels.at("iface");
    const std::string& kind = s.labels.at("kind");
    kindsOf[iface].push_back(kind);
    const bool moved = iface == "eth0" && eth0Anomalies.contains(kind);
    EXPECT_EQ(s.value, moved ? eth0Anomalies.at(kind) : "0") << iface << " " << kind;
  }
  EXPECT_EQ(kindsOf, (std::map<std::string, std::vector<std::string>>{{"eth0", kinds}, {"eth1", kinds}}));

  const std::vector<std::string> outcomes = {"seen",      "timed",         "matched",        "sampled",
                                             "no_timestamp", "retransmitted", "duplicate_echo", "unmatched",
                                             "table_full", "not_whitelisted"};
  const std::map<std::string, std::string> eth0Segments = {{"seen", "120"}, {"sampled", "41"}, {"no_timestamp", "5"}};
  std::map<std::string, std::vector<std::string>> outcomesOf;
  for (const Sample& s : Named(samples, "fathom_tcp_segments_total")) {
    ASSERT_EQ(s.labels.size(), 2u) << "iface and outcome only";
    const std::string& iface = s.labels.at("iface");
    const std::string& outcome = s.labels.at("outcome");
    outcomesOf[iface].push_back(outcome);
    const bool moved = iface == "eth0" && eth0Segments.contains(outcome);
    EXPECT_EQ(s.value, moved ? eth0Segments.at(outcome) : "0") << iface << " " << outcome;
  }
  EXPECT_EQ(outcomesOf, (std::map<std::string, std::vector<std::string>>{{"eth0", outcomes}, {"eth1", outcomes}}));
}

TEST(ExpositionTest, BoundsAreLogSpacedFrom100MicrosecondsTo10SecondsOnSketchEdges) {
  for (std::size_t k = 0; k < handover::kRTTBounds; ++k) {
    SCOPED_TRACE(k);
    const double want = 1e5 * std::pow(10.0, 5.0 * static_cast<double>(k) / (handover::kRTTBounds - 1));
    const uint64_t le = handover::RTTBoundNanos(k);
    EXPECT_NEAR(static_cast<double>(le), want, want * 0.011);
    // On an edge: the next nanosecond is in the next sketch bucket.
    EXPECT_EQ(RTTSketch::BucketOf(le) + 1, RTTSketch::BucketOf(le + 1));
  }
  EXPECT_EQ(SecondsText(10'024'446'980), "10.02444698");
  EXPECT_EQ(SecondsText(99'499), "0.000099499");
  EXPECT_EQ(SecondsText(2'000'000'000), "2");
}

// The hand-over: a reader keeps what it got however often the writer publishes; a
// buffer no reader holds any more is filled again, with its room.
TEST(ExportSlotTest, ReadersKeepTheirCopyAndFreeBuffersAreReused) {
  handover::ExportSlot slot;
  EXPECT_EQ(slot.Latest(), nullptr);
  auto first = slot.Buffer();
  first->packets = 1;
  first->peers.resize(100);
  const ExportedFigures* firstAt = first.get();
  slot.Publish(std::move(first));
  std::shared_ptr<const ExportedFigures> held = slot.Latest();
  ASSERT_EQ(held.get(), firstAt);

  auto second = slot.Buffer();
  EXPECT_NE(second.get(), firstAt) << "a buffer a reader holds is not reused";
  second->packets = 2;
  slot.Publish(std::move(second));
  EXPECT_EQ(held->packets, 1u);
  EXPECT_EQ(slot.Latest()->packets, 2u);

  held.reset();
  auto third = slot.Buffer();
  EXPECT_EQ(third.get(), firstAt) << "the buffer is reused once its reader let go";
  EXPECT_GE(third->peers.capacity(), 100u);
}

}  // namespace
}  // namespace fathom::prometheus
