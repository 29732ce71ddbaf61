// The configuration file's records: one shared section (`init_config`) and one
// record per capture instance (`instances`). Start-up creates an empty FathomConfig,
// calls Parse once with the file's bytes and treats any error as fatal; every other
// module only reads the records afterwards. The YAML reader stays out of this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/ip_address.hpp"

namespace fathom::config {

// The interface word that marks an instance reading a capture file instead of a
// live device; compared byte for byte, so "File" names an ordinary device.
inline constexpr std::string_view kFileInterface = "file";

// The live capture ring when the configuration names none: enough for about a quarter
// of a second of 1 Gbit/s of full frames, or far longer at a headers-only snap length.
inline constexpr int64_t kDefaultCaptureBufferMB = 32;

// The largest configuration file read: a real one is a few KiB.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

// What YAML aliases may add to a document, counted over every alias as the size of the
// node it names (aliases inside it counted in full): text bytes of its scalars, and its
// nodes. A file that repeats its values through aliases beyond this is refused before
// anything is built from it, so a small file cannot expand into gigabytes.
inline constexpr uint64_t kMaxAliasBytes = uint64_t{1} << 20;
inline constexpr uint64_t kMaxAliasNodes = uint64_t{1} << 16;

// Reads the configuration file at `path` into `out`: at most kMaxConfigBytes + 1 bytes
// are read, and a file larger than kMaxConfigBytes (or a device that never ends, such
// as /dev/zero) is refused at once. The Error's text is the reason alone, without the
// path: the system's text for a file that cannot be opened or read ("No such file or
// directory", "Is a directory"), or "larger than 1048576 bytes (1 MiB)". `out` is
// only written on success.
Error ReadConfigFile(const std::string& path, std::string& out);

// The most capture workers an instance may have.
inline constexpr int64_t kMaxWorkers = 64;

// An address and port to listen on, as prometheus_listen gives them.
struct ListenAddress {
  IPAddress ip;
  uint16_t port = 0;
};
// "A.B.C.D:PORT" or "[IPV6]:PORT": an address literal (no host name, no zone) and a
// port from 1 to 65535, written in decimal without sign or leading zero. Nothing for any
// other text.
std::optional<ListenAddress> ParseListenAddress(std::string_view text);

// The default of max_flows: about 340 MB of IPv4 flows (424 MB of IPv6 ones) per sniffer.
inline constexpr int64_t kDefaultMaxFlows = 1'000'000;

// The default of max_peers: per peer, the interval's figures (a sketch of a narrow RTT
// range and its index entry), the cumulative histogram (256 bytes and its entry) and
// their copies on the way to the reporter and the Prometheus endpoint take about 1.7 KB
// (30,000 peers of a capture file took 50 MB more than 600), so some 34 MB per sniffer
// at the default.
inline constexpr int64_t kDefaultMaxPeers = 20'000;

// Settings shared by every instance. Plain value: written by Parse at start-up,
// read-only (and so safe to read from any thread) afterwards. The ranges below are
// checked by Parse for every key the file writes (absent and null keys keep their
// defaults).
struct InitConfig {
  int64_t Snaplen = 0;     // snaplen, 0 or more; 0: the capture library's default
  int64_t IdleTTL = 0;     // idle_ttl, seconds, 0 or more
  int64_t ExpTTL = 0;      // expired_ttl, seconds; <= 0 switches FIN expiry off
  std::string StatsdIP;    // statsd_ip
  int64_t StatsdPort = 0;  // statsd_port, 1 to 65535 when written
  bool LogToFile = false;  // log_to_file
  std::string LogLevel;    // log_level: a level word, or empty (warn)
  // capture_buffer_mb: the kernel ring of each live capture, in MiB, 0 or more; 0 takes
  // kDefaultCaptureBufferMB.
  int64_t CaptureBufferMB = 0;
  // per_flow_gauges: whether each measured flow's own gauges are sent (the per-peer
  // figures always are).
  bool PerFlowGauges = true;
  // distribution_samples: up to this many of each peer's samples per reporting interval
  // are also sent as a distribution; 0 sends none. Never negative once validated.
  int64_t DistributionSamples = 0;
  // max_flows: the flows each sniffer holds at most; a segment of a new flow beyond them
  // is counted and not measured. 1 or more when written; absent keeps the default.
  int64_t MaxFlows = kDefaultMaxFlows;
  // max_peers: the peers (local and remote address pairs) each sniffer holds figures of
  // at most, in an interval and in the Prometheus endpoint's histograms since the start;
  // a sample of a peer beyond them counts in its flow's figures only, and is counted as
  // an anomaly. 1 or more when written; absent keeps the default.
  int64_t MaxPeers = kDefaultMaxPeers;
  // user: who the daemon runs as once capture is set up, when started as root.
  std::string User = "nobody";
  // prometheus_listen: where the Prometheus endpoint listens, "A.B.C.D:PORT" or
  // "[IPV6]:PORT" (see ParseListenAddress); empty: no endpoint.
  std::string PrometheusListen;
  // report_interval: the reporting interval in seconds, 1 or more; absent keeps the
  // product's 30. Not for operators (dashboards and the StatsD agent expect 30 s): tests
  // shorten it so that they need not wait for a report.
  int64_t ReportInterval = 0;

  bool operator==(const InitConfig&) const = default;
};

// One capture instance. Plain value: written by Parse at start-up, read-only afterwards.
struct Config {
  std::string Interface;           // interface
  std::string Pcap;                // pcap
  bool Sample = false;             // sample
  int64_t SampleDuration = 0;      // sample_duration, seconds, 0 or more
  int64_t SampleInterval = 0;      // sample_interval, seconds, 0 or more
  std::vector<std::string> Ips;    // ips
  std::vector<std::string> Hosts;  // hosts
  // tags: none holds '|', ',', '#' or a control character (nor does `interface`, which
  // becomes the tag "iface:<interface>").
  std::vector<std::string> Tags;
  // workers: capture workers of the instance, 1 to kMaxWorkers; absent keeps 1 (one
  // capture task, as before). Live: one capture handle each, joined in a fanout group;
  // a capture file: one reader feeding that many measuring tasks.
  int64_t Workers = 1;
  // cpus: CPU numbers the instance's workers are pinned to, in worker order (the
  // list's entries are taken round robin when there are more workers); empty: no pinning.
  std::vector<int64_t> Cpus;

  bool operator==(const Config&) const = default;
};

// The whole file. Not synchronised: Parse runs once, before any reader exists.
struct FathomConfig {
  InitConfig InitConf;          // init_config
  std::vector<Config> Configs;  // instances, in file order

  // Fills this record from the file's bytes; empty Error on success. A decoding
  // fault (the YAML reader's own text, aliases beyond their budget, a value out of its
  // range, an unknown log level, a tag with a reserved character) leaves the record as
  // it was; a validation fault (no instance, empty interface, "file" without pcap)
  // returns its fixed message with the decoded values in place. Never throws.
  Error Parse(std::string_view bytes);

  bool operator==(const FathomConfig&) const = default;
};

}  // namespace fathom::config
