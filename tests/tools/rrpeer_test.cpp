#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace {

using fathom::testing::Process;
using fathom::testing::Spawn;

constexpr int kUsage = 2;
constexpr int kFailure = 1;

class RrpeerTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.File(name); }
  static std::string slurp(const std::string& p) { return fathom::testing::ReadAll(p); }

  // Runs fathom-rrpeer to its end: its exit code and what it printed.
  std::pair<int, std::string> run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{FATHOM_RRPEER};
    argv.insert(argv.end(), args.begin(), args.end());
    const int code = Spawn(argv, path("out")).Wait();
    return {code, slurp(path("out"))};
  }

  // A server, once it says it listens (in a file of its own: an earlier server's
  // word must not count).
  Process serve(const std::string& endpoint, int delayMs) {
    const std::string out = path("server" + std::to_string(servers_++));
    Process p = Spawn({FATHOM_RRPEER, "server", endpoint, std::to_string(delayMs)}, out);
    for (int i = 0; i < 200 && slurp(out).find("listening") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return p;
  }

  fathom::testing::TempDir dir_;
  int servers_ = 0;
};

// A port free on both families of loopback, or 0 where there is no IPv6 loopback.
int freePort() {
  const int s = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (s < 0) return 0;
  int off = 0;
  setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // holds the IPv4 port too
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin6_port);
  }
  ::close(s);
  return port;
}

TEST_F(RrpeerTest, RefusesMalformedEndpoints) {
  for (const char* endpoint : {"::1:8080", "[::1]", "[::1]:", "[::1]:0", "[::1]:65536", "[::1]:80x", "[::1]:+80",
                               "[1.2.3.4]:80", "[]:80", "[fd77::2:80", "fd77::2]:80", "[fd77::g]:80", "10.0.0.1",
                               "10.0.0:80", "10.0.0.1: 80", "localhost:80"}) {
    SCOPED_TRACE(endpoint);
    for (const char* mode : {"server", "client"}) {
      const auto [code, out] = run({mode, endpoint, "1"});
      EXPECT_EQ(code, kUsage);
      EXPECT_NE(out.find("bad endpoint"), std::string::npos) << out;
    }
  }
}

// Requests answered after the server's delay over either family; an IPv6 server takes
// IPv6 connections only, even on the wildcard address.
TEST_F(RrpeerTest, ServesRequestsOverIPv4AndIPv6) {
  const int port = freePort();
  if (port == 0) GTEST_SKIP() << "no IPv6 on this host";
  constexpr int kDelayMs = 10;
  struct Case {
    std::string server;
    std::string client;
  };
  const std::string p = std::to_string(port);
  for (const Case& c : {Case{"127.0.0.1:" + p, "127.0.0.1:" + p}, Case{"[::1]:" + p, "[::1]:" + p},
                        Case{"[::]:" + p, "[0:0:0:0:0:0:0:1]:" + p}}) {
    SCOPED_TRACE(c.server);
    Process server = serve(c.server, kDelayMs);
    const auto [code, out] = run({"client", c.client, "3", "100", "2"});
    ASSERT_EQ(code, 0) << out;
    unsigned requests = 0;
    double medianUs = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "requests %u median_us %lf", &requests, &medianUs), 2) << out;
    EXPECT_EQ(requests, 6u);
    EXPECT_GE(medianUs, kDelayMs * 1000);
  }
  Process v6only = serve("[::]:" + p, kDelayMs);
  const auto [code, out] = run({"client", "127.0.0.1:" + p, "1"});
  EXPECT_EQ(code, kFailure) << out;
}

}  // namespace
