// The process-wide uniform pseudo-random source used for sampling. Lock-free: one
// atomic add per draw (a splitmix64 sequence), so threads that sample at once never
// wait on each other. The client never seeds it; tests may, for a fixed sequence.
// Thread-safety: both functions may be called from any thread.
#pragma once

#include <cstdint>

namespace statsd {

// Uniform in [0, 1).
double randomFloat64() noexcept;
void seedRandom(uint64_t seed) noexcept;

}  // namespace statsd
