// fathom's entry: command line, logging, configuration, one sniffer per configured
// instance, then wait for a stop signal (or, when every sniffer reads a capture file,
// for all of them to end) and stop the sniffers.
//
// Start-up is a row of named steps. Each returns what it made or a Fault (fault.hpp);
// main alone tells a fault (the log's lines, standard error's text) and ends the
// process with its code.
#include <fcntl.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/bounded_queue.hpp"
#include "base/heap.hpp"
#include "base/lifecycle.hpp"
#include "cmd/fathom/analyse.hpp"
#include "cmd/fathom/fault.hpp"
#include "cmd/fathom/flags.hpp"
#include "cmd/fathom/instance.hpp"
#include "cmd/fathom/privileges.hpp"
#include "config/config.hpp"
#include "logging/log.hpp"
#include "prometheus/endpoint.hpp"
#include "capture/capture_source.hpp"
#include "capture/sniffer.hpp"

namespace fathom {
namespace {

using cmd::Fault;
using cmd::kExitFailure;
using cmd::Logged;
using cmd::OrFault;
using cmd::Unlogged;

constexpr auto kConfigRetryPause = std::chrono::seconds(5);
constexpr auto kStartCheckDelay = std::chrono::seconds(1);
// How often the wait for every sniffer's set-up looks again.
constexpr auto kSetUpPoll = std::chrono::milliseconds(10);
constexpr std::string_view kStartupLevel = "warning";

// What the main task waits for.
enum class Event { StopSignal, SnifferEnded };
constexpr std::size_t kEventQueueCapacity = 64;

struct StopSignal {
  int number;
  const char* message;
};
constexpr StopSignal kStopSignals[] = {
    {SIGHUP, "hungup"},
    {SIGINT, "sig int caught, shutting down."},
    {SIGTERM, "force stop"},
    {SIGQUIT, "stop and core dump"},
};
// Signals whose default would end the daemon at once, without its last report, and
// that ask for nothing it does: ignored. A write to a peer that has gone (the StatsD
// agent's Unix socket, a scrape's connection) fails with EPIPE, which the writer
// handles, rather than raising SIGPIPE; a stray SIGUSR1, SIGUSR2 or SIGALRM (an
// operator's habit from other daemons, a script's timer) leaves the measurement
// running, which a stop would end. The analysis mode keeps their defaults: a
// command whose output pipe is closed ends like any other.
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM};

// The log's part when memory runs out (see ExitOutOfMemory).
void logOutOfMemory(const char* line) noexcept {
  log::Critical("{}", line);
  log::Flush();
}

// Signals reach the watcher through a pipe written by the handler (the only thing a
// handler may safely do), so nothing changes for signals before the watcher exists.
int g_signalPipe[2] = {-1, -1};

void onSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] auto n = ::write(g_signalPipe[1], &b, 1);
  errno = saved;
}

// The signal watcher: turns each stop signal into a logged stop request, for the life
// of the process. Owned by main; the thread ends with the process.
class SignalWatcher {
 public:
  SignalWatcher(BoundedQueue<Event>& events, bool daemon) : events_(events) {
    if (daemon) {
      for (const int signo : kIgnoredSignals) ::signal(signo, SIG_IGN);
    }
    if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const auto& s : kStopSignals) sigaction(s.number, &sa, nullptr);
    thread_ = std::jthread([this] {
      try {
        run();
      } catch (const std::bad_alloc&) {
        ExitOutOfMemory("the signal watcher");
      }
    });
  }
  ~SignalWatcher() {
    // Wake the reader with a byte that names no signal, then let the thread go.
    unsigned char zero = 0;
    [[maybe_unused]] auto n = ::write(g_signalPipe[1], &zero, 1);
  }

 private:
  void run() {
    for (;;) {
      unsigned char b = 0;
      if (::read(g_signalPipe[0], &b, 1) != 1) {
        if (errno == EINTR) continue;
        return;
      }
      if (b == 0) return;
      bool known = false;
      for (const auto& s : kStopSignals) {
        if (s.number == b) {
          log::Warn("{}", s.message);
          events_.TryPush(Event::StopSignal);
          known = true;
        }
      }
      if (!known) std::puts("Unknown signal.");
    }
  }

  BoundedQueue<Event>& events_;
  std::jthread thread_;
};

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? std::string() : abs.string();
}

int64_t nanos(std::chrono::nanoseconds d) { return d.count(); }

using Sniffers = std::vector<std::unique_ptr<capture::FathomSniffer>>;
using AnalysisPtr = std::unique_ptr<cmd::Analysis>;
using DeviceList = std::unique_ptr<pcap_if_t, decltype(&pcap_freealldevs)>;
using Events = BoundedQueue<Event>;

// What start-up makes and the rest of the run uses, filled step by step. Owned by main,
// which leaves it as it is when a step faults: the process ends at once, running
// sniffers and all. The main task's only.
struct Daemon {
  cmd::FlagParseResult parsed;
  config::FathomConfig cfg;
  log::LoggerPtr configured;  // the logger start-up installed last; closed on the way out
  bool logToFile = false;     // the log is the -log file (handed to the unprivileged user)
  AnalysisPtr analysis;       // the analysis mode's; the sniffers' capture tasks feed it
  Sniffers sniffers;          // after `analysis`: they go first
  std::optional<config::ListenAddress> prometheusAt;
  std::vector<prometheus::Source> exported;  // the endpoint's view of each sniffer
  bool allFiles = true;                      // every sniffer reads a capture file
  bool stopSignalled = false;
};

// ---------------------------------------------------------------- the steps

OrFault<cmd::FlagParseResult> parseFlags(std::span<const std::string_view> args, std::string_view program) {
  cmd::FlagParseResult parsed = cmd::ParseFlags(args, program);
  // The fault's line and the usage text, or the usage text alone for -h, as they are.
  if (parsed.exitCode >= 0) return Fault{.code = parsed.exitCode, .stderrText = std::move(parsed.message)};
  return parsed;
}

// The analysis mode reads no configuration file unless -cfg names one, and writes no
// log file unless -log does: it measures the -r files and prints their figures.
std::optional<Fault> prepareAnalysis(Daemon& d) {
  OrFault<AnalysisPtr> prepared = cmd::Analysis::Prepare(d.parsed);
  if (!prepared) return std::move(prepared).TakeFault();
  d.analysis = std::move(prepared).Value();
  d.cfg = d.analysis->Config();
  d.configured = d.analysis->Logger();
  return std::nullopt;
}

std::optional<Fault> checkDaemonFlags(const cmd::FlagParseResult& parsed) {
  if (parsed.Given("peers") || parsed.Given("format") || parsed.Given("samples")) {
    return Unlogged("-peers, -format and -samples go with -r (the analysis of capture files).", cmd::kUsageExitCode);
  }
  return std::nullopt;
}

OrFault<log::LoggerPtr> startLogging(bool toFile, std::string_view level, const std::string& path) {
  auto installed = log::initLogging(toFile, level, path);
  // initLogging has logged the reason through the logger in force.
  if (!installed) return Unlogged(fmt::format("Unable to initiate logger: {}", installed.Err()));
  return log::LoggerPtr(installed.Value());
}

// At most 1 MiB is read: a larger file (or /dev/zero) is refused, not read to its end.
OrFault<config::FathomConfig> readConfig(const std::string& flagPath) {
  const std::string path = absolutePath(flagPath);
  std::string bytes;
  if (Error why = config::ReadConfigFile(path, bytes)) {
    // The pause spaces out the restarts of a supervisor that brings the daemon back.
    std::this_thread::sleep_for(kConfigRetryPause);
    const std::string line = fmt::format("Unable to read configuration file {}: {}", log::quoted(path), why);
    return Logged(log::Level::Critical, line, line);
  }
  config::FathomConfig cfg;
  if (Error err = cfg.Parse(bytes)) {
    return Logged(log::Level::Critical, fmt::format("Error parsing configuration file: {} ", err),
                  fmt::format("Error parsing configuration file {}: {}", log::quoted(path), err));
  }
  return cfg;
}

// The daemon's logging and configuration: a start-up logger at warning level, the
// configuration file, then the logger it asks for.
std::optional<Fault> configure(Daemon& d) {
  if (auto fault = checkDaemonFlags(d.parsed)) return fault;
  const cmd::Flags& flags = d.parsed.flags;
  if (auto startup = startLogging(true, kStartupLevel, flags.logfile); !startup) {
    return std::move(startup).TakeFault();
  }
  OrFault<config::FathomConfig> cfg = readConfig(flags.cfg);
  if (!cfg) return std::move(cfg).TakeFault();
  d.cfg = std::move(cfg).Value();
  OrFault<log::LoggerPtr> installed = startLogging(d.cfg.InitConf.LogToFile, d.cfg.InitConf.LogLevel, flags.logfile);
  if (!installed) return std::move(installed).TakeFault();
  d.configured = std::move(installed).Value();
  return std::nullopt;
}

// The main task's events, and the signal watcher that turns stop signals into them
// (and, for the `daemon`, ignores kIgnoredSignals): made by the first call, after
// logging is set up, and alive until the process ends (the watcher runs beside
// everything else).
Events& watchSignals(bool daemon) {
  static auto* events = new Events(kEventQueueCapacity);
  static auto* watcher = new SignalWatcher(*events, daemon);
  (void)watcher;
  return *events;
}

OrFault<DeviceList> listDevices() {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* devices = nullptr;
  if (pcap_findalldevs(&devices, errbuf) != 0) {
    const std::string line = fmt::format("Error getting interface details: {}", errbuf);
    return Logged(log::Level::Critical, line, line);
  }
  return DeviceList(devices, &pcap_freealldevs);
}

std::optional<Fault> checkWhitelist(const config::Config& instance) {
  if (!instance.Ips.empty() || !instance.Hosts.empty()) return std::nullopt;
  return Logged(log::Level::Error,
                "Whitelists must be enabled for fathom to run (you may whitelist by IP or hostname in config file).",
                fmt::format("Whitelists must be enabled for fathom to run (instance on interface {} has neither ips "
                            "nor hosts).",
                            log::quoted(instance.Interface)));
}

// Builds and starts the sniffer of one instance; one that cannot be built is logged and
// left out.
void startSniffer(Daemon& d, const config::Config& instance, Events& events) {
  log::Info("Will attempt sniffing off interface {}", log::quoted(instance.Interface));
  auto made = d.analysis ? d.analysis->NewSniffer(d.cfg.InitConf, instance, d.parsed.flags.filter)
                         : cmd::NewFathomSniffer(d.cfg.InitConf, instance, d.parsed.flags.filter);
  if (!made) {
    log::Error("Unable to instantiate sniffer for interface {}", log::quoted(instance.Interface));
    return;
  }
  std::unique_ptr<capture::FathomSniffer> s = std::move(made).Value();
  s->OnEnded([q = &events] { q->TryPush(Event::SnifferEnded); });
  if (instance.Interface != config::kFileInterface) d.allFiles = false;
  if (d.prometheusAt) d.exported.push_back(cmd::NewExportSource(*s, instance));
  // A capture file is read only once privileges are given up (see run). A live capture
  // is not held yet: it would wait out the start check with its frames in the kernel
  // ring, which a fast link fills in well under that second.
  if (instance.Interface == config::kFileInterface) s->HoldFirstFrame();
  s->Start();
  d.sniffers.push_back(std::move(s));
}

// One sniffer for each instance whose interface is a capture device (or a capture
// file), in the configuration's order; each instance's whitelist is checked as it
// comes. No sniffer at all is a fault.
std::optional<Fault> startSniffers(Daemon& d, const DeviceList& devices, Events& events) {
  d.prometheusAt = config::ParseListenAddress(d.cfg.InitConf.PrometheusListen);
  std::vector<std::string> unmatched;  // configured interfaces that are no capture device
  for (const config::Config& instance : d.cfg.Configs) {
    if (auto fault = checkWhitelist(instance)) return fault;
    bool matched = false;
    for (pcap_if_t* dev = devices.get(); dev != nullptr; dev = dev->next) {
      if (instance.Interface == dev->name) {
        matched = true;
        startSniffer(d, instance, events);
      }
    }
    // A capture file has no device; its instance gets a sniffer all the same.
    if (!matched && instance.Interface == config::kFileInterface) startSniffer(d, instance, events);
    if (!matched && instance.Interface != config::kFileInterface) unmatched.push_back(log::quoted(instance.Interface));
  }
  if (d.sniffers.empty()) {
    return Logged(log::Level::Critical,
                  "No sniffers available, baling out (please check your configuration and privileges).",
                  fmt::format("No sniffers available, baling out (please check your configuration and privileges; "
                              "interfaces that are no capture device: {}).",
                              unmatched.empty() ? std::string("none") : fmt::format("{}", fmt::join(unmatched, ", "))));
  }
  if (d.analysis) d.analysis->Started();
  return std::nullopt;
}

bool allEnded(const Sniffers& sniffers) {
  return std::ranges::none_of(sniffers, [](const auto& s) { return s->Running(); });
}

// Every sniffer has set up (and, when held, waits for its first frame) or has ended.
bool allSetUp(const Sniffers& sniffers) {
  return std::ranges::all_of(sniffers, [](const auto& s) { return s->SetUpDone() || !s->Running(); });
}

// The first sniffer whose run has ended in a way that ends the process, and that end.
struct ProcessEnd {
  const capture::FathomSniffer* sniffer;
  capture::EndReason end;
};
std::optional<ProcessEnd> endingTheProcess(const Sniffers& sniffers) {
  for (const auto& s : sniffers) {
    std::optional<capture::EndReason> end = s->End();
    if (end && end->exitCode != 0) return ProcessEnd{s.get(), std::move(*end)};
  }
  return std::nullopt;
}

// A sniffer whose set-up found the host unusable ends the process with the code its
// run ended with (its critical line is logged already; its reason goes to standard
// error).
std::optional<Fault> fatalEnd(const Sniffers& sniffers) {
  std::optional<ProcessEnd> e = endingTheProcess(sniffers);
  if (!e) return std::nullopt;
  return Fault{.code = e->end.exitCode,
               .stderrText = cmd::StderrLine(fmt::format("Sniffer for interface {} cannot run: {}",
                                                         log::quoted(e->sniffer->Interface()), e->end.error))};
}

// The start check: a second for every sniffer to set up or fail. The wait ends early
// only when every sniffer reads a capture file and all of them are set up (held before
// their first record) or have ended: nothing is left to start, and a short file is not
// held up. A stop signal that comes meanwhile is acted on after the check, as it would
// be after a plain sleep.
std::optional<Fault> checkStarted(Daemon& d, Events& events) {
  log::Debug("Waiting for sniffers to start...");
  const Clock& clock = SystemClock();
  const int64_t checkAt = clock.MonoNanos() + nanos(kStartCheckDelay);
  while (!(d.allFiles && allSetUp(d.sniffers))) {
    // A set-up's end is no event: files look for it every few milliseconds.
    const int64_t wake = d.allFiles ? std::min(checkAt, clock.MonoNanos() + nanos(kSetUpPoll)) : checkAt;
    auto ev = events.Pop({}, clock, wake);
    if (auto fault = fatalEnd(d.sniffers)) return fault;
    if (ev.status != Events::PopStatus::Item) {
      if (clock.MonoNanos() >= checkAt) break;
      continue;
    }
    if (*ev.value == Event::StopSignal) d.stopSignalled = true;
  }
  if (auto fault = fatalEnd(d.sniffers)) return fault;
  for (const auto& s : d.sniffers) {
    // A file sniffer that has read its file to the end without error did start.
    if (s->Running() || s->EndedCleanly()) continue;
    // One that has only now ended on an unusable host says so first.
    if (auto fault = fatalEnd(d.sniffers)) return fault;
    return Logged(log::Level::Critical,
                  fmt::format("Unable to start sniffer for interface: {} (please check your configuration and "
                              "privileges).",
                              log::quoted(s->Interface())),
                  fmt::format("Unable to start sniffer for interface: {} (please check your configuration and "
                              "privileges): {}",
                              log::quoted(s->Interface()), s->Stop()));
  }
  return std::nullopt;
}

// Root is given up once every sniffer has set up (or ended); a stop signal first skips
// the wait.
std::optional<Fault> awaitSetUp(Daemon& d, Events& events) {
  while (!d.stopSignalled && !allSetUp(d.sniffers)) {
    auto ev = events.Pop({}, SystemClock(), SystemClock().MonoNanos() + nanos(kSetUpPoll));
    if (auto fault = fatalEnd(d.sniffers)) return fault;
    d.stopSignalled = ev.status == Events::PopStatus::Item && *ev.value == Event::StopSignal;
  }
  return fatalEnd(d.sniffers);
}

// Listening is set-up too: the socket is bound and listening before privileges go (a
// port below 1024 needs root), and only served after. A fault leaves fathom running
// without the endpoint.
std::unique_ptr<prometheus::Endpoint> listen(Daemon& d) {
  if (!d.prometheusAt || d.stopSignalled) return nullptr;
  auto listening = prometheus::Endpoint::Listen(*d.prometheusAt, std::move(d.exported), FATHOM_VERSION);
  if (!listening) {
    log::Error("Prometheus endpoint: {}; running on without it", listening.Err());
    return nullptr;
  }
  log::Info("Prometheus endpoint listening on {}", d.cfg.InitConf.PrometheusListen);
  return std::move(listening).Value();
}

std::optional<Fault> dropPrivileges(const Daemon& d) {
  if (d.stopSignalled) return std::nullopt;
  auto dropped = privileges::DropPrivileges({d.cfg.InitConf.User, d.logToFile ? d.parsed.flags.logfile : ""});
  if (!dropped) {
    const std::string line = fmt::format("Unable to drop privileges: {}", dropped.Err());
    return Logged(log::Level::Critical, line, line);
  }
  return std::nullopt;
}

// A sniffer whose run has ended in a way that ends the process (its live interface
// went away, its last report sent): the fault, logged at critical level and said on
// standard error, with the sniffer's exit code, so that a supervisor starts fathom again.
std::optional<Fault> endedInRun(const Sniffers& sniffers) {
  std::optional<ProcessEnd> e = endingTheProcess(sniffers);
  if (!e) return std::nullopt;
  const std::string line = fmt::format("Sniffer for interface {} ended: {}; fathom exits to be started again",
                                       log::quoted(e->sniffer->Interface()), e->end.error);
  return Logged(log::Level::Critical, line, line, e->end.exitCode);
}

// Waits for a stop signal; when every sniffer reads a capture file, also for all of
// them to have ended. The fault of a sniffer whose run ended the process (endedInRun),
// to be told once every sniffer has stopped.
std::optional<Fault> supervise(Daemon& d, Events& events) {
  while (!d.stopSignalled) {
    if (d.allFiles && allEnded(d.sniffers)) break;
    auto ev = events.Pop();
    if (auto fault = endedInRun(d.sniffers)) return fault;
    if (ev.status != Events::PopStatus::Item || *ev.value == Event::StopSignal) break;
  }
  return std::nullopt;
}

// Capture files only: a run in which the capture library refused a file and no file
// gave a single record has measured nothing, and says so with its exit code. (A
// damaged file read up to its fault, or an empty one, is a run like any other.)
std::optional<Fault> checkFilesRead(const Sniffers& sniffers) {
  uint64_t records = 0;
  Fault refused{.code = kExitFailure, .level = log::Level::Critical};
  for (const auto& s : sniffers) {
    std::optional<capture::FileOutcome> file = s->Outcome();
    if (!file) continue;
    records += file->records;
    if (file->readError.empty()) continue;
    std::string line = fmt::format("Capture file {} could not be read: {}", log::quoted(file->path), file->readError);
    refused.stderrText += cmd::StderrLine(line);
    refused.log.push_back(std::move(line));
  }
  if (records == 0 && !refused.log.empty()) return refused;
  return std::nullopt;
}

// Scrapes end before the sniffers and reporters the endpoint reads from; then every
// sniffer stops. The run's exit code, or the fault of a run that read nothing.
OrFault<int> shutDown(Daemon& d, std::unique_ptr<prometheus::Endpoint> endpoint) {
  endpoint.reset();
  for (const auto& s : d.sniffers) {
    if (Error err = s->Stop()) log::Info("Error shutting down {} sniffer: {}.", s->Interface(), err);
  }
  if (d.analysis) return d.analysis->Finish(d.sniffers);
  if (d.allFiles) {
    if (auto fault = checkFilesRead(d.sniffers)) return std::move(*fault);
  }
  return 0;
}

// Start-up, supervision and shutdown, step by step: the run's exit code, or the fault
// of the first step that cannot go on.
OrFault<int> run(std::span<const std::string_view> args, std::string_view program, Daemon& d) {
  OrFault<cmd::FlagParseResult> parsed = parseFlags(args, program);
  if (!parsed) return std::move(parsed).TakeFault();
  d.parsed = std::move(parsed).Value();
  const bool analysing = !d.parsed.flags.reads.empty();
  if (auto fault = analysing ? prepareAnalysis(d) : configure(d)) return std::move(*fault);
  d.logToFile = analysing ? d.parsed.Given("log") : d.cfg.InitConf.LogToFile;

  Events& events = watchSignals(!analysing);
  OrFault<DeviceList> devices = listDevices();
  if (!devices) return std::move(devices).TakeFault();
  if (auto fault = startSniffers(d, devices.Value(), events)) return std::move(*fault);
  if (auto fault = checkStarted(d, events)) return std::move(*fault);
  if (auto fault = awaitSetUp(d, events)) return std::move(*fault);
  std::unique_ptr<prometheus::Endpoint> endpoint = listen(d);
  if (auto fault = dropPrivileges(d)) return std::move(*fault);
  // Requests, and records of capture files, are read only now, without privileges.
  if (endpoint) endpoint->Serve();
  for (const auto& s : d.sniffers) s->Proceed();
  // A run that ends on a sniffer's fault stops the others first: every last report is sent.
  std::optional<Fault> ended = supervise(d, events);
  OrFault<int> code = shutDown(d, std::move(endpoint));
  if (ended) return std::move(*ended);
  return code;
}

void logLine(log::Level level, const std::string& line) {
  switch (level) {
    case log::Level::Trace: log::Trace("{}", line); break;
    case log::Level::Debug: log::Debug("{}", line); break;
    case log::Level::Info: log::Info("{}", line); break;
    case log::Level::Warn: log::Warn("{}", line); break;
    case log::Level::Error: log::Error("{}", line); break;
    case log::Level::Critical: log::Critical("{}", line); break;
  }
}

// The one place a fault is told and the process ended: its lines in the log, its text
// on standard error, then the log closed and flushed. Running sniffers are left
// running: nothing waits for them.
[[noreturn]] void endWith(const Fault& fault, const log::LoggerPtr& configured) {
  for (const std::string& line : fault.log) logLine(fault.level, line);
  if (!fault.stderrText.empty()) {
    std::fwrite(fault.stderrText.data(), 1, fault.stderrText.size(), stderr);
    std::fflush(stderr);
  }
  if (configured) configured->Close();
  log::Flush();
  std::fflush(stdout);
  std::_Exit(fault.code);
}

}  // namespace
}  // namespace fathom

int main(int argc, char** argv) {
  using namespace fathom;
  SetUpHeap();
  // Memory running out in any thread ends the process with 1, said on standard error
  // and in the log.
  SetOutOfMemoryHook(logOutOfMemory);
  InstallOutOfMemoryTerminateHandler();
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string_view program = argc > 0 ? argv[0] : "fathom";
  // Owned here and, on a fault, deliberately left as it is: the process ends at once,
  // as it does on the sniffers' own fatal conditions.
  auto* daemon = new Daemon();
  int code = 0;
  try {
    OrFault<int> ran = run(args, program, *daemon);
    if (!ran) endWith(std::move(ran).TakeFault(), daemon->configured);
    code = ran.Value();
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("the main task");
  }
  log::LoggerPtr configured = std::move(daemon->configured);
  delete daemon;
  if (configured) configured->Close();
  log::Flush();
  return code;
}
