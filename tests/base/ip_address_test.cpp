#include "base/ip_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <random>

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
      // The RFC 5952 rules: lower case, no leading zeros, the longest run of two or
      // more zero groups shortened (the first of equal runs), a single zero group kept.
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1", true},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", true},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", true},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", true},
      {"FE80::ABCD:EF01", "fe80::abcd:ef01", true},
      {"::", "::", true},
      {"1::", "1::", true},
      {"0:0:0:0:0:0:0:2", "::2", true},
      {"::0.0.0.2", "::2", true},
      {"::ffff:0:0", "::ffff:0.0.0.0", true},
      {"0:0:0:0:0:1:ffff:0", "::1:ffff:0", true},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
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
  EXPECT_NE(*IPAddress::Parse("10.0.0.1"), *IPAddress::Parse("::ffff:10.0.0.1"));
  EXPECT_EQ(IPText(IPv4Address{198, 51, 100, 7}).view(), "198.51.100.7");
}

// Outside the IPv4-compatible range ::/96 (which the C library prints in dotted form,
// and RFC 5952 does not ask for), the text is the C library's, and it reads back.
TEST(IPAddressTest, IPv6TextMatchesTheCLibraryAndReadsBack) {
  std::mt19937_64 rng(5952);
  for (int i = 0; i < 200000; ++i) {
    std::array<uint8_t, 16> b{};
    // Mostly sparse addresses, so that runs of zero groups of every length and place
    // come up often.
    for (std::size_t g = 0; g < 8; ++g) {
      if (rng() % 3 != 0) continue;
      const uint64_t r = rng();
      b[2 * g] = rng() % 2 ? static_cast<uint8_t>(r) : 0;
      b[2 * g + 1] = static_cast<uint8_t>(r >> 8);
    }
    if (i % 50 == 0) b = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, b[12], b[13], b[14], b[15]};
    const IPAddress ip = IPAddress::V6(b);
    const std::string text = ip.Text();
    ASSERT_EQ(IPAddress::Parse(text), ip) << text;
    if (std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; })) continue;
    char want[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, b.data(), want, sizeof want), nullptr);
    ASSERT_EQ(text, want);
  }
}

}  // namespace
}  // namespace fathom
