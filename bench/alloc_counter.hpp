// Counts heap allocations made by the process, so benchmarks can report how many
// allocations an operation makes; and reads the process's resident memory. The global operator new is replaced in
// alloc_counter.cpp, which every benchmark program links.
#pragma once

#include <cstdint>

namespace fathom::bench {

// Number of calls to operator new since the program started.
uint64_t AllocationCount() noexcept;

// Resident memory of the process in bytes, as the kernel counts it (/proc/self/statm).
int64_t ResidentBytes();

}  // namespace fathom::bench
