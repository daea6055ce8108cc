#pragma once
// The inner equi-join of a view's circuit. The change of L ⋈ R for a batch
// (ΔL, ΔR) is ΔL ⋈ ΔR + ΔL ⋈ R + L ⋈ ΔR, L and R as stored before the
// batch. Both inputs are stored, with their weights, in the view's state
// table (operator_state.h): a left row under node << 16, a right row under
// (node << 16) | 4, keyed by the hash of its join key and its own hash.
// The rule holds as well when one table is both inputs (a self-join): its
// one change is then both ΔL and ΔR, and ΔA ⋈ ΔA + ΔA ⋈ A + A ⋈ ΔA, A as
// stored on each side before the batch, is the change of A ⋈ A.
//
// Keys match as SQL's = does: a NULL matches nothing (a row with a NULL in
// its key is neither stored nor looked up: it never joins), 1 matches 1.0
// (the key hash takes an integral real as the integer), and the two sides'
// affinities convert the values the comparison converts (an INTEGER column
// against a TEXT one compares '1' as 1).
//
// A joined row's rowid comes from the two rows it joins (their rowids and
// values), so equal joined rows of different input rows stay apart, as the
// query returns them, and the deletion of an input row retracts exactly
// the rows it made.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarn_core/affinity.h"
#include "quarn_core/incremental/incremental_operator.h"
#include "quarn_core/incremental/join_row_reader.h"
#include "quarn_core/incremental/logical_plan.h"
#include "quarn_core/incremental/operator_state.h"
#include "quarn_core/incremental/z_set.h"
#include "quarn_core/result.h"

namespace quarn_core::incremental {

class JoinOperator;

// One evaluation in progress; lives in the caller's EvalState.
struct JoinEvalState {
  enum class Phase : uint8_t { ProcessDeltaJoin, ProcessLeftJoin, ProcessRightJoin, Done };
  Phase phase = Phase::ProcessDeltaJoin;
  DeltaPair deltas;  // consolidated: each row once, no zero weight
  Delta output;
  size_t current_idx = 0;
  // The key of change `current_idx` and its hash, computed once for all
  // the stored rows it reads.
  std::optional<std::pair<std::vector<Value>, Hash128>> current_key;
  std::optional<Hash128> last_row_scanned;
  std::optional<JoinRowReader> reader;

  io::IOStep<Delta> process(const JoinOperator& op, DbspStateCursors cursors);
};

class JoinOperator final : public IncrementalOperator {
 public:
  // Only Inner: every other type is a parse error naming it. `conversions`
  // holds, per key pair, the affinity applied to the left and to the right
  // value before they are compared (Blob: none).
  struct KeyConversion {
    Affinity left = Affinity::Blob;
    Affinity right = Affinity::Blob;
  };
  static Result<std::unique_ptr<JoinOperator>> create(int64_t operator_id, JoinType join_type,
                                                      std::vector<size_t> left_key_indices,
                                                      std::vector<size_t> right_key_indices,
                                                      std::vector<std::string> left_columns,
                                                      std::vector<std::string> right_columns,
                                                      std::vector<KeyConversion> conversions = {});

  io::IOStep<Delta> eval(EvalState& state, DbspStateCursors& cursors) override;
  io::IOStep<Delta> commit(DeltaPair& deltas, DbspStateCursors& cursors) override;
  void set_tracker(std::shared_ptr<ComputationTracker> tracker) override { tracker_ = std::move(tracker); }
  std::string debug() const override;

  int64_t operator_id() const { return operator_id_; }
  JoinType join_type() const { return join_type_; }
  const std::vector<size_t>& left_key_indices() const { return left_keys_; }
  const std::vector<size_t>& right_key_indices() const { return right_keys_; }
  int64_t left_store() const { return join_left_store(operator_id_); }
  int64_t right_store() const { return join_right_store(operator_id_); }

  // A row with rowid 0 and the values at `key_indices`, NULL past the end.
  static HashableRow extract_join_key(std::span<const Value> values, std::span<const size_t> key_indices);
  // The key of a row of one side, its values converted for the comparison
  // (bare values: a key is compared and hashed as a key, never as a row).
  std::vector<Value> side_key(std::span<const Value> values, bool left) const;
  // The key values of two sides match: equal value by value (1 equals
  // 1.0), a NULL matching nothing.
  static bool keys_match(std::span<const Value> left_key, std::span<const Value> right_key);
  // What stored rows of a key are found by: equal for matching keys.
  static Hash128 key_hash(std::span<const Value> key);
  static bool has_null(std::span<const Value> key);
  // Appends the row of the left values then the right values, weight
  // left_weight * right_weight, its rowid derived from both rows' hashes.
  static void combine_rows(const HashableRow& left, int64_t left_weight, const HashableRow& right,
                           int64_t right_weight, Delta& output);

  const std::shared_ptr<ComputationTracker>& tracker() const { return tracker_; }

 private:
  JoinOperator() = default;

  struct CommitState {
    enum class Phase : uint8_t { Idle, Eval, CommitLeftDelta, CommitRightDelta, Invalid };
    Phase phase = Phase::Idle;
    DeltaPair input;  // the batch under way, as given
    EvalState eval;
    Delta output;
    size_t current_idx = 0;
    WriteRow write_row;
  };
  // One side's committed change written to its store.
  io::IOStep<io::Unit> write_side(const Delta& delta, bool left, DbspStateCursors& cursors);

  int64_t operator_id_ = 0;
  JoinType join_type_ = JoinType::Inner;
  std::vector<size_t> left_keys_;
  std::vector<size_t> right_keys_;
  std::vector<std::string> left_columns_;
  std::vector<std::string> right_columns_;
  std::vector<KeyConversion> conversions_;
  std::shared_ptr<ComputationTracker> tracker_;
  CommitState commit_;
};

// Each row once with its summed weight, rows netting to 0 left out, in the
// order rows first appear.
Delta consolidate(const Delta& delta);

}  // namespace quarn_core::incremental
