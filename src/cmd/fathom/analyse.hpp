// The analysis mode: `fathom -r FILE [-r FILE ...] -peers ADDR[,ADDR...]` measures
// capture files without a configuration file and prints one row per flow and one per
// peer on standard output (a table, JSON lines or CSV), optionally every sample to a
// CSV file for plotting.
//
// Each file is one capture-file instance, with the sniffer, expiry and figures of the
// daemon; the analysis only listens to every sample through the sniffer's sample hook
// (on each capture task, into that file's own collector) and prints once all files
// are read. The daemon's start-up, supervision and privilege drop run it (main.cpp).
//
// Threading: Prepare, NewSniffer, Started and Finish run on the main task; a file's
// collector is written only by its sniffer's capture task and read by Finish once that
// task has ended. The progress line has a task of its own, which reads only the file
// sources' published counts.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cmd/fathom/fault.hpp"
#include "cmd/fathom/flags.hpp"
#include "config/config.hpp"
#include "logging/logger.hpp"
#include "capture/sniffer.hpp"

namespace fathom::cmd {

// init_config of a run without -cfg: the configuration's defaults, with the example
// configuration's idle_ttl and expired_ttl (with idle_ttl 0 every flow would end at its
// next segment and nothing would be measured). No StatsD agent: nothing is sent.
config::InitConfig AnalysisDefaults();

class Analysis {
 public:
  // Checks the flags of the analysis mode (-peers, -format), builds the configuration
  // (the -cfg's init_config when -cfg is given, else AnalysisDefaults; one capture-file
  // instance per -r with the peers as `ips`), installs the logger (standard error, or
  // the -log file when -log is given, at init_config's log_level, warning by default),
  // checks every file can be read, and opens the -samples file. When one of these
  // fails, the fault: one line on standard error, nothing logged, and kUsageExitCode
  // for a command-line fault or 1 for a file that cannot be used.
  static OrFault<std::unique_ptr<Analysis>> Prepare(const FlagParseResult& parsed);
  ~Analysis();

  const config::FathomConfig& Config() const { return cfg_; }
  const log::LoggerPtr& Logger() const { return logger_; }
  // The sniffer of the next instance of Config(), in order, with the sample hook set:
  // with a StatsD agent configured (statsd_ip and statsd_port) its reporter sends as the
  // daemon's does; otherwise the reports are taken and dropped.
  Result<std::unique_ptr<capture::FathomSniffer>> NewSniffer(const config::InitConfig& init,
                                                            const config::Config& instance, std::string baseFilter);
  // Every sniffer has started: the progress line begins (standard error is a terminal).
  void Started();
  // Every sniffer has ended: clears the progress line, prints the rows, writes the
  // samples. Returns the exit code: 1 when a file gave no record because the capture
  // library refused it (its line on standard error), 0 otherwise.
  int Finish(const std::vector<std::unique_ptr<capture::FathomSniffer>>& sniffers);

  class Collector;
  class Progress;
  enum class Format { Table, Json, Csv };

 private:
  Analysis() = default;

  config::FathomConfig cfg_;
  log::LoggerPtr logger_;
  Format format_ = Format::Table;
  std::string samplesPath_;
  std::unique_ptr<FILE, int (*)(FILE*)> samples_{nullptr, &std::fclose};
  std::vector<std::unique_ptr<Collector>> collectors_;
  std::size_t made_ = 0;
  std::unique_ptr<Progress> progress_;
};

}  // namespace fathom::cmd
