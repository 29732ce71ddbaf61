// The flow table of one sniffer: FlowMap (flow key -> TCPAccounting), each flow's
// accounting record with its expiry timer, and the queue on which fired timers
// announce the keys of finished flows.
//
// Parties: the capture thread creates and updates records; the reporter walks the
// table, flushes and deletes records; the table's timer thread runs the expiry
// callbacks; the end-of-run summary reads the keys. Lock order: the table's lock
// before a record's lock, never the other way (checked in debug and sanitizer builds).
// Records leave the table only on the reporter's task, which lets its walk hold the
// table's lock in slices over pointers taken at the walk's start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include "base/bounded_queue.hpp"
#include "base/clock.hpp"
#include "base/rw_lock.hpp"
#include "base/timer_service.hpp"
#include "sniffer/flow_key.hpp"

namespace fathom::sniffer {

class FlowMap;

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
  std::size_t operator()(const Hashed<Key>& k) const { return k.hash; }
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
Hashed<Key> WithHash(const Key& k) {
  return {k, absl::Hash<Key>{}(k)};
}

// Capture time (ns since the Unix epoch) of each timed segment, by key.
using TimedMap = absl::flat_hash_map<TCPKey, int64_t, KeyHash<TCPKey>, KeyEq<TCPKey>>;

// Serial-number order of TCP sequence numbers (modulo 2^32): `a` comes before `b`.
inline bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// The acknowledgement numbers of one flow that already matched a timed segment.
// Acknowledgements move forward, so every number behind the highest one the peer has
// sent (with the ACK flag) counts as seen without being stored: what is kept is the
// highest number, whether it was seen, and the rare numbers ahead of it (echoes
// without the ACK flag). A few bytes per flow instead of a growing set.
// Not synchronised: guarded by its record's lock.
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

// Keys announced by fired expiry timers. Full policy: the announcing timer waits
// (counted by BlockedPushes); after Close the key is dropped.
using ExpireQueue = BoundedQueue<FlowKey>;
inline constexpr std::size_t kExpireQueueCapacity = 10;

// The accounting record of one flow, shared by the table, the capture thread that
// is updating it and its armed expiry timer. Identity fields are fixed at creation;
// every other field is guarded by the record's own lock (Lock/Unlock, RLock/RUnlock).
// The record is its own one-shot expiry timer (a node the timer service links in; no
// separate object, no pointer back): when it fires it marks the flow Done and
// announces its key.
class TCPAccounting : public std::enable_shared_from_this<TCPAccounting>, private Timer {
 public:
  // Use NewTCPAccounting.
  TCPAccounting(const IPv4Address& src, const IPv4Address& dst, uint16_t sport, uint16_t dport,
                FlowMap& table);
  TCPAccounting(const TCPAccounting&) = delete;
  TCPAccounting& operator=(const TCPAccounting&) = delete;

  // Remote address and port, local address and port.
  const IPv4Address Dst;
  const IPv4Address Src;
  const uint16_t Dport;
  const uint16_t Sport;

 private:
  // Here, beside the identity fields, it fills what would be padding.
  mutable RwLock mu_{LockRank::FlowRecord};

 public:

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION(mu_) { mu_.Lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION(mu_) { mu_.Unlock(); }
  void RLock() ABSL_SHARED_LOCK_FUNCTION(mu_) { mu_.RLock(); }
  void RUnlock() ABSL_UNLOCK_FUNCTION(mu_) { mu_.RUnlock(); }
  RwLock& Mutex() ABSL_LOCK_RETURNED(mu_) { return mu_; }

  // RTT figures in nanoseconds. Min starts at the largest value and is floored at 1000.
  uint64_t SRTT ABSL_GUARDED_BY(mu_) = 0;
  uint64_t Jitter ABSL_GUARDED_BY(mu_) = 0;
  uint64_t Max ABSL_GUARDED_BY(mu_) = 0;
  uint64_t Min ABSL_GUARDED_BY(mu_) = UINT64_MAX;
  uint64_t Last ABSL_GUARDED_BY(mu_) = 0;
  uint64_t Sampled ABSL_GUARDED_BY(mu_) = 0;
  // Acknowledgement numbers that already matched a timed segment; also knows the
  // highest acknowledgement number of the connection.
  SeenAcks Seen ABSL_GUARDED_BY(mu_);
  // Capture time (ns since the Unix epoch) of each outgoing data segment awaiting its echo.
  TimedMap Timed ABSL_GUARDED_BY(mu_);
  // Insertions into Timed since it was last swept of the segments that can no longer
  // be matched (acknowledged, or too old); a sweep is due only after enough of them
  // to pay for it.
  uint32_t TimedInserts ABSL_GUARDED_BY(mu_) = 0;
  // The flow is finished: its timer fired, or a FIN with ACK armed the close timer.
  bool Done ABSL_GUARDED_BY(mu_) = false;
  // Wall-clock second of creation or of the last Flush.
  int64_t LastFlush ABSL_GUARDED_BY(mu_) = 0;

  // The record's key in its table (local side first).
  FlowKey Key() const { return FlowKey{Src, Sport, Dst, Dport}; }
  // Stops the current expiry timer, whether or not it fired, and arms a new one that
  // announces `key`, the record's own key, after `nanos`.
  void SetExpiration(int64_t nanos, const FlowKey& key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Restarts the current expiry timer to run `nanos` from now; a timer that has
  // already fired is armed again and fires again.
  void ResetExpiration(int64_t nanos) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether an expiry timer is armed and has not fired yet.
  bool ExpirationPending() const;
  // Fetches the record's fields into the cache ahead of use.
  void Prefetch() const {
    __builtin_prefetch(this);
    __builtin_prefetch(reinterpret_cast<const char*>(this) + kCacheLine);
    __builtin_prefetch(reinterpret_cast<const char*>(this) + 2 * kCacheLine);
    __builtin_prefetch(reinterpret_cast<const char*>(this) + 3 * kCacheLine);
  }
  // Fetches the slots a look-up of `k` in Timed will read. Only the capture task calls
  // it, holding the table's lock: Timed changes only on that task or under the table's
  // write lock, so reading where it lives is safe.
  void PrefetchTimed(const Hashed<TCPKey>& k) const ABSL_NO_THREAD_SAFETY_ANALYSIS { Timed.prefetch(k); }
  // Drops the in-flight book-keeping (its memory is returned) and restarts the flush age.
  void Flush() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

 private:
  void Fire() override;
  std::shared_ptr<void> KeepAlive() override { return weak_from_this().lock(); }

  FlowMap& table_;
};

using TCPAccountingPtr = std::shared_ptr<TCPAccounting>;

// A new record for the flow (src:sport local, dst:dport remote), unlocked, in no table
// yet, announcing its expiry on `table`'s queue.
TCPAccountingPtr NewTCPAccounting(const IPv4Address& src, const IPv4Address& dst, uint16_t sport,
                                  uint16_t dport, FlowMap& table);

// The keys of a table as they were when the iterator was made; a key deleted since
// then simply yields no record from Get. Holds no lock. Used by one thread.
class FlowKeyIterator {
 public:
  explicit FlowKeyIterator(std::vector<FlowKey> keys) : keys_(std::move(keys)) {}
  std::optional<FlowKey> Next() {
    if (next_ == keys_.size()) return std::nullopt;
    return keys_[next_++];
  }

 private:
  std::vector<FlowKey> keys_;
  std::size_t next_ = 0;
};

// The flow table. Owns its records, its expiry queue and the timer service that
// runs the records' expiry timers. Add/Get/Delete take the table lock inside the
// call; Lock/Unlock/RLock/RUnlock let the reporter hold it across a walk (MapUnsafe).
class FlowMap {
 public:
  using Map = absl::flat_hash_map<FlowKey, TCPAccountingPtr, KeyHash<FlowKey>, KeyEq<FlowKey>>;

  explicit FlowMap(const Clock& clock = SystemClock(), TimerService::Options timers = {});
  // Closes the expiry queue (an announcing timer waiting for room gives up), stops the
  // timers, then drops the records.
  ~FlowMap();
  FlowMap(const FlowMap&) = delete;
  FlowMap& operator=(const FlowMap&) = delete;

  // Stores `record` under `key`, replacing any record stored there.
  void Add(const FlowKey& key, TCPAccountingPtr record) ABSL_LOCKS_EXCLUDED(mu_);
  // The record stored under `key`, or null.
  TCPAccountingPtr Get(const FlowKey& key) const ABSL_LOCKS_EXCLUDED(mu_);
  // Runs `f` on the record stored under `key` while holding the table's read lock, so
  // the record cannot leave the table meanwhile; returns false (and runs nothing) when
  // there is none. Cheaper than Get on the packet path: no reference count is touched.
  // `f` may take the record's lock (table before record) but no table lock.
  // `key` is a FlowKey, or a Hashed<FlowKey> whose hash is used as it is.
  template <typename K, typename F>
  bool Visit(const K& key, F&& f) const ABSL_LOCKS_EXCLUDED(mu_) {
    ReadLock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    f(*it->second);
    return true;
  }
  // Fetches the slot `key` would sit in into the cache.
  void PrefetchHeld(const Hashed<FlowKey>& key) const ABSL_SHARED_LOCKS_REQUIRED(mu_) { map_.prefetch(key); }
  // The record under `key`, or null; valid while the lock is held.
  TCPAccounting* FindHeld(const Hashed<FlowKey>& key) const ABSL_SHARED_LOCKS_REQUIRED(mu_) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second.get();
  }
  // Removes `key` if present. The record's timer is not stopped.
  void Delete(const FlowKey& key) ABSL_LOCKS_EXCLUDED(mu_);
  // Removes `key` if present and `pred(record)` holds, both under the write lock, so no
  // segment can revive the record between the test and the removal. `pred` may take
  // the record's lock. Returns whether it removed it.
  template <typename Pred>
  bool DeleteIf(const FlowKey& key, Pred pred) ABSL_LOCKS_EXCLUDED(mu_) {
    TCPAccountingPtr removed;  // released outside the lock
    {
      WriteLock lock(mu_);
      auto it = map_.find(key);
      if (it == map_.end() || !pred(*it->second)) return false;
      removed = std::move(it->second);
      map_.erase(it);
      shrinkLocked();
    }
    return true;
  }
  // Every key of the table at the time of the call.
  FlowKeyIterator FlowMapKeyIterator() const ABSL_LOCKS_EXCLUDED(mu_);
  std::size_t Size() const ABSL_LOCKS_EXCLUDED(mu_);

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION(mu_) { mu_.Lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION(mu_) { mu_.Unlock(); }
  void RLock() ABSL_SHARED_LOCK_FUNCTION(mu_) { mu_.RLock(); }
  void RUnlock() ABSL_UNLOCK_FUNCTION(mu_) { mu_.RUnlock(); }
  RwLock& Mutex() ABSL_LOCK_RETURNED(mu_) { return mu_; }
  const Map& MapUnsafe() const ABSL_SHARED_LOCKS_REQUIRED(mu_) { return map_; }

  ExpireQueue& Expire() { return expire_; }
  TimerService& Timers() { return timers_; }
  const Clock& clock() const { return clock_; }

 private:
  // After a deletion: once the table holds far fewer flows than it has room for (a
  // burst of flows has expired), gives the room back. Each shrink needs the table to
  // lose seven eighths of its flows again, so the cost stays spread out.
  void shrinkLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (map_.capacity() >= kMinShrinkCapacity && map_.size() < map_.capacity() / 8) map_.rehash(0);
  }
  static constexpr std::size_t kMinShrinkCapacity = 1024;

  const Clock& clock_;
  ExpireQueue expire_{kExpireQueueCapacity};
  mutable RwLock mu_{LockRank::FlowTable};
  Map map_ ABSL_GUARDED_BY(mu_);
  // Declared last: destroyed (its thread joined, pending timers dropped) first.
  TimerService timers_;
};

}  // namespace fathom::sniffer
