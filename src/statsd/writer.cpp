#include "statsd/writer.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace statsd {
namespace {

constexpr int kNoFd = -1;
// Datagrams handed to one sendmmsg call at most; the headers live on the stack.
constexpr std::size_t kMessagesPerCall = 64;

Error closedError() noexcept { return Error::Static(ErrorKind::Other, kClosedConnectionText); }

}  // namespace

void statsdWriter::WriteBatch(std::span<const std::string_view> datagrams, std::span<Error> errs) {
  for (std::size_t i = 0; i < datagrams.size(); ++i) errs[i] = Write(datagrams[i]).err;
}

datagramConn::~datagramConn() {
  WriterLock lock(mu_);
  if (fd_ != kNoFd) ::close(fd_);
}

WriteResult datagramConn::Write(std::string_view datagram) {
  ReaderLock lock(mu_);
  if (fd_ == kNoFd) return {0, closedError()};
  for (;;) {
    ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (n >= 0) return {static_cast<std::size_t>(n), {}};
    if (errno != EINTR) return {0, Error::System("write", errno)};
  }
}

// sendmmsg reports how many datagrams went out; when one fails, the call returns the
// count before it (or -1 with its errno when it was the first), so the failed one is
// recorded and the rest are handed over again. Each datagram thus gets the result a
// send of its own would have had.
void datagramConn::WriteBatch(std::span<const std::string_view> datagrams, std::span<Error> errs) {
  ReaderLock lock(mu_);
  if (fd_ == kNoFd) {
    for (Error& e : errs) e = closedError();
    return;
  }
  mmsghdr messages[kMessagesPerCall];
  iovec parts[kMessagesPerCall];
  for (std::size_t next = 0; next < datagrams.size();) {
    const std::size_t count = std::min(datagrams.size() - next, kMessagesPerCall);
    for (std::size_t i = 0; i < count; ++i) {
      parts[i] = {const_cast<char*>(datagrams[next + i].data()), datagrams[next + i].size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(fd_, messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (sent > 0) {
      for (std::size_t i = 0; i < static_cast<std::size_t>(sent); ++i) errs[next + i] = Error();
      next += static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      errs[next++] = Error::System("write", sent < 0 ? errno : EIO);
    }
  }
}

WriteResult datagramConn::WriteBefore(std::string_view datagram, std::chrono::steady_clock::time_point deadline) {
  ReaderLock lock(mu_);
  if (fd_ == kNoFd) return {0, closedError()};
  for (;;) {
    ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return {static_cast<std::size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, Error::System("write", errno)};
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return {0, Error::Static(ErrorKind::Timeout, "write: i/o timeout")};
    }
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec wait{static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
    pollfd p{fd_, POLLOUT, 0};
    if (::ppoll(&p, 1, &wait, nullptr) < 0 && errno != EINTR) return {0, Error::System("poll", errno)};
  }
}

Error datagramConn::Close() {
  WriterLock lock(mu_);
  if (fd_ == kNoFd) return closedError();
  int rc = ::close(fd_);
  int err = errno;
  fd_ = kNoFd;
  return rc == 0 ? Error() : Error::System("close", err);
}

std::string addressFromEnvironment() {
  const char* host = std::getenv(kAgentHostEnv);
  if (host == nullptr || *host == '\0') return {};
  const char* port = std::getenv(kAgentPortEnv);
  if (port == nullptr || *port == '\0') port = kDefaultAgentPort;
  std::string addr(host);
  addr += ':';
  addr += port;
  return addr;
}

Error udpWriter::SetWriteTimeout(std::chrono::nanoseconds) {
  return Error::Static(ErrorKind::Other, kUDPWriteTimeoutText);
}

Result<std::unique_ptr<udpWriter>> newUDPWriter(std::string_view addr) {
  std::string fromEnv;
  if (addr.empty()) {
    fromEnv = addressFromEnvironment();
    addr = fromEnv;
  }
  if (addr.empty()) return Error::Static(ErrorKind::Other, kNoAddressText);

  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Error::Text("address " + std::string(addr) + ": missing port in address");
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error::Text("address " + std::string(addr) + ": too many colons in address");
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // An empty host is the local system, as when dialling ":port".
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return Error::Text("lookup " + std::string(addr) + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

  Error last;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::System("socket", errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      return std::make_unique<udpWriter>(std::make_shared<datagramConn>(fd));
    }
    last = Error::System("dial udp", errno);
    ::close(fd);
  }
  return last;
}

bool isTemporary(const Error& e) noexcept {
  if (e.Kind() == ErrorKind::Timeout) return true;
  if (e.Kind() != ErrorKind::System) return false;
  switch (e.Code()) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
    case EINTR:
    case EMFILE:
    case ECONNRESET:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

udsWriter::udsWriter(std::string path, std::chrono::nanoseconds writeTimeout)
    : path_(std::move(path)), writeTimeoutNanos_(writeTimeout.count()) {}

Error udsWriter::SetWriteTimeout(std::chrono::nanoseconds d) {
  writeTimeoutNanos_.store(d.count(), std::memory_order_relaxed);
  return {};
}

Result<ConnPtr> udsWriter::ensureConnection() {
  {
    ReaderLock lock(mu_);
    if (conn_) return conn_;
    if (closed_) return closedError();
  }
  WriterLock lock(mu_);
  // Another writer may have connected while we waited for the exclusive lock.
  if (conn_) return conn_;
  if (closed_) return closedError();

  connectAttempts_.fetch_add(1, std::memory_order_relaxed);
  sockaddr_un peer{};
  peer.sun_family = AF_UNIX;
  if (path_.size() >= sizeof peer.sun_path) return Error::System("dial unixgram", ENAMETOOLONG);
  std::memcpy(peer.sun_path, path_.data(), path_.size());
  // Looked at before connecting: should the path be replaced in between, the
  // connection reaches the newer socket and the next failure only reconnects to it
  // once more, whereas the other order could miss the replacement for good.
  const PathIdentity identity = identityOf(path_);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::System("dial unixgram", errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    int err = errno;
    ::close(fd);
    return Error::System("dial unixgram", err);
  }
  conn_ = std::make_shared<datagramConn>(fd);
  connectedTo_ = identity;
  return conn_;
}

udsWriter::PathIdentity udsWriter::identityOf(const std::string& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
}

bool udsWriter::pathMovedOn(const ConnPtr& conn) {
  PathIdentity then;
  {
    ReaderLock lock(mu_);
    if (conn_ != conn) return false;  // already replaced by another writer
    then = connectedTo_;
  }
  const PathIdentity now = identityOf(path_);
  return now.known != then.known || now.device != then.device || now.inode != then.inode;
}

void udsWriter::unsetConnection(const ConnPtr& failed) {
  WriterLock lock(mu_);
  // Only the connection that failed is forgotten: another writer may already have
  // replaced it with a fresh one. The old one closes when its last user lets go.
  if (conn_ == failed && !closed_) conn_.reset();
}

WriteResult udsWriter::Write(std::string_view datagram) {
  Result<ConnPtr> conn = ensureConnection();
  if (!conn.Ok()) return {0, conn.Err()};
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::nanoseconds(writeTimeoutNanos_.load(std::memory_order_relaxed));
  WriteResult r = conn.Value()->WriteBefore(datagram, deadline);
  if (r.err && !isTemporary(r.err)) {
    unsetConnection(conn.Value());
    return {0, r.err};
  }
  // A temporary failure keeps the connection, unless the socket it reaches is no
  // longer the one the path names (the payload is lost either way).
  if (r.err && pathMovedOn(conn.Value())) unsetConnection(conn.Value());
  return r;
}

Error udsWriter::Close() {
  ConnPtr conn;
  {
    WriterLock lock(mu_);
    closed_ = true;
    conn = conn_;
  }
  return conn ? conn->Close() : Error();
}

}  // namespace statsd
