#include "flows/peer_stats.hpp"

#include "flows/peer_histograms.hpp"

#include <utility>

namespace fathom::flows {

uint32_t PeerTable::join(TCPAccounting& flow) {
  const PeerKey key{flow.LocalAddress(), flow.RemoteAddress()};
  // A full table takes no new peer: a flood of distinct addresses costs a count, not
  // memory. The flow is left unjoined, so each of its samples is counted.
  if (peers_.size() >= maxPeers_ && !index_.contains(key)) {
    refuse(1);
    return kRefused;
  }
  auto [it, added] = index_.try_emplace(key, static_cast<uint32_t>(peers_.size()));
  if (added) {
    peers_.push_back(PeerFigures{{}, key, 0, {}});
    if (histograms_ != nullptr) {
      const uint32_t h = histograms_->Join(key);
      if (h == PeerHistograms::kRefused) histogramRefused_ = true;
      histogramOf_.push_back(h);
    }
  }
  ++peers_[it->second].flows;
  flow.PeerInterval = interval_;
  flow.PeerIndex = it->second;
  return it->second;
}

void PeerTable::settle() {
  // Two stages ahead: a peer's sketch (with its first counters) is fetched kAhead
  // samples before its sample is added, and a counter kept outside it kAhead / 2
  // samples before, once the sketch is there to say where that is.
  constexpr std::size_t kAhead = 32;
  const std::size_t n = pendingCount_;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) peers_[pending_[i + kAhead].peer].rtt.Prefetch();
    if (i + kAhead / 2 < n) {
      const Pending& soon = pending_[i + kAhead / 2];
      peers_[soon.peer].rtt.PrefetchCounter(soon.rtt);
    }
    PeerFigures& p = peers_[pending_[i].peer];
    p.rtt.Add(pending_[i].rtt);
    if (keep_ > 0) offer(p, pending_[i].rtt);
  }
  if (histograms_ != nullptr) {
    if (histogramRefused_) [[unlikely]] {
      addToHistogramsSkippingRefused(n);
    } else {
      addToHistograms(n);
    }
  }
  pendingCount_ = 0;
}

void PeerTable::addToHistograms(std::size_t n) {
  // Further ahead than the sketches: nothing else in this loop waits for memory, so
  // only distance hides the fetches.
  constexpr std::size_t kAhead = 64;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) histograms_->Prefetch(histogramOf_[pending_[i + kAhead].peer]);
    histograms_->Add(histogramOf_[pending_[i].peer], pending_[i].rtt);
  }
}

void PeerTable::addToHistogramsSkippingRefused(std::size_t n) {
  uint64_t lost = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t h = histogramOf_[pending_[i].peer];
    if (h == PeerHistograms::kRefused) {
      ++lost;
      continue;
    }
    histograms_->Add(h, pending_[i].rtt);
  }
  if (lost > 0) refuse(lost);
}

std::vector<PeerFigures> PeerTable::Take() {
  settle();
  // Interval numbers wrap after 2^32 intervals; 0 is never one, so a new flow (whose
  // PeerInterval is 0) always joins.
  if (++interval_ == 0) interval_ = 1;
  std::vector<PeerFigures> taken;
  taken.swap(peers_);
  if (histograms_ != nullptr) {
    histograms_->BeginFlows();
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (histogramOf_[i] != PeerHistograms::kRefused) histograms_->SetFlows(histogramOf_[i], taken[i].flows);
    }
    histogramOf_.clear();
    histogramRefused_ = false;
  }
  // The next interval likely meets as many peers: room for them at once, rather than
  // growing (and moving them) step by step on the packet path.
  index_.clear();
  index_.reserve(taken.size());
  peers_.reserve(taken.size());
  return taken;
}

}  // namespace fathom::flows
