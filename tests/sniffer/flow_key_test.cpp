#include "sniffer/flow_key.hpp"

#include <gtest/gtest.h>

namespace fathom::sniffer {
namespace {

TEST(FlowKeyTest, TextIsLocalEndpointDashRemoteEndpoint) {
  FlowKey k{{192, 0, 2, 10}, 80, {198, 51, 100, 7}, 999};
  EXPECT_EQ(k.Text().view(), "192.0.2.10:80-198.51.100.7:999");
  EXPECT_EQ(fmt::format("[{}]", k), "[192.0.2.10:80-198.51.100.7:999]");

  FlowKey widest{{255, 255, 255, 255}, 65535, {255, 255, 255, 255}, 65535};
  EXPECT_EQ(widest.Text().view(), "255.255.255.255:65535-255.255.255.255:65535");
  FlowKey zero{};
  EXPECT_EQ(zero.Text().view(), "0.0.0.0:0-0.0.0.0:0");
}

TEST(FlowKeyTest, ParseReadsOnlyTheExactTextForm) {
  for (FlowKey k : {FlowKey{{192, 0, 2, 10}, 80, {198, 51, 100, 7}, 999},
                    FlowKey{{255, 255, 255, 255}, 65535, {0, 0, 0, 0}, 0}}) {
    auto parsed = FlowKey::Parse(k.Text().view());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, k);
  }
  for (const char* bad : {"", "1.2.3.4:5", "1.2.3.4:5-6.7.8.9", "1.2.3.4:5-6.7.8.9:10 ",
                          "1.2.3.256:5-6.7.8.9:10", "1.2.3.4:65536-6.7.8.9:10", "1.2.3:5-6.7.8.9:10",
                          "1.2.3.04:5-6.7.8.9:10", "1.2.3.4:-5-6.7.8.9:10", "[::1]:5-6.7.8.9:10"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(FlowKey::Parse(bad));
  }
}

}  // namespace
}  // namespace fathom::sniffer
