#pragma once
// The aggregate node of a view's circuit: GROUP BY with COUNT, SUM, AVG,
// MIN and MAX (COUNT, SUM and AVG also DISTINCT), and SELECT DISTINCT (no
// aggregates: the group is the whole row). For each group a batch touches
// it retracts the group's previous view row and inserts its new one.
//
// What it keeps in the view's state table (storage ids per operator_state.h):
//   group state     (node << 16, group identity, 16 zero bytes): the
//                   group's AggregateState blob; weight 1 while the group
//                   has rows (a view without GROUP BY keeps its row for
//                   good); none for SELECT DISTINCT
//   MIN/MAX values  ((node << 16) | (index << 2) | 1, group identity, the
//                   value): weight = the value's rows in the group times
//                   the MIN and MAX aggregates on the column
//   DISTINCT values ((node << 16) | (column << 2) | 2, group identity,
//                   hash of (column, value)): weight = the value's rows;
//                   SELECT DISTINCT keeps its rows under column 0 with the
//                   group key text as value, and in the value column the
//                   state blob of the row its view shows (to retract that
//                   very row when the group goes)
// NULLs are never kept as values. An evaluation reads the state of the
// groups the batch touches only.
//
// Groups: values SQL's GROUP BY takes as one are one group (1 and 1.0;
// texts equal under the column's collation), see group_key_text. The view
// row of a group is keyed by group_rowid. Without GROUP BY the view holds
// its one row also over no input row: COUNT 0, the others NULL; before
// anything was stored that row is empty_row(), which the view's population
// inserts.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quarn_core/collation.h"
#include "quarn_core/incremental/aggregate_merge.h"
#include "quarn_core/incremental/incremental_operator.h"
#include "quarn_core/incremental/min_max_recompute.h"
#include "quarn_core/incremental/state_row_lookup.h"
#include "quarn_core/result.h"

namespace quarn_core::incremental {

class AggregateOperator;

// The new view rows and group states of one evaluated batch, and which
// groups had stored state before it.
struct AggregateOutput {
  AggregateMergeResult merged;
  std::set<std::string> stored;
};

// One evaluation in progress: fetches the touched groups' states, the
// weights of the batch's DISTINCT values, the new MIN/MAX, then merges.
// Lives in the caller's EvalState; the operator keeps none.
struct AggregateEvalState {
  enum class Phase : uint8_t { FetchGroups, FetchDistinct, RecomputeMinMax, Done };
  struct DistinctFetch {
    std::string group;
    uint32_t column;
    HashableRow row;  // rowid the column, the value; its hash is the element id
  };

  Phase phase = Phase::FetchGroups;
  Delta delta;
  // One per distinct key text of the batch, in ascending byte order.
  std::vector<std::pair<std::string, std::vector<Value>>> groups_to_read;
  size_t current_idx = 0;
  std::map<std::string, AggregateState> existing_groups;
  std::map<std::string, std::vector<Value>> old_values;
  std::set<std::string> pre_existing_groups;
  std::set<std::string> stored;
  std::vector<DistinctFetch> distinct_fetches;
  std::optional<StateRowLookup> lookup;
  std::optional<RecomputeMinMax> recompute;
  AggregateOutput output;

  io::IOStep<AggregateOutput> process_delta(const AggregateOperator& op, DbspStateCursors cursors);

 private:
  void plan_distinct_fetches(const AggregateOperator& op);
};

class AggregateOperator final : public IncrementalOperator {
 public:
  // `column_collations` holds the input columns' collations (missing ones
  // are BINARY). Refused with a parse error: a GROUP BY column under a
  // custom collation, and a MIN, MAX or DISTINCT aggregate over a column
  // whose collation is not BINARY (the stored values keep BINARY order).
  static Result<std::unique_ptr<AggregateOperator>> create(int64_t operator_id, std::vector<size_t> group_by,
                                                           std::vector<AggregateFunction> aggregates,
                                                           std::vector<std::string> input_column_names,
                                                           std::vector<CollationSeq> column_collations = {});

  io::IOStep<Delta> eval(EvalState& state, DbspStateCursors& cursors) override;
  io::IOStep<Delta> commit(DeltaPair& deltas, DbspStateCursors& cursors) override;
  void set_tracker(std::shared_ptr<ComputationTracker> tracker) override { shape_.tracker = std::move(tracker); }
  std::string debug() const override;

  // Evaluates the batch in `state` (Init, then Aggregate while it waits for
  // I/O); an empty batch gives an empty output without reading anything.
  io::IOStep<AggregateOutput> eval_internal(EvalState& state, DbspStateCursors cursors) const;

  // The view rows before anything was stored: the one row of a view
  // without GROUP BY over no input (COUNT 0, the others NULL), else none.
  Delta empty_row() const;

  int64_t operator_id() const { return operator_id_; }
  const AggregateShape& shape() const { return shape_; }
  bool grouped() const { return !shape_.group_by.empty(); }
  bool is_distinct_only() const { return shape_.is_distinct_only(); }
  const std::map<uint32_t, AggColumnInfo>& column_min_max() const { return column_min_max_; }
  const std::vector<uint32_t>& distinct_columns() const { return distinct_columns_; }
  const std::vector<std::string>& input_column_names() const { return input_column_names_; }

  // Per group key text, (column, value row with rowid 0) → net weight, once
  // per MIN or MAX aggregate over the column; NULLs left out.
  MinMaxDeltas extract_min_max_deltas(const Delta& delta) const;
  // Per group key text, (column, distinct_value_row) → net weight; for
  // SELECT DISTINCT (0, the key text as a row under column 0).
  MinMaxDeltas extract_distinct_deltas(const Delta& delta) const;

 private:
  AggregateOperator() = default;

  struct PendingWrite {
    std::vector<Value> key;     // operator_id, zset_id, element_id
    std::vector<Value> record;  // the key, then the value
    int64_t weight;
  };
  // The state rows a committed batch changes, in the order written.
  Result<std::vector<PendingWrite>> state_writes(const Delta& input, const AggregateOutput& out) const;

  struct CommitState {
    enum class Phase : uint8_t { Idle, Eval, Persist };
    Phase phase = Phase::Idle;
    Delta input;  // the batch under way
    EvalState eval;
    Delta output;
    std::vector<PendingWrite> writes;
    size_t current_idx = 0;
    WriteRow write_row;
  };

  int64_t operator_id_ = 0;
  AggregateShape shape_;
  std::vector<std::string> input_column_names_;
  std::map<uint32_t, AggColumnInfo> column_min_max_;
  std::vector<uint32_t> distinct_columns_;
  CommitState commit_;
};

}  // namespace quarn_core::incremental
