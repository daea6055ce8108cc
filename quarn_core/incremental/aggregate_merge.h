#pragma once
// The arithmetic of the aggregate operator: a delta of weighted input rows
// applied to the states of the groups it touches, and the view rows that
// change with them (the previous row of each touched group retracted, its
// new row inserted).
//
// The operator fetches, before the merge, each touched group's stored
// state and previous view row, the stored weights of the DISTINCT values in
// the delta, each in all its forms (distinct_value_rows), into the states'
// distinct_value_weights, and the MIN and MAX of the groups (into mins and
// maxs); the merge computes the rest:
//   - COUNT(*) by row weight; COUNT(c), SUM and AVG over non-NULL values.
//   - DISTINCT by value: a value counts once while its weight in the group
//     is 1 or more, whatever number of rows carries it. 1 and 1.0 are one
//     value, as in SQL; while an integer copy is present the integer is
//     the one summed, else the real (the engine sums the first in scan
//     order, which a view does not know).
//   - Each entry of the state (kind and column) changes once per row, also
//     when several aggregates of the view read it.
// A view without GROUP BY always has its one row, as its query does, also
// once every input row is deleted (COUNT 0, SUM NULL).
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarn_core/collation.h"
#include "quarn_core/incremental/aggregate_state.h"
#include "quarn_core/incremental/incremental_operator.h"
#include "quarn_core/incremental/z_set.h"
#include "quarn_core/result.h"

namespace quarn_core::incremental {

// What the merge reads of the operator.
struct AggregateShape {
  std::vector<size_t> group_by;               // input columns, in key order
  std::vector<AggregateFunction> aggregates;  // the view's aggregate columns
  std::shared_ptr<ComputationTracker> tracker;  // counts one update per change
  // The collation of each group_by column; missing ones are BINARY.
  std::vector<CollationSeq> group_collations;

  bool is_distinct_only() const { return aggregates.empty(); }
  // The columns of the DISTINCT aggregates, ascending, each once.
  std::vector<uint32_t> distinct_columns() const;
  // The row's values at group_by; NULL past the row's end.
  std::vector<Value> group_key(std::span<const Value> row) const;
  // group_key_text under the group columns' collations.
  std::string key_text(std::span<const Value> key) const;
};

// The values' diagnostic renderings joined by ",": the key of every
// per-group map, and the name the group's identity is derived from.
// Values SQL's GROUP BY and DISTINCT take as one give one text: a real
// that holds an integer renders as that integer (1.0 as 1, -0.0 as 0), a
// JSON text as plain text. Under a collation, a text renders as the form
// that collation compares: NOCASE folds ASCII letters to lower case, RTRIM
// drops trailing spaces, a locale collation gives its sort key (in hex).
// Custom collations have no such form (the operator refuses them).
std::string group_key_text(std::span<const Value> key, std::span<const CollationSeq> collations = {});
// The rowid of a group's view row: 0 without GROUP BY; else bytes 8 to 15
// of the group's identity (always negative).
int64_t group_rowid(bool grouped, const std::string& key_text);

struct AggregateMergeResult {
  Delta output;
  // Key text to (key values, the group's new state), for the commit to
  // write.
  std::map<std::string, std::pair<std::vector<Value>, AggregateState>> computed;
};

// `groups` holds the fetched state of the groups (a group missing is new)
// and is updated in place; `old_values` the previous view row of the
// groups that had one; `pre_existing` the groups of a plain DISTINCT that
// existed before the delta.
Result<AggregateMergeResult> merge_delta_with_existing(const AggregateShape& shape, const Delta& delta,
                                                       std::map<std::string, AggregateState>& groups,
                                                       const std::map<std::string, std::vector<Value>>& old_values,
                                                       const std::set<std::string>& pre_existing);

}  // namespace quarn_core::incremental
