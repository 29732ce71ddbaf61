// The configuration file's records: one shared section (`init_config`) and one
// record per capture instance (`instances`). Start-up creates an empty FathomConfig,
// calls Parse once with the file's bytes and treats any error as fatal; every other
// module only reads the records afterwards. The YAML reader stays out of this header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace fathom::config {

// The interface word that marks an instance reading a capture file instead of a
// live device; compared byte for byte, so "File" names an ordinary device.
inline constexpr std::string_view kFileInterface = "file";

// The live capture ring when the configuration names none: enough for about a quarter
// of a second of 1 Gbit/s of full frames, or far longer at a headers-only snap length.
inline constexpr int64_t kDefaultCaptureBufferMB = 32;

// Settings shared by every instance. Plain value: written by Parse at start-up,
// read-only (and so safe to read from any thread) afterwards.
// The default of max_flows: about 340 MB of IPv4 flows (424 MB of IPv6 ones) per sniffer.
inline constexpr int64_t kDefaultMaxFlows = 1'000'000;

struct InitConfig {
  int64_t Snaplen = 0;     // snaplen
  int64_t IdleTTL = 0;     // idle_ttl, seconds
  int64_t ExpTTL = 0;      // expired_ttl, seconds; <= 0 switches FIN expiry off
  std::string StatsdIP;    // statsd_ip
  int64_t StatsdPort = 0;  // statsd_port
  bool LogToFile = false;  // log_to_file
  std::string LogLevel;    // log_level
  // capture_buffer_mb: the kernel ring of each live capture, in MiB; <= 0 takes
  // kDefaultCaptureBufferMB.
  int64_t CaptureBufferMB = 0;
  // per_flow_gauges: whether each measured flow's own gauges are sent (the per-peer
  // figures always are).
  bool PerFlowGauges = true;
  // distribution_samples: up to this many of each peer's samples per reporting interval
  // are also sent as a distribution; 0 sends none. Never negative once validated.
  int64_t DistributionSamples = 0;
  // max_flows: the flows each sniffer holds at most; a segment of a new flow beyond them
  // is counted and not measured. At least 1 once validated.
  int64_t MaxFlows = kDefaultMaxFlows;
  // user: who the daemon runs as once capture is set up, when started as root.
  std::string User = "nobody";

  bool operator==(const InitConfig&) const = default;
};

// One capture instance. Plain value: written by Parse at start-up, read-only afterwards.
struct Config {
  std::string Interface;           // interface
  std::string Pcap;                // pcap
  bool Sample = false;             // sample
  int64_t SampleDuration = 0;      // sample_duration, seconds
  int64_t SampleInterval = 0;      // sample_interval, seconds
  std::vector<std::string> Ips;    // ips
  std::vector<std::string> Hosts;  // hosts
  std::vector<std::string> Tags;   // tags

  bool operator==(const Config&) const = default;
};

// The whole file. Not synchronised: Parse runs once, before any reader exists.
struct FathomConfig {
  InitConfig InitConf;          // init_config
  std::vector<Config> Configs;  // instances, in file order

  // Fills this record from the file's bytes; empty Error on success. A decoding
  // fault returns the YAML reader's own text and leaves the record as it was; a
  // validation fault (no instance, empty interface, "file" without pcap) returns
  // its fixed message with the decoded values in place. Never throws.
  Error Parse(std::string_view bytes);

  bool operator==(const FathomConfig&) const = default;
};

}  // namespace fathom::config
