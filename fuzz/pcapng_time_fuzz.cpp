// Feeds pcapng files whose interfaces carry arbitrary time options (if_tsresol,
// if_tsoffset, and any other option bytes) and whose records carry arbitrary 64-bit
// times through a capture-file instance's loop (FathomSniffer on an in-memory file,
// OpenOffline/SniffOffline), the way the daemon reads an `interface: file` instance.
// Each record is one segment of a conversation between 10.0.0.1:40000 (the host) and
// 198.18.0.1:443 with TCP timestamps, so records that are taken give RTT samples.
//
// Input layout:
//   byte 0      settings: bit 0 gives interface 0 an if_tsresol option, bit 1 an
//               if_tsoffset option; bit 2 adds interface 1, with no options (microseconds)
//   byte 1      if_tsresol's value
//   bytes 2-9   if_tsoffset's value, little-endian
//   byte 10     N: the number of raw option bytes that follow, written into interface
//               0's options before its end-of-options (they may lie)
//   N bytes     those option bytes
//   then records, 9 bytes each: a byte (bit 0 echo rather than data, bit 1 on interface
//               1, bits 4-7 the exchange), then the time field, 8 bytes little-endian
//
// The file is read once by libpcap first, for what the loop must see. Checked:
//   - the loop counts the records libpcap hands over, and skips as bad-time records
//     exactly those whose time the clock cannot hold (a fraction of a second or more,
//     or whole seconds more than 2^62 ns either side of 1970);
//   - every sample's echo lies within the times of the records taken, and no sample is
//     longer than the span of those times (no wrapped time ever makes one);
//   - and, with ASan and UBSan, nothing overflows or reads out of bounds.
//
// The seed corpus (fuzz/corpus/pcapng_time) is written by fuzz/seeds/pcapng_time_seeds.py.
#include <pcap/pcap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "capture/capture_source.hpp"
#include "capture/sniffer.hpp"
#include "config/config.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "discard_sink.hpp"
#include "pcapgen/capture_writer.hpp"
#include "support/raw_pcapng.hpp"

namespace {

using fathom::kNanosPerSecond;

constexpr std::size_t kHeaderBytes = 11;
constexpr std::size_t kRecordBytes = 9;
constexpr uint8_t kTsResolBit = 0x01;
constexpr uint8_t kTsOffsetBit = 0x02;
constexpr uint8_t kSecondInterfaceBit = 0x04;
constexpr uint8_t kEchoBit = 0x01;
constexpr uint8_t kInterfaceBit = 0x02;
constexpr std::size_t kExchanges = 16;
constexpr uint32_t kPayload = 10;
// The clock's range, in whole seconds either side of 1970.
constexpr int64_t kEdgeSeconds = (int64_t{1} << 62) / kNanosPerSecond;

int gCaptureFd = -1;
std::string gCapturePath;
// The frames of every exchange: its data segment and its echo.
std::vector<std::vector<uint8_t>> gData, gEcho;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "pcapng time invariant broken: %s\n", what);
    std::abort();
  }
}

using fathom::fuzzing::DiscardSink;

using fathom::testing::RawPcapng;

// What libpcap hands over for the file: the records, and those whose time the clock
// takes (their earliest and latest time, ns).
struct Expected {
  uint64_t records = 0;
  uint64_t badTime = 0;
  bool anyTaken = false;
  int64_t earliest = 0;
  int64_t latest = 0;
};

Expected readWithLibpcap() {
  Expected e;
  FILE* f = ::fdopen(::dup(gCaptureFd), "rb");
  if (f == nullptr || ::fseek(f, 0, SEEK_SET) != 0) std::abort();
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_fopen_offline_with_tstamp_precision(f, PCAP_TSTAMP_PRECISION_NANO, errbuf);
  if (p == nullptr) {
    std::fclose(f);
    return e;
  }
  pcap_pkthdr* h = nullptr;
  const u_char* bytes = nullptr;
  while (pcap_next_ex(p, &h, &bytes) == 1) {
    ++e.records;
    const int64_t sec = h->ts.tv_sec;
    const int64_t frac = h->ts.tv_usec;
    if (frac < 0 || frac >= kNanosPerSecond || sec < -kEdgeSeconds || sec > kEdgeSeconds) {
      ++e.badTime;
      continue;
    }
    const int64_t t = sec * kNanosPerSecond + frac;
    e.earliest = e.anyTaken ? std::min(e.earliest, t) : t;
    e.latest = e.anyTaken ? std::max(e.latest, t) : t;
    e.anyTaken = true;
  }
  pcap_close(p);
  return e;
}

struct Samples {
  const Expected* expected;
  uint64_t count = 0;
};

void onSample(void* context, const fathom::flows::TCPAccounting&, int64_t capturedAt, uint64_t rtt) {
  auto& s = *static_cast<Samples*>(context);
  ++s.count;
  const Expected& e = *s.expected;
  check(e.anyTaken, "a sample from a file with no record taken");
  check(capturedAt >= e.earliest && capturedAt <= e.latest, "an echo outside the times of the records taken");
  check(rtt <= static_cast<uint64_t>(e.latest - e.earliest), "a sample longer than the file's span of times");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gCaptureFd = ::memfd_create("pcapng_time_fuzz", 0);
  if (gCaptureFd < 0) return 1;
  gCapturePath = "/proc/self/fd/" + std::to_string(gCaptureFd);
  // Lines are formatted (the skipped records' summary is a warning) and then dropped.
  auto made = fathom::log::AsyncLogger::New(fathom::log::Level::Warn, std::make_unique<DiscardSink>());
  if (!made) std::abort();
  fathom::log::Install(std::move(made).Value());
  const fathom::pcapgen::Endpoints ends{};
  for (uint32_t i = 0; i < kExchanges; ++i) {
    const uint32_t seq = 1 + i * kPayload;
    gData.push_back(fathom::pcapgen::BuildSegmentFrame(
        ends, {.seq = seq, .ack = 1, .flags = fathom::pcapgen::kAck | fathom::pcapgen::kPsh, .payloadLen = kPayload,
               .tsval = 10 + i}));
    gEcho.push_back(fathom::pcapgen::BuildSegmentFrame(
        ends, {.dir = fathom::pcapgen::Direction::PeerToLocal, .seq = 1, .ack = seq + kPayload, .tsval = 500,
               .tsecr = 10 + i}));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < kHeaderBytes) return 0;
  const uint8_t settings = data[0];
  std::size_t at = kHeaderBytes;
  const std::size_t rawOptions = std::min<std::size_t>(data[10], size - at);

  std::vector<RawPcapng::Option> options;
  if ((settings & kTsResolBit) != 0) options.push_back(RawPcapng::TsResol(data[1]));
  if ((settings & kTsOffsetBit) != 0) options.push_back({RawPcapng::kTsOffset, {data + 2, data + 10}});
  RawPcapng file(options, {data + at, data + at + rawOptions});
  at += rawOptions;
  const bool second = (settings & kSecondInterfaceBit) != 0;
  if (second) file.Interface();
  for (; at + kRecordBytes <= size; at += kRecordBytes) {
    const uint8_t kind = data[at];
    uint64_t ticks = 0;
    for (int i = 7; i >= 0; --i) ticks = ticks << 8 | data[at + 1 + i];
    const auto& frame = ((kind & kEchoBit) != 0 ? gEcho : gData)[(kind >> 4) % kExchanges];
    file.PacketAt(second && (kind & kInterfaceBit) != 0 ? 1 : 0, ticks, frame);
  }
  const auto& bytes = file.Bytes();
  if (::ftruncate(gCaptureFd, 0) != 0 ||
      ::pwrite(gCaptureFd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
  const Expected expected = readWithLibpcap();

  fathom::config::InitConfig init;
  init.IdleTTL = 300;
  fathom::config::Config instance;
  instance.Interface = fathom::config::kFileInterface;
  instance.Pcap = gCapturePath;
  fathom::capture::FathomSniffer s(init, instance, "tcp");
  s.Reports().SetPolicy(fathom::handover::ReportQueue::FullPolicy::KeepLatest);
  s.AddHostIP(fathom::IPAddress::V4({10, 0, 0, 1}));
  Samples samples{&expected};
  s.SetSampleHook({onSample, &samples});
  if (s.OpenOffline()) return 0;  // libpcap refused the header or an interface's options
  s.SniffOffline();
  const auto* source = dynamic_cast<const fathom::capture::FileSource*>(&s.Source());
  check(source != nullptr, "a capture-file instance without a file source");
  check(source->RecordsRead() == expected.records, "the loop counted other records than libpcap handed over");
  check(source->BadTimeRecords() == expected.badTime, "the loop skipped other records for their time");
  return 0;
}
