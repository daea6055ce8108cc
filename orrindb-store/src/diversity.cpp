#include "orrindb-store/src/diversity.h"

#include <algorithm>
#include <limits>

namespace orrindb_store {

std::vector<int64_t> mmr_select(std::span<const int64_t> candidates,
                                const std::unordered_map<int64_t, float>& relevance,
                                const std::map<std::pair<int64_t, int64_t>, float>& pairs, float lambda,
                                uint64_t k) {
  const size_t n = candidates.size();
  const size_t target = static_cast<size_t>(std::min<uint64_t>(k, n));
  std::vector<int64_t> picked;
  picked.reserve(target);
  // Remaining candidates in pool order, with the relevance and the largest
  // similarity to the picked ones so far: one pass per pick updates it with
  // the newest pick only, instead of comparing with every pick again.
  struct Left {
    int64_t seq;
    float rel;
    float red;
  };
  std::vector<Left> left;
  left.reserve(n);
  for (int64_t seq : candidates) {
    auto it = relevance.find(seq);
    left.push_back({seq, it == relevance.end() ? 0.0f : it->second, 0.0f});
  }
  while (picked.size() < target) {
    size_t best = 0;
    float best_score = std::numeric_limits<float>::lowest();
    for (size_t i = 0; i < left.size(); ++i) {
      const float score = lambda * left[i].rel - (1.0f - lambda) * left[i].red;
      if (score > best_score) best_score = score, best = i;
    }
    const int64_t won = left[best].seq;
    picked.push_back(won);
    left.erase(left.begin() + static_cast<ptrdiff_t>(best));
    for (Left& c : left) {
      auto it = pairs.find(std::minmax(c.seq, won));
      // A NaN similarity fails the comparison and so is passed over.
      if (it != pairs.end() && it->second > c.red) c.red = it->second;
    }
  }
  return picked;
}

}  // namespace orrindb_store
