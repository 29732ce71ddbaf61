// fathom-record: writes what an interface captures to a pcap file with nanosecond
// time stamps, for the project's own sample captures.
//
//   fathom-record IFACE FILE SECONDS [FILTER] [SNAPLEN]
//       records for SECONDS seconds (or until SIGINT/SIGTERM), then prints the count
//       of frames written and of those the kernel dropped.
//       FILTER is a pcap filter ("" for none); SNAPLEN (default 65535) cuts each
//       frame, e.g. to 96 bytes for the headers alone, so a long bulk transfer makes
//       a small file.
#include <pcap/pcap.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr int kUsage = 2;
constexpr int kFailure = 1;
constexpr int kDefaultSnaplen = 65535;
constexpr int kReadTimeoutMillis = 100;
// Room in the kernel for frames the recorder has not read yet, while it waits for a
// CPU: libpcap's default 2 MB lost frames of a 1 Gbit/s transfer with every CPU busy.
constexpr int kBufferBytes = 64 << 20;

// A capture blocked on an idle interface only wakes for pcap_breakloop, which may be
// called from a signal handler: SIGINT, SIGTERM and the SECONDS alarm end the recording.
pcap_t* g_capture = nullptr;
void onSignal(int) {
  if (g_capture != nullptr) pcap_breakloop(g_capture);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr, "usage: fathom-record IFACE FILE SECONDS [FILTER] [SNAPLEN]\n");
    return kUsage;
  }
  int snaplen = kDefaultSnaplen;
  if (argc > 5) {
    char* end = nullptr;
    const long n = std::strtol(argv[5], &end, 10);
    if (*argv[5] == '\0' || *end != '\0' || n < 1 || n > kDefaultSnaplen) {
      std::fprintf(stderr, "fathom-record: bad snaplen %s (1 to %d)\n", argv[5], kDefaultSnaplen);
      return kUsage;
    }
    snaplen = static_cast<int>(n);
  }
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  std::unique_ptr<pcap_t, decltype(&pcap_close)> p(pcap_create(argv[1], errbuf), &pcap_close);
  if (!p) {
    std::fprintf(stderr, "fathom-record: %s\n", errbuf);
    return kFailure;
  }
  pcap_set_snaplen(p.get(), snaplen);
  pcap_set_timeout(p.get(), kReadTimeoutMillis);
  pcap_set_buffer_size(p.get(), kBufferBytes);
  pcap_set_tstamp_precision(p.get(), PCAP_TSTAMP_PRECISION_NANO);
  if (pcap_activate(p.get()) < 0) {
    std::fprintf(stderr, "fathom-record: %s\n", pcap_geterr(p.get()));
    return kFailure;
  }
  if (argc > 4 && *argv[4] != '\0') {
    bpf_program prog;
    if (pcap_compile(p.get(), &prog, argv[4], 1, PCAP_NETMASK_UNKNOWN) != 0 || pcap_setfilter(p.get(), &prog) != 0) {
      std::fprintf(stderr, "fathom-record: %s\n", pcap_geterr(p.get()));
      return kFailure;
    }
    pcap_freecode(&prog);
  }
  std::unique_ptr<pcap_dumper_t, decltype(&pcap_dump_close)> out(pcap_dump_open(p.get(), argv[2]), &pcap_dump_close);
  if (!out) {
    std::fprintf(stderr, "fathom-record: %s\n", pcap_geterr(p.get()));
    return kFailure;
  }
  g_capture = p.get();
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGALRM, onSignal);
  ::alarm(static_cast<unsigned>(std::atoi(argv[3])));
  std::printf("recording\n");
  std::fflush(stdout);
  long count = 0;
  for (;;) {
    pcap_pkthdr* h;
    const u_char* data;
    int rc = pcap_next_ex(p.get(), &h, &data);
    if (rc == 1) {
      pcap_dump(reinterpret_cast<u_char*>(out.get()), h, data);
      ++count;
    } else if (rc == PCAP_ERROR_BREAK) {
      break;
    } else if (rc < 0) {
      std::fprintf(stderr, "fathom-record: %s\n", pcap_geterr(p.get()));
      break;
    }
  }
  out.reset();
  // Frames the kernel had no room for are missing from the file: say so.
  pcap_stat stats{};
  if (pcap_stats(p.get(), &stats) == 0) {
    std::printf("recorded %ld packets, %u dropped\n", count, stats.ps_drop);
  } else {
    std::printf("recorded %ld packets\n", count);
  }
  return 0;
}
