/*
 * Hands each peer a lasting index into all_, in joining order.
 */
#include "flows/peer_histograms.hpp"

#include <utility>

namespace fathom::flows {

uint32_t PeerHistograms::Join(const PeerKey& key) {
  if (all_.size() >= maxPeers_) {
    const auto it = index_.find(key);
    return it != index_.end() ? it->second : kRefused;
  }
  // The size before the push is the new index: the first peer gets 0.
  auto [it, added] = index_.try_emplace(key, static_cast<uint32_t>(all_.size()));
  if (added) all_.push_back(PeerHistogram{key});
  return it->second;
}

void PeerHistograms::BeginFlows() {
  // Otherwise a peer without samples this interval would keep its old count.
  for (PeerHistogram& h : all_) h.flows = 0;
}

}  // namespace fathom::flows
