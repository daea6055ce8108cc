#pragma once
// The new MIN or MAX of a group's column after a batch. The aggregate keeps
// every non-NULL value of a MIN/MAX column in its state table, one row per
// value of a group with the value's multiplicity as weight, keyed (store,
// group, value) so that the key index holds a group's values in value
// order. The extreme changes only when the batch adds values or removes
// the current one; then it is the best of the added values and the first
// stored value, walking the index from the old extreme, that still has
// rows after the batch (stored weight plus the batch's net weight above
// 0: deleting one of two equal minima keeps the minimum).
//
// SQL-equal values (1 and 1.0) share one stored row, which keeps the form
// written first; the batch's changes to any of the forms count for it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quarn_core/incremental/aggregate_state.h"
#include "quarn_core/incremental/hash128.h"
#include "quarn_core/incremental/state_row_lookup.h"
#include "quarn_core/incremental/write_row.h"
#include "quarn_core/io/io_result.h"

namespace quarn_core::incremental {

// A MIN/MAX column of an aggregate: its number in the state table's
// storage ids, and which extremes the view reads.
struct AggColumnInfo {
  uint32_t index = 0;
  bool has_min = false;
  bool has_max = false;
};

// Per (column, one-value row with rowid 0): the net weight in a batch.
using ValueWeights = std::map<std::pair<uint32_t, HashableRow>, int64_t, DistinctKeyLess>;
// By group key text.
using MinMaxDeltas = std::map<std::string, ValueWeights>;

// The walk for one (group, column, extreme).
class ScanState {
 public:
  ScanState(std::optional<Value> candidate, int64_t storage_id, Hash128 zset, const ValueWeights* group_values,
            uint32_t column, bool is_min);
  // The new extreme; none when the group has no non-NULL value left.
  // Resumable: after IO call again.
  io::IOStep<std::optional<Value>> find_new_value(DbspStateCursors cursors);

 private:
  enum class Phase : uint8_t { CheckCandidate, ReadWeight, FetchNextCandidate, Done };
  // The batch's net weight of the candidate's value, and whether the batch
  // touches it at all.
  std::pair<int64_t, bool> batch_weight(const Value& v) const;
  std::optional<Value> best_with_added(const std::optional<Value>& stored) const;

  Phase phase_ = Phase::CheckCandidate;
  std::optional<Value> candidate_;
  int64_t storage_id_;
  Hash128 zset_;
  const ValueWeights* group_values_;  // owned by the RecomputeMinMax
  uint32_t column_;
  bool is_min_;
  int step_ = 0;  // cursor call within FetchNextCandidate
  std::optional<StateRowLookup> lookup_;
  std::optional<ImmutableRecord> seek_key_;
  std::optional<Value> result_;
};

class RecomputeMinMax {
 public:
  // Collects the (group, column, extreme) triples the batch may change.
  RecomputeMinMax(MinMaxDeltas deltas, const std::map<std::string, AggregateState>& existing,
                  const std::map<uint32_t, AggColumnInfo>& columns);
  // Sets the groups' mins and maxs (creating a group's state when absent;
  // an extreme without a value left is removed). Resumable: after IO call
  // again with the same arguments.
  io::IOStep<io::Unit> process(std::map<std::string, AggregateState>& existing, int64_t operator_id,
                               bool grouped, const std::map<uint32_t, AggColumnInfo>& columns,
                               DbspStateCursors cursors);
  size_t triples() const { return todo_.size(); }

 private:
  MinMaxDeltas deltas_;
  std::vector<std::tuple<std::string, uint32_t, bool>> todo_;  // group, column, is_min
  size_t pos_ = 0;
  std::optional<ScanState> scan_;
};

// A group's identity in the state table: the version-5 UUID of its key
// text, or 16 zero bytes for the one group of a view without GROUP BY.
Hash128 group_identity(bool grouped, const std::string& key_text);

}  // namespace quarn_core::incremental
