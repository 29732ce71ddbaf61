#include "base/ip_address.hpp"

#include <gtest/gtest.h>

namespace fathom {
namespace {

TEST(IPAddressTest, ParsesLiteralsOnlyAndPrintsTheirCanonicalText) {
  struct Case {
    const char* text;
    const char* canonical;  // null: not an address literal
    bool v6;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", false},
      {"0.0.0.0", "0.0.0.0", false},
      {"255.255.255.255", "255.255.255.255", false},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", true},
      {"::1", "::1", true},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", true},
      {"", nullptr, false},
      {"10.0.0", nullptr, false},
      {"10.0.0.256", nullptr, false},
      {" 10.0.0.1", nullptr, false},
      {"10.0.0.1/24", nullptr, false},
      {"10.0.0.1 or port 22", nullptr, false},
      {"example.com", nullptr, false},
      {"fe80::1%eth0", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = IPAddress::Parse(c.text);
    EXPECT_EQ(IsIPLiteral(c.text), c.canonical != nullptr);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(ip.has_value());
      continue;
    }
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->IsV6(), c.v6);
    EXPECT_EQ(ip->Text(), c.canonical);
    EXPECT_EQ(IPText(*ip).view(), c.canonical);
    EXPECT_EQ(ip->Bytes().size(), c.v6 ? 16u : 4u);
  }
  EXPECT_EQ(IPAddress::V4({10, 0, 0, 1}), *IPAddress::Parse("10.0.0.1"));
  EXPECT_EQ(IPText(IPv4Address{198, 51, 100, 7}).view(), "198.51.100.7");
}

}  // namespace
}  // namespace fathom
