#pragma once
// Weighted row sets, the currency of the incremental operators: a change
// list (Delta) pairs rows with signed weights (+1 added, -1 removed, larger
// magnitudes count copies); a consolidated Z-set (SimpleZSet) holds each
// distinct row once with its net, non-zero weight.
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarn_core/incremental/hash128.h"
#include "quarn_core/seek.h"
#include "quarn_core/value.h"

namespace quarn_core::incremental {

// A row with the hash of its rowid and values, computed once when the row
// is made. Rows are the same Z-set element when rowid, values and hash
// agree (so 1 and 1.0 make different rows: their hashes differ).
class HashableRow {
 public:
  HashableRow(int64_t rowid, std::vector<Value> values);

  int64_t rowid() const { return rowid_; }
  const std::vector<Value>& values() const { return values_; }
  const Hash128& cached_hash() const { return hash_; }

  friend bool operator==(const HashableRow& a, const HashableRow& b);

 private:
  int64_t rowid_;
  std::vector<Value> values_;
  Hash128 hash_;
};

// By rowid, then the values in the engine's order of values, a shorter
// prefix first; the hash takes no part.
struct HashableRowLess {
  bool operator()(const HashableRow& a, const HashableRow& b) const;
};

struct HashableRowHasher {
  size_t operator()(const HashableRow& r) const noexcept { return Hash128Hasher{}(r.cached_hash()); }
};

// A change list: the same row may appear several times, weights of 0 too.
struct Delta {
  std::vector<std::pair<HashableRow, int64_t>> changes;
  bool empty() const { return changes.empty(); }
  void insert(HashableRow row, int64_t weight) { changes.emplace_back(std::move(row), weight); }
};

// The two inputs of a two-input operator; one-input operators use `left`.
struct DeltaPair {
  Delta left;
  Delta right;
};

// The changes of one circuit run, by the name of the table they touch.
class DeltaSet {
 public:
  // A copy of the changes recorded for `table` (exact name), or none.
  Delta get(const std::string& table) const;
  // Records `delta` for `table`, replacing what was recorded before.
  void insert(const std::string& table, Delta delta) { deltas_.insert_or_assign(table, std::move(delta)); }
  // The changes recorded for `table`, made empty when none were.
  Delta& changes_of(const std::string& table) { return deltas_[table]; }
  bool empty() const { return deltas_.empty(); }
  // No table has a change (also when tables are named with empty changes).
  bool all_empty() const;
  const std::unordered_map<std::string, Delta>& entries() const { return deltas_; }

 private:
  std::unordered_map<std::string, Delta> deltas_;
};

// Each distinct row once with its net weight; never a weight of 0.
class SimpleZSet {
 public:
  using Map = std::map<HashableRow, int64_t, HashableRowLess>;

  static SimpleZSet from_delta(const std::vector<std::pair<HashableRow, int64_t>>& changes);

  // Every entry with the rowid `op` selects from `rowid` (GE or LE with
  // eq_only: that rowid itself; else the nearest qualifying one), in map
  // order; empty when none qualifies.
  std::vector<std::pair<HashableRow, int64_t>> seek(int64_t rowid, SeekOp op) const;

  const Map& entries() const { return map_; }

 private:
  Map map_;
};

}  // namespace quarn_core::incremental
