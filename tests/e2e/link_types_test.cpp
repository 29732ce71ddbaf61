// Captures that are not Ethernet: the same traffic as a Linux cooked capture (v1 and
// v2, what `tcpdump -i any` writes), raw IP (a tun device's), BSD loopback (DLT_NULL,
// either byte order) and OpenBSD loopback (DLT_LOOP) gives the same figures as the
// Ethernet capture it was made from; and live, the daemon measures on a tun device and
// on the "any" device of a network namespace.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/live_run.hpp"
#include "support/netns.hpp"
#include "support/run_binary.hpp"
#include "support/slowdown.hpp"
#include "support/temp_dir.hpp"

namespace fathom {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadAll;

const std::string kSamples[] = {std::string(FATHOM_SOURCE_DIR) + "/examples/sample.pcap",
                                std::string(FATHOM_SOURCE_DIR) + "/examples/sample6.pcap"};
const char* const kPeers[] = {"10.77.0.2", "fd77::2"};

constexpr std::size_t kEthernetHeader = 14;
constexpr uint16_t kIPv4Type = 0x0800;
constexpr uint16_t kIPv6Type = 0x86dd;

// The link header that takes the place of an Ethernet header whose type field is
// `etherType`, for one link type.
using LinkHeader = std::function<std::vector<uint8_t>(uint16_t etherType)>;

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

std::vector<uint8_t> Family(uint16_t etherType, int v6Family, bool bigEndian) {
  const uint32_t family = etherType == kIPv6Type ? static_cast<uint32_t>(v6Family) : 2;  // AF_INET is 2 everywhere
  std::vector<uint8_t> b(4);
  for (int i = 0; i < 4; ++i) b[bigEndian ? 3 - i : i] = static_cast<uint8_t>(family >> (8 * i));
  return b;
}

struct LinkCase {
  const char* name;
  int dlt;
  LinkHeader header;
  bool bigEndianFile = false;  // the file as a big-endian host writes it
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

const std::vector<LinkCase>& LinkCases() {
  static const std::vector<LinkCase> cases = {
      {"LinuxCookedV1", DLT_LINUX_SLL,
       [](uint16_t type) {
         std::vector<uint8_t> b;
         Put16(b, 0);  // packet type: to us (the direction comes from the addresses)
         Put16(b, 1);  // ARPHRD_ETHER
         Put16(b, 6);
         for (int i = 0; i < 8; ++i) b.push_back(i < 6 ? 0x02 : 0);
         Put16(b, type);
         return b;
       }},
      {"LinuxCookedV2", DLT_LINUX_SLL2,
       [](uint16_t type) {
         std::vector<uint8_t> b;
         Put16(b, type);
         Put16(b, 0);
         b.insert(b.end(), {0, 0, 0, 2});  // interface index
         Put16(b, 1);                      // ARPHRD_ETHER
         b.push_back(0);                   // packet type
         b.push_back(6);
         for (int i = 0; i < 8; ++i) b.push_back(i < 6 ? 0x02 : 0);
         return b;
       }},
      {"RawIP", DLT_RAW, [](uint16_t) { return std::vector<uint8_t>{}; }},
      // Written by a little-endian BSD (AF_INET6 = 24), and by a big-endian one (30).
      {"BSDLoopbackLittleEndian", DLT_NULL, [](uint16_t type) { return Family(type, 24, false); }},
      {"BSDLoopbackBigEndian", DLT_NULL, [](uint16_t type) { return Family(type, 30, true); }, true},
      {"OpenBSDLoopback", DLT_LOOP, [](uint16_t type) { return Family(type, 24, true); }},
  };
  return cases;
}

// The classic capture file at `path`, written in this host's (little-endian) order,
// in the other order: the global header's fields and each record's header swapped.
void SwapByteOrder(const std::string& path) {
  std::string bytes = ReadAll(path);
  auto swap = [&](std::size_t at, std::size_t width) { std::reverse(bytes.begin() + at, bytes.begin() + at + width); };
  constexpr std::size_t kGlobalHeader = 24, kRecordHeader = 16;
  ASSERT_GE(bytes.size(), kGlobalHeader);
  for (std::size_t at : {0, 8, 12, 16, 20}) swap(at, 4);
  swap(4, 2);
  swap(6, 2);
  for (std::size_t at = kGlobalHeader; at + kRecordHeader <= bytes.size();) {
    uint32_t caplen = 0;
    std::memcpy(&caplen, bytes.data() + at + 8, sizeof caplen);
    for (std::size_t field = 0; field < kRecordHeader; field += 4) swap(at + field, 4);
    at += kRecordHeader + caplen;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// `from` (an Ethernet capture of untagged IPv4 and IPv6) written again as link type
// `c.dlt` into `to`.
void Convert(const std::string& from, const std::string& to, const LinkCase& c) {
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* in = pcap_open_offline_with_tstamp_precision(from.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf);
  ASSERT_NE(in, nullptr) << errbuf;
  ASSERT_EQ(pcap_datalink(in), DLT_EN10MB);
  pcap_t* dead = pcap_open_dead_with_tstamp_precision(c.dlt, 65535, PCAP_TSTAMP_PRECISION_NANO);
  pcap_dumper_t* out = pcap_dump_open(dead, to.c_str());
  ASSERT_NE(out, nullptr) << pcap_geterr(dead);
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  int written = 0;
  while (pcap_next_ex(in, &h, &data) == 1) {
    ASSERT_GE(h->caplen, kEthernetHeader);
    const uint16_t type = static_cast<uint16_t>(data[12] << 8 | data[13]);
    ASSERT_TRUE(type == kIPv4Type || type == kIPv6Type) << "a frame of type " << type;
    std::vector<uint8_t> frame = c.header(type);
    const std::size_t link = frame.size();
    frame.insert(frame.end(), data + kEthernetHeader, data + h->caplen);
    pcap_pkthdr oh = *h;
    oh.caplen = h->caplen - kEthernetHeader + static_cast<uint32_t>(link);
    oh.len = h->len - kEthernetHeader + static_cast<uint32_t>(link);
    pcap_dump(reinterpret_cast<u_char*>(out), &oh, frame.data());
    ++written;
  }
  EXPECT_GT(written, 0);
  pcap_dump_close(out);
  pcap_close(dead);
  pcap_close(in);
  if (c.bigEndianFile) SwapByteOrder(to);
}

class LinkTypeFileTest : public ::testing::TestWithParam<LinkCase> {};

// The analysis mode's tables and the daemon's summary lines are the Ethernet capture's,
// to the digit; the filter the daemon sets has no VLAN clause, which these links refuse.
TEST_P(LinkTypeFileTest, GivesTheFiguresOfTheEthernetCaptureOfTheSameTraffic) {
  const LinkCase& c = GetParam();
  testing::TempDir dir;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(kSamples[i]);
    const std::string converted = dir.File(std::string(c.name) + std::to_string(i) + ".pcap");
    ASSERT_NO_FATAL_FAILURE(Convert(kSamples[i], converted, c));
    const testing::Outcome ethernet = testing::RunBinary(dir, {FATHOM_BINARY, "-r", kSamples[i], "-peers", kPeers[i]});
    ASSERT_EQ(ethernet.code, 0) << ethernet.err;
    const testing::Outcome other = testing::RunBinary(dir, {FATHOM_BINARY, "-r", converted, "-peers", kPeers[i]});
    ASSERT_EQ(other.code, 0) << other.err;
    EXPECT_THAT(ethernet.out, HasSubstr("Flows (RTT in ms)"));
    EXPECT_EQ(other.out, ethernet.out);

    // The daemon on the file: the same summary lines as from the Ethernet capture.
    auto daemonSummary = [&](const std::string& pcap, const std::string& name) {
      const std::string cfg = dir.File(name + ".yaml"), log = dir.File(name + ".log");
      std::ofstream(cfg) << "init_config:\n  idle_ttl: 300\n  log_to_file: true\n  log_level: info\n"
                         << "  statsd_ip: 127.0.0.1\n  statsd_port: 9\n"
                         << "instances:\n  - interface: file\n    pcap: " << pcap << "\n    ips: [" << kPeers[i]
                         << "]\n";
      const testing::Outcome r = testing::RunBinary(dir, {FATHOM_BINARY, "-cfg", cfg, "-log", log});
      EXPECT_EQ(r.code, 0) << r.err << ReadAll(log);
      std::string filter;
      std::vector<std::string> lines;
      const std::string text = ReadAll(log);
      std::smatch m;
      for (auto it = text.cbegin(); std::regex_search(it, text.cend(), m, std::regex(R"((Flow [^\n]*ms)\n)"));
           it = m.suffix().first) {
        lines.push_back(m[1].str());
      }
      // In the table's order, which is not the same from one run to the next.
      std::sort(lines.begin(), lines.end());
      if (std::regex_search(text, m, std::regex(R"(Setting BPF filter: ([^\n]*))"))) filter = m[1].str();
      return std::pair{lines, filter};
    };
    const auto [ethernetLines, ethernetFilter] = daemonSummary(kSamples[i], "ethernet" + std::to_string(i));
    const auto [otherLines, otherFilter] = daemonSummary(converted, c.name + std::to_string(i));
    EXPECT_FALSE(ethernetLines.empty());
    EXPECT_EQ(otherLines, ethernetLines);
    EXPECT_THAT(ethernetFilter, HasSubstr("vlan and"));
    EXPECT_THAT(otherFilter, Not(HasSubstr("vlan")));
  }
}

INSTANTIATE_TEST_SUITE_P(LinkTypes, LinkTypeFileTest, ::testing::ValuesIn(LinkCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A tun device in each namespace of a pair, the two joined by a thread of the test
// that copies every packet across: a raw-IP link between the namespaces, addressed
// 10.79.0.1 (a) and 10.79.0.2 (b).
class TunLink {
 public:
  static constexpr const char* kAddressA = "10.79.0.1";
  static constexpr const char* kAddressB = "10.79.0.2";

  explicit TunLink(const testing::NetnsPair& net) : names_{"ta" + std::to_string(::getpid()), "tb" + std::to_string(::getpid())} {
    const std::string namespaces[2] = {net.NamespaceA(), net.NamespaceB()};
    for (int side = 0; side < 2; ++side) {
      std::thread([&] {
        if (!(side == 0 ? net.EnterA() : net.EnterB())) return;
        const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, names_[side].c_str(), IFNAMSIZ - 1);
        if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
          ::close(fd);
          return;
        }
        fds_[side] = fd;
      }).join();
      if (fds_[side] < 0) {
        why_ = "cannot make a tun device (no /dev/net/tun?)";
        return;
      }
      const char* self = side == 0 ? kAddressA : kAddressB;
      const char* other = side == 0 ? kAddressB : kAddressA;
      if (testing::Run({"ip", "-n", namespaces[side], "addr", "add", self, "peer", other, "dev", names_[side]}) != 0 ||
          testing::Run({"ip", "-n", namespaces[side], "link", "set", names_[side], "up"}) != 0) {
        why_ = "cannot address the tun devices";
        return;
      }
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    copier_ = std::thread([this] { copy(); });
  }
  ~TunLink() {
    if (copier_.joinable()) {
      const uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      copier_.join();
    }
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    if (stop_ >= 0) ::close(stop_);
  }
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& InterfaceA() const { return names_[0]; }

 private:
  void copy() {
    std::array<uint8_t, 65536> buf;
    pollfd p[3] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}, {stop_, POLLIN, 0}};
    while (::poll(p, 3, -1) >= 0 && (p[2].revents & POLLIN) == 0) {
      for (int side = 0; side < 2; ++side) {
        if ((p[side].revents & POLLIN) == 0) continue;
        const ssize_t n = ::read(fds_[side], buf.data(), buf.size());
        if (n > 0) (void)!::write(fds_[1 - side], buf.data(), static_cast<std::size_t>(n));
      }
    }
  }

  std::string names_[2];
  int fds_[2] = {-1, -1};
  int stop_ = -1;
  std::string why_;
  std::thread copier_;
};

constexpr int kServerDelayMs = 20;

// The summary lines the daemon logs when SIGTERM stops it: the flow's key and its RTT.
void ExpectMeasuredFlowAtStop(testing::LiveRun& run, const std::string& local, const std::string& peer) {
  auto client = run.net.RunInA({FATHOM_RRPEER, "client", peer + ":" + std::to_string(testing::kLiveServerPort), "20",
                                "100", "1", "5"},
                               run.dir.File("client.out"));
  ASSERT_EQ(client.Wait(), 0) << ReadAll(run.dir.File("client.out"));
  ::kill(run.daemon.pid(), SIGTERM);
  EXPECT_EQ(run.daemon.Wait(), 0) << ReadAll(run.dir.File("daemon.out"));
  const std::string log = ReadAll(run.dir.File("fathom.log"));
  std::smatch m;
  const std::regex line("Flow " + std::regex_replace(local, std::regex(R"(\.)"), R"(\.)") + R"(:\d+-)" +
                        std::regex_replace(peer, std::regex(R"(\.)"), R"(\.)") + R"(:8080\t w/ (\d+) packets\tRTT: *([0-9.]+) ms)");
  ASSERT_TRUE(std::regex_search(log, m, line)) << log;
  EXPECT_GE(std::stoi(m[1].str()), 20);
  // A loaded host can only delay the answers.
  const double ms = std::stod(m[2].str());
  EXPECT_GE(ms, kServerDelayMs * 0.85);
  EXPECT_LE(ms, kServerDelayMs * 1.3 * testing::kSlowdown);
}

TEST(LinkTypeLiveTest, MeasuresOnATunDevice) {
  testing::LiveRun run;
  if (!run.net.ok()) GTEST_SKIP() << run.net.why();
  TunLink tun(run.net);
  if (!tun.ok()) GTEST_SKIP() << tun.why();
  run.iface = tun.InterfaceA();
  run.peer = TunLink::kAddressB;
  ASSERT_TRUE(run.Start(kServerDelayMs, "", "env:tun"));
  ExpectMeasuredFlowAtStop(run, TunLink::kAddressA, TunLink::kAddressB);
}

// On "any", every interface of the namespace is captured, and every address of the
// namespace is local.
TEST(LinkTypeLiveTest, MeasuresOnTheAnyDevice) {
  testing::LiveRun run;
  if (!run.net.ok()) GTEST_SKIP() << run.net.why();
  run.iface = "any";
  ASSERT_TRUE(run.Start(kServerDelayMs, "", "env:any"));
  ExpectMeasuredFlowAtStop(run, run.net.AddressA(), run.net.AddressB());
}

}  // namespace
}  // namespace fathom
