#include "flows/flow_table.hpp"

#include <utility>

namespace fathom::flows {

void TCPAccounting::Flush(int64_t nowSeconds) {
  // Swapping in empty containers returns their memory; clear() would keep it.
  Seen.clear();
  TimedMap(0, KeyHash<TCPKey>{}, KeyEq<TCPKey>{}, Timed.get_allocator()).swap(Timed);
  TimedInserts = 0;
  LastFlush = nowSeconds;
}

TCPAccounting* FlowMap::Add(const Hashed<FlowKey>& key, int64_t nowSeconds) {
  if (!key.key.IsV6()) {
    TCPAccounting* flow = records_.New(key.key, nowSeconds, &arena_, nullptr);
    map4_.Insert(Hashed<FlowKey4>{FlowKey4::Of(key.key), key.hash}, flow);
    return flow;
  }
  auto* addresses = ArenaAllocator<IPv6Addresses>(&arena_).allocate(1);
  TCPAccounting* flow = records_.New(key.key, nowSeconds, &arena_, addresses);
  map6_.Insert(key, flow);
  return flow;
}

void FlowMap::Delete(TCPAccounting* flow) {
  IPv6Addresses* v6 = flow->V6Addresses();
  if (v6 == nullptr) {
    map4_.Erase(FlowKey4::Of(flow->Key()));
  } else {
    map6_.Erase(flow->Key());
  }
  records_.Delete(flow);
  if (v6 != nullptr) ArenaAllocator<IPv6Addresses>(&arena_).deallocate(v6, 1);
  ++epoch_;
  if (v6 == nullptr) {
    map4_.Shrink();
  } else {
    map6_.Shrink();
  }
}

FlowMap::~FlowMap() {
  // The records go with their pool; their IPv6 addresses go back to the arena first.
  map6_.ForEach([&](TCPAccounting* flow) { ArenaAllocator<IPv6Addresses>(&arena_).deallocate(flow->V6Addresses(), 1); });
}

}  // namespace fathom::flows
