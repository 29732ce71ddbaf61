#include "handover/flow_key.hpp"

#include <gtest/gtest.h>

namespace fathom::handover {
namespace {

TEST(FlowKeyTest, TextIsLocalEndpointDashRemoteEndpoint) {
  FlowKey k{{192, 0, 2, 10}, 80, {198, 51, 100, 7}, 999};
  EXPECT_EQ(k.Text().view(), "192.0.2.10:80-198.51.100.7:999");
  EXPECT_EQ(fmt::format("[{}]", k), "[192.0.2.10:80-198.51.100.7:999]");

  FlowKey widest{{255, 255, 255, 255}, 65535, {255, 255, 255, 255}, 65535};
  EXPECT_EQ(widest.Text().view(), "255.255.255.255:65535-255.255.255.255:65535");
  FlowKey zero{};
  EXPECT_EQ(zero.Text().view(), "0.0.0.0:0-0.0.0.0:0");

  // IPv6 addresses in their RFC 5952 text, in brackets.
  const IPv6Bytes a{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const IPv6Bytes b{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const FlowKey v6 = FlowKey::V6(a.data(), 443, b.data(), 50000);
  EXPECT_TRUE(v6.IsV6());
  EXPECT_EQ(v6.Text().view(), "[2001:db8::1]:443-[2001:db8::2]:50000");
  EXPECT_EQ(v6.Local().Text(), "2001:db8::1");
  EXPECT_EQ(v6.Remote().Text(), "2001:db8::2");
  IPv6Bytes full;
  full.fill(0xff);
  const FlowKey widest6 = FlowKey::V6(full.data(), 65535, full.data(), 65535);
  EXPECT_EQ(widest6.Text().view().size(), 2 * (39 + 2 + 1 + 5) + 1);
  const IPv6Bytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 255, 255, 255, 255};
  EXPECT_EQ(FlowKey::V6(mapped.data(), 65535, mapped.data(), 65535).Text().view(),
            "[::ffff:255.255.255.255]:65535-[::ffff:255.255.255.255]:65535");
}

TEST(FlowKeyTest, ParseReadsOnlyTheExactTextForm) {
  for (FlowKey k : {FlowKey{{192, 0, 2, 10}, 80, {198, 51, 100, 7}, 999},
                    FlowKey{{255, 255, 255, 255}, 65535, {0, 0, 0, 0}, 0},
                    FlowKey::Of(*IPAddress::Parse("2001:db8::1"), 443, *IPAddress::Parse("::ffff:10.0.0.1"), 0),
                    FlowKey::Of(*IPAddress::Parse("::"), 1, *IPAddress::Parse("fe80::1"), 2)}) {
    auto parsed = FlowKey::Parse(k.Text().view());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, k);
  }
  // The families never compare equal, whatever their bytes.
  EXPECT_NE(*FlowKey::Parse("10.0.0.1:1-10.0.0.2:2"), *FlowKey::Parse("[a00:1::]:1-[a00:2::]:2"));
  for (const char* bad : {"", "1.2.3.4:5", "1.2.3.4:5-6.7.8.9", "1.2.3.4:5-6.7.8.9:10 ",
                          "1.2.3.256:5-6.7.8.9:10", "1.2.3.4:65536-6.7.8.9:10", "1.2.3:5-6.7.8.9:10",
                          "1.2.3.04:5-6.7.8.9:10", "1.2.3.4:-5-6.7.8.9:10", "[::1]:5-6.7.8.9:10",
                          "::1:5-::2:6", "[1.2.3.4]:5-[6.7.8.9]:10", "[::1:5-[::2]:6", "[::1]5-[::2]:6",
                          "[::1]:5-[::2]:6x", "[fe80::1%eth0]:5-[::2]:6", "[::1]:5-[::g]:6"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(FlowKey::Parse(bad));
  }
}

}  // namespace
}  // namespace fathom::handover
