// fathom-rrpeer: request/response TCP traffic with a known server delay, for tests,
// recordings and benchmarks on the project's own network namespaces.
//
//   fathom-rrpeer server ENDPOINT DELAY_MS
//       answers every request DELAY_MS after it arrived, one connection at a time.
//   fathom-rrpeer client ENDPOINT REQUESTS [REQUEST_BYTES] [CONNECTIONS] [GAP_MS] [MBIT_S]
//       sends REQUESTS requests on each of CONNECTIONS connections, one at a time,
//       waiting GAP_MS between a response and the next request; prints the median
//       response time in microseconds. REQUEST_BYTES goes up to 4 GiB - 1: one request
//       of hundreds of MB is a bulk upload (neither side holds it in memory). MBIT_S
//       paces what the client sends to that many megabits per second (0: unpaced).
//
// ENDPOINT is A.B.C.D:PORT or [IPV6]:PORT, e.g. 10.77.0.2:8080 or [fd77::2]:8080. A
// server on an IPv6 address takes IPv6 connections only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kUsage = 2;
constexpr int kFailure = 1;
constexpr int kBacklog = 64;
constexpr std::size_t kDefaultRequestBytes = 100;
constexpr std::size_t kDefaultResponseBytes = 200;
// A request is written and read through a buffer of at most this size, so that a bulk
// request costs neither side its size in memory.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

constexpr const char* kUsageText =
    "usage: fathom-rrpeer server ENDPOINT DELAY_MS\n"
    "       fathom-rrpeer client ENDPOINT REQUESTS [REQUEST_BYTES] [CONNECTIONS] [GAP_MS] [MBIT_S]\n"
    "ENDPOINT: A.B.C.D:PORT or [IPV6]:PORT\n";

// A socket address of either family and its length.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;

  int Family() const { return addr.ss_family; }
  const sockaddr* Addr() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// "A.B.C.D:PORT" or "[IPV6]:PORT", PORT 1..65535; false when it is neither.
bool parseEndpoint(const std::string& s, Endpoint& out) {
  const std::size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string portText = s.substr(colon + 1);
  // Digits alone: strtoul would also take a sign or leading blanks.
  constexpr unsigned long kMaxPort = 65535;
  if (portText.empty() || portText.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long port = std::strtoul(portText.c_str(), nullptr, 10);
  if (port == 0 || port > kMaxPort) return false;
  std::string host = s.substr(0, colon);
  out = Endpoint{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto& a = reinterpret_cast<sockaddr_in6&>(out.addr);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    out.len = sizeof a;
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a.sin6_addr) == 1;
  }
  auto& a = reinterpret_cast<sockaddr_in&>(out.addr);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  out.len = sizeof a;
  return inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1;
}

bool readFull(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, buf, n);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, buf, n);
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads and drops n bytes.
bool skipFull(int fd, std::vector<char>& buf, std::size_t n) {
  while (n > 0) {
    const std::size_t part = std::min(n, buf.size());
    if (!readFull(fd, buf.data(), part)) return false;
    n -= part;
  }
  return true;
}

// Requests are framed by a 4-byte big-endian length.
void serveConnection(int fd, int delayMs, std::size_t responseBytes) {
  std::vector<char> response(responseBytes, 'r'), request(kChunkBytes);
  for (;;) {
    uint32_t len = 0;
    if (!readFull(fd, reinterpret_cast<char*>(&len), sizeof len)) break;
    if (!skipFull(fd, request, ntohl(len))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    if (!writeFull(fd, response.data(), response.size())) break;
  }
  ::close(fd);
}

int server(const Endpoint& at, int delayMs, std::size_t responseBytes) {
  int s = ::socket(at.Family(), SOCK_STREAM, 0);
  if (s < 0) {
    std::perror("fathom-rrpeer: socket");
    return kFailure;
  }
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // An IPv6 server is one: a wildcard address would take IPv4 connections as well.
  if (at.Family() == AF_INET6 && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    std::perror("fathom-rrpeer: IPV6_V6ONLY");
    return kFailure;
  }
  if (::bind(s, at.Addr(), at.len) != 0 || ::listen(s, kBacklog) != 0) {
    std::perror("fathom-rrpeer: listen");
    return kFailure;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    int c = ::accept(s, nullptr, nullptr);
    if (c < 0) continue;
    serveConnection(c, delayMs, responseBytes);
  }
}

int client(const Endpoint& to, int requests, std::size_t requestBytes, int connections, int gapMs,
           unsigned mbitPerSecond) {
  std::vector<double> micros;
  std::size_t responseBytes = kDefaultResponseBytes;
  // The frame's length, then the body: the head of the buffer, then whole buffers.
  std::vector<char> request(std::min(requestBytes, kChunkBytes - sizeof(uint32_t)) + sizeof(uint32_t), 'q'),
      response(responseBytes);
  uint32_t len = htonl(static_cast<uint32_t>(requestBytes));
  std::memcpy(request.data(), &len, sizeof len);
  auto sendRequest = [&](int fd) {
    const std::size_t first = request.size() - sizeof len;
    if (!writeFull(fd, request.data(), request.size())) return false;
    for (std::size_t left = requestBytes - first; left > 0;) {
      const std::size_t part = std::min(left, request.size());
      if (!writeFull(fd, request.data(), part)) return false;
      left -= part;
    }
    return true;
  };
  for (int c = 0; c < connections; ++c) {
    int fd = ::socket(to.Family(), SOCK_STREAM, 0);
    if (fd < 0) {
      std::perror("fathom-rrpeer: socket");
      return kFailure;
    }
    // TCP paces by itself when asked to (no fq qdisc needed).
    const uint64_t bytesPerSecond = uint64_t{mbitPerSecond} * 1'000'000 / 8;
    if (mbitPerSecond > 0 &&
        setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &bytesPerSecond, sizeof bytesPerSecond) != 0) {
      std::perror("fathom-rrpeer: pacing");
      return kFailure;
    }
    if (::connect(fd, to.Addr(), to.len) != 0) {
      std::perror("fathom-rrpeer: connect");
      return kFailure;
    }
    for (int i = 0; i < requests; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      if (!sendRequest(fd) || !readFull(fd, response.data(), response.size())) {
        std::fprintf(stderr, "fathom-rrpeer: connection lost\n");
        return kFailure;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    }
    ::close(fd);
  }
  std::sort(micros.begin(), micros.end());
  std::printf("requests %zu median_us %.0f\n", micros.size(), micros.empty() ? 0.0 : micros[micros.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "%s", kUsageText);
    return kUsage;
  }
  Endpoint addr;
  if (!parseEndpoint(argv[2], addr)) {
    std::fprintf(stderr, "fathom-rrpeer: bad endpoint \"%s\" (A.B.C.D:PORT or [IPV6]:PORT, PORT 1 to 65535)\n",
                 argv[2]);
    return kUsage;
  }
  std::string mode = argv[1];
  if (mode == "server") {
    return server(addr, std::atoi(argv[3]), kDefaultResponseBytes);
  }
  if (mode == "client") {
    std::size_t requestBytes = kDefaultRequestBytes;
    if (argc > 4) {
      // The frame carries the length in 32 bits: a larger request would wrap and leave
      // the server waiting for bytes that never come.
      char* end = nullptr;
      const unsigned long long n = std::strtoull(argv[4], &end, 10);
      if (*argv[4] == '\0' || *end != '\0' || n > std::numeric_limits<uint32_t>::max()) {
        std::fprintf(stderr, "fathom-rrpeer: bad request size %s (0 to %u bytes)\n", argv[4],
                     std::numeric_limits<uint32_t>::max());
        return kUsage;
      }
      requestBytes = static_cast<std::size_t>(n);
    }
    return client(addr, std::atoi(argv[3]), requestBytes, argc > 5 ? std::atoi(argv[5]) : 1,
                  argc > 6 ? std::atoi(argv[6]) : 0,
                  argc > 7 ? static_cast<unsigned>(std::strtoul(argv[7], nullptr, 10)) : 0);
  }
  std::fprintf(stderr, "fathom-rrpeer: unknown mode %s\n", mode.c_str());
  return kUsage;
}
