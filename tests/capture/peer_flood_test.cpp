// A capture file whose every flow comes from a source of its own: each source outside
// the whitelist is a local address, so each is a peer of its own. The peers a sniffer
// holds stay at max_peers (each worker at its share), in the report and the Prometheus
// histograms alike, and the heap with them; every flow is still measured; every sample
// the peer figures lose is counted as an anomaly, and said once per interval.
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "capture/memory.hpp"
#include "capture/sniffer.hpp"
#include "pcapgen/capture_writer.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/raw_pcap.hpp"
#include "support/temp_dir.hpp"

namespace fathom::capture {
namespace {

using handover::Anomaly;

constexpr int64_t kT0 = int64_t{1'700'000'000} * kNanosPerSecond;
constexpr int64_t kMs = kNanosPerMilli;
constexpr int kSources = 30'000;
constexpr int64_t kMaxPeers = 600;
// Three reporting intervals of capture time.
constexpr int64_t kSpacing = 3 * kMs;

// Source i: 10.1.X.Y, one flow to the whitelisted 198.18.0.1:443, one sample of 1 ms.
void WriteFlood(const std::string& path) {
  testing::RawPcap file;
  for (int i = 0; i < kSources; ++i) {
    pcapgen::Endpoints ends;
    ends.local = {10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    const int64_t t = kT0 + i * kSpacing;
    file.Record(t, pcapgen::BuildSegmentFrame(ends, {.dir = pcapgen::Direction::LocalToPeer, .seq = 1, .ack = 1,
                                                     .flags = pcapgen::kAck | pcapgen::kPsh, .payloadLen = 10,
                                                     .tsval = 1}));
    file.Record(t + kMs, pcapgen::BuildSegmentFrame(ends, {.dir = pcapgen::Direction::PeerToLocal, .seq = 1,
                                                           .ack = 11, .flags = pcapgen::kAck, .tsval = 7,
                                                           .tsecr = 1}));
  }
  file.Write(path);
}

TEST(PeerFloodTest, PeersStayAtTheBoundAndTheRestIsCountedAndSaidOncePerInterval) {
  testing::TempDir dir;
  const std::string path = dir.File("flood.pcap");
  WriteFlood(path);
  for (int64_t workers : {1, 2}) {
    SCOPED_TRACE(workers);
    const uint64_t heapBefore = HeapInUse();
    log::ScopedCapture logs(log::Level::Info);
    config::InitConfig init;
    init.IdleTTL = 3600;
    init.MaxPeers = kMaxPeers;
    config::Config inst;
    inst.Interface = std::string(config::kFileInterface);
    inst.Pcap = path;
    inst.Ips = {"198.18.0.1"};
    inst.Workers = workers;
    FathomSniffer s(init, inst, "tcp");
    s.ExportTo(std::make_shared<handover::ExportSlot>());
    s.Start();
    ASSERT_TRUE(testing::Eventually([&] { return !s.Running(); }));
    ASSERT_TRUE(s.EndedCleanly());

    // The last report: every flow measured, the peers at the bound.
    std::optional<handover::Snapshot> last;
    handover::ReportQueue::Item item;
    while (s.Reports().Pop(item)) {
      if (item.snapshot) last = std::move(item.snapshot);
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(last->measured.size(), std::size_t{kSources});
    for (const handover::FlowFigures& f : last->measured) ASSERT_EQ(f.Sampled, 1u) << f.key.Text().view();
    EXPECT_EQ(last->peers.size(), std::size_t{kMaxPeers});

    // The histograms: each worker at its share; the samples lost, counted once each.
    const int64_t share = kMaxPeers / workers;
    uint64_t histograms = 0, refused = 0, samples = 0;
    for (const auto& slot : s.ExportSlots()) {
      const std::shared_ptr<const handover::ExportedFigures> f = slot->Latest();
      ASSERT_TRUE(f);
      EXPECT_LE(f->peers.size(), std::size_t(share));
      histograms += f->peers.size();
      refused += f->anomalies[Anomaly::PeerTableFull];
      samples += f->coverage.samples;
    }
    EXPECT_EQ(histograms, uint64_t{kMaxPeers});
    EXPECT_EQ(samples, uint64_t{kSources});
    EXPECT_EQ(refused, uint64_t{kSources - kMaxPeers});

    // The peers' memory stays put. Measured over the run, with the sniffer still holding
    // its report: 27 MB (one worker) and 43 MB (two, with their rings) at the bound, and
    // 78 MB and 93 MB with every source a peer (about 1.7 KB per peer).
    const uint64_t heapGrowth = HeapInUse() - heapBefore;
    EXPECT_LT(heapGrowth, uint64_t{60} << 20) << heapGrowth;

    // One warning per worker and interval (the two ticks and the end of the file),
    // whose counts add up to the samples lost.
    const std::regex line(workers == 1 ? "The peer table is full \\(600 peers\\): ([0-9]+) RTT samples of new peers "
                                         "were left out of the per-peer figures in the last 30 s \\(their flows "
                                         "still count them\\)"
                                       : "The peer table of worker ([01]) is full \\(300 peers, its share of "
                                         "max_peers\\): ([0-9]+) RTT samples of new peers were left out of the "
                                         "per-peer figures in the last 30 s \\(their flows still count them\\)");
    int lines = 0;
    uint64_t said = 0;
    for (const std::string& m : logs.Messages()) {
      std::smatch match;
      if (!std::regex_match(m, match, line)) continue;
      ++lines;
      said += std::stoull(match[match.size() - 1].str());
    }
    EXPECT_EQ(lines, 3 * workers) << ::testing::PrintToString(logs.Messages());
    EXPECT_EQ(said, refused);
  }
}

}  // namespace
}  // namespace fathom::capture
