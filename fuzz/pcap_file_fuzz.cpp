// Feeds arbitrary bytes, as a capture file, to libpcap and to the reader in place, and
// checks that they agree: the file is written to an in-memory file (a regular file,
// so the reader maps it), opened by libpcap at nanosecond precision as the daemon
// opens a capture file, and read by both. When libpcap accepts the file's header and
// MappedCapture takes the file, both must give the same records (time fields, lengths,
// captured bytes) in the same order, and both must end at the end of the file or both
// at damage. A file MappedCapture does not take (another format, version or link type)
// is checked to be one it must not take.
//
// The seed corpus (fuzz/corpus/pcap_file) is written by fuzz/seeds/pcap_file_seeds.py.
#include <pcap/pcap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "capture/pcap_file_reader.hpp"

namespace {

using fathom::capture::MappedCapture;
using PcapHandle = std::unique_ptr<pcap_t, decltype(&pcap_close)>;

int gFile = -1;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "the readers disagree: %s\n", what);
    std::abort();
  }
}

// A handle of its own on the in-memory file, from its start.
PcapHandle open() {
  const int fd = ::dup(gFile);
  if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) std::abort();
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  PcapHandle p(pcap_fopen_offline_with_tstamp_precision(f, PCAP_TSTAMP_PRECISION_NANO, errbuf), &pcap_close);
  if (!p) std::fclose(f);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gFile = ::memfd_create("pcap_file_fuzz", 0);
  return gFile < 0 ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (::ftruncate(gFile, 0) != 0 || ::pwrite(gFile, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  PcapHandle lib = open();
  if (!lib) return 0;  // libpcap refuses the header: the reader is never made
  PcapHandle probe = open();
  check(probe != nullptr, "libpcap opened the same bytes once only");
  fathom::Result<std::unique_ptr<MappedCapture>> mapped = MappedCapture::ForHandle(probe.get());
  check(mapped.Ok(), "an in-memory file could not be mapped");
  std::unique_ptr<MappedCapture> ours = std::move(mapped).Value();
  const bool classic = size >= 4 && MappedCapture::Classic({data[0], data[1], data[2], data[3]}).has_value();
  if (!ours) {
    // Left to libpcap: another format, a version other than 2.4 or another link type.
    check(!classic || pcap_minor_version(lib.get()) != 4 || !MappedCapture::ReadsLinkType(pcap_datalink(lib.get())),
          "a classic 2.4 file of a link type read in place was not taken");
    return 0;
  }
  check(classic && pcap_major_version(lib.get()) == 2 && pcap_minor_version(lib.get()) == 4,
        "a file other than a classic 2.4 one was taken");
  probe.reset();
  for (;;) {
    pcap_pkthdr* a = nullptr;
    const u_char* bytesA = nullptr;
    const int rc = pcap_next_ex(lib.get(), &a, &bytesA);
    pcap_pkthdr b;
    const uint8_t* bytesB = nullptr;
    const MappedCapture::Status s = ours->Next(b, bytesB);
    if (rc != 1) {
      check(s != MappedCapture::Status::Record, "a record libpcap does not give");
      check((rc == PCAP_ERROR) == (s == MappedCapture::Status::Fault), "one reader ends at damage, the other at the end");
      if (s == MappedCapture::Status::Fault) check(!ours->Fault().empty(), "a fault without a reason");
      return 0;
    }
    check(s == MappedCapture::Status::Record, "a record missing");
    check(a->ts.tv_sec == b.ts.tv_sec && a->ts.tv_usec == b.ts.tv_usec, "time fields differ");
    check(a->caplen == b.caplen && a->len == b.len, "lengths differ");
    check(std::memcmp(bytesA, bytesB, a->caplen) == 0, "captured bytes differ");
  }
}
