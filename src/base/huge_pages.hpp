// Memory the program maps itself on transparent huge pages, for the big per-flow
// structures: the flow records (SlabPool), the flow table's hash array and each flow's
// small map of segments in flight (HugePageArena through ArenaAllocator).
//
// The packet path touches records spread over hundreds of MiB. On 4 KiB pages every new
// page costs a fault (about 13 µs on a virtual machine with shadow paging) and many
// look-ups miss the TLB; with 2 MiB pages both nearly vanish. The kernel hands out huge
// pages on request (madvise mode) only for ranges that ask with MADV_HUGEPAGE and are
// 2 MiB aligned, which glibc's heap neither does nor is, so these allocators map their
// own aligned chunks and ask.
//
// Everything here is single-threaded: a pool or arena belongs to one thread, which makes
// every call; no allocation path takes a lock or makes an atomic read-modify-write. Only
// the process-wide count of mapped bytes is shared, and it changes only when a chunk is
// mapped or unmapped.
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace fathom {

// The transparent huge page size on x86-64 and the size and alignment of a chunk.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Maps `bytes` (rounded up to the page size) of zeroed anonymous memory at an address
// aligned to `align` (a power of two; less than the page size means the page size), and
// asks for transparent huge pages when the mapping holds at least one. The kernel may
// refuse huge pages (mode "never", no THP support); the memory works all the same.
// Null when the kernel refuses the mapping.
void* MapHugePages(std::size_t bytes, std::size_t align);
// Unmaps what MapHugePages returned; `bytes` is the size that was asked for.
void UnmapHugePages(void* p, std::size_t bytes) noexcept;
// Bytes currently mapped by MapHugePages in the whole process: every pool's and arena's
// chunks, spare chunks and large blocks. The memory guard adds it to malloc's figure.
uint64_t HugePageBytesMapped() noexcept;

// Owns one MapHugePages mapping. Any thread; one owner at a time (move-only).
class HugePageMapping {
 public:
  HugePageMapping() = default;
  // Empty when the kernel refuses the mapping.
  static HugePageMapping Map(std::size_t bytes, std::size_t align);
  ~HugePageMapping() { reset(); }
  HugePageMapping(HugePageMapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  HugePageMapping& operator=(HugePageMapping&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  HugePageMapping(const HugePageMapping&) = delete;
  HugePageMapping& operator=(const HugePageMapping&) = delete;

  void* Data() const { return data_; }
  std::size_t Bytes() const { return bytes_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  HugePageMapping(void* data, std::size_t bytes) : data_(data), bytes_(bytes) {}
  void reset() noexcept;

  void* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// Where a SlabPool walk resumes: a chunk by its number (chunks are numbered in the order
// they are mapped, and a number is never reused) and a slot in it. A default cursor is
// the start of a walk. Plain value; any thread.
class SlabCursor {
 public:
  constexpr SlabCursor() = default;
  static constexpr SlabCursor End() { return SlabCursor(kEndChunk, 0); }
  constexpr bool AtEnd() const { return chunk_ == kEndChunk; }
  friend constexpr bool operator==(const SlabCursor&, const SlabCursor&) = default;

 private:
  template <typename T>
  friend class SlabPool;
  static constexpr uint64_t kEndChunk = std::numeric_limits<uint64_t>::max();
  constexpr SlabCursor(uint64_t chunk, uint32_t slot) : chunk_(chunk), slot_(slot) {}

  uint64_t chunk_ = 0;
  uint32_t slot_ = 0;
};

namespace slab_internal {

// A freed slot holds the link to the next free slot of its chunk.
struct FreeSlot {
  FreeSlot* next;
};

// At the start of every chunk; the chunk's live-slot bitmap (when the heap keeps one)
// follows it, then the slots.
struct ChunkHeader {
  ChunkHeader* prev;  // in the list of chunks of its occupancy band
  ChunkHeader* next;
  FreeSlot* free;     // freed slots, most recently freed first
  uint64_t id;        // walk order: chunks are numbered as they are mapped
  uint32_t live;
  uint32_t used;      // slots handed out at least once; the ones above are untouched
  uint32_t band;      // occupancy band, or kFullBand when no slot is free

  uint64_t* Bits() { return reinterpret_cast<uint64_t*>(this + 1); }
  const uint64_t* Bits() const { return reinterpret_cast<const uint64_t*>(this + 1); }
};

inline constexpr std::size_t kBitsPerWord = 64;

constexpr std::size_t RoundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Where the slots of a chunk start, given how many there are.
constexpr std::size_t SlotOffset(std::size_t slots, std::size_t slotAlign, bool trackLive) {
  const std::size_t words = trackLive ? (slots + kBitsPerWord - 1) / kBitsPerWord : 0;
  return RoundUp(sizeof(ChunkHeader) + words * sizeof(uint64_t), slotAlign);
}

// How many slots of `slotBytes` fit in a chunk after its header (and bitmap).
constexpr std::size_t SlotsPerChunk(std::size_t chunkBytes, std::size_t slotBytes, std::size_t slotAlign,
                                    bool trackLive) {
  if (chunkBytes < sizeof(ChunkHeader) + slotBytes) return 0;
  // A first guess that counts one bitmap bit per slot, then down until it fits.
  std::size_t n = (chunkBytes - sizeof(ChunkHeader)) * CHAR_BIT / (slotBytes * CHAR_BIT + (trackLive ? 1 : 0));
  while (n > 0 && SlotOffset(n, slotAlign, trackLive) + n * slotBytes > chunkBytes) --n;
  return n;
}

// The chunks of one size that a heap (or an arena's heaps, which share one cache) take
// and give back. Keeps up to `maxSpares` wholly free chunks mapped: without them a pool
// whose live count hovers at a chunk boundary, or a map growing through size classes
// (the new table is allocated before the old one is freed), maps, faults in and unmaps
// 2 MiB over and over. Single-threaded: the owner of the pool or arena.
class ChunkCache {
 public:
  ChunkCache(std::size_t chunkBytes, std::size_t maxSpares) : chunkBytes_(chunkBytes), maxSpares_(maxSpares) {}
  ~ChunkCache() { Trim(); }
  ChunkCache(const ChunkCache&) = delete;
  ChunkCache& operator=(const ChunkCache&) = delete;

  // A chunk aligned to its size: the spare given back last, else a new mapping. Throws
  // std::bad_alloc when the kernel refuses.
  void* Take();
  // Keeps the chunk as a spare when there is room, else unmaps it.
  void Give(void* chunk) noexcept;
  // Unmaps the spares.
  void Trim() noexcept;

  std::size_t ChunkBytes() const { return chunkBytes_; }
  std::size_t MappedBytes() const { return mapped_; }

 private:
  // A spare chunk's first bytes link it to the next spare.
  struct Spare {
    Spare* next;
  };

  std::size_t chunkBytes_;
  std::size_t maxSpares_;
  Spare* spares_ = nullptr;
  std::size_t spareCount_ = 0;
  std::size_t mapped_ = 0;
};

// Slots of one size carved from chunks that are aligned to their size, so a slot finds
// its chunk's header by masking its address. New slots come from the fullest chunk that
// has one free, so that after churn the live slots crowd into few chunks and the rest
// drain; a chunk whose last slot is freed goes back to the ChunkCache. Slots are
// poisoned for AddressSanitizer while free. Single-threaded: the owner of the pool or
// arena; the owner destroys what lives in the slots before the heap goes.
class SlabHeap {
 public:
  // `trackLive` keeps a bitmap of live slots per chunk for walks.
  SlabHeap(std::size_t slotBytes, std::size_t slotAlign, bool trackLive, ChunkCache* chunks);
  ~SlabHeap();
  SlabHeap(const SlabHeap&) = delete;
  SlabHeap& operator=(const SlabHeap&) = delete;

  // Throws std::bad_alloc when a chunk is needed and the kernel refuses it.
  void* Allocate();
  void Free(void* p) noexcept;

  std::size_t Live() const { return live_; }
  std::size_t SlotsPerChunk() const { return slotsPerChunk_; }
  // Chunks holding live slots, in walk order (ascending ChunkHeader::id).
  const std::vector<ChunkHeader*>& Chunks() const { return chunks_; }
  char* SlotAt(const ChunkHeader* c, std::size_t i) const {
    return reinterpret_cast<char*>(const_cast<ChunkHeader*>(c)) + slotOffset_ + i * slotBytes_;
  }

 private:
  // Occupancy bands: a chunk with `live` slots of `slotsPerChunk_` in use is in band
  // live * kBands / slotsPerChunk_. New slots come from the highest non-empty band.
  static constexpr uint32_t kBands = 8;
  static constexpr uint32_t kFullBand = kBands;

  ChunkHeader* chunkOf(const void* p) const {
    return reinterpret_cast<ChunkHeader*>(reinterpret_cast<uintptr_t>(p) & ~(cache_->ChunkBytes() - 1));
  }
  std::size_t slotIndex(const ChunkHeader* c, const void* p) const {
    return static_cast<std::size_t>(static_cast<const char*>(p) - SlotAt(c, 0)) / slotBytes_;
  }
  uint32_t bandOf(uint32_t live) const { return static_cast<uint32_t>(uint64_t{live} * kBands / slotsPerChunk_); }
  ChunkHeader* addChunk();
  void releaseChunk(ChunkHeader* c) noexcept;
  void link(ChunkHeader* c, uint32_t band) noexcept;
  void unlink(ChunkHeader* c) noexcept;

  std::size_t slotBytes_;
  bool trackLive_;
  ChunkCache* cache_;
  std::size_t slotsPerChunk_;
  std::size_t slotOffset_;
  std::size_t live_ = 0;
  uint64_t nextId_ = 0;
  ChunkHeader* bands_[kBands] = {};
  uint32_t nonEmptyBands_ = 0;  // bit b set when bands_[b] has a chunk
  std::vector<ChunkHeader*> chunks_;
};

}  // namespace slab_internal

// Objects of one type at stable addresses, carved from huge-page chunks. A freed slot is
// reused; new objects go to the fullest chunk with room; a chunk whose objects are all
// deleted is unmapped (except one spare, see Trim). Owned and used by one thread; it may
// be destroyed on another once that thread is joined.
//
// Visit walks the live objects a slice at a time, and the pool may change between
// slices. A walk started with a default Cursor and continued with each returned cursor
// until AtEnd():
// - visits every object that lives for the whole walk exactly once;
// - does not visit an object deleted before the walk reaches its slot;
// - visits an object created during the walk at most once (whether it does depends on
//   where its slot lies relative to the cursor);
// - goes on correctly when chunks are released or mapped between slices: chunks are
//   walked in the order they were mapped, and a cursor names its chunk by number, not
//   by address.
// The visitor must not create or delete objects of this pool.
template <typename T>
class SlabPool {
 public:
  using Cursor = SlabCursor;

  // Chunks grow past 2 MiB (doubling) only for objects so big that a chunk would hold
  // fewer than this many.
  static constexpr std::size_t kMinSlotsPerChunk = 8;
  static constexpr std::size_t kSlotAlign = std::max(alignof(T), alignof(slab_internal::FreeSlot));
  static constexpr std::size_t kSlotBytes =
      slab_internal::RoundUp(std::max(sizeof(T), sizeof(slab_internal::FreeSlot)), kSlotAlign);
  static constexpr std::size_t kChunkBytes = [] {
    std::size_t bytes = kHugePageBytes;
    while (slab_internal::SlotsPerChunk(bytes, kSlotBytes, kSlotAlign, true) < kMinSlotsPerChunk) bytes *= 2;
    return bytes;
  }();
  static constexpr std::size_t kSlotsPerChunk = slab_internal::SlotsPerChunk(kChunkBytes, kSlotBytes, kSlotAlign, true);

  // One type has one slot size, and one spare is enough to stop a pool that hovers at a
  // chunk boundary from mapping and unmapping.
  static constexpr std::size_t kSpareChunks = 1;

  SlabPool() : chunks_(kChunkBytes, kSpareChunks), heap_(kSlotBytes, kSlotAlign, true, &chunks_) {}
  ~SlabPool() {
    auto destroy = [](T& object) { object.~T(); };
    for (slab_internal::ChunkHeader* c : heap_.Chunks()) visitLive(c, 0, c->used, destroy);
  }
  SlabPool(const SlabPool&) = delete;
  SlabPool& operator=(const SlabPool&) = delete;

  // Throws what T's constructor throws, or std::bad_alloc when the kernel refuses a chunk.
  template <typename... A>
  T* New(A&&... args) {
    void* slot = heap_.Allocate();
    try {
      return ::new (slot) T(std::forward<A>(args)...);
    } catch (...) {
      heap_.Free(slot);
      throw;
    }
  }

  // p must come from New of this pool and not be deleted yet; null is ignored.
  void Delete(T* p) noexcept {
    if (p == nullptr) return;
    p->~T();
    heap_.Free(p);
  }

  // Live objects.
  std::size_t Size() const { return heap_.Live(); }
  // This pool's share of HugePageBytesMapped: chunks in use and the spare.
  std::size_t BytesMapped() const { return chunks_.MappedBytes(); }
  // Unmaps the spare chunk, kept so that a pool hovering at a chunk boundary does not
  // map and unmap one over and over.
  void Trim() { chunks_.Trim(); }

  // Calls f(T&) for the live objects in up to `maxSlots` slots (at least one) from
  // `from`, and returns where the next slice starts: AtEnd() once the walk is over. A
  // slice's work is bounded by maxSlots, free slots included.
  template <typename F>
  Cursor Visit(Cursor from, std::size_t maxSlots, F&& f) {
    using slab_internal::ChunkHeader;
    if (from.AtEnd()) return from;
    const std::vector<ChunkHeader*>& chunks = heap_.Chunks();
    auto it = std::lower_bound(chunks.begin(), chunks.end(), from.chunk_,
                               [](const ChunkHeader* c, uint64_t id) { return c->id < id; });
    // The cursor's chunk may have been released since: then the walk goes on with the
    // next chunk mapped after it, from its start.
    std::size_t slot = (it != chunks.end() && (*it)->id == from.chunk_) ? from.slot_ : 0;
    std::size_t budget = std::max<std::size_t>(maxSlots, 1);
    for (; it != chunks.end(); ++it, slot = 0) {
      ChunkHeader* c = *it;
      const std::size_t used = c->used;
      if (slot >= used) continue;
      const std::size_t stop = used - slot > budget ? slot + budget : used;
      visitLive(c, slot, stop, f);
      budget -= stop - slot;
      if (stop < used) return Cursor(c->id, static_cast<uint32_t>(stop));
      if (budget == 0) {
        auto next = it + 1;
        return next == chunks.end() ? Cursor::End() : Cursor((*next)->id, 0);
      }
    }
    return Cursor::End();
  }

 private:
  template <typename F>
  void visitLive(slab_internal::ChunkHeader* c, std::size_t from, std::size_t to, F& f) {
    using slab_internal::kBitsPerWord;
    const uint64_t* bits = c->Bits();
    for (std::size_t w = from / kBitsPerWord; w * kBitsPerWord < to; ++w) {
      uint64_t word = bits[w];
      if (w == from / kBitsPerWord) word &= ~uint64_t{0} << (from % kBitsPerWord);
      if ((w + 1) * kBitsPerWord > to) word &= (uint64_t{1} << (to % kBitsPerWord)) - 1;
      while (word != 0) {
        const std::size_t i = w * kBitsPerWord + static_cast<std::size_t>(std::countr_zero(word));
        word &= word - 1;
        f(*std::launder(reinterpret_cast<T*>(heap_.SlotAt(c, i))));
      }
    }
  }

  slab_internal::ChunkCache chunks_;
  slab_internal::SlabHeap heap_;
};

// A general allocator for many small blocks and some large ones, for containers such as
// the flow table's hash array and each flow's map of segments in flight. A small block
// is rounded up to a size class and comes from huge-page chunks of that class (a free
// list per class, fullest chunk first); a chunk whose blocks are all freed goes back to
// the kernel (the arena keeps a few spare chunks for all classes, see Trim). A large block
// is a mapping of its own, unmapped when freed, on huge pages from 2 MiB up. Owned and
// used by one thread; it may be destroyed on another once that thread is joined.
// Destroying the arena unmaps everything, including blocks still allocated.
class HugePageArena {
 public:
  // Blocks above this, or aligned to more than kMaxClassAlign, are mapped on their own.
  static constexpr std::size_t kLargeBlockBytes = std::size_t{64} << 10;
  static constexpr std::size_t kMaxClassAlign = 64;
  // Spare chunks shared by all classes: a growing hash map has its old and new tables in
  // two classes at once, and a flow's small map passes through three or four classes.
  static constexpr std::size_t kSpareChunks = 4;

  HugePageArena();
  ~HugePageArena();
  HugePageArena(const HugePageArena&) = delete;
  HugePageArena& operator=(const HugePageArena&) = delete;

  // `align` is a power of two. Throws std::bad_alloc when the kernel refuses memory.
  void* Allocate(std::size_t bytes, std::size_t align = alignof(std::max_align_t));
  // Takes the size and alignment that were passed to Allocate, as std allocators do.
  void Deallocate(void* p, std::size_t bytes, std::size_t align = alignof(std::max_align_t)) noexcept;

  // Blocks handed out, each counted at its rounded size (its class, or its mapping).
  std::size_t BytesInUse() const { return inUse_; }
  // This arena's share of HugePageBytesMapped.
  std::size_t BytesMapped() const;
  // Unmaps the spare chunks.
  void Trim() { chunks_.Trim(); }
  // Faults in up to `bytes` more of the large blocks handed out and not yet faulted in
  // (without changing what they hold), so that their first use costs no page faults;
  // false once none is left, or when the kernel cannot do it. For a block that will be
  // needed soon: a piece at a time, between other work.
  bool PrefaultSome(std::size_t bytes) noexcept;

  // The size a request is rounded up to; for tests and capacity planning.
  static std::size_t RoundedSize(std::size_t bytes, std::size_t align);

 private:
  static constexpr std::size_t kNotAClass = std::numeric_limits<std::size_t>::max();
  static std::size_t classOf(std::size_t bytes, std::size_t align);
  static std::size_t largeBytes(std::size_t bytes);
  static std::size_t largeAlign(std::size_t bytes, std::size_t align);

  slab_internal::ChunkCache chunks_;
  std::vector<std::optional<slab_internal::SlabHeap>> classes_;
  absl::flat_hash_map<void*, HugePageMapping> large_;
  // Large blocks not yet faulted in whole: start, how far the faulting got, end.
  struct Unfaulted {
    char* start;
    char* next;
    char* end;
  };
  std::vector<Unfaulted> unfaulted_;
  bool prefaultWorks_ = true;
  std::size_t largeMapped_ = 0;
  std::size_t inUse_ = 0;
};

// A C++ allocator over a HugePageArena, for std and Abseil containers. Containers that
// move or swap take the other's arena with its memory; a copy-assigned container keeps
// its own arena. Same threading as the arena: the arena's owner thread.
template <typename T>
class ArenaAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  explicit ArenaAllocator(HugePageArena* arena) noexcept : arena_(arena) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(arena_->Allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { arena_->Deallocate(p, n * sizeof(T), alignof(T)); }

  HugePageArena* arena() const noexcept { return arena_; }

  template <typename U>
  friend bool operator==(const ArenaAllocator& a, const ArenaAllocator<U>& b) noexcept {
    return a.arena() == b.arena();
  }

 private:
  HugePageArena* arena_;
};

}  // namespace fathom
