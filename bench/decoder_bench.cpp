// Per-frame cost of the decoder on the frames the RTT path sees most: an Ethernet/IPv4/
// TCP segment carrying the Linux timestamp option, the same behind a VLAN tag and over
// IPv6, the one-pass read the sniffer uses, and the timestamp lookup on a decoded
// segment. Each reports allocations per iteration, which
// must be zero.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "flows/decoder.hpp"

namespace {

using fathom::flows::FathomDecoder;

// Written out byte by byte rather than built with the frame generator, so the
// benchmark depends on nothing but the decoder.
const std::vector<uint8_t> kEthIPv4TCP = {
    // Ethernet
    0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00,
    // IPv4, total length 52, DF, TTL 64, TCP
    0x45, 0x00, 0x00, 0x34, 0x12, 0x34, 0x40, 0x00, 0x40, 0x06, 0x00, 0x00,
    0x0a, 0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x02,
    // TCP 40000 -> 443, data offset 8, ACK
    0x9c, 0x40, 0x01, 0xbb, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20, 0x00,
    0x80, 0x10, 0x01, 0xf5, 0x00, 0x00, 0x00, 0x00,
    // NOP, NOP, timestamp(1000, 2000)
    0x01, 0x01, 0x08, 0x0a, 0x00, 0x00, 0x03, 0xe8, 0x00, 0x00, 0x07, 0xd0,
};

// The same segment over IPv6 (fd00::1 -> fd00::2, payload length 32).
const std::vector<uint8_t> kEthIPv6TCP = [] {
  std::vector<uint8_t> f = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x86, 0xdd,
                            0x60, 0x00, 0x00, 0x00, 0x00, 0x20, 0x06, 0x40};
  for (uint8_t last : {1, 2}) {
    f.insert(f.end(), {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last});
  }
  constexpr std::size_t kIPv4Headers = 14 + 20;
  f.insert(f.end(), kEthIPv4TCP.begin() + kIPv4Headers, kEthIPv4TCP.end());
  return f;
}();

std::vector<uint8_t> withVLAN(const std::vector<uint8_t>& frame) {
  constexpr std::size_t kTypeOffset = 12;
  constexpr std::array<uint8_t, 4> kTag = {0x81, 0x00, 0x00, 0x2a};  // tag, VLAN 42
  // Copied into a vector of the final size: gcc 12 with link-time optimisation warns,
  // wrongly, about the inserts into a growing one.
  std::vector<uint8_t> out(frame.size() + kTag.size());
  auto at = std::copy(frame.begin(), frame.begin() + kTypeOffset, out.begin());
  at = std::copy(kTag.begin(), kTag.end(), at);
  std::copy(frame.begin() + kTypeOffset, frame.end(), at);
  return out;
}

void expectDecodes(FathomDecoder& d, const std::vector<uint8_t>& frame, benchmark::State& state) {
  if (const fathom::Error err = d.Decode(frame)) {
    state.SkipWithError(std::string(err.Message()).c_str());
  }
}

void reportAllocations(benchmark::State& state, uint64_t before) {
  const uint64_t made = fathom::bench::AllocationCount() - before;
  state.counters["allocs_per_iter"] =
      benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
}

void decodeFrame(benchmark::State& state, const std::vector<uint8_t>& frame) {
  FathomDecoder d = fathom::flows::NewFathomDecoder();
  expectDecodes(d, frame, state);
  const uint64_t before = fathom::bench::AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(frame.data());
    fathom::Error err = d.Decode(frame);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(d.tcp.Seq);
  }
  reportAllocations(state, before);
}

void BM_DecodeEthIPv4TCPTimestamp(benchmark::State& state) { decodeFrame(state, kEthIPv4TCP); }
BENCHMARK(BM_DecodeEthIPv4TCPTimestamp);

void BM_DecodeVLANEthIPv4TCPTimestamp(benchmark::State& state) {
  decodeFrame(state, withVLAN(kEthIPv4TCP));
}
BENCHMARK(BM_DecodeVLANEthIPv4TCPTimestamp);

void BM_DecodeEthIPv6TCPTimestamp(benchmark::State& state) { decodeFrame(state, kEthIPv6TCP); }
BENCHMARK(BM_DecodeEthIPv6TCPTimestamp);

// What the sniffer calls: the one-pass read of the common frames, summed up.
void decodeSummary(benchmark::State& state, const std::vector<uint8_t>& frame) {
  FathomDecoder d = fathom::flows::NewFathomDecoder();
  fathom::flows::TCPSummary summary;
  bool isTCP = false;
  if (d.DecodeTCP(frame, summary, isTCP) || !isTCP) state.SkipWithError("not a TCP segment");
  const uint64_t before = fathom::bench::AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(frame.data());
    fathom::Error err = d.DecodeTCP(frame, summary, isTCP);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(summary);
  }
  reportAllocations(state, before);
}
void BM_DecodeTCPSummaryIPv4(benchmark::State& state) { decodeSummary(state, kEthIPv4TCP); }
BENCHMARK(BM_DecodeTCPSummaryIPv4);
void BM_DecodeTCPSummaryIPv6(benchmark::State& state) { decodeSummary(state, kEthIPv6TCP); }
BENCHMARK(BM_DecodeTCPSummaryIPv6);

void BM_GetTimestamps(benchmark::State& state) {
  FathomDecoder d = fathom::flows::NewFathomDecoder();
  expectDecodes(d, kEthIPv4TCP, state);
  const uint64_t before = fathom::bench::AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.tcp);
    fathom::flows::Timestamps ts = fathom::flows::GetTimestamps(d.tcp);
    benchmark::DoNotOptimize(ts);
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_GetTimestamps);

// Decode and timestamp lookup together: the decoder's whole share of one packet.
void BM_DecodeAndGetTimestamps(benchmark::State& state) {
  FathomDecoder d = fathom::flows::NewFathomDecoder();
  expectDecodes(d, kEthIPv4TCP, state);
  const uint64_t before = fathom::bench::AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kEthIPv4TCP.data());
    fathom::Error err = d.Decode(kEthIPv4TCP);
    fathom::flows::Timestamps ts = fathom::flows::GetTimestamps(d.tcp);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(ts);
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_DecodeAndGetTimestamps);

}  // namespace

BENCHMARK_MAIN();
