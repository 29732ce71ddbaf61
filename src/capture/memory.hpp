// The memory probe of the sniffer's memory guard: the machine's total memory and the
// bytes the process holds in live heap allocations. Both are plain functions, safe to
// call from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace fathom::capture {

inline constexpr const char* kMeminfoPath = "/proc/meminfo";

// The machine's total memory in bytes, from the first line of a meminfo file
// ("MemTotal:  16318540 kB"), or why it cannot be read.
Result<uint64_t> memorySize(const std::string& meminfoPath);

// Bytes held in live heap allocations of the process (glibc's mallinfo2: in-use arena
// bytes plus mmapped chunks), and the flow tables' huge-page memory.
uint64_t HeapInUse();

}  // namespace fathom::capture
