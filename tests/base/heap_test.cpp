/*
 * Runs HugePageTunables over pairs of a GLIBC_TUNABLES value and a kernel mode and compares the
 * string it returns. In these cases a string comes back only when madvise is the bracketed mode
 * and the current value does not mention glibc.malloc.hugetlb yet.
 */
#include "base/heap.hpp"

#include <gtest/gtest.h>

namespace fathom {
namespace {

TEST(HugePageTunables, AddsTheTunableOnlyWhenHugePagesComeOnRequest) {
  struct Case {
    const char* name;
    const char* current;  // GLIBC_TUNABLES, null when unset
    const char* mode;     // the kernel's transparent_hugepage/enabled
    // No value means the environment is left alone. Otherwise it is the whole new setting, with
    // earlier tunables first and a colon between them.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"unset, on request", nullptr, "always [madvise] never\n", "glibc.malloc.hugetlb=1"},
      {"empty, on request", "", "always [madvise] never\n", "glibc.malloc.hugetlb=1"},
      {"others kept", "glibc.malloc.arena_max=2", "always [madvise] never\n",
       "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
      {"operator turned it off", "glibc.malloc.hugetlb=0", "always [madvise] never\n", std::nullopt},
      {"already on", "glibc.malloc.trim_threshold=1:glibc.malloc.hugetlb=1", "always [madvise] never\n",
       std::nullopt},
      {"kernel gives them anyway", nullptr, "[always] madvise never\n", std::nullopt},
      {"kernel never gives them", nullptr, "always madvise [never]\n", std::nullopt},
      {"no such file", nullptr, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HugePageTunables(c.current, c.mode), c.want);
  }
}

}  // namespace
}  // namespace fathom
