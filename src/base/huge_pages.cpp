#include "base/huge_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define FATHOM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FATHOM_ASAN 1
#endif
#endif

#ifdef FATHOM_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace fathom {
namespace {

// Counted by every mapping and unmapping of any thread; read by the memory guard.
std::atomic<uint64_t> gMappedBytes{0};

std::size_t pageBytes() {
  static const std::size_t bytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return bytes;
}

// Freed blocks are poisoned so that AddressSanitizer catches a use after free; before
// the allocator writes its own book-keeping into a block, or unmaps it, the block is
// unpoisoned (a container may have poisoned parts of it too).
void poison([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t bytes) {
#ifdef FATHOM_ASAN
  ASAN_POISON_MEMORY_REGION(p, bytes);
#endif
}

void unpoison([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t bytes) {
#ifdef FATHOM_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, bytes);
#endif
}

}  // namespace

void* MapHugePages(std::size_t bytes, std::size_t align) {
  const std::size_t page = pageBytes();
  align = std::max(align, page);
  bytes = slab_internal::RoundUp(std::max<std::size_t>(bytes, 1), page);
  // The kernel only aligns to a page: map enough to find an aligned range inside, then
  // give back what lies before and after it.
  const std::size_t span = bytes + align - page;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + align - 1) & ~(uintptr_t{align} - 1);
  if (const std::size_t head = aligned - start; head > 0) ::munmap(raw, head);
  if (const std::size_t tail = span - (aligned - start) - bytes; tail > 0) {
    ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  }
  void* p = reinterpret_cast<void*>(aligned);
  // Refused when the kernel has no transparent huge pages; the memory works anyway.
  if (bytes >= kHugePageBytes) ::madvise(p, bytes, MADV_HUGEPAGE);
  gMappedBytes.fetch_add(bytes, std::memory_order_relaxed);
  return p;
}

void UnmapHugePages(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  bytes = slab_internal::RoundUp(std::max<std::size_t>(bytes, 1), pageBytes());
  // AddressSanitizer's shadow of the range outlives the mapping: a later mapping at the
  // same address must not start out poisoned.
  unpoison(p, bytes);
  ::munmap(p, bytes);
  gMappedBytes.fetch_sub(bytes, std::memory_order_relaxed);
}

uint64_t HugePageBytesMapped() noexcept { return gMappedBytes.load(std::memory_order_relaxed); }

HugePageMapping HugePageMapping::Map(std::size_t bytes, std::size_t align) {
  void* p = MapHugePages(bytes, align);
  return p != nullptr ? HugePageMapping(p, bytes) : HugePageMapping();
}

void HugePageMapping::reset() noexcept {
  UnmapHugePages(data_, bytes_);
  data_ = nullptr;
  bytes_ = 0;
}

namespace slab_internal {

void* ChunkCache::Take() {
  if (spares_ != nullptr) {
    --spareCount_;
    return std::exchange(spares_, spares_->next);
  }
  void* chunk = MapHugePages(chunkBytes_, chunkBytes_);
  if (chunk == nullptr) throw std::bad_alloc();
  mapped_ += chunkBytes_;
  return chunk;
}

void ChunkCache::Give(void* chunk) noexcept {
  if (spareCount_ < maxSpares_) {
    unpoison(chunk, sizeof(Spare));
    spares_ = ::new (chunk) Spare{spares_};
    ++spareCount_;
    return;
  }
  UnmapHugePages(chunk, chunkBytes_);
  mapped_ -= chunkBytes_;
}

void ChunkCache::Trim() noexcept {
  while (spares_ != nullptr) {
    UnmapHugePages(std::exchange(spares_, spares_->next), chunkBytes_);
    mapped_ -= chunkBytes_;
  }
  spareCount_ = 0;
}

SlabHeap::SlabHeap(std::size_t slotBytes, std::size_t slotAlign, bool trackLive, ChunkCache* chunks)
    : slotBytes_(slotBytes),
      trackLive_(trackLive),
      cache_(chunks),
      slotsPerChunk_(slab_internal::SlotsPerChunk(chunks->ChunkBytes(), slotBytes, slotAlign, trackLive)),
      slotOffset_(SlotOffset(slotsPerChunk_, slotAlign, trackLive)) {
  assert(slotBytes % alignof(FreeSlot) == 0 && slotsPerChunk_ > 0);
}

SlabHeap::~SlabHeap() {
  for (ChunkHeader* c : chunks_) cache_->Give(c);
}

void* SlabHeap::Allocate() {
  ChunkHeader* c = nonEmptyBands_ != 0 ? bands_[std::bit_width(nonEmptyBands_) - 1] : addChunk();
  void* slot;
  if (c->free != nullptr) {
    slot = c->free;
    unpoison(slot, slotBytes_);
    c->free = c->free->next;
  } else {
    slot = SlotAt(c, c->used++);
    unpoison(slot, slotBytes_);
  }
  if (trackLive_) {
    const std::size_t i = slotIndex(c, slot);
    c->Bits()[i / kBitsPerWord] |= uint64_t{1} << (i % kBitsPerWord);
  }
  ++live_;
  if (++c->live == slotsPerChunk_) {
    unlink(c);
    c->band = kFullBand;
  } else if (const uint32_t band = bandOf(c->live); band != c->band) {
    unlink(c);
    link(c, band);
  }
  return slot;
}

void SlabHeap::Free(void* p) noexcept {
  ChunkHeader* c = chunkOf(p);
  if (trackLive_) {
    const std::size_t i = slotIndex(c, p);
    uint64_t& word = c->Bits()[i / kBitsPerWord];
    assert((word & (uint64_t{1} << (i % kBitsPerWord))) != 0 && "slot freed twice");
    word &= ~(uint64_t{1} << (i % kBitsPerWord));
  }
  unpoison(p, slotBytes_);
  c->free = ::new (p) FreeSlot{c->free};
  poison(p, slotBytes_);
  --live_;
  if (--c->live == 0) {
    releaseChunk(c);
    return;
  }
  const uint32_t band = bandOf(c->live);
  if (band == c->band) return;
  if (c->band != kFullBand) unlink(c);
  link(c, band);
}

ChunkHeader* SlabHeap::addChunk() {
  void* memory = cache_->Take();
  // The spare may come from a heap with another slot size (the arena's classes share
  // it): its old poisoning says nothing about the new layout.
  const std::size_t chunkBytes = cache_->ChunkBytes();
  unpoison(memory, chunkBytes);
  auto* c = ::new (memory) ChunkHeader{nullptr, nullptr, nullptr, nextId_++, 0, 0, kFullBand};
  if (trackLive_) std::memset(c->Bits(), 0, slotOffset_ - sizeof(ChunkHeader));
  poison(SlotAt(c, 0), chunkBytes - slotOffset_);
  try {
    chunks_.push_back(c);
  } catch (...) {
    cache_->Give(memory);
    throw;
  }
  link(c, 0);
  return c;
}

void SlabHeap::releaseChunk(ChunkHeader* c) noexcept {
  if (c->band != kFullBand) unlink(c);
  auto it = std::lower_bound(chunks_.begin(), chunks_.end(), c->id,
                             [](const ChunkHeader* x, uint64_t id) { return x->id < id; });
  assert(it != chunks_.end() && *it == c);
  chunks_.erase(it);
  cache_->Give(c);
}

void SlabHeap::link(ChunkHeader* c, uint32_t band) noexcept {
  c->band = band;
  c->prev = nullptr;
  c->next = bands_[band];
  if (c->next != nullptr) c->next->prev = c;
  bands_[band] = c;
  nonEmptyBands_ |= uint32_t{1} << band;
}

void SlabHeap::unlink(ChunkHeader* c) noexcept {
  if (c->prev != nullptr) {
    c->prev->next = c->next;
  } else {
    bands_[c->band] = c->next;
    if (c->next == nullptr) nonEmptyBands_ &= ~(uint32_t{1} << c->band);
  }
  if (c->next != nullptr) c->next->prev = c->prev;
}

}  // namespace slab_internal

// Size classes: steps of 16 bytes up to 128, then four classes per doubling (at most a
// quarter wasted) up to kLargeBlockBytes.
namespace {

constexpr std::size_t kClassStep = 16;
constexpr std::size_t kLinearClassLimit = 128;
constexpr std::size_t kLinearClasses = kLinearClassLimit / kClassStep;
constexpr int kClassesPerDoublingLog2 = 2;
constexpr int kClassesPerDoubling = 1 << kClassesPerDoublingLog2;
constexpr int kLinearLimitLog2 = std::bit_width(kLinearClassLimit) - 1;

constexpr std::size_t classIndex(std::size_t bytes) {
  if (bytes <= kLinearClassLimit) return (std::max<std::size_t>(bytes, 1) + kClassStep - 1) / kClassStep - 1;
  // bytes lies in (2^(e-1), 2^e]; that range has classes 2^(e-1) + k * 2^(e-1-log2(per doubling)).
  const int e = std::bit_width(bytes - 1);
  const std::size_t base = std::size_t{1} << (e - 1);
  const std::size_t step = base >> kClassesPerDoublingLog2;
  const std::size_t k = (bytes - base + step - 1) / step;
  return kLinearClasses + static_cast<std::size_t>(e - 1 - kLinearLimitLog2) * kClassesPerDoubling + (k - 1);
}

constexpr std::size_t classBytes(std::size_t index) {
  if (index < kLinearClasses) return (index + 1) * kClassStep;
  const std::size_t above = index - kLinearClasses;
  const int e = static_cast<int>(above / kClassesPerDoubling) + kLinearLimitLog2 + 1;
  const std::size_t base = std::size_t{1} << (e - 1);
  return base + (above % kClassesPerDoubling + 1) * (base >> kClassesPerDoublingLog2);
}

constexpr std::size_t kClassCount = classIndex(HugePageArena::kLargeBlockBytes) + 1;
static_assert(classBytes(kClassCount - 1) == HugePageArena::kLargeBlockBytes);
static_assert(classBytes(kLinearClasses) == 160 && classIndex(160) == kLinearClasses &&
              classIndex(161) == kLinearClasses + 1 && classIndex(256) == kLinearClasses + 3);

}  // namespace

std::size_t HugePageArena::classOf(std::size_t bytes, std::size_t align) {
  if (bytes > kLargeBlockBytes || align > kMaxClassAlign) return kNotAClass;
  // A class serves alignment `align` when its size is a multiple of it: slots start at
  // a 64-byte boundary of the chunk and follow one another.
  std::size_t c = classIndex(slab_internal::RoundUp(std::max<std::size_t>(bytes, 1), align));
  while (c < kClassCount && classBytes(c) % align != 0) ++c;
  return c < kClassCount ? c : kNotAClass;
}

std::size_t HugePageArena::largeBytes(std::size_t bytes) { return slab_internal::RoundUp(bytes, pageBytes()); }

// Blocks of a huge page or more start on a huge-page boundary, so their whole huge
// pages can be backed by huge pages.
std::size_t HugePageArena::largeAlign(std::size_t bytes, std::size_t align) {
  return std::max(align, bytes >= kHugePageBytes ? kHugePageBytes : pageBytes());
}

std::size_t HugePageArena::RoundedSize(std::size_t bytes, std::size_t align) {
  const std::size_t c = classOf(bytes, align);
  return c != kNotAClass ? classBytes(c) : largeBytes(bytes);
}

HugePageArena::HugePageArena() : chunks_(kHugePageBytes, kSpareChunks), classes_(kClassCount) {}

HugePageArena::~HugePageArena() = default;

void* HugePageArena::Allocate(std::size_t bytes, std::size_t align) {
  if (const std::size_t c = classOf(bytes, align); c != kNotAClass) {
    std::optional<slab_internal::SlabHeap>& heap = classes_[c];
    // Slots start at a kMaxClassAlign boundary; a class's size keeps later ones aligned.
    if (!heap) heap.emplace(classBytes(c), kMaxClassAlign, false, &chunks_);
    void* p = heap->Allocate();
    inUse_ += classBytes(c);
    return p;
  }
  const std::size_t rounded = largeBytes(bytes);
  HugePageMapping block = HugePageMapping::Map(rounded, largeAlign(bytes, align));
  if (!block) throw std::bad_alloc();
  void* p = block.Data();
  unfaulted_.push_back({static_cast<char*>(p), static_cast<char*>(p), static_cast<char*>(p) + rounded});
  large_.emplace(p, std::move(block));
  largeMapped_ += rounded;
  inUse_ += rounded;
  return p;
}

bool HugePageArena::PrefaultSome(std::size_t bytes) noexcept {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14
#endif
  while (bytes > 0 && prefaultWorks_ && !unfaulted_.empty()) {
    Unfaulted& u = unfaulted_.back();
    const std::size_t n = std::min<std::size_t>(bytes, static_cast<std::size_t>(u.end - u.next));
    if (n > 0 && ::madvise(u.next, n, MADV_POPULATE_WRITE) != 0) {
      // An older kernel: the pages are faulted in as they are used.
      prefaultWorks_ = false;
      unfaulted_.clear();
      break;
    }
    u.next += n;
    bytes -= n;
    if (u.next == u.end) unfaulted_.pop_back();
  }
  return prefaultWorks_ && !unfaulted_.empty();
}

void HugePageArena::Deallocate(void* p, std::size_t bytes, std::size_t align) noexcept {
  if (p == nullptr) return;
  if (const std::size_t c = classOf(bytes, align); c != kNotAClass) {
    classes_[c]->Free(p);
    inUse_ -= classBytes(c);
    return;
  }
  std::erase_if(unfaulted_, [&](const Unfaulted& u) { return u.start == p; });
  auto it = large_.find(p);
  assert(it != large_.end() && "block not from this arena, or freed twice");
  if (it == large_.end()) return;
  const std::size_t rounded = it->second.Bytes();
  large_.erase(it);
  largeMapped_ -= rounded;
  inUse_ -= rounded;
}

std::size_t HugePageArena::BytesMapped() const { return chunks_.MappedBytes() + largeMapped_; }

}  // namespace fathom
