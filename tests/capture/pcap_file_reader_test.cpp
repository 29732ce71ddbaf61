// The reader in place against libpcap: for every capture in the tree, generated ones,
// and files that lie or are cut, in both time stamp units and both byte orders, the two
// give the same records (time, lengths, bytes) and end the same way. Which files are
// read in place, and a file that shrinks while it is mapped.
#include "capture/pcap_file_reader.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "pcapgen/conversation.hpp"
#include "support/temp_dir.hpp"

namespace fathom::capture {

namespace {

using ::testing::HasSubstr;

struct Record {
  int64_t seconds = 0;
  int64_t fraction = 0;
  uint32_t captured = 0;
  uint32_t length = 0;
  std::vector<uint8_t> bytes;
  friend bool operator==(const Record&, const Record&) = default;
};

// What a reader made of a file: its records, and whether it ended at damage (and why).
struct Reading {
  bool opened = false;
  bool inPlace = false;
  std::vector<Record> records;
  bool damaged = false;
  std::string reason;
};

Record RecordOf(const pcap_pkthdr& h, const uint8_t* data) {
  return {h.ts.tv_sec, h.ts.tv_usec, h.caplen, h.len, std::vector<uint8_t>(data, data + h.caplen)};
}

using PcapHandle = std::unique_ptr<pcap_t, decltype(&pcap_close)>;

// Opened as the daemon opens a capture file: at nanosecond precision.
PcapHandle Open(const std::string& path) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  return PcapHandle(pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf),
                    &pcap_close);
}

Reading ByLibpcap(const std::string& path) {
  Reading r;
  PcapHandle p = Open(path);
  if (!p) return r;
  r.opened = true;
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  int rc;
  while ((rc = pcap_next_ex(p.get(), &h, &data)) == 1) r.records.push_back(RecordOf(*h, data));
  r.damaged = rc == PCAP_ERROR;
  if (r.damaged) r.reason = pcap_geterr(p.get());
  return r;
}

// Reads a file MappedCapture reads, through libpcap otherwise (inPlace says which).
Reading InPlace(const std::string& path) {
  Reading r;
  PcapHandle p = Open(path);
  if (!p) return r;
  r.opened = true;
  Result<std::unique_ptr<MappedCapture>> mapped = MappedCapture::ForHandle(p.get());
  EXPECT_TRUE(mapped) << mapped.Err().Message();
  if (!mapped || !mapped.Value()) return ByLibpcap(path);
  std::unique_ptr<MappedCapture> m = std::move(mapped).Value();
  r.inPlace = true;
  p.reset();  // the reader needs nothing of the handle once it is made
  pcap_pkthdr h;
  const uint8_t* data = nullptr;
  MappedCapture::Status s;
  while ((s = m->Next(h, data)) == MappedCapture::Status::Record) r.records.push_back(RecordOf(h, data));
  r.damaged = s == MappedCapture::Status::Fault;
  if (r.damaged) r.reason = m->Fault();
  EXPECT_EQ(m->BytesRead(), r.damaged ? m->BytesRead() : m->Size());
  return r;
}

// The two readings agree, record for record, and in how they end; the message of a
// fault is each reader's own.
void ExpectSame(const Reading& lib, const Reading& ours) {
  ASSERT_EQ(lib.opened, ours.opened);
  ASSERT_EQ(ours.records.size(), lib.records.size());
  for (std::size_t i = 0; i < lib.records.size(); ++i) {
    SCOPED_TRACE(i);
    const Record &a = lib.records[i], &b = ours.records[i];
    EXPECT_EQ(a.seconds, b.seconds);
    EXPECT_EQ(a.fraction, b.fraction);
    EXPECT_EQ(a.captured, b.captured);
    EXPECT_EQ(a.length, b.length);
    EXPECT_TRUE(a.bytes == b.bytes) << "bytes differ";
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_EQ(lib.damaged, ours.damaged) << "libpcap: " << lib.reason << "; in place: " << ours.reason;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

uint32_t Get32(const std::vector<uint8_t>& b, std::size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// A classic file, little-endian or big-endian, with microsecond or nanosecond time
// stamps, whose every field is written as given.
class Classic {
 public:
  static constexpr uint32_t kMicro = 0xa1b2c3d4, kNano = 0xa1b23c4d;
  Classic(bool bigEndian, bool nano, uint32_t snaplen, uint32_t linkType = DLT_EN10MB, uint16_t minor = 4)
      : big_(bigEndian) {
    put32(nano ? kNano : kMicro);
    put16(2);
    put16(minor);
    put32(0);
    put32(0);
    put32(snaplen);
    put32(linkType);
  }
  // A record whose header says `captured` and which holds `held` bytes (i-th byte i).
  Classic& Rec(uint32_t seconds, uint32_t fraction, uint32_t captured, uint32_t length, uint32_t held) {
    put32(seconds);
    put32(fraction);
    put32(captured);
    put32(length);
    for (uint32_t i = 0; i < held; ++i) bytes_.push_back(static_cast<uint8_t>(i * 13 + seconds));
    return *this;
  }
  Classic& Raw(std::initializer_list<uint8_t> b) {
    bytes_.insert(bytes_.end(), b);
    return *this;
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  void put16(uint16_t v) {
    if (big_) {
      bytes_.insert(bytes_.end(), {uint8_t(v >> 8), uint8_t(v)});
    } else {
      bytes_.insert(bytes_.end(), {uint8_t(v), uint8_t(v >> 8)});
    }
  }
  void put32(uint32_t v) {
    if (big_) {
      bytes_.insert(bytes_.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    } else {
      bytes_.insert(bytes_.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    }
  }
  bool big_;
  std::vector<uint8_t> bytes_;
};

// A little-endian nanosecond file (what libpcap and the generator write here) written
// again in the given byte order and unit: every header field swapped as it must be.
std::vector<uint8_t> Rewritten(const std::vector<uint8_t>& in, bool bigEndian, bool nano) {
  EXPECT_EQ(Get32(in, 0), Classic::kNano);
  Classic out(bigEndian, nano, Get32(in, 16), Get32(in, 20));
  std::vector<uint8_t> bytes = out.Bytes();
  for (std::size_t at = MappedCapture::kFileHeaderBytes; at + MappedCapture::kRecordHeaderBytes <= in.size();) {
    const uint32_t captured = Get32(in, at + 8);
    Classic rec(bigEndian, nano, 0);
    rec.Rec(Get32(in, at), nano ? Get32(in, at + 4) : Get32(in, at + 4) / 1000, captured, Get32(in, at + 12), 0);
    bytes.insert(bytes.end(), rec.Bytes().begin() + MappedCapture::kFileHeaderBytes, rec.Bytes().end());
    at += MappedCapture::kRecordHeaderBytes;
    bytes.insert(bytes.end(), in.begin() + at, in.begin() + at + captured);
    at += captured;
  }
  return bytes;
}

class PcapFileReaderTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string path_ = dir_.File("capture.pcap");
};

// The sample captures and generated ones (IPv4 and IPv6, VLAN tags, bulk transfers, a
// snap length that cuts frames and one that does not), each in the four classic forms.
TEST_F(PcapFileReaderTest, EveryCaptureReadsAsLibpcapReadsIt) {
  std::vector<std::pair<std::string, std::string>> sources = {
      {"sample", FATHOM_SOURCE_DIR "/examples/sample.pcap"},
      {"sample6", FATHOM_SOURCE_DIR "/examples/sample6.pcap"},
  };
  for (uint32_t snaplen : {96u, 65535u}) {
    pcapgen::GenOptions o;
    o.flows = 40;
    o.packets = 4000;
    o.snaplen = snaplen;
    o.bulkRatio = 0.3;
    o.vlanRatio = 0.3;
    o.ipv6Ratio = 0.4;
    o.loss = 0.02;
    o.rttMinUs = 100;
    o.rttMaxUs = 90'000;
    const std::string path = dir_.File("gen" + std::to_string(snaplen) + ".pcap");
    ASSERT_FALSE(pcapgen::GenerateCapture(o, path).error);
    sources.emplace_back("generated, snap length " + std::to_string(snaplen), path);
  }
  for (const auto& [name, source] : sources) {
    const std::vector<uint8_t> original = ReadFile(source);
    ASSERT_GT(original.size(), MappedCapture::kFileHeaderBytes) << source;
    for (bool big : {false, true}) {
      for (bool nano : {true, false}) {
        SCOPED_TRACE(name + (big ? ", big-endian" : ", little-endian") + (nano ? ", ns" : ", us"));
        WriteFile(path_, Rewritten(original, big, nano));
        const Reading lib = ByLibpcap(path_), ours = InPlace(path_);
        EXPECT_TRUE(ours.inPlace);
        EXPECT_GT(lib.records.size(), 100u);
        EXPECT_FALSE(lib.damaged) << lib.reason;
        ExpectSame(lib, ours);
      }
    }
  }
}

// Records that lie or are cut, and the fields libpcap reads in a way of its own.
TEST_F(PcapFileReaderTest, LyingAndCutRecordsEndAsWithLibpcap) {
  constexpr uint32_t kSnap = 128;
  constexpr uint32_t kMax = MappedCapture::kMaxCaptureLength;
  struct Case {
    const char* name;
    uint32_t snaplen;
    std::function<void(Classic&)> records;
    bool damaged;
  };
  const auto good = [](Classic& c) { c.Rec(1, 1, 60, 60, 60).Rec(2, 2, 70, 80, 70); };
  const Case cases[] = {
      {"no record", kSnap, [](Classic&) {}, false},
      {"records to the end", kSnap, good, false},
      {"a zero-length record", kSnap, [&](Classic& c) { c.Rec(1, 1, 0, 0, 0).Rec(2, 2, 0, 1500, 0); good(c); }, false},
      {"cut inside the last record", kSnap, [&](Classic& c) { good(c); c.Rec(3, 3, 60, 60, 59); }, true},
      {"cut after a record header", kSnap, [&](Classic& c) { good(c); c.Rec(3, 3, 60, 60, 0); }, true},
      {"cut inside a record header, 1 byte", kSnap, [&](Classic& c) { good(c); c.Raw({1}); }, true},
      {"cut inside a record header, 15 bytes", kSnap,
       [&](Classic& c) { good(c); c.Raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}); }, true},
      {"longer than the snap length: cut to it", kSnap,
       [&](Classic& c) { c.Rec(1, 1, 200, 300, 200); good(c); }, false},
      {"longer than the snap length, cut in the part passed over", kSnap,
       [&](Classic& c) { good(c); c.Rec(3, 3, 200, 300, 150); }, true},
      {"longer than the snap length, cut in the part kept", kSnap,
       [&](Classic& c) { good(c); c.Rec(3, 3, 200, 300, 100); }, true},
      {"the largest capture length", kSnap, [&](Classic& c) { c.Rec(1, 1, kMax, kMax, kMax); good(c); }, false},
      {"one byte more", kSnap, [&](Classic& c) { good(c); c.Rec(3, 3, kMax + 1, kMax + 1, kMax + 1); good(c); }, true},
      {"a capture length beyond any", kSnap, [&](Classic& c) { good(c); c.Rec(3, 3, 0xFFFFFF00, 60, 60); }, true},
      {"one byte more under a snap length above the largest", 0x7FFFFFFF,
       [&](Classic& c) { c.Rec(1, 1, kMax, 60, kMax); c.Rec(3, 3, kMax + 1, 60, kMax + 1); }, true},
      {"snap length 0: the largest", 0, [&](Classic& c) { c.Rec(1, 1, kMax, 60, kMax); good(c); }, false},
      {"snap length all ones: the largest", 0xFFFFFFFF, [&](Classic& c) { c.Rec(1, 1, kMax, 60, kMax); good(c); }, false},
      {"length below the capture length", kSnap, [](Classic& c) { c.Rec(1, 1, 60, 10, 60); }, false},
      {"time fields with the top bit set", kSnap,
       [](Classic& c) {
         c.Rec(0x80000000, 0x80000000, 10, 10, 10).Rec(0xFFFFFFFF, 0xFFFFFFFF, 10, 10, 10).Rec(0x7FFFFFFF, 999'999'999, 10, 10, 10);
       },
       false},
  };
  for (const Case& c : cases) {
    for (bool big : {false, true}) {
      for (bool nano : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + (big ? ", big-endian" : ", little-endian") + (nano ? ", ns" : ", us"));
        Classic file(big, nano, c.snaplen);
        c.records(file);
        WriteFile(path_, file.Bytes());
        const Reading lib = ByLibpcap(path_), ours = InPlace(path_);
        EXPECT_TRUE(ours.inPlace);
        EXPECT_EQ(lib.damaged, c.damaged) << lib.reason;
        ExpectSame(lib, ours);
      }
    }
  }
}

// The reasons the reader gives: its own words, with the facts of the damage, and the
// start that the daemon's own tests of damaged files look for.
TEST_F(PcapFileReaderTest, AFaultSaysWhatAndWhere) {
  struct Case {
    const char* name;
    std::function<void(Classic&)> records;
    const char* reason;
  };
  const Case cases[] = {
      {"record cut", [](Classic& c) { c.Rec(1, 1, 60, 60, 50); },
       "truncated dump file; the record at byte 24 holds 60 captured bytes, the file 50 more"},
      {"header cut", [](Classic& c) { c.Rec(1, 1, 10, 10, 10).Raw({1, 2, 3}); },
       "truncated dump file; the record header at byte 50 has 3 of its 16 bytes"},
      {"too long", [](Classic& c) { c.Rec(1, 1, 0xFFFFFF00, 60, 60); },
       "invalid packet capture length 4294967040 in the record at byte 24, more than the maximum of 262144"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Classic file(false, true, 128);
    c.records(file);
    WriteFile(path_, file.Bytes());
    const Reading ours = InPlace(path_);
    ASSERT_TRUE(ours.inPlace);
    EXPECT_TRUE(ours.damaged);
    EXPECT_EQ(ours.reason, c.reason);
  }
}

// Classic files of version 2.4 and a link type the decoder reads are read in place;
// every other file goes on through libpcap, and reads exactly as before.
TEST_F(PcapFileReaderTest, OnlyClassicFilesOfTheDecodersLinkTypesAreMapped) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool inPlace;
  };
  const auto withRecords = [](Classic c) { return c.Rec(1, 1, 60, 60, 60).Rec(2, 2, 40, 40, 40).Bytes(); };
  std::vector<Case> cases = {
      {"Ethernet", withRecords(Classic(false, true, 128, DLT_EN10MB)), true},
      {"Linux cooked", withRecords(Classic(true, false, 128, DLT_LINUX_SLL)), true},
      {"Linux cooked v2", withRecords(Classic(false, false, 128, DLT_LINUX_SLL2)), true},
      {"raw IP (linktype 101)", withRecords(Classic(false, true, 128, 101)), true},
      {"IPv4", withRecords(Classic(true, true, 128, DLT_IPV4)), true},
      {"IPv6", withRecords(Classic(false, true, 128, DLT_IPV6)), true},
      {"BSD loopback", withRecords(Classic(true, true, 128, DLT_NULL)), true},
      {"OpenBSD loopback", withRecords(Classic(false, true, 128, DLT_LOOP)), true},
      {"USB, which libpcap rewrites", withRecords(Classic(true, true, 128, 189)), false},
      {"version 2.3, whose lengths libpcap may swap", withRecords(Classic(false, true, 128, DLT_EN10MB, 3)), false},
  };
  // pcapng: a section header and an Ethernet interface, no packets.
  cases.push_back({"pcapng",
                   {0x0A, 0x0D, 0x0D, 0x0A, 28, 0, 0, 0, 0x4D, 0x3C, 0x2B, 0x1A, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff,
                    0xff, 0xff, 0xff, 0xff, 28, 0, 0, 0, 1, 0, 0, 0, 20, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0},
                   false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, c.bytes);
    const Reading lib = ByLibpcap(path_), ours = InPlace(path_);
    ASSERT_TRUE(lib.opened);
    EXPECT_EQ(ours.inPlace, c.inPlace);
    ExpectSame(lib, ours);
  }
}

TEST_F(PcapFileReaderTest, APipeIsLeftToLibpcap) {
  const std::vector<uint8_t> bytes = Classic(false, true, 128).Rec(1, 1, 60, 60, 60).Bytes();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  PcapHandle p(pcap_fopen_offline_with_tstamp_precision(::fdopen(fds[0], "rb"), PCAP_TSTAMP_PRECISION_NANO, errbuf),
               &pcap_close);
  ASSERT_TRUE(p) << errbuf;
  Result<std::unique_ptr<MappedCapture>> mapped = MappedCapture::ForHandle(p.get());
  ASSERT_TRUE(mapped) << mapped.Err().Message();
  EXPECT_EQ(mapped.Value(), nullptr);
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  EXPECT_EQ(pcap_next_ex(p.get(), &h, &data), 1) << "the probe took bytes from the pipe";
}

// A regular file whose stream libpcap was handed part-way (standard input shared with
// a process that read some of it first): the capture starts where libpcap started, not
// at the file's start, and the file is left to libpcap.
TEST_F(PcapFileReaderTest, AStreamHandedOverPartWayIsLeftToLibpcap) {
  std::vector<uint8_t> bytes(100, 0xEE);
  const std::vector<uint8_t> capture = Classic(false, true, 128).Rec(1, 1, 60, 60, 60).Bytes();
  bytes.insert(bytes.end(), capture.begin(), capture.end());
  WriteFile(path_, bytes);
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 100, SEEK_SET), 100);
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  PcapHandle p(pcap_fopen_offline_with_tstamp_precision(::fdopen(fd, "rb"), PCAP_TSTAMP_PRECISION_NANO, errbuf),
               &pcap_close);
  ASSERT_TRUE(p) << errbuf;
  Result<std::unique_ptr<MappedCapture>> mapped = MappedCapture::ForHandle(p.get());
  ASSERT_TRUE(mapped) << mapped.Err().Message();
  EXPECT_EQ(mapped.Value(), nullptr);
}

// A file cut while it is mapped: the pages past its new end are no longer there, and a
// read of them would end the process (SIGBUS). The reader finds out instead and stops
// as at damage; the records before the cut are what libpcap reads of the cut file.
TEST_F(PcapFileReaderTest, AFileThatShrinksWhileMappedEndsTheReadInsteadOfTheProcess) {
  pcapgen::GenOptions o;
  o.flows = 20;
  o.packets = 30'000;
  ASSERT_FALSE(pcapgen::GenerateCapture(o, path_).error);
  const auto size = std::filesystem::file_size(path_);
  ASSERT_GT(size, std::size_t{2} << 20);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    std::size_t cutTo;
  };
  const Case cases[] = {
      {"to a page boundary, far ahead of the reader", std::size_t{1} << 20},
      {"inside the last page, where no read faults", size - page / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> whole = ReadFile(path_);
    PcapHandle p = Open(path_);
    ASSERT_TRUE(p);
    Result<std::unique_ptr<MappedCapture>> mapped = MappedCapture::ForHandle(p.get());
    ASSERT_TRUE(mapped) << mapped.Err().Message();
    std::unique_ptr<MappedCapture> m = std::move(mapped).Value();
    ASSERT_TRUE(m);
    pcap_pkthdr h;
    const uint8_t* data = nullptr;
    std::vector<Record> before;
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(m->Next(h, data), MappedCapture::Status::Record);
      before.push_back(RecordOf(h, data));
    }
    std::filesystem::resize_file(path_, c.cutTo);
    const Reading cut = ByLibpcap(path_);
    MappedCapture::Status s;
    while ((s = m->Next(h, data)) == MappedCapture::Status::Record) before.push_back(RecordOf(h, data));
    EXPECT_EQ(s, MappedCapture::Status::Fault);
    EXPECT_THAT(m->Fault(), HasSubstr("the file shrank"));
    // What lay before the cut reads as it did; past it, a record may read as zeros.
    ASSERT_GE(before.size(), cut.records.size());
    for (std::size_t i = 0; i < cut.records.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(before[i] == cut.records[i]);
    }
    m.reset();
    WriteFile(path_, whole);
  }
}

// The handler takes only faults inside a reader's mapping: any other SIGBUS ends the
// process as it would have without it.
TEST_F(PcapFileReaderTest, ABusErrorOutsideAReadersMappingStillEndsTheProcess) {
  WriteFile(path_, Classic(false, true, 128).Rec(1, 1, 60, 60, 60).Bytes());
  PcapHandle p = Open(path_);
  Result<std::unique_ptr<MappedCapture>> mapped = MappedCapture::ForHandle(p.get());
  ASSERT_TRUE(mapped) << mapped.Err().Message();
  std::unique_ptr<MappedCapture> m = std::move(mapped).Value();
  ASSERT_TRUE(m);  // the handler is in place
  const std::string other = dir_.File("other");
  WriteFile(other, std::vector<uint8_t>(100, 1));
  EXPECT_DEATH(
      {
        const int fd = ::open(other.c_str(), O_RDONLY);
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        auto* mapped = static_cast<volatile const uint8_t*>(::mmap(nullptr, 4 * page, PROT_READ, MAP_SHARED, fd, 0));
        std::printf("%d\n", mapped[2 * page]);  // past the end of the file
      },
      "");
}

}  // namespace
}  // namespace fathom::capture
