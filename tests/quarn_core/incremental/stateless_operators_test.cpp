// The input, filter and union operators behind the circuit's interface:
// eval from an Init state to Done, commit of the same input, the tracker,
// and the states and inputs the circuit never produces.
#include <gtest/gtest.h>

#include "quarn_core/incremental/merge_operator.h"
#include "quarn_core/incremental/stateless_operators.h"

namespace quarn_test {
namespace {

namespace inc = quarn_core::incremental;
using quarn_core::Value;
using P = inc::FilterPredicate;

// Feeds small deltas of one-column rows to three operators and compares values, weights and order
// with what comes out. Evaluation takes a state by reference and moves it from Init to Done, so a
// state is good for one evaluation, while commit takes a pair of deltas directly. Rowids here
// start at 1 in each delta, so two deltas can hold the same rowid; shown() leaves rowids out, and
// a test that cares about them looks at the changes directly.
inc::Delta rows(std::initializer_list<std::pair<int64_t, int64_t>> values_and_weights) {
  inc::Delta d;
  int64_t rowid = 1;
  for (const auto& [v, w] : values_and_weights) d.insert(inc::HashableRow(rowid++, {Value::integer(v)}), w);
  return d;
}

// Keeps the order of the changes and does not merge equal values, so a test sees duplicates and
// order as the operator gave them.
std::vector<std::pair<int64_t, int64_t>> shown(const inc::Delta& d) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& [row, w] : d.changes) out.emplace_back(row.values().at(0).as_integer(), w);
  return out;
}

TEST(StatelessOperators, FilterEvalAndCommit) {
  // The interface asks for state cursors, but these operators are run without a database, so a
  // default-made set is enough for the whole test.
  inc::DbspStateCursors none;
  inc::FilterOperator filter(P{P::CompareValue{P::Op::GreaterThan, 0, Value::integer(1)}});
  auto tracker = std::make_shared<inc::ComputationTracker>();
  filter.set_tracker(tracker);

  auto state = inc::EvalState::init({rows({{1, 1}, {2, -1}, {3, 2}}), {}});
  auto out = filter.eval(state, none);
  ASSERT_TRUE(out.has_value());
  // The predicate is column 0 > 1: value 1 is dropped, 2 and 3 pass. Weights play no part in the
  // choice and go through unchanged, so the deletion of 2 at weight -1 is kept.
  EXPECT_EQ(shown(out->value()), (std::vector<std::pair<int64_t, int64_t>>{{2, -1}, {3, 2}}));
  EXPECT_TRUE(std::holds_alternative<inc::EvalState::Done>(state.v));
  // The counter goes up once per input row, passed or not: 3 rows, although 2 came out and the
  // weights have other sums.
  EXPECT_EQ(tracker->get(inc::ComputationTracker::Counter::FilterEvaluations), 3u);

  inc::DeltaPair committed{rows({{5, 1}}), {}};
  auto c = filter.commit(committed, none);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(shown(c->value()), (std::vector<std::pair<int64_t, int64_t>>{{5, 1}}));

  // An empty input still ends Done.
  auto empty = inc::EvalState::init({});
  ASSERT_TRUE(filter.eval(empty, none).has_value());
  EXPECT_TRUE(std::holds_alternative<inc::EvalState::Done>(empty.v));

  struct Bad {
    inc::EvalState state;
    const char* message;
  };
  Bad bad[] = {
      {inc::EvalState{inc::EvalState::Done{}},
       "internal error: entered unreachable code: FilterOperator doesn't execute the state machine. Should be in "
       "Init state"},
      {inc::EvalState::init({{}, rows({{1, 1}})}), "FilterOperator expects right_delta to be empty"},
  };
  // Taken by reference because eval needs a state it can change. One case starts in Done; the
  // other is in Init but has a row on the right side, which a one-input operator refuses.
  for (auto& b : bad) {
    auto r = filter.eval(b.state, none);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), b.message);
  }
  inc::DeltaPair two_sided{{}, rows({{1, 1}})};
  auto r = filter.commit(two_sided, none);
  ASSERT_FALSE(r.has_value());
  // Commit checks the right side itself, with its own message, as it does not go through an
  // EvalState.
  EXPECT_EQ(r.error().text(), "FilterOperator expects right delta to be empty in commit");
}

TEST(StatelessOperators, InputPassesChangesOn) {
  inc::DbspStateCursors none;
  inc::InputOperator input("t");
  EXPECT_EQ(input.debug(), "InputOperator { name: \"t\" }");
  auto state = inc::EvalState::init({rows({{1, 1}, {1, -1}}), {}});
  auto out = input.eval(state, none);
  ASSERT_TRUE(out.has_value());
  // An insert and a delete of the same value both come out: the input operator does not cancel
  // them against each other.
  EXPECT_EQ(shown(out->value()), (std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {1, -1}}));
  // A default-made state has not been through init, so it is refused just as Done is in the filter
  // test.
  inc::EvalState uninitialized;
  auto bad = input.eval(uninitialized, none);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            "internal error: entered unreachable code: InputOperator doesn't execute the state machine. Should be in "
            "Init state");
}

TEST(StatelessOperators, UnionGivesLeftThenRight) {
  inc::DbspStateCursors none;
  inc::MergeOperator merge(2, inc::UnionMode{inc::UnionMode::All{"t", "u"}});
  auto state = inc::EvalState::init({rows({{1, 1}}), rows({{2, 1}})});
  auto out = merge.eval(state, none);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(shown(out->value()), (std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {2, 1}}));
  // Unlike the filter, the union accepts a state that is already Done and answers with an empty
  // delta, so evaluating twice does not give the rows twice.
  auto again = merge.eval(state, none);  // Done: nothing more
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->value().empty());
  inc::DeltaPair committed{rows({{1, 1}}), rows({{2, 1}})};
  auto c = merge.commit(committed, none);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->value().changes.size(), 2u);
  // Commit gets the same input as eval did and must give the first row the same rowid, so that the
  // row is the same one in both results.
  EXPECT_EQ(c->value().changes[0].first.rowid(), out->value().changes[0].first.rowid());
  inc::EvalState uninitialized;
  auto bad = merge.eval(uninitialized, none);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "internal error: entered unreachable code: MergeOperator only handles Init state");
  EXPECT_EQ(merge.debug(), "MergeOperator { operator_id: 2, union_mode: All { left_table: \"t\", right_table: \"u\" } }");
}

}  // namespace
}  // namespace quarn_test
