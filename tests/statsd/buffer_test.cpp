/*
 * Pins down the limits of a statsd buffer and the reuse of buffers through a pool. A write formats
 * a line, puts an LF before it when the buffer already holds one, and is refused as full if the
 * byte or element limit would be passed, leaving content and count as they were. The pool lends
 * buffers by moving their ownership out and takes them back the same way, so a returned buffer can
 * be lent again empty.
 */
#include "statsd/buffer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace statsd {
namespace {

// With no prefix, no tags and rate 1 the line is the name plus ":1|g", so its length is the name's
// length plus 4.
Error WriteGauge(statsdBuffer& b, std::string_view name) { return b.writeGauge("", {}, name, 1, {}, 1); }

TEST(StatsdBufferTest, SizeLimitCountsTheSeparatorAndAcceptsExactFit) {
  statsdBuffer tight(10, 100);
  EXPECT_TRUE(WriteGauge(tight, "a").Ok());  // "a:1|g", 5 bytes
  Error refused = WriteGauge(tight, "b");     // 5 + LF + 5 = 11 bytes
  EXPECT_TRUE(IsBufferFull(refused));
  EXPECT_EQ(refused.Message(), "statsd buffer is full");
  EXPECT_EQ(tight.bytes(), "a:1|g");
  EXPECT_EQ(tight.elementCount(), 1);

  statsdBuffer exact(11, 100);
  EXPECT_TRUE(WriteGauge(exact, "a").Ok());
  EXPECT_TRUE(WriteGauge(exact, "b").Ok());
  EXPECT_EQ(exact.bytes(), "a:1|g\nb:1|g");
  EXPECT_EQ(exact.elementCount(), 2);
}

TEST(StatsdBufferTest, FirstElementOfMaxSizeFitsOneMoreByteDoesNot) {
  statsdBuffer fits(5, 100);
  EXPECT_TRUE(WriteGauge(fits, "a").Ok());
  statsdBuffer tooSmall(4, 100);
  EXPECT_TRUE(IsBufferFull(WriteGauge(tooSmall, "a")));
  EXPECT_EQ(tooSmall.bytes(), "");
  EXPECT_EQ(tooSmall.elementCount(), 0);
}

TEST(StatsdBufferTest, ElementLimit) {
  statsdBuffer two(1000, 2);
  EXPECT_TRUE(WriteGauge(two, "a").Ok());
  EXPECT_TRUE(WriteGauge(two, "b").Ok());
  EXPECT_TRUE(IsBufferFull(WriteGauge(two, "c")));
  EXPECT_EQ(two.bytes(), "a:1|g\nb:1|g");

  // Zero and negative limits refuse even the first element; neither means unlimited.
  for (int64_t limit : {0, -1}) {
    statsdBuffer none(1000, limit);
    EXPECT_TRUE(IsBufferFull(WriteGauge(none, "a"))) << limit;
    EXPECT_EQ(none.bytes(), "");
  }
}

TEST(StatsdBufferTest, OversizedElementRollsBackStorageToo) {
  statsdBuffer b(64, 100);
  ASSERT_TRUE(WriteGauge(b, "a").Ok());
  const char* storage = b.storage();
  std::size_t capacity = b.capacity();
  EXPECT_EQ(capacity, 64u + metricOverhead);

  std::string huge(2000, 'x');  // longer than maxSize + 512: the storage must grow for the attempt
  EXPECT_TRUE(IsBufferFull(WriteGauge(b, huge)));
  EXPECT_EQ(b.bytes(), "a:1|g");
  EXPECT_EQ(b.elementCount(), 1);
  EXPECT_EQ(b.capacity(), capacity);
  // The same pointer, not just the same capacity, shows that the grown storage was given up for
  // the original block.
  EXPECT_EQ(b.storage(), storage);

  // Refused for size but within the margin: formatted in place and dropped again.
  EXPECT_TRUE(IsBufferFull(WriteGauge(b, std::string(100, 'y'))));
  // The attempt came to 5 + LF + 104 = 110 bytes, over the limit of 64 but inside the capacity of
  // 576.
  EXPECT_EQ(b.storage(), storage);
  EXPECT_TRUE(WriteGauge(b, "c").Ok());
  EXPECT_EQ(b.bytes(), "a:1|g\nc:1|g");
}

TEST(StatsdBufferTest, ResetKeepsStorageAndDropsTheLeadingSeparator) {
  statsdBuffer b(100, 100);
  ASSERT_TRUE(WriteGauge(b, "a").Ok());
  const char* storage = b.storage();
  b.reset();
  EXPECT_EQ(b.bytes(), "");
  EXPECT_EQ(b.elementCount(), 0);
  ASSERT_TRUE(WriteGauge(b, "b").Ok());
  // A separator chosen from state left over from before the reset would show here as a leading LF.
  EXPECT_EQ(b.bytes(), "b:1|g");
  EXPECT_EQ(b.storage(), storage);
}

TEST(StatsdBufferTest, EveryKindJoinedByOneLF) {
  statsdBuffer b(1000, 100);
  ASSERT_TRUE(b.writeGauge("n.", {"g"}, "ga", 1.5, {"t"}, 1).Ok());
  ASSERT_TRUE(b.writeCount("", {}, "co", 2, {}, 0.5).Ok());
  ASSERT_TRUE(b.writeHistogram("", {}, "hi", 3, {}, 1).Ok());
  ASSERT_TRUE(b.writeDistribution("", {}, "di", 4, {}, 1).Ok());
  ASSERT_TRUE(b.writeSet("", {}, "se", "u", {}, 1).Ok());
  ASSERT_TRUE(b.writeTiming("", {}, "ti", 5, {}, 1).Ok());
  ASSERT_TRUE(b.writeEvent(Event{.Title = "e", .Text = "x"}, {"g"}).Ok());
  ASSERT_TRUE(b.writeServiceCheck(ServiceCheck{.Name = "sc"}, {}).Ok());
  // A rate of 1 is left out while 0.5 appears as "@0.5", shared tags come before the call's own,
  // and timings print six decimals.
  EXPECT_EQ(b.bytes(),
            "n.ga:1.5|g|#g,t\nco:2|c|@0.5\nhi:3|h\ndi:4|d\nse:u|s\nti:5.000000|ms\n_e{1,1}:e|x|#g\n_sc|sc|0");
  EXPECT_EQ(b.elementCount(), 8);
}

TEST(BufferPoolTest, BorrowFromEmptyMakesOneReturnToFullDropsIt) {
  bufferPool pool(1, 100, 7);
  EXPECT_EQ(pool.idle(), 1u);
  BufferPtr first = pool.borrowBuffer();
  BufferPtr second = pool.borrowBuffer();  // the pool is empty now
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->maxSize(), 100);
  EXPECT_EQ(second->maxElements(), 7);
  EXPECT_EQ(pool.idle(), 0u);

  ASSERT_TRUE(WriteGauge(*first, "a").Ok());
  // The raw pointer only serves to recognise the buffer later, since ownership moves to the pool
  // on return. Returning this one first matters: it takes the single slot.
  statsdBuffer* kept = first.get();
  pool.returnBuffer(std::move(first));
  pool.returnBuffer(std::move(second));  // full: dropped
  EXPECT_EQ(pool.idle(), 1u);

  BufferPtr again = pool.borrowBuffer();
  EXPECT_EQ(again.get(), kept);
  EXPECT_EQ(again->bytes(), "");
  EXPECT_EQ(again->elementCount(), 0);
}

// The buffers a pool is filled with share one block of storage: full payloads side by
// side must not overlap, and one that outgrows its part (an oversized attempt) leaves
// it and comes back with its neighbours untouched.
TEST(BufferPoolTest, FilledBuffersKeepFullPayloadsApart) {
  bufferPool pool(3, 64, 100);
  std::vector<BufferPtr> held;
  for (int i = 0; i < 3; ++i) held.push_back(pool.borrowBuffer());
  // Each line is 58 + 4 = 62 of the 64 allowed bytes, so an overlap with a neighbour's part would
  // corrupt text checked below.
  const std::string names[] = {std::string(58, 'a'), std::string(58, 'b'), std::string(58, 'c')};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(WriteGauge(*held[i], names[i]).Ok());
  EXPECT_TRUE(IsBufferFull(WriteGauge(*held[1], std::string(2000, 'x'))));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(held[i]->bytes(), names[i] + ":1|g");
  for (BufferPtr& b : held) pool.returnBuffer(std::move(b));
  EXPECT_EQ(pool.idle(), 3u);
}

TEST(BufferPoolTest, PoolOfSizeZeroKeepsNothing) {
  bufferPool pool(0, 50, 5);
  // An empty pool still lends a new buffer with the configured limits.
  BufferPtr b = pool.borrowBuffer();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->maxSize(), 50);
  pool.returnBuffer(std::move(b));
  EXPECT_EQ(pool.idle(), 0u);
}

}  // namespace
}  // namespace statsd
