/*
 * Exercises huge-page memory from the bottom up: raw mappings, a pool of equal-sized objects in
 * aligned chunks, an arena of blocks in size classes, and a standard allocator on top of that
 * arena. Besides contents and addresses, the tests pin down how many bytes stay mapped, from the
 * pool's or arena's own count and from the process-wide HugePageBytesMapped, which is read as a
 * difference from a starting value. Objects are matched to chunks by masking their addresses. Some
 * tests ask the kernel what is really resident, and two of them skip when it cannot provide what
 * they need.
 */
#include "base/huge_pages.hpp"

#include <gtest/gtest.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define FATHOM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// This test has its own #if because a preprocessor without __has_feature could not parse the call
// inside the outer condition.
#define FATHOM_TEST_ASAN 1
#endif
#endif

namespace fathom {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Resident memory of the process: the second number in /proc/self/statm, which counts pages, times
// the page size. An unreadable file gives 0.
int64_t residentBytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return int64_t{resident} * ::sysconf(_SC_PAGESIZE);
}

// AnonHugePages of the whole process, in bytes; -1 when the kernel does not say.
int64_t anonHugePageBytes() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    // Lines with another name convert nothing, so a result of 1 picks out the right line. The
    // kernel reports kibibytes: 2048 kB is returned as 2097152.
    long kib = 0;
    if (std::sscanf(line.c_str(), "AnonHugePages: %ld kB", &kib) == 1) return int64_t{kib} * 1024;
  }
  return -1;
}

// The kernel puts the active mode in brackets, so the search includes them; the bare words are
// listed in every mode. A file that cannot be opened leaves an empty string and gives false.
bool hugePagesOnRequest() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  const std::string mode((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return mode.find("[madvise]") != std::string::npos || mode.find("[always]") != std::string::npos;
}

bool alignedTo(const void* p, std::size_t align) { return reinterpret_cast<uintptr_t>(p) % align == 0; }

// A flow-record-sized object that counts its instances.
struct Record {
  // The counter belongs to the test and is written again by the destructor, so it must outlive the
  // pool; the tests declare it first for that reason. The payload is filled with the low byte of
  // id, for example 44 for id 300.
  Record(uint64_t id, int* alive) : id(id), alive(alive) {
    ++*alive;
    std::memset(payload, static_cast<int>(id), sizeof(payload));
  }
  ~Record() { --*alive; }
  uint64_t id;
  int* alive;
  unsigned char payload[112];
};

using RecordPool = SlabPool<Record>;

// Start of the chunk that holds p. The mask works only while kChunkBytes is a power of two and
// chunks are aligned to their own size. With 2 MiB chunks, 0x7f0000312340 gives 0x7f0000200000.
uintptr_t chunkOf(const void* p) { return reinterpret_cast<uintptr_t>(p) & ~(RecordPool::kChunkBytes - 1); }

TEST(MapHugePages, AlignedWritableAndCounted) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    std::size_t bytes;
    std::size_t align;
    std::size_t wantAlign;
    std::size_t wantMapped;
  };
  // Sizes round up to whole pages, not to huge pages or to the alignment. With 4096-byte pages, 3
  // MiB + 1 byte counts as 3149824 bytes, and 64 KiB aligned to 8 MiB still counts as 64 KiB.
  const Case cases[] = {
      {"one byte, no alignment asked", 1, 0, page, page},
      {"a page and a bit", page + 1, page, page, 2 * page},
      {"one huge page", kHugePageBytes, kHugePageBytes, kHugePageBytes, kHugePageBytes},
      {"huge pages and a bit", 3 * kMiB + 1, kHugePageBytes, kHugePageBytes, 3 * kMiB + page},
      {"aligned past its size", 64 << 10, 8 * kMiB, 8 * kMiB, 64 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = HugePageBytesMapped();
    {
      HugePageMapping m = HugePageMapping::Map(c.bytes, c.align);
      ASSERT_TRUE(m);
      EXPECT_TRUE(alignedTo(m.Data(), c.wantAlign));
      // Writes the full rounded size rather than c.bytes, so that a mapping shorter than its count
      // would fault here.
      std::memset(m.Data(), 0xab, c.wantMapped);
      EXPECT_EQ(HugePageBytesMapped() - before, c.wantMapped);
      // A move hands the mapping over and leaves the source false. The count must stay the same
      // both ways, and the byte checked at the end shows that the memory itself was carried along.
      HugePageMapping moved = std::move(m);
      EXPECT_FALSE(m);
      EXPECT_EQ(HugePageBytesMapped() - before, c.wantMapped);
      m = std::move(moved);
      EXPECT_TRUE(m);
      EXPECT_EQ(static_cast<unsigned char*>(m.Data())[c.bytes - 1], 0xab);
    }
    EXPECT_EQ(HugePageBytesMapped(), before);
  }
}

TEST(MapHugePages, TheKernelBacksChunksWithHugePages) {
  if (!hugePagesOnRequest()) GTEST_SKIP() << "the kernel gives no transparent huge pages on request";
  const int64_t before = anonHugePageBytes();
  if (before < 0) GTEST_SKIP() << "no AnonHugePages in /proc/self/smaps_rollup";
  int alive = 0;
  RecordPool pool;
  const std::size_t n = 4 * RecordPool::kSlotsPerChunk;
  // Constructing a record writes to its slot, and that first touch makes the kernel supply the
  // memory. Mapping alone would not raise AnonHugePages.
  for (std::size_t i = 0; i < n; ++i) pool.New(i, &alive);
  // Compaction may fail to find a free huge page now and then; one is enough to show
  // that the chunks ask for them, since in madvise mode nothing else here gets any.
  EXPECT_GE(anonHugePageBytes() - before, static_cast<int64_t>(kHugePageBytes))
      << "bytes mapped: " << pool.BytesMapped();
}

TEST(SlabPool, NewDeleteReuseAndDestroy) {
  int alive = 0;
  {
    RecordPool pool;
    Record* a = pool.New(1, &alive);
    Record* b = pool.New(2, &alive);
    EXPECT_EQ(a->id, 1u);
    EXPECT_EQ(b->payload[0], 2);
    EXPECT_TRUE(alignedTo(a, alignof(Record)));
    EXPECT_EQ(pool.Size(), 2u);
    EXPECT_EQ(alive, 2);

    pool.Delete(a);
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(pool.Size(), 1u);
    EXPECT_EQ(pool.New(3, &alive), a) << "a freed slot is reused first";
    pool.Delete(nullptr);
    EXPECT_EQ(pool.Size(), 2u);

    for (uint64_t i = 0; i < 3 * RecordPool::kSlotsPerChunk; ++i) pool.New(i, &alive);
    EXPECT_EQ(b->id, 2u) << "addresses stay put while the pool grows";
    // Two records were live before the loop, so three chunks' worth more fills three chunks and
    // puts two records in a fourth.
    EXPECT_EQ(pool.BytesMapped(), 4 * RecordPool::kChunkBytes);
  }
  EXPECT_EQ(alive, 0) << "the pool destroys what is left";
}

TEST(SlabPool, ThrowingConstructorGivesTheSlotBack) {
  struct Fussy {
    explicit Fussy(bool fail) {
      if (fail) throw std::runtime_error("refused");
    }
    uint64_t word = 0;
  };
  SlabPool<Fussy> pool;
  Fussy* kept = pool.New(false);
  EXPECT_THROW(pool.New(true), std::runtime_error);
  EXPECT_EQ(pool.Size(), 1u);
  Fussy* next = pool.New(false);
  // The failed object had the second slot, right behind kept, so the address is kept + 1 only if
  // that slot came back.
  EXPECT_EQ(next, kept + 1) << "the slot the failed object had is handed out again";
  pool.Delete(kept);
  pool.Delete(next);
  // The same failure once more, now with no live object in the pool: the slot has to return to a
  // chunk that is otherwise empty, and no second chunk may stay mapped.
  EXPECT_THROW(pool.New(true), std::runtime_error);
  EXPECT_EQ(pool.Size(), 0u);
  EXPECT_LE(pool.BytesMapped(), SlabPool<Fussy>::kChunkBytes);
}

TEST(SlabPool, NewObjectsFillTheFullestChunkFirst) {
  int alive = 0;
  RecordPool pool;
  constexpr std::size_t kCap = RecordPool::kSlotsPerChunk;
  // The map sorts by chunk address, which ties freeTenths[i] to chunks[i] below.
  std::map<uintptr_t, std::vector<Record*>> byChunk;
  for (std::size_t i = 0; i < 4 * kCap; ++i) {
    Record* r = pool.New(i, &alive);
    byChunk[chunkOf(r)].push_back(r);
  }
  ASSERT_EQ(byChunk.size(), 4u);
  // Leave the chunks 100%, 10%, 90% and 50% full, in address order.
  const std::size_t freeTenths[] = {0, 9, 1, 5};
  std::vector<uintptr_t> chunks;
  std::size_t slot = 0;
  for (auto& [chunk, records] : byChunk) {
    chunks.push_back(chunk);
    // Integer division rounds down, and the refill below uses the same expression, so it makes
    // exactly as many objects as were freed here. With 1000 slots and 9 tenths that is 900.
    const std::size_t n = kCap * freeTenths[slot++] / 10;
    for (std::size_t i = 0; i < n; ++i) pool.Delete(records[i]);
  }
  const std::size_t mapped = pool.BytesMapped();
  // The holes fill fullest first: the 90% chunk, then the 50%, then the 10% one.
  for (std::size_t which : {2, 3, 1}) {
    SCOPED_TRACE(which);
    const std::size_t holes = kCap * freeTenths[which] / 10;
    // The chunk being filled stays the fullest one with room until its last hole is gone, so each
    // of these objects must land in it. One object too many would already go to the next chunk.
    for (std::size_t i = 0; i < holes; ++i) ASSERT_EQ(chunkOf(pool.New(i, &alive)), chunks[which]);
  }
  EXPECT_EQ(pool.BytesMapped(), mapped);
  EXPECT_EQ(pool.Size(), 4 * kCap);
  EXPECT_EQ(byChunk.count(chunkOf(pool.New(0, &alive))), 0u) << "a full pool maps a new chunk";
}

TEST(SlabPool, EmptiedChunksGoBackToTheKernel) {
  int alive = 0;
  RecordPool pool;
  constexpr std::size_t kChunk = RecordPool::kChunkBytes;
  std::map<uintptr_t, std::vector<Record*>> byChunk;
  for (std::size_t i = 0; i < 3 * RecordPool::kSlotsPerChunk; ++i) {
    Record* r = pool.New(i, &alive);
    byChunk[chunkOf(r)].push_back(r);
  }
  // Taken while all three chunks are mapped, so the later differences count bytes given back and
  // the starting value comes first in the subtraction.
  const uint64_t processBefore = HugePageBytesMapped();
  ASSERT_EQ(pool.BytesMapped(), 3 * kChunk);
  // Deletes the records of one chunk and drops its entry, so byChunk.begin() is then the next
  // chunk that is still full.
  auto emptyChunk = [&](uintptr_t chunk) {
    for (Record* r : byChunk[chunk]) pool.Delete(r);
    byChunk.erase(chunk);
  };

  emptyChunk(byChunk.begin()->first);
  EXPECT_EQ(pool.BytesMapped(), 3 * kChunk) << "the first empty chunk is kept as the spare";
  emptyChunk(byChunk.begin()->first);
  EXPECT_EQ(pool.BytesMapped(), 2 * kChunk);
  EXPECT_EQ(processBefore - HugePageBytesMapped(), kChunk);

  // Hovering at a chunk boundary takes the spare and gives it back; nothing is mapped.
  for (int i = 0; i < 100; ++i) {
    // The one chunk with records is full, so New has to open the spare and Delete empties it
    // again. Without a spare, each round would map and unmap a chunk.
    pool.Delete(pool.New(i, &alive));
    EXPECT_EQ(pool.BytesMapped(), 2 * kChunk);
  }
  // Trim releases the spare, leaving the chunk with live records. Once that one is emptied it
  // becomes the spare itself, which is why a second Trim is needed to reach zero.
  pool.Trim();
  EXPECT_EQ(pool.BytesMapped(), kChunk);
  emptyChunk(byChunk.begin()->first);
  EXPECT_EQ(pool.Size(), 0u);
  pool.Trim();
  EXPECT_EQ(pool.BytesMapped(), 0u);
  EXPECT_EQ(processBefore - HugePageBytesMapped(), 3 * kChunk);
}

TEST(SlabPool, ResidentMemoryDropsWhenAMillionObjectsAreFreed) {
  constexpr std::size_t kObjects = 1'000'000;
  int alive = 0;
  RecordPool pool;
  // Filled with null pointers before the first reading, so the vector's own pages are already
  // resident and do not count as growth of the pool.
  std::vector<Record*> records(kObjects);
  const int64_t before = residentBytes();
  for (std::size_t i = 0; i < kObjects; ++i) records[i] = pool.New(i, &alive);
  const int64_t peak = residentBytes();
  const int64_t grown = peak - before;
  ASSERT_GE(grown, static_cast<int64_t>(kObjects * sizeof(Record)));
  // Freed in a shuffled order, as flows end.
  std::shuffle(records.begin(), records.end(), std::mt19937_64(7));
  for (Record* r : records) pool.Delete(r);
  const int64_t after = residentBytes();
  // The spare chunk stays, and sanitizers keep some shadow memory of their own.
  EXPECT_LT(after - before, grown / 4) << "before " << before << " peak " << peak << " after " << after;
  EXPECT_EQ(pool.BytesMapped(), RecordPool::kChunkBytes);
}

// Objects for walks: each knows its number, the walk checks it against a model.
struct Flow {
  uint64_t id;
  // A kilobyte keeps chunks to a couple of thousand slots, so walks stay quick to model.
  unsigned char state[1016];
};

// Drives a cursor walk over a pool next to a model of it. live_ mirrors the pool's contents,
// stable_ holds the ids that were live at Start and have not been deleted since, and seen_ counts
// visits. Stable objects must be seen exactly once; one created during the walk may be seen or
// missed, but not seen twice. Objects have to be made and deleted through this class, or model and
// pool drift apart.
class Walk {
 public:
  explicit Walk(SlabPool<Flow>* pool) : pool_(pool) {}

  Flow* Create() {
    // Ids rise and are not reused, so an object in a recycled slot counts as a new one and is not
    // taken for a second visit to the old one.
    Flow* f = pool_->New(Flow{nextId_, {}});
    live_.emplace(nextId_++, f);
    return f;
  }
  // During a walk use DestroyStable instead: this leaves the id in stable_, and Finish would then
  // demand a visit to an object that is gone.
  void Destroy(uint64_t id) {
    pool_->Delete(live_.at(id));
    live_.erase(id);
  }
  // Everything that is live now must be seen exactly once by the walk.
  void Start() {
    stable_.clear();
    for (const auto& [id, f] : live_) stable_.insert(id);
    seen_.clear();
    cursor_ = {};
  }
  // One slice; false once the walk is over.
  bool Step(std::size_t maxSlots) {
    // maxSlots limits the slots passed over, free ones included, not the objects visited. The
    // returned cursor is where the next slice resumes, so it has to replace the old one.
    cursor_ = pool_->Visit(cursor_, maxSlots, [&](Flow& f) {
      ASSERT_EQ(live_.count(f.id), 1u) << "visited an object that is not live: " << f.id;
      ASSERT_EQ(live_.at(f.id), &f);
      ASSERT_EQ(++seen_[f.id], 1) << "visited twice: " << f.id;
      lastSeen_ = &f;
    });
    return !cursor_.AtEnd();
  }
  void Finish() {
    for (uint64_t id : stable_) EXPECT_EQ(seen_.count(id), 1u) << "never visited: " << id;
  }
  // Stable objects that are deleted leave the set that must be seen.
  void DestroyStable(uint64_t id) {
    stable_.erase(id);
    Destroy(id);
  }
  // Deletes what shares a chunk with f. Only the address of f is used, so f itself may already be
  // deleted. The ids are collected first because erasing from live_ would invalidate the iterator
  // of the loop over it.
  void DestroyChunkOf(const Flow* f) {
    const uintptr_t chunk = reinterpret_cast<uintptr_t>(f) & ~(SlabPool<Flow>::kChunkBytes - 1);
    std::vector<uint64_t> ids;
    for (const auto& [id, g] : live_) {
      if ((reinterpret_cast<uintptr_t>(g) & ~(SlabPool<Flow>::kChunkBytes - 1)) == chunk) ids.push_back(id);
    }
    for (uint64_t id : ids) DestroyStable(id);
  }
  std::size_t SeenCount() const { return seen_.size(); }
  const Flow* LastSeen() const { return lastSeen_; }
  std::map<uint64_t, Flow*>& Live() { return live_; }

 private:
  SlabPool<Flow>* pool_;
  uint64_t nextId_ = 0;
  std::map<uint64_t, Flow*> live_;
  std::set<uint64_t> stable_;
  std::map<uint64_t, int> seen_;
  SlabPool<Flow>::Cursor cursor_;
  // Can point to an object deleted since its visit, so it must not be read through, only used as
  // an address.
  const Flow* lastSeen_ = nullptr;
};

TEST(SlabPoolVisit, SeesEveryObjectOnceInSlicesOfAnySize) {
  constexpr std::size_t kCap = SlabPool<Flow>::kSlotsPerChunk;
  // Slices that end just before, on and just after 64 slots and a whole chunk, single slots, and a
  // slice larger than the pool, which must finish in one step.
  const std::size_t sliceSizes[] = {1, 63, 64, 65, kCap - 1, kCap, kCap + 1, std::size_t{1} << 40};
  for (std::size_t slice : sliceSizes) {
    SCOPED_TRACE(slice);
    SlabPool<Flow> pool;
    Walk walk(&pool);
    walk.Start();
    EXPECT_FALSE(walk.Step(slice)) << "an empty pool's walk ends at once";
    // Two and a half chunks with every third object deleted.
    const std::size_t n = kCap * 5 / 2;
    for (std::size_t i = 0; i < n; ++i) walk.Create();
    // Each Walk numbers from 0, so the ids 0 to n - 1 are the objects just made.
    for (uint64_t id = 0; id < n; id += 3) walk.Destroy(id);
    walk.Start();
    // Starts at 1 because the step that returns false has walked a slice too, and the loop does
    // not count it.
    std::size_t slices = 1;
    while (walk.Step(slice)) ++slices;
    walk.Finish();
    EXPECT_EQ(walk.SeenCount(), pool.Size());
    // Slots past the last ever used in a chunk cost nothing.
    const std::size_t slotsWalked = 2 * kCap + kCap / 2;
    // Division rounded up. If kCap were 2000, 5000 slots in slices of 63 would take (5000 + 62) /
    // 63 = 80 steps. The deleted third does not shorten the walk, since slices are measured in
    // slots.
    EXPECT_EQ(slices, std::max<std::size_t>(1, (slotsWalked + slice - 1) / slice));
  }
}

TEST(SlabPoolVisit, SurvivesChangesBetweenSlices) {
  struct Case {
    uint64_t seed;
    std::size_t slice;
  };
  constexpr std::size_t kCap = SlabPool<Flow>::kSlotsPerChunk;
  const Case cases[] = {{1, 100}, {2, 1000}, {3, kCap / 3}, {4, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    SlabPool<Flow> pool;
    Walk walk(&pool);
    for (std::size_t i = 0; i < 6 * kCap; ++i) walk.Create();
    walk.Start();
    std::mt19937_64 rng(c.seed);
    int slice = 0;
    while (walk.Step(c.slice)) {
      // Flows end and begin between slices, stable ones too.
      for (int i = 0; i < 20; ++i) {
        auto& live = walk.Live();
        if (live.empty()) break;
        // Deletions leave gaps in the ids, so a number up to the highest live id is drawn and the
        // first live id at or above it is taken. With 2, 5 and 9 live, a draw of 6 picks 9.
        auto it = live.lower_bound(rng() % (live.rbegin()->first + 1));
        if (it == live.end()) it = live.begin();
        walk.DestroyStable(it->first);
      }
      for (int i = 0; i < 25; ++i) walk.Create();
      // Now and then a whole chunk empties and is released: the one the walk is in,
      // or one ahead of it; new objects then reuse it as the spare at the same address.
      if (++slice % 50 == 0 && walk.LastSeen() != nullptr) {
        walk.DestroyChunkOf(walk.LastSeen());
        for (std::size_t i = 0; i < kCap / 2; ++i) walk.Create();
      }
      if (slice % 70 == 0 && !walk.Live().empty()) walk.DestroyChunkOf(walk.Live().rbegin()->second);
      // A failed ASSERT inside the visitor leaves only the visitor, so the loop has to be stopped
      // here.
      if (::testing::Test::HasFatalFailure()) return;
    }
    walk.Finish();
    // Makes sure that enough changes fell between slices: steps of kCap / 3 over six full chunks
    // come to about 18.
    EXPECT_GT(slice, 10);
  }
}

TEST(SlabPool, OverAlignedAndBigObjects) {
  struct alignas(64) Line {
    unsigned char bytes[64];
  };
  struct Big {
    unsigned char bytes[600 << 10];
  };
  // Objects this big make the chunk grow past one huge page, so that kMinSlotsPerChunk of them
  // still fit.
  static_assert(SlabPool<Big>::kChunkBytes > kHugePageBytes);
  static_assert(SlabPool<Big>::kSlotsPerChunk >= SlabPool<Big>::kMinSlotsPerChunk);
  SlabPool<Line> lines;
  SlabPool<Big> bigs;
  std::vector<Line*> someLines;
  std::vector<Big*> someBigs;
  for (int i = 0; i < 50; ++i) {
    someLines.push_back(lines.New());
    EXPECT_TRUE(alignedTo(someLines.back(), 64));
    someBigs.push_back(bigs.New());
    // Every byte is written, and the blocks are read back only after all 50 are filled, so
    // overlapping slots would show.
    std::memset(someBigs.back()->bytes, i, sizeof(Big::bytes));
  }
  for (int i = 0; i < 50; ++i) EXPECT_EQ(someBigs[i]->bytes[sizeof(Big::bytes) - 1], i);
  for (Big* b : someBigs) bigs.Delete(b);
  EXPECT_EQ(bigs.Size(), 0u);
  EXPECT_EQ(bigs.BytesMapped(), SlabPool<Big>::kChunkBytes);
}

TEST(SlabPool, DestroyedOnAnotherThreadAfterItsOwnerIsJoined) {
  int alive = 0;
  auto pool = std::make_unique<RecordPool>();
  std::jthread owner([&] {
    for (uint64_t i = 0; i < 10'000; ++i) pool->New(i, &alive);
  });
  // The join orders everything the owner did before what follows, so this thread may use and
  // destroy the pool without a lock.
  owner.join();
  EXPECT_EQ(alive, 10'000);
  pool.reset();
  EXPECT_EQ(alive, 0);
}

#ifdef FATHOM_TEST_ASAN
TEST(SlabPoolDeathTest, UseAfterDeleteIsCaught) {
  int alive = 0;
  RecordPool pool;
  // Keeps the chunk in use, so the read below meets a single poisoned slot and not a chunk that
  // has gone empty.
  Record* kept = pool.New(1, &alive);
  Record* r = pool.New(2, &alive);
  pool.Delete(r);
  // The volatile read cannot be optimised away. EXPECT_DEATH runs it in a child process, so this
  // one carries on and can still delete kept.
  EXPECT_DEATH(
      {
        volatile uint64_t id = r->id;
        (void)id;
      },
      "use-after-poison");
  pool.Delete(kept);
}
#endif

TEST(HugePageArena, BlocksOfEverySizeAndAlignment) {
  struct Case {
    std::size_t bytes;
    std::size_t align;
  };
  // Covers zero bytes, sizes one past a round number, blocks larger than a huge page and, with
  // {256, 8192}, an alignment far above the size.
  const Case cases[] = {
      {0, 1},        {1, 1},         {8, 8},          {16, 16},      {24, 8},       {33, 32},
      {48, 64},      {65, 64},       {100, 16},       {129, 16},     {200, 64},     {1000, 64},
      {4096, 4096},  {40 << 10, 8},  {64 << 10, 64},  {(64 << 10) + 1, 16},         {1 << 20, 16},
      {3 << 20, 64}, {(2 << 20) + 5, 8}, {256, 8192},
  };
  constexpr int kEach = 3;
  HugePageArena arena;
  const uint64_t processBefore = HugePageBytesMapped();
  struct Block {
    unsigned char* p;
    Case c;
    unsigned char fill;
  };
  std::vector<Block> blocks;
  std::size_t inUse = 0;
  // Each of the 60 blocks (20 cases, three of each) gets its own value, 1 to 60, so a wrong byte
  // found later means that another block was written over it.
  unsigned char fill = 1;
  for (const Case& c : cases) {
    for (int i = 0; i < kEach; ++i) {
      SCOPED_TRACE(testing::Message() << c.bytes << " bytes aligned to " << c.align);
      auto* p = static_cast<unsigned char*>(arena.Allocate(c.bytes, c.align));
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(alignedTo(p, c.align));
      EXPECT_GE(HugePageArena::RoundedSize(c.bytes, c.align), c.bytes);
      std::memset(p, fill, c.bytes);
      blocks.push_back({p, c, fill++});
      // The arena accounts for what it hands out, not for what was asked, so the rounded size is
      // summed.
      inUse += HugePageArena::RoundedSize(c.bytes, c.align);
    }
  }
  EXPECT_EQ(arena.BytesInUse(), inUse);
  EXPECT_EQ(HugePageBytesMapped() - processBefore, arena.BytesMapped());
  for (const Block& b : blocks) {
    SCOPED_TRACE(testing::Message() << b.c.bytes << " bytes aligned to " << b.c.align);
    for (std::size_t i = 0; i < b.c.bytes; ++i) {
      if (b.p[i] != b.fill) {
        ADD_FAILURE() << "block overwritten at " << i;
        break;
      }
    }
    // Takes the size and alignment of the request, not the rounded size; both have to match the
    // Allocate call.
    arena.Deallocate(b.p, b.c.bytes, b.c.align);
  }
  EXPECT_EQ(arena.BytesInUse(), 0u);
  EXPECT_LE(arena.BytesMapped(), HugePageArena::kSpareChunks * kHugePageBytes) << "all but the spares went back";
  arena.Trim();
  EXPECT_EQ(arena.BytesMapped(), 0u);
  EXPECT_EQ(HugePageBytesMapped(), processBefore);
}

TEST(HugePageArena, ClassesShareTheSparesAndReleaseWholeChunks) {
  HugePageArena arena;
  constexpr std::size_t kSpares = HugePageArena::kSpareChunks;
  constexpr std::size_t kSmall = 48;
  constexpr std::size_t kChunks = kSpares + 3;
  // Enough 48-byte blocks for three chunks more than the arena keeps as spares, so freeing them
  // must unmap some.
  constexpr std::size_t kBlocks = kChunks * kHugePageBytes / kSmall;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) blocks.push_back(arena.Allocate(kSmall, 16));
  EXPECT_GE(arena.BytesMapped(), kChunks * kHugePageBytes);
  for (std::size_t i = 0; i < kBlocks; ++i) arena.Deallocate(blocks[i], kSmall, 16);
  EXPECT_EQ(arena.BytesMapped(), kSpares * kHugePageBytes);
  // Other classes take the spares instead of mapping, and they come back clean.
  std::vector<std::pair<void*, std::size_t>> others;
  for (std::size_t i = 0; i < kSpares; ++i) {
    // Sizes of 1000, 3000, 5000 and so on: one block of each leads to one spare being taken per
    // size.
    const std::size_t bytes = 1000 + 2000 * i;
    others.emplace_back(arena.Allocate(bytes, 8), bytes);
    std::memset(others.back().first, 0x5a, bytes);
  }
  EXPECT_EQ(arena.BytesMapped(), kSpares * kHugePageBytes);
  for (auto [p, bytes] : others) arena.Deallocate(p, bytes, 8);
  EXPECT_EQ(arena.BytesInUse(), 0u);
  arena.Trim();
  EXPECT_EQ(arena.BytesMapped(), 0u);
}

// A flow's segments in flight: sequence number to send time.
using SegmentMap = absl::flat_hash_map<uint64_t, int64_t, absl::Hash<uint64_t>, std::equal_to<uint64_t>,
                                       ArenaAllocator<std::pair<const uint64_t, int64_t>>>;

TEST(ArenaAllocator, FlatHashMapGrowsClearsAndSwaps) {
  constexpr uint64_t kEntries = 300'000;
  HugePageArena arena;
  ArenaAllocator<std::pair<const uint64_t, int64_t>> alloc(&arena);
  SegmentMap map(alloc);
  auto fill = [&](SegmentMap& m) {
    // The products stay far below 2^64, so the keys are distinct and each emplace adds an entry.
    for (uint64_t k = 0; k < kEntries; ++k) m.emplace(k * 2654435761u, static_cast<int64_t>(k));
  };
  auto check = [&](const SegmentMap& m) {
    ASSERT_EQ(m.size(), kEntries);
    for (uint64_t k = 0; k < kEntries; k += 997) EXPECT_EQ(m.at(k * 2654435761u), static_cast<int64_t>(k));
  };
  fill(map);
  check(map);
  EXPECT_GE(arena.BytesInUse(), kEntries * sizeof(std::pair<const uint64_t, int64_t>));
  EXPECT_GE(arena.BytesMapped(), arena.BytesInUse());
  // For a table this large, clear in flat_hash_map frees the array instead of keeping it for
  // reuse, so the arena drops to zero while the map is still alive.
  map.clear();
  EXPECT_EQ(arena.BytesInUse(), 0u);

  fill(map);
  SegmentMap empty(alloc);
  // The names now mislead: empty holds the entries and map holds none. The table changed hands
  // without a copy, and gone later takes it over and frees it at the end of its block.
  map.swap(empty);
  EXPECT_TRUE(map.empty());
  check(empty);
  {
    SegmentMap gone(alloc);
    gone.swap(empty);
  }
  EXPECT_EQ(arena.BytesInUse(), 0u);
}

TEST(ArenaAllocator, MoveAndSwapCarryTheArena) {
  HugePageArena first;
  HugePageArena second;
  using Alloc = ArenaAllocator<std::pair<const uint64_t, int64_t>>;
  EXPECT_EQ(Alloc(&first), ArenaAllocator<int>(&first)) << "equal across rebinding";
  EXPECT_NE(Alloc(&first), Alloc(&second));

  {
    SegmentMap a{Alloc(&first)};
    SegmentMap b{Alloc(&second)};
    for (uint64_t k = 0; k < 1000; ++k) a[k] = 1;
    b[7] = 7;
    // The allocator has to move along with the table. If it stayed behind, b would have to move
    // the elements one by one into memory of the second arena.
    b = std::move(a);
    EXPECT_EQ(b.get_allocator(), Alloc(&first));
    EXPECT_EQ(b.size(), 1000u);
    EXPECT_EQ(second.BytesInUse(), 0u) << "b's old table went back to its own arena";
    SegmentMap c{Alloc(&second)};
    c[1] = 1;
    // Containers may be swapped with unequal allocators only if the allocators are swapped too;
    // each table then still goes back to the arena it came from.
    b.swap(c);
    EXPECT_EQ(c.get_allocator(), Alloc(&first));
    EXPECT_EQ(c.size(), 1000u);
    EXPECT_EQ(b.get_allocator(), Alloc(&second));
    EXPECT_EQ(b.at(1), 1);
    // Frees the table that c got from the first arena. The second arena is still in use because b
    // keeps its own table there.
    c = SegmentMap(Alloc(&second));
    EXPECT_EQ(first.BytesInUse(), 0u);
    EXPECT_GT(second.BytesInUse(), 0u);
  }
  EXPECT_EQ(second.BytesInUse(), 0u);

  absl::flat_hash_set<uint64_t, absl::Hash<uint64_t>, std::equal_to<uint64_t>, ArenaAllocator<uint64_t>> set{
      ArenaAllocator<uint64_t>(&first)};
  for (uint64_t k = 0; k < 5000; ++k) set.insert(k);
  EXPECT_EQ(set.size(), 5000u);
  set = decltype(set){ArenaAllocator<uint64_t>(&first)};
  EXPECT_EQ(first.BytesInUse(), 0u);
}

TEST(ArenaAllocator, AMapMadeAndDestroyedOverAndOverKeepsItsChunks) {
  // A map growing from empty allocates its next table before it frees the last one, so
  // two classes' chunks are in use at once and both go empty when it is destroyed: each
  // cycle would map and fault in fresh chunks if the emptied ones were unmapped.
  HugePageArena arena;
  ArenaAllocator<std::pair<const uint64_t, int64_t>> alloc(&arena);
  // Collects the distinct values of BytesMapped, read with the map alive and after it is gone. A
  // single value over all cycles means that the mapped total never moved.
  std::set<std::size_t> mapped;
  for (int cycle = 0; cycle < 100; ++cycle) {
    {
      SegmentMap segments(alloc);
      for (uint64_t s = 0; s < 4; ++s) segments.emplace(s, 0);
      mapped.insert(arena.BytesMapped());
    }
    mapped.insert(arena.BytesMapped());
  }
  EXPECT_EQ(mapped.size(), 1u) << "chunks were unmapped and mapped again";
}

TEST(ArenaAllocator, ManySmallMapsComeAndGo) {
  constexpr std::size_t kFlows = 50'000;
  constexpr int kRounds = 20;
  constexpr uint64_t kInFlight = 4;
  HugePageArena arena;
  ArenaAllocator<std::pair<const uint64_t, int64_t>> alloc(&arena);
  std::vector<std::optional<SegmentMap>> flows(kFlows);
  // Flow f holds the sequence numbers from oldest[f] up to but not including next[f]. next[f]
  // survives a reset, so a new map carries on numbering and its window has to start there.
  std::vector<uint64_t> next(kFlows);
  std::vector<uint64_t> oldest(kFlows);
  std::mt19937_64 rng(11);
  std::size_t peakMapped = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t f = 0; f < kFlows; ++f) {
      // A 0 drops the flow's map. A 1, 2 or 3 makes one if needed and adds that many segments, so
      // a map can reach 7 entries before it is cut back to 4.
      const uint64_t roll = rng() % 4;
      if (roll == 0) {
        flows[f].reset();
      } else if (!flows[f]) {
        flows[f].emplace(alloc);
        oldest[f] = next[f];
      }
      if (flows[f]) {
        // A handful of segments in flight: some sent, the oldest acknowledged.
        for (uint64_t s = 0; s < roll; ++s) flows[f]->emplace(next[f]++, static_cast<int64_t>(f));
        while (next[f] - oldest[f] > kInFlight) flows[f]->erase(oldest[f]++);
      }
    }
    peakMapped = std::max(peakMapped, arena.BytesMapped());
  }
  for (std::size_t f = 0; f < kFlows; ++f) {
    if (!flows[f]) continue;
    ASSERT_LE(flows[f]->size(), kInFlight);
    for (uint64_t seq = oldest[f]; seq < next[f]; ++seq) ASSERT_EQ(flows[f]->at(seq), static_cast<int64_t>(f));
  }
  EXPECT_GT(arena.BytesInUse(), 0u);
  flows.clear();
  EXPECT_EQ(arena.BytesInUse(), 0u);
  EXPECT_LE(arena.BytesMapped(), HugePageArena::kSpareChunks * kHugePageBytes);
  // Over 50,000 flows, 64 MiB comes to about 1342 bytes for each.
  EXPECT_LT(peakMapped, 64 * kMiB) << "small maps stay small";
}

}  // namespace
}  // namespace fathom

namespace fathom {
namespace {

// Pages of [p, p + bytes) resident, by mincore.
std::size_t residentPages(void* p, std::size_t bytes) {
  // p must be page-aligned, or mincore fails and the result is 0. bytes must be a whole number of
  // pages, because mincore writes one byte for each page it touches and the vector has no room for
  // a partial one.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in(bytes / page);
  if (::mincore(p, bytes, in.data()) != 0) return 0;
  std::size_t n = 0;
  // Only the lowest bit of each byte says whether the page is resident; the others are not
  // defined.
  for (unsigned char c : in) n += c & 1;
  return n;
}

// A large block is faulted in a piece per call, its contents left as they were; a block
// freed before it was done is forgotten.
TEST(HugePageArena, PrefaultsLargeBlocksPieceByPieceWithoutChangingThem) {
  HugePageArena arena;
  constexpr std::size_t kBytes = 8 * kHugePageBytes;
  auto* block = static_cast<unsigned char*>(arena.Allocate(kBytes, 64));
  // The first and last bytes are written before prefaulting, so a piece that cleared or replaced
  // its pages would lose them.
  block[0] = 0x5a;
  block[kBytes - 1] = 0xa5;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  int calls = 0;
  while (arena.PrefaultSome(kHugePageBytes)) ++calls;
  // A loop that never ran is not enough reason to skip: only if pages are also missing was nothing
  // faulted in.
  if (calls == 0 && residentPages(block, kBytes) < kBytes / page) {
    GTEST_SKIP() << "this kernel cannot fault pages in ahead (MADV_POPULATE_WRITE, Linux 5.14)";
  }
  EXPECT_EQ(residentPages(block, kBytes), kBytes / page);
  EXPECT_GE(calls, 6);  // a piece per call, not the whole block at once
  EXPECT_EQ(block[0], 0x5a);
  EXPECT_EQ(block[kBytes - 1], 0xa5);
  // Not written by the test, so it must read as zero, as fresh anonymous memory does.
  EXPECT_EQ(block[kBytes / 2], 0);

  void* other = arena.Allocate(kBytes, 64);
  arena.Deallocate(other, kBytes, 64);
  // The first block is finished and the second is freed, so no work may be left. Going on with the
  // freed one would fault in memory that no longer belongs to a block.
  EXPECT_FALSE(arena.PrefaultSome(kHugePageBytes));
  arena.Deallocate(block, kBytes, 64);
}

}  // namespace
}  // namespace fathom
