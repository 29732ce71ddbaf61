// A pcapng file written block by block (little-endian), so that any field can lie: an
// interface's time options (if_tsresol, if_tsoffset), a packet's 64-bit time, a
// block's length. The section header and a first Ethernet interface (by default without
// options: microsecond time stamps) are written at once.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "pcapgen/capture_writer.hpp"

namespace fathom::testing {

class RawPcapng {
 public:
  static constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
  static constexpr uint32_t kInterfaceDescription = 0x00000001;
  static constexpr uint32_t kEnhancedPacket = 0x00000006;
  static constexpr uint16_t kTsResol = 9;
  static constexpr uint16_t kTsOffset = 14;
  // if_tsresol's top bit: the rest is a power of two, not of ten.
  static constexpr uint8_t kBinaryResolution = 0x80;

  // An interface option: its code and value (padded when written).
  struct Option {
    uint16_t code;
    std::vector<uint8_t> value;
  };
  static Option TsResol(uint8_t resolution) { return {kTsResol, {resolution}}; }
  static Option TsOffset(int64_t seconds) {
    std::vector<uint8_t> v;
    for (int i = 0; i < 8; ++i) v.push_back(uint8_t(static_cast<uint64_t>(seconds) >> (8 * i)));
    return {kTsOffset, v};
  }

  // `options` and `rawOptions` (bytes written as they are, after the options): the first
  // interface's.
  explicit RawPcapng(const std::vector<Option>& options = {}, const std::vector<uint8_t>& rawOptions = {}) {
    Block(kSectionHeader, {0x4D, 0x3C, 0x2B, 0x1A, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    Interface(options, DLT_EN10MB, rawOptions);
  }
  RawPcapng& Block(uint32_t type, std::vector<uint8_t> body) {
    while (body.size() % 4 != 0) body.push_back(0);
    const uint32_t total = static_cast<uint32_t>(body.size() + 12);
    put32(bytes_, type);
    put32(bytes_, total);
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    put32(bytes_, total);
    return *this;
  }
  // One more interface block (the first is number 0), with the options given, then
  // `rawOptions` as they are.
  RawPcapng& Interface(const std::vector<Option>& options = {}, uint16_t linkType = DLT_EN10MB,
                       const std::vector<uint8_t>& rawOptions = {}) {
    std::vector<uint8_t> body = {uint8_t(linkType), uint8_t(linkType >> 8), 0, 0, 0, 0, 0, 0};  // snaplen 0
    if (!options.empty() || !rawOptions.empty()) {
      for (const Option& o : options) {
        put16(body, o.code);
        put16(body, static_cast<uint16_t>(o.value.size()));
        body.insert(body.end(), o.value.begin(), o.value.end());
        while (body.size() % 4 != 0) body.push_back(0);
      }
      body.insert(body.end(), rawOptions.begin(), rawOptions.end());
      put32(body, 0);  // opt_endofopt
    }
    return Block(kInterfaceDescription, body);
  }
  // An enhanced packet block on `interface` whose time field is `ticks`, in that
  // interface's units.
  RawPcapng& PacketAt(uint32_t interface, uint64_t ticks, const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> body;
    for (uint32_t v : {interface, uint32_t(ticks >> 32), uint32_t(ticks), uint32_t(frame.size()),
                       uint32_t(frame.size())}) {
      put32(body, v);
    }
    body.insert(body.end(), frame.begin(), frame.end());
    return Block(kEnhancedPacket, body);
  }
  // A segment between `ends` at its time, on interface 0 (microseconds).
  RawPcapng& Packet(const pcapgen::Segment& s, const pcapgen::Endpoints& ends = {}) {
    return PacketAt(0, static_cast<uint64_t>(s.timeNs / 1000), pcapgen::BuildSegmentFrame(ends, s));
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  void Write(const std::string& path) const {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
  }

 private:
  static void put16(std::vector<uint8_t>& b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
  static void put32(std::vector<uint8_t>& b, uint32_t v) {
    b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  }
  std::vector<uint8_t> bytes_;
};

}  // namespace fathom::testing
