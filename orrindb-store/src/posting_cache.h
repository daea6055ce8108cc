#pragma once
// The text index's postings as the per-term query returns them, kept in
// memory between searches. A common term has a posting in most grains, and
// reading them all through SQL for every search costs far more than the
// scoring; kept here, a search reads only the terms it has not met yet.
//
// The lists hold the committed state of the file as of the store's write
// generation `gen`: any statement the store runs for writing moves the
// generation on and so drops the lists at the next search, except the
// write road's own batches, which append their postings after their COMMIT.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orrindb-core/deserialize.h"

namespace orrindb_store {

// One term's postings in one namespace, by seq ascending (rows of one seq
// in the order they came): seq, tf and len as the search reads them.
struct TermPostings {
  std::vector<int64_t> seqs;
  std::vector<int64_t> tfs;
  std::vector<int64_t> lens;
};

struct PostingCache {
  // Postings held at most; past it the lists are dropped and refilled.
  static constexpr size_t kMaxPostings = size_t{1} << 20;

  uint64_t gen = 0;
  size_t postings = 0;
  // Vocabulary ids of the tokens met, as the file has them.
  std::unordered_map<std::string, int64_t, orrindb_core::TextHash, std::equal_to<>> vocab;
  // By (namespace term id, vocabulary id).
  std::map<std::pair<int64_t, int64_t>, TermPostings> lists;

  void clear() {
    postings = 0;
    vocab.clear();
    lists.clear();
  }
};

}  // namespace orrindb_store
