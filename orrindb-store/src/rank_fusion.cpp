/*
 * Sums reciprocal-rank terms per seq in a hash map, then sorts the sums into one ranking.
 */
#include "orrindb-store/src/rank_fusion.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace orrindb_store {

uint64_t recall_pool_size(uint64_t k, bool deep) {
  if (deep) return std::max<uint64_t>(k, 64);
  return k > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max() : 2 * k;
}

std::vector<std::pair<int64_t, double>> fuse_ranked_lists(std::span<const std::vector<int64_t>> lists) {
  // A seq first in one list and second in another scores 1/60 + 1/61, about 0.033, ahead of one
  // that is first in a single list, about 0.017.
  std::unordered_map<int64_t, double> scores;
  for (const std::vector<int64_t>& list : lists)
    for (size_t r = 0; r < list.size(); ++r) scores[list[r]] += 1.0 / (static_cast<double>(r) + 60.0);
  std::vector<std::pair<int64_t, double>> out(scores.begin(), scores.end());
  // Sums of finite positive terms: the order is total without a NaN rule.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    // The map's iteration order is unspecified; this tie-break keeps equal scores in a fixed
    // order.
    return a.first > b.first;
  });
  return out;
}

}  // namespace orrindb_store
