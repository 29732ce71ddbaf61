// The real daemon whose resolver never answers: its name look-ups (a host name to
// resolve, a long whitelist to name) must neither hold its start, as root, beyond their
// budget, nor hold up a stop. The daemon runs in a network namespace whose resolv.conf
// (bind-mounted by `ip netns exec` from /etc/netns/NAME/) names a DNS server on the
// namespace's loopback that reads nothing and answers nothing.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace fathom::testing {
namespace {

using Clock = std::chrono::steady_clock;

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The set-up's budget for all its look-ups, and a margin for a loaded machine.
constexpr auto kLookupBudget = std::chrono::seconds(30);
constexpr auto kMargin = std::chrono::seconds(8);
// Whitelisted addresses to name: 32 at a time, each waiting 10 s for a silent server
// (glibc's 5 s, twice), they would take 70 s without the budget.
constexpr int kWhitelisted = 200;

class SilentResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net_.ok()) GTEST_SKIP() << net_.why();
    resolvConfDir_ = "/etc/netns/" + net_.NamespaceA();
    std::error_code ec;
    std::filesystem::create_directories(resolvConfDir_, ec);
    std::ofstream(resolvConfDir_ + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
    if (!std::filesystem::exists(resolvConfDir_ + "/resolv.conf")) GTEST_SKIP() << "cannot write " << resolvConfDir_;
    // The silent server: bound, so that a query is neither refused nor unreachable.
    std::thread([&] {
      if (!net_.EnterA()) return;
      dns_ = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(53);
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(dns_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(dns_);
        dns_ = -1;
      }
    }).join();
    ASSERT_GE(dns_, 0) << "no silent DNS server in the daemon's namespace";

    std::string ips;
    for (int i = 0; i < kWhitelisted; ++i) {
      ips += (i > 0 ? ", " : "") + std::string("198.18.") + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
    }
    cfg_ = dir_.File("fathom.yaml");
    std::ofstream(cfg_) << "init_config:\n  idle_ttl: 300\n  statsd_ip: 127.0.0.1\n  statsd_port: 8125\n"
                        << "  log_to_file: true\n  log_level: info\n"
                        << "instances:\n  - interface: " << net_.InterfaceA() << "\n    ips: [" << ips
                        << "]\n    hosts: [nowhere.fathom-test.example]\n";
  }
  void TearDown() override {
    if (dns_ >= 0) ::close(dns_);
    std::error_code ec;
    if (!resolvConfDir_.empty()) std::filesystem::remove_all(resolvConfDir_, ec);
  }

  Process Start() {
    return net_.RunInA({FATHOM_BINARY, "-cfg", cfg_, "-log", dir_.File("fathom.log")}, dir_.File("daemon.out"));
  }
  std::string Log() const { return ReadAll(dir_.File("fathom.log")); }
  // Waits at most `limit` for `text` in the log; how long it took, or nothing.
  bool AwaitLog(const std::string& text, Clock::duration limit) const {
    const auto deadline = Clock::now() + limit;
    while (Log().find(text) == std::string::npos) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  NetnsPair net_;
  TempDir dir_;
  std::string resolvConfDir_;
  std::string cfg_;
  int dns_ = -1;
};

TEST_F(SilentResolverTest, LookUpsEndWithinTheirBudgetAndTheStartGoesOn) {
  const auto began = Clock::now();
  Process daemon = Start();
  ASSERT_TRUE(AwaitLog("reading in packets", kLookupBudget + kMargin)) << Log() << ReadAll(dir_.File("daemon.out"));
  const auto took = Clock::now() - began;
  EXPECT_GE(took, kLookupBudget - std::chrono::seconds(1)) << "the resolver answered after all?\n" << Log();
  const std::string log = Log();
  // Every look-up is accounted for: failed with its line (those the resolver's own
  // time-outs ended within the budget), or counted among those left unanswered.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("not answered within 30 s: ([0-9]+) left without a name"))) << log;
  const int unanswered = std::stoi(m[1]);
  EXPECT_GT(unanswered, kWhitelisted / 2) << log;
  EXPECT_EQ(unanswered + Occurrences(log, "Problem looking up hostnames for: ") +
                Occurrences(log, "Error resolving name for: "),
            kWhitelisted + 1)
      << log;
  // Every whitelisted address is in the filter, named or not.
  EXPECT_NE(log.find("host 198.18.1.200)"), std::string::npos) << log;
  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  EXPECT_EQ(daemon.Wait(), 0) << Log();
}

TEST_F(SilentResolverTest, AStopDuringTheLookUpsEndsTheDaemonAtOnce) {
  Process daemon = Start();
  ASSERT_TRUE(AwaitLog("Will attempt sniffing off interface", std::chrono::seconds(10))) << Log();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the look-ups are out, unanswered
  const auto stoppedAt = Clock::now();
  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  const int code = daemon.Wait();
  const auto took = Clock::now() - stoppedAt;
  EXPECT_LT(took, std::chrono::seconds(3)) << Log();
  EXPECT_EQ(code, 0) << Log() << ReadAll(dir_.File("daemon.out"));
  EXPECT_NE(Log().find("given up at a stop request"), std::string::npos) << Log();
}

}  // namespace
}  // namespace fathom::testing
