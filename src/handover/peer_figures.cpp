#include "handover/peer_figures.hpp"

#include <utility>

#include <absl/container/flat_hash_map.h>

namespace fathom::handover {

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

uint64_t DrawBelow(uint64_t& rng, uint64_t n) {
  // xorshift64*, scaled into [0, n) by a multiplication rather than a division.
  rng ^= rng >> 12;
  rng ^= rng << 25;
  rng ^= rng >> 27;
  const uint64_t r = rng * 0x2545f4914f6cdd1dULL;
  return static_cast<uint64_t>((static_cast<unsigned __int128>(r) * n) >> 64);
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
    const double u = static_cast<double>(DrawBelow(rng, uint64_t{1} << 53)) * kScale;
    const bool fromA = b.empty() || (!a.empty() && u * (leftA + leftB) < leftA);
    std::vector<uint64_t>& side = fromA ? a : b;
    const uint64_t i = DrawBelow(rng, side.size());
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

}  // namespace fathom::handover
