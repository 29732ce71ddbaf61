/*
 * Tunes glibc's malloc for the whole process through mallopt.
 */
#include "base/heap.hpp"

#include <malloc.h>

namespace fathom {
namespace {

constexpr int kHeapGrowthStep = 4 << 20;
constexpr int kMmapThreshold = 8 << 20;

}  // namespace

void SetUpHeap() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TOP_PAD, kHeapGrowthStep);
  // Setting this also stops glibc from raising the threshold when mapped blocks are freed.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

}  // namespace fathom
