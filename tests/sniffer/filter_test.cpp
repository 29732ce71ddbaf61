#include "sniffer/filter.hpp"

#include <pcap/pcap.h>

#include <array>
#include <cstdint>
#include <random>
#include <set>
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

// The filter a capture file gets is run by HostFilter, over the whitelist set that also
// decides direction, instead of libpcap's interpreter: it must pass exactly what the
// compiled program passes. Frames are random bytes with
// the fields the program reads drawn from the values that decide it.
TEST(HostFilterTest, PassesExactlyWhatLibpcapPasses) {
  std::vector<std::string> few{"192.0.2.1", "198.51.100.7", "192.0.2.1"};
  std::vector<std::string> many;
  for (int i = 1; i <= 40; ++i) many.push_back("203.0.113." + std::to_string(i));
  many.push_back("0.0.0.0");
  std::mt19937 rng(20261218);
  auto pick = [&](auto const& options) { return options[rng() % options.size()]; };
  using Addr = std::array<uint8_t, 4>;
  for (const auto& hosts : {few, many}) {
    SCOPED_TRACE(hosts.size());
    ASSERT_TRUE(HostFilter::Covers("tcp", DLT_EN10MB, hosts));
    const AddressSet whitelist = IPv4Set(hosts);
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    ASSERT_NE(dead, nullptr);
    bpf_program program{};
    ASSERT_EQ(pcap_compile(dead, &program, BuildFilter("tcp", hosts).c_str(), 1, PCAP_NETMASK_UNKNOWN), 0)
        << pcap_geterr(dead);
    const Addr listed{192, 0, 2, 1}, listedToo = hosts.size() > 3 ? Addr{203, 0, 113, 40} : Addr{198, 51, 100, 7};
    const std::vector<Addr> addrs{listed, listedToo, {127, 0, 0, 1}, {10, 0, 0, 1}, {127, 0, 0, 2}, {192, 0, 2, 2}, {0, 0, 0, 0}};
    const std::vector<uint16_t> types{0x0800, 0x0800, 0x0800, 0x86dd, 0x8100, 0x0806, 0x8035, 0x88a8};
    const std::vector<uint8_t> protos{6, 6, 6, 17, 44, 0};
    int passed = 0, failed = 0;
    for (int i = 0; i < 200000; ++i) {
      std::vector<uint8_t> frame(rng() % 80);
      for (auto& b : frame) b = static_cast<uint8_t>(rng());
      const uint16_t type = pick(types);
      const Addr src = pick(addrs), dst = pick(addrs);
      auto put = [&](std::size_t at, uint8_t v) {
        if (at < frame.size()) frame[at] = v;
      };
      put(12, type >> 8);
      put(13, type & 0xff);
      put(23, pick(protos));  // IPv4 protocol
      put(20, pick(protos));  // IPv6 next header
      for (std::size_t k = 0; k < 4; ++k) {
        put(26 + k, src[k]);  // IPv4 addresses; also the ARP sender's
        put(30 + k, dst[k]);
        put(38 + k, dst[k]);  // the ARP target's
      }
      pcap_pkthdr h{};
      h.caplen = static_cast<bpf_u_int32>(frame.size());
      h.len = h.caplen + (rng() % 2) * 100;
      const bool want = pcap_offline_filter(&program, &h, frame.data()) != 0;
      ASSERT_EQ(HostFilter::Accepts(frame, whitelist), want) << "frame " << i << " of " << frame.size() << " bytes";
      (want ? passed : failed)++;
    }
    // Both outcomes were exercised many times.
    EXPECT_GT(passed, 2000);
    EXPECT_GT(failed, 10000);
    pcap_freecode(&program);
    pcap_close(dead);
  }
}

// Sets of every size answer exactly: members found, others not, however the buckets
// had to grow to take them.
TEST(AddressSetTest, FindsMembersOnlyAtAnySize) {
  std::mt19937 rng(42);
  for (std::size_t n : {0u, 1u, 5u, 64u, 5000u}) {
    SCOPED_TRACE(n);
    AddressSet set;
    std::set<uint32_t> members;
    while (members.size() < n) {
      const uint32_t a = rng() % 4 == 0 ? (rng() & 0xff) << 24 | 0x0a : rng();  // 10.0.0.x, or anything
      members.insert(a);
      set.Insert(a);
    }
    EXPECT_EQ(set.size(), n);
    for (uint32_t a : members) ASSERT_TRUE(set.Contains(a));
    for (int i = 0; i < 20000; ++i) {
      const uint32_t a = rng();
      ASSERT_EQ(set.Contains(a), members.count(a) == 1);
    }
  }
}

TEST(HostFilterTest, LeavesOtherFiltersToLibpcap) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(HostFilter::Covers("tcp", DLT_EN10MB, V{"192.0.2.1"}));
  EXPECT_FALSE(HostFilter::Covers("tcp port 443", DLT_EN10MB, V{"192.0.2.1"}));
  EXPECT_FALSE(HostFilter::Covers("tcp", DLT_LINUX_SLL, V{"192.0.2.1"}));
  EXPECT_FALSE(HostFilter::Covers("tcp", DLT_RAW, V{"192.0.2.1"}));
  EXPECT_FALSE(HostFilter::Covers("tcp", DLT_EN10MB, V{"192.0.2.1", "2001:db8::1"}));
  EXPECT_FALSE(HostFilter::Covers("tcp", DLT_EN10MB, V{}));
}

}  // namespace
}  // namespace fathom::sniffer
