// fathom-scale-bench: one sniffer holding about a million flows, as the daemon holds
// them. It reads a generated capture through the file capture loop (set-up, filter,
// every frame decoded and measured), then lets the sniffer's own reporter walk the
// table and expire every flow, and prints what that cost:
//
//   fathom-scale-bench --pcap FILE --log FILE [--log-level info] [--idle-ttl 20]
//
// Output is one key=value per line: resident memory of the empty sniffer, of the full
// table and after expiry (each read after malloc_trim(0), so freed heap that glibc
// could hand back is not counted), bytes per flow, the walk's wall time and how long it
// held the table lock, and how long expiry took.
//
// Time is a hand-moved clock, as in the tests: the reporter's tick and the flows'
// timers fire when this program moves it, so a walk or an expiry is measured alone.
// Everything else is the production path: the reporter formats and sends three
// gauges per measured flow to a local UDP receiver, and logs at the daemon's level to
// a size-rolled file.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/heap.hpp"
#include "base/rw_lock.hpp"
#include "config/config.hpp"
#include "logging/log.hpp"
#include "reporter/memory.hpp"
#include "reporter/reporter.hpp"
#include "sniffer/sniffer.hpp"
#include "support/loopback_udp.hpp"

namespace fathom::bench {
namespace {

using Seconds = std::chrono::duration<double>;
using SteadyClock = std::chrono::steady_clock;

constexpr int kOk = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

// The generator's default peers when the benchmark script makes the capture: the
// whitelist names them, as an operator's configuration would.
constexpr std::string_view kDefaultPeers = "198.18.0.1,198.18.0.2,198.18.0.3,198.18.0.4,198.18.0.5,198.18.0.6";
// Shorter than the report interval, so that every flow is due to expire once the
// measured walk is over and expiry runs alone, without a second tick (the reporter
// would otherwise walk again, twice, on a clock moved past several intervals). The
// value changes nothing in what a flow holds or what the walk does.
constexpr int64_t kDefaultIdleTTL = 20;
constexpr int64_t kExpiredTTL = 5;
constexpr int64_t kSnaplen = 96;
constexpr uint64_t kGaugesPerFlow = 3;  // average, jitter, last

// How often the lock is looked at while a walk runs; finer than any figure we print.
constexpr auto kLockPoll = std::chrono::microseconds(50);
// Longest wait for the reporter to start a walk or to finish expiring.
constexpr auto kPhaseTimeout = std::chrono::seconds(600);
constexpr auto kReceivePoll = std::chrono::milliseconds(100);
constexpr auto kExpiryPoll = std::chrono::milliseconds(1);
constexpr auto kSendSettle = std::chrono::milliseconds(500);
constexpr std::size_t kDatagramBytes = 65536;
constexpr int kReceiveBufferBytes = 64 << 20;

double since(SteadyClock::time_point t) { return Seconds(SteadyClock::now() - t).count(); }

// Resident bytes after glibc has returned what it can to the kernel.
int64_t residentAfterTrim() {
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// A local metrics agent that reads and counts every gauge line sent to it, so the
// reporter's sends succeed as they do against a running agent.
class GaugeSink {
 public:
  // Threading: the constructor, Port and Stop on the owner's thread; the counter is
  // atomic and read from any thread.
  GaugeSink() {
    // As large as the kernel allows (beyond rmem_max when privileged), so the receiver
    // is not where gauges get lost.
    fd_ = fathom::testing::BindLoopbackUdp(0, kReceiveBufferBytes, port_);
    if (fd_ < 0) return;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~GaugeSink() {
    thread_ = {};
    if (fd_ >= 0) ::close(fd_);
  }
  GaugeSink(const GaugeSink&) = delete;
  GaugeSink& operator=(const GaugeSink&) = delete;

  bool Ok() const { return fd_ >= 0; }
  uint16_t Port() const { return port_; }
  uint64_t Lines() const { return lines_.load(std::memory_order_relaxed); }

 private:
  void run(std::stop_token stop) {
    std::vector<char> buf(kDatagramBytes);
    pollfd p{fd_, POLLIN, 0};
    while (!stop.stop_requested()) {
      if (::poll(&p, 1, static_cast<int>(kReceivePoll.count())) <= 0) continue;
      ssize_t n;
      while ((n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT)) > 0) {
        uint64_t lines = 1;
        for (ssize_t i = 0; i + 1 < n; ++i) lines += buf[i] == '\n';
        lines_.fetch_add(lines, std::memory_order_relaxed);
      }
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<uint64_t> lines_{0};
  std::jthread thread_;
};

struct Args {
  std::string pcap;
  std::string log;
  std::string logLevel = "info";
  std::string peers{kDefaultPeers};
  int64_t idleTTL = kDefaultIdleTTL;
};

bool parseArgs(int argc, char** argv, Args& a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i], value = argv[i + 1];
    if (name == "--pcap") {
      a.pcap = value;
    } else if (name == "--log") {
      a.log = value;
    } else if (name == "--log-level") {
      a.logLevel = value;
    } else if (name == "--peers") {
      a.peers = value;
    } else if (name == "--idle-ttl") {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), a.idleTTL);
      if (ec != std::errc{} || a.idleTTL <= 0) return false;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !a.pcap.empty() && !a.log.empty();
}

// The daemon's configuration for one capture-file instance, read by its own parser.
std::string configText(const Args& a, uint16_t statsdPort) {
  std::string ips;
  for (std::string_view rest = a.peers; !rest.empty();) {
    std::size_t comma = rest.find(',');
    ips += fmt::format("      - {}\n", rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return fmt::format(
      "init_config:\n"
      "  snaplen: {}\n"
      "  idle_ttl: {}\n"
      "  expired_ttl: {}\n"
      "  statsd_ip: 127.0.0.1\n"
      "  statsd_port: {}\n"
      "  log_to_file: true\n"
      "  log_level: {}\n"
      "instances:\n"
      "  - interface: file\n"
      "    pcap: {}\n"
      "    ips:\n{}"
      "    tags:\n"
      "      - env:bench\n",
      kSnaplen, a.idleTTL, kExpiredTTL, statsdPort, a.logLevel, a.pcap, ips);
}

// Empties the log and removes its rolls, so a later look for the lock line sees only
// new lines. The logger appends (O_APPEND), so it goes on writing at the new end.
void clearLogs(const std::string& logPath) {
  log::Flush();
  std::filesystem::path base(logPath);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base.parent_path(), ec)) {
    if (!entry.path().filename().string().starts_with(base.filename().string())) continue;
    if (entry.path().filename() == base.filename()) {
      std::filesystem::resize_file(entry.path(), 0, ec);
    } else {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

struct WalkTiming {
  double wallMs = 0;  // the walk's own wall time
  double lockMs = 0;  // the table's write lock, summed over the walk's slices
  double longestHoldMs = 0;
  bool ok = false;
};

// Moves the clock by `advanceNanos`, which brings the reporter's tick, and waits for the
// walk that follows to end; the reporter measures it (wall time, the table lock held
// over all its slices, the longest single hold).
WalkTiming timeWalk(ManualClock& clock, reporter::Client& rep, int64_t advanceNanos) {
  WalkTiming t;
  const uint64_t before = rep.LastWalk().walks;
  const auto ticked = SteadyClock::now();
  clock.Advance(advanceNanos);
  reporter::Client::WalkStats w;
  while ((w = rep.LastWalk()).walks == before) {
    if (SteadyClock::now() - ticked > kPhaseTimeout) return t;
    std::this_thread::sleep_for(kLockPoll);
  }
  t.wallMs = static_cast<double>(w.wallNanos) / 1e6;
  t.lockMs = static_cast<double>(w.lockNanos) / 1e6;
  t.longestHoldMs = static_cast<double>(w.longestHoldNanos) / 1e6;
  t.ok = true;
  return t;
}

uint64_t sampledFlows(sniffer::FlowMap& flows) {
  uint64_t n = 0;
  ReadLock table(flows.Mutex());
  for (const auto& [key, record] : flows.MapUnsafe()) {
    ReadLock flow(record->Mutex());
    n += record->Sampled > 0;
  }
  return n;
}

void printKV(std::string_view key, double value) { fmt::print("{}={:.3f}\n", key, value); }
void printKV(std::string_view key, int64_t value) { fmt::print("{}={}\n", key, value); }
void printKV(std::string_view key, uint64_t value) { fmt::print("{}={}\n", key, value); }

int run(const Args& args) {
  GaugeSink sink;
  if (!sink.Ok()) {
    std::fprintf(stderr, "fathom-scale-bench: cannot bind a local UDP receiver\n");
    return kFailure;
  }
  config::FathomConfig cfg;
  if (Error err = cfg.Parse(configText(args, sink.Port()))) {
    fmt::print(stderr, "fathom-scale-bench: configuration: {}\n", err.Message());
    return kFailure;
  }
  auto logged = log::initLogging(cfg.InitConf.LogToFile, cfg.InitConf.LogLevel, args.log);
  if (logged.err) {
    fmt::print(stderr, "fathom-scale-bench: log file: {}\n", logged.err.Message());
    return kFailure;
  }

  ManualClock clock;
  auto sniffer = std::make_unique<sniffer::FathomSniffer>(cfg.InitConf, cfg.Configs.front(), "tcp", clock,
                                                           TimerService::Options{.startThread = false});
  // As NewFathomSniffer builds it, but on the hand-moved clock (the table's).
  auto made = reporter::NewClient(reporter::IPAddress::Parse(sniffer->statsdIP), sniffer->statsdPort,
                                  reporter::kReportIntervalSeconds, sniffer->flows, sniffer->nameLookup,
                                  sniffer->config.Tags);
  if (made.err) {
    fmt::print(stderr, "fathom-scale-bench: reporter: {}\n", made.err.Message());
    return kFailure;
  }
  sniffer->reporter = std::move(made.client);
  sniffer::FlowMap& flows = sniffer->flows;

  if (args.idleTTL >= reporter::kReportIntervalSeconds || kExpiredTTL >= reporter::kReportIntervalSeconds) {
    std::fprintf(stderr, "fathom-scale-bench: --idle-ttl must be shorter than the report interval\n");
    return kUsage;
  }
  const int64_t rssEmpty = residentAfterTrim();
  printKV("rss_empty_bytes", rssEmpty);

  // The capture task's work, as Sniff does it: set-up (filter, whitelist), then the file loop.
  const auto sniffStart = SteadyClock::now();
  if (Error err = sniffer->SetUp()) {
    fmt::print(stderr, "fathom-scale-bench: set-up: {}\n", err.Message());
    return kFailure;
  }
  sniffer->SniffOffline();
  const double sniffSeconds = since(sniffStart);
  const auto tableFlows = static_cast<int64_t>(flows.Size());
  if (tableFlows == 0) {
    std::fprintf(stderr, "fathom-scale-bench: no flow was measured\n");
    return kFailure;
  }
  const int64_t rssFull = residentAfterTrim();
  printKV("flows", tableFlows);
  const uint64_t sampled = sampledFlows(flows);
  printKV("flows_sampled", sampled);
  printKV("sniff_seconds", sniffSeconds);
  printKV("rss_full_bytes", rssFull);
  printKV("heap_full_bytes", static_cast<uint64_t>(reporter::HeapInUse()));
  printKV("bytes_per_flow", static_cast<double>(rssFull - rssEmpty) / static_cast<double>(tableFlows));

  // The 30-second walk over the full table.
  clearLogs(args.log);
  const uint64_t linesBefore = sink.Lines();
  WalkTiming walk = timeWalk(clock, *sniffer->reporter, int64_t{reporter::kReportIntervalSeconds} * kNanosPerSecond);
  if (!walk.ok) {
    std::fprintf(stderr, "fathom-scale-bench: the reporter did not walk\n");
    return kFailure;
  }
  printKV("walk_ms", walk.wallMs);
  printKV("walk_lock_ms", walk.lockMs);
  printKV("walk_longest_hold_ms", walk.longestHoldMs);

  // The gauges of that walk reach the receiver through the metrics client's sender
  // task; give it a moment before counting.
  std::this_thread::sleep_for(kSendSettle);
  printKV("gauge_lines_expected", sampled * kGaugesPerFlow);
  printKV("gauge_lines_received", sink.Lines() - linesBefore);

  // Expiry: the idle and close timers are due by now (both are shorter than the report
  // interval); they fire here and the reporter deletes the flows as they are announced.
  const auto expireStart = SteadyClock::now();
  const std::size_t fired = flows.Timers().RunDue();
  while (flows.Size() != 0 && SteadyClock::now() - expireStart < kPhaseTimeout) {
    std::this_thread::sleep_for(kExpiryPoll);
  }
  printKV("timers_fired", static_cast<uint64_t>(fired));
  printKV("expire_seconds", since(expireStart));
  printKV("flows_left", static_cast<uint64_t>(flows.Size()));
  const int64_t rssExpired = residentAfterTrim();
  printKV("rss_expired_bytes", rssExpired);
  printKV("heap_expired_bytes", static_cast<uint64_t>(reporter::HeapInUse()));
  printKV("rss_expired_over_empty_bytes", rssExpired - rssEmpty);

  (void)sniffer->reporter->Stop();
  sniffer.reset();
  if (logged.logger) logged.logger->Close();
  log::Flush();
  return kOk;
}

}  // namespace
}  // namespace fathom::bench

int main(int argc, char** argv) {
  // The daemon's heap, so that its memory figures are the daemon's.
  fathom::SetUpHeap(argv);
  fathom::bench::Args args;
  if (!fathom::bench::parseArgs(argc, argv, args)) {
    std::fprintf(stderr,
                 "usage: fathom-scale-bench --pcap FILE --log FILE [--log-level LEVEL] [--idle-ttl SECONDS]\n"
                 "                          [--peers IP,IP,...]\n");
    return fathom::bench::kUsage;
  }
  return fathom::bench::run(args);
}
