// The Prometheus endpoint's HTTP server over real loopback sockets: what it answers,
// and that slow, idle and silent clients cannot keep a scrape out, hold more than the
// bound of connections, or hold up the stop.
#include "prometheus/endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.hpp"
#include "support/log_capture.hpp"
#include "support/slowdown.hpp"

namespace fathom::prometheus {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// UBSan (in the address build) checks a virtual call's object by reading a vtable it
// has not seen yet through a pipe (compiler-rt's IsAccessibleMemoryRange): with no
// descriptor free, as a test of running out of them needs, it reports a false "invalid
// vptr" and ends the test.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kChecksNeedADescriptor = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kChecksNeedADescriptor = true;
#else
constexpr bool kChecksNeedADescriptor = false;
#endif
#else
constexpr bool kChecksNeedADescriptor = false;
#endif

constexpr const char* kScrape = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

std::unique_ptr<Endpoint> Listen() {
  auto e = Endpoint::Listen(config::ListenAddress{*IPAddress::Parse("127.0.0.1"), 0}, {}, "1.2.3");
  EXPECT_TRUE(e) << (e ? "" : e.Err().Message());
  if (!e) return nullptr;
  std::unique_ptr<Endpoint> endpoint = std::move(e).Value();
  endpoint->Serve();
  return endpoint;
}

// `fd` (a fresh TCP socket) connected to the endpoint's port.
UniqueFd Connect(uint16_t port, UniqueFd fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  return fd;
}

bool Send(const UniqueFd& fd, std::string_view bytes) {
  return ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Bytes until `done` holds of what came, the end of the stream, or `limit`.
template <typename Done>
std::string ReceiveUntil(const UniqueFd& fd, Done done, std::chrono::milliseconds limit, bool* ended = nullptr) {
  std::string got;
  const auto until = Clock::now() + limit;
  if (ended) *ended = false;
  while (!done(got)) {
    // Looked at once at least, however short the limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<decltype(left)>(left, 0))) <= 0) {
      if (left <= 0) break;
      continue;
    }
    char buf[65536];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      if (ended) *ended = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Whether `text` holds `count` whole answers (each by its Content-Length).
bool HasAnswers(const std::string& text, int count) {
  std::size_t at = 0;
  for (int i = 0; i < count; ++i) {
    const std::size_t head = text.find("\r\n\r\n", at);
    if (head == std::string::npos) return false;
    const std::size_t cl = text.find("Content-Length: ", at);
    const std::size_t length = cl < head ? std::stoul(text.substr(cl + 16)) : 0;
    if (text.size() < head + 4 + length) return false;
    at = head + 4 + length;
  }
  return true;
}

// One answer read from `fd`; nothing within `limit`.
std::optional<std::string> Answer(const UniqueFd& fd, std::chrono::milliseconds limit = 2000ms * testing::kSlowdown) {
  std::string got = ReceiveUntil(fd, [](const std::string& t) { return HasAnswers(t, 1); }, limit);
  if (!HasAnswers(got, 1)) return std::nullopt;
  return got;
}

// Whether the endpoint has closed `fd` (or reset it): the end of the stream within `limit`.
bool ClosedByServer(const UniqueFd& fd, std::chrono::milliseconds limit) {
  bool ended = false;
  ReceiveUntil(fd, [](const std::string&) { return false; }, limit, &ended);
  return ended;
}

TEST(EndpointTest, AnswersMetricsKeepsAliveAndSays404ForOtherPaths) {
  auto e = Listen();
  ASSERT_TRUE(e);
  ASSERT_NE(e->Port(), 0);
  UniqueFd c = Connect(e->Port());
  ASSERT_TRUE(Send(c, kScrape));
  auto a = Answer(c);
  ASSERT_TRUE(a);
  EXPECT_THAT(*a, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(*a, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  EXPECT_THAT(*a, HasSubstr("Keep-Alive: timeout=5, max=100\r\n"));
  EXPECT_THAT(*a, HasSubstr("fathom_build_info{version=\"1.2.3\"} 1\n"));
  EXPECT_EQ(a->substr(a->find("\r\n\r\n") + 4), e->Render());

  // The same connection, kept alive: another path, then two requests sent at once.
  ASSERT_TRUE(Send(c, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  a = Answer(c);
  ASSERT_TRUE(a);
  EXPECT_THAT(*a, StartsWith("HTTP/1.1 404 "));
  ASSERT_TRUE(Send(c, std::string(kScrape) + "HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  bool ended = false;
  const std::string both = ReceiveUntil(c, [](const std::string&) { return false; }, 2000ms * testing::kSlowdown, &ended);
  EXPECT_TRUE(ended) << "Connection: close";
  EXPECT_TRUE(HasAnswers(both, 1));
  const std::size_t second = both.find("HTTP/1.1 200 OK", 1);
  ASSERT_NE(second, std::string::npos) << both;
  EXPECT_THAT(both.substr(second), HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(both.ends_with("\r\n\r\n")) << "HEAD: no body";
}

// Listening comes before the privilege drop, serving after it: a request sent in between
// waits in the backlog, unread, and is answered once the endpoint serves.
TEST(EndpointTest, NothingIsReadBeforeServe) {
  auto listening = Endpoint::Listen(config::ListenAddress{*IPAddress::Parse("127.0.0.1"), 0}, {}, "1.2.3");
  ASSERT_TRUE(listening);
  std::unique_ptr<Endpoint> e = std::move(listening).Value();
  UniqueFd c = Connect(e->Port());
  ASSERT_TRUE(Send(c, kScrape));
  EXPECT_FALSE(Answer(c, 300ms)) << "answered before Serve";
  e->Serve();
  auto a = Answer(c);
  ASSERT_TRUE(a);
  EXPECT_THAT(*a, StartsWith("HTTP/1.1 200 OK\r\n"));
}

// A request sent and then the sending side shut (as `nc -N` does): answered, then closed.
TEST(EndpointTest, AnswersARequestWhoseClientShutItsSendingSide) {
  auto e = Listen();
  ASSERT_TRUE(e);
  UniqueFd c = Connect(e->Port());
  ASSERT_TRUE(Send(c, "GET /metrics HTTP/1.0\r\n\r\n"));
  ::shutdown(c.get(), SHUT_WR);
  bool ended = false;
  const std::string got = ReceiveUntil(c, [](const std::string&) { return false; }, 2000ms * testing::kSlowdown, &ended);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(HasAnswers(got, 1)) << got;
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
}

// The bound of connections, every one of them trickling a request one byte at a time:
// a scrape that comes then is answered at once, and the trickling clients' requests are
// never answered.
TEST(EndpointTest, AScrapeIsAnsweredAtOnceWhileTheBoundOfClientsTrickleTheirRequests) {
  auto e = Listen();
  ASSERT_TRUE(e);
  std::vector<UniqueFd> slow;
  for (std::size_t i = 0; i < Endpoint::kMaxConnections; ++i) {
    slow.push_back(Connect(e->Port()));
    ASSERT_TRUE(Send(slow.back(), "G"));
  }
  // One byte each, every 100 ms, on a thread of their own, for 2 s.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string head = "ET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    for (std::size_t i = 0; i < 20 && !done; ++i) {
      for (const UniqueFd& s : slow) Send(s, std::string(1, i < head.size() ? head[i] : 'a'));
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  for (int scrape = 0; scrape < 3; ++scrape) {
    const auto asked = Clock::now();
    UniqueFd c = Connect(e->Port());
    ASSERT_TRUE(Send(c, kScrape));
    auto a = Answer(c, 1000ms * testing::kSlowdown);
    ASSERT_TRUE(a) << "scrape " << scrape;
    EXPECT_THAT(*a, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_LT(Clock::now() - asked, 500ms * testing::kSlowdown);
  }
  done = true;
  trickle.join();
}

// A request not whole within kRequestDeadline of the accept: the connection is closed
// then, however steadily its bytes come.
TEST(EndpointTest, ARequestNotWholeByItsDeadlineIsClosed) {
  auto e = Listen();
  ASSERT_TRUE(e);
  const auto connected = Clock::now();
  UniqueFd c = Connect(e->Port());
  ASSERT_TRUE(Send(c, "GET /metrics HTTP/1.1\r\n"));
  bool closed = false;
  while (!closed && Clock::now() - connected < Endpoint::kRequestDeadline + 2s * testing::kSlowdown) {
    Send(c, "X");  // fails once the endpoint has reset the connection
    closed = ClosedByServer(c, 400ms);
  }
  const auto after = Clock::now() - connected;
  EXPECT_TRUE(closed);
  EXPECT_GE(after, Endpoint::kRequestDeadline - 100ms);
  EXPECT_LT(after, Endpoint::kRequestDeadline + 1s * testing::kSlowdown);
  // A head longer than the bound is closed without an answer.
  UniqueFd big = Connect(e->Port());
  Send(big, "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(Endpoint::kMaxRequestHead, 'a'));
  bool ended = false;
  const std::string got =
      ReceiveUntil(big, [](const std::string&) { return false; }, 2000ms * testing::kSlowdown, &ended);
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, "");
}

// Three times the bound of idle connections (they connect and say nothing): the
// endpoint keeps at most the bound of them open (it closes the oldest), and a scrape
// after them is answered at once.
TEST(EndpointTest, IdleConnectionsBeyondTheBoundAreClosedAndAScrapeIsAnswered) {
  auto e = Listen();
  ASSERT_TRUE(e);
  std::vector<UniqueFd> idle;
  for (std::size_t i = 0; i < 3 * Endpoint::kMaxConnections; ++i) idle.push_back(Connect(e->Port()));
  const auto asked = Clock::now();
  UniqueFd c = Connect(e->Port());
  ASSERT_TRUE(Send(c, kScrape));
  auto a = Answer(c, 1000ms * testing::kSlowdown);
  ASSERT_TRUE(a);
  EXPECT_THAT(*a, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(Clock::now() - asked, 500ms * testing::kSlowdown);
  // The oldest were closed; the endpoint holds no more than its bound, the scrape's
  // connection among them.
  std::size_t open = 0;
  for (const UniqueFd& i : idle) open += ClosedByServer(i, 1ms) ? 0 : 1;
  EXPECT_LE(open + 1, Endpoint::kMaxConnections);
  EXPECT_GE(open + 1, Endpoint::kMaxConnections - 1);
  EXPECT_TRUE(ClosedByServer(idle.front(), 1ms));
}

// The stop, with the bound of clients holding connections (trickling requests, idle,
// kept alive after an answer, a request they do not read the answer of): at once.
TEST(EndpointTest, TheStopIsAtOnceWhileClientsHoldConnections) {
  auto e = Listen();
  ASSERT_TRUE(e);
  std::vector<UniqueFd> clients;
  for (std::size_t i = 0; i < Endpoint::kMaxConnections - 2; ++i) {
    clients.push_back(Connect(e->Port()));
    if (i % 2 == 0) Send(clients.back(), "GET /metrics HTTP/1.1\r\nHost");
  }
  UniqueFd kept = Connect(e->Port());
  ASSERT_TRUE(Send(kept, kScrape));
  ASSERT_TRUE(Answer(kept));
  UniqueFd unread = Connect(e->Port());
  ASSERT_TRUE(Send(unread, kScrape));
  std::this_thread::sleep_for(100ms);
  const auto asked = Clock::now();
  e.reset();
  EXPECT_LT(Clock::now() - asked, 200ms * testing::kSlowdown);
  for (const UniqueFd& c : clients) EXPECT_TRUE(ClosedByServer(c, 100ms));
  EXPECT_TRUE(ClosedByServer(kept, 100ms));
}

// The process out of descriptors (by others than the endpoint): the accept fails, and
// the endpoint says so once and waits a moment between tries rather than spinning on
// a listener that stays ready; the scraper waits in the kernel's queue and is answered
// once descriptors are free again.
TEST(EndpointTest, OutOfDescriptorsItWaitsWithoutSpinningAndAnswersOnceTheyAreFree) {
  if (kChecksNeedADescriptor) GTEST_SKIP() << "the sanitizers' checks need a free descriptor";
  log::ScopedCapture capture(log::Level::Warn);
  auto e = Listen();
  ASSERT_TRUE(e);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Every descriptor below a lowered limit taken, then the connection made (its socket
  // first): the endpoint cannot accept it before.
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::vector<UniqueFd> taken;
  rlimit lowered = limit;
  lowered.rlim_cur = static_cast<rlim_t>(sock.get()) + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  for (int fd; (fd = ::dup(sock.get())) >= 0;) taken.emplace_back(fd);
  UniqueFd c = Connect(e->Port(), std::move(sock));
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  ASSERT_TRUE(Send(c, kScrape));
  EXPECT_FALSE(Answer(c, 500ms));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const auto cpu = [](const rusage& r) {
    return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  // A spinning loop would take the whole half second.
  EXPECT_LT(cpu(after) - cpu(before), 100ms * testing::kSlowdown);
  taken.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  auto a = Answer(c, 1000ms * testing::kSlowdown);
  ASSERT_TRUE(a);
  EXPECT_THAT(*a, StartsWith("HTTP/1.1 200 OK\r\n"));
  e.reset();
  const auto said = capture.Messages();
  EXPECT_EQ(std::count_if(said.begin(), said.end(),
                          [](const std::string& m) { return m.find("cannot accept a connection") != std::string::npos; }),
            1);
  EXPECT_THAT(said, Contains("Prometheus endpoint: cannot accept a connection: Too many open files; trying again "
                             "every 100 ms"));
}

}  // namespace
}  // namespace fathom::prometheus
