/*
 * Checks a sketch of round-trip times, counted in logarithmic buckets, against exact answers. The
 * accuracy tests feed the same samples to a sketch and to a plain vector, sort the vector and
 * compare quantiles by nearest rank, allowing the sketch's stated relative error. Other tests pin
 * the bucket edges that this error rests on, then show that merging, copying, moving and counter
 * overflow lose no samples. The last one bounds memory for narrow and wide ranges. Samples are in
 * nanoseconds, and random data comes from fixed seeds.
 */
#include "base/rtt_sketch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fathom {
namespace {

constexpr uint64_t kMicro = 1'000;
constexpr uint64_t kMilli = 1'000'000;
constexpr uint64_t kSecond = 1'000'000'000;

// Ranks per thousand checked on every data set.
constexpr uint64_t kPerMille[] = {0, 1, 10, 100, 250, 500, 750, 900, 950, 990, 999, 1000};

// The exact value of nearest rank ceil(n * q / 1000), rank 1 at least.
uint64_t exactQuantile(std::vector<uint64_t> sorted, uint64_t perMille) {
  const uint64_t n = sorted.size();
  // Adding 999 makes the division round up: 5 values at 500 per mille give 3499 / 1000 = rank 3.
  // At 0 per mille the result is rank 0, which the clamp lifts to 1. The vector must not be empty,
  // or the clamp's bounds would cross.
  uint64_t rank = (n * perMille + 999) / 1000;
  rank = std::clamp<uint64_t>(rank, 1, n);
  return sorted[rank - 1];
}

// Needs at least one value, since it reads the sorted front and back. Count, sum, minimum and
// maximum must match exactly; quantiles alone get a tolerance, proportional to the exact value.
void expectAccurate(const std::vector<uint64_t>& values) {
  RTTSketch s;
  unsigned __int128 sum = 0;
  for (uint64_t v : values) {
    s.Add(v);
    sum += v;
  }
  std::vector<uint64_t> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(s.Count(), values.size());
  EXPECT_TRUE(s.Sum() == sum);
  EXPECT_EQ(s.Min(), sorted.front());
  EXPECT_EQ(s.Max(), sorted.back());
  for (uint64_t q : kPerMille) {
    const double exact = static_cast<double>(exactQuantile(sorted, q));
    const double got = s.Quantile(q, 1000);
    EXPECT_LE(std::abs(got - exact), RTTSketch::kRelativeError * exact)
        << "quantile " << q << "/1000: sketch " << got << " exact " << exact;
  }
  EXPECT_LE(s.MemoryBytes(), RTTSketch::MaxBytes());
}

TEST(RTTSketchTest, EveryQuantileIsWithinOnePercentOfTheExactOne) {
  std::mt19937_64 rng(7);
  struct Case {
    std::string name;
    std::function<std::vector<uint64_t>()> values;
  };
  auto draw = [&](std::size_t n, auto&& dist) {
    std::vector<uint64_t> v(n);
    for (auto& x : v) x = static_cast<uint64_t>(dist());
    return v;
  };
  // The generators hold `rng` by reference and run when the loop below calls them, so the random
  // cases share one stream: adding or moving one changes the data of those after it.
  const std::vector<Case> cases = {
      {"constant", [] { return std::vector<uint64_t>(1000, 10 * kMilli + 123); }},
      {"one value", [] { return std::vector<uint64_t>{37 * kMicro}; }},
      {"lognormal around 10 ms",
       [&] {
         std::lognormal_distribution<double> d(std::log(10.0 * kMilli), 0.6);
         return draw(100'000, [&] { return d(rng); });
       }},
      {"uniform over the whole range on a log scale",
       [&] {
         std::uniform_real_distribution<double> d(std::log(1.0 * kMicro), std::log(100.0 * kSecond));
         return draw(100'000, [&] { return std::exp(d(rng)); });
       }},
      {"two clusters, 2 ms and 40 ms",
       [&] {
         std::normal_distribution<double> a(2.0 * kMilli, 0.05 * kMilli), b(40.0 * kMilli, 1.0 * kMilli);
         // About 80% of the samples fall near 2 ms, so the 750 and 900 per mille ranks land on
         // opposite sides of the empty gap.
         std::bernoulli_distribution second(0.2);
         return draw(50'000, [&] { return second(rng) ? b(rng) : a(rng); });
       }},
      {"every bucket edge, and one either side of it",
       [] {
         std::vector<uint64_t> v;
         // Runs one past the last bucket to include the range's closing edge. The filter below
         // drops neighbours outside the range, and repeats from narrow buckets do no harm.
         for (uint32_t b = 0; b <= RTTSketch::Buckets(); ++b) {
           const uint64_t start = RTTSketch::BucketStart(b);
           for (uint64_t x : {start - 1, start, start + 1}) {
             if (x >= RTTSketch::kLowestNanos && x <= RTTSketch::kHighestNanos) v.push_back(x);
           }
         }
         return v;
       }},
      {"the ends of the range", [] { return std::vector<uint64_t>{kMicro, kMicro, kMicro + 1, 100 * kSecond}; }},
      {"huge and tiny together",
       [] {
         // Rank 500 of 1000 is the last 1 µs sample and rank 501 the first of 99 s, so a rank off
         // by one at the median would show as a huge error.
         std::vector<uint64_t> v(500, kMicro);
         v.insert(v.end(), 500, 99 * kSecond);
         return v;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectAccurate(c.values());
  }
}

TEST(RTTSketchTest, ValuesOutsideTheRangeKeepExactEnds) {
  RTTSketch s;
  // The two ends differ: a low value is raised to 1 µs, while a high one shares the last bucket
  // but is still reported as the exact maximum.
  s.Add(10);  // below a microsecond: counted as one
  s.Add(500 * kSecond);
  EXPECT_EQ(s.Min(), kMicro);
  EXPECT_EQ(s.Max(), 500 * kSecond);
  EXPECT_EQ(s.Quantile(1, 2), kMicro);
  EXPECT_EQ(s.Quantile(1, 1), 500 * kSecond);
  RTTSketch empty;
  EXPECT_EQ(empty.Quantile(1, 2), 0);
  EXPECT_EQ(empty.Min(), 0u);
  EXPECT_EQ(empty.Max(), 0u);
}

TEST(RTTSketchTest, BucketsAreContiguousAndNarrowerThanGamma) {
  // A bucket narrower than this ratio has one estimate close enough to both its ends. With an
  // error of 0.01 the ratio is about 1.0202: for a bucket of 1000 to 1020, the answer 1010 is
  // within 1% of either.
  const double gamma = (1 + RTTSketch::kRelativeError) / (1 - RTTSketch::kRelativeError);
  EXPECT_EQ(RTTSketch::BucketOf(0), 0u);
  EXPECT_EQ(RTTSketch::BucketOf(100 * kSecond), RTTSketch::Buckets() - 1);
  EXPECT_EQ(RTTSketch::BucketOf(UINT64_MAX), RTTSketch::Buckets() - 1);
  for (uint32_t b = 0; b < RTTSketch::Buckets(); ++b) {
    const uint64_t lo = RTTSketch::BucketStart(b), next = RTTSketch::BucketStart(b + 1);
    ASSERT_LT(static_cast<double>(next - 1), gamma * static_cast<double>(lo)) << "bucket " << b;
    // First, last and middle values must map back to the same bucket; as `next` is the following
    // bucket's start, this also rules out gaps and overlaps.
    ASSERT_EQ(RTTSketch::BucketOf(lo), b);
    ASSERT_EQ(RTTSketch::BucketOf(next - 1), b);
    ASSERT_EQ(RTTSketch::BucketOf(lo + (next - lo) / 2), b);
  }
}

TEST(RTTSketchTest, MergedSketchesEqualOneSketchOfAllValues) {
  std::mt19937_64 rng(11);
  std::lognormal_distribution<double> near(std::log(1.0 * kMilli), 0.3), far(std::log(200.0 * kMilli), 0.3);
  RTTSketch a, b, all;
  for (int i = 0; i < 20'000; ++i) {
    const auto x = static_cast<uint64_t>(near(rng)), y = static_cast<uint64_t>(far(rng));
    a.Add(x);
    b.Add(y);
    all.Add(x);
    all.Add(y);
  }
  RTTSketch merged = a;  // a copy: `a` must stay as it was
  merged.Merge(b);
  // An empty sketch reports a minimum of 0, which must not leak into the merged minimum.
  merged.Merge(RTTSketch());
  EXPECT_EQ(merged.Count(), all.Count());
  EXPECT_TRUE(merged.Sum() == all.Sum());
  EXPECT_EQ(merged.Min(), all.Min());
  EXPECT_EQ(merged.Max(), all.Max());
  // Equality without tolerance: both sides saw the same integers, so the way they were split must
  // not show.
  for (uint64_t q : kPerMille) EXPECT_EQ(merged.Quantile(q, 1000), all.Quantile(q, 1000)) << q;
  EXPECT_EQ(a.Count(), 20'000u);

  RTTSketch into;
  into.Merge(b);
  EXPECT_EQ(into.Quantile(1, 2), b.Quantile(1, 2));
  into.Clear();
  EXPECT_TRUE(into.Empty());
  EXPECT_EQ(into.Quantile(1, 2), 0);
}

// A counter holds more than 2^32 samples (a long capture file of one busy peer): the
// count carries on, by adding and by merging.
TEST(RTTSketchTest, CountersCarryPastThirtyTwoBits) {
  RTTSketch one, many;
  one.Add(10 * kMilli);
  // 1 + 2 + ... + 2^31 = 2^32 - 1 samples of 10 ms: the counter's last value before it wraps.
  for (int bit = 0; bit < 32; ++bit) {
    // `one` holds 2^bit samples here and doubles each round, through a copy so that a sketch is
    // never merged into itself.
    many.Merge(one);
    const RTTSketch twice = one;
    one.Merge(twice);
  }
  ASSERT_EQ(many.Count(), (uint64_t{1} << 32) - 1);
  many.Add(10 * kMilli);  // wraps
  RTTSketch far;
  far.Add(100 * kMilli);
  for (int bit = 0; bit < 32; ++bit) {
    const RTTSketch twice = far;
    far.Merge(twice);
  }
  far.Add(100 * kMilli);  // 2^32 + 1 samples of 100 ms
  many.Merge(far);
  EXPECT_EQ(many.Count(), (uint64_t{1} << 33) + 1);
  // Ranks up to 2^32 are 10 ms, the rest 100 ms: only right if no counter lost its carry.
  EXPECT_NEAR(many.Quantile(49, 100), 10.0 * kMilli, 0.01 * 10 * kMilli);
  // Of 2^33 + 1 samples, the 49% rank is about 4.21 billion and the 51% rank about 4.38 billion,
  // either side of 2^32 (about 4.29 billion).
  EXPECT_NEAR(many.Quantile(51, 100), 100.0 * kMilli, 0.01 * 100 * kMilli);
  const RTTSketch copy = many;
  EXPECT_EQ(copy.Quantile(49, 100), many.Quantile(49, 100));
  EXPECT_EQ(copy.Quantile(51, 100), many.Quantile(51, 100));
}

// A sketch keeps its first counters in itself and moves them out as its range grows;
// sketches are moved around in vectors. Every way through must keep every count.
TEST(RTTSketchTest, CountsSurviveGrowthMergesAndMoves) {
  const uint64_t top = RTTSketch::BucketStart(RTTSketch::Buckets() - 1);
  struct Case {
    std::string name;
    std::vector<std::vector<uint64_t>> parts;  // each part a sketch of its own, merged in order
  };
  const std::vector<Case> cases = {
      {"within the counters kept inline", {{10 * kMilli, 10 * kMilli + 50 * kMicro, 11 * kMilli, 9 * kMilli}}},
      {"growing below, then above", {{10 * kMilli, 5 * kMilli, 40 * kMilli, 10 * kMilli}}},
      {"at the top of the range, then lower", {{top, top + 5, 90 * kSecond, 80 * kSecond}}},
      {"merging narrow sketches at the top edge",
       {{top}, {RTTSketch::BucketStart(RTTSketch::Buckets() - 3)}, {RTTSketch::BucketStart(RTTSketch::Buckets() - 9)}}},
      {"merging a wide sketch into a narrow one", {{20 * kMilli}, {kMicro, 20 * kMilli, kSecond}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> all;
    std::vector<RTTSketch> parts;
    for (const auto& values : c.parts) {
      parts.emplace_back();
      for (uint64_t v : values) parts.back().Add(v);
      all.insert(all.end(), values.begin(), values.end());
    }
    RTTSketch merged = std::move(parts.front());
    EXPECT_TRUE(parts.front().Empty());
    // Starts at 1 because part 0 has already been moved into `merged`.
    for (std::size_t i = 1; i < parts.size(); ++i) merged.Merge(parts[i]);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(merged.Count(), all.size());
    for (uint64_t q : kPerMille) {
      const double exact = static_cast<double>(exactQuantile(all, q));
      EXPECT_LE(std::abs(merged.Quantile(q, 1000) - exact), RTTSketch::kRelativeError * exact) << q;
    }
    // A moved-from sketch starts over.
    RTTSketch moved;
    // Move assignment, where the move above was construction; both must leave the source empty and
    // usable.
    moved = std::move(merged);
    EXPECT_EQ(moved.Count(), all.size());
    EXPECT_TRUE(merged.Empty());
    merged.Add(3 * kMilli);
    EXPECT_EQ(merged.Count(), 1u);
    EXPECT_EQ(merged.Quantile(1, 2), 3 * kMilli);
  }
}

TEST(RTTSketchTest, StaysWithinEightKiBAndSmallForANarrowRange) {
  EXPECT_LE(RTTSketch::MaxBytes(), 8u * 1024);
  RTTSketch narrow;
  for (uint64_t v = 9 * kMilli; v < 12 * kMilli; v += 1000) narrow.Add(v);
  EXPECT_LT(narrow.MemoryBytes(), 1024u);
  RTTSketch steady;  // a range of 10%: the sketch alone
  for (uint64_t v = 10 * kMilli; v < 11 * kMilli; v += 1000) steady.Add(v);
  EXPECT_EQ(steady.MemoryBytes(), sizeof(RTTSketch));
  RTTSketch wide;
  wide.Add(kMicro);
  // One sample at each end forces counters for the whole range, one of 32 bits per bucket.
  wide.Add(100 * kSecond);
  EXPECT_EQ(wide.MemoryBytes(), sizeof(RTTSketch) + RTTSketch::Buckets() * sizeof(uint32_t));
}

}  // namespace
}  // namespace fathom
