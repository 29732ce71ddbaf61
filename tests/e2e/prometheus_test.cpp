// The Prometheus endpoint of the real daemon, capturing live on a veth pair between two
// network namespaces (run as root, so every scrape is served after the privilege drop,
// under the system call filter): read with a plain socket client, and by a real
// Prometheus server whose own query of the peer's median must find the server delay;
// and the anomaly and segment counters of a capture of known content.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.hpp"
#include "e2e/known_capture.hpp"
#include "e2e/live_run.hpp"
#include "handover/anomalies.hpp"
#include "prometheus/endpoint.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/slowdown.hpp"
#include "support/temp_dir.hpp"

namespace fathom {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadAll;

constexpr int kServerPort = testing::kLiveServerPort;
constexpr int kMetricsPort = 9465;
constexpr int kPrometheusPort = 9090;
constexpr const char* kRefused = "refused by the system call filter";
// The server delay of the flow that the last report carries.
constexpr int kDelayMsForTheLastReport = 5;
// The histogram's bounds on either side of 10 ms.
constexpr const char* kBelow10ms = "0.008105515";
constexpr const char* kAbove10ms = "0.01390937";
constexpr const char* kNextAbove10ms = "0.023869004";

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request on a fresh connection to `ip`:`port`, made from the calling thread's
// namespace; nothing when the connection fails.
std::optional<HttpReply> HttpGet(const std::string& ip, int port, const std::string& target) {
  const bool v6 = ip.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + (v6 ? "[" + ip + "]" : ip) +
                              "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string raw;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || !raw.starts_with("HTTP/1.1 ")) return std::nullopt;
  HttpReply reply;
  reply.status = std::stoi(raw.substr(9, 3));
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  reply.body = raw.substr(end + 4);
  return reply;
}

// HttpGet made from namespace a of `net`.
std::optional<HttpReply> HttpGetInA(const testing::NetnsPair& net, const std::string& ip, int port,
                                    const std::string& target) {
  std::optional<HttpReply> reply;
  std::thread([&] {
    if (net.EnterA()) reply = HttpGet(ip, port, target);
  }).join();
  return reply;
}

// The value of the sample `name{labels}` in an exposition text, labels written as the
// daemon writes them; nothing when absent.
std::optional<double> SampleValue(const std::string& text, const std::string& name, const std::string& labels) {
  const std::string head = name + "{" + labels + "} ";
  const std::size_t at = text.find(head);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + head.size()));
}

// The daemon on end a with a request/response server on end b; the endpoint on
// `listen` (in a's namespace).
struct Rig : testing::LiveRun {
  using LiveRun::LiveRun;

  // Scrapes come after the drop: the filter is in force for all of them. `workers`:
  // the instance's capture workers.
  bool Start(int delayMs, const std::string& listen, int workers = 1) {
    return LiveRun::Start(delayMs, "  prometheus_listen: '" + listen + "'\n", "env:e2e",
                          workers == 1 ? "" : "    workers: " + std::to_string(workers) + "\n", "Privileges dropped");
  }
  std::string Log() const { return ReadAll(dir.File("fathom.log")); }
  std::optional<HttpReply> Get(const std::string& ip, int port, const std::string& target) {
    return HttpGetInA(net, ip, port, target);
  }
  // SIGTERM: exit 0 within 2 s (a scraper's connection kept alive does not hold the
  // stop up), and no call was refused.
  void Stop() {
    const auto asked = std::chrono::steady_clock::now();
    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0) << ReadAll(dir.File("daemon.out"));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2) * testing::kSlowdown);
    EXPECT_THAT(ReadAll(dir.File("daemon.out")), Not(HasSubstr(kRefused)));
  }
};

// With several capture workers the exchanges go over several connections, which the
// fanout group spreads over the workers: the endpoint adds up every worker's figures.
struct EndpointCase {
  testing::Family family;
  int workers;
  int connections;
};
void PrintTo(const EndpointCase& c, std::ostream* os) {
  *os << testing::FamilyName(c.family) << ", " << c.workers << " worker(s)";
}

class PrometheusEndpointTest : public ::testing::TestWithParam<EndpointCase> {};

// Scraped while live traffic runs: every sample counted, nearly all in the bucket
// around the 10 ms delay; other paths are 404; a scraper that resets its connection
// mid-request costs nothing.
TEST_P(PrometheusEndpointTest, ServesTheLiveFiguresAfterThePrivilegeDrop) {
  constexpr int kDelayMs = 10;
  constexpr int kExchanges = 40;
  const int connections = GetParam().connections;
  Rig rig(GetParam().family);
  if (!rig.net.ok()) GTEST_SKIP() << rig.net.why();
  const bool v6 = GetParam().family == testing::Family::kIPv6;
  const std::string loopback = v6 ? "::1" : "127.0.0.1";
  ASSERT_TRUE(rig.Start(kDelayMs, (v6 ? "[::1]" : loopback) + ":" + std::to_string(kMetricsPort), GetParam().workers));
  EXPECT_THAT(rig.Log(), HasSubstr("Prometheus endpoint listening on "));

  testing::NetnsPair& net = rig.net;
  auto client = net.RunInA({FATHOM_RRPEER, "client", net.EndpointB(kServerPort), std::to_string(kExchanges / connections),
                            "100", std::to_string(connections), "0"},
                           rig.dir.File("client.out"));
  ASSERT_EQ(client.Wait(), 0) << ReadAll(rig.dir.File("client.out"));

  const std::string peer = std::string("src=\"") + net.AddressA() + "\",dst=\"" + net.AddressB() + "\",iface=\"" +
                           net.InterfaceA() + "\",env=\"e2e\"";
  // Published every second: the last exchanges show within a few.
  std::optional<HttpReply> reply;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        reply = rig.Get(loopback, kMetricsPort, "/metrics");
        const auto n = reply ? SampleValue(reply->body, "fathom_tcp_rtt_seconds_count", peer) : std::nullopt;
        return n && *n >= kExchanges;
      },
      std::chrono::seconds(10)))
      << (reply ? reply->body : "no answer") << rig.Log();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = reply->body;
  std::printf("%s", text.substr(0, text.find("# HELP fathom_tcp_flows")).c_str());
  const double count = *SampleValue(text, "fathom_tcp_rtt_seconds_count", peer);
  // One sample per exchange: the first request of each connection is acknowledged at
  // once (quick-ACK), the others with their answer.
  EXPECT_EQ(count, kExchanges);
  const double below = *SampleValue(text, "fathom_tcp_rtt_seconds_bucket", peer + ",le=\"" + kBelow10ms + "\"");
  const double above = *SampleValue(text, "fathom_tcp_rtt_seconds_bucket", peer + ",le=\"" + kAbove10ms + "\"");
  // A loaded host can delay an answer by a few milliseconds (6 of 40 past 13.9 ms once,
  // under the address sanitizer in a full CI run): most, not all, are under the bound
  // above 10 ms, and every one under the next.
  EXPECT_LE(below, connections + 1);
  EXPECT_GE(above, count * 0.75);
  EXPECT_EQ(*SampleValue(text, "fathom_tcp_rtt_seconds_bucket", peer + ",le=\"" + kNextAbove10ms + "\""), count);
  EXPECT_EQ(*SampleValue(text, "fathom_tcp_rtt_seconds_bucket", peer + ",le=\"+Inf\""), count);
  const double sum = *SampleValue(text, "fathom_tcp_rtt_seconds_sum", peer);
  EXPECT_GT(sum, (count - connections - 1) * kDelayMs / 1000.0);
  EXPECT_LT(sum, count * kDelayMs * 1.2 / 1000.0);
  const std::string iface = "{iface=\"" + net.InterfaceA() + "\"}";
  EXPECT_GE(*SampleValue(text, "fathom_capture_packets_total", "iface=\"" + net.InterfaceA() + "\""), 2 * kExchanges);
  EXPECT_THAT(text, HasSubstr("fathom_capture_kernel_drops_total" + iface + " 0\n"));
  EXPECT_THAT(text, HasSubstr("fathom_statsd_metrics_dropped_total 0\n"));
  EXPECT_THAT(text, HasSubstr("fathom_build_info{version=\""));

  auto other = rig.Get(loopback, kMetricsPort, "/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  // Scrapers that go away with a reset: one after half a request (the worker's read
  // fails), one right after a whole request (its answer meets a reset connection). The
  // next scrape is served.
  std::thread([&] {
    if (!net.EnterA()) return;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(kMetricsPort);
      ::inet_pton(AF_INET6, loopback.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(kMetricsPort);
      ::inet_pton(AF_INET, loopback.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    for (const std::string request : {"GET /metrics HTTP/1.1\r\nHost: x\r\n", "GET /metrics HTTP/1.1\r\n\r\n"}) {
      const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
  }).join();
  auto again = rig.Get(loopback, kMetricsPort, "/metrics");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  rig.Stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, PrometheusEndpointTest,
                         ::testing::Values(EndpointCase{testing::Family::kIPv4, 1, 1},
                                           EndpointCase{testing::Family::kIPv6, 1, 1},
                                           EndpointCase{testing::Family::kIPv4, 4, 8}),
                         [](const auto& info) {
                           return std::string(testing::FamilyName(info.param.family)) + "_" +
                                  std::to_string(info.param.workers) + "workers";
                         });

// An address the daemon cannot listen on: one error line, and it measures on.
TEST(PrometheusEndpointFaultTest, AnAddressItCannotListenOnIsLoggedAndTheDaemonRunsOn) {
  Rig rig;
  if (!rig.net.ok()) GTEST_SKIP() << rig.net.why();
  ASSERT_TRUE(rig.Start(5, "10.99.99.99:9465"));
  EXPECT_THAT(rig.Log(), HasSubstr("| ERROR | (main.cpp"));
  EXPECT_THAT(rig.Log(), HasSubstr("Prometheus endpoint: cannot listen on 10.99.99.99:9465: Cannot assign requested "
                                   "address; running on without it"));
  rig.Stop();
}

// `n` connections to 127.0.0.1:`port`, made from namespace a of `net` (a socket keeps
// the namespace it was made in, whichever thread uses it); fewer if some fail.
std::vector<UniqueFd> ConnectInA(const testing::NetnsPair& net, int port, std::size_t n) {
  std::vector<UniqueFd> out;
  std::thread([&] {
    if (!net.EnterA()) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t i = 0; i < n; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) out.push_back(std::move(fd));
    }
  }).join();
  return out;
}

// Clients that send a request head one byte every 200 ms, from their start until
// their end: what held both of the library's workers for good.
class Tricklers {
 public:
  Tricklers(const testing::NetnsPair& net, int port, std::size_t n) : fds_(ConnectInA(net, port, n)) {
    thread_ = std::thread([this] {
      const std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: ";
      for (std::size_t i = 0; !done_; ++i) {
        for (const UniqueFd& fd : fds_) ::send(fd.get(), i < head.size() ? &head[i] : "a", 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ~Tricklers() {
    done_ = true;
    thread_.join();
  }
  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<UniqueFd> fds_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The descriptors the process `pid` has open.
std::size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Slow and idle clients against the real daemon, after the privilege drop (as root,
// under the system call filter): two clients trickling their request heads, then three
// times the endpoint's bound of idle connections; each time a scrape is answered within
// a second, and the daemon's descriptors grow by the bound at most. Then SIGTERM with
// two clients trickling and the bound of connections open: the daemon exits within 2 s,
// and the last report reaches the StatsD socket.
TEST(PrometheusSlowClientsTest, NeitherKeepAScrapeOutNorHoldUpTheStop) {
  constexpr auto kScrapeLimit = std::chrono::seconds(1) * testing::kSlowdown;
  const std::size_t bound = prometheus::Endpoint::kMaxConnections;
  Rig rig;
  if (!rig.net.ok()) GTEST_SKIP() << rig.net.why();
  ASSERT_TRUE(rig.Start(kDelayMsForTheLastReport, "127.0.0.1:" + std::to_string(kMetricsPort)));
  // A flow for the last report (the product's 30 s interval: no report comes before the stop).
  testing::NetnsPair& net = rig.net;
  auto client = net.RunInA({FATHOM_RRPEER, "client", net.EndpointB(kServerPort), "20", "100", "1", "0"},
                           rig.dir.File("client.out"));
  ASSERT_EQ(client.Wait(), 0) << ReadAll(rig.dir.File("client.out"));
  const auto scrape = [&](const char* when) {
    const auto asked = std::chrono::steady_clock::now();
    auto reply = rig.Get("127.0.0.1", kMetricsPort, "/metrics");
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(reply) << when << ": no answer";
    EXPECT_EQ(reply->status, 200) << when;
    EXPECT_THAT(reply->body, HasSubstr("fathom_build_info{version=\"")) << when;
    EXPECT_LT(took, kScrapeLimit) << when;
    std::printf("%s: answered in %.1f ms\n", when, std::chrono::duration<double, std::milli>(took).count());
  };
  const std::size_t before = OpenDescriptors(rig.daemon.pid());
  ASSERT_GT(before, 0u);

  {
    Tricklers slow(net, kMetricsPort, 2);
    ASSERT_EQ(slow.size(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    scrape("two clients trickling");
  }
  std::vector<UniqueFd> idle = ConnectInA(net, kMetricsPort, 3 * bound);
  ASSERT_EQ(idle.size(), 3 * bound);
  scrape("three times the bound of idle connections");
  const std::size_t during = OpenDescriptors(rig.daemon.pid());
  std::printf("descriptors: %zu before, %zu with %zu connections made\n", before, during, idle.size());
  EXPECT_LE(during, before + bound);

  Tricklers slow(net, kMetricsPort, 2);
  ASSERT_EQ(slow.size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  rig.Stop();  // exit 0 within 2 s, nothing refused by the filter
  std::string avg;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (avg.empty() && std::chrono::steady_clock::now() < deadline) {
    auto d = rig.receiver->Receive(std::chrono::milliseconds(200));
    if (!d) continue;
    for (const auto& line : ::statsd::testing::Lines(*d)) {
      if (line.starts_with("system.net.tcp.rtt.avg:")) avg = line;
    }
  }
  EXPECT_THAT(avg, HasSubstr("|g|#src:" + std::string(net.AddressA()) + ",dst:" + net.AddressB()))
      << "no last report: " << rig.Log();
  EXPECT_THAT(rig.Log(), Not(HasSubstr("Too many open files")));
}

// A capture of known content (known_capture.hpp) read through a FIFO that stays open, so
// that the daemon is still up once it has read all of it: /metrics carries every anomaly
// kind and every segment outcome of the capture's interface, each with the count the
// capture gives, 0 for what it does not hold. The end of the FIFO ends the daemon.
TEST(PrometheusCountersTest, AnomaliesAndSegmentOutcomesOfAKnownCapture) {
  constexpr int kInterval = 2;  // seconds of capture time
  constexpr double kRecords = 26, kSegments = 25;
  // The daemon in a namespace of its own: a loopback, and a metrics port, of its own.
  testing::NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << net.why();
  testing::TempDir dir;
  const std::string pcap = dir.File("known.pcap");
  ASSERT_FALSE(testing::WriteKnownCapture(pcap, kInterval));
  const std::string bytes = ReadAll(pcap);
  // A writer first, so that the daemon's open does not wait; the pipe holds the whole capture.
  const std::string fifo = dir.File("known.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  UniqueFd writer(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  ASSERT_EQ(::write(writer.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  std::unique_ptr<::statsd::testing::UdpReceiver> agent;
  std::thread([&] {
    if (net.EnterA()) agent = std::make_unique<::statsd::testing::UdpReceiver>();
  }).join();
  ASSERT_TRUE(agent);
  const std::string cfg = dir.File("fathom.yaml"), log = dir.File("fathom.log");
  std::ofstream(cfg) << "init_config:\n  idle_ttl: 300\n  statsd_ip: 127.0.0.1\n  statsd_port: " << agent->port()
                     << "\n  log_to_file: true\n  log_level: info\n"
                     << testing::ReportIntervalLine(kInterval) << "  prometheus_listen: '127.0.0.1:" << kMetricsPort
                     << "'\ninstances:\n  - interface: file\n    pcap: " << fifo << "\n    ips: ["
                     << testing::kKnownCapturePeer << "]\n";
  testing::Process daemon = net.RunInA({FATHOM_BINARY, "-cfg", cfg, "-log", log}, dir.File("daemon.out"));

  const std::string iface = "iface=\"file\"";
  std::optional<HttpReply> reply;
  const auto seen = [&] {
    return reply ? SampleValue(reply->body, "fathom_tcp_segments_total", iface + ",outcome=\"seen\"") : std::nullopt;
  };
  constexpr auto kScrapePause = std::chrono::milliseconds(50);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10) * testing::kSlowdown;
  while (std::chrono::steady_clock::now() < deadline) {
    reply = HttpGetInA(net, "127.0.0.1", kMetricsPort, "/metrics");
    if (seen() == kSegments) break;
    std::this_thread::sleep_for(kScrapePause);
  }
  ASSERT_EQ(seen(), kSegments) << (reply ? reply->body : "no answer") << ReadAll(log);
  const std::string& text = reply->body;

  const std::map<std::string, double> outcomes = {
      {"seen", kSegments}, {"timed", 5},           {"matched", 5},        {"sampled", 5},    {"no_timestamp", 0},
      {"retransmitted", 0}, {"duplicate_echo", 0}, {"unmatched", 3},      {"table_full", 0}, {"not_whitelisted", 0},
  };
  for (const auto& [outcome, count] : outcomes) {
    SCOPED_TRACE(outcome);
    EXPECT_EQ(SampleValue(text, "fathom_tcp_segments_total", iface + ",outcome=\"" + outcome + "\""), count);
  }
  for (std::string_view kind : handover::kAnomalyNames) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(SampleValue(text, "fathom_anomalies_total", iface + ",kind=\"" + std::string(kind) + "\""),
              kind == "bad_tcp_data_offset" ? 1 : 0);
  }
  EXPECT_THAT(text, HasSubstr("fathom_anomalies_total{iface=\"file\",kind=\"bad_tcp_data_offset\"} 1\n"));
  EXPECT_EQ(SampleValue(text, "fathom_capture_packets_total", iface), kRecords);

  // The end of the capture ends the daemon.
  writer.reset();
  auto code = std::async(std::launch::async, [&] { return daemon.Wait(); });
  ASSERT_EQ(code.wait_for(std::chrono::seconds(5) * testing::kSlowdown), std::future_status::ready) << ReadAll(log);
  EXPECT_EQ(code.get(), 0) << ReadAll(dir.File("daemon.out"));
  EXPECT_THAT(ReadAll(dir.File("daemon.out")), Not(HasSubstr(kRefused)));
}

// A URL's query part.
std::string UrlEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The single number of an instant query's answer from Prometheus's HTTP API; nothing
// while it has none (no result yet, or NaN).
std::optional<double> QueryValue(Rig& rig, const std::string& query) {
  auto reply = rig.Get("127.0.0.1", kPrometheusPort, "/api/v1/query?query=" + UrlEncode(query));
  if (!reply || reply->status != 200) return std::nullopt;
  std::smatch m;
  static const std::regex kValue(R"re("value":\[[0-9.e+]+,"([^"]+)"\])re");
  if (!std::regex_search(reply->body, m, kValue)) return std::nullopt;
  const std::string v = m[1];
  if (v == "NaN" || v.find("Inf") != std::string::npos) return std::nullopt;
  return std::stod(v);
}

// Prometheus itself, scraping every second beside the daemon in its namespace while a
// connection exchanges requests with a 10 ms server delay: its median of the peer's
// histogram over 30 s, by its own interpolation, is between 10 and 12 ms.
TEST(PrometheusServerTest, ItsMedianOfThePeersHistogramIsTheServerDelay) {
  constexpr const char* kPrometheus = "/usr/bin/prometheus";
  constexpr int kDelayMs = 10;
  if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " is not installed (scripts/install-deps)";
  Rig rig;
  if (!rig.net.ok()) GTEST_SKIP() << rig.net.why();
  std::ofstream(rig.dir.File("prometheus.yml"))
      << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n  - job_name: fathom\n"
      << "    static_configs:\n      - targets: ['127.0.0.1:" << kMetricsPort << "']\n";
  testing::Process prometheus = rig.net.RunInA(
      {kPrometheus, "--config.file=" + rig.dir.File("prometheus.yml"), "--storage.tsdb.path=" + rig.dir.File("tsdb"),
       "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort)},
      rig.dir.File("prometheus.out"));
  ASSERT_TRUE(rig.Start(kDelayMs, "127.0.0.1:" + std::to_string(kMetricsPort)));
  ASSERT_TRUE(testing::Eventually(
      [&] {
        auto r = rig.Get("127.0.0.1", kPrometheusPort, "/-/ready");
        return r && r->status == 200;
      },
      std::chrono::seconds(20)))
      << ReadAll(rig.dir.File("prometheus.out"));
  // About 25 s of exchanges, one after the other, on one connection.
  testing::NetnsPair& net = rig.net;
  auto client =
      net.RunInA({FATHOM_RRPEER, "client", net.EndpointB(kServerPort), "2500", "100", "1", "0"},
                 rig.dir.File("client.out"));

  const std::string peer =
      std::string("{src=\"") + net.AddressA() + "\",dst=\"" + net.AddressB() + "\"}";
  // Ten scrapes of the peer's histogram with samples: rate() then spans ten seconds of them.
  const std::string scrapes = "count_over_time(fathom_tcp_rtt_seconds_count" + peer + "[30s])";
  const std::string median = "histogram_quantile(0.5, rate(fathom_tcp_rtt_seconds_bucket" + peer + "[30s]))";
  std::optional<double> value;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::optional<double> n = QueryValue(rig, scrapes);
    if (n && *n >= 10) {
      value = QueryValue(rig, median);
      if (value) break;
    }
    // Prometheus takes a new scrape every second: asking much more often tells nothing new.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(value) << "no median from Prometheus within 40 s: " << ReadAll(rig.dir.File("prometheus.out"))
                     << rig.Log();
  std::printf("Prometheus: %s = %.6f s\n", median.c_str(), *value);
  EXPECT_GE(*value, 0.010);
  EXPECT_LE(*value, 0.012);
  rig.Stop();
}

}  // namespace
}  // namespace fathom
