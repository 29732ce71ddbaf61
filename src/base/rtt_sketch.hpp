// RTTSketch: the distribution of many round-trip times (nanoseconds) in a few kilobytes,
// with every quantile within 1% of the exact one.
//
// Values are counted in log-spaced buckets: bucket i holds [B(i), B(i+1)), where B(i) is
// 1 us times gamma^i rounded up, gamma = (1 + a) / (1 - a) and a = 1%, up to 100 s. A
// quantile is the value of the bucket holding the sample of that rank, taken at the
// point whose distance to either end of the bucket is the same share of the value: a
// bucket's ends are less than a factor gamma apart, so that point is within a of every
// value in the bucket. The count, the sum and the smallest and largest value are exact.
// Sketches merge by adding their buckets, so per-flow or per-interval sketches add up
// to the sketch of all their samples.
//
// Values below 1 us count as 1 us (capture time stamps are not finer); values above
// 100 s share the top bucket (their quantiles are then only bounded by the exact max).
//
// Only the buckets between the lowest and the highest one used are stored: RTTs of one
// peer span a narrow range, so a sketch typically takes a few hundred bytes, and never
// more than MaxBytes(). Up to kInlineCounters of them (a range of about 30%) are kept in
// the sketch itself, whose 128 bytes are two cache lines: counting a sample then touches
// nothing else.
//
// Threading: a plain value; no synchronisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace fathom {
namespace rtt_sketch_internal {

// The bucket index is found in two table reads: the value's octave and its next six
// bits name a sub-range of 1/64 of the octave, which is narrower than a bucket, so it
// holds at most one bucket start; kSubRangeBucket gives the bucket of the sub-range's
// lowest value and one comparison with the next bucket's start settles the rest.
inline constexpr uint32_t kSubRangeBits = 6;
inline constexpr uint32_t kLowestOctave = 9;   // 512 ns; 1 us lies in it
inline constexpr uint32_t kHighestOctave = 36;  // 2^36 ns (68.7 s) to 2^37 (137 s): 100 s lies in it
inline constexpr uint32_t kSubRanges = (kHighestOctave - kLowestOctave + 1) << kSubRangeBits;
inline constexpr uint32_t kBuckets = 922;  // ceil(ln(100 s / 1 us) / ln gamma)
inline constexpr long double kGamma = 1.01L / 0.99L;  // (1 + a) / (1 - a)
inline constexpr uint64_t kLowest = 1'000;

struct Tables {
  // start[b], b <= kBuckets: the first value of bucket b (start[kBuckets] ends the range).
  uint64_t start[kBuckets + 1] = {};
  // The bucket of each sub-range's lowest value.
  uint16_t subRange[kSubRanges] = {};
};

constexpr uint64_t CeilOf(long double x) {
  const auto whole = static_cast<uint64_t>(x);
  return static_cast<long double>(whole) < x ? whole + 1 : whole;
}

// Worked out when the program is compiled: B(i) = ceil(1 us * gamma^i), and for each
// sub-range the last bucket that starts at or below its lowest value.
constexpr Tables MakeTables() {
  Tables t;
  long double x = static_cast<long double>(kLowest);
  for (uint32_t b = 0; b <= kBuckets; ++b) {
    t.start[b] = CeilOf(x);
    x *= kGamma;
  }
  for (uint32_t i = 0; i < kSubRanges; ++i) {
    const uint32_t octave = kLowestOctave + (i >> kSubRangeBits);
    const uint64_t sub = i & ((1u << kSubRangeBits) - 1);
    const uint64_t lowest = ((uint64_t{1} << kSubRangeBits) | sub) << (octave - kSubRangeBits);
    uint32_t lo = 0, hi = kBuckets - 1;
    while (lo < hi) {
      const uint32_t mid = (lo + hi + 1) / 2;
      if (t.start[mid] <= lowest) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    t.subRange[i] = static_cast<uint16_t>(lo);
  }
  return t;
}

inline constexpr Tables kTables = MakeTables();
static_assert(kTables.start[kBuckets - 1] < 100'000'000'000 && kTables.start[kBuckets] >= 100'000'000'000,
              "kBuckets must be the number of buckets that reach 100 s");
static_assert((uint64_t{1} << kLowestOctave) <= kLowest && kLowest < (uint64_t{1} << (kLowestOctave + 1)),
              "the lowest octave must hold 1 us");
static_assert((uint64_t{1} << kHighestOctave) <= kTables.start[kBuckets] &&
                  kTables.start[kBuckets] < (uint64_t{1} << (kHighestOctave + 1)),
              "the highest octave must hold the end of the range");
// At 1 us a sub-range is 8 ns wide and a bucket 21 ns; both grow in step above.
static_assert((uint64_t{1} << (kLowestOctave - kSubRangeBits)) < kTables.start[1] - kTables.start[0],
              "a sub-range must be narrower than a bucket");

}  // namespace rtt_sketch_internal

class alignas(64) RTTSketch {
 public:
  static constexpr double kRelativeError = 0.01;
  static constexpr uint32_t kInlineCounters = 14;
  static constexpr uint64_t kLowestNanos = rtt_sketch_internal::kLowest;
  static constexpr uint64_t kHighestNanos = 100'000'000'000;

  RTTSketch() = default;
  RTTSketch(const RTTSketch& other);
  RTTSketch& operator=(const RTTSketch& other);
  RTTSketch(RTTSketch&& other) noexcept;
  RTTSketch& operator=(RTTSketch&& other) noexcept;

  // Counts one value. A few nanoseconds; allocates only when the value falls outside the
  // range of buckets stored so far.
  void Add(uint64_t nanos) {
    if (nanos < kLowestNanos) nanos = kLowestNanos;
    ++count_;
    sum_ += nanos;
    if (nanos < min_) min_ = nanos;
    if (nanos > max_) max_ = nanos;
    const uint32_t b = BucketOf(nanos);
    if (b - lo_ < size_) {
      if (++counts()[b - lo_] == 0) [[unlikely]] wrapped(b - lo_);
    } else {
      addOutside(b);
    }
  }
  // Fetches the sketch into the cache ahead of Add.
  void Prefetch() const {
    __builtin_prefetch(this, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(this) + kCacheLineBytes, 1);
  }
  // Once the sketch is in the cache: fetches the counter `nanos` would go to, when it is
  // not in the sketch itself.
  void PrefetchCounter(uint64_t nanos) const {
    if (!heap_) return;
    const uint32_t b = BucketOf(nanos < kLowestNanos ? kLowestNanos : nanos);
    if (b - lo_ < size_) __builtin_prefetch(&heap_[b - lo_], 1);
  }
  // Adds every value counted by `other`.
  void Merge(const RTTSketch& other);
  // Forgets every value, keeping the stored buckets' room.
  void Clear();

  uint64_t Count() const { return count_; }
  bool Empty() const { return count_ == 0; }
  unsigned __int128 Sum() const { return sum_; }
  // The exact smallest and largest value counted (0 when empty).
  uint64_t Min() const { return count_ == 0 ? 0 : min_; }
  uint64_t Max() const { return count_ == 0 ? 0 : max_; }
  // The value of nearest rank ceil(n * numerator / denominator) among the n counted (the
  // smallest for rank 1 and below, the largest for rank n): within kRelativeError of the
  // exact value for values in [kLowestNanos, kHighestNanos]. 0 when empty.
  double Quantile(uint64_t numerator, uint64_t denominator) const;

  // Bytes this sketch holds, itself included.
  std::size_t MemoryBytes() const {
    return sizeof(*this) + (heap_ ? size_ * sizeof(uint32_t) : 0) + (wraps_ ? size_ * sizeof(uint32_t) : 0);
  }

  // The buckets: how many there are, where bucket `b` begins, which one holds `nanos`.
  static constexpr uint32_t Buckets() { return rtt_sketch_internal::kBuckets; }
  static uint64_t BucketStart(uint32_t b) { return rtt_sketch_internal::kTables.start[b]; }
  static uint32_t BucketOf(uint64_t nanos) {
    using namespace rtt_sketch_internal;
    if (nanos < kLowestNanos) return 0;
    if (nanos >= kTables.start[kBuckets]) return kBuckets - 1;
    const uint32_t octave = 63 - static_cast<uint32_t>(__builtin_clzll(nanos));
    const uint32_t sub = static_cast<uint32_t>(nanos >> (octave - kSubRangeBits)) & ((1u << kSubRangeBits) - 1);
    const uint32_t b = kTables.subRange[((octave - kLowestOctave) << kSubRangeBits) | sub];
    return b + (nanos >= kTables.start[b + 1] ? 1 : 0);
  }
  // The most a sketch ever holds: every bucket stored.
  static constexpr std::size_t MaxBytes() { return sizeof(RTTSketch) + Buckets() * 2 * sizeof(uint32_t); }

 private:
  void addOutside(uint32_t b);
  // Makes room for buckets [lo, hi], keeping the counts held.
  void cover(uint32_t lo, uint32_t hi);
  static constexpr std::size_t kCacheLineBytes = 64;
  uint32_t* counts() { return heap_ ? heap_.get() : inline_; }
  const uint32_t* counts() const { return heap_ ? heap_.get() : inline_; }
  // Counter i (bucket lo_ + i), whole.
  uint64_t countAt(uint32_t i) const { return counts()[i] + (wraps_ ? uint64_t{wraps_[i]} << 32 : 0); }
  // Counter i has gone past 2^32 - 1.
  void wrapped(uint32_t i);

  // counts()[i] counts bucket lo_ + i, for i < size_, modulo 2^32: 32 bits halve what a
  // sketch holds and a counter seldom needs more; wraps_[i] counts the times it went
  // past 2^32 - 1, and is only there once one has. The counters are inline_ while
  // size_ <= kInlineCounters, heap_ beyond.
  uint64_t count_ = 0;
  uint64_t min_ = UINT64_MAX;
  uint64_t max_ = 0;
  unsigned __int128 sum_ = 0;
  uint32_t lo_ = 0;
  uint32_t size_ = 0;
  std::unique_ptr<uint32_t[]> heap_;
  std::unique_ptr<uint32_t[]> wraps_;
  uint32_t inline_[kInlineCounters] = {};
};
static_assert(sizeof(RTTSketch) == 128, "a sketch is two cache lines");

}  // namespace fathom
