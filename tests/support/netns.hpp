// Two network namespaces joined by a veth pair, made for one test and removed after
// it: the project's own test hosts. Needs root and iproute2; Available() says why not.
//
//   NetnsPair net;            // "a" 10.78.0.1/24 <-> "b" 10.78.0.2/24
//   if (!net.ok()) GTEST_SKIP() << net.why();
//   Process server = net.RunInB({rrpeer, "server", "10.78.0.2:8080", "10"});
//   std::jthread capture([&] { net.EnterA(); ... });
//
//   NetnsPair net6(Family::kIPv6);   // "a" fd78::1/64 <-> "b" fd78::2/64
//   Process server = net6.RunInB({rrpeer, "server", net6.EndpointB(8080), "10"});
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace fathom::testing {

// The addresses a NetnsPair gives its two ends.
enum class Family { kIPv4, kIPv6 };

inline const char* FamilyName(Family f) { return f == Family::kIPv6 ? "IPv6" : "IPv4"; }
// How a test parameter of this type is printed.
inline void PrintTo(Family f, std::ostream* os) { *os << FamilyName(f); }

// A child process, killed (SIGKILL) and reaped when the owner goes away.
class Process {
 public:
  Process() = default;
  explicit Process(pid_t pid) : pid_(pid) {}
  Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept {
    std::swap(pid_, o.pid_);
    return *this;
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Waits for the process to end; its exit code, or -1.
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Runs argv (argv[0] found on PATH), with stdout and stderr sent to `output` when given.
inline Process Spawn(const std::vector<std::string>& argv, const std::string& output = "/dev/null") {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return Process(pid);
}

inline int Run(const std::vector<std::string>& argv) { return Spawn(argv).Wait(); }

class NetnsPair {
 public:
  static constexpr const char* kAddressA = "10.78.0.1";
  static constexpr const char* kAddressB = "10.78.0.2";
  // An IPv6 pair's, from a unique local prefix. Added without duplicate address
  // detection, so that they are usable at once rather than tentative for a second.
  static constexpr const char* kAddress6A = "fd78::1";
  static constexpr const char* kAddress6B = "fd78::2";

  // The names carry the process id (each test case runs in a process of its own) and,
  // for an IPv6 pair, the family, so that no two pairs alive at once share one.
  explicit NetnsPair(Family family = Family::kIPv4) : family_(family) {
    const bool v6 = family == Family::kIPv6;
    std::string id = std::to_string(::getpid());
    a_ = (v6 ? "fathom6-a" : "fathom-a") + id;
    b_ = (v6 ? "fathom6-b" : "fathom-b") + id;
    vethA_ = (v6 ? "f6a" : "fa") + id;
    vethB_ = (v6 ? "f6b" : "fb") + id;
    if (::geteuid() != 0) {
      why_ = "needs root to create network namespaces";
      return;
    }
    if (Run({"ip", "netns", "add", a_}) != 0 || Run({"ip", "netns", "add", b_}) != 0) {
      why_ = "cannot create network namespaces (ip netns add failed)";
      return;
    }
    made_ = true;
    bool ok = Run({"ip", "link", "add", vethA_, "type", "veth", "peer", "name", vethB_}) == 0 &&
              Run({"ip", "link", "set", vethA_, "netns", a_}) == 0 &&
              Run({"ip", "link", "set", vethB_, "netns", b_}) == 0;
    if (!ok) {
      why_ = "cannot set up the veth pair between the namespaces";
      return;
    }
    auto addAddress = [&](const std::string& ns, const std::string& address, const std::string& dev) {
      std::vector<std::string> argv = {"ip", "-n", ns, "addr", "add", address + (v6 ? "/64" : "/24"), "dev", dev};
      if (v6) argv.push_back("nodad");
      return Run(argv) == 0;
    };
    if (!addAddress(a_, AddressA(), vethA_) || !addAddress(b_, AddressB(), vethB_)) {
      why_ = v6 ? "cannot give the veth pair IPv6 addresses (IPv6 disabled on this host?)"
                : "cannot give the veth pair its addresses";
      return;
    }
    ok = Run({"ip", "-n", a_, "link", "set", vethA_, "up"}) == 0 &&
         Run({"ip", "-n", b_, "link", "set", vethB_, "up"}) == 0 &&
         Run({"ip", "-n", a_, "link", "set", "lo", "up"}) == 0 &&
         Run({"ip", "-n", b_, "link", "set", "lo", "up"}) == 0;
    if (!ok) why_ = "cannot set up the veth pair between the namespaces";
  }
  ~NetnsPair() {
    if (made_) {
      Run({"ip", "netns", "del", a_});
      Run({"ip", "netns", "del", b_});
    }
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  Family family() const { return family_; }
  // The two ends' addresses, as RFC 5952 texts for IPv6.
  const char* AddressA() const { return family_ == Family::kIPv6 ? kAddress6A : kAddressA; }
  const char* AddressB() const { return family_ == Family::kIPv6 ? kAddress6B : kAddressB; }
  // An address as the host part of an endpoint: bracketed for IPv6.
  std::string Host(const std::string& address) const {
    return family_ == Family::kIPv6 ? "[" + address + "]" : address;
  }
  // "10.78.0.2:PORT" or "[fd78::2]:PORT": a socket endpoint on end b.
  std::string EndpointB(int port) const { return Host(AddressB()) + ":" + std::to_string(port); }
  const std::string& InterfaceA() const { return vethA_; }
  const std::string& InterfaceB() const { return vethB_; }
  const std::string& NamespaceA() const { return a_; }
  const std::string& NamespaceB() const { return b_; }

  Process RunInA(std::vector<std::string> argv, const std::string& output = "/dev/null") const {
    return runIn(a_, std::move(argv), output);
  }
  Process RunInB(std::vector<std::string> argv, const std::string& output = "/dev/null") const {
    return runIn(b_, std::move(argv), output);
  }

  // Moves the calling thread into namespace a (for a capture opened on InterfaceA), or b.
  bool EnterA() const { return enter(a_); }
  bool EnterB() const { return enter(b_); }

 private:
  static bool enter(const std::string& ns) {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
  }

  static Process runIn(const std::string& ns, std::vector<std::string> argv, const std::string& output) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return Spawn(argv, output);
  }

  Family family_;
  std::string a_, b_, vethA_, vethB_, why_;
  bool made_ = false;
};

}  // namespace fathom::testing
