// The ring between a capture file's reader and one worker: every record comes out
// once, whole and in order (copied in, or passed by address), through wraps at the
// ring's end and waits on both sides; a worker that goes away releases a reader
// waiting for room.
#include "capture/frame_ring.hpp"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fathom::capture {

using namespace flows;
namespace {

using namespace std::chrono_literals;

// Frame i: its length and bytes follow from i, so the consumer can check each.
std::size_t LengthOf(int i) { return static_cast<std::size_t>(i * 7919 % 1500 + 1); }
uint8_t ByteOf(int i, std::size_t j) { return static_cast<uint8_t>(i * 31 + j); }

TEST(FrameRingTest, EveryRecordComesOutWholeAndInOrder) {
  // A small ring: the reader fills it over and over, and records meet its end.
  FrameRing ring(1 << 16);
  constexpr int kFrames = 100'000;
  // Every third frame is passed by address: its bytes stay here until the end.
  std::vector<std::vector<uint8_t>> inPlace(kFrames / 3 + 1);
  for (int i = 0; i < kFrames; i += 3) {
    auto& f = inPlace[i / 3];
    for (std::size_t j = 0; j < LengthOf(i); ++j) f.push_back(ByteOf(i, j));
  }
  std::thread reader([&] {
    std::vector<uint8_t> buf(1500);
    for (int i = 0; i < kFrames; ++i) {
      const std::size_t len = LengthOf(i);
      for (std::size_t j = 0; j < len; ++j) buf[j] = ByteOf(i, j);
      if (i % 5 == 0) {
        ASSERT_TRUE(ring.PushClock(-i));
      }
      const CaptureInfo info{i, static_cast<uint32_t>(len), 2000, 0};
      // `buf` is overwritten by the next frame: only a copy of it may reach the consumer.
      ASSERT_TRUE(i % 3 == 0 ? ring.PushFrameInPlace(inPlace[i / 3], info, i)
                             : ring.PushFrame({buf.data(), len}, info, i));
      if (i % 100 == 0) ring.Publish();
    }
    ring.Close();
  });
  int frames = 0, clocks = 0, wrong = 0;
  const auto check = [&](const FrameRing::Record& r) {
    if (r.clockOnly) {
      wrong += r.clock != -frames || frames % 5 != 0;
      ++clocks;
      return;
    }
    const std::size_t len = LengthOf(frames);
    bool ok = r.clock == frames && r.info.Timestamp == frames && r.info.Length == 2000 && r.frame.size() == len;
    for (std::size_t j = 0; ok && j < len; ++j) ok = r.frame[j] == ByteOf(frames, j);
    wrong += !ok;
    ++frames;
  };
  for (;;) {
    if (ring.ReadBatch(check)) continue;
    if (ring.Closed()) {
      if (ring.ReadBatch(check)) continue;
      break;
    }
    ring.WaitForRecords();
  }
  reader.join();
  EXPECT_EQ(frames, kFrames);
  EXPECT_EQ(clocks, kFrames / 5);
  EXPECT_EQ(wrong, 0);
}

TEST(FrameRingTest, AWorkerGoingAwayReleasesTheReader) {
  FrameRing ring(1 << 16);
  std::vector<uint8_t> frame(1000, 7);
  auto reader = std::async(std::launch::async, [&] {
    int pushed = 0;
    while (ring.PushFrame(frame, CaptureInfo{0, 1000, 1000, 0}, 0)) ++pushed;
    return pushed;
  });
  EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout) << "a full ring did not make the reader wait";
  ring.Abandon();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_GT(reader.get(), 50);
}

}  // namespace
}  // namespace fathom::capture
