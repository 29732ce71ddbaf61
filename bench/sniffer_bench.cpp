// The measuring path as a whole: handlePacket over a mix of 10,000 live flows, and
// reading a 5,000,000-packet capture file through the file capture loop side by side
// with a bare libpcap loop over the same file (the floor for anything that reads
// through libpcap). The capture task's housekeeping (expiry, the reporting tick's
// snapshots) runs on capture time as in the daemon; what it hands over is taken by a
// drain that stands in for the reporter.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "base/clock.hpp"
#include "logging/log.hpp"
#include "pcapgen/conversation.hpp"
#include "report_drain.hpp"
#include "capture/sniffer.hpp"

namespace fathom::capture {

using namespace flows;
using namespace handover;
namespace {

constexpr uint32_t kLiveFlows = 10'000;
constexpr uint64_t kMixPackets = 2'000'000;
constexpr uint64_t kFilePackets = 5'000'000;

pcapgen::GenOptions Mix(uint64_t packets, bool v6) {
  pcapgen::GenOptions o;
  o.ipv6Ratio = v6 ? 1.0 : 0.0;
  o.flows = kLiveFlows;
  o.packets = packets;
  o.rttMinUs = 1'000;
  o.rttMaxUs = 100'000;
  o.bulkRatio = 0.5;
  o.delayedAck = 0.3;
  o.loss = 0.01;
  o.dupAck = 0.02;
  o.localNet = {0x0a000000, 24};  // 10.0.0.0/24: FileSniffer's host addresses
  return o;
}

// Generates the capture once per machine (it is deterministic) and reuses it.
// `v6`: the same connections, every one carried by IPv6.
std::string CaptureFile(uint64_t packets, bool v6 = false) {
  auto path = std::filesystem::temp_directory_path() /
              ("fathom-bench-v2-" + std::to_string(packets) + (v6 ? "-ipv6" : "") + ".pcap");
  if (!std::filesystem::exists(path)) {
    auto tmp = path.string() + ".part";
    auto r = pcapgen::GenerateCapture(Mix(packets, v6), tmp);
    if (r.error) {
      std::fprintf(stderr, "cannot generate %s: %s\n", tmp.c_str(), std::string(r.error.Message()).c_str());
      std::exit(1);
    }
    std::filesystem::rename(tmp, path);
  }
  return path.string();
}

std::unique_ptr<FathomSniffer> FileSniffer(const std::string& path) {
  config::InitConfig init;
  init.IdleTTL = 300;
  config::Config inst;
  inst.Interface = "file";
  inst.Pcap = path;
  auto s = std::make_unique<FathomSniffer>(init, inst, "tcp");
  // Every address of the generator's local network counts as this host's.
  for (uint32_t a = 0; a < 256; ++a) {
    const IPv4Address v4{10, 0, 0, static_cast<uint8_t>(a)};
    s->AddHostIP(v4);
    s->AddHostIP(IPAddress::V6(pcapgen::MappedLocalIPv6(v4)));
  }
  s->AttachReporter(std::make_unique<bench::ReportDrain>(s->Reports()));
  return s;
}

struct Frames {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<std::size_t, CaptureInfo>> index;  // offset, metadata
};

Frames LoadFrames(const std::string& path) {
  Frames f;
  char errbuf[PCAP_ERRBUF_SIZE];
  std::unique_ptr<pcap_t, decltype(&pcap_close)> p(
      pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf), &pcap_close);
  pcap_pkthdr* h;
  const u_char* d;
  while (pcap_next_ex(p.get(), &h, &d) == 1) {
    f.index.push_back({f.bytes.size(), CaptureInfo{int64_t{h->ts.tv_sec} * kNanosPerSecond + h->ts.tv_usec,
                                                   h->caplen, h->len, 0}});
    f.bytes.insert(f.bytes.end(), d, d + h->caplen);
  }
  return f;
}

// The mix's frames in memory, each family loaded only when its benchmark runs.
const Frames& MixFrames(bool v6) {
  if (v6) {
    static const Frames frames = LoadFrames(CaptureFile(kMixPackets, true));
    return frames;
  }
  static const Frames frames = LoadFrames(CaptureFile(kMixPackets));
  return frames;
}

// Per segment over the mix. The frames are played in capture order; once every one has
// been played the sniffer starts over with an empty table (outside the timing).
// `loopPath`: as the capture loops hand frames over (HandleFrame: the next frames' table
// slots and records fetched while one is measured); otherwise one standalone
// handlePacket call per frame. Either way the housekeeping that falls due between
// frames is paid for.
void handleMix(benchmark::State& state, bool loopPath, bool v6 = false, bool exported = false) {
  std::string path = CaptureFile(kMixPackets, v6);
  const Frames& frames = MixFrames(v6);
  auto slot = std::make_shared<handover::ExportSlot>();
  auto make = [&] {
    auto s = FileSniffer(path);
    if (exported) s->ExportTo(slot);
    return s;
  };
  auto sniffer = make();
  auto handle = [&](std::size_t at) {
    auto [off, info] = frames.index[at];
    std::span<const uint8_t> frame{frames.bytes.data() + off, info.CaptureLength};
    if (loopPath) {
      sniffer->HandleFrame(frame, info);
    } else {
      benchmark::DoNotOptimize(sniffer->handlePacket(frame, info));
    }
  };
  std::size_t i = 0;
  // Warm up: let the flows exist, as the goal says, before counting allocations.
  for (; i < frames.index.size() / 4; ++i) handle(i);
  uint64_t allocs = bench::AllocationCount();
  uint64_t handled = 0;
  for (auto _ : state) {
    if (i == frames.index.size()) {
      state.PauseTiming();
      sniffer->EndFrames();
      sniffer = make();
      i = 0;
      state.ResumeTiming();
    }
    handle(i++);
    ++handled;
  }
  sniffer->EndFrames();
  state.counters["allocs/segment"] =
      benchmark::Counter(static_cast<double>(bench::AllocationCount() - allocs) / static_cast<double>(handled));
  state.counters["flows"] = static_cast<double>(sniffer->Flows().Size());
  state.counters["snapshots"] = static_cast<double>(sniffer->Stats().snapshots);
}
void BM_HandlePacketMix(benchmark::State& state) { handleMix(state, false); }
BENCHMARK(BM_HandlePacketMix);
void BM_HandleFrameMix(benchmark::State& state) { handleMix(state, true); }
BENCHMARK(BM_HandleFrameMix);
void BM_HandlePacketMixIPv6(benchmark::State& state) { handleMix(state, false, true); }
BENCHMARK(BM_HandlePacketMixIPv6);
void BM_HandleFrameMixIPv6(benchmark::State& state) { handleMix(state, true, true); }
BENCHMARK(BM_HandleFrameMixIPv6);
// The same with the Prometheus endpoint on: cumulative histograms per sample, and a
// copy of them published every second of the capture's clock.
void BM_HandleFrameMixExported(benchmark::State& state) { handleMix(state, true, false, true); }
BENCHMARK(BM_HandleFrameMixExported);

// A loop that only reads: the fastest anything built on libpcap can go.
void BM_BarePcapLoop(benchmark::State& state) {
  std::string path = CaptureFile(kFilePackets);
  uint64_t packets = 0;
  for (auto _ : state) {
    char errbuf[PCAP_ERRBUF_SIZE];
    std::unique_ptr<pcap_t, decltype(&pcap_close)> p(
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf), &pcap_close);
    pcap_pkthdr* h;
    const u_char* d;
    while (pcap_next_ex(p.get(), &h, &d) == 1) ++packets;
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BarePcapLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bare loop again, reading through a stream buffer of the size the file capture
// loop uses (256 KiB): the floor for our own way of reading.
void BM_BarePcapLoopLargeBuffer(benchmark::State& state) {
  std::string path = CaptureFile(kFilePackets);
  constexpr std::size_t kBuffer = 256 << 10;
  auto buffer = std::make_unique<char[]>(kBuffer);
  uint64_t packets = 0;
  for (auto _ : state) {
    char errbuf[PCAP_ERRBUF_SIZE];
    FILE* f = std::fopen(path.c_str(), "rb");
    std::setvbuf(f, buffer.get(), _IOFBF, kBuffer);
    std::unique_ptr<pcap_t, decltype(&pcap_close)> p(
        pcap_fopen_offline_with_tstamp_precision(f, PCAP_TSTAMP_PRECISION_NANO, errbuf), &pcap_close);
    pcap_pkthdr* h;
    const u_char* d;
    while (pcap_next_ex(p.get(), &h, &d) == 1) ++packets;
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BarePcapLoopLargeBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file capture loop: every frame decoded and measured.
void BM_SniffOffline(benchmark::State& state) {
  std::string path = CaptureFile(kFilePackets);
  uint64_t packets = 0, flows = 0, snapshots = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto sniffer = FileSniffer(path);
    state.ResumeTiming();
    if (sniffer->OpenOffline()) state.SkipWithError("cannot open the capture");
    sniffer->SniffOffline();
    packets += kFilePackets;
    flows = sniffer->Flows().Size();
    snapshots = sniffer->Stats().snapshots;
    state.PauseTiming();
    sniffer.reset();
    state.ResumeTiming();
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.counters["flows"] = static_cast<double>(flows);
  state.counters["snapshots"] = static_cast<double>(snapshots);
}
BENCHMARK(BM_SniffOffline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace fathom::capture

BENCHMARK_MAIN();
