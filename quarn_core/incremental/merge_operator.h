#pragma once
// The union of two inputs of a view's circuit, and the rowid each output
// row gets. The rowid is derived from the row's key alone, never from a
// counter kept in memory: a circuit rebuilt after a reopen hands every row
// the rowid it had before, and new rows cannot take the rowids of stored
// ones.
//
// UNION ALL keys a row by its input and its source rowid (SipHash-1-3,
// zero keys, over the input's identifier and 0xFF, then over that hash and
// the rowid, both little-endian), so the same row of either input keeps
// apart. UNION keys a row by its values, the same row from both inputs
// alike; values equal in SQL are one row (1 and 1.0, 0.0 and -0.0).
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "quarn_core/incremental/incremental_operator.h"
#include "quarn_core/incremental/z_set.h"
#include "quarn_core/value.h"

namespace quarn_core::incremental {

struct UnionMode {
  struct All {
    std::string left_table;
    std::string right_table;
  };
  struct Distinct {};
  std::variant<All, Distinct> v = Distinct{};
};

// eval and commit give the left changes, then the right ones, each under
// its output rowid; nothing is written, no I/O waited for.
class MergeOperator final : public IncrementalOperator {
 public:
  MergeOperator(int64_t operator_id, UnionMode mode) : operator_id_(operator_id), mode_(std::move(mode)) {}

  io::IOStep<Delta> eval(EvalState& state, DbspStateCursors& cursors) override;
  io::IOStep<Delta> commit(DeltaPair& deltas, DbspStateCursors& cursors) override;
  void set_tracker(std::shared_ptr<ComputationTracker>) override {}
  std::string debug() const override;

  int64_t operator_id() const { return operator_id_; }
  const UnionMode& union_mode() const { return mode_; }

  // The changes with each row given its output rowid, weights unchanged.
  Delta transform_delta(const Delta& changes, bool from_left) const;

  // The output rowid of a row of UNION ALL's input `table` with `rowid`.
  static int64_t union_all_rowid(const std::string& table, int64_t rowid);
  // The output rowid of a row of UNION with `values`.
  static int64_t union_rowid(std::span<const Value> values);

 private:
  Delta merged(const DeltaPair& deltas) const;

  int64_t operator_id_;
  UnionMode mode_;
};

}  // namespace quarn_core::incremental
