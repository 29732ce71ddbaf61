// Capture files that lie or are not capture files at all, read the way the daemon
// reads an `interface: file` instance: a sniffer's own task runs set-up, the file
// loop and the summary. Every case must end (a watchdog aborts the binary if one
// hangs), either keeping what could be read before the damage or failing with the
// reason in the log and in the sniffer's end error.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/raw_pcap.hpp"
#include "support/raw_pcapng.hpp"
#include "pcapgen/capture_writer.hpp"
#include "capture/sniffer.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace fathom::capture {

using namespace flows;
using namespace handover;
using testing::RawPcap;
using testing::RawPcapng;
namespace {

// A capture-file instance of the daemon, whitelisting the generator's peer.
config::InitConfig FileInit() {
  config::InitConfig init;
  init.IdleTTL = 300;
  return init;
}
config::Config FileInstance(const std::string& path) {
  config::Config inst;
  inst.Interface = std::string(config::kFileInterface);
  inst.Pcap = path;
  inst.Ips = {"198.18.0.1", "2001:db8::7"};
  return inst;
}

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int64_t kT0 = int64_t{1'700'000'000} * kNanosPerSecond;
constexpr int64_t kMs = kNanosPerMilli;
// Set-up looks the whitelisted peer up in the resolver, which may be slow where there is
// no network.
constexpr auto kRunLimit = std::chrono::seconds(20);
// Beyond kRunLimit: the bounded waits fail first; this only catches a wait that no
// bound covers (a read that never returns blocks the sniffer's destructor).
constexpr auto kHangLimit = std::chrono::seconds(60);

const pcapgen::Endpoints kEnds{};  // local 10.0.0.1:40000, peer 198.18.0.1:443
const FlowKey kKey{{10, 0, 0, 1}, 40000, {198, 18, 0, 1}, 443};
// The same conversation over IPv6.
const FlowKey kKey6 = *FlowKey::Parse("[fd00::1]:40000-[2001:db8::7]:443");
constexpr uint32_t kSnaplen = 128;
constexpr uint32_t kPayload = 10;

// Aborts the test binary, naming the case, if it is still alive after kHangLimit.
class Watchdog {
 public:
  explicit Watchdog(std::string what)
      : thread_([what = std::move(what)](std::stop_token stop) {
          std::mutex mu;
          std::unique_lock lock(mu);
          std::condition_variable_any cv;
          if (!cv.wait_for(lock, stop, kHangLimit, [] { return false; }) && !stop.stop_requested()) {
            std::fprintf(stderr, "lying capture case hung: %s\n", what.c_str());
            std::abort();
          }
        }) {}

 private:
  std::jthread thread_;
};

// One sample per entry: a data segment at i seconds, its echo `rtt` later.
std::vector<pcapgen::Segment> Conversation(const std::vector<int64_t>& rtts) {
  std::vector<pcapgen::Segment> segs;
  for (uint32_t i = 0; i < rtts.size(); ++i) {
    const int64_t t = kT0 + int64_t{i} * kNanosPerSecond;
    const uint32_t seq = 1 + i * kPayload;
    segs.push_back({.timeNs = t,
                    .seq = seq,
                    .ack = 1,
                    .flags = pcapgen::kAck | pcapgen::kPsh,
                    .payloadLen = kPayload,
                    .tsval = 10 + i});
    segs.push_back({.timeNs = t + rtts[i],
                    .dir = pcapgen::Direction::PeerToLocal,
                    .seq = 1,
                    .ack = seq + kPayload,
                    .tsval = 500,
                    .tsecr = 10 + i});
  }
  return segs;
}


struct Outcome {
  bool ended = false;         // the task ended on its own within kRunLimit
  bool endedCleanly = false;  // ... without an end error
  std::string stopError;      // what Stop returned
  uint64_t samples = 0;       // samples of kKey's flow (0 without a flow)
  uint64_t minRtt = 0;        // its smallest sample (floored at a microsecond), ns
  uint64_t maxRtt = 0;        // its largest sample, ns
  uint64_t samples6 = 0;      // of kKey6's
  std::size_t flows = 0;
  bool inPlace = false;         // the file was read in place (mapped), not by libpcap
  uint64_t recordsRead = 0;     // what the file source counted
  uint64_t badTimeRecords = 0;
  std::string readError;
  std::vector<std::string> messages;
  bool fatal = false;  // set-up found the host unusable
};

class LyingCaptureTest : public ::testing::Test {
 protected:
  // Runs a sniffer's task on `path` as a capture-file instance whose peer is
  // whitelisted, so the direction of each segment comes from the whitelist.
  Outcome Read(const std::string& path) {
    Watchdog watchdog(path);
    Outcome out;
    log::ScopedCapture logs(log::Level::Info);
    {
      FathomSniffer s(FileInit(), FileInstance(path), "tcp");
      s.Start();
      out.ended = testing::Eventually([&] { return !s.Running(); }, kRunLimit);
      out.endedCleanly = s.EndedCleanly();
      out.stopError = std::string(s.Stop().Message());
      const std::optional<EndReason> end = s.End();
      EXPECT_TRUE(end) << "stopped, yet no end reason";
      out.fatal = end && end->exitCode != 0;
      out.flows = s.Flows().Size();
      if (const auto* file = dynamic_cast<const FileSource*>(&s.Source())) {
        out.inPlace = file->ReadInPlace();
        out.recordsRead = file->RecordsRead();
        out.badTimeRecords = file->BadTimeRecords();
        out.readError = file->ReadError();
      }
      if (const TCPAccounting* flow = s.Flows().Get(kKey)) {
        out.samples = flow->Sampled;
        out.minRtt = flow->Min;
        out.maxRtt = flow->Max;
      }
      if (const TCPAccounting* flow = s.Flows().Get(kKey6)) out.samples6 = flow->Sampled;
    }
    out.messages = logs.Messages();
    return out;
  }

  testing::TempDir dir_;
  std::string path_ = dir_.File("capture");
};

std::vector<std::string> ErrorsReading(const Outcome& o) {
  std::vector<std::string> found;
  for (const auto& m : o.messages) {
    if (m.starts_with("Error reading pcap file")) found.push_back(m);
  }
  return found;
}

// A record damaged part-way: the frames before it are measured, the loop stops at
// the damage with one line naming the file and the reason, and the run ends.
TEST_F(LyingCaptureTest, DamagedRecordKeepsWhatCameBefore) {
  const auto good = Conversation({10 * kMs, 20 * kMs, 30 * kMs});
  const auto firstTwo = std::vector<pcapgen::Segment>(good.begin(), good.begin() + 4);
  const auto frame = pcapgen::BuildSegmentFrame(kEnds, good[4]);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
    const char* reason;  // in the error line; empty: the file reads to its end
    uint64_t samples;
  };
  const Case cases[] = {
      {"cut inside the last record",
       [&](const std::string& p) {
         RawPcap(kSnaplen).Segments(kEnds, good).Write(p);
         std::filesystem::resize_file(p, std::filesystem::file_size(p) - 10);
       },
       "truncated dump file", 2},
      {"cut inside the last record header",
       [&](const std::string& p) {
         RawPcap(kSnaplen).Segments(kEnds, firstTwo).Record(kT0 + 3 * kNanosPerSecond, 60, frame).Write(p);
         std::filesystem::resize_file(p, std::filesystem::file_size(p) - frame.size() - 8);
       },
       "truncated dump file", 2},
      {"caplen beyond any snap length",
       [&](const std::string& p) {
         RawPcap(kSnaplen)
             .Segments(kEnds, firstTwo)
             .Record(kT0 + 3 * kNanosPerSecond, 0xFFFFFF00, frame)
             .Segments(kEnds, good)
             .Write(p);
       },
       "invalid packet capture length", 2},
      {"caplen above the file's snap length, within the link's limit",
       [&](const std::string& p) {
         std::vector<uint8_t> big(kSnaplen + 200, 0xAB);
         RawPcap(kSnaplen)
             .Segments(kEnds, firstTwo)
             .Record(kT0 + 3 * kNanosPerSecond, static_cast<uint32_t>(big.size()), big)
             .Segments(kEnds, {good[4], good[5]})
             .Write(p);
       },
       "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write(path_);
    const Outcome o = Read(path_);
    ASSERT_TRUE(o.ended);
    EXPECT_TRUE(o.inPlace);  // classic files: the reader in place meets the damage
    EXPECT_FALSE(o.fatal);
    EXPECT_EQ(o.samples, c.samples);
    if (*c.reason == '\0') {
      EXPECT_THAT(ErrorsReading(o), IsEmpty());
    } else {
      EXPECT_THAT(ErrorsReading(o), ElementsAre(StartsWith(fmt::format("Error reading pcap file \"{}\": ", path_))));
      EXPECT_THAT(ErrorsReading(o), Contains(HasSubstr(c.reason)));
    }
    // What was read is summarised as for a file read to its end.
    EXPECT_THAT(o.messages, Contains(StartsWith("Flow 10.0.0.1:40000-198.18.0.1:443\t")));
  }
}

// Paths that are no capture file: set-up fails with the capture library's reason,
// which ends the sniffer (and so the daemon's start check), after one log line.
TEST_F(LyingCaptureTest, UnreadablePathEndsTheSnifferWithTheReason) {
  struct Case {
    const char* name;
    std::function<std::string()> make;  // returns the path
    const char* reason;
  };
  const Case cases[] = {
      {"bad magic",
       [&] {
         RawPcap(kSnaplen, 0x0badf00d).Segments(kEnds, Conversation({kMs})).Write(path_);
         return path_;
       },
       "unknown file format"},
      {"empty file",
       [&] {
         std::ofstream(path_, std::ios::trunc).close();
         return path_;
       },
       "truncated dump file; tried to read 4 file header bytes, only got 0"},
      {"global header cut short",
       [&] {
         RawPcap(kSnaplen).Write(path_);
         std::filesystem::resize_file(path_, 20);
         return path_;
       },
       "truncated dump file"},
      {"directory", [&] { return dir_.path().string(); }, "Is a directory"},
      {"/dev/null", [] { return std::string("/dev/null"); }, "truncated dump file"},
      {"/dev/zero", [] { return std::string("/dev/zero"); }, "unknown file format"},
      {"missing file", [&] { return dir_.File("absent"); }, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    const Outcome o = Read(path);
    ASSERT_TRUE(o.ended);
    EXPECT_FALSE(o.endedCleanly);
    EXPECT_FALSE(o.fatal);
    EXPECT_THAT(o.stopError, HasSubstr(c.reason));
    EXPECT_THAT(o.messages, Contains(StartsWith(fmt::format("Unable to open pcap file \"{}\"", path))));
    EXPECT_EQ(o.flows, 0u);
  }
}

// IPv6 frames whose headers lie or are cut: what the headers say honestly is measured
// (a payload length past what was captured, extension header chains, a length of 0),
// and a frame that cannot be read changes nothing but a line in the log.
TEST_F(LyingCaptureTest, IPv6HeadersThatLieOrAreCut) {
  namespace fg = framegen;
  const fg::IPv6Address local{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const fg::IPv6Address peer{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  const std::vector<fg::IPv6Extension> chain = {{.type = fg::kIPv6HopByHop, .body = {1, 4, 0, 0, 0, 0}},
                                                {.type = fg::kIPv6Routing, .body = std::vector<uint8_t>(14)},
                                                {.type = fg::kIPv6Destination, .body = std::vector<uint8_t>(6)}};
  // A data segment of `len` bytes at `seq` (or its echo), with the IPv6 header given.
  const auto data = [&](uint32_t seq, uint32_t tsval, fg::IPv6 ip, std::size_t len = kPayload) {
    ip.src = local;
    ip.dst = peer;
    return fg::FrameBuilder()
        .Add(fg::Ethernet{})
        .Add(ip)
        .Add(fg::TCP{.srcPort = 40000, .dstPort = 443, .seq = seq, .ackNumber = 1, .psh = true, .ack = true,
                     .options = fg::NopNopTimestamp(tsval, 0)})
        .Payload(std::vector<uint8_t>(len, 0))
        .Build();
  };
  const auto echo = [&](uint32_t ack, uint32_t tsecr) {
    return fg::FrameBuilder()
        .Add(fg::Ethernet{})
        .Add(fg::IPv6{.src = peer, .dst = local})
        .Add(fg::TCP{.srcPort = 443, .dstPort = 40000, .seq = 1, .ackNumber = ack, .ack = true,
                     .options = fg::NopNopTimestamp(500, tsecr)})
        .Build();
  };
  auto cut = [](fg::Frame f, std::size_t n) {
    f.resize(n);
    return f;
  };
  // The header says 1000 bytes of payload; the capture kept the first 10.
  fg::Frame snapped = data(21, 3, fg::IPv6{.payloadLength = 32 + 1000}, 1000);
  snapped.resize(14 + 40 + 32 + kPayload);
  RawPcap pcap(kSnaplen);
  int64_t t = kT0;
  const auto next = [&] { return t += kNanosPerSecond; };
  const auto record = [&](int64_t at, const fg::Frame& f) { pcap.Record(at, static_cast<uint32_t>(f.size()), f); };
  record(next(), data(1, 1, fg::IPv6{.extensions = chain}));
  record(t + 10 * kMs, echo(11, 1));
  record(next(), data(11, 2, fg::IPv6{.payloadLength = 0}));  // offload: the capture's payload
  record(t + 20 * kMs, echo(21, 2));
  record(next(), snapped);
  record(t + 30 * kMs, echo(1021, 3));
  // Unreadable: a payload length shorter than the headers, an IPv6 header cut short, an
  // extension header running past the frame. Their echoes find nothing timed.
  record(next(), data(1021, 4, fg::IPv6{.payloadLength = 8 + 16 + 8 + 10, .extensions = chain}));
  record(t + 10 * kMs, echo(1031, 4));
  record(next(), cut(echo(1031, 5), 14 + 30));
  record(next(), cut(data(1031, 6, fg::IPv6{.extensions = chain}), 14 + 40 + 8 + 10));
  pcap.Write(path_);

  const Outcome o = Read(path_);
  ASSERT_TRUE(o.ended);
  EXPECT_TRUE(o.endedCleanly);
  EXPECT_EQ(o.flows, 1u);
  EXPECT_EQ(o.samples6, 3u);
  EXPECT_THAT(o.messages, Contains(StartsWith("Flow [fd00::1]:40000-[2001:db8::7]:443\t w/ 3 packets\tRTT: 20.00 ms")));
  EXPECT_THAT(o.messages, Contains("error decoding packet: TCP header too short (from fd00::1 to 2001:db8::7)"));
  EXPECT_THAT(o.messages, Contains("error decoding packet: IPv6 header too short"));
  EXPECT_THAT(o.messages,
              Contains("error decoding packet: IPv6 extension header beyond frame (from fd00::1 to 2001:db8::7)"));
}

// A record's sub-second field is any 32-bit number in the file; one of a whole second
// or more would move the frame by up to 4295 s (microseconds) or 4.3 s (nanoseconds)
// and give a sample of that size. Such records are skipped, counted, and named once
// at the end of the file; the largest honest fraction is read as it is.
TEST_F(LyingCaptureTest, RecordsWithASubSecondFieldOutOfRangeAreSkippedAndCounted) {
  // Three exchanges, a second apart; the second one's echo carries the lying field.
  const auto segs = Conversation({10 * kMs, 20 * kMs, 30 * kMs});
  struct Case {
    const char* name;
    uint32_t magic;
    uint32_t fraction;  // of the second echo, in the file's units
    bool skipped;
  };
  const Case cases[] = {
      {"microseconds, one second", RawPcap::kMicroMagic, 1'000'000, true},
      {"microseconds, all bits set", RawPcap::kMicroMagic, 0xFFFFFFFF, true},
      {"microseconds, largest valid", RawPcap::kMicroMagic, 999'999, false},
      {"nanoseconds, one second", RawPcap::kNanoMagic, 1'000'000'000, true},
      {"nanoseconds, all bits set", RawPcap::kNanoMagic, 0xFFFFFFFF, true},
      {"nanoseconds, largest valid", RawPcap::kNanoMagic, 999'999'999, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPcap file(kSnaplen, c.magic);
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const auto f = pcapgen::BuildSegmentFrame(kEnds, segs[i]);
      if (i == 3) {
        file.RecordAt(static_cast<uint32_t>(segs[2].timeNs / kNanosPerSecond), c.fraction,
                      static_cast<uint32_t>(f.size()), f);
      } else {
        file.Record(segs[i].timeNs, static_cast<uint32_t>(f.size()), f);
      }
    }
    file.Write(path_);
    const Outcome o = Read(path_);
    ASSERT_TRUE(o.ended);
    EXPECT_TRUE(o.endedCleanly);
    EXPECT_EQ(o.recordsRead, segs.size());
    const auto skippedLine = fmt::format("Capture file \"{}\": 1 of 6 record(s) skipped: sub-second time field out of range", path_);
    if (c.skipped) {
      EXPECT_EQ(o.samples, 2u);
      EXPECT_EQ(o.badTimeRecords, 1u);
      EXPECT_EQ(o.maxRtt, uint64_t{30 * kMs});
      EXPECT_THAT(o.messages, Contains(skippedLine));
    } else {
      // The echo lands just before the next second: a sample of almost a second.
      EXPECT_EQ(o.samples, 3u);
      EXPECT_EQ(o.badTimeRecords, 0u);
      EXPECT_GT(o.maxRtt, uint64_t{990 * kMs});
      EXPECT_LT(o.maxRtt, uint64_t{kNanosPerSecond});
      EXPECT_THAT(o.messages, Not(Contains(HasSubstr("sub-second time field"))));
    }
  }
}

// A pcapng record's time is a 64-bit count in its interface's units (if_tsresol: 10^-k
// or 2^-k of a second, k from 0) plus the interface's if_tsoffset in seconds (any
// int64): the capture library hands over seconds that may lie anywhere in 64 bits. A
// record whose time is beyond the clock's range (about 146 years either side of 1970:
// nanoseconds within 2^62, so that times, their differences and deadlines stay in
// 64 bits) is skipped, counted once and named once at the end of the file; every other
// record is measured as it is, at the edges of that range too.
TEST_F(LyingCaptureTest, PcapngTimesBeyondTheClockAreSkippedAndCounted) {
  // The clock's range in whole seconds, either side of 0.
  constexpr int64_t kEdge = (int64_t{1} << 62) / kNanosPerSecond;
  constexpr int64_t kMaxInt = INT64_MAX;
  constexpr int64_t kMinInt = INT64_MIN;
  constexpr int64_t kT0Seconds = kT0 / kNanosPerSecond;
  constexpr uint64_t kMicros = 1'000'000;
  // Three exchanges; each echo comes at a whole second (kT0 + 1, 2, 3 s), so that its
  // time is exact in any unit.
  const std::vector<int64_t> rtts = {10 * kMs, 20 * kMs, 30 * kMs};
  std::vector<pcapgen::Segment> segs;
  for (uint32_t i = 0; i < rtts.size(); ++i) {
    const int64_t echoAt = kT0 + int64_t{i + 1} * kNanosPerSecond;
    const uint32_t seq = 1 + i * kPayload;
    segs.push_back({.timeNs = echoAt - rtts[i], .seq = seq, .ack = 1, .flags = pcapgen::kAck | pcapgen::kPsh,
                    .payloadLen = kPayload, .tsval = 10 + i});
    segs.push_back({.timeNs = echoAt, .dir = pcapgen::Direction::PeerToLocal, .seq = 1, .ack = seq + kPayload,
                    .tsval = 500, .tsecr = 10 + i});
  }
  constexpr std::size_t kCrafted = 3;  // the second echo, at kT0 + 2 s
  using Option = RawPcapng::Option;
  struct Case {
    const char* name;
    std::vector<Option> options;  // of interface 1
    // Every record on interface 1, its honest time in microseconds (moved by the
    // interface's tsoffset); or only the second echo, with this time field.
    bool all;
    uint64_t echoTicks;
    bool skipped;
  };
  const auto micros = [](int64_t t) { return static_cast<uint64_t>(t / 1000); };
  const uint64_t echoMicros = micros(segs[kCrafted].timeNs);
  const uint8_t bin = RawPcapng::kBinaryResolution;
  const Case cases[] = {
      {"tsoffset of the largest int64", {RawPcapng::TsOffset(kMaxInt)}, false, echoMicros, true},
      {"tsoffset of the smallest int64", {RawPcapng::TsOffset(kMinInt)}, false, echoMicros, true},
      {"tsoffset one second past the clock's range", {RawPcapng::TsOffset(kEdge + 1 - 2)}, false, 2 * kMicros, true},
      {"tsoffset one second before the clock's range", {RawPcapng::TsOffset(-kEdge - 1 - 2)}, false, 2 * kMicros, true},
      {"tsoffset putting the file at the clock's last second", {RawPcapng::TsOffset(kEdge - kT0Seconds - 3)}, true, 0,
       false},
      {"tsoffset putting the file at the clock's first second", {RawPcapng::TsOffset(-kEdge - kT0Seconds)}, true, 0,
       false},
      {"tsoffset with the time after it", {RawPcapng::TsOffset(kT0Seconds)}, false, 2 * kMicros, false},
      {"1 s resolution, 10^10 s", {RawPcapng::TsResol(0)}, false, 10'000'000'000, true},
      {"1 s resolution, 2^63 s", {RawPcapng::TsResol(0)}, false, uint64_t{1} << 63, true},
      // 2^55 s are 2^64 * 1953125 ns: unchecked, the nanoseconds wrap onto 100 s after
      // the echo, well within the flow's idle time, and give a sample of 100.02 s.
      {"1 s resolution, 100 s after the echo plus 2^55 s", {RawPcapng::TsResol(0)}, false,
       uint64_t(kT0Seconds + 2 + 100) + (uint64_t{1} << 55), true},
      {"1 s resolution, the time in seconds", {RawPcapng::TsResol(0)}, false, uint64_t(kT0Seconds + 2), false},
      {"2^-0 s resolution, 2^63 s", {RawPcapng::TsResol(bin | 0)}, false, uint64_t{1} << 63, true},
      {"2^-1 s resolution, every bit set", {RawPcapng::TsResol(bin | 1)}, false, UINT64_MAX, true},
      {"2^-63 s resolution past a tsoffset of the largest int64",
       {RawPcapng::TsResol(bin | 63), RawPcapng::TsOffset(kMaxInt)}, false, uint64_t{1} << 63, true},
      {"2^-63 s resolution after a tsoffset",
       {RawPcapng::TsResol(bin | 63), RawPcapng::TsOffset(kT0Seconds + 1)}, false, uint64_t{1} << 63, false},
      {"10^-9 s resolution, every bit set", {RawPcapng::TsResol(9)}, false, UINT64_MAX, true},
      {"10^-19 s resolution after a tsoffset",
       {RawPcapng::TsResol(19), RawPcapng::TsOffset(kT0Seconds + 1)}, false, 10'000'000'000'000'000'000u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPcapng file;
    file.Interface(c.options);
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const auto f = pcapgen::BuildSegmentFrame(kEnds, segs[i]);
      if (c.all) {
        file.PacketAt(1, micros(segs[i].timeNs), f);
      } else if (i == kCrafted) {
        file.PacketAt(1, c.echoTicks, f);
      } else {
        file.PacketAt(0, micros(segs[i].timeNs), f);
      }
    }
    file.Write(path_);
    const Outcome o = Read(path_);
    ASSERT_TRUE(o.ended);
    EXPECT_TRUE(o.endedCleanly);
    EXPECT_THAT(ErrorsReading(o), IsEmpty());
    EXPECT_EQ(o.recordsRead, segs.size());
    const auto skippedLine =
        fmt::format("Capture file \"{}\": 1 of 6 record(s) skipped: time beyond the clock's range", path_);
    if (c.skipped) {
      EXPECT_EQ(o.badTimeRecords, 1u);
      EXPECT_EQ(o.samples, 2u);
      EXPECT_EQ(o.minRtt, uint64_t{10 * kMs});
      EXPECT_EQ(o.maxRtt, uint64_t{30 * kMs});
      EXPECT_THAT(o.messages, Contains(skippedLine).Times(1));
    } else {
      EXPECT_EQ(o.badTimeRecords, 0u);
      EXPECT_EQ(o.samples, 3u);
      EXPECT_EQ(o.minRtt, uint64_t{10 * kMs});
      EXPECT_EQ(o.maxRtt, uint64_t{30 * kMs});
      EXPECT_THAT(o.messages, Not(Contains(HasSubstr("skipped"))));
    }
  }
}

// A pcapng file whose interfaces have different link types: libpcap refuses it at its
// second interface block. Nothing before that block is a record, so nothing is read;
// the sniffer ends (cleanly: the file loop ran) with the reason kept for the daemon,
// which exits with 1 on it (StartupExitTest).
TEST_F(LyingCaptureTest, PcapngWithInterfacesOfTwoLinkTypesIsRefused) {
  const auto segs = Conversation({10 * kMs});
  RawPcapng file;
  constexpr uint8_t kLinktypeRaw = 101;  // raw IP, as capture files number it
  file.Block(0x00000001, {kLinktypeRaw, 0, 0, 0, 0, 0, 0, 0});
  file.Packet(segs[0]).Packet(segs[1]);
  file.Write(path_);
  const Outcome o = Read(path_);
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(o.recordsRead, 0u);
  EXPECT_EQ(o.samples, 0u);
  EXPECT_THAT(o.readError, HasSubstr("type"));
  EXPECT_THAT(ErrorsReading(o), ElementsAre(HasSubstr(o.readError)));
}

TEST_F(LyingCaptureTest, HeaderOnlyFileEndsCleanlyWithoutFlows) {
  RawPcap(kSnaplen).Write(path_);
  const Outcome o = Read(path_);
  ASSERT_TRUE(o.ended);
  EXPECT_TRUE(o.endedCleanly);
  EXPECT_EQ(o.flows, 0u);
  EXPECT_EQ(o.recordsRead, 0u);
  EXPECT_EQ(o.readError, "");
  EXPECT_THAT(ErrorsReading(o), IsEmpty());
  EXPECT_THAT(o.messages, Contains("reading in packets"));
}

// Block types the reader does not know are stepped over; every packet around them is
// measured. A block whose length lies stops the read at that block.
TEST_F(LyingCaptureTest, PcapngSkipsUnknownBlocksAndStopsAtALyingOne) {
  const auto segs = Conversation({10 * kMs, 20 * kMs, 30 * kMs});
  RawPcapng unknown;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    unknown.Packet(segs[i]);
    unknown.Block(0x00000BAD + static_cast<uint32_t>(i), std::vector<uint8_t>(4 * i + 3, 0x5A));
  }
  unknown.Write(path_);
  Outcome o = Read(path_);
  ASSERT_TRUE(o.ended);
  EXPECT_TRUE(o.endedCleanly);
  EXPECT_EQ(o.samples, 3u);
  EXPECT_THAT(ErrorsReading(o), IsEmpty());

  RawPcapng lying;
  lying.Packet(segs[0]).Packet(segs[1]);
  lying.Block(0x00000BAD, {1, 2, 3, 4});
  std::vector<uint8_t> bytes;
  {
    lying.Write(path_);
    std::ifstream in(path_, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The unknown block's leading length: 7, less than a block header.
  bytes[bytes.size() - 16 + 4] = 7;
  std::ofstream(path_, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  o = Read(path_);
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(o.samples, 1u);
  EXPECT_THAT(ErrorsReading(o), ElementsAre(HasSubstr("block")));
}

// Opens the FIFO's write end as soon as a reader has the read end open (or until
// `give_up`), then closes it without writing. Returns whether it got to open it.
bool OpenAndCloseWriter(const std::string& fifo, const std::atomic<bool>& giveUp) {
  int fd = -1;
  // Fails (ENXIO) while no reader has the FIFO open.
  testing::Eventually([&] { return giveUp || (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, kRunLimit);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A FIFO whose writer opens it and goes away without writing: the read finds the end
// at once, and the sniffer ends on it.
TEST_F(LyingCaptureTest, FifoClosedWithoutDataEnds) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  std::atomic<bool> readerDone{false};
  std::thread writer([&] { OpenAndCloseWriter(path_, readerDone); });
  const Outcome o = Read(path_);
  readerDone = true;
  writer.join();
  ASSERT_TRUE(o.ended);
  EXPECT_FALSE(o.endedCleanly);
  EXPECT_THAT(o.messages, Contains(StartsWith(fmt::format("Unable to open pcap file \"{}\"", path_))));
}

// A FIFO that no writer ever opens: a stop must still end the sniffer promptly. The
// test opens the write end itself after kStopLimit so that a sniffer stuck in the
// open can finish and be destroyed.
TEST_F(LyingCaptureTest, StopEndsASnifferWaitingOnAFifoWithoutWriter) {
  constexpr auto kStopLimit = std::chrono::seconds(2);
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  Watchdog watchdog(path_);
  log::ScopedCapture logs(log::Level::Info);
  bool prompt = false;
  {
    FathomSniffer s(FileInit(), FileInstance(path_), "tcp");
    s.Start();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      s.Stop();
      stopped = true;
    });
    prompt = testing::Eventually([&] { return stopped.load(); }, kStopLimit);
    if (!prompt) OpenAndCloseWriter(path_, stopped);
    stopper.join();
  }
  EXPECT_TRUE(prompt) << "Stop waited for a writer to open the FIFO";
  EXPECT_THAT(logs.Messages(), Contains(StartsWith(fmt::format("Unable to open pcap file \"{}\"", path_))));
}

}  // namespace
}  // namespace fathom::capture
