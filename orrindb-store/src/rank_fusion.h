#pragma once
// Reciprocal-rank fusion of the ranked lists of recall's legs, and the pool
// size each leg is asked for.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace orrindb_store {

// Candidates each leg is asked for: max(k, 64) when the caller reranks or
// diversifies, else 2k; saturating instead of wrapping.
uint64_t recall_pool_size(uint64_t k, bool deep);

// Every list adds 1 / (r + 60) to the seq at position r (from 0), lists and
// positions taken in the order given, in 64-bit floats. The result is
// (seq, score) by score descending, equal scores newer (larger seq) first.
std::vector<std::pair<int64_t, double>> fuse_ranked_lists(std::span<const std::vector<int64_t>> lists);

}  // namespace orrindb_store
