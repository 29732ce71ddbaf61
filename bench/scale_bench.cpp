// fathom-scale-bench: one sniffer holding about a million flows, as the daemon holds
// them. It reads a generated capture through the file capture loop (set-up, filter,
// every frame decoded and measured), then moves the sniffer's clock through one
// reporting tick (a snapshot of the whole table, sent by the sniffer's own reporter)
// and past every flow's deadline, and prints what that cost:
//
//   fathom-scale-bench --pcap FILE --log FILE [--log-level info] [--idle-ttl 45]
//
// Output is one key=value per line: resident memory of the empty sniffer, of the full
// table and after expiry (each read after malloc_trim(0), so freed heap that glibc
// could hand back is not counted), bytes per flow; for the tick, the reporter's walk
// (wall time, flows reported), the capture task's snapshot steps (summed, and the
// longest single one: how long the packet path waited behind it) and the gauges that
// reached a local receiver; for expiry, its wall time and its longest single step.
//
// Time is the sniffer's own clock, capture time for a file: the program moves it, so
// the tick and the expiry each run alone. Everything else is the production path: the
// sniffer and its reporter are assembled as the daemon assembles them, the reporter
// formats and sends three gauges per measured flow to a local UDP receiver, and logs at
// the daemon's level to a size-rolled file.
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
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
#include "cmd/fathom/instance.hpp"
#include "config/config.hpp"
#include "framegen/frame_builder.hpp"
#include "logging/log.hpp"
#include "reporter/reporter.hpp"
#include "capture/memory.hpp"
#include "capture/sniffer.hpp"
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
constexpr int64_t kReportInterval = capture::kReportIntervalSeconds;
// Idle and close deadlines (both set to this): longer than the report interval, so
// that no flow expires while the tick that follows the capture is measured; shorter
// than two intervals less the capture's span, so that expiry is over before the next
// tick. The value changes nothing in what a flow holds or what the walk does.
constexpr int64_t kDefaultIdleTTL = 45;
constexpr int64_t kSnaplen = 96;
constexpr uint64_t kGaugesPerFlow = 3;  // average, jitter, last
constexpr uint64_t kPeerLines = 7;      // samples, flows, min, p50, p90, p99, max
// How long the packet path may wait behind the capture task's housekeeping.
constexpr int64_t kStallGoalNanos = 10 * kNanosPerMilli;

// How often another thread's progress is looked at; finer than any figure we print.
constexpr auto kProgressPoll = std::chrono::microseconds(50);
// Longest wait for the reporter to end a walk.
constexpr auto kPhaseTimeout = std::chrono::seconds(600);
constexpr auto kReceivePoll = std::chrono::milliseconds(100);
// The gauges are counted once none has arrived for this long.
constexpr auto kSendSettle = std::chrono::milliseconds(500);
constexpr std::size_t kDatagramBytes = 65536;
constexpr int kReceiveBufferBytes = 64 << 20;

// The frame that moves the clock past every deadline: a segment from the capturing
// host to a peer, on ports of its own.
constexpr IPv4Address kClockFrameLocal{10, 0, 0, 1};
constexpr IPv4Address kClockFrameRemote{198, 18, 0, 1};
constexpr uint16_t kClockFrameLocalPort = 1;
constexpr uint16_t kClockFrameRemotePort = 9;

double since(SteadyClock::time_point t) { return Seconds(SteadyClock::now() - t).count(); }
double millis(int64_t nanos) { return static_cast<double>(nanos) / kNanosPerMilli; }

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
      kSnaplen, a.idleTTL, a.idleTTL, statsdPort, a.logLevel, a.pcap, ips);
}

// Waits for the reporter to end its next walk (the count moves past `before`).
std::optional<reporter::Client::WalkStats> awaitWalk(const reporter::Client& rep, uint64_t before) {
  const auto began = SteadyClock::now();
  reporter::Client::WalkStats w;
  while ((w = rep.LastWalk()).walks == before) {
    if (SteadyClock::now() - began > kPhaseTimeout) return std::nullopt;
    std::this_thread::sleep_for(kProgressPoll);
  }
  return w;
}

// Gauge lines received since `before`, once the sender has gone quiet (or `expected`
// have arrived): the reporter's sends reach the receiver through its metrics client's
// sender task, after the walk has ended.
uint64_t settledLines(const GaugeSink& sink, uint64_t before, uint64_t expected) {
  uint64_t seen = sink.Lines();
  auto quietSince = SteadyClock::now();
  while (seen - before < expected && SteadyClock::now() - quietSince < kSendSettle) {
    std::this_thread::sleep_for(kReceivePoll);
    const uint64_t now = sink.Lines();
    if (now != seen) quietSince = SteadyClock::now();
    seen = now;
  }
  return seen - before;
}

uint64_t sampledFlows(const flows::FlowMap& flows) {
  uint64_t n = 0;
  flows.ForEach([&](const flows::TCPAccounting& f) { n += f.Sampled > 0; });
  return n;
}

void printKV(std::string_view key, double value) { fmt::print("{}={:.3f}\n", key, value); }
void printKV(std::string_view key, int64_t value) { fmt::print("{}={}\n", key, value); }
void printKV(std::string_view key, uint64_t value) { fmt::print("{}={}\n", key, value); }

int fail(std::string_view why) {
  fmt::print(stderr, "fathom-scale-bench: {}\n", why);
  return kFailure;
}

int run(const Args& args) {
  GaugeSink sink;
  if (!sink.Ok()) return fail("cannot bind a local UDP receiver");
  config::FathomConfig cfg;
  if (Error err = cfg.Parse(configText(args, sink.Port()))) return fail(fmt::format("configuration: {}", err));
  auto logged = log::initLogging(cfg.InitConf.LogToFile, cfg.InitConf.LogLevel, args.log);
  if (!logged) return fail(fmt::format("log file: {}", logged.Err()));

  // As the daemon assembles an instance: the sniffer with its reporter.
  auto made = cmd::NewFathomSniffer(cfg.InitConf, cfg.Configs.front(), "tcp");
  if (!made) return fail(fmt::format("reporter: {}", made.Err()));
  std::unique_ptr<capture::FathomSniffer> sniffer = std::move(made).Value();
  const auto* rep = dynamic_cast<const reporter::Client*>(sniffer->Reporter());
  if (rep == nullptr) return fail("the instance has no reporter");
  const flows::FlowMap& flows = sniffer->Flows();

  const int64_t rssEmpty = residentAfterTrim();
  printKV("rss_empty_bytes", rssEmpty);

  // The capture task's work, as Sniff does it: set-up (filter, whitelist), then the file loop.
  const auto sniffStart = SteadyClock::now();
  if (Error err = sniffer->SetUp().error) return fail(fmt::format("set-up: {}", err));
  sniffer->SniffOffline();
  const double sniffSeconds = since(sniffStart);
  const auto tableFlows = static_cast<int64_t>(flows.Size());
  if (tableFlows == 0) return fail("no flow was measured");
  if (sniffer->Stats().snapshots != 0) return fail("the capture spans a reporting tick: it is read as one burst");
  const int64_t rssFull = residentAfterTrim();
  printKV("flows", tableFlows);
  const uint64_t sampled = sampledFlows(flows);
  printKV("flows_sampled", sampled);
  printKV("sniff_seconds", sniffSeconds);
  printKV("rss_full_bytes", rssFull);
  printKV("heap_full_bytes", capture::HeapInUse());
  printKV("bytes_per_flow", static_cast<double>(rssFull - rssEmpty) / static_cast<double>(tableFlows));

  // The reporting tick over the full table: the capture task takes its snapshot step by
  // step (it times each step), hands it over, and the reporter walks it.
  const int64_t lastFrame = sniffer->Now();
  const uint64_t linesBefore = sink.Lines();
  const uint64_t walksBefore = rep->LastWalk().walks;
  sniffer->ResetStats();
  sniffer->AdvanceTo(lastFrame + kReportInterval * kNanosPerSecond);
  const capture::HousekeepingStats tick = sniffer->Stats();
  if (tick.snapshots != 1) return fail("the clock moved by one report interval did not bring one tick");
  if (static_cast<int64_t>(flows.Size()) != tableFlows) {
    return fail("flows expired during the tick: --idle-ttl must be longer than the report interval and the capture's span");
  }
  const auto walk = awaitWalk(*rep, walksBefore);
  if (!walk) return fail("the reporter did not walk");
  printKV("walk_ms", millis(walk->wallNanos));
  printKV("walk_reported", walk->reported);
  printKV("walk_snapshot_ms", millis(tick.lastSnapshotNanos));
  printKV("walk_longest_stall_ms", millis(tick.longestStepNanos));
  if (tick.longestStepNanos > kStallGoalNanos) {
    fmt::print(stderr, "fathom-scale-bench: a snapshot step took {:.3f} ms, above the {:.0f} ms goal\n",
               millis(tick.longestStepNanos), millis(kStallGoalNanos));
  }
  const uint64_t expectedLines = sampled * kGaugesPerFlow;
  printKV("gauge_lines_expected", expectedLines);
  printKV("gauge_lines_received", settledLines(sink, linesBefore, expectedLines));

  // Expiry of every flow. A frame captured just past the last deadline moves the clock,
  // as the next frame of a capture would; the work that falls due is then done one
  // step per frame, and each step is timed here, since each is as long as a frame
  // behind it waits. The frame's own flow stays.
  const framegen::Frame clockFrame =
      framegen::FrameBuilder()
          .Add(framegen::Ethernet{})
          .Add(framegen::IPv4{.src = kClockFrameLocal, .dst = kClockFrameRemote})
          .Add(framegen::TCP{.srcPort = kClockFrameLocalPort, .dstPort = kClockFrameRemotePort, .ack = true})
          .Build();
  const handover::FlowKey clockFlow{kClockFrameLocal, kClockFrameLocalPort, kClockFrameRemote, kClockFrameRemotePort};
  const int64_t pastDeadlines = lastFrame + (args.idleTTL + 1) * kNanosPerSecond;
  const auto frameLength = static_cast<uint32_t>(clockFrame.size());
  const capture::CaptureInfo clockInfo{pastDeadlines, frameLength, frameLength, 0};
  int64_t longestStep = 0;
  uint64_t steps = 0;
  auto timed = [&](auto&& step) {
    const int64_t began = SystemClock().MonoNanos();
    step();
    longestStep = std::max(longestStep, SystemClock().MonoNanos() - began);
    ++steps;
  };
  const auto expireStart = SteadyClock::now();
  timed([&] { sniffer->HandleFrame(clockFrame, clockInfo); });
  while (sniffer->Front().UntilWork() == 0) timed([&] { sniffer->Front().Housekeeping(); });
  sniffer->EndFrames();
  const double expireSeconds = since(expireStart);
  if (sniffer->Stats().snapshots != tick.snapshots) {
    return fail("a reporting tick fell into expiry: --idle-ttl must be shorter than two report intervals");
  }
  const std::size_t left = flows.Size() - (flows.Get(clockFlow) != nullptr ? 1 : 0);
  printKV("expired_flows", static_cast<uint64_t>(tableFlows) - left);
  printKV("expire_seconds", expireSeconds);
  printKV("expire_steps", steps);
  printKV("expire_longest_stall_ms", millis(longestStep));
  printKV("flows_left", static_cast<uint64_t>(left));

  // The end of the run: a last snapshot, which the reporter takes after every expired
  // flow handed over before it; once it has walked, the queue is empty.
  // A capture file's peers are reported once, by this last report, over the whole file:
  // the capture task hands them over in the snapshot's first step, and the reporter
  // sends seven figures for each.
  const std::vector<handover::PeerFigures>& peers = sniffer->Peers();
  std::size_t peerBytes = 0, peerBytesMax = 0;
  for (const auto& p : peers) {
    peerBytes += sizeof(p) + p.rtt.MemoryBytes() - sizeof(p.rtt);
    peerBytesMax = std::max(peerBytesMax, sizeof(p) + p.rtt.MemoryBytes() - sizeof(p.rtt));
  }
  const uint64_t peerCount = peers.size();
  printKV("peers", peerCount);
  printKV("peer_bytes_mean", peerCount == 0 ? 0.0 : static_cast<double>(peerBytes) / static_cast<double>(peerCount));
  printKV("peer_bytes_max", static_cast<uint64_t>(peerBytesMax));
  const uint64_t walksBeforeEnd = rep->LastWalk().walks;
  const uint64_t linesBeforeEnd = sink.Lines();
  sniffer->ResetStats();
  sniffer->FinalReport();
  const auto last = awaitWalk(*rep, walksBeforeEnd);
  if (!last) return fail("the reporter did not take the last report");
  printKV("final_longest_stall_ms", millis(sniffer->Stats().lastSnapshotLongestStepNanos));
  printKV("final_walk_ms", millis(last->wallNanos));
  printKV("peer_lines_expected", peerCount * kPeerLines);
  printKV("peer_lines_received", settledLines(sink, linesBeforeEnd, peerCount * kPeerLines));
  printKV("dropped_expired", sniffer->Reports().DroppedExpired());
  const int64_t rssExpired = residentAfterTrim();
  printKV("rss_expired_bytes", rssExpired);
  printKV("heap_expired_bytes", capture::HeapInUse());
  printKV("rss_expired_over_empty_bytes", rssExpired - rssEmpty);

  (void)sniffer->Reporter()->Stop();
  sniffer.reset();
  if (logged) logged.Value()->Close();
  log::Flush();
  return kOk;
}

}  // namespace
}  // namespace fathom::bench

int main(int argc, char** argv) {
  // The daemon's heap, so that its memory figures are the daemon's.
  fathom::SetUpHeap();
  fathom::bench::Args args;
  if (!fathom::bench::parseArgs(argc, argv, args)) {
    std::fprintf(stderr,
                 "usage: fathom-scale-bench --pcap FILE --log FILE [--log-level LEVEL] [--idle-ttl SECONDS]\n"
                 "                          [--peers IP,IP,...]\n");
    return fathom::bench::kUsage;
  }
  return fathom::bench::run(args);
}
