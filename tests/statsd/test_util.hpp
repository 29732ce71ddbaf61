// Real sockets and environment helpers for the statsd tests: a UDP receiver on
// 127.0.0.1, a unixgram receiver in a temporary directory, scoped environment variables.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace statsd::testing {

// A receive returns as soon as a datagram arrives, so the full five seconds pass only when none
// comes.
inline constexpr auto kReceiveWait = std::chrono::seconds(5);

// Receives one datagram within `wait`, or nothing.
inline std::optional<std::string> ReceiveFrom(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  // Zero is a timeout and -1 a failed poll; both come back as nothing.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  // Larger than any UDP payload over IPv4 (65,507 bytes). recv would silently cut a datagram
  // longer than the buffer.
  std::string buf(65536, '\0');
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  // An empty datagram gives n == 0 and so an empty string, which a caller can tell from nullopt.
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Sole owner of a descriptor, with -1 for none. The declared moves rule out copies, so two objects
// never close the same descriptor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Closes the descriptor held so far, then leaves the source at -1 so that its destructor closes
  // nothing.
  Socket& operator=(Socket&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Socket() { reset(); }
  int fd() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class UdpReceiver {
 public:
  UdpReceiver() : sock_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    // Zeroed, so sin_port is 0 and bind picks a free port; tests running side by side do not
    // collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(sock_.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // getsockname overwrites `a` with the bound address, which is where the chosen port is read
    // from.
    socklen_t len = sizeof a;
    ::getsockname(sock_.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int fd() const { return sock_.fd(); }
  std::optional<std::string> Receive(std::chrono::milliseconds wait = kReceiveWait) { return ReceiveFrom(sock_.fd(), wait); }

 private:
  Socket sock_;
  uint16_t port_ = 0;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "statsd_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error_code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

class UnixgramReceiver {
 public:
  explicit UnixgramReceiver(std::string path) : path_(std::move(path)) { Open(); }
  ~UnixgramReceiver() { Close(); }
  // Binds a new socket at the same path. After Close this plays an agent that restarts: a writer
  // connected to the old socket has to connect again.
  void Open() {
    sock_ = Socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(sock_.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  }
  // The socket goes away: closed and its path removed.
  void Close() {
    // Makes a second Close, such as the destructor's after an explicit one, do nothing.
    if (sock_.fd() < 0) return;
    sock_.reset();
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  int fd() const { return sock_.fd(); }
  std::optional<std::string> Receive(std::chrono::milliseconds wait = kReceiveWait) { return ReceiveFrom(sock_.fd(), wait); }

 private:
  std::string path_;
  Socket sock_;
};

// Sets (or with nullopt unsets) an environment variable for the scope. Tests that use
// it create no client before it is in place, so no other thread reads the environment.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string, because the setenv below may invalidate the pointer getenv returned.
    // old_ stays nullopt for an unset variable, which keeps it apart from an empty one.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object.
  const char* name_;
  std::optional<std::string> old_;
};

// Splits a payload into its LF-separated lines.
inline std::vector<std::string> Lines(std::string_view payload) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t lf = payload.find('\n');
    // Without a further LF, lf is npos and substr takes the rest. "a\nb" gives "a" and "b", "a\n"
    // gives "a" and "", and an empty payload gives one empty line.
    out.emplace_back(payload.substr(0, lf));
    if (lf == std::string_view::npos) return out;
    payload.remove_prefix(lf + 1);
  }
}

}  // namespace statsd::testing
