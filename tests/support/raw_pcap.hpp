// A classic pcap file (Ethernet) written byte by byte, so that any field can lie: a
// record's time fields, its lengths, the file's magic.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "pcapgen/capture_writer.hpp"

namespace fathom::testing {

class RawPcap {
 public:
  static constexpr uint32_t kMicroMagic = 0xa1b2c3d4;
  static constexpr uint32_t kNanoMagic = 0xa1b23c4d;
  explicit RawPcap(uint32_t snaplen = 65535, uint32_t magic = kMicroMagic) : nano_(magic == kNanoMagic) {
    put32(magic);
    put16(2);
    put16(4);
    put32(0);  // thiszone
    put32(0);  // sigfigs
    put32(snaplen);
    put32(DLT_EN10MB);
  }
  // A record whose header says `caplen` but which holds `frame` (of any length).
  RawPcap& Record(int64_t timeNs, uint32_t caplen, const std::vector<uint8_t>& frame) {
    return RecordAt(static_cast<uint32_t>(timeNs / kNanosPerSecond),
                    static_cast<uint32_t>(timeNs % kNanosPerSecond / (nano_ ? 1 : 1000)), caplen, frame);
  }
  // A whole frame captured at `timeNs`.
  RawPcap& Record(int64_t timeNs, const std::vector<uint8_t>& frame) {
    return Record(timeNs, static_cast<uint32_t>(frame.size()), frame);
  }
  // The segments of a conversation between `ends`, each in a record of its own.
  RawPcap& Segments(const pcapgen::Endpoints& ends, const std::vector<pcapgen::Segment>& segs) {
    for (const auto& seg : segs) Record(seg.timeNs, pcapgen::BuildSegmentFrame(ends, seg));
    return *this;
  }
  // A record whose time fields are written as given.
  RawPcap& RecordAt(uint32_t seconds, uint32_t fraction, uint32_t caplen, const std::vector<uint8_t>& frame) {
    put32(seconds);
    put32(fraction);
    put32(caplen);
    put32(static_cast<uint32_t>(frame.size()));
    bytes_.insert(bytes_.end(), frame.begin(), frame.end());
    return *this;
  }
  void Write(const std::string& path) const {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
  }

 private:
  void put16(uint16_t v) { bytes_.insert(bytes_.end(), {uint8_t(v), uint8_t(v >> 8)}); }
  void put32(uint32_t v) {
    bytes_.insert(bytes_.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  }
  bool nano_;
  std::vector<uint8_t> bytes_;
};

}  // namespace fathom::testing
