// The Prometheus endpoint: an HTTP server (cpp-httplib) that answers GET /metrics with
// the text of exposition.hpp, from what each sniffer's capture task last published.
// A scrape never reaches a capture task: it reads the sniffers' export slots.
//
// Threading: Listen and destruction on the main task; the server's own threads (the
// accept loop, on a jthread the endpoint owns, and the library's pool of two workers)
// serve requests. Render may be called from any thread.
#pragma once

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
  // Binds and listens on `at` (a system call the caller may still make with privilege),
  // then serves on the endpoint's own threads. The reason when it cannot listen. Tags
  // that give no label (their name is taken) are logged at warn level.
  static Result<std::unique_ptr<Endpoint>> Listen(const config::ListenAddress& at, std::vector<Source> sources,
                                                  std::string version);
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  // Stops the server and joins its threads.
  ~Endpoint();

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
  std::unique_ptr<Server> server_;  // last: stopped before the rest goes
};

}  // namespace fathom::prometheus
