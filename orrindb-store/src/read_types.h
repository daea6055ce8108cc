#pragma once
// What the store's read road hands back beyond grains and hashes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orrindb-core/hash.h"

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

// One version of a (namespace, subject, relation) chain, read from its
// decoded grain: a field that is missing or of another kind gives the empty
// text, 0 or 0.0.
struct HistoryEntry {
  orrindb_core::Hash hash;
  std::string object;
  int64_t created_at = 0;
  double confidence = 0.0;
  std::optional<orrindb_core::Hash> superseded_by;  // absent at the head
};

// What a check of the whole file found. The file passes when integrity is
// "ok" and both counts are 0.
struct VerifyReport {
  std::string integrity = "ok";  // or the engine's findings joined by "; "
  // Findings about the engine's own full-text tables, which hold none of the
  // memory's data: kept apart so that they cannot fail a check.
  std::vector<std::string> internal_fts_lines;
  uint64_t grains = 0;       // grain rows read
  uint64_t mismatches = 0;   // blob decodes, stored hash is not its content hash
  uint64_t undecodable = 0;  // blob does not decode
  bool passed() const { return integrity == "ok" && mismatches == 0 && undecodable == 0; }
};

// One (namespace, subject, relation) with more than one head: an open
// contradiction, its heads newest first.
struct ForkGroup {
  std::string ns;
  std::string subject;
  std::string relation;
  std::vector<orrindb_core::Hash> heads;
  friend bool operator==(const ForkGroup&, const ForkGroup&) = default;
};

}  // namespace orrindb_store
