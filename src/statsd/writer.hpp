// The transports of the metrics library: statsdWriter (the interface the sender writes
// to), the UDP transport on a connected socket and the Unix datagram transport that
// connects lazily, puts a deadline on every write and reconnects after failures that
// are not temporary.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "statsd/error.hpp"
#include "statsd/sync.hpp"

namespace statsd {

struct WriteResult {
  std::size_t written = 0;
  Error err;
};

// Thread-safety: implementations allow Write, SetWriteTimeout and Close from any thread
// at the same time.
class statsdWriter {
 public:
  virtual ~statsdWriter() = default;
  virtual Error Close() = 0;
  virtual Error SetWriteTimeout(std::chrono::nanoseconds d) = 0;
  // Writes `datagram` as one datagram.
  virtual WriteResult Write(std::string_view datagram) = 0;
  // Writes each of `datagrams` as one datagram, in order, and puts the result of
  // datagrams[i] in errs[i] (the spans have the same length). A failed datagram does
  // not stop the ones after it. This one writes them one by one with Write; a
  // transport that can hand several to the system at once overrides it.
  virtual void WriteBatch(std::span<const std::string_view> datagrams, std::span<Error> errs);
};
using WriterPtr = std::unique_ptr<statsdWriter>;

inline constexpr const char* kNoAddressText = "No address passed and autodetection from environment failed";
inline constexpr const char* kUDPWriteTimeoutText = "SetWriteTimeout: not supported for UDP connections";
inline constexpr const char* kClosedConnectionText = "use of closed network connection";
inline constexpr const char* kAgentHostEnv = "OV_AGENT_HOST";
inline constexpr const char* kAgentPortEnv = "OV_ORVSTATSD_PORT";
inline constexpr const char* kDefaultAgentPort = "8125";
inline constexpr std::chrono::nanoseconds defaultUDSTimeout = std::chrono::milliseconds(1);

// A connected datagram socket that may be closed while other threads write on it:
// a writer holds mu_ shared for the length of its system calls and Close holds it
// exclusively, so the descriptor is never released (nor its number reused by the
// process) under a running write. Shared ownership keeps the object itself alive for
// a writer that still uses a connection the transport has already forgotten.
// Thread-safety: every member may be called from any thread.
class datagramConn {
 public:
  explicit datagramConn(int fd) noexcept : fd_(fd) {}
  ~datagramConn();
  datagramConn(const datagramConn&) = delete;
  datagramConn& operator=(const datagramConn&) = delete;

  // Blocking write; a UDP datagram needs no deadline.
  WriteResult Write(std::string_view datagram);
  // Blocking writes of several datagrams with as few system calls as it can (see
  // statsdWriter::WriteBatch).
  void WriteBatch(std::span<const std::string_view> datagrams, std::span<Error> errs);
  // Write that fails with ErrorKind::Timeout once `deadline` has passed.
  WriteResult WriteBefore(std::string_view datagram, std::chrono::steady_clock::time_point deadline);
  Error Close();

 private:
  SharedMutex mu_;
  int fd_ ABSL_GUARDED_BY(mu_);
};
using ConnPtr = std::shared_ptr<datagramConn>;

// "host:port" from OV_AGENT_HOST and OV_ORVSTATSD_PORT (default 8125), or empty when
// OV_AGENT_HOST is empty or unset. The host is taken unchanged.
std::string addressFromEnvironment();

// Thread-safety: see statsdWriter.
class udpWriter final : public statsdWriter {
 public:
  explicit udpWriter(ConnPtr conn) noexcept : conn_(std::move(conn)) {}
  Error Close() override { return conn_->Close(); }
  Error SetWriteTimeout(std::chrono::nanoseconds) override;
  WriteResult Write(std::string_view datagram) override { return conn_->Write(datagram); }
  void WriteBatch(std::span<const std::string_view> datagrams, std::span<Error> errs) override {
    conn_->WriteBatch(datagrams, errs);
  }

 private:
  const ConnPtr conn_;
};

// `addr` is "host:port" ("[v6]:port" for an IPv6 literal) or empty, which takes the
// address from the environment. Resolution and socket errors are returned.
Result<std::unique_ptr<udpWriter>> newUDPWriter(std::string_view addr);

// Write failures that keep the connection: a passed deadline, EAGAIN, ETIMEDOUT, EINTR,
// EMFILE, ECONNRESET, ECONNABORTED.
bool isTemporary(const Error& e) noexcept;

// Creating it touches no socket and cannot fail; the first write connects.
// A connected datagram socket reaches the socket it was connected to, not whatever its
// path names later: when an agent restarts while its old instance still holds the old
// socket, writes keep going there until its queue is full. So after a failed write the
// transport looks at the path again and reconnects when it names another socket.
// Thread-safety: see statsdWriter. mu_ guards conn_, connectedTo_ and closed_ (read
// shared, replaced exclusively); writes run outside it on the connection they obtained.
class udsWriter final : public statsdWriter {
 public:
  explicit udsWriter(std::string path, std::chrono::nanoseconds writeTimeout = defaultUDSTimeout);
  Error Close() override;
  Error SetWriteTimeout(std::chrono::nanoseconds d) override;
  WriteResult Write(std::string_view datagram) override;

  const std::string& path() const noexcept { return path_; }
  // Connection attempts so far, successful or not.
  uint64_t connectAttempts() const noexcept { return connectAttempts_.load(std::memory_order_relaxed); }

 private:
  // The file the socket path named when the connection was made.
  struct PathIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool known = false;
  };
  static PathIdentity identityOf(const std::string& path) noexcept;

  Result<ConnPtr> ensureConnection();
  void unsetConnection(const ConnPtr& failed);
  // Whether the path no longer names the socket `conn` was connected to.
  bool pathMovedOn(const ConnPtr& conn);

  const std::string path_;
  // Read once per write without the lock while SetWriteTimeout may change it.
  std::atomic<int64_t> writeTimeoutNanos_;
  std::atomic<uint64_t> connectAttempts_{0};
  SharedMutex mu_;
  ConnPtr conn_ ABSL_GUARDED_BY(mu_);
  PathIdentity connectedTo_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace statsd
