#include "prometheus/endpoint.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include <httplib.h>

#include "base/fd.hpp"
#include "logging/log.hpp"

namespace fathom::prometheus {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kMetricsPath = "/metrics";
// After a failed accept (the process out of descriptors, or the kernel out of memory)
// the listening socket rests this long: poll would report it ready again at once.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Connections the kernel keeps until they are accepted: its memory, not descriptors.
// A short queue drops the SYNs of a burst (a queue of 64 lost one of 193 connections
// made at once, which costs its client a second's retransmission), however fast the
// loop accepts: the kernel's own cap (net.core.somaxconn) applies.
constexpr int kBacklog = SOMAXCONN;
// What one recv takes.
constexpr std::size_t kReadChunk = 4096;

// cpp-httplib's request parser, router and answer writer, on a stream of the endpoint's
// own: process_request (protected: the library's own TLS server calls it with its
// stream) parses one request, calls the handler, and writes the answer.
class Http : public httplib::Server {
 public:
  using httplib::Server::process_request;
};

// A request already read whole, and its answer, for the library: reads come from the
// bytes the loop has read, writes go to the answer in memory. No socket is touched, so
// the library never waits on a client.
class BufferStream final : public httplib::Stream {
 public:
  BufferStream(std::string_view in, std::string& out) : in_(in), out_(out) {}

  bool is_readable() const override { return pos_ < in_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  // None: the library would only compare it with FD_SETSIZE (its select()), which an
  // answer written into memory does not use.
  socket_t socket() const override { return INVALID_SOCKET; }

  // The bytes of `in` the request took.
  std::size_t consumed() const { return pos_; }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  std::string& out_;
};

// Whether `in` begins with a whole request head: the request line and the headers up to
// the empty line.
bool HeadComplete(std::string_view in) { return in.find("\r\n\r\n") != std::string_view::npos; }

struct Connection {
  enum class State {
    kReading,    // waiting for the rest of its request head
    kWaiting,    // its request read whole, waiting for one of kMaxAnswers
    kAnswering,  // its answer being sent
  };
  UniqueFd fd;
  State state = State::kReading;
  std::string in;   // read and not yet answered
  std::string out;  // the answer being sent
  std::size_t sent = 0;
  // Since when it has waited for its current request: the accept, or the end of the
  // last answer. The oldest gives its place up first.
  Clock::time_point since;
  // Reading or waiting: the request answered by then; answering: the answer sent.
  Clock::time_point deadline;
  int answered = 0;
  bool peerDone = false;    // the client has sent all it will (end of stream)
  bool closeAfter = false;  // the answer being sent is its last
};

}  // namespace

struct Endpoint::Server {
  Http http;
  UniqueFd listener;
  EventFd stop;
  std::vector<std::unique_ptr<Connection>> connections;
  Clock::time_point acceptAgain{};  // after a failed accept: the listener rests until then
  bool acceptFailing = false;       // said once per run of failures
  std::jthread loop;

  void Run();
  void Accept(Clock::time_point now);
  void Read(Connection& c);
  void StartAnswers(Clock::time_point now);
  void Answer(Connection& c, Clock::time_point now);
  void Send(Connection& c, Clock::time_point now);
};

// The loop: wait for the stop, a connection, a client's bytes, room to send, or the
// next deadline; then serve what is ready, and close what is past its deadline.
void Endpoint::Server::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    const Clock::time_point now = Clock::now();
    fds.clear();
    fds.push_back(pollfd{stop.get(), POLLIN, 0});
    const bool listening = now >= acceptAgain;
    // A negative descriptor is left out by poll.
    fds.push_back(pollfd{listening ? listener.get() : -1, POLLIN, 0});
    Clock::time_point wake = listening ? Clock::time_point::max() : acceptAgain;
    for (const auto& c : connections) {
      const short events = c->state == Connection::State::kReading     ? POLLIN
                           : c->state == Connection::State::kAnswering ? POLLOUT
                                                                       : 0;
      fds.push_back(pollfd{events != 0 ? c->fd.get() : -1, events, 0});
      wake = std::min(wake, c->deadline);
    }
    int timeout = -1;
    if (wake != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      for (pollfd& p : fds) p.revents = 0;  // EINTR, or no memory for the set: look again
    }
    if (fds[0].revents != 0) return;  // the stop

    const Clock::time_point at = Clock::now();
    // The connections polled are those of the set, in its order: any added below come after.
    const std::size_t polled = fds.size() - 2;
    for (std::size_t i = 0; i < polled; ++i) {
      if (fds[i + 2].revents == 0) continue;
      Connection& c = *connections[i];
      if (c.state == Connection::State::kReading) {
        Read(c);
      } else if (c.state == Connection::State::kAnswering) {
        Send(c, at);
      }
    }
    if (fds[1].revents != 0) Accept(at);
    StartAnswers(at);
    for (const auto& c : connections) {
      if (c->fd.valid() && at >= c->deadline) c->fd.reset();
    }
    std::erase_if(connections, [](const auto& c) { return !c->fd.valid(); });
  }
}

void Endpoint::Server::Accept(Clock::time_point now) {
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    const int fd = ::accept(listener.get(), nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors (EMFILE, ENFILE) or of memory: the pending connections wait
      // in the kernel's queue meanwhile.
      if (!acceptFailing) {
        log::Warn("Prometheus endpoint: cannot accept a connection: {}; trying again every {} ms",
                  std::strerror(errno), kAcceptPause.count());
      }
      acceptFailing = true;
      acceptAgain = now + kAcceptPause;
      return;
    }
    acceptFailing = false;
    UniqueFd sock(fd);
    // Accepted sockets do not take the listener's flags.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) continue;
    // Full: the connection that has waited longest for its request makes room (one
    // being answered is left to finish).
    std::size_t open = 0;
    auto oldest = connections.end();
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      if (!(*it)->fd.valid()) continue;
      ++open;
      if ((*it)->state == Connection::State::kAnswering) continue;
      if (oldest == connections.end() || (*it)->since < (*oldest)->since) oldest = it;
    }
    if (open >= kMaxConnections) {
      if (oldest == connections.end()) continue;  // all of them being answered: refused
      (*oldest)->fd.reset();
    }
    auto c = std::make_unique<Connection>();
    c->fd = std::move(sock);
    c->since = now;
    c->deadline = now + kRequestDeadline;
    // A scraper's request comes right behind the handshake: it is often here already.
    Read(*c);
    connections.push_back(std::move(c));
  }
}

void Endpoint::Server::Read(Connection& c) {
  char buf[kReadChunk];
  while (!c.peerDone && c.in.size() < kMaxRequestHead) {
    const ssize_t n = ::recv(c.fd.get(), buf, std::min(sizeof buf, kMaxRequestHead - c.in.size()), 0);
    if (n > 0) {
      c.in.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      c.peerDone = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else {
      c.fd.reset();  // reset by the client, or another error
      return;
    }
  }
  if (HeadComplete(c.in)) {
    c.state = Connection::State::kWaiting;
  } else if (c.peerDone || c.in.size() >= kMaxRequestHead) {
    c.fd.reset();  // gone before a whole request, or a head too long
  }
}

// Requests read whole take the free answers, those waiting longest first.
void Endpoint::Server::StartAnswers(Clock::time_point now) {
  for (;;) {
    std::size_t answering = 0;
    Connection* next = nullptr;
    for (const auto& c : connections) {
      if (!c->fd.valid()) continue;
      if (c->state == Connection::State::kAnswering) ++answering;
      if (c->state == Connection::State::kWaiting && (next == nullptr || c->since < next->since)) next = c.get();
    }
    if (next == nullptr || answering >= kMaxAnswers) return;
    Answer(*next, now);
  }
}

void Endpoint::Server::Answer(Connection& c, Clock::time_point now) {
  const std::string_view in = c.in;
  // The endpoint serves GET (and HEAD): after any other request, whose body it does not
  // wait for, the connection is closed.
  const bool fetch = in.starts_with("GET ") || in.starts_with("HEAD ");
  const bool last = !fetch || c.peerDone || c.answered + 1 >= kMaxRequestsPerConnection;
  BufferStream stream(in, c.out);
  bool closed = false;
  const bool ok = http.process_request(stream, last, closed, nullptr);
  if (!ok || stream.consumed() == 0) {
    c.fd.reset();
    return;
  }
  c.in.erase(0, stream.consumed());
  c.closeAfter = last || closed;
  c.state = Connection::State::kAnswering;
  c.sent = 0;
  c.deadline = now + kAnswerDeadline;
  Send(c, now);
}

void Endpoint::Server::Send(Connection& c, Clock::time_point now) {
  while (c.sent < c.out.size()) {
    const ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;  // the rest once there is room
    } else {
      c.fd.reset();  // the client has gone
      return;
    }
  }
  // Sent whole (the kernel delivers what it still holds after a close too).
  std::string().swap(c.out);  // a big answer's memory goes now
  ++c.answered;
  if (c.closeAfter) {
    c.fd.reset();
    return;
  }
  // Kept alive: the next request (perhaps read already) within the deadline.
  c.state = HeadComplete(c.in) ? Connection::State::kWaiting : Connection::State::kReading;
  c.since = now;
  c.deadline = now + kRequestDeadline;
}

Endpoint::Endpoint(std::vector<Source> sources, std::string version) : version_(std::move(version)) {
  for (Source& s : sources) {
    std::vector<std::string> refused;
    std::vector<Label> labels = TagLabels(s.tags, &refused);
    for (const std::string& tag : refused) {
      log::Warn("Prometheus endpoint: the tag {} of interface {} gives no label: its name is taken", log::quoted(tag),
                log::quoted(s.iface));
    }
    instances_.push_back(Instance{std::move(s), std::move(labels)});
  }
}

Result<std::unique_ptr<Endpoint>> Endpoint::Listen(const config::ListenAddress& at, std::vector<Source> sources,
                                                   std::string version) {
  const std::string host = at.ip.Text();
  const std::string where =
      at.ip.IsV6() ? fmt::format("[{}]:{}", host, at.port) : fmt::format("{}:{}", host, at.port);
  std::unique_ptr<Endpoint> e(new Endpoint(std::move(sources), std::move(version)));
  e->server_ = std::make_unique<Server>();
  Server& server = *e->server_;
  if (!server.stop.valid()) return Errorf("cannot listen on {}: no eventfd: {}", where, std::strerror(errno));

  sockaddr_storage ss{};
  socklen_t len = 0;
  if (at.ip.IsV6()) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(at.port);
    std::memcpy(&a->sin6_addr, at.ip.Bytes().data(), IPAddress::kV6Bytes);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(at.port);
    std::memcpy(&a->sin_addr, at.ip.Bytes().data(), IPAddress::kV4Bytes);
    len = sizeof *a;
  }
  server.listener.reset(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!server.listener.valid()) return Errorf("cannot listen on {}: {}", where, std::strerror(errno));
  const int fd = server.listener.get();
  // A restart binds again while the last run's connections are in TIME_WAIT. (Not
  // SO_REUSEPORT: a second daemon on the same port fails rather than sharing it.)
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 || ::listen(fd, kBacklog) != 0) {
    return Errorf("cannot listen on {}: {}", where, std::strerror(errno));
  }
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    e->port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port
                                              : reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  }

  Http& http = server.http;
  // Only what the answers' headers say (Keep-Alive: timeout=5, max=100): the loop
  // keeps these times and counts.
  http.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kRequestDeadline).count());
  http.set_keep_alive_max_count(kMaxRequestsPerConnection);
  Endpoint* self = e.get();
  http.Get(kMetricsPath, [self](const httplib::Request&, httplib::Response& res) {
    res.set_content(self->Render(), std::string(kContentType));
  });
  return e;
}

void Endpoint::Serve() {
  if (server_->loop.joinable()) return;
  Server& server = *server_;
  server.loop = std::jthread([&server] { server.Run(); });
}

Endpoint::~Endpoint() {
  if (!server_ || !server_->loop.joinable()) return;  // never served
  server_->stop.Signal();
  server_->loop.join();
}

std::string Endpoint::Render() const {
  std::vector<SourceFigures> figures;
  figures.reserve(instances_.size());
  uint64_t dropped = 0;
  for (const Instance& i : instances_) {
    for (const auto& slot : i.source.slots) {
      figures.push_back(SourceFigures{i.source.iface, i.labels, i.source.names, slot->Latest()});
    }
    if (i.source.statsdDropped) dropped += i.source.statsdDropped();
  }
  return prometheus::Render(figures, dropped, version_);
}

}  // namespace fathom::prometheus
