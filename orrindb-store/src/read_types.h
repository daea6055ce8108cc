#pragma once
// What the store's read road hands back beyond grains and hashes.
#include <cstdint>
#include <optional>

namespace orrindb_store {

// Row counts of the memory file, each a whole-table count.
struct StoreStats {
  uint64_t grains = 0;          // every grain, superseded ones included
  uint64_t current = 0;         // grains not superseded
  uint64_t triples = 0;         // triple rows, current or not
  uint64_t terms = 0;           // the term dictionary
  uint64_t ops = 0;             // operation-log rows
  uint64_t events_indexed = 0;  // grains indexed by session
  friend bool operator==(const StoreStats&, const StoreStats&) = default;
};

// How hybrid recall digs: a diversity weight re-orders the fused list by
// maximal marginal relevance, expand searches the query's alternatives too,
// rerank asks every leg for a deeper pool.
struct RecallTuning {
  std::optional<float> diversity_lambda;
  bool expand = false;
  bool rerank = false;
};

}  // namespace orrindb_store
