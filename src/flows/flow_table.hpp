// The flow table of one sniffer: FlowMap (flow key -> TCPAccounting) and each flow's
// accounting record.
//
// Threading: none. The sniffer's capture task is the only owner: it creates, updates,
// expires and deletes records, and copies their figures for the reporter. No lock, no
// atomic; nothing else ever holds a record.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include "base/expiry_wheel.hpp"
#include "base/huge_pages.hpp"
#include "handover/flow_key.hpp"

namespace fathom::flows {

using handover::FlowKey;
using handover::FlowKey4;
using handover::FlowKeyText;
using handover::IPv6Bytes;

inline constexpr std::size_t kCacheLine = 64;

// The key of a timed segment: its sequence number and TSval when stored; the
// acknowledgement number and TSecr of the echo when looked up.
struct TCPKey {
  uint32_t Seq = 0;
  uint32_t TS = 0;

  friend bool operator==(const TCPKey&, const TCPKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const TCPKey& k) {
    return H::combine(std::move(h), (uint64_t{k.Seq} << 32) | k.TS);
  }
};

// A key with its hash, worked out once per frame: fetching ahead, looking up and
// storing all use that one value. The maps below take it in place of a plain key.
template <typename Key>
struct Hashed {
  Key key;
  std::size_t hash;
  operator const Key&() const { return key; }  // what a map stores on insertion
};

// Hashing and equality for maps keyed by `Key` that also accept Hashed<Key>.
template <typename Key>
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(const Key& k) const { return absl::Hash<Key>{}(k); }
  std::size_t operator()(const Hashed<Key>& k) const {
    std::size_t h = k.hash;
    // An empty statement the compiler must keep. Without it, a map's prefetch of a
    // Hashed key (which only reads the hash and issues prefetches) is a function without
    // side effects to the compiler, and it drops every call to it.
    asm volatile("" : "+r"(h));
    return h;
  }
};
template <typename Key>
struct KeyEq {
  using is_transparent = void;
  static const Key& of(const Key& k) { return k; }
  static const Key& of(const Hashed<Key>& k) { return k.key; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return of(a) == of(b);
  }
};
template <typename Key>
[[gnu::always_inline]] inline Hashed<Key> WithHash(const Key& k) {
  return {k, absl::Hash<Key>{}(k)};
}

// Capture time (ns since the Unix epoch) of each timed segment, by key; its slots live in
// the flow table's huge-page arena.
using TimedMap = absl::flat_hash_map<TCPKey, int64_t, KeyHash<TCPKey>, KeyEq<TCPKey>,
                                     ArenaAllocator<std::pair<const TCPKey, int64_t>>>;

// Serial-number order of TCP sequence numbers (modulo 2^32): `a` comes before `b`.
inline bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// The acknowledgement numbers of one flow that already matched a timed segment.
// Acknowledgements move forward, so every number behind the highest one the peer has
// sent (with the ACK flag) counts as seen without being stored: what is kept is the
// highest number, whether it was seen, and the rare numbers ahead of it (echoes
// without the ACK flag). A few bytes per flow instead of a growing set.
class SeenAcks {
 public:
  // A segment with the ACK flag carried `ack`: the highest number moves up to it.
  void Advance(uint32_t ack) {
    if (haveHigh_ && !SeqBefore(high_, ack)) return;
    high_ = ack;
    haveHigh_ = true;
    highSeen_ = ahead_ != nullptr && ahead_->erase(ack) > 0;
  }
  bool HaveHigh() const { return haveHigh_; }
  uint32_t High() const { return high_; }

  bool contains(uint32_t ack) const {
    if (haveHigh_) {
      if (SeqBefore(ack, high_)) return true;
      if (ack == high_) return highSeen_;
    }
    return ahead_ != nullptr && ahead_->contains(ack);
  }
  void insert(uint32_t ack) {
    if (haveHigh_) {
      if (SeqBefore(ack, high_)) return;
      if (ack == high_) {
        highSeen_ = true;
        return;
      }
    }
    if (ahead_ == nullptr) ahead_ = std::make_unique<absl::flat_hash_set<uint32_t>>();
    // Numbers the highest one has passed are seen anyway.
    if (haveHigh_) absl::erase_if(*ahead_, [&](uint32_t a) { return SeqBefore(a, high_); });
    ahead_->insert(ack);
  }
  // Nothing recorded: no highest number, no number ahead of it.
  bool empty() const { return !haveHigh_ && (ahead_ == nullptr || ahead_->empty()); }
  // Forgets everything (a flush, or a new connection under the same addresses and
  // ports, whose numbers start over).
  void clear() {
    haveHigh_ = highSeen_ = false;
    high_ = 0;
    ahead_.reset();
  }

 private:
  uint32_t high_ = 0;
  bool haveHigh_ = false;
  bool highSeen_ = false;
  std::unique_ptr<absl::flat_hash_set<uint32_t>> ahead_;
};

// The two addresses of an IPv6 flow, kept beside its record.
struct IPv6Addresses {
  IPv6Bytes local;
  IPv6Bytes remote;
};

// The accounting record of one flow. Owned by its FlowMap, used by the capture task
// only. The record is its own link on the sniffer's expiry wheel (its idle or close
// deadline), so arming it allocates nothing and an expiry leads straight back to it.
class TCPAccounting : private WheelLink {
 public:
  // Use FlowMap::Add. `nowSeconds`: the sniffer's clock, in whole seconds; `arena`:
  // where the book-keeping maps live; `v6`: where an IPv6 flow's addresses are kept
  // (null for an IPv4 flow).
  TCPAccounting(const FlowKey& key, int64_t nowSeconds, HugePageArena* arena, IPv6Addresses* v6)
      : Dport(key.RemotePort),
        Sport(key.LocalPort),
        Timed(0, KeyHash<TCPKey>{}, KeyEq<TCPKey>{}, TimedMap::allocator_type(arena)),
        LastFlush(nowSeconds) {
    if (v6 != nullptr) {
      std::memcpy(v6->local.data(), key.LocalBytes(), v6->local.size());
      std::memcpy(v6->remote.data(), key.RemoteBytes(), v6->remote.size());
      addresses_.v6 = v6;
    } else {
      std::memcpy(addresses_.v4.local.data(), key.LocalBytes(), addresses_.v4.local.size());
      std::memcpy(addresses_.v4.remote.data(), key.RemoteBytes(), addresses_.v4.remote.size());
    }
    v6_ = v6 != nullptr;
  }
  TCPAccounting(const TCPAccounting&) = delete;
  TCPAccounting& operator=(const TCPAccounting&) = delete;

 private:
  // The addresses: an IPv4 flow's in place, an IPv6 flow's beside the record (FlowMap
  // keeps them), so that IPv6 costs an IPv4 flow nothing.
  union Addresses {
    struct {
      IPv4Address local;
      IPv4Address remote;
    } v4;
    IPv6Addresses* v6;
  } addresses_{};

 public:
  // Remote and local port.
  const uint16_t Dport;
  const uint16_t Sport;
  // The flow is closing: a FIN or RST with ACK armed its close deadline.
  bool Done = false;
  // A segment with data has been seen, in either direction.
  bool CarriedData = false;

 private:
  bool v6_ = false;

 public:

  // RTT figures in nanoseconds. The smoothed RTT and the jitter are kept as exact sums
  // (of each sample, floored at 1001 ns, and of each difference between consecutive
  // samples), so that the means read from them lose nothing however many samples a
  // flow takes. Min starts at the largest value and is floored at 1000.
  unsigned __int128 SumRTT = 0;
  unsigned __int128 SumDiff = 0;
  uint64_t Max = 0;
  uint64_t Min = UINT64_MAX;
  uint64_t Last = 0;
  uint64_t Sampled = 0;
  // Sampled as it stood when a snapshot last carried the flow's figures.
  uint64_t ReportedSampled = 0;
  // The reporting interval in which the flow last took a sample, and where its peer's
  // figures for that interval are (see PeerTable).
  uint32_t PeerInterval = 0;
  uint32_t PeerIndex = 0;
  // Acknowledgement numbers that already matched a timed segment; also knows the
  // highest acknowledgement number of the connection.
  SeenAcks Seen;
  // Capture time (ns since the Unix epoch) of each outgoing data segment awaiting its echo.
  TimedMap Timed;
  // Insertions into Timed since it was last swept of the segments that can no longer
  // be matched (acknowledged, or too old); a sweep is due only after enough of them
  // to pay for it.
  uint32_t TimedInserts = 0;
  // The sniffer's clock, in whole seconds, at creation or at the last Flush.
  int64_t LastFlush = 0;
  // The flow's idle or close deadline on the sniffer's expiry wheel.
  WheelLink& Expiry() { return *this; }
  const WheelLink& Expiry() const { return *this; }
  static TCPAccounting& OfExpiry(WheelLink& l) { return static_cast<TCPAccounting&>(l); }

  // The mean of the samples (0 before the first), and the sum of the differences between
  // consecutive samples divided by the number of samples, in whole nanoseconds.
  uint64_t SRTT() const { return Sampled == 0 ? 0 : static_cast<uint64_t>(SumRTT / Sampled); }
  uint64_t Jitter() const { return Sampled == 0 ? 0 : static_cast<uint64_t>(SumDiff / Sampled); }

  // The record's key in its table (local side first), and its addresses.
  FlowKey Key() const {
    if (v6_) return FlowKey::V6(addresses_.v6->local.data(), Sport, addresses_.v6->remote.data(), Dport);
    return FlowKey(addresses_.v4.local, Sport, addresses_.v4.remote, Dport);
  }
  bool IsV6() const { return v6_; }
  IPAddress LocalAddress() const { return v6_ ? IPAddress::V6(addresses_.v6->local) : IPAddress::V4(addresses_.v4.local); }
  IPAddress RemoteAddress() const {
    return v6_ ? IPAddress::V6(addresses_.v6->remote) : IPAddress::V4(addresses_.v4.remote);
  }
  // Where FlowMap keeps an IPv6 flow's addresses (null for IPv4).
  IPv6Addresses* V6Addresses() const { return v6_ ? addresses_.v6 : nullptr; }
  // Fetches the record's fields into the cache ahead of use: every line it lies in (its
  // 208 bytes take four lines wherever it starts, its Timed map mostly the last one).
  void Prefetch() const {
    const char* at = reinterpret_cast<const char*>(this);
    __builtin_prefetch(at);
    __builtin_prefetch(at + kCacheLine);
    __builtin_prefetch(at + 2 * kCacheLine);
    __builtin_prefetch(at + sizeof(*this) - 1);
  }
  // Drops the in-flight book-keeping (its memory is returned) and restarts the flush
  // age at `nowSeconds`.
  void Flush(int64_t nowSeconds);
};

// Records start on 16-byte boundaries: one of at most 208 bytes lies in at most four
// cache lines, which Prefetch fetches.
static_assert(sizeof(TCPAccounting) <= 4 * kCacheLine - (kCacheLine - alignof(TCPAccounting)));

// One of the flow table's hash arrays (flow key -> record), which grows without a pause.
// An absl table doubles in one step, moving every entry while the packet path waits (80
// ms at a million flows here). This one, when its table is about to grow, starts one
// twice the size and moves the old one's entries over a few at a time, at each
// insertion, while look-ups try both. The new table's slots are touched as entries
// arrive, so its memory is faulted in piece by piece too. Small tables grow as absl's do.
template <typename Key>
class SteppedTable {
 public:
  using Map = absl::flat_hash_map<Key, TCPAccounting*, KeyHash<Key>, KeyEq<Key>,
                                  ArenaAllocator<std::pair<const Key, TCPAccounting*>>>;
  // Below this many entries a table grows in one step, as absl's does.
  static constexpr std::size_t kMinSteppedSize = 16384;
  // Entries moved from the old table at each insertion; at least 1 keeps the new table
  // from filling before the old one is empty.
  static constexpr std::size_t kMovesPerInsert = 4;
  // The next table is made once this fraction of the old one's room is left.
  static constexpr std::size_t kAheadFraction = 32;
  // Insertions between two pieces of the next table faulted in.
  static constexpr std::size_t kInsertsPerPrefault = 128;

  explicit SteppedTable(HugePageArena* arena)
      : arena_(arena),
        cur_(0, KeyHash<Key>{}, KeyEq<Key>{}, typename Map::allocator_type(arena)),
        old_(0, KeyHash<Key>{}, KeyEq<Key>{}, typename Map::allocator_type(arena)),
        next_(0, KeyHash<Key>{}, KeyEq<Key>{}, typename Map::allocator_type(arena)),
        moveAt_(old_.end()) {}
  SteppedTable(const SteppedTable&) = delete;
  SteppedTable& operator=(const SteppedTable&) = delete;

  TCPAccounting* Find(const Hashed<Key>& k) const {
    if (auto it = cur_.find(k); it != cur_.end()) return it->second;
    if (old_.empty()) return nullptr;
    auto it = old_.find(k);
    return it == old_.end() ? nullptr : it->second;
  }
  void Prefetch(const Hashed<Key>& k) const {
    cur_.prefetch(k);
    if (!old_.empty()) old_.prefetch(k);
  }
  // `k` must not be in the table.
  void Insert(const Hashed<Key>& k, TCPAccounting* flow) {
    // absl rebuilds its table in one step once its free slots run out, and an erasure
    // may leave its slot unusable until then: the move starts before that can happen.
    const std::size_t used = cur_.size() + erased_;
    if (old_.empty() && used >= kMinSteppedSize) {
      const std::size_t limit = growthLimit(cur_.capacity());
      // Nearly full: the next table is made now (no earlier: under churn tables rebuild
      // over and over, and the new one is memory held twice until the move ends). Its
      // memory is faulted in a piece every kInsertsPerPrefault insertions, so that the
      // move meets no page fault: a 2 MiB piece costs milliseconds here, and one per
      // insertion stalled the capture loop for tens of them; a table of a million flows
      // takes a few dozen pieces, far fewer than the insertions left. Its size follows
      // the entries there can be when the move starts (those there are, and as many
      // more as the slots left take), with room for as many again and for the
      // insertions during the move. Not the old table's size: under churn the erasures
      // use up the slots while the flow count stays flat, and a table doubled at every
      // move would grow without end.
      const std::size_t left = limit - std::min(used, limit);
      if (next_.capacity() == 0 && left <= limit / kAheadFraction) {
        next_.reserve(2 * cur_.size() + left + left / kMovesPerInsert);
      }
      if (next_.capacity() != 0 && ++sincePrefault_ >= kInsertsPerPrefault) {
        sincePrefault_ = 0;
        arena_->PrefaultSome(kHugePageBytes);
      }
      if (used + 1 > limit) startMoving();
    }
    cur_.try_emplace(k, flow);
    moveSome(kMovesPerInsert);
  }
  void Erase(const Key& k) {
    if (cur_.erase(k) > 0) {
      ++erased_;
    } else if (!old_.empty()) {
      auto it = old_.find(k);
      if (it == old_.end()) return;
      if (it == moveAt_) ++moveAt_;
      old_.erase(it);
    }
    moveSome(kMovesPerInsert);
  }
  std::size_t Size() const { return cur_.size() + old_.size(); }
  bool Moving() const { return !old_.empty(); }
  template <typename F>
  void ForEach(F&& f) const {
    for (const auto& [key, flow] : cur_) f(flow);
    for (const auto& [key, flow] : old_) f(flow);
  }
  // After a deletion: once the table holds far fewer flows than it has room for (a
  // burst of flows has expired), gives the room back. Each shrink needs the table to
  // lose seven eighths of its flows again, so the cost stays spread out; and it waits
  // until few enough are left that moving them is a short pause between two frames.
  void Shrink() {
    if (old_.empty() && cur_.capacity() >= kMinShrinkCapacity && cur_.size() < cur_.capacity() / 8 &&
        cur_.size() <= kMaxFlowsMovedByShrink) {
      cur_.rehash(0);
      erased_ = 0;
      Map(0, KeyHash<Key>{}, KeyEq<Key>{}, next_.get_allocator()).swap(next_);
    }
  }

 private:
  static constexpr std::size_t kMinShrinkCapacity = 1024;
  static constexpr std::size_t kMaxFlowsMovedByShrink = 8192;

  // absl's tables hold at most seven eighths of their capacity.
  static std::size_t growthLimit(std::size_t capacity) { return capacity - capacity / 8; }
  void startMoving() {
    old_.swap(cur_);
    if (next_.capacity() != 0) {
      cur_.swap(next_);
    } else {
      // Room for twice the entries there are: the old ones and as many new ones fit
      // without growing again before the move is over (a table emptied by erasures
      // moves to one no larger than it needs).
      cur_.reserve(2 * old_.size());
    }
    erased_ = 0;
    moveAt_ = old_.begin();
  }
  void moveSome(std::size_t n) {
    for (; n > 0 && !old_.empty(); --n) {
      auto it = moveAt_++;
      cur_.insert(*it);
      old_.erase(it);
    }
    if (old_.empty()) {
      // The old array's memory goes back at once.
      Map(0, KeyHash<Key>{}, KeyEq<Key>{}, old_.get_allocator()).swap(old_);
      moveAt_ = old_.end();
    }
  }

  HugePageArena* arena_;
  Map cur_;
  Map old_;   // empty but while entries move from it
  Map next_;  // made ahead of a move, empty
  typename Map::iterator moveAt_;
  // Erasures from cur_ since it was built: an upper bound on the slots they left unusable.
  std::size_t erased_ = 0;
  std::size_t sincePrefault_ = 0;
};

// The flow table. Owns its records, in a pool of huge-page chunks; its hash arrays, the
// records' book-keeping maps and IPv6 flows' addresses live in a huge-page arena of its
// own. IPv4 and IPv6 flows are kept in two hash arrays: an IPv4 flow's slot holds its
// 12 bytes, an IPv6 flow's its whole key.
class FlowMap {
 public:
  using Cursor = SlabCursor;

  FlowMap() = default;
  FlowMap(const FlowMap&) = delete;
  FlowMap& operator=(const FlowMap&) = delete;
  ~FlowMap();

  // Creates the record of `key`, which must not be in the table.
  TCPAccounting* Add(const Hashed<FlowKey>& key, int64_t nowSeconds);
  TCPAccounting* Add(const FlowKey& key, int64_t nowSeconds) { return Add(WithHash(key), nowSeconds); }
  // The record stored under `key` (its hash, worked out once, is used as it is), or null.
  TCPAccounting* Get(const Hashed<FlowKey>& key) const {
    if (!key.key.IsV6()) return map4_.Find(Hashed<FlowKey4>{FlowKey4::Of(key.key), key.hash});
    return map6_.Find(key);
  }
  TCPAccounting* Get(const FlowKey& key) const { return Get(WithHash(key)); }
  // Removes the record and frees it; pointers to it die.
  void Delete(TCPAccounting* flow);
  std::size_t Size() const { return map4_.Size() + map6_.Size(); }
  // Counts deletions: a record looked up before the count moved may be gone.
  uint64_t Epoch() const { return epoch_; }
  // Fetches the slot `key` would sit in into the cache.
  void Prefetch(const Hashed<FlowKey>& key) const {
    if (!key.key.IsV6()) {
      map4_.Prefetch(Hashed<FlowKey4>{FlowKey4::Of(key.key), key.hash});
    } else {
      map6_.Prefetch(key);
    }
  }
  // The records in slot order, a few slots at a time (SlabPool::Visit): a record live
  // for the whole walk is visited once, one deleted before the walk reaches it is not,
  // one created meanwhile at most once.
  static constexpr Cursor kBegin = Cursor();
  bool AtEnd(Cursor c) const { return c.AtEnd(); }
  template <typename F>
  Cursor Visit(Cursor from, std::size_t maxSlots, F&& f) {
    return records_.Visit(from, maxSlots, std::forward<F>(f));
  }
  // Every record, in no particular order, for a walk that changes nothing.
  template <typename F>
  void ForEach(F&& f) const {
    auto each = [&](const TCPAccounting* flow) { f(*flow); };
    map4_.ForEach(each);
    map6_.ForEach(each);
  }

 private:
  // Declared in this order: the arena outlives the records' maps and the tables'
  // arrays, the records outlive the tables that point at them.
  HugePageArena arena_;
  SlabPool<TCPAccounting> records_;
  SteppedTable<FlowKey4> map4_{&arena_};
  SteppedTable<FlowKey> map6_{&arena_};
  uint64_t epoch_ = 0;
};

}  // namespace fathom::flows
