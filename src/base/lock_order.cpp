/*
 * Aborts the process when a thread takes ranked locks out of order, judged by its own counts of
 * locks held: Acquiring checks and then counts, Taken only counts, and Released takes one off.
 */
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/rw_lock.hpp"

#ifdef FATHOM_CHECK_LOCK_ORDER
namespace fathom::lockorder {
namespace {

constexpr std::size_t kRanks = 3;
constexpr const char* kRankNames[kRanks] = {"unranked", "flow table", "flow record"};

// How many locks of each rank this thread holds.
thread_local std::array<uint32_t, kRanks> held{};

}  // namespace

void Acquiring(LockRank rank) {
  const auto r = static_cast<std::size_t>(rank);
  if (r == 0 || r >= kRanks) return;
  // Starts at r itself, so a second lock of the same rank also aborts; taking rank 2 while holding
  // only rank 1 passes.
  for (std::size_t h = r; h < kRanks; ++h) {
    if (held[h] != 0) {
      std::fprintf(stderr, "fathom: lock order violated: taking a %s lock while holding a %s lock\n", kRankNames[r],
                   kRankNames[h]);
      std::abort();
    }
  }
  ++held[r];
}

void Taken(LockRank rank) {
  const auto r = static_cast<std::size_t>(rank);
  if (r != 0 && r < kRanks) ++held[r];
}

void Released(LockRank rank) {
  const auto r = static_cast<std::size_t>(rank);
  if (r == 0 || r >= kRanks || held[r] == 0) return;
  --held[r];
}

}  // namespace fathom::lockorder
#endif
