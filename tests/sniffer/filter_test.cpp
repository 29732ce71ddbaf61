#include "sniffer/filter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fathom::sniffer {
namespace {

TEST(FilterTest, BaseThenLoopbackThenWhitelistedHosts) {
  using V = std::vector<std::string>;
  EXPECT_EQ(BuildFilter("tcp", V{"192.0.2.1"}), "tcp and not host 127.0.0.1 and (host 192.0.2.1)");
  EXPECT_EQ(BuildFilter("tcp", V{"192.0.2.1", "192.0.2.2"}),
            "tcp and not host 127.0.0.1 and (host 192.0.2.1 or host 192.0.2.2)");
  EXPECT_EQ(BuildFilter("tcp port 443", V{}), "tcp port 443 and not host 127.0.0.1");
  EXPECT_EQ(BuildFilter("tcp", V{"2001:db8::1"}), "tcp and not host 127.0.0.1 and (host 2001:db8::1)");
}

TEST(FilterTest, OnlyAddressLiteralsAreWhitelistable) {
  for (const char* ok : {"192.0.2.1", "0.0.0.0", "2001:db8::1", "::1", "::ffff:192.0.2.1"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(IsIPLiteral(ok));
  }
  for (const char* bad : {"", "10.0.0.1 or port 22", "example.com", "10.0.0", "10.0.0.256", " 10.0.0.1",
                          "10.0.0.1/24", "host 10.0.0.1", "fe80::1%eth0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsIPLiteral(bad));
  }
}

}  // namespace
}  // namespace fathom::sniffer
