// Two network namespaces joined by a veth pair, made for one test and removed after
// it: the project's own test hosts. Needs root and iproute2; Available() says why not.
//
//   NetnsPair net;            // "a" 10.78.0.1/24 <-> "b" 10.78.0.2/24
//   if (!net.ok()) GTEST_SKIP() << net.why();
//   Process server = net.RunInB({rrpeer, "server", "10.78.0.2:8080", "10"});
//   std::jthread capture([&] { net.EnterA(); ... });
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace fathom::testing {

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

  NetnsPair() {
    std::string id = std::to_string(::getpid());
    a_ = "fathom-a" + id;
    b_ = "fathom-b" + id;
    vethA_ = "fa" + id;
    vethB_ = "fb" + id;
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
              Run({"ip", "link", "set", vethB_, "netns", b_}) == 0 &&
              Run({"ip", "-n", a_, "addr", "add", std::string(kAddressA) + "/24", "dev", vethA_}) == 0 &&
              Run({"ip", "-n", b_, "addr", "add", std::string(kAddressB) + "/24", "dev", vethB_}) == 0 &&
              Run({"ip", "-n", a_, "link", "set", vethA_, "up"}) == 0 &&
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
  const std::string& InterfaceA() const { return vethA_; }
  const std::string& NamespaceA() const { return a_; }
  const std::string& NamespaceB() const { return b_; }

  Process RunInA(std::vector<std::string> argv, const std::string& output = "/dev/null") const {
    return runIn(a_, std::move(argv), output);
  }
  Process RunInB(std::vector<std::string> argv, const std::string& output = "/dev/null") const {
    return runIn(b_, std::move(argv), output);
  }

  // Moves the calling thread into namespace a (for a capture opened on InterfaceA).
  bool EnterA() const {
    int fd = ::open(("/var/run/netns/" + a_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
  }

 private:
  static Process runIn(const std::string& ns, std::vector<std::string> argv, const std::string& output) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return Spawn(argv, output);
  }

  std::string a_, b_, vethA_, vethB_, why_;
  bool made_ = false;
};

}  // namespace fathom::testing
