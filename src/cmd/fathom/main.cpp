// fathom's entry: command line, logging, configuration, one sniffer per configured
// instance, then wait for a stop signal (or, when every sniffer reads a capture file,
// for all of them to end) and stop the sniffers.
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

// Raised by a start-up step that cannot go on; the top of main turns it into the
// process's exit code.
struct Exit {
  int Code;
};

constexpr int kExitFailure = 1;
constexpr auto kConfigRetryPause = std::chrono::seconds(5);
constexpr auto kStartCheckDelay = std::chrono::seconds(1);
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

// A reason for ending at start-up, on standard error as well as in the log: the log
// may be a file nobody watches, or not open yet, while a supervisor (systemd, a
// container runtime) shows what the process wrote there.
void toStderr(std::string_view line) {
  std::string text(line);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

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
  explicit SignalWatcher(BoundedQueue<Event>& events) : events_(events) {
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

using Sniffers = std::vector<std::unique_ptr<capture::FathomSniffer>>;
using AnalysisPtr = std::unique_ptr<cmd::Analysis>;

// Start-up, supervision and shutdown. `sniffers` (and `analysis`, which their capture
// tasks feed) are owned by the caller so that an Exit raised here leaves running
// sniffers running (the process ends at once).
int run(std::span<const std::string_view> args, std::string_view program, log::LoggerPtr& configured,
        Sniffers& sniffers, AnalysisPtr& analysis) {
  auto parsed = cmd::ParseFlags(args, program);
  if (parsed.exitCode >= 0) {
    std::fputs(parsed.message.c_str(), stderr);
    throw Exit{parsed.exitCode};
  }
  const cmd::Flags& flags = parsed.flags;

  config::FathomConfig cfg;
  // The analysis mode reads no configuration file unless -cfg names one, and writes no
  // log file unless -log does: it measures the -r files and prints their figures.
  if (!flags.reads.empty()) {
    cmd::AnalysisFault fault;
    analysis = cmd::Analysis::Prepare(parsed, fault);
    if (!analysis) {
      toStderr(fault.line);
      throw Exit{fault.code};
    }
    cfg = analysis->Config();
    configured = analysis->Logger();
  } else if (parsed.Given("peers") || parsed.Given("format") || parsed.Given("samples")) {
    toStderr("-peers, -format and -samples go with -r (the analysis of capture files).");
    throw Exit{cmd::kUsageExitCode};
  } else {
    if (auto startup = log::initLogging(true, kStartupLevel, flags.logfile); !startup) {
      toStderr(fmt::format("Unable to initiate logger: {}", startup.Err()));
      throw Exit{kExitFailure};
    }

    const std::string cfgPath = absolutePath(flags.cfg);
    std::string bytes;
    // At most 1 MiB is read: a larger file (or /dev/zero) is refused, not read to its end.
    if (Error why = config::ReadConfigFile(cfgPath, bytes)) {
      // The pause spaces out the restarts of a supervisor that brings the daemon back.
      std::this_thread::sleep_for(kConfigRetryPause);
      log::Critical("Unable to read configuration file {}: {}", log::quoted(cfgPath), why);
      toStderr(fmt::format("Unable to read configuration file {}: {}", log::quoted(cfgPath), why));
      throw Exit{kExitFailure};
    }
    if (Error err = cfg.Parse(bytes)) {
      log::Critical("Error parsing configuration file: {} ", err);
      toStderr(fmt::format("Error parsing configuration file {}: {}", log::quoted(cfgPath), err));
      throw Exit{kExitFailure};
    }

    auto installed = log::initLogging(cfg.InitConf.LogToFile, cfg.InitConf.LogLevel, flags.logfile);
    if (!installed) {
      toStderr(fmt::format("Unable to initiate logger: {}", installed.Err()));
      throw Exit{kExitFailure};
    }
    configured = installed.Value();
  }
  const bool logToFile = analysis ? parsed.Given("log") : cfg.InitConf.LogToFile;

  // Both live until the process ends: the watcher runs beside everything else.
  static auto* events = new BoundedQueue<Event>(kEventQueueCapacity);
  static auto* watcher = new SignalWatcher(*events);
  (void)watcher;

  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* devices = nullptr;
  if (pcap_findalldevs(&devices, errbuf) != 0) {
    log::Critical("Error getting interface details: {}", errbuf);
    toStderr(fmt::format("Error getting interface details: {}", errbuf));
    throw Exit{kExitFailure};
  }
  std::unique_ptr<pcap_if_t, decltype(&pcap_freealldevs)> deviceList(devices, &pcap_freealldevs);

  // The Prometheus endpoint's view of each sniffer, when it is on.
  const std::optional<config::ListenAddress> prometheusAt = config::ParseListenAddress(cfg.InitConf.PrometheusListen);
  std::vector<prometheus::Source> exported;
  bool allFiles = true;
  auto startSniffer = [&](const config::Config& instance) {
    log::Info("Will attempt sniffing off interface {}", log::quoted(instance.Interface));
    auto made = analysis ? analysis->NewSniffer(cfg.InitConf, instance, flags.filter)
                         : cmd::NewFathomSniffer(cfg.InitConf, instance, flags.filter);
    if (!made) {
      log::Error("Unable to instantiate sniffer for interface {}", log::quoted(instance.Interface));
      return;
    }
    std::unique_ptr<capture::FathomSniffer> s = std::move(made).Value();
    s->OnEnded([] { events->TryPush(Event::SnifferEnded); });
    if (instance.Interface != config::kFileInterface) allFiles = false;
    if (prometheusAt) exported.push_back(cmd::NewExportSource(*s, instance));
    s->Start();
    sniffers.push_back(std::move(s));
  };
  std::vector<std::string> unmatched;  // configured interfaces that are no capture device
  for (const config::Config& instance : cfg.Configs) {
    if (instance.Ips.empty() && instance.Hosts.empty()) {
      log::Error("Whitelists must be enabled for fathom to run (you may whitelist by IP or hostname in config file).");
      toStderr(fmt::format("Whitelists must be enabled for fathom to run (instance on interface {} has neither "
                           "ips nor hosts).",
                           log::quoted(instance.Interface)));
      throw Exit{kExitFailure};
    }
    bool matched = false;
    for (pcap_if_t* d = devices; d != nullptr; d = d->next) {
      if (instance.Interface == d->name) {
        matched = true;
        startSniffer(instance);
      }
    }
    // A capture file has no device; its instance gets a sniffer all the same.
    if (!matched && instance.Interface == config::kFileInterface) startSniffer(instance);
    if (!matched && instance.Interface != config::kFileInterface) unmatched.push_back(log::quoted(instance.Interface));
  }
  if (sniffers.empty()) {
    log::Critical("No sniffers available, baling out (please check your configuration and privileges).");
    toStderr(fmt::format("No sniffers available, baling out (please check your configuration and privileges; "
                         "interfaces that are no capture device: {}).",
                         unmatched.empty() ? std::string("none") : fmt::format("{}", fmt::join(unmatched, ", "))));
    throw Exit{kExitFailure};
  }
  if (analysis) analysis->Started();

  log::Debug("Waiting for sniffers to start...");
  // The wait ends early only when every sniffer reads a capture file and all of them
  // have already ended: nothing is left to start, and a short file is not held up. A
  // stop signal that comes meanwhile is acted on after the check, as it would be
  // after a plain sleep.
  auto ended = [&] {
    for (const auto& s : sniffers) {
      if (s->Running()) return false;
    }
    return true;
  };
  // A sniffer whose set-up found the host unusable ends the process (its critical line
  // is logged already; its reason, once the task has ended, goes to standard error).
  auto endIfFatal = [&] {
    for (const auto& s : sniffers) {
      if (int code = s->FatalCode(); code != 0) {
        toStderr(fmt::format("Sniffer for interface {} cannot run: {}", log::quoted(s->Interface()), s->Stop()));
        throw Exit{code};
      }
    }
  };
  bool stopSignalled = false;
  {
    const Clock& clock = SystemClock();
    const int64_t checkAt =
        clock.MonoNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(kStartCheckDelay).count();
    while (!(allFiles && ended())) {
      auto ev = events->Pop({}, clock, checkAt);
      endIfFatal();
      if (ev.status != BoundedQueue<Event>::PopStatus::Item) break;
      if (*ev.value == Event::StopSignal) stopSignalled = true;
    }
  }
  endIfFatal();
  for (const auto& s : sniffers) {
    // A file sniffer that has read its file to the end without error did start.
    if (!s->Running() && !s->EndedCleanly()) {
      log::Critical("Unable to start sniffer for interface: {} (please check your configuration and privileges).",
                    log::quoted(s->Interface()));
      toStderr(fmt::format("Unable to start sniffer for interface: {} (please check your configuration and "
                           "privileges): {}",
                           log::quoted(s->Interface()), s->Stop()));
      throw Exit{kExitFailure};
    }
  }

  // Root is given up once every sniffer has set up (or ended); a stop signal first skips it.
  for (auto setUp = [&] { return std::ranges::all_of(sniffers, [](auto& s) { return s->SetUpDone() || !s->Running(); }); };
       !stopSignalled && !setUp();) {
    auto ev = events->Pop({}, SystemClock(), SystemClock().MonoNanos() + 10'000'000);
    endIfFatal();
    stopSignalled = ev.status == BoundedQueue<Event>::PopStatus::Item && *ev.value == Event::StopSignal;
  }
  // Listening is set-up too: the socket is bound and listening before privileges go
  // (a port below 1024 needs root), and only served after. A fault leaves fathom running
  // without the endpoint.
  std::unique_ptr<prometheus::Endpoint> endpoint;
  if (prometheusAt && !stopSignalled) {
    auto listening = prometheus::Endpoint::Listen(*prometheusAt, std::move(exported), FATHOM_VERSION);
    if (listening) {
      endpoint = std::move(listening).Value();
      log::Info("Prometheus endpoint listening on {}", cfg.InitConf.PrometheusListen);
    } else {
      log::Error("Prometheus endpoint: {}; running on without it", listening.Err());
    }
  }
  if (!stopSignalled) {
    auto dropped = privileges::DropPrivileges({cfg.InitConf.User, logToFile ? flags.logfile : ""});
    if (!dropped) {
      log::Critical("Unable to drop privileges: {}", dropped.Err());
      toStderr(fmt::format("Unable to drop privileges: {}", dropped.Err()));
      throw Exit{kExitFailure};
    }
  }

  // Wait for a stop signal; when every sniffer reads a capture file, also for all of
  // them to have ended.
  while (!stopSignalled) {
    if (allFiles && ended()) break;
    auto ev = events->Pop();
    endIfFatal();
    if (ev.status != BoundedQueue<Event>::PopStatus::Item || *ev.value == Event::StopSignal) break;
  }

  // Scrapes end before the sniffers and reporters the endpoint reads from.
  endpoint.reset();
  for (const auto& s : sniffers) {
    if (Error err = s->Stop()) log::Info("Error shutting down {} sniffer: {}.", s->Interface(), err);
  }
  if (analysis) return analysis->Finish(sniffers);

  // Capture files only: a run in which the capture library refused a file and no file
  // gave a single record has measured nothing, and says so with its exit code. (A
  // damaged file read up to its fault, or an empty one, is a run like any other.)
  if (allFiles) {
    uint64_t records = 0;
    std::vector<capture::FileOutcome> refused;
    for (const auto& s : sniffers) {
      std::optional<capture::FileOutcome> file = s->Outcome();
      if (!file) continue;
      records += file->records;
      if (!file->readError.empty()) refused.push_back(std::move(*file));
    }
    if (records == 0 && !refused.empty()) {
      for (const capture::FileOutcome& file : refused) {
        log::Critical("Capture file {} could not be read: {}", log::quoted(file.path), file.readError);
        toStderr(fmt::format("Capture file {} could not be read: {}", log::quoted(file.path), file.readError));
      }
      throw Exit{kExitFailure};
    }
  }
  return 0;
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
  log::LoggerPtr configured;
  // Owned here and, on a start-up failure, deliberately left running: the process
  // ends at once, as it would with the sniffers' own fatal conditions.
  auto* sniffers = new Sniffers();
  AnalysisPtr analysis;
  int code = 0;
  try {
    code = run(args, program, configured, *sniffers, analysis);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("the main task");
  } catch (const Exit& e) {
    if (configured) configured->Close();
    log::Flush();
    std::fflush(stdout);
    std::_Exit(e.Code);
  }
  delete sniffers;
  if (configured) configured->Close();
  log::Flush();
  return code;
}
