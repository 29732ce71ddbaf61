// A sniffer's life as the program sees it: built with its reporter, started, ended by
// the end of its capture file, a failed set-up, or a stop.
#include <pcap/pcap.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "pcapgen/capture_writer.hpp"
#include "cmd/fathom/instance.hpp"
#include "capture/sniffer.hpp"
#include "statsd/test_util.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace fathom::capture {

using namespace flows;
using namespace handover;
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

constexpr int64_t kT0 = int64_t{1'700'000'000} * kNanosPerSecond;

// Every test gets its own temporary directory, capture file and UDP receiver, so no state passes
// from one sniffer's life to the next.
class SnifferLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pcapgen::CaptureWriter w;
    ASSERT_FALSE(w.Open(path_, DLT_EN10MB, 96));
    pcapgen::ScriptedFlow flow(w, pcapgen::Endpoints{});  // 10.0.0.1:40000 - 198.18.0.1:443
    ASSERT_FALSE(flow.Append({.timeNs = kT0, .seq = 1, .ack = 1, .flags = pcapgen::kAck | pcapgen::kPsh,
                              .payloadLen = 100, .tsval = 9}));
    // The answer acknowledges 101, the first segment's seq 1 plus its 100 bytes, and echoes its
    // tsval 9, so the file holds exactly one round trip: 25 ms.
    ASSERT_FALSE(flow.Append({.timeNs = kT0 + 25 * kNanosPerMilli, .dir = pcapgen::Direction::PeerToLocal,
                              .seq = 1, .ack = 101, .tsval = 70, .tsecr = 9}));
    ASSERT_FALSE(w.Close());
  }

  // Failures come back in the Result instead of being asserted here, since one test needs the
  // construction itself to fail.
  Result<std::unique_ptr<FathomSniffer>> Make(std::vector<std::string> ips, std::string statsdIP = "127.0.0.1") {
    config::InitConfig init;
    init.IdleTTL = 300;
    init.StatsdIP = std::move(statsdIP);
    // The reporter sends to the port the fixture's own receiver holds, so a test can read what was
    // reported.
    init.StatsdPort = receiver_.port();
    config::Config inst;
    inst.Interface = "file";
    inst.Pcap = path_;
    inst.Ips = std::move(ips);
    inst.Tags = {"env:test"};
    return cmd::NewFathomSniffer(init, inst, "tcp");
  }

  testing::TempDir dir_;
  // Built from dir_, which must therefore stay declared above it: members are initialised in
  // declaration order.
  std::string path_ = dir_.File("one.pcap");
  statsd::testing::UdpReceiver receiver_;
};

TEST_F(SnifferLifecycleTest, FileSnifferReadsItsFileReportsAndEnds) {
  // Set up before the sniffer exists and destroyed after it, so lines logged from its task are
  // caught too.
  log::ScopedCapture logs(log::Level::Info);
  auto made = Make({"198.18.0.1"});
  ASSERT_TRUE(made) << made.Err().Message();
  FathomSniffer& s = *made.Value();
  s.Start();
  ASSERT_TRUE(testing::Eventually([&] { return s.EndedCleanly(); }));
  EXPECT_FALSE(s.Running());  // nobody asked it to stop: its file ended
  EXPECT_FALSE(s.Stop());
  // The reporter's last walk sends the flow's figures.
  auto datagram = receiver_.Receive();
  ASSERT_TRUE(datagram);
  EXPECT_THAT(*datagram, HasSubstr("system.net.tcp.rtt.avg:25|g|#src:10.0.0.1,dst:"));
  EXPECT_THAT(*datagram, HasSubstr(",env:test,iface:file"));
  // The file has two frames but the line counts 1: the data segment that was timed, not its
  // acknowledgement.
  EXPECT_THAT(logs.Messages(), Contains("Flow 10.0.0.1:40000-198.18.0.1:443\t w/ 1 packets\tRTT: 25.00 ms"));
}

TEST_F(SnifferLifecycleTest, FailedSetUpIsTheReasonStopReturns) {
  // An empty whitelist does not stop construction; the error only appears once the started sniffer
  // runs its set-up.
  auto made = Make({});
  ASSERT_TRUE(made);
  FathomSniffer& s = *made.Value();
  s.Start();
  // Waits on Running, because EndedCleanly stays false after a failure and would never end the
  // wait.
  ASSERT_TRUE(testing::Eventually([&] { return !s.Running(); }));
  EXPECT_FALSE(s.EndedCleanly());
  EXPECT_EQ(s.Stop().Message(), "Whitelist cannot contain just local addresses! Bailing out");
}

TEST_F(SnifferLifecycleTest, DieThenStopReturnsTheError) {
  auto made = Make({"198.18.0.1"});
  ASSERT_TRUE(made);
  FathomSniffer& s = *made.Value();
  // Called without Start, so the error Stop returns can only be this one.
  s.die(Error::Static("gave up"));
  EXPECT_FALSE(s.Running());
  EXPECT_EQ(s.Stop().Message(), "gave up");
}

TEST_F(SnifferLifecycleTest, NoSnifferWithoutAReporter) {
  log::ScopedCapture logs(log::Level::Info);
  auto made = Make({"198.18.0.1"}, /*statsdIP=*/"statsd.example");  // a name, not an address
  EXPECT_FALSE(made);
  EXPECT_TRUE(made.Err());
}

}  // namespace
}  // namespace fathom::capture
