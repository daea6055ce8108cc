#pragma once
// Text search over the store's own BM25 tables. The search itself is a
// method of the store (it needs the term cache and the corpus counters);
// this header holds what the recall road shares with it.
#include <cstdint>
#include <span>
#include <string>

namespace orrindb_store {

// The seqs in decimal joined by "," without blanks ("12,7,105"): the only
// text ever pasted into an IN list of the store's statements, and only the
// program's own integers.
std::string seq_csv(std::span<const int64_t> seqs);

}  // namespace orrindb_store
