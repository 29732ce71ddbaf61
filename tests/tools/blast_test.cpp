// fathom-blast and fathom-capture-floor on a veth pair: what one sends the other counts.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pcapgen/conversation.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace {

using fathom::testing::NetnsPair;

// key=value lines of a tool's output.
std::map<std::string, std::string> figures(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (const std::size_t eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    at = end + 1;
  }
  return out;
}

class BlastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net_.ok()) GTEST_SKIP() << net_.why();
    fathom::pcapgen::GenOptions opts;
    opts.flows = 20;
    opts.packets = kFilePackets;
    const fathom::pcapgen::GenResult r = fathom::pcapgen::GenerateCapture(opts, capture());
    ASSERT_FALSE(r.error) << r.error.Message();
  }
  std::string capture() const { return dir_.File("in.pcap"); }

  // Sends with `args` from A while the floor counts in B until it has `expect` frames:
  // the sender's figures, then the floor's.
  std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> blast(
      uint64_t expect, const std::vector<std::string>& args) {
    const std::string floorOut = dir_.File("floor"), blastOut = dir_.File("blast");
    fathom::testing::Process floor = net_.RunInB(
        {FATHOM_CAPTURE_FLOOR, "--iface", net_.InterfaceB(), "--sockets", "2", "--expect", std::to_string(expect),
         "--seconds", std::to_string(kFloorSeconds)},
        floorOut);
    for (int i = 0; i < kReadyPolls && figures(fathom::testing::ReadAll(floorOut)).count("floor_ready") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> argv{FATHOM_BLAST, "--iface", net_.InterfaceA()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(capture());
    EXPECT_EQ(net_.RunInA(argv, blastOut).Wait(), 0) << fathom::testing::ReadAll(blastOut);
    EXPECT_EQ(floor.Wait(), 0);
    return {figures(fathom::testing::ReadAll(blastOut)), figures(fathom::testing::ReadAll(floorOut))};
  }

  static constexpr uint64_t kFilePackets = 3000;
  static constexpr int kFloorSeconds = 20;
  static constexpr int kReadyPolls = 500;
  NetnsPair net_;
  fathom::testing::TempDir dir_;
};

// A count that is not a multiple of the file or of the threads, starting part-way in:
// every frame asked for is sent once and arrives.
TEST_F(BlastTest, SendsExactlyTheCountAskedForAcrossThreads) {
  constexpr uint64_t kCount = 7001;
  auto [sent, seen] = blast(kCount, {"--threads", "3", "--count", std::to_string(kCount), "--skip", "1234"});
  EXPECT_EQ(sent["blast_sent"], std::to_string(kCount));
  EXPECT_EQ(sent["blast_errors"], "0");
  EXPECT_EQ(sent["blast_threads"], "3");
  // The link may carry a frame of its own besides (the kernel's neighbour discovery).
  EXPECT_GE(std::stoull(seen["floor_frames"]), kCount);
  EXPECT_LE(std::stoull(seen["floor_frames"]), kCount + 10);
  EXPECT_EQ(seen["floor_dropped"], "0");
  // Both handles of the fanout group took a share of the 20 connections.
  const std::string perSocket = seen["floor_per_socket"];
  ASSERT_NE(perSocket.find(','), std::string::npos);
  EXPECT_NE(perSocket.substr(0, perSocket.find(',')), "0");
  EXPECT_NE(perSocket.substr(perSocket.find(',') + 1), "0");
}

// Paced, the frames cannot go out faster than the rate: 2,000 at 20,000/s take 0.1 s.
TEST_F(BlastTest, PacedSendingKeepsToTheRate) {
  constexpr uint64_t kCount = 2000;
  auto [sent, seen] = blast(kCount, {"--threads", "2", "--count", std::to_string(kCount), "--pps", "20000"});
  EXPECT_EQ(sent["blast_sent"], std::to_string(kCount));
  EXPECT_GE(std::stod(sent["blast_seconds"]), 0.095);
  EXPECT_GE(std::stoull(seen["floor_frames"]), kCount);
}

TEST(BlastUsageTest, RefusesACountWithADuration) {
  EXPECT_EQ(fathom::testing::Run({FATHOM_BLAST, "--iface", "lo", "--count", "5", "--duration", "1", "x.pcap"}), 2);
  EXPECT_EQ(fathom::testing::Run({FATHOM_CAPTURE_FLOOR, "--iface", "lo", "--mode", "round-robin"}), 2);
  EXPECT_EQ(fathom::testing::Run({FATHOM_CAPTURE_FLOOR, "--iface", "lo", "--sockets", "2", "--mode", "none"}), 2);
}

}  // namespace
