// Sniffer set-up on capture-file instances: whitelist, filter, direction, summary.
#include <pcap/pcap.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "base/clock.hpp"
#include "pcapgen/capture_writer.hpp"
#include "capture/sniffer.hpp"
#include "support/temp_dir.hpp"

namespace fathom::capture {

using namespace flows;
using namespace handover;
namespace {

using ::testing::Contains;

// The braces make the product 64-bit: 1.7e9 seconds in nanoseconds is 1.7e18, which fits an
// int64_t (about 9.2e18) but would overflow 32 bits.
constexpr int64_t kT0 = int64_t{1'700'000'000} * kNanosPerSecond;

// Each test starts with a fresh capture file on disk and builds its sniffer with Make. The order
// then matters: set-up first, which opens the file and installs the filter, then SniffOffline,
// then LogSummary for the per-flow lines.
class SetUpTest : public ::testing::Test {
 protected:
  // Two conversations from 10.0.0.1: one with 198.18.0.1, one with 198.18.0.2, each a
  // data segment acknowledged 20 ms later.
  void SetUp() override {
    pcapgen::CaptureWriter w;
    ASSERT_FALSE(w.Open(path_, DLT_EN10MB, 96));
    for (uint8_t peer : {1, 2}) {
      pcapgen::Endpoints e;
      e.peer = {198, 18, 0, peer};
      pcapgen::ScriptedFlow flow(w, e);
      // The peer number also staggers the conversations: peer 1 sends at kT0 + 1 ms and is
      // answered at 21 ms, peer 2 at 2 ms and 22 ms.
      int64_t t = kT0 + peer * kNanosPerMilli;
      ASSERT_FALSE(flow.Append({.timeNs = t, .seq = 1, .ack = 1, .flags = pcapgen::kAck | pcapgen::kPsh,
                                .payloadLen = 100, .tsval = 9}));
      // This answer has to match the data segment to yield a sample: ack 101 is seq 1 plus 100
      // payload bytes, and tsecr 9 echoes its tsval 9.
      ASSERT_FALSE(flow.Append({.timeNs = t + 20 * kNanosPerMilli, .dir = pcapgen::Direction::PeerToLocal,
                                .seq = 1, .ack = 101, .tsval = 70, .tsecr = 9}));
    }
    ASSERT_FALSE(w.Close());
  }

  // Takes path_ as it stands at the call, so a test that wants another file must change path_ or
  // rewrite the file first. Set-up is left to the caller, because several tests expect it to fail.
  std::unique_ptr<FathomSniffer> Make(std::vector<std::string> ips, std::vector<std::string> hosts = {},
                                      std::string filter = "tcp") {
    config::InitConfig init;
    init.IdleTTL = 300;
    config::Config inst;
    inst.Interface = "file";
    inst.Pcap = path_;
    inst.Ips = std::move(ips);
    inst.Hosts = std::move(hosts);
    return std::make_unique<FathomSniffer>(init, inst, std::move(filter));
  }

  testing::TempDir dir_;
  // Must stay declared after dir_: members are initialised in declaration order, and this one
  // calls dir_.File.
  std::string path_ = dir_.File("two.pcap");
};

TEST_F(SetUpTest, WhitelistBuildsTheFilterAndFileSegmentsFromOthersAreOutgoing) {
  log::ScopedCapture logs(log::Level::Info);
  auto s = Make({"198.18.0.1"});
  ASSERT_FALSE(s->SetUp());
  // The clause appears twice because in a pcap expression "vlan" shifts the offsets of everything
  // after it, so tagged frames need their own copy, placed last. The ip6[6] tests admit IPv6
  // packets whose first next-header is an extension header (0, 43 or 60), which plain "tcp" would
  // not match.
  EXPECT_EQ(s->Filter, "((tcp or (ip6 and (ip6[6] == 0 or ip6[6] == 43 or ip6[6] == 60))) and not host 127.0.0.1 and (host 198.18.0.1)) or (vlan and ((tcp or (ip6 and (ip6[6] == 0 or ip6[6] == 43 or ip6[6] == 60))) and not host 127.0.0.1 and (host 198.18.0.1)))");
  s->SniffOffline();
  s->LogSummary();
  EXPECT_EQ(s->Flows().Size(), 1u);  // the filter kept the other conversation out
  auto flow = s->Flows().Get(FlowKey{{10, 0, 0, 1}, 40000, {198, 18, 0, 1}, 443});
  ASSERT_TRUE(flow);
  auto messages = logs.Messages();
  EXPECT_THAT(messages, Contains("Setting BPF filter: ((tcp or (ip6 and (ip6[6] == 0 or ip6[6] == 43 or ip6[6] == 60))) and not host 127.0.0.1 and (host 198.18.0.1)) or (vlan and ((tcp or (ip6 and (ip6[6] == 0 or ip6[6] == 43 or ip6[6] == 60))) and not host 127.0.0.1 and (host 198.18.0.1)))"));
  // The "1 packets" counts RTT samples, not segments: this flow has two segments, and together
  // they give one sample.
  EXPECT_THAT(messages, Contains("Flow 10.0.0.1:40000-198.18.0.1:443\t w/ 1 packets\tRTT: 20.00 ms"));
}

TEST_F(SetUpTest, EntriesThatAreNotAddressesStayOutOfTheFilter) {
  log::ScopedCapture logs(log::Level::Info);
  // The first entry begins with a valid address but carries filter syntax after it. It must be
  // dropped whole, not cut down to its address, while the valid entry beside it still counts.
  auto s = Make({"198.18.0.1 or port 22", "198.18.0.2"});
  ASSERT_FALSE(s->SetUp());
  EXPECT_EQ(s->Filter, "((tcp or (ip6 and (ip6[6] == 0 or ip6[6] == 43 or ip6[6] == 60))) and not host 127.0.0.1 and (host 198.18.0.2)) or (vlan and ((tcp or (ip6 and (ip6[6] == 0 or ip6[6] == 43 or ip6[6] == 60))) and not host 127.0.0.1 and (host 198.18.0.2)))");
  EXPECT_THAT(logs.Messages(), Contains("Invalid whitelist address: \"198.18.0.1 or port 22\""));

  // With its only entry rejected the whitelist ends up empty, so set-up fails just as it does for
  // no entries at all.
  auto onlyBad = Make({"10.0.0.1 or port 22"});
  Error err = onlyBad->SetUp().error;
  EXPECT_EQ(err.Message(), "Whitelist cannot contain just local addresses! Bailing out");
}

TEST_F(SetUpTest, EmptyWhitelistIsLocalOnly) {
  log::ScopedCapture logs(log::Level::Info);
  auto s = Make({});
  EXPECT_EQ(s->SetUp().error.Message(), "Whitelist cannot contain just local addresses! Bailing out");
  // The log line adds the whitelist itself after the error text; the empty brackets show that
  // nothing was in it.
  EXPECT_THAT(logs.Messages(), Contains("Whitelist cannot contain just local addresses! Bailing out : []"));
}

TEST_F(SetUpTest, HostNamesResolveIntoTheWhitelistAndTheNameMap) {
  log::ScopedCapture logs(log::Level::Info);
  // A numeric name resolves without a name server, the same way a real one does.
  auto s = Make({}, {"198.18.0.2", "no-such-host.invalid"});
  // One unresolvable name is only logged; set-up succeeds because the other name still gives the
  // whitelist an address. The .invalid domain is reserved, so that lookup cannot succeed.
  Error err = s->SetUp().error;
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(s->Filter, "((tcp or (ip6 and (ip6[6] == 0 or ip6[6] == 43 or ip6[6] == 60))) and not host 127.0.0.1 and (host 198.18.0.2)) or (vlan and ((tcp or (ip6 and (ip6[6] == 0 or ip6[6] == 43 or ip6[6] == 60))) and not host 127.0.0.1 and (host 198.18.0.2)))");
  EXPECT_EQ(s->Names()["198.18.0.2"], "198.18.0.2");
  auto messages = logs.Messages();
  EXPECT_THAT(messages, Contains("198.18.0.2 resolving to: 198.18.0.2"));
  EXPECT_THAT(messages, Contains("Error resolving name for: no-such-host.invalid"));
}

// An IPv6 whitelist entry, however it is written, enters the filter, the flow keys and
// the name map in its one canonical text; segments from it are incoming.
TEST_F(SetUpTest, IPv6EntriesInTheirCanonicalText) {
  // Writes to the same path_ that Make hands to the sniffer, so it has to be finished and closed
  // before set-up opens the file.
  pcapgen::CaptureWriter w;
  ASSERT_FALSE(w.Open(path_, DLT_EN10MB, 96));
  pcapgen::Endpoints e;
  e.ipv6 = pcapgen::IPv6Ends{.local = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                             .peer = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}};
  pcapgen::ScriptedFlow flow(w, e);
  ASSERT_FALSE(flow.Append({.timeNs = kT0, .seq = 1, .ack = 1, .flags = pcapgen::kAck | pcapgen::kPsh,
                            .payloadLen = 100, .tsval = 9}));
  ASSERT_FALSE(flow.Append({.timeNs = kT0 + 20 * kNanosPerMilli, .dir = pcapgen::Direction::PeerToLocal, .seq = 1,
                            .ack = 101, .tsval = 70, .tsecr = 9}));
  ASSERT_FALSE(w.Close());

  log::ScopedCapture logs(log::Level::Info);
  // Upper case and a spare zero group: the same 16 bytes as e.peer, whose canonical text is
  // 2001:db8::7.
  auto s = Make({"2001:DB8:0::7"});
  ASSERT_FALSE(s->SetUp());
  EXPECT_THAT(s->Filter, ::testing::HasSubstr("(host 2001:db8::7)"));
  s->SniffOffline();
  s->LogSummary();
  const TCPAccounting* f = s->Flows().Get(*FlowKey::Parse("[fd00::1]:40000-[2001:db8::7]:443"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Sampled, 1u);
  EXPECT_THAT(logs.Messages(), Contains("Flow [fd00::1]:40000-[2001:db8::7]:443\t w/ 1 packets\tRTT: 20.00 ms"));
  // The log quotes the entry as the user wrote it. The failed lookup must not leave a name under
  // that spelling.
  EXPECT_THAT(logs.Messages(), Contains("Problem looking up hostnames for: 2001:DB8:0::7"));
  EXPECT_FALSE(s->Names().contains("2001:DB8:0::7"));
}

TEST_F(SetUpTest, RejectedFilterEndsTheProcess) {
  log::ScopedCapture logs(log::Level::Info);
  // The unclosed parenthesis makes the whole built expression impossible to compile.
  auto s = Make({"198.18.0.1"}, {}, "tcp and (");
  const EndReason failed = s->SetUp();
  EXPECT_TRUE(failed);
  // Only the rejected filter carries exit code 1; the whitelist and file faults in the table below
  // end with 0.
  EXPECT_EQ(failed.exitCode, 1);
  auto messages = logs.Messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("error setting BPF filter: "); }));
}

// What the group's task reports once it has ended: the set-up's error and exit code, or
// nothing wrong for a file read to its end. The sniffer stops Running only once its end
// is there, so whoever sees it stopped can read why.
TEST_F(SetUpTest, TheTasksEndCarriesTheSetUpFaultAndItsExitCode) {
  struct Case {
    const char* name;
    std::vector<std::string> ips;
    std::string filter;
    std::string pcap;       // empty: the two-conversation file
    std::string error;      // the end's error starts with this; empty: none
    int exitCode;
    // Needed beside exitCode, since a local-only whitelist or an unopenable file ends with code 0
    // and yet not cleanly.
    bool cleanly;
  };
  const Case cases[] = {
      {"read to its end", {"198.18.0.1"}, "tcp", "", "", 0, true},
      {"local-only whitelist", {"10.0.0.1 or port 22"}, "tcp", "", "Whitelist cannot contain just local addresses!", 0,
       false},
      {"file that cannot be opened", {"198.18.0.1"}, "tcp", "/nonexistent.pcap", "/nonexistent.pcap", 0, false},
      {"rejected filter", {"198.18.0.1"}, "tcp and (", "", "can't parse filter expression", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture logs(log::Level::Info);
    if (!c.pcap.empty()) path_ = c.pcap;
    auto s = Make(c.ips, {}, c.filter);
    // Before Start there is no end to report, so an empty value here means "not ended", which
    // differs from an end without an error.
    EXPECT_FALSE(s->End());
    s->Start();
    ASSERT_TRUE(testing::Eventually([&] { return !s->Running(); }));
    const std::optional<EndReason> end = s->End();
    ASSERT_TRUE(end) << "no longer running, yet no end";
    EXPECT_EQ(end->exitCode, c.exitCode);
    EXPECT_EQ(s->EndedCleanly(), c.cleanly);
    if (c.error.empty()) {
      EXPECT_FALSE(end->error) << end->error.Message();
    } else {
      // Only the start is compared, since the text after it varies with the library or the system.
      EXPECT_TRUE(end->error.Message().starts_with(c.error)) << end->error.Message();
      // Stopping a sniffer that has already ended still returns the fault that ended it.
      EXPECT_EQ(s->Stop(), end->error);
    }
    // Undoes the row's own path. Without this the "rejected filter" row would inherit
    // /nonexistent.pcap from the row before it and fail on opening the file instead of on the
    // filter.
    path_ = dir_.File("two.pcap");
  }
}

}  // namespace
}  // namespace fathom::capture
