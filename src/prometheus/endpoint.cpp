#include "prometheus/endpoint.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <httplib.h>

#include "logging/log.hpp"

namespace fathom::prometheus {
namespace {

constexpr const char* kMetricsPath = "/metrics";
// A scrape takes a moment: two workers serve two scrapers at once (and a connection
// kept alive between scrapes holds one); further connections wait their turn.
constexpr std::size_t kWorkers = 2;
// A client that sends nothing, or reads nothing, lets its worker go after this.
constexpr time_t kIOTimeoutSeconds = 5;
constexpr std::size_t kMaxRequestsPerConnection = 100;

}  // namespace

struct Endpoint::Server {
  httplib::Server http;
  std::atomic<bool> ended{false};  // the accept loop has returned
  std::jthread loop;
};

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
  std::unique_ptr<Endpoint> e(new Endpoint(std::move(sources), std::move(version)));
  e->server_ = std::make_unique<Server>();
  httplib::Server& http = e->server_->http;
  http.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  http.set_address_family(at.ip.IsV6() ? AF_INET6 : AF_INET);
  http.set_read_timeout(kIOTimeoutSeconds, 0);
  http.set_write_timeout(kIOTimeoutSeconds, 0);
  http.set_keep_alive_timeout(kIOTimeoutSeconds);
  http.set_keep_alive_max_count(kMaxRequestsPerConnection);
  Endpoint* self = e.get();
  http.Get(kMetricsPath, [self](const httplib::Request&, httplib::Response& res) {
    res.set_content(self->Render(), std::string(kContentType));
  });
  const std::string host = at.ip.Text();
  errno = 0;
  if (!http.bind_to_port(host, at.port)) {
    const int err = errno;
    return Errorf("cannot listen on {}: {}", at.ip.IsV6() ? fmt::format("[{}]:{}", host, at.port)
                                                         : fmt::format("{}:{}", host, at.port),
                  err != 0 ? std::strerror(err) : "the address was refused");
  }
  Server* server = e->server_.get();
  server->loop = std::jthread([server] {
    // The library writes to its sockets without MSG_NOSIGNAL: a scraper gone mid-answer
    // would raise SIGPIPE, whose default ends the process. Blocked here, and so in the
    // workers this thread makes, it only fails that write.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    server->http.listen_after_bind();
    server->ended.store(true, std::memory_order_release);
  });
  return e;
}

Endpoint::~Endpoint() {
  if (!server_ || !server_->loop.joinable()) return;  // never served
  // stop() only ends a loop that has begun: the moment between the thread's start and
  // the loop's is waited out.
  while (!server_->http.is_running() && !server_->ended.load(std::memory_order_acquire)) std::this_thread::yield();
  server_->http.stop();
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
