#pragma once
// The projection of a view's circuit: each output row is computed from one
// input row, column by column, and keeps that row's rowid and weight (a
// deletion comes out as the deletion of the projected row). Nothing is
// kept in storage; eval and commit compute the same output at once.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarn_core/incremental/expr_compiler.h"
#include "quarn_core/incremental/incremental_operator.h"

namespace quarn_core::vdbe {
class ProgramState;
}

namespace quarn_core::incremental {

class ProjectOperator final : public IncrementalOperator {
 public:
  // `aliases` pair with the expressions and are not kept.
  static Result<std::unique_ptr<ProjectOperator>> from_compiled(std::vector<CompiledExpression> columns,
                                                                const std::vector<std::optional<std::string>>& aliases,
                                                                std::vector<std::string> input_column_names,
                                                                std::vector<std::string> output_column_names);
  ~ProjectOperator() override;

  io::IOStep<Delta> eval(EvalState& state, DbspStateCursors& cursors) override;
  io::IOStep<Delta> commit(DeltaPair& deltas, DbspStateCursors& cursors) override;
  void set_tracker(std::shared_ptr<ComputationTracker> tracker) override { tracker_ = std::move(tracker); }
  std::string debug() const override;

  // The output values of one input row. A failing expression gives
  // "Failed to execute compiled expression for the Project operator: "
  // and its error.
  Result<std::vector<Value>> project_values(std::span<const Value> values);

  const std::vector<CompiledExpression>& columns() const { return columns_; }
  const std::vector<std::string>& input_column_names() const { return input_names_; }
  const std::vector<std::string>& output_column_names() const { return output_names_; }

 private:
  ProjectOperator() = default;
  Result<Delta> project(const Delta& in);

  std::vector<CompiledExpression> columns_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
  std::shared_ptr<ComputationTracker> tracker_;
  // One register file per column, reused row after row.
  std::vector<std::unique_ptr<vdbe::ProgramState>> scratch_;
};

}  // namespace quarn_core::incremental
