#include "sniffer/peer_stats.hpp"

#include "sniffer/peer_histograms.hpp"

#include <utility>

namespace fathom::sniffer {

std::string PeerKey::Text() const {
  char buf[2 * (kMaxIPText + 2) + 1];
  char* end = buf;
  for (const IPAddress* ip : {&Local, &Remote}) {
    if (ip == &Remote) *end++ = '-';
    if (ip->IsV6()) *end++ = '[';
    end = ip->Format(end);
    if (ip->IsV6()) *end++ = ']';
  }
  return std::string(buf, end);
}

uint64_t PeerTable::Below(uint64_t& rng, uint64_t n) {
  // xorshift64*, scaled into [0, n) by a multiplication rather than a division.
  rng ^= rng >> 12;
  rng ^= rng << 25;
  rng ^= rng >> 27;
  const uint64_t r = rng * 0x2545f4914f6cdd1dULL;
  return static_cast<uint64_t>((static_cast<unsigned __int128>(r) * n) >> 64);
}

uint32_t PeerTable::join(TCPAccounting& flow) {
  const PeerKey key{flow.LocalAddress(), flow.RemoteAddress()};
  auto [it, added] = index_.try_emplace(key, static_cast<uint32_t>(peers_.size()));
  if (added) {
    peers_.push_back(PeerFigures{{}, key, 0, {}});
    if (histograms_ != nullptr) histogramOf_.push_back(histograms_->Join(key));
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
  if (histograms_ != nullptr) addToHistograms(n);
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

std::vector<PeerFigures> PeerTable::Take() {
  settle();
  // Interval numbers wrap after 2^32 intervals; 0 is never one, so a new flow (whose
  // PeerInterval is 0) always joins.
  if (++interval_ == 0) interval_ = 1;
  std::vector<PeerFigures> taken;
  taken.swap(peers_);
  if (histograms_ != nullptr) {
    histograms_->BeginFlows();
    for (std::size_t i = 0; i < taken.size(); ++i) histograms_->SetFlows(histogramOf_[i], taken[i].flows);
    histogramOf_.clear();
  }
  // The next interval likely meets as many peers: room for them at once, rather than
  // growing (and moving them) step by step on the packet path.
  index_.clear();
  index_.reserve(taken.size());
  peers_.reserve(taken.size());
  return taken;
}

void PeerFigures::Merge(const PeerFigures& other, std::size_t keep, uint64_t& rng) {
  const uint64_t mine = rtt.Count(), theirs = other.rtt.Count();
  rtt.Merge(other.rtt);
  flows += other.flows;
  if (keep == 0 || other.kept.empty()) return;
  // Both subsamples whole (each held every sample it was offered) and room for both:
  // together they are every sample.
  if (kept.size() + other.kept.size() <= keep && kept.size() == mine && other.kept.size() == theirs) {
    kept.insert(kept.end(), other.kept.begin(), other.kept.end());
    return;
  }
  // Otherwise each kept sample stands for count / kept samples of its side: draw `keep`
  // of them, each time from a side with a chance in proportion to the samples it still
  // stands for.
  std::vector<uint64_t> a = std::move(kept), b = other.kept;
  double leftA = static_cast<double>(mine), leftB = static_cast<double>(theirs);
  const double perA = a.empty() ? 0 : leftA / static_cast<double>(a.size());
  const double perB = leftB / static_cast<double>(b.size());
  kept.clear();
  while (kept.size() < keep && (!a.empty() || !b.empty())) {
    constexpr double kScale = 0x1p-53;
    const double u = static_cast<double>(PeerTable::Below(rng, uint64_t{1} << 53)) * kScale;
    const bool fromA = b.empty() || (!a.empty() && u * (leftA + leftB) < leftA);
    std::vector<uint64_t>& side = fromA ? a : b;
    const uint64_t i = PeerTable::Below(rng, side.size());
    kept.push_back(side[i]);
    side[i] = side.back();
    side.pop_back();
    (fromA ? leftA : leftB) -= fromA ? perA : perB;
  }
}

void MergePeers(std::vector<PeerFigures>& into, std::vector<PeerFigures>& from, std::size_t keep) {
  if (from.empty()) return;
  if (into.empty()) {
    into.swap(from);
    return;
  }
  absl::flat_hash_map<PeerKey, std::size_t> at;
  at.reserve(into.size());
  for (std::size_t i = 0; i < into.size(); ++i) at.emplace(into[i].key, i);
  uint64_t rng = 0x9e3779b97f4a7c15ULL ^ into.size();
  for (PeerFigures& p : from) {
    auto [it, added] = at.try_emplace(p.key, into.size());
    if (added) {
      into.push_back(std::move(p));
    } else {
      into[it->second].Merge(p, keep, rng);
    }
  }
  from.clear();
}

}  // namespace fathom::sniffer
