#include "config/config.hpp"

#include <string>
#include <vector>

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
constexpr const char* kEmptyIface = "Error parsing configuration - empty iface field.";
constexpr const char* kEmptyPcap =
    "Error parsing configuration - empty pcap field for file interface.";
constexpr const char* kNegativeDistributionSamples =
    "Error parsing configuration - distribution_samples must be 0 or more.";

struct ParseCase {
  const char* name;
  std::string yaml;
  // Exactly one of these is set for a failing case; both null means success.
  const char* wantMessage;   // a validation message, compared whole
  const char* wantPosition;  // a decoding fault: where yaml-cpp says it is
};

const std::string kEth0 = "instances:\n  - interface: eth0\n";

TEST(FathomConfigParse, OutcomeTable) {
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
      {"largest int64", "init_config:\n  statsd_port: 9223372036854775807\n" + kEth0, nullptr,
       nullptr},
      {"negative distribution_samples", "init_config:\n  distribution_samples: -1\n" + kEth0,
       kNegativeDistributionSamples, nullptr},
      {"no distribution samples", "init_config:\n  distribution_samples: 0\n" + kEth0, nullptr, nullptr},
      {"max_flows 0", "init_config:\n  max_flows: 0\n" + kEth0,
       "Error parsing configuration - max_flows must be 1 or more.", nullptr},
      {"max_flows 1", "init_config:\n  max_flows: 1\n" + kEth0, nullptr, nullptr},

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
    SCOPED_TRACE(c.name);
    FathomConfig config;
    const Error err = config.Parse(c.yaml);
    if (c.wantMessage == nullptr && c.wantPosition == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else if (c.wantMessage != nullptr) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.wantMessage);
    } else {
      ASSERT_TRUE(err);
      const std::string message(err.Message());
      EXPECT_THAT(message, Not(IsEmpty()));
      EXPECT_NE(message, kNoInstances);
      EXPECT_NE(message, kEmptyIface);
      EXPECT_NE(message, kEmptyPcap);
      EXPECT_THAT(message, HasSubstr("yaml-cpp"));
      EXPECT_THAT(message, HasSubstr(c.wantPosition));
    }
  }
}

// Absent, null and misspelt keys all leave the zero value; nothing is defaulted.
TEST(FathomConfigParse, MissingNullAndUnknownKeysLeaveZeroValues) {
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
  Config wantInstance;
  wantInstance.Interface = "eth0";

  for (const auto& [name, yaml] : docs) {
    SCOPED_TRACE(name);
    FathomConfig config;
    const Error err = config.Parse(yaml);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(config.InitConf.Snaplen, 0);
    EXPECT_TRUE(config.InitConf == InitConfig{});
    // Per-flow gauges stay on unless switched off: dashboards rely on them.
    EXPECT_TRUE(config.InitConf.PerFlowGauges);
    ASSERT_EQ(config.Configs.size(), 1u);
    EXPECT_TRUE(config.Configs[0] == wantInstance);
  }
}

TEST(FathomConfigParse, DecodesEveryFieldOfARealisticFile) {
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
  EXPECT_EQ(init.ExpTTL, -1);
  EXPECT_EQ(init.StatsdIP, "::1");
  EXPECT_EQ(init.StatsdPort, 8125);
  EXPECT_TRUE(init.LogToFile);
  EXPECT_EQ(init.LogLevel, "Info");
  EXPECT_FALSE(init.PerFlowGauges);
  EXPECT_EQ(init.DistributionSamples, 100);

  ASSERT_EQ(config.Configs.size(), 2u);
  const Config& live = config.Configs[0];
  EXPECT_EQ(live.Interface, "eth0");
  EXPECT_EQ(live.Pcap, "");
  EXPECT_TRUE(live.Sample);
  EXPECT_EQ(live.SampleDuration, 10);
  EXPECT_EQ(live.SampleInterval, 50);
  EXPECT_EQ(live.Ips, (std::vector<std::string>{"10.0.0.1", "2001:db8::1"}));
  EXPECT_EQ(live.Hosts, (std::vector<std::string>{"db1.example.com", "db2.example.com"}));
  EXPECT_EQ(live.Tags, (std::vector<std::string>{"env:prod", "8080"}));

  const Config& file = config.Configs[1];
  EXPECT_EQ(file.Interface, "file");
  EXPECT_EQ(file.Pcap, "/var/tmp/capture.pcap");
  EXPECT_FALSE(file.Sample);
  EXPECT_EQ(file.SampleDuration, 0);
  EXPECT_EQ(file.Ips, (std::vector<std::string>{"192.0.2.7"}));
  EXPECT_THAT(file.Hosts, IsEmpty());
  EXPECT_THAT(file.Tags, IsEmpty());
}

// A decoding fault must not leave a half-filled record behind, and a second Parse
// replaces the instance list rather than appending to it.
TEST(FathomConfigParse, DecodingFaultLeavesRecordAsItWas) {
  FathomConfig config;
  ASSERT_FALSE(config.Parse("init_config:\n  snaplen: 64\n" + kEth0));
  const FathomConfig before = config;

  EXPECT_TRUE(config.Parse("init_config:\n  snaplen: 128\n  idle_ttl: x\n" + kEth0));
  EXPECT_TRUE(config == before);

  ASSERT_FALSE(config.Parse("instances:\n  - interface: lo\n"));
  ASSERT_EQ(config.Configs.size(), 1u);
  EXPECT_EQ(config.Configs[0].Interface, "lo");
  EXPECT_EQ(config.InitConf.Snaplen, 0);
}

}  // namespace
}  // namespace fathom::config
