// The pieces the end-to-end tests of faults and of flow lifetimes share: the real
// fathom binary run in network namespace "a" of a veth pair (tests/support/netns.hpp),
// a StatsD agent socket in the same namespace that the test can open late, leave unread
// or close, and bounded waits for what the daemon writes, reports or does.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/report_interval.hpp"
#include "support/loopback_udp.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace fathom::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline bool Contains(const std::string& path, const std::string& text) {
  return ReadAll(path).find(text) != std::string::npos;
}

// How often `needle` occurs in `text`.
inline std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Polls `pred` every few milliseconds for at most `limit` (the daemon's side effects
// land in files and sockets, which offer nothing to wait on).
template <typename Pred>
bool Until(Pred pred, std::chrono::milliseconds limit) {
  constexpr auto kPollPause = 20ms;
  auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollPause);
  }
  return true;
}

// A child started in a named network namespace (or the test's own when `netns` is
// empty), with standard output and error sent to `output` and no core dumps. Killed
// (SIGKILL) and reaped by the destructor unless it has already been reaped.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& output, const std::string& netns = "") {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string nsPath = netns.empty() ? "" : "/var/run/netns/" + netns;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!nsPath.empty()) {
        int ns = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
      }
      int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      // SIGQUIT's default action must not leave core files behind.
      rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signo) const {
    if (pid_ > 0) ::kill(pid_, signo);
  }
  // Waits at most `limit` for the child to end; its wait status, or nullopt if it is
  // still running (it is then left running).
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(limit.count()));
      ::close(pidfd);
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    return status;
  }
  // Whether the child is still running (not ended, not a zombie).
  bool Alive() const {
    if (pid_ <= 0) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  // CPU time (user + system) the child has used so far.
  std::chrono::milliseconds CpuTime() const {
    std::string stat = ReadAll("/proc/" + std::to_string(pid_) + "/stat");
    // Fields after the command name, which ends with the last ')'.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    constexpr std::size_t kUtime = 11, kStime = 12;  // fields 14 and 15, counted from the state
    if (f.size() <= kStime) return std::chrono::milliseconds(-1);
    const long ticks = std::stol(f[kUtime]) + std::stol(f[kStime]);
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
};

// The wait status of a normal exit with `code`, for comparisons.
inline bool ExitedWith(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// A StatsD agent: a UDP socket on 127.0.0.1 in the namespace of the calling thread's
// choosing. The socket reports the kernel's count of datagrams it dropped for lack of
// receive buffer room (SO_RXQ_OVFL) with every datagram it hands over.
class Agent {
 public:
  // Binds 127.0.0.1:`port` (0: any) inside network namespace `net` a, with a receive
  // buffer of `rcvbuf` bytes when given.
  static std::unique_ptr<Agent> InA(const NetnsPair& net, uint16_t port = 0, int rcvbuf = 0) {
    std::unique_ptr<Agent> agent;
    std::thread([&] {
      if (net.EnterA()) agent.reset(new Agent(port, rcvbuf));
    }).join();
    if (agent && agent->fd_ < 0) agent.reset();
    return agent;
  }
  ~Agent() {
    if (fd_ >= 0) ::close(fd_);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // Datagrams the kernel dropped at this socket, as of the last datagram received.
  uint32_t kernelDrops() const { return drops_; }

  std::optional<std::string> Receive(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    std::string buf(65536, '\0');
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) std::memcpy(&drops_, CMSG_DATA(c), sizeof drops_);
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  // Receives datagrams until a line satisfies `pred` or `limit` passes; every line
  // received is appended to `seen`. Returns the matching line.
  template <typename Pred>
  std::optional<std::string> ReceiveLine(Pred pred, std::chrono::milliseconds limit, std::vector<std::string>& seen) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto d = Receive(std::max(left, std::chrono::milliseconds(1)));
      if (!d) continue;
      std::istringstream ss(*d);
      std::optional<std::string> hit;
      for (std::string line; std::getline(ss, line);) {
        seen.push_back(line);
        if (!hit && pred(line)) hit = line;
      }
      if (hit) return hit;
    }
    return std::nullopt;
  }

 private:
  Agent(uint16_t port, int rcvbuf) {
    fd_ = BindLoopbackUdp(port, rcvbuf, port_);
    if (fd_ < 0) return;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  uint32_t drops_ = 0;
};

// The value of a StatsD line "name:value|type|...".
inline double LineValue(const std::string& line) {
  auto colon = line.find(':');
  return colon == std::string::npos ? -1 : std::strtod(line.c_str() + colon + 1, nullptr);
}

inline bool IsAverage(const std::string& line) { return line.starts_with("system.net.tcp.rtt.avg:"); }

// The daemon's times, in seconds: how long flows live, `idle_ttl` and `expired_ttl` (0:
// not written, so no close timer), and how often it reports, `report_interval` (0: not
// written, the product's 30 s, for a test whose run must see no tick before its stop).
struct DaemonTimes {
  int idleTtl = 300;
  int expiredTtl = 0;
  int reportInterval = 0;
};

// A daemon configuration capturing on namespace a's end of the veth pair and
// reporting to 127.0.0.1:`agentPort` there.
inline std::string WriteDaemonConfig(const std::string& path, const NetnsPair& net, uint16_t agentPort,
                                     const std::string& logLevel = "info", DaemonTimes times = {}) {
  std::ofstream out(path);
  out << "init_config:\n  snaplen: 96\n  idle_ttl: " << times.idleTtl << "\n";
  if (times.expiredTtl > 0) out << "  expired_ttl: " << times.expiredTtl << "\n";
  if (times.reportInterval > 0) out << ReportIntervalLine(times.reportInterval);
  out << "  statsd_ip: 127.0.0.1\n  statsd_port: " << agentPort << "\n  log_to_file: true\n  log_level: " << logLevel
      << "\n"
      << "instances:\n  - interface: " << net.InterfaceA() << "\n    ips: [" << NetnsPair::kAddressB << "]\n";
  return path;
}

// A running daemon, its log file and its standard output and error.
struct Daemon {
  std::unique_ptr<Child> child;
  std::string log, out;

  // Starts `binary` on configuration `cfg` in network namespace `netns` (the test's own
  // when empty); returns at once.
  static Daemon Start(const std::string& binary, const std::string& cfg, std::string log, std::string out,
                      const std::string& netns = "") {
    Daemon d{nullptr, std::move(log), std::move(out)};
    d.child = std::make_unique<Child>(std::vector<std::string>{binary, "-cfg", cfg, "-log", d.log}, d.out, netns);
    return d;
  }
  // Whether it has started capturing (or reading its capture file) within `limit`.
  bool Capturing(std::chrono::milliseconds limit) const {
    return Until([&] { return Contains(log, "reading in packets"); }, limit);
  }
  std::string Describe() const { return "log:\n" + ReadAll(log) + "output:\n" + ReadAll(out); }
  // SIGTERM, then the exit status within `limit`.
  std::optional<int> Stop(std::chrono::milliseconds limit) {
    child->Signal(SIGTERM);
    return child->Wait(limit);
  }
};

// A request/response server in namespace b, ready when this returns true.
inline bool StartServer(const NetnsPair& net, const TempDir& dir, int port, int delayMs, Process& server) {
  const std::string out = dir.File("server" + std::to_string(port) + ".out");
  server = net.RunInB({FATHOM_RRPEER, "server", std::string(NetnsPair::kAddressB) + ":" + std::to_string(port),
                       std::to_string(delayMs)},
                      out);
  return Until([&] { return Contains(out, "listening"); }, 10s);
}

// `requests` request/response exchanges on each of `connections` connections (one after
// the other, each closed normally) from namespace a, `gapMs` between a response and the
// next request; true when all were answered.
inline bool Exchange(const NetnsPair& net, const TempDir& dir, int port, int requests, int connections = 1,
                     int gapMs = 0) {
  constexpr int kRequestBytes = 100;
  Process client = net.RunInA({FATHOM_RRPEER, "client", std::string(NetnsPair::kAddressB) + ":" + std::to_string(port),
                               std::to_string(requests), std::to_string(kRequestBytes), std::to_string(connections),
                               std::to_string(gapMs)},
                              dir.File("client.out"));
  return client.Wait() == 0;
}

}  // namespace fathom::testing
