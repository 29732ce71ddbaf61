#include "statsd/random.hpp"

#include <atomic>

namespace statsd {
namespace {

// splitmix64: a Weyl sequence (the golden-ratio increment) passed through a mixer.
constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
constexpr uint64_t kMix1 = 0xbf58476d1ce4e5b9ULL;
constexpr uint64_t kMix2 = 0x94d049bb133111ebULL;
// 53 random bits make every double in [0, 1) with a step of 2^-53.
constexpr int kFloatBits = 53;
constexpr double kFloatStep = 1.0 / static_cast<double>(uint64_t{1} << kFloatBits);
constexpr uint64_t kInitialSeed = 1;

std::atomic<uint64_t> g_state{kInitialSeed};

}  // namespace

double randomFloat64() noexcept {
  uint64_t z = g_state.fetch_add(kGolden, std::memory_order_relaxed) + kGolden;
  z = (z ^ (z >> 30)) * kMix1;
  z = (z ^ (z >> 27)) * kMix2;
  z ^= z >> 31;
  return static_cast<double>(z >> (64 - kFloatBits)) * kFloatStep;
}

void seedRandom(uint64_t seed) noexcept { g_state.store(seed, std::memory_order_relaxed); }

}  // namespace statsd
