/*
 * Holds configuration loading to its contract, from the bytes of a file to the decoded record.
 * FathomConfig::Parse gets YAML text and must either fill InitConf and Configs or return an Error
 * that carries a validation text or a yaml-cpp position. Where a test starts from a filled record,
 * a refused document must leave that record as it was. ParseListenAddress and ReadConfigFile are
 * called directly, the latter on real paths. Expected texts are literals while file sizes come
 * from the limits' constants, so changing a limit means changing both. Tests share no records, and
 * the fixture deletes the temporary files it wrote.
 */
#include "config/config.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fathom::config {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The validation texts are part of what operators see, so they are spelt out here
// rather than borrowed from the code under test.
constexpr const char* kNoInstances = "No sniffing interfaces specified.";
// Also used the other way round in the table test: a decoding fault must not come out as one of
// these validation texts.
constexpr const char* kEmptyIface = "Error parsing configuration - empty iface field.";
constexpr const char* kEmptyPcap =
    "Error parsing configuration - empty pcap field for file interface.";
constexpr const char* kNegativeDistributionSamples =
    "Error parsing configuration - distribution_samples must be 0 or more, not -1.";

// One document and its expected outcome. The two expectations are plain pointers, so a text built
// at run time has to live in a variable that outlasts the table, as longTagFault does.
struct ParseCase {
  const char* name;
  std::string yaml;
  // Exactly one of these is set for a failing case; both null means success.
  const char* wantMessage;   // a validation or check message, compared whole
  // Line and column count from 1 and point at the value, not the key: in "  snaplen: \"96\"" two
  // spaces, eight characters of key and colon and one space come first, which puts the value at
  // column 12.
  const char* wantPosition;  // a decoding fault: where yaml-cpp says it is
};

const std::string kEth0 = "instances:\n  - interface: eth0\n";

// Runs each document through a fresh FathomConfig and compares success, the exact validation text,
// or the position of a decoding fault.
TEST(FathomConfigParse, OutcomeTable) {
  // The tag in question has 101 bytes, 100 times 'a' and then '|'. The message quotes the first 64
  // and puts the dots outside the quotes; the offending byte lies beyond the cut, so the part
  // after "holds" is what shows it.
  const std::string longTagFault = "Error parsing configuration - tag \"" + std::string(64, 'a') +
                                   "\"... holds '|'; tags may not hold '|', ',', '#' or control characters.";
  const std::vector<ParseCase> cases = {
      // Validation, in order of the checks.
      {"empty document", "", kNoInstances, nullptr},
      {"instances missing", "init_config:\n  snaplen: 96\n", kNoInstances, nullptr},
      {"instances null", "instances: ~\n", kNoInstances, nullptr},
      {"instances empty list", "instances: []\n", kNoInstances, nullptr},
      {"second instance has empty interface",
       "instances:\n  - interface: eth0\n    ips: [10.0.0.1]\n  - interface: \"\"\n",
       kEmptyIface, nullptr},
      {"instance without interface key", "instances:\n  - ips: [10.0.0.1]\n", kEmptyIface,
       nullptr},
      {"file without pcap", "instances:\n  - interface: file\n", kEmptyPcap, nullptr},
      {"file with null pcap", "instances:\n  - interface: file\n    pcap: ~\n", kEmptyPcap,
       nullptr},
      {"earliest fault wins: pcap first",
       "instances:\n  - interface: file\n  - interface: ''\n", kEmptyPcap, nullptr},
      {"earliest fault wins: iface first",
       "instances:\n  - interface: ''\n  - interface: file\n", kEmptyIface, nullptr},
      {"capital File is a device name", "instances:\n  - interface: File\n", nullptr, nullptr},
      {"file with pcap", "instances:\n  - interface: file\n    pcap: /tmp/a.pcap\n", nullptr,
       nullptr},
      {"largest int64 is no port", "init_config:\n  statsd_port: 9223372036854775807\n" + kEth0,
       "Error parsing configuration - statsd_port must be between 1 and 65535, not 9223372036854775807.",
       nullptr},
      {"negative distribution_samples", "init_config:\n  distribution_samples: -1\n" + kEth0,
       kNegativeDistributionSamples, nullptr},
      {"no distribution samples", "init_config:\n  distribution_samples: 0\n" + kEth0, nullptr, nullptr},
      {"max_flows 0", "init_config:\n  max_flows: 0\n" + kEth0,
       "Error parsing configuration - max_flows must be 1 or more, not 0.", nullptr},
      {"negative max_flows", "init_config:\n  max_flows: -1\n" + kEth0,
       "Error parsing configuration - max_flows must be 1 or more, not -1.", nullptr},
      {"max_flows 1", "init_config:\n  max_flows: 1\n" + kEth0, nullptr, nullptr},
      {"max_peers 0", "init_config:\n  max_peers: 0\n" + kEth0,
       "Error parsing configuration - max_peers must be 1 or more, not 0.", nullptr},
      {"negative max_peers", "init_config:\n  max_peers: -20000\n" + kEth0,
       "Error parsing configuration - max_peers must be 1 or more, not -20000.", nullptr},
      {"max_peers 1", "init_config:\n  max_peers: 1\n" + kEth0, nullptr, nullptr},
      {"max_peers in quotes", "init_config:\n  max_peers: \"100\"\n" + kEth0, nullptr, "line 2, column 14"},
      {"workers 0", kEth0 + "    workers: 0\n", "Error parsing configuration - workers must be between 1 and 64, not 0.",
       nullptr},
      {"workers 65", kEth0 + "    workers: 65\n", "Error parsing configuration - workers must be between 1 and 64, not 65.",
       nullptr},
      {"workers 64 on CPUs", kEth0 + "    workers: 64\n    cpus: [0, 3, 1023]\n", nullptr, nullptr},
      {"a CPU out of range", kEth0 + "    cpus: [1, 1024]\n",
       "Error parsing configuration - cpus must hold CPU numbers from 0 to 1023, not 1024.", nullptr},
      {"a negative CPU", kEth0 + "    cpus: [-1]\n",
       "Error parsing configuration - cpus must hold CPU numbers from 0 to 1023, not -1.", nullptr},
      {"a quoted CPU", kEth0 + "    cpus: [\"2\"]\n", nullptr, "line 3, column 12"},
      // prometheus_listen: an address literal and a port; empty is off.
      {"prometheus on IPv4", "init_config:\n  prometheus_listen: 127.0.0.1:9465\n" + kEth0, nullptr, nullptr},
      {"prometheus on IPv6", "init_config:\n  prometheus_listen: '[::1]:9465'\n" + kEth0, nullptr, nullptr},
      {"prometheus off", "init_config:\n  prometheus_listen: ''\n" + kEth0, nullptr, nullptr},
      {"prometheus without port", "init_config:\n  prometheus_listen: 127.0.0.1\n" + kEth0,
       "Error parsing configuration - prometheus_listen \"127.0.0.1\" is not an address and port; write "
       "A.B.C.D:PORT or [IPV6]:PORT, the port from 1 to 65535.",
       nullptr},

      // Ranges, named by key; the first fault in the file decides.
      {"port 0", "init_config:\n  statsd_port: 0\n" + kEth0,
       "Error parsing configuration - statsd_port must be between 1 and 65535, not 0.", nullptr},
      {"port 65536", "init_config:\n  statsd_port: 65536\n" + kEth0,
       "Error parsing configuration - statsd_port must be between 1 and 65535, not 65536.", nullptr},
      {"port 70000", "init_config:\n  statsd_port: 70000\n" + kEth0,
       "Error parsing configuration - statsd_port must be between 1 and 65535, not 70000.", nullptr},
      {"port that wrapped to 8125 in 32 bits", "init_config:\n  statsd_port: 4294975421\n" + kEth0,
       "Error parsing configuration - statsd_port must be between 1 and 65535, not 4294975421.", nullptr},
      {"negative port", "init_config:\n  statsd_port: -8125\n" + kEth0,
       "Error parsing configuration - statsd_port must be between 1 and 65535, not -8125.", nullptr},
      {"ports 1 and 65535", "init_config:\n  statsd_port: 1\n" + kEth0, nullptr, nullptr},
      {"port 65535", "init_config:\n  statsd_port: 65535\n" + kEth0, nullptr, nullptr},
      {"negative snaplen", "init_config:\n  snaplen: -1\n" + kEth0,
       "Error parsing configuration - snaplen must be 0 or more, not -1.", nullptr},
      {"negative idle_ttl", "init_config:\n  idle_ttl: -300\n" + kEth0,
       "Error parsing configuration - idle_ttl must be 0 or more, not -300.", nullptr},
      {"negative capture_buffer_mb", "init_config:\n  capture_buffer_mb: -32\n" + kEth0,
       "Error parsing configuration - capture_buffer_mb must be 0 or more, not -32.", nullptr},
      {"negative sample_duration", "instances:\n  - interface: eth0\n    sample_duration: -1\n",
       "Error parsing configuration - sample_duration must be 0 or more, not -1.", nullptr},
      {"negative sample_interval", "instances:\n  - interface: eth0\n    sample_interval: -9223372036854775808\n",
       "Error parsing configuration - sample_interval must be 0 or more, not -9223372036854775808.", nullptr},
      {"negative expired_ttl still switches FIN expiry off", "init_config:\n  expired_ttl: -1\n" + kEth0, nullptr,
       nullptr},
      {"earliest range fault wins", "init_config:\n  idle_ttl: -1\n  statsd_port: 0\n" + kEth0,
       "Error parsing configuration - idle_ttl must be 0 or more, not -1.", nullptr},
      {"range fault before a later type fault", "init_config:\n  statsd_port: 0\n  snaplen: x\n" + kEth0,
       "Error parsing configuration - statsd_port must be between 1 and 65535, not 0.", nullptr},

      // log_level: a level word in any letter case, or nothing (warn).
      {"unknown log level", "init_config:\n  log_level: verbose\n" + kEth0,
       "Error parsing configuration - log_level \"verbose\" is not a level; accepted: trace, debug, info, "
       "warning (warn), error (err), critical (crit), in any letter case.",
       nullptr},
      {"log level with a control byte is shown escaped", "init_config:\n  log_level: \"info\\n\"\n" + kEth0,
       "Error parsing configuration - log_level \"info\\n\" is not a level; accepted: trace, debug, info, "
       "warning (warn), error (err), critical (crit), in any letter case.",
       nullptr},
      {"log level in capitals", "init_config:\n  log_level: CRIT\n" + kEth0, nullptr, nullptr},
      {"log level quoted empty", "init_config:\n  log_level: ''\n" + kEth0, nullptr, nullptr},

      // Tags and the interface (the iface: tag) with bytes the line format reserves.
      {"tag with a pipe", "instances:\n  - interface: eth0\n    tags: [env:prod, \"evil|c\"]\n",
       "Error parsing configuration - tag \"evil|c\" holds '|'; tags may not hold '|', ',', '#' or control "
       "characters.",
       nullptr},
      {"tag with a comma", "instances:\n  - interface: eth0\n    tags: [\"a,b\"]\n",
       "Error parsing configuration - tag \"a,b\" holds ','; tags may not hold '|', ',', '#' or control "
       "characters.",
       nullptr},
      {"tag with a hash", "instances:\n  - interface: eth0\n    tags: [\"a#b\"]\n",
       "Error parsing configuration - tag \"a#b\" holds '#'; tags may not hold '|', ',', '#' or control "
       "characters.",
       nullptr},
      {"tag with a line feed", "instances:\n  - interface: eth0\n    tags: [\"env:a\\nx:1|c\"]\n",
       "Error parsing configuration - tag \"env:a\\nx:1|c\" holds '\\n'; tags may not hold '|', ',', '#' or "
       "control characters.",
       nullptr},
      {"tag with DEL", "instances:\n  - interface: eth0\n    tags: [\"a\\x7f\"]\n",
       "Error parsing configuration - tag \"a\\x7f\" holds '\\x7f'; tags may not hold '|', ',', '#' or "
       "control characters.",
       nullptr},
      {"tag with NUL", "instances:\n  - interface: eth0\n    tags: [\"a\\0b\"]\n",
       "Error parsing configuration - tag \"a\\x00b\" holds '\\x00'; tags may not hold '|', ',', '#' or "
       "control characters.",
       nullptr},
      {"long tag is shown cut", "instances:\n  - interface: eth0\n    tags: [\"" + std::string(100, 'a') + "|\"]\n",
       longTagFault.c_str(), nullptr},
      {"interface with a comma", "instances:\n  - interface: \"eth0,x\"\n",
       "Error parsing configuration - interface \"eth0,x\" holds ','; tags may not hold '|', ',', '#' or "
       "control characters.",
       nullptr},
      {"tags with colons, slashes, spaces and UTF-8",
       "instances:\n  - interface: eth0\n    tags: [\"k:v:w\", a/b, \"two words\", \"z\\u00e9\"]\n", nullptr,
       nullptr},

      // Decoding faults: yaml-cpp's text, pointing at the offending node.
      {"quoted integer", "init_config:\n  snaplen: \"96\"\n" + kEth0, nullptr,
       "line 2, column 12"},
      {"fractional integer", "init_config:\n  idle_ttl: 1.5\n" + kEth0, nullptr,
       "line 2, column 13"},
      {"word as integer", "init_config:\n  idle_ttl: abc\n" + kEth0, nullptr,
       "line 2, column 13"},
      {"integer overflow", "init_config:\n  statsd_port: 9223372036854775808\n" + kEth0,
       nullptr, "line 2, column 16"},
      {"quoted boolean", "init_config:\n  log_to_file: \"true\"\n" + kEth0, nullptr,
       "line 2, column 16"},
      {"word as boolean", "instances:\n  - interface: eth0\n    sample: maybe\n", nullptr,
       "line 3, column 13"},
      {"text where a list is expected", "instances:\n  - interface: eth0\n    ips: 10.0.0.1\n",
       nullptr, "line 3, column 10"},
      {"mapping where a list is expected",
       "instances:\n  - interface: eth0\n    tags: {env: prod}\n", nullptr,
       "line 3, column 11"},
      {"list element not a scalar",
       "instances:\n  - interface: eth0\n    hosts:\n      - [a, b]\n", nullptr,
       "line 4, column 9"},
      {"list where text is expected", "instances:\n  - interface: [eth0]\n", nullptr,
       "line 2, column 16"},
      {"init_config not a mapping", "init_config: fast\n" + kEth0, nullptr, "line 1, column 14"},
      {"instances not a sequence", "instances: eth0\n", nullptr, "line 1, column 12"},
      {"instance not a mapping", "instances:\n  - eth0\n", nullptr, "line 2, column 5"},
      {"top level not a mapping", "- interface: eth0\n", nullptr, "line 1, column 1"},
      {"malformed YAML", "instances:\n  - interface: [eth0\n", nullptr, "line 3, column 1"},
  };

  for (const ParseCase& c : cases) {
    // Names the case in each failure message, as the assertions below are shared by the whole
    // table.
    SCOPED_TRACE(c.name);
    FathomConfig config;
    const Error err = config.Parse(c.yaml);
    // With both expectations null the document must be accepted; the error's text is printed if it
    // is not.
    if (c.wantMessage == nullptr && c.wantPosition == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else if (c.wantMessage != nullptr) {
      ASSERT_TRUE(err);
      // Validation texts are compared in full, so a changed comma fails here.
      EXPECT_EQ(err.Message(), c.wantMessage);
    } else {
      ASSERT_TRUE(err);
      // Copied into a string so that the matchers below can search it.
      const std::string message(err.Message());
      EXPECT_THAT(message, Not(IsEmpty()));
      // A wrong type must be reported as such, not read as a missing value: "instances: eth0" is a
      // decoding fault and not an empty list.
      EXPECT_NE(message, kNoInstances);
      EXPECT_NE(message, kEmptyIface);
      EXPECT_NE(message, kEmptyPcap);
      // Just the library's name and the position are required; the wording in between belongs to
      // yaml-cpp and may change with it.
      EXPECT_THAT(message, HasSubstr("yaml-cpp"));
      EXPECT_THAT(message, HasSubstr(c.wantPosition));
    }
  }
}

// Absent, null and misspelt keys all leave the zero value; nothing is defaulted.
// Only an address literal and a port in range, in the one way each family writes them.
TEST(ParseListenAddressTest, TakesAnAddressLiteralAndAPort) {
  // One address text with the parts it must split into. For refused texts the port is a filler
  // that the loop does not read.
  struct Case {
    const char* text;
    const char* ip;  // null: refused
    uint16_t port;
  };
  // IPv6 needs brackets, since in "::1:9465" the port could be one more group of the address, and
  // IPv4 must not have them. The port is plain decimal: a leading zero, a sign, 0 and 65536 are
  // refused, as are spaces around the text, host names and a zone such as %eth0. No address at
  // all, as in ":9465", is refused too rather than taken as every interface.
  const Case cases[] = {
      {"127.0.0.1:9465", "127.0.0.1", 9465}, {"0.0.0.0:1", "0.0.0.0", 1},
      {"[::1]:9465", "::1", 9465},           {"[2001:DB8::7]:65535", "2001:db8::7", 65535},
      {"::1:9465", nullptr, 0},              {"[127.0.0.1]:9465", nullptr, 0},
      {"localhost:9465", nullptr, 0},        {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},       {"127.0.0.1:09465", nullptr, 0},
      {"127.0.0.1:+9465", nullptr, 0},       {"127.0.0.1:", nullptr, 0},
      {":9465", nullptr, 0},                 {"[fe80::1%eth0]:9465", nullptr, 0},
      {" 127.0.0.1:9465", nullptr, 0},       {"127.0.0.1:9465 ", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ListenAddress> got = ParseListenAddress(c.text);
    // A refused text must give an empty optional; continue then skips the checks that dereference
    // it.
    if (c.ip == nullptr) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    // Compared in the form that Text() gives, not as typed: "2001:DB8::7" is expected back as
    // "2001:db8::7".
    EXPECT_EQ(got->ip.Text(), c.ip);
    EXPECT_EQ(got->port, c.port);
  }
}

// Parses documents that set nothing but the interface, in different ways, and expects the same
// record from each.
TEST(FathomConfigParse, MissingNullAndUnknownKeysLeaveZeroValues) {
  // The third document writes null as "~", as "null" and as nothing after the colon. Its misspelt
  // keys carry real values, so a lookup that ignored letter case would show up as Snaplen 96 or
  // SampleInterval 5, which the comparisons below would catch.
  const std::vector<std::pair<const char*, std::string>> docs = {
      {"no init_config", kEth0},
      {"null init_config", "init_config:\n" + kEth0},
      {"every key null or misspelt",
       "init_config:\n"
       "  snaplen: ~\n"
       "  idle_ttl: null\n"
       "  expired_ttl:\n"
       "  statsd_ip: ~\n"
       "  statsd_port: ~\n"
       "  log_to_file: ~\n"
       "  log_level:\n"
       "  per_flow_gauges: ~\n"
       "  distribution_samples: ~\n"
       "  max_peers: ~\n"
       "  max_peer: 5\n"
       "  snap_len: 96\n"
       "  Snaplen: 96\n"
       "instances:\n"
       "  - interface: eth0\n"
       "    pcap: ~\n"
       "    sample: ~\n"
       "    sample_duration: ~\n"
       "    Sample_Interval: 5\n"
       "    ips: ~\n"
       "    hosts: []\n"
       "    tags:\n"},
  };
  // Default-built apart from the interface, so comparing the whole record also covers fields that
  // no line here names.
  Config wantInstance;
  wantInstance.Interface = "eth0";

  for (const auto& [name, yaml] : docs) {
    SCOPED_TRACE(name);
    FathomConfig config;
    const Error err = config.Parse(yaml);
    ASSERT_FALSE(err) << err.Message();
    // Written as a literal because the comparison with InitConfig{} below would still hold if the
    // default itself were changed.
    EXPECT_EQ(config.InitConf.Snaplen, 0);
    EXPECT_TRUE(config.InitConf == InitConfig{});
    // Per-flow gauges stay on unless switched off: dashboards rely on them.
    EXPECT_TRUE(config.InitConf.PerFlowGauges);
    // Must be an ASSERT: the next line indexes Configs[0], which is undefined on an empty vector.
    ASSERT_EQ(config.Configs.size(), 1u);
    EXPECT_TRUE(config.Configs[0] == wantInstance);
  }
}

// Sets fields to values other than their defaults, so a key that is not wired to its field shows
// up. The second instance leaves most keys out, to prove that nothing carries over from the first.
TEST(FathomConfigParse, DecodesEveryFieldOfARealisticFile) {
  // Mixes the spellings found in real files: yes, off and true as booleans, lists in block and in
  // bracket form, a quoted IPv6 address. The keys log_format, extra, mtu and version have no
  // field; they must be skipped without a fault, even where the value is a nested mapping.
  const std::string yaml = R"(# fathom on the database hosts
init_config:
  snaplen: 96
  idle_ttl: 300
  expired_ttl: -1
  statsd_ip: "::1"
  statsd_port: 8125
  log_to_file: yes
  log_level: Info
  per_flow_gauges: false
  distribution_samples: 100
  max_flows: 250000
  max_peers: 5000
  log_format: json        # not ours: ignored
  extra: {a: [1, 2]}
instances:
  - interface: eth0
    sample: true
    sample_duration: 10
    sample_interval: 50
    ips:
      - 10.0.0.1
      - 2001:db8::1
    hosts: [db1.example.com, db2.example.com]
    tags:
      - env:prod
      - 8080
    mtu: 9000
    workers: 4
    cpus: [2, 3, 4, 5]
  - interface: file
    pcap: /var/tmp/capture.pcap
    sample: off
    ips: [192.0.2.7]
version: 2
)";
  FathomConfig config;
  const Error err = config.Parse(yaml);
  ASSERT_FALSE(err) << err.Message();

  const InitConfig& init = config.InitConf;
  EXPECT_EQ(init.Snaplen, 96);
  EXPECT_EQ(init.IdleTTL, 300);
  // The negative value has to arrive unchanged; it is not clamped to 0 or replaced by a default.
  EXPECT_EQ(init.ExpTTL, -1);
  EXPECT_EQ(init.MaxFlows, 250000);
  EXPECT_EQ(init.MaxPeers, 5000);
  EXPECT_EQ(init.StatsdIP, "::1");
  EXPECT_EQ(init.StatsdPort, 8125);
  EXPECT_TRUE(init.LogToFile);
  // Kept as written: the check accepts any letter case but does not rewrite the value to lower
  // case.
  EXPECT_EQ(init.LogLevel, "Info");
  EXPECT_FALSE(init.PerFlowGauges);
  EXPECT_EQ(init.DistributionSamples, 100);

  ASSERT_EQ(config.Configs.size(), 2u);
  // Instances keep the order of the file, so index 0 is eth0 and index 1 the capture file.
  const Config& live = config.Configs[0];
  EXPECT_EQ(live.Interface, "eth0");
  EXPECT_EQ(live.Pcap, "");
  EXPECT_TRUE(live.Sample);
  EXPECT_EQ(live.SampleDuration, 10);
  EXPECT_EQ(live.SampleInterval, 50);
  EXPECT_EQ(live.Ips, (std::vector<std::string>{"10.0.0.1", "2001:db8::1"}));
  EXPECT_EQ(live.Hosts, (std::vector<std::string>{"db1.example.com", "db2.example.com"}));
  // The file holds 8080 without quotes. A text field takes such a scalar as it stands, although
  // the reverse, a quoted number for an integer field, is refused.
  EXPECT_EQ(live.Tags, (std::vector<std::string>{"env:prod", "8080"}));
  EXPECT_EQ(live.Workers, 4);
  EXPECT_EQ(live.Cpus, (std::vector<int64_t>{2, 3, 4, 5}));

  const Config& file = config.Configs[1];
  EXPECT_EQ(file.Interface, "file");
  EXPECT_EQ(file.Pcap, "/var/tmp/capture.pcap");
  EXPECT_FALSE(file.Sample);
  // The first instance set 10, so a 0 here shows that each entry starts from a fresh Config.
  EXPECT_EQ(file.SampleDuration, 0);
  EXPECT_EQ(file.Ips, (std::vector<std::string>{"192.0.2.7"}));
  EXPECT_THAT(file.Hosts, IsEmpty());
  EXPECT_THAT(file.Tags, IsEmpty());
  EXPECT_EQ(file.Workers, 1);  // absent: one, as before
  EXPECT_THAT(file.Cpus, IsEmpty());
}

// A decoding fault must not leave a half-filled record behind, and a second Parse
// replaces the instance list rather than appending to it.
TEST(FathomConfigParse, DecodingFaultLeavesRecordAsItWas) {
  // Reused on purpose for the three calls; a new record each time could not show what a later call
  // leaves behind.
  FathomConfig config;
  // An Error that tests false means success, hence ASSERT_FALSE around a call that must work.
  ASSERT_FALSE(config.Parse("init_config:\n  snaplen: 64\n" + kEth0));
  const FathomConfig before = config;

  // The fault comes after a good key: snaplen 128 can be decoded before idle_ttl x fails. Decoding
  // straight into the record would leave 128 where 64 has to stay.
  EXPECT_TRUE(config.Parse("init_config:\n  snaplen: 128\n  idle_ttl: x\n" + kEth0));
  EXPECT_TRUE(config == before);

  ASSERT_FALSE(config.Parse("instances:\n  - interface: lo\n"));
  // One entry, not two: eth0 from the first call is gone.
  ASSERT_EQ(config.Configs.size(), 1u);
  EXPECT_EQ(config.Configs[0].Interface, "lo");
  // The last document has no init_config, so the earlier 64 must fall back to 0; a successful
  // Parse replaces these settings along with the instances.
  EXPECT_EQ(config.InitConf.Snaplen, 0);
}

// The message is checked in two halves around the line number, which differs from case to case.
constexpr std::string_view kAliasFaultStart = "Error parsing configuration - YAML aliases at line ";
constexpr std::string_view kAliasFaultEnd =
    "reach more than 1048576 bytes or 65536 nodes; write the values out instead.";

// Aliases that would expand a small file into far more than it holds are refused before
// anything is built from them, and quickly; aliases used the ordinary way still work.
TEST(FathomConfigParse, AliasesBeyondTheBudgetAreRefusedFast) {
  // A 1 MB anchored scalar named 2,000 times in tags: 2 GB once decoded.
  std::string bomb = "anchor: &big " + std::string(1000000, 'x') + "\ninstances:\n  - interface: eth0\n    tags: [";
  for (int i = 0; i < 2000; ++i) bomb += i == 0 ? "*big" : ", *big";
  bomb += "]\n";
  // Aliases of aliases: ten lists of ten, nine levels deep, stand for 10^10 scalars; the
  // count passes 65,536 nodes within l4 (each of its aliases stands for 11,111), line 5.
  std::string laughs = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Each level names the one before it ten times. Counting a list as a node as well, l0 is 11
  // nodes, l1 is 1 + 10 * 11 = 111, l2 is 1,111 and l3 is 11,111. The ten aliases in l4 would
  // therefore stand for 111,110 nodes, past the limit of 65,536.
  for (int level = 1; level < 10; ++level) {
    laughs += fmt::format("l{0}: &l{0} [", level);
    for (int i = 0; i < 10; ++i) laughs += fmt::format("{}*l{}", i == 0 ? "" : ", ", level - 1);
    laughs += "]\n";
  }
  laughs += "instances:\n  - interface: eth0\n    tags: *l9\n";
  // Over the node budget through a list of small scalars named twice under a key that is
  // not even read: what aliases stand for is counted wherever they are.
  std::string nodes = "list: &l [";
  // The list is 40,001 nodes, itself included, so one alias would fit and two, at 80,002, do not.
  // Its scalars hold a single byte each, 80,000 for both aliases, which keeps the byte limit out
  // of play and leaves the node limit as the one that must act.
  for (int i = 0; i < 40000; ++i) nodes += i == 0 ? "a" : ",a";
  nodes += "]\nother: [*l, *l]\n" + kEth0;

  // The documents go in by pointer, which avoids copying megabytes of text into the list and gives
  // the three tuples one common type, as a braced list in a range-for needs.
  for (const auto& [name, yaml, line] : {std::tuple{"1 MB scalar x 2000", &bomb, 4},
                                          std::tuple{"billion laughs", &laughs, 5},
                                          std::tuple{"nodes over an ignored key", &nodes, 2}}) {
    SCOPED_TRACE(name);
    FathomConfig config;
    // Gives the record some content, so that "left as it was" can be told from "emptied".
    config.Configs.emplace_back().Interface = "before";
    const FathomConfig before = config;
    // A steady clock, so that a change of the system time cannot distort the measurement.
    const auto began = std::chrono::steady_clock::now();
    const Error err = config.Parse(*yaml);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(err);
    const std::string message(err.Message());
    EXPECT_TRUE(message.starts_with(kAliasFaultStart)) << message;
    EXPECT_TRUE(message.ends_with(kAliasFaultEnd)) << message;
    EXPECT_THAT(message, HasSubstr(fmt::format("line {},", line)));
    EXPECT_TRUE(config == before);
    // The time limit tells a refusal made while counting from one that first builds the expanded
    // document.
    EXPECT_LT(took, std::chrono::seconds(1));
  }
}

// Shows that the limits do not get in the way of ordinary sharing, neither of short lists nor of
// one very long scalar.
TEST(FathomConfigParse, AliasesWithinTheBudgetDecodeInFull) {
  // One anchor sits under a key that has no field, the other inside the first instance's own ips.
  // Both must resolve in the second instance as well.
  const std::string yaml =
      "common: &common [env:prod, team:net]\n"
      "instances:\n"
      "  - interface: eth0\n    tags: *common\n    ips: &peers [10.0.0.1, 10.0.0.2]\n"
      "  - interface: eth1\n    tags: *common\n    ips: *peers\n";
  FathomConfig config;
  const Error err = config.Parse(yaml);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(config.Configs.size(), 2u);
  for (const Config& c : config.Configs) {
    EXPECT_EQ(c.Tags, (std::vector<std::string>{"env:prod", "team:net"}));
    EXPECT_EQ(c.Ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  }
  // A scalar of almost the whole text budget, named once, is still within it.
  const std::string big = "big: &b " + std::string(kMaxAliasBytes - 10, 'x') +
                          "\ninstances:\n  - interface: eth0\n    pcap: *b\n";
  // The scalar occurs twice in effect, at its anchor and through the alias. Counting both would
  // come to almost twice kMaxAliasBytes and be refused, so success here means that just the alias
  // is charged.
  ASSERT_FALSE(config.Parse(big));
  // The full length must arrive; a long value may not be cut to fit.
  EXPECT_EQ(config.Configs[0].Pcap.size(), kMaxAliasBytes - 10);
}

// Creates files of a chosen size in the test temporary directory and removes them when the test is
// over.
class ReadConfigFileTest : public ::testing::Test {
 protected:
  // Writes size bytes of '#' and returns the path; 0 gives an empty file. The content is never
  // parsed, so the character is arbitrary. The temporary stream is closed by the end of its
  // statement, before the path is handed to a reader, and the path is noted for the destructor.
  std::string Write(const std::string& name, std::size_t size) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << std::string(size, '#');
    paths_.push_back(path);
    return path;
  }
  // Clean-up sits in the destructor so that it also happens when an ASSERT leaves the test early.
  ~ReadConfigFileTest() override {
    for (const std::string& p : paths_) std::remove(p.c_str());
  }
  std::vector<std::string> paths_;
};

// Covers both sides of the limit, then paths that cannot be read as a regular file.
TEST_F(ReadConfigFileTest, ReadsUpToTheLimitAndRefusesBeyond) {
  std::string out = "untouched";
  // Exactly kMaxConfigBytes must still be accepted; one byte more is the first refused case below.
  const std::string atLimit = Write("fathom_cfg_at_limit.yaml", kMaxConfigBytes);
  ASSERT_FALSE(ReadConfigFile(atLimit, out));
  EXPECT_EQ(out, std::string(kMaxConfigBytes, '#'));

  // An empty file is no read error; refusing an empty document is left to Parse. The expected ""
  // also proves that out is replaced and not appended to, since it still held the previous file's
  // content.
  const std::string empty = Write("fathom_cfg_empty.yaml", 0);
  ASSERT_FALSE(ReadConfigFile(empty, out));
  EXPECT_EQ(out, "");

  struct Case {
    std::string path;
    const char* message;
  };
  // /dev/zero never ends and reports no useful size, so the limit has to be enforced while reading
  // and not from the file's stated length. On Linux a directory can be opened for reading and
  // fails at the read, so "/" checks that read errors are reported as well as open errors. The
  // byte count is a literal and must agree with kMaxConfigBytes.
  const Case refused[] = {
      {Write("fathom_cfg_over_limit.yaml", kMaxConfigBytes + 1), "larger than 1048576 bytes (1 MiB)"},
      {"/dev/zero", "larger than 1048576 bytes (1 MiB)"},
      {"/nonexistent/fathom.yaml", "No such file or directory"},
      {"/", "Is a directory"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    // Set again for each case, so that one case that overwrites it cannot make the next ones fail.
    out = "untouched";
    const auto began = std::chrono::steady_clock::now();
    const Error err = ReadConfigFile(c.path, out);
    // Reading from /dev/zero without a limit would not return; a slow path towards the refusal
    // fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    // The caller's string may change on success alone, so data read before the limit was hit must
    // not leak into it.
    EXPECT_EQ(out, "untouched");
  }
}

}  // namespace
}  // namespace fathom::config
