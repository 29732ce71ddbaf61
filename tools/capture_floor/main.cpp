// fathom-capture-floor: the cheapest live capture libpcap allows, to measure fathom's
// live loop against. N capture handles on one interface join one PACKET_FANOUT group
// (the kernel spreads the frames among them, by flow hash or by the receiving CPU),
// each read by its own thread with pcap_dispatch and a callback that only counts.
// Mode none (one socket only) joins no group, as a daemon with a single handle.
//
//   fathom-capture-floor --iface IF [--sockets N] [--mode hash|cpu|none] [--buffer-mb M]
//                        [--snaplen S] [--expect N] [--seconds S]
//
// It prints "floor_ready=1" once every handle is capturing, then runs until SIGINT or
// SIGTERM, until --seconds have passed, or until --expect frames have been counted.
// For a drain test the caller stops it (SIGSTOP) while the rings fill and continues it
// (SIGCONT); the time from the continuation to the last expected frame is the drain
// time. On the way out it prints key=value lines:
//   floor_frames        frames counted, all handles
//   floor_dropped       the kernel's drops (pcap_stats ps_drop, summed)
//   floor_ifdropped     the interface's drops (ps_ifdrop of the first handle)
//   floor_drain_seconds SIGCONT to the last expected frame (with --expect; else empty)
//   floor_drain_cpu_seconds  the process's CPU time over the same span
//   floor_per_socket    frames per handle, comma separated
#include <linux/if_packet.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"

namespace {

constexpr int kUsage = 2;
constexpr int kFailure = 1;
constexpr int kDefaultSnaplen = 96;
constexpr int kDefaultBufferMB = 64;
constexpr int kReadTimeoutMillis = 1000;  // as the daemon's live handles
constexpr int kBytesPerMB = 1 << 20;
using fathom::kNanosPerSecond;
constexpr int kFanoutModeShift = 16;
// The group is named after the process, so two floors on one machine stay apart.
constexpr int kFanoutIdMask = 0xffff;
constexpr int kNoFanout = -1;

using PcapHandle = std::unique_ptr<pcap_t, decltype(&pcap_close)>;

struct Options {
  std::string iface;
  int sockets = 1;
  int mode = PACKET_FANOUT_HASH;
  int bufferMB = kDefaultBufferMB;
  int snaplen = kDefaultSnaplen;
  uint64_t expect = 0;
  double seconds = 0;
};

// One handle and its reader. The count is written by the reader, read by main at the end.
struct Reader {
  PcapHandle handle{nullptr, &pcap_close};
  uint64_t frames = 0;
};

std::atomic<uint64_t> g_total{0};
std::atomic<int64_t> g_doneAt{0};
uint64_t g_expect = 0;

int64_t clockNanos(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t{ts.tv_sec} * kNanosPerSecond + ts.tv_nsec;
}

void onFrame(u_char* user, const pcap_pkthdr*, const u_char*) { ++*reinterpret_cast<uint64_t*>(user); }

void readAll(Reader& r) {
  for (;;) {
    uint64_t before = r.frames;
    const int rc = pcap_dispatch(r.handle.get(), -1, onFrame, reinterpret_cast<u_char*>(&r.frames));
    if (rc == PCAP_ERROR_BREAK || rc == PCAP_ERROR) return;
    // One shared add per ring block, not per frame.
    const uint64_t got = r.frames - before;
    if (got == 0) continue;
    const uint64_t total = g_total.fetch_add(got, std::memory_order_relaxed) + got;
    if (g_expect != 0 && total >= g_expect && total - got < g_expect) {
      g_doneAt.store(clockNanos(CLOCK_MONOTONIC), std::memory_order_relaxed);
      ::kill(::getpid(), SIGUSR1);
    }
  }
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    char* end = nullptr;
    const double n = std::strtod(v, &end);
    const bool number = *v != '\0' && *end == '\0' && n >= 0;
    if (a == "--iface") {
      o.iface = v;
    } else if (a == "--mode") {
      if (std::strcmp(v, "hash") == 0) {
        o.mode = PACKET_FANOUT_HASH;
      } else if (std::strcmp(v, "cpu") == 0) {
        o.mode = PACKET_FANOUT_CPU;
      } else if (std::strcmp(v, "none") == 0) {
        o.mode = kNoFanout;
      } else {
        return false;
      }
    } else if (!number) {
      return false;
    } else if (a == "--sockets") {
      o.sockets = static_cast<int>(n);
    } else if (a == "--buffer-mb") {
      o.bufferMB = static_cast<int>(n);
    } else if (a == "--snaplen") {
      o.snaplen = static_cast<int>(n);
    } else if (a == "--expect") {
      o.expect = static_cast<uint64_t>(n);
    } else if (a == "--seconds") {
      o.seconds = n;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !o.iface.empty() && o.sockets >= 1 && o.bufferMB >= 1 && o.snaplen >= 1 &&
         (o.mode != kNoFanout || o.sockets == 1);
}

bool open(const Options& o, Reader& r, std::string& why) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  r.handle.reset(pcap_create(o.iface.c_str(), errbuf));
  if (!r.handle) {
    why = errbuf;
    return false;
  }
  pcap_t* p = r.handle.get();
  pcap_set_snaplen(p, o.snaplen);
  pcap_set_timeout(p, kReadTimeoutMillis);
  pcap_set_tstamp_precision(p, PCAP_TSTAMP_PRECISION_NANO);
  pcap_set_buffer_size(p, o.bufferMB * kBytesPerMB);
  if (pcap_activate(p) < 0) {
    why = pcap_geterr(p);
    return false;
  }
  if (o.mode == kNoFanout) return true;
  const int arg = (static_cast<int>(::getpid()) & kFanoutIdMask) | (o.mode << kFanoutModeShift);
  if (::setsockopt(pcap_fileno(p), SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg) != 0) {
    why = std::string("PACKET_FANOUT: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: fathom-capture-floor --iface IF [--sockets N] [--mode hash|cpu|none] [--buffer-mb M] "
                 "[--snaplen S] [--expect N] [--seconds S]\n");
    return kUsage;
  }
  g_expect = o.expect;
  // Every signal of interest is taken by main's sigwait, never by a reader.
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int sig : {SIGINT, SIGTERM, SIGALRM, SIGUSR1, SIGCONT}) sigaddset(&wanted, sig);
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);

  std::vector<Reader> readers(static_cast<std::size_t>(o.sockets));
  for (Reader& r : readers) {
    std::string why;
    if (!open(o, r, why)) {
      std::fprintf(stderr, "fathom-capture-floor: %s: %s\n", o.iface.c_str(), why.c_str());
      return kFailure;
    }
  }
  int64_t resumedAt = 0, resumedCpu = 0, doneCpu = 0;
  {
    std::vector<std::jthread> threads;
    for (Reader& r : readers) threads.emplace_back([&r] { readAll(r); });
    std::printf("floor_ready=1\n");
    std::fflush(stdout);
    if (o.seconds > 0) {
      const auto whole = static_cast<unsigned>(o.seconds);
      ::alarm(whole > 0 ? whole : 1);
    }
    for (;;) {
      int sig = 0;
      if (sigwait(&wanted, &sig) != 0) continue;
      if (sig == SIGCONT) {
        if (resumedAt == 0) {
          resumedAt = clockNanos(CLOCK_MONOTONIC);
          resumedCpu = clockNanos(CLOCK_PROCESS_CPUTIME_ID);
        }
        continue;
      }
      if (sig == SIGUSR1) doneCpu = clockNanos(CLOCK_PROCESS_CPUTIME_ID);
      break;
    }
    for (Reader& r : readers) pcap_breakloop(r.handle.get());
  }
  uint64_t frames = 0, dropped = 0, ifdropped = 0;
  std::string perSocket;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    pcap_stat st{};
    if (pcap_stats(readers[i].handle.get(), &st) == 0) {
      dropped += st.ps_drop;
      if (i == 0) ifdropped = st.ps_ifdrop;
    }
    frames += readers[i].frames;
    if (i > 0) perSocket += ',';
    perSocket += std::to_string(readers[i].frames);
  }
  const int64_t doneAt = g_doneAt.load();
  std::printf("floor_frames=%llu\nfloor_dropped=%llu\nfloor_ifdropped=%llu\n", static_cast<unsigned long long>(frames),
              static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(ifdropped));
  if (doneAt != 0 && resumedAt != 0) {
    std::printf("floor_drain_seconds=%.6f\nfloor_drain_cpu_seconds=%.6f\n",
                static_cast<double>(doneAt - resumedAt) / kNanosPerSecond,
                static_cast<double>(doneCpu - resumedCpu) / kNanosPerSecond);
  } else {
    std::printf("floor_drain_seconds=\nfloor_drain_cpu_seconds=\n");
  }
  std::printf("floor_per_socket=%s\n", perSocket.c_str());
  return 0;
}
