/*
 * Passes the left delta on, either whole or reduced to the rows a predicate accepts. eval in both
 * operators draws its input through take_single_input, which uses up the state, while commit only
 * reads the pair it is given. FilterOperator sends both through filter.
 */
#include "quarn_core/incremental/stateless_operators.h"

#include "quarn_common/debug_quote.h"

namespace quarn_core::incremental {

namespace {

TolveError internal(std::string m) { return TolveError::internal(std::move(m)); }

// The left changes of an Init state, taken out of it; the state ends Done.
Result<Delta> take_single_input(EvalState& state, const char* name) {
  auto* init = std::get_if<EvalState::Init>(&state.v);
  if (!init) {
    return Err(internal(std::string("internal error: entered unreachable code: ") + name +
                        " doesn't execute the state machine. Should be in Init state"));
  }
  if (!init->deltas.right.empty()) return Err(internal(std::string(name) + " expects right_delta to be empty"));
  Delta left = std::move(init->deltas.left);
  // init points into state.v, so left must be moved out before this assignment destroys the Init.
  // A second eval on the same state then meets the error above.
  state.v = EvalState::Done{};
  return left;
}

}  // namespace

io::IOStep<Delta> InputOperator::eval(EvalState& state, DbspStateCursors&) {
  return io::IOResult<Delta>::done(QTRY(take_single_input(state, "InputOperator")));
}

io::IOStep<Delta> InputOperator::commit(DeltaPair& deltas, DbspStateCursors&) {
  if (!deltas.right.empty()) return Err(internal("InputOperator expects right delta to be empty in commit"));
  // Not moved from, so the caller's pair still holds its changes.
  return io::IOResult<Delta>::done(deltas.left);
}

std::string InputOperator::debug() const { return "InputOperator { name: " + quarn_common::debug_quote(name_) + " }"; }

Delta FilterOperator::filter(const Delta& in) const {
  Delta out;
  for (const auto& [row, weight] : in.changes) {
    // Counts rows tested, including those the predicate drops.
    if (tracker_) tracker_->add(ComputationTracker::Counter::FilterEvaluations);
    // The predicate sees values and not the weight, so a row's insertion and deletion share one
    // fate: under a > 5, a = 7 passes at weight 1 and at -1, and a = 3 at neither.
    if (evaluate_predicate(predicate_, row.values())) out.insert(row, weight);
  }
  return out;
}

io::IOStep<Delta> FilterOperator::eval(EvalState& state, DbspStateCursors&) {
  const Delta left = QTRY(take_single_input(state, "FilterOperator"));
  return io::IOResult<Delta>::done(filter(left));
}

io::IOStep<Delta> FilterOperator::commit(DeltaPair& deltas, DbspStateCursors&) {
  if (!deltas.right.empty()) return Err(internal("FilterOperator expects right delta to be empty in commit"));
  return io::IOResult<Delta>::done(filter(deltas.left));
}

}  // namespace quarn_core::incremental
