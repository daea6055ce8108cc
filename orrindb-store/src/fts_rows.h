#pragma once
// The BM25 index's rows: fts_post (token, seq, ns, tf) and fts_doc (seq,
// len) per indexed grain, and the corpus counters the store keeps in memory.
// A grain is indexed exactly when it has an fts_doc row; its len is the sum
// of its tf values. Writers add fts_delta of their batch to the counters
// only after their COMMIT succeeds.
#include <cstdint>
#include <span>

#include "orrindb-store/src/grain_prep.h"

namespace orrindb_store {

struct FtsDelta {
  int64_t documents = 0;  // preps with at least one posting
  int64_t length = 0;     // the sum of their doc_len
  friend bool operator==(const FtsDelta&, const FtsDelta&) = default;
};

FtsDelta fts_delta(std::span<const GrainPrep> preps);

}  // namespace orrindb_store
