#include "base/rtt_sketch.hpp"

#include <algorithm>
#include <cstring>

namespace fathom {
namespace {

using rtt_sketch_internal::kBuckets;
// Buckets added beyond the one that did not fit when the stored range grows, and on
// either side of the first one: RTTs of a peer wander a little (eight buckets are 17%),
// and each growth allocates and copies the counts.
constexpr uint32_t kGrowthSlack = 16;
constexpr uint32_t kFirstSlack = RTTSketch::kInlineCounters / 2;

}  // namespace

RTTSketch::RTTSketch(const RTTSketch& other)
    : count_(other.count_), min_(other.min_), max_(other.max_), sum_(other.sum_), lo_(other.lo_), size_(other.size_) {
  if (other.heap_) {
    heap_ = std::make_unique<uint32_t[]>(size_);
    std::memcpy(heap_.get(), other.heap_.get(), size_ * sizeof(uint32_t));
  } else {
    std::memcpy(inline_, other.inline_, sizeof(inline_));
  }
  if (other.wraps_) {
    wraps_ = std::make_unique<uint32_t[]>(size_);
    std::memcpy(wraps_.get(), other.wraps_.get(), size_ * sizeof(uint32_t));
  }
}

RTTSketch& RTTSketch::operator=(const RTTSketch& other) {
  if (this != &other) *this = RTTSketch(other);
  return *this;
}

RTTSketch::RTTSketch(RTTSketch&& other) noexcept { *this = std::move(other); }

RTTSketch& RTTSketch::operator=(RTTSketch&& other) noexcept {
  if (this != &other) {
    count_ = other.count_;
    min_ = other.min_;
    max_ = other.max_;
    sum_ = other.sum_;
    lo_ = other.lo_;
    size_ = other.size_;
    heap_ = std::move(other.heap_);
    wraps_ = std::move(other.wraps_);
    std::memcpy(inline_, other.inline_, sizeof(inline_));
    // Left empty, as a fresh sketch: no buckets stored, no counts.
    other.lo_ = other.size_ = 0;
    std::memset(other.inline_, 0, sizeof(other.inline_));
    other.Clear();
  }
  return *this;
}

void RTTSketch::Clear() {
  if (size_ > 0) std::fill_n(counts(), size_, 0);
  wraps_.reset();
  count_ = 0;
  min_ = UINT64_MAX;
  max_ = 0;
  sum_ = 0;
}

void RTTSketch::cover(uint32_t lo, uint32_t hi) {
  if (size_ > 0) {
    lo = std::min(lo, lo_);
    hi = std::max(hi, lo_ + size_ - 1);
  }
  const uint32_t size = hi - lo + 1;
  if (size <= kInlineCounters && !heap_) {
    // Still inline: the counters move up by the buckets added below.
    if (size_ > 0 && lo_ != lo) {
      std::memmove(inline_ + (lo_ - lo), inline_, size_ * sizeof(uint32_t));
      std::fill_n(inline_, lo_ - lo, 0);
    }
  } else {
    auto counts = std::make_unique<uint32_t[]>(size);  // zeroed
    if (size_ > 0) std::memcpy(counts.get() + (lo_ - lo), this->counts(), size_ * sizeof(uint32_t));
    if (!heap_) std::memset(inline_, 0, sizeof(inline_));
    heap_ = std::move(counts);
  }
  if (wraps_) {
    auto wraps = std::make_unique<uint32_t[]>(size);
    std::memcpy(wraps.get() + (lo_ - lo), wraps_.get(), size_ * sizeof(uint32_t));
    wraps_ = std::move(wraps);
  }
  lo_ = lo;
  size_ = size;
}

void RTTSketch::wrapped(uint32_t i) {
  if (!wraps_) wraps_ = std::make_unique<uint32_t[]>(size_);
  ++wraps_[i];
}

void RTTSketch::addOutside(uint32_t b) {
  if (size_ == 0) {
    // The first value in the middle of what the sketch holds inline.
    const uint32_t lo = b > kFirstSlack ? b - kFirstSlack : 0;
    cover(lo, std::min(lo + kInlineCounters - 1, kBuckets - 1));
  } else if (b < lo_) {
    cover(b > kGrowthSlack ? b - kGrowthSlack : 0, b);
  } else {
    cover(b, std::min(b + kGrowthSlack, kBuckets - 1));
  }
  counts()[b - lo_] = 1;
}

void RTTSketch::Merge(const RTTSketch& other) {
  if (other.count_ == 0) return;
  // The stored range of `other` holds every bucket it counted.
  if (size_ == 0 || other.lo_ < lo_ || other.lo_ + other.size_ > lo_ + size_) {
    cover(other.lo_, other.lo_ + other.size_ - 1);
  }
  for (uint32_t i = 0; i < other.size_; ++i) {
    const uint32_t at = other.lo_ - lo_ + i;
    const uint64_t sum = countAt(at) + other.countAt(i);
    counts()[at] = static_cast<uint32_t>(sum);
    if (const auto high = static_cast<uint32_t>(sum >> 32); high != 0 || wraps_) {
      if (!wraps_) wraps_ = std::make_unique<uint32_t[]>(size_);
      wraps_[at] = high;
    }
  }
  count_ += other.count_;
  sum_ += other.sum_;
  min_ = std::min(min_, other.min_);
  max_ = std::max(max_, other.max_);
}

double RTTSketch::Quantile(uint64_t numerator, uint64_t denominator) const {
  if (count_ == 0 || denominator == 0) return 0;
  // ceil(n * numerator / denominator), in integers: no rounding can move a rank.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(count_) * numerator;
  const unsigned __int128 rank128 = (scaled + denominator - 1) / denominator;
  if (rank128 <= 1) return static_cast<double>(min_);
  if (rank128 >= count_) return static_cast<double>(max_);
  const auto rank = static_cast<uint64_t>(rank128);
  uint64_t seen = 0;
  for (uint32_t i = 0; i < size_; ++i) {
    seen += countAt(i);
    if (seen < rank) continue;
    const uint32_t b = lo_ + i;
    // The integers of the bucket are [lo, hi]; the point as far from either end relative
    // to it, (v - lo) / lo = (hi - v) / hi, is off by at most (hi - lo) / (hi + lo) < a.
    const double lo = static_cast<double>(BucketStart(b));
    const double hi = static_cast<double>(BucketStart(b + 1) - 1);
    const double v = 2 * lo * hi / (lo + hi);
    return std::clamp(v, static_cast<double>(min_), static_cast<double>(max_));
  }
  return static_cast<double>(max_);
}

}  // namespace fathom
