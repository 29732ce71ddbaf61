/*
 * Checks how a total memory size is parsed from a meminfo-style file, and that the heap figure
 * follows memory while it is held. The parsing tests hand memorySize a path and compare the byte
 * count or the error text; one reads the machine's real file. The heap tests sample HeapInUse
 * around an allocation and compare against bounds, not exact figures, since other allocations may
 * move it.
 */
#include "capture/memory.hpp"

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "flows/flow_table.hpp"
#include "support/temp_dir.hpp"

namespace fathom::capture {

using namespace flows;
using namespace handover;
namespace {

struct MeminfoCase {
  const char* name;
  std::string contents;
  uint64_t bytes;       // expected on success
  const char* error;    // expected message, or null for success
};

TEST(MemorySizeTest, ReadsTheFirstLineOnly) {
  // Must outlive the table, whose rows keep its c_str() pointer.
  const std::string kParseError = "/proc/meminfo parse error";
  // Sizes are kB times 1024, so 7 kB gives 7168. The last row's 18014398509481984 is 2^54: it fits
  // in 64 bits, but times 1024 it is 2^64, one past the largest value.
  const MeminfoCase cases[] = {
      {"usual", "MemTotal:       16318540 kB\nMemFree:  1 kB\n", 16318540ull * 1024, nullptr},
      {"name not looked at, blanks around", "  Whatever:\t7 kB  \n", 7 * 1024, nullptr},
      {"no line feed", "MemTotal: 3 kB", 3 * 1024, nullptr},
      {"two fields", "MemTotal: 16318540\n", 0, kParseError.c_str()},
      {"four fields", "MemTotal: 16318540 kB extra\n", 0, kParseError.c_str()},
      {"other unit", "MemTotal: 16318540 MB\n", 0, kParseError.c_str()},
      {"unit in other case", "MemTotal: 16318540 KB\n", 0, kParseError.c_str()},
      {"empty file", "", 0, kParseError.c_str()},
      {"empty first line, good second", "\nMemTotal: 5 kB\n", 0, kParseError.c_str()},
      {"first line too long", "MemTotal: 5 kB" + std::string(70000, ' ') + "\n", 0, kParseError.c_str()},
      {"not a number", "MemTotal: 12x kB\n", 0, "parsing \"12x\": invalid syntax"},
      {"signed", "MemTotal: -12 kB\n", 0, "parsing \"-12\": invalid syntax"},
      {"past 64 bits", "MemTotal: 18446744073709551616 kB\n", 0,
       "parsing \"18446744073709551616\": value out of range"},
      {"bytes past 64 bits", "MemTotal: 18014398509481984 kB\n", 0,
       "parsing \"18014398509481984\": value out of range"},
  };
  testing::TempDir dir;
  for (const MeminfoCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("meminfo");
    // The temporary stream closes at the end of this statement, so the contents are on file before
    // memorySize opens it; trunc drops the previous case's text.
    std::ofstream(path, std::ios::trunc) << c.contents;
    Result<uint64_t> got = memorySize(path);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.Err().Message();
      EXPECT_EQ(got.Value(), c.bytes);
    } else {
      EXPECT_FALSE(got);
      EXPECT_EQ(got.Err().Message(), c.error);
    }
  }
}

TEST(MemorySizeTest, MissingFileIsAnError) {
  testing::TempDir dir;
  Result<uint64_t> got = memorySize(dir.File("absent"));
  EXPECT_FALSE(got);
  EXPECT_NE(got.Err().Message().find("No such file or directory"), std::string_view::npos) << got.Err().Message();
}

TEST(MemorySizeTest, TheMachinesOwnFileParses) {
  Result<uint64_t> got = memorySize(kMeminfoPath);
  ASSERT_TRUE(got) << got.Err().Message();
  EXPECT_GT(got.Value(), 0u);
  EXPECT_EQ(got.Value() % 1024, 0u);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FATHOM_SANITIZED_HEAP 1
#endif
#endif

// Large blocks are mmapped by glibc and only show in hblkhd, so this fails if the
// figure were the arenas' in-use bytes alone.
TEST(HeapInUseTest, CountsALargeLiveBlock) {
#ifdef FATHOM_SANITIZED_HEAP
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's, whose figures this reads";
#else
  // 64 MiB is above the 32 MiB that glibc's adaptive mmap threshold can reach on 64-bit systems,
  // so the block gets a mapping of its own.
  constexpr std::size_t kBlock = 64 << 20;
  const uint64_t before = HeapInUse();
  auto block = std::make_unique<char[]>(kBlock);
  // The block escapes, so the allocation cannot be optimised away.
  asm volatile("" : : "g"(block.get()) : "memory");
  const uint64_t during = HeapInUse();
  block.reset();
  const uint64_t after = HeapInUse();
  EXPECT_GE(during, before + kBlock);
  // Half a block of slack: the figure must fall by more than 32 MiB, which leaves room for
  // unrelated allocations.
  EXPECT_LT(after, during - kBlock / 2);
#endif
}

// The flow table's records live in memory it maps itself, beside the heap: the memory
// guard must see it.
TEST(HeapInUseTest, CountsTheFlowTablesOwnMemory) {
  const uint64_t before = HeapInUse();
  FlowMap flows;
  for (uint32_t i = 0; i < 20000; ++i) {
    // The two low address bytes carry i, so all 20000 keys differ: the last, 19999, is 10.0.78.31.
    flows.Add(FlowKey{{10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, 1, {192, 0, 2, 1}, 443}, 0);
  }
  // Sampled while flows is still alive.
  EXPECT_GE(HeapInUse(), before + kHugePageBytes);
}

}  // namespace
}  // namespace fathom::capture
