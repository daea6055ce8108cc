/*
 * Evaluates a list of compiled expressions against each change of a delta. eval and commit differ
 * in how they receive input: eval takes the left delta out of an Init state, commit reads the pair
 * it is lent. Both refuse a non-empty right delta and hand the left one to project, which calls
 * project_values once per change.
 */
#include "quarn_core/incremental/project_operator.h"

#include "quarn_common/debug_quote.h"
#include "quarn_core/vdbe/program_state.h"

namespace quarn_core::incremental {

namespace {

TolveError internal(std::string m) { return TolveError::internal(std::move(m)); }

std::string names_debug(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quarn_common::debug_quote(names[i]);
  }
  return out + "]";
}

}  // namespace

Result<std::unique_ptr<ProjectOperator>> ProjectOperator::from_compiled(
    std::vector<CompiledExpression> columns, const std::vector<std::optional<std::string>>& aliases,
    std::vector<std::string> input_column_names, std::vector<std::string> output_column_names) {
  (void)aliases;
  std::unique_ptr<ProjectOperator> op(new ProjectOperator());
  // Sized before columns is moved from below. Expression i runs with slot i, so scratch_ and
  // columns_ must keep the same length.
  op->scratch_.resize(columns.size());
  op->columns_ = std::move(columns);
  op->input_names_ = std::move(input_column_names);
  op->output_names_ = std::move(output_column_names);
  return op;
}

// Defined here because scratch_ owns ProgramState objects, which the header only forward-declares;
// deleting them needs the complete type.
ProjectOperator::~ProjectOperator() = default;

// The first failing expression ends the row, and through project the whole delta, so no partial
// output gets out.
Result<std::vector<Value>> ProjectOperator::project_values(std::span<const Value> values) {
  std::vector<Value> out;
  out.reserve(columns_.size());
  for (size_t i = 0; i < columns_.size(); ++i) {
    auto v = columns_[i].evaluate(values, scratch_[i]);
    if (!v) {
      const TolveError& e = v.error();
      return Err(TolveError::internal("Failed to execute compiled expression for the Project operator: " +
                                      e.to_string()));
    }
    out.push_back(std::move(*v));
  }
  return out;
}

Result<Delta> ProjectOperator::project(const Delta& in) {
  Delta out;
  out.changes.reserve(in.changes.size());
  for (const auto& [row, weight] : in.changes) {
    if (tracker_) tracker_->add(ComputationTracker::Counter::ProjectOperations);
    auto values = QTRY(project_values(row.values()));
    // With the single column a + b, row 7 holding (3, 4) at weight -1 becomes row 7 holding (7) at
    // weight -1.
    out.insert(HashableRow(row.rowid(), std::move(values)), weight);
  }
  return out;
}

io::IOStep<Delta> ProjectOperator::eval(EvalState& state, DbspStateCursors&) {
  auto* init = std::get_if<EvalState::Init>(&state.v);
  if (!init) {
    return Err(internal("internal error: entered unreachable code: ProjectOperator doesn't execute the state "
                        "machine. Should be in Init state"));
  }
  if (!init->deltas.right.empty()) return Err(internal("ProjectOperator expects right_delta to be empty"));
  Delta left = std::move(init->deltas.left);
  // init points into state.v, so the delta is moved out before this assignment destroys it. Done
  // is set even if the projection then fails, so a second eval on this state is an error.
  state.v = EvalState::Done{};
  return io::IOResult<Delta>::done(QTRY(project(left)));
}

io::IOStep<Delta> ProjectOperator::commit(DeltaPair& deltas, DbspStateCursors&) {
  if (!deltas.right.empty()) return Err(internal("ProjectOperator expects right delta to be empty in commit"));
  return io::IOResult<Delta>::done(QTRY(project(deltas.left)));
}

std::string ProjectOperator::debug() const {
  std::string cols = "[";
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i) cols += ", ";
    cols += columns_[i].debug();
  }
  cols += "]";
  return "ProjectOperator { columns: " + cols + ", input_column_names: " + names_debug(input_names_) +
         ", output_column_names: " + names_debug(output_names_) + " }";
}

}  // namespace quarn_core::incremental
