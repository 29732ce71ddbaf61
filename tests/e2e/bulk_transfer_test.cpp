// A real TCP bulk upload between two network namespaces, recorded with fathom-record and
// read back by a sniffer: the flow's smoothed RTT and jitter must be the exact mean of
// its samples and the exact mean absolute difference between consecutive ones, however
// many samples a long transfer takes. The peer's reservoir, larger than the sample
// count, keeps every sample in order and is the independent record they are checked
// against. The same upload runs over IPv4 and over IPv6.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/ip_address.hpp"
#include "capture/sniffer.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace fathom {
namespace {

using namespace std::chrono_literals;

// One request this large is a bulk upload of the client, the capturing side: about 4 s
// on a veth pair at the pace below, and over 100,000 samples.
constexpr const char* kUploadBytes = "400000000";
constexpr const char* kPaceMbitPerSecond = "1000";
constexpr int kServerPort = 8080;
constexpr const char* kSnaplen = "96";
// The recorder's own limit, should the test fail to stop it.
constexpr const char* kRecordSeconds = "60";
// Well above any sample count of the upload, so the reservoir keeps them all.
constexpr int64_t kKeep = 10'000'000;
// Fewer samples than this and the sums would not have grown long enough to tell a
// drifting mean from an exact one.
constexpr uint64_t kMinSamples = 20'000;
// The sniffer's floor, at which the reservoir keeps sub-microsecond samples.
constexpr uint64_t kFloorNs = 1000;

using testing::ReadAll;

class BulkTransferTest : public ::testing::TestWithParam<testing::Family> {};

TEST_P(BulkTransferTest, RecordedUploadKeepsTheExactMeanAndJitterOfItsSamples) {
  testing::NetnsPair net(GetParam());
  if (!net.ok()) GTEST_SKIP() << net.why();
  testing::TempDir dir;
  const std::string pcap = dir.File("bulk.pcap");

  // A veth pair hands the sender's GSO frames of up to 64 KB to the receiver whole, so
  // hundreds of MB draw only a few thousand ACKs. Frames of at most two segments are
  // acknowledged about one by one, as on a real link. Without the setting (an older
  // iproute2) the test still holds, on fewer samples.
  const bool smallFrames =
      testing::Run({"ip", "-n", net.NamespaceA(), "link", "set", net.InterfaceA(), "gso_max_segs", "2"}) == 0;
  // A receiver that waits for a CPU while it holds its socket finds a queue of segments
  // when it gets one, merges them and acknowledges them once: with every CPU busy, an
  // upload that took over 130,000 samples on a quiet machine took under 20,000. The
  // server and the recorder run ahead of other work when the system lets them.
  std::vector<std::string> ahead;
  if (testing::Run({"chrt", "-f", "10", "true"}) == 0) ahead = {"chrt", "-f", "10"};
  auto prefixed = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), ahead.begin(), ahead.end());
    return argv;
  };

  auto server =
      net.RunInB(prefixed({FATHOM_RRPEER, "server", net.EndpointB(kServerPort), "0"}), dir.File("server.out"));
  ASSERT_TRUE(testing::Eventually([&] { return ReadAll(dir.File("server.out")).find("listening") != std::string::npos; }))
      << ReadAll(dir.File("server.out"));
  auto recorder = net.RunInA(prefixed({FATHOM_RECORD, net.InterfaceA(), pcap, kRecordSeconds, "tcp", kSnaplen}),
                             dir.File("record.out"));
  ASSERT_TRUE(testing::Eventually([&] { return ReadAll(dir.File("record.out")).find("recording") != std::string::npos; }))
      << ReadAll(dir.File("record.out"));

  const auto started = std::chrono::steady_clock::now();
  // One connection, one request, paced: frames arrive spaced out and draw an ACK each
  // however the sender's bursts fall.
  auto client = net.RunInA(
      {FATHOM_RRPEER, "client", net.EndpointB(kServerPort), "1", kUploadBytes, "1", "0", kPaceMbitPerSecond},
      dir.File("client.out"));
  ASSERT_EQ(client.Wait(), 0) << ReadAll(dir.File("client.out"));
  const double uploadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // The kernel hands captured frames over in blocks, the last one at the latest after
  // the recorder's 100 ms read time-out; the file is complete once the recorder has
  // exited, which closes (flushes) it.
  std::this_thread::sleep_for(1s);
  ::kill(recorder.pid(), SIGINT);
  ASSERT_EQ(recorder.Wait(), 0) << ReadAll(dir.File("record.out"));
  const std::string recorded = ReadAll(dir.File("record.out"));
  ASSERT_NE(recorded.find("recorded "), std::string::npos) << recorded;
  std::printf("%s", recorded.substr(recorded.find("recorded ")).c_str());

  config::InitConfig init;
  init.IdleTTL = 300;
  init.ExpTTL = 300;  // marks the flow closed once its FIN is read: the file reached the end
  init.DistributionSamples = kKeep;
  config::Config inst;
  inst.Interface = "file";
  inst.Pcap = pcap;
  capture::FathomSniffer s(init, inst, "tcp");
  const auto local = IPAddress::Parse(net.AddressA());
  ASSERT_TRUE(local);
  s.AddHostIP(*local);
  ASSERT_FALSE(s.OpenOffline());
  s.SniffOffline();

  ASSERT_EQ(s.Flows().Size(), 1u);
  const flows::TCPAccounting* flow = nullptr;
  s.Flows().ForEach([&](const flows::TCPAccounting& f) { flow = &f; });
  EXPECT_EQ(flow->IsV6(), GetParam() == testing::Family::kIPv6);
  EXPECT_EQ(flow->LocalAddress(), *local);
  EXPECT_EQ(flow->RemoteAddress().Text(), net.AddressB());
  EXPECT_EQ(flow->Dport, kServerPort);
  EXPECT_TRUE(flow->Done) << "the recording stops before the connection's close";
  const uint64_t n = flow->Sampled;
  ASSERT_GE(n, kMinSamples) << "too few samples for the test to mean much (upload took " << uploadSeconds << " s)";

  ASSERT_EQ(s.Peers().size(), 1u);
  const handover::PeerFigures& peer = s.Peers()[0];
  ASSERT_EQ(peer.rtt.Count(), n);
  ASSERT_LT(n, static_cast<uint64_t>(kKeep)) << "the reservoir holds a subsample, not every sample";
  ASSERT_EQ(peer.kept.size(), n);

  long double sum = 0, sumDiff = 0;
  unsigned __int128 exactSum = 0, exactSumDiff = 0;
  uint64_t atFloor = 0;
  for (std::size_t i = 0; i < peer.kept.size(); ++i) {
    const uint64_t v = peer.kept[i];
    sum += v;
    exactSum += v;
    atFloor += v == kFloorNs;
    if (i > 0) {
      const uint64_t prev = peer.kept[i - 1];
      const uint64_t d = v > prev ? v - prev : prev - v;
      sumDiff += d;
      exactSumDiff += d;
    }
  }
  const long double mean = sum / n, jitter = sumDiff / n;
  std::printf("%s bulk upload of %s bytes in %.2f s (frames of %s%s): %llu samples, mean %.4Lf ms, jitter %.4Lf ms, "
              "%llu at the 1 us floor\n",
              testing::FamilyName(GetParam()), kUploadBytes, uploadSeconds,
              smallFrames ? "at most 2 segments" : "any size",
              ahead.empty() ? "" : ", receiver ahead",
              static_cast<unsigned long long>(n), mean / 1e6L, jitter / 1e6L, static_cast<unsigned long long>(atFloor));

  EXPECT_NEAR(static_cast<long double>(flow->SRTT()), mean, mean * 0.001L);
  EXPECT_NEAR(static_cast<long double>(flow->Jitter()), jitter, jitter * 0.001L);

  // Tighter, from the sums themselves. A sample below a microsecond is kept as 1000 ns
  // but adds 1001 to the flow's sum (the figures have always counted it so), and its raw
  // value to the differences: each kept 1000 may stand for a sum 1 ns larger, and for
  // differences with its two neighbours up to 1000 ns apart from the kept ones'.
  const auto ld = [](unsigned __int128 v) { return static_cast<long double>(v); };
  EXPECT_TRUE(flow->SumRTT >= exactSum && flow->SumRTT - exactSum <= atFloor)
      << "flow sum " << ld(flow->SumRTT) << ", kept samples' sum " << ld(exactSum);
  const unsigned __int128 diffSlack = static_cast<unsigned __int128>(2 * kFloorNs) * atFloor;
  EXPECT_TRUE(flow->SumDiff <= exactSumDiff + diffSlack && flow->SumDiff + diffSlack >= exactSumDiff)
      << "flow differences " << ld(flow->SumDiff) << ", kept samples' " << ld(exactSumDiff);
}

INSTANTIATE_TEST_SUITE_P(Families, BulkTransferTest,
                         ::testing::Values(testing::Family::kIPv4, testing::Family::kIPv6),
                         [](const auto& info) { return std::string(testing::FamilyName(info.param)); });

}  // namespace
}  // namespace fathom
