#include "capture/filter.hpp"

#include <pcap/pcap.h>

#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fathom::capture {

using namespace flows;
namespace {

// The expression F once as it is and once behind a VLAN tag.
std::string Tagged(const std::string& f) { return "(" + f + ") or (vlan and (" + f + "))"; }

TEST(FilterTest, BaseThenLoopbackThenWhitelistedHostsUntaggedOrBehindOneTag) {
  using V = std::vector<std::string>;
  // The base "tcp" also passes IPv6 extension headers that may lead to TCP.
  const std::string tcp = "(tcp or (ip6 and (ip6[6] == 0 or ip6[6] == 43 or ip6[6] == 60)))";
  EXPECT_EQ(BuildFilter("tcp", V{"192.0.2.1"}), Tagged(tcp + " and not host 127.0.0.1 and (host 192.0.2.1)"));
  EXPECT_EQ(BuildFilter("tcp", V{"192.0.2.1", "192.0.2.2"}),
            Tagged(tcp + " and not host 127.0.0.1 and (host 192.0.2.1 or host 192.0.2.2)"));
  EXPECT_EQ(BuildFilter("tcp port 443", V{}), Tagged("tcp port 443 and not host 127.0.0.1"));
  EXPECT_EQ(BuildFilter("tcp", V{"2001:db8::1"}), Tagged(tcp + " and not host 127.0.0.1 and (host 2001:db8::1)"));
}

// The filter a capture file gets is run by HostFilter, over the whitelist set that also
// decides direction, instead of libpcap's interpreter: it must pass exactly what the
// compiled program passes. Frames are random bytes with
// the fields the program reads drawn from the values that decide it.
TEST(HostFilterTest, PassesExactlyWhatLibpcapPasses) {
  const std::vector<std::string> few{"192.0.2.1", "198.51.100.7", "192.0.2.1"};
  std::vector<std::string> many;
  for (int i = 1; i <= 40; ++i) many.push_back("203.0.113." + std::to_string(i));
  many.push_back("0.0.0.0");
  const std::vector<std::string> mixed{"192.0.2.1", "2001:db8::1", "fe80::1", "198.51.100.7"};
  const std::vector<std::string> onlyV6{"2001:db8::1", "::"};
  std::mt19937 rng(20261218);
  auto pick = [&](auto const& options) { return options[rng() % options.size()]; };
  using Addr = std::array<uint8_t, 4>;
  using Addr6 = std::array<uint8_t, 16>;
  for (const auto& hosts : {few, many, mixed, onlyV6}) {
    SCOPED_TRACE(hosts.front());
    ASSERT_TRUE(HostFilter::Covers("tcp", DLT_EN10MB, hosts));
    const AddressSet whitelist = AddressSetOf(hosts);
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    ASSERT_NE(dead, nullptr);
    bpf_program program{};
    ASSERT_EQ(pcap_compile(dead, &program, BuildFilter("tcp", hosts).c_str(), 1, PCAP_NETMASK_UNKNOWN), 0)
        << pcap_geterr(dead);
    const Addr listed{192, 0, 2, 1}, listedToo = hosts.size() > 4 ? Addr{203, 0, 113, 40} : Addr{198, 51, 100, 7};
    const std::vector<Addr> addrs{listed, listedToo, {127, 0, 0, 1}, {10, 0, 0, 1}, {127, 0, 0, 2}, {192, 0, 2, 2}, {0, 0, 0, 0}};
    const std::vector<Addr6> addrs6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                    {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                    {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
                                    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                    {}};
    const std::vector<uint16_t> types{0x0800, 0x0800, 0x0800, 0x86dd, 0x86dd, 0x8100, 0x0806, 0x8035, 0x88a8};
    // Behind a tag: the tag types the "vlan" keyword knows, one it does not, and two tags.
    const std::vector<uint16_t> tags{0x8100, 0x8100, 0x88a8, 0x9100, 0x8200};
    const std::vector<uint16_t> innerTypes{0x0800, 0x0800, 0x86dd, 0x86dd, 0x8100};
    const std::vector<uint8_t> protos{6, 6, 6, 17, 44, 0, 43, 60};
    int passed = 0, failed = 0, taggedPassed = 0, v6Passed = 0;
    for (int i = 0; i < 300000; ++i) {
      std::vector<uint8_t> frame(rng() % 96);
      for (auto& b : frame) b = static_cast<uint8_t>(rng());
      const uint16_t type = pick(types);
      auto put = [&](std::size_t at, uint8_t v) {
        if (at < frame.size()) frame[at] = v;
      };
      // A third of the frames carry a tag, and their fields lie four bytes on.
      const bool tagged = rng() % 3 == 0;
      const std::size_t at = tagged ? 4 : 0;
      if (tagged) {
        const uint16_t tag = pick(tags);
        put(12, tag >> 8);
        put(13, tag & 0xff);
      }
      const uint16_t inner = tagged ? pick(innerTypes) : type;
      put(at + 12, inner >> 8);
      put(at + 13, inner & 0xff);
      if (inner == 0x86dd) {
        put(at + 20, pick(protos));  // next header
        put(at + 54, pick(protos));  // the one behind a fragment header
        const Addr6 src = pick(addrs6), dst = pick(addrs6);
        for (std::size_t k = 0; k < 16; ++k) {
          put(at + 22 + k, src[k]);
          put(at + 38 + k, dst[k]);
        }
      } else {
        const Addr src = pick(addrs), dst = pick(addrs);
        put(at + 23, pick(protos));  // IPv4 protocol
        for (std::size_t k = 0; k < 4; ++k) {
          put(at + 26 + k, src[k]);  // IPv4 addresses; also the ARP sender's
          put(at + 30 + k, dst[k]);
          put(at + 38 + k, dst[k]);  // the ARP target's
        }
      }
      pcap_pkthdr h{};
      h.caplen = static_cast<bpf_u_int32>(frame.size());
      h.len = h.caplen + (rng() % 2) * 100;
      const bool want = pcap_offline_filter(&program, &h, frame.data()) != 0;
      const HostFilter::Verdict v = HostFilter::Judge(frame, whitelist);
      if (v == HostFilter::Verdict::Ask) {
        // Left to the program: only IPv6 frames (their type drawn, or random bytes behind
        // a tag) cut inside their addresses.
        const auto typeAt = [&](std::size_t o) { return frame.size() >= o + 2 && frame[o] == 0x86 && frame[o + 1] == 0xdd; };
        ASSERT_TRUE(typeAt(12) || typeAt(16));
        ASSERT_LT(frame.size(), 58u);
      } else {
        ASSERT_EQ(v == HostFilter::Verdict::Pass, want)
            << "frame " << i << " of " << frame.size() << " bytes" << (tagged ? ", tagged" : "") << ", type " << inner;
      }
      (want ? passed : failed)++;
      if (tagged && want) ++taggedPassed;
      if (inner == 0x86dd && want) ++v6Passed;
    }
    // Both outcomes were exercised many times, tagged and over IPv6 where the whitelist
    // has IPv6 addresses.
    EXPECT_GT(passed, 2000);
    EXPECT_GT(failed, 10000);
    EXPECT_GT(taggedPassed, 500);
    if (whitelist.HasV6()) {
      EXPECT_GT(v6Passed, 500);
    }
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
  EXPECT_TRUE(HostFilter::Covers("tcp", DLT_EN10MB, V{"192.0.2.1", "2001:db8::1"}));
  EXPECT_FALSE(HostFilter::Covers("tcp", DLT_EN10MB, V{"192.0.2.1", "db.example"}));
  EXPECT_FALSE(HostFilter::Covers("tcp", DLT_EN10MB, V{}));
}

}  // namespace
}  // namespace fathom::capture
