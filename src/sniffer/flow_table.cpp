#include "sniffer/flow_table.hpp"

#include <cassert>
#include <utility>

namespace fathom::sniffer {

TCPAccounting::TCPAccounting(const IPv4Address& src, const IPv4Address& dst, uint16_t sport,
                             uint16_t dport, FlowMap& table)
    : Dst(dst), Src(src), Dport(dport), Sport(sport), LastFlush(table.clock().WallSeconds()), table_(table) {}

TCPAccountingPtr NewTCPAccounting(const IPv4Address& src, const IPv4Address& dst, uint16_t sport,
                                  uint16_t dport, FlowMap& table) {
  return std::make_shared<TCPAccounting>(src, dst, sport, dport, table);
}

void TCPAccounting::SetExpiration(int64_t nanos, const FlowKey& key) {
  // One embedded timer serves every arming: stopping it and arming it again is
  // exactly "stop the old timer, start a new one", without an allocation.
  // The timer announces the record's own key, which it knows from the identity fields.
  assert(key == Key());
  (void)key;
  table_.Timers().Stop(*this);
  table_.Timers().Reset(*this, nanos);
}

void TCPAccounting::ResetExpiration(int64_t nanos) { table_.Timers().Reset(*this, nanos); }

bool TCPAccounting::ExpirationPending() const { return table_.Timers().IsPending(*this); }

void TCPAccounting::Flush() {
  // Swapping in empty containers returns their memory; clear() would keep it.
  Seen.clear();
  TimedMap().swap(Timed);
  TimedInserts = 0;
  LastFlush = table_.clock().WallSeconds();
}

void TCPAccounting::Fire() {
  {
    WriteLock lock(mu_);
    Done = true;
  }
  // Outside the record lock: a full queue must not block anyone holding it. Once the
  // queue is closed (the table is going away) the key is dropped.
  table_.Expire().Push(Key());
}

FlowMap::FlowMap(const Clock& clock, TimerService::Options timers) : clock_(clock), timers_(clock, timers) {}

FlowMap::~FlowMap() { expire_.Close(); }

void FlowMap::Add(const FlowKey& key, TCPAccountingPtr record) {
  TCPAccountingPtr replaced;
  {
    WriteLock lock(mu_);
    auto [it, inserted] = map_.try_emplace(key, std::move(record));
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = std::move(record);
    }
  }
  // `replaced` is released outside the lock.
}

TCPAccountingPtr FlowMap::Get(const FlowKey& key) const {
  ReadLock lock(mu_);
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : it->second;
}

void FlowMap::Delete(const FlowKey& key) {
  DeleteIf(key, [](const TCPAccounting&) { return true; });
}

FlowKeyIterator FlowMap::FlowMapKeyIterator() const {
  std::vector<FlowKey> keys;
  ReadLock lock(mu_);
  keys.reserve(map_.size());
  for (const auto& [key, record] : map_) keys.push_back(key);
  return FlowKeyIterator(std::move(keys));
}

std::size_t FlowMap::Size() const {
  ReadLock lock(mu_);
  return map_.size();
}

}  // namespace fathom::sniffer
