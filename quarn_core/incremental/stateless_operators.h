#pragma once
// The operators that keep nothing in storage: the input of one base table,
// and the filter (the union is MergeOperator). eval and commit compute the same output from
// the same input, at once (no I/O), and leave the cursors alone. A state
// or input the circuit never produces is an internal error.
#include <memory>
#include <string>

#include "quarn_core/incremental/filter_predicate.h"
#include "quarn_core/incremental/incremental_operator.h"

namespace quarn_core::incremental {

// The changes of the base table `name`, passed on unchanged.
class InputOperator final : public IncrementalOperator {
 public:
  explicit InputOperator(std::string name) : name_(std::move(name)) {}
  io::IOStep<Delta> eval(EvalState& state, DbspStateCursors& cursors) override;
  io::IOStep<Delta> commit(DeltaPair& deltas, DbspStateCursors& cursors) override;
  void set_tracker(std::shared_ptr<ComputationTracker>) override {}
  std::string debug() const override;

 private:
  std::string name_;
};

// The rows for which the predicate holds, weights unchanged.
class FilterOperator final : public IncrementalOperator {
 public:
  explicit FilterOperator(FilterPredicate predicate) : predicate_(std::move(predicate)) {}
  io::IOStep<Delta> eval(EvalState& state, DbspStateCursors& cursors) override;
  io::IOStep<Delta> commit(DeltaPair& deltas, DbspStateCursors& cursors) override;
  void set_tracker(std::shared_ptr<ComputationTracker> tracker) override { tracker_ = std::move(tracker); }
  std::string debug() const override { return "FilterOperator"; }

 private:
  Delta filter(const Delta& in) const;

  FilterPredicate predicate_;
  std::shared_ptr<ComputationTracker> tracker_;
};

}  // namespace quarn_core::incremental
