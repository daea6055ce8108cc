#pragma once
// Diversity for hybrid recall: maximal marginal relevance, a greedy pick
// that weighs each candidate's relevance to the query against its largest
// similarity to what was already picked.
#include <cstdint>
#include <map>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orrindb_store {

// Picks min(k, candidates) of `candidates` (each present in `relevance`),
// one at a time: the remaining candidate with the greatest
//   lambda * relevance - (1 - lambda) * redundancy
// in 32-bit floats, where redundancy is the largest of 0 and its
// similarities to every picked one (a missing pair counts 0, a NaN one is
// passed over); the earliest candidate wins ties, and the first remaining
// one wins when no score is a number. `pairs` is keyed (smaller seq, larger
// seq). `lambda` is taken as given (the caller clamps it).
std::vector<int64_t> mmr_select(std::span<const int64_t> candidates,
                                const std::unordered_map<int64_t, float>& relevance,
                                const std::map<std::pair<int64_t, int64_t>, float>& pairs, float lambda,
                                uint64_t k);

}  // namespace orrindb_store
