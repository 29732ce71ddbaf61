// fathom-pcap-floor: reads a capture file with nothing but pcap_next_ex and prints how
// many frames it read and how long that took. Anything that reads a capture through
// libpcap is at best this fast, so the whole-process benchmark divides by it.
//
//   fathom-pcap-floor FILE   ->   packets=N seconds=S bytes=B
//
// The captured bytes are summed (and printed) so that the loop touches each frame as a
// reader must; the compiler cannot drop the read either way, since pcap_next_ex is an
// external call.
#include <pcap/pcap.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace {

constexpr int kOk = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;
constexpr int kFrameRead = 1;

using PcapHandle = std::unique_ptr<pcap_t, decltype(&pcap_close)>;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fathom-pcap-floor FILE\n");
    return kUsage;
  }
  const auto start = std::chrono::steady_clock::now();
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  // Nanosecond precision, as the daemon opens capture files.
  PcapHandle p(pcap_open_offline_with_tstamp_precision(argv[1], PCAP_TSTAMP_PRECISION_NANO, errbuf), &pcap_close);
  if (!p) {
    std::fprintf(stderr, "fathom-pcap-floor: %s\n", errbuf);
    return kFailure;
  }
  uint64_t packets = 0, bytes = 0;
  pcap_pkthdr* h = nullptr;
  const u_char* d = nullptr;
  int rc;
  while ((rc = pcap_next_ex(p.get(), &h, &d)) == kFrameRead) {
    ++packets;
    bytes += h->caplen;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc == PCAP_ERROR) {
    std::fprintf(stderr, "fathom-pcap-floor: %s\n", pcap_geterr(p.get()));
    return kFailure;
  }
  std::printf("packets=%llu seconds=%.6f bytes=%llu\n", static_cast<unsigned long long>(packets), seconds,
              static_cast<unsigned long long>(bytes));
  return kOk;
}
