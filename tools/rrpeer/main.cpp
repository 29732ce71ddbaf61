// fathom-rrpeer: request/response TCP traffic with a known server delay, for tests,
// recordings and benchmarks on the project's own network namespaces.
//
//   fathom-rrpeer server IP:PORT DELAY_MS
//       answers every request DELAY_MS after it arrived, one connection at a time.
//   fathom-rrpeer client IP:PORT REQUESTS [REQUEST_BYTES] [CONNECTIONS] [GAP_MS]
//       sends REQUESTS requests on each of CONNECTIONS connections, one at a time,
//       waiting GAP_MS between a response and the next request; prints the median
//       response time in microseconds.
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
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kUsage = 2;
constexpr int kFailure = 1;
constexpr int kBacklog = 64;
constexpr std::size_t kDefaultRequestBytes = 100;
constexpr std::size_t kDefaultResponseBytes = 200;

bool parseEndpoint(const std::string& s, sockaddr_in& out) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(std::atoi(s.c_str() + colon + 1)));
  return inet_pton(AF_INET, s.substr(0, colon).c_str(), &out.sin_addr) == 1;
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

// Requests are framed by a 4-byte big-endian length.
void serveConnection(int fd, int delayMs, std::size_t responseBytes) {
  std::vector<char> response(responseBytes, 'r'), request;
  for (;;) {
    uint32_t len = 0;
    if (!readFull(fd, reinterpret_cast<char*>(&len), sizeof len)) break;
    request.resize(ntohl(len));
    if (!readFull(fd, request.data(), request.size())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    if (!writeFull(fd, response.data(), response.size())) break;
  }
  ::close(fd);
}

int server(const sockaddr_in& addr, int delayMs, std::size_t responseBytes) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, kBacklog) != 0) {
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

int client(const sockaddr_in& addr, int requests, std::size_t requestBytes, int connections, int gapMs) {
  std::vector<double> micros;
  std::size_t responseBytes = kDefaultResponseBytes;
  std::vector<char> request(requestBytes + 4, 'q'), response(responseBytes);
  uint32_t len = htonl(static_cast<uint32_t>(requestBytes));
  std::memcpy(request.data(), &len, sizeof len);
  for (int c = 0; c < connections; ++c) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("fathom-rrpeer: connect");
      return kFailure;
    }
    for (int i = 0; i < requests; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      if (!writeFull(fd, request.data(), request.size()) || !readFull(fd, response.data(), response.size())) {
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
    std::fprintf(stderr,
                 "usage: fathom-rrpeer server IP:PORT DELAY_MS\n"
                 "       fathom-rrpeer client IP:PORT REQUESTS [REQUEST_BYTES] [CONNECTIONS] [GAP_MS]\n");
    return kUsage;
  }
  sockaddr_in addr;
  if (!parseEndpoint(argv[2], addr)) {
    std::fprintf(stderr, "fathom-rrpeer: bad endpoint %s\n", argv[2]);
    return kUsage;
  }
  std::string mode = argv[1];
  if (mode == "server") {
    return server(addr, std::atoi(argv[3]), kDefaultResponseBytes);
  }
  if (mode == "client") {
    return client(addr, std::atoi(argv[3]), argc > 4 ? std::strtoul(argv[4], nullptr, 10) : kDefaultRequestBytes,
                  argc > 5 ? std::atoi(argv[5]) : 1, argc > 6 ? std::atoi(argv[6]) : 0);
  }
  std::fprintf(stderr, "fathom-rrpeer: unknown mode %s\n", mode.c_str());
  return kUsage;
}
