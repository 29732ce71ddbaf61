// Running a program (the real fathom binary) with its standard output and error kept
// apart, and a capture file the capture library refuses, for the tests that check
// what the binary says and returns.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace fathom::testing {

// Start-up failures and the analysis of the bundled captures take well under this; a
// hang (a FIFO held open) runs into it.
inline constexpr auto kExitLimit = std::chrono::seconds(10);

struct Outcome {
  std::optional<int> code;  // nullopt: still running at the limit (then killed)
  std::chrono::milliseconds took{};
  std::string out, err;
};

// Runs `argv` with standard output and error in files of their own in `dir`.
inline Outcome RunBinary(const TempDir& dir, const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit = kExitLimit) {
  const std::string out = dir.File("stdout"), err = dir.File("stderr");
  const auto began = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  Outcome r;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd p{pidfd, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(pidfd);
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) {
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  r.out = ReadAll(out);
  r.err = ReadAll(err);
  return r;
}

// A pcapng file with two interfaces of different link types (Ethernet, raw IP) and no
// packet: libpcap refuses it at the second interface.
inline void WriteTwoLinkTypePcapng(const std::string& path) {
  std::vector<uint8_t> bytes;
  auto put32 = [&](uint32_t v) {
    bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  };
  auto block = [&](uint32_t type, const std::vector<uint8_t>& body) {
    put32(type);
    put32(static_cast<uint32_t>(body.size() + 12));
    bytes.insert(bytes.end(), body.begin(), body.end());
    put32(static_cast<uint32_t>(body.size() + 12));
  };
  block(0x0A0D0D0A, {0x4D, 0x3C, 0x2B, 0x1A, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  block(0x00000001, {1, 0, 0, 0, 0, 0, 0, 0});    // Ethernet
  block(0x00000001, {101, 0, 0, 0, 0, 0, 0, 0});  // raw IP
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace fathom::testing
