#include "sniffer/flow_table.hpp"

#include <utility>

namespace fathom::sniffer {

void TCPAccounting::Flush(int64_t nowSeconds) {
  // Swapping in empty containers returns their memory; clear() would keep it.
  Seen.clear();
  TimedMap(0, KeyHash<TCPKey>{}, KeyEq<TCPKey>{}, Timed.get_allocator()).swap(Timed);
  TimedInserts = 0;
  LastFlush = nowSeconds;
}

TCPAccounting* FlowMap::Add(const Hashed<FlowKey>& key, int64_t nowSeconds) {
  TCPAccounting* flow = records_.New(key.key, nowSeconds, &arena_);
  map_.try_emplace(key, flow);
  return flow;
}

void FlowMap::Delete(TCPAccounting* flow) {
  map_.erase(flow->Key());
  records_.Delete(flow);
  ++epoch_;
  shrink();
}

}  // namespace fathom::sniffer
