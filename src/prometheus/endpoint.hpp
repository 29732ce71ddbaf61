// The Prometheus endpoint: an HTTP server that answers GET /metrics with the text of
// exposition.hpp, from what each sniffer's capture task last published. A scrape never
// reaches a capture task: it reads the sniffers' export slots.
//
// Threading: Listen, Serve and destruction on the main task; one thread of the
// endpoint's own (a std::jthread, made by Serve) serves every connection from a poll loop: it accepts, reads each
// request with a deadline, has cpp-httplib parse it and write the answer into memory,
// and sends the answer without blocking. No client, however slow, holds that thread,
// and the destructor's stop ends it at once. Render may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "prometheus/exposition.hpp"
#include "handover/export_slot.hpp"
#include "handover/name_map.hpp"

namespace fathom::prometheus {

// One sniffer, as the endpoint reads it. The names and the count must outlive the
// endpoint (a sniffer's name map and reporter do: main stops the endpoint first).
struct Source {
  std::string iface;
  std::vector<std::string> tags;  // the instance's own tags, without the iface tag
  // One per capture task of the instance (its workers'): their series are added up.
  std::vector<std::shared_ptr<handover::ExportSlot>> slots;
  const handover::NameMap* names = nullptr;
  // What the sniffer's StatsD client lost since the start; empty: nothing.
  std::function<uint64_t()> statsdDropped;
};

class Endpoint {
 public:
  // Connections open at once. Each takes a descriptor of the process, beside the
  // capture handles (a packet socket per capture worker), the log, the StatsD sockets
  // and the wake-ups, which must keep theirs: 64 stays far below the usual limit of
  // 1,024 (systemd's default soft limit for a service) and far above the few scrapers
  // (a Prometheus pair, a person with curl) that ever scrape at once. A connection
  // beyond it takes the place of the one that has waited longest for its request (not
  // one being answered): a slow or idle client's place goes to the newcomer, and a
  // scraper, which sends its request right behind the handshake, is read at once.
  static constexpr std::size_t kMaxConnections = 64;
  // The whole head of a request (request line and headers) must have come by then,
  // counted from the accept, or on a connection kept alive from the end of the last
  // answer (so it is the keep-alive idle time too); else the connection is closed. A
  // scraper's request is one segment sent at once: 5 s is many round trips of any link.
  static constexpr std::chrono::seconds kRequestDeadline{5};
  // An answer must have gone out whole by then (from the request read whole), or the
  // connection is closed: Prometheus's default scrape timeout, past which it has given
  // up on the scrape anyway.
  static constexpr std::chrono::seconds kAnswerDeadline{10};
  // A request head longer than this closes the connection (a scrape's is a few hundred
  // bytes): what a connection can make the endpoint hold while it reads.
  static constexpr std::size_t kMaxRequestHead = 8192;
  // Answers being sent at once, each held in memory whole (tens of MB with 14,000
  // peers): requests read whole beyond these wait their turn (within their deadline).
  static constexpr std::size_t kMaxAnswers = 4;
  // Requests answered on one connection kept alive; the last answer closes it.
  static constexpr int kMaxRequestsPerConnection = 100;

  // Binds and listens on `at` (system calls the caller may still make with privilege);
  // connections wait in the backlog until Serve. Port 0 takes any free port (Port()
  // tells which). The reason when it cannot listen. Tags that give no label (their name
  // is taken) are logged at warn level.
  static Result<std::unique_ptr<Endpoint>> Listen(const config::ListenAddress& at, std::vector<Source> sources,
                                                  std::string version);
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  // Serves on the endpoint's own thread, from now on: once privileges are given up, so
  // that no request is read with them.
  void Serve();
  // Stops serving at once, closing every connection, and joins the thread.
  ~Endpoint();

  // The port it listens on.
  uint16_t Port() const { return port_; }

  // The body of GET /metrics.
  std::string Render() const;

 private:
  struct Server;
  Endpoint(std::vector<Source> sources, std::string version);

  struct Instance {
    Source source;
    std::vector<Label> labels;
  };
  std::vector<Instance> instances_;
  const std::string version_;
  uint16_t port_ = 0;
  std::unique_ptr<Server> server_;  // last: stopped before the rest goes
};

}  // namespace fathom::prometheus
