// The logic under the filter, union and join operators: SQL comparisons
// with NULL, union rowids derived from row keys, and join keys and rows.
#include <gtest/gtest.h>

#include "quarn_core/incremental/filter_predicate.h"
#include "quarn_core/incremental/join_operator.h"
#include "quarn_core/incremental/merge_operator.h"

namespace quarn_test {
namespace {

namespace inc = quarn_core::incremental;
using quarn_core::Value;
using P = inc::FilterPredicate;

// Builds a predicate that compares one column of the row with a constant. The column is a
// zero-based position and stands on the left of the operator, so cmp(LessThan, 0, 5) reads "column
// 0 < 5".
P cmp(P::Op op, size_t col, Value v) { return P{P::CompareValue{op, col, std::move(v)}}; }
// The same for two columns of one row, l on the left and r on the right. No constant takes part,
// so a NULL can come from either side.
P cols(P::Op op, size_t l, size_t r) { return P{P::CompareColumns{op, l, r}}; }

// Runs each predicate against one shared row and expects a plain bool. SQL's third truth value has
// no separate result here: a comparison that touches NULL comes out false, and so does its
// opposite. That is why both NULL = 5 and NULL != 5 expect false, and why a != must not be
// computed as the negation of =.
TEST(FilterPredicate, SqlComparisons) {
  // Row: NULL, 5, 7, 'a', 5.0
  const std::vector<Value> row = {Value::null(), Value::integer(5), Value::integer(7), Value::text("a"),
                                  Value::real(5.0)};
  struct Case {
    const char* what;
    P predicate;
    bool expected;
  };
  // Column numbers follow the row above: 0 is NULL, 1 is 5, 2 is 7, 3 is 'a' and 4 is 5.0. Index 9
  // lies past these five values and must give a result, not an out-of-range read. The
  // default-built predicate at the end sets no condition and accepts the row.
  Case cases[] = {
      {"NULL IS NULL", P{P::IsNull{0}}, true},
      {"5 IS NULL", P{P::IsNull{1}}, false},
      {"NULL IS NOT NULL", P{P::IsNotNull{0}}, false},
      {"NULL = 5", cmp(P::Op::Equals, 0, Value::integer(5)), false},
      {"NULL != 5", cmp(P::Op::NotEquals, 0, Value::integer(5)), false},
      {"NULL < 5", cmp(P::Op::LessThan, 0, Value::integer(5)), false},
      {"NULL > 5", cmp(P::Op::GreaterThan, 0, Value::integer(5)), false},
      {"NULL = NULL", cmp(P::Op::Equals, 0, Value::null()), false},
      {"5 != NULL", cmp(P::Op::NotEquals, 1, Value::null()), false},
      {"5 = 5.0", cmp(P::Op::Equals, 1, Value::real(5.0)), true},
      {"5 != 7", cmp(P::Op::NotEquals, 1, Value::integer(7)), true},
      {"7 >= 7", cmp(P::Op::GreaterThanOrEqual, 2, Value::integer(7)), true},
      {"7 <= 6", cmp(P::Op::LessThanOrEqual, 2, Value::integer(6)), false},
      {"'a' > 7 (texts after numbers)", cmp(P::Op::GreaterThan, 3, Value::integer(7)), true},
      {"col 5 = col 5.0", cols(P::Op::Equals, 1, 4), true},
      {"col NULL = col NULL", cols(P::Op::Equals, 0, 0), false},
      {"col NULL != col 5", cols(P::Op::NotEquals, 0, 1), false},
      {"col 5 < col 7", cols(P::Op::LessThan, 1, 2), true},
      {"col 7 <= col 5", cols(P::Op::LessThanOrEqual, 2, 1), false},
      {"past the row reads NULL", cmp(P::Op::Equals, 9, Value::null()), false},
      {"None", P{}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(inc::evaluate_predicate(c.predicate, row), c.expected) << c.what;
}

TEST(FilterPredicate, AndOrShortCircuit) {
  const std::vector<Value> row = {Value::integer(1)};
  // The operands are taken by value and moved into the new node, so yes and no are copied at each
  // call and can be used again in the next one.
  auto both = [](P a, P b, bool is_and) {
    return is_and ? P{P::And{std::move(a), std::move(b)}} : P{P::Or{std::move(a), std::move(b)}};
  };
  // Against the row holding 1, this predicate is true and the next one (column 0 = 2) is false, so
  // the four checks below can mix the two outcomes.
  const P yes = cmp(P::Op::Equals, 0, Value::integer(1));
  const P no = cmp(P::Op::Equals, 0, Value::integer(2));
  EXPECT_TRUE(inc::evaluate_predicate(both(yes, yes, true), row));
  EXPECT_FALSE(inc::evaluate_predicate(both(yes, no, true), row));
  EXPECT_TRUE(inc::evaluate_predicate(both(no, yes, false), row));
  EXPECT_FALSE(inc::evaluate_predicate(both(no, no, false), row));
}

// Builds a delta from (rowid, values, weight) triples. A positive weight adds the row and a
// negative one takes it away. The checks below index into changes, so they rely on entries keeping
// the order in which they were inserted.
inc::Delta delta(std::initializer_list<std::tuple<int64_t, std::vector<Value>, int64_t>> rows) {
  inc::Delta d;
  for (const auto& [rowid, values, w] : rows) d.insert(inc::HashableRow(rowid, values), w);
  return d;
}

TEST(MergeOperator, UnionRowidsComeFromRowKeys) {
  const inc::MergeOperator distinct(4, inc::UnionMode{inc::UnionMode::Distinct{}});
  // The bool tells which input the delta came from, true for the left. In Distinct mode it must
  // not affect the rowid: 'a' arrives with rowid 1 on the left and 9 on the right, and both are
  // replaced by the same derived one.
  auto left = distinct.transform_delta(delta({{1, {Value::text("a")}, 1}}), true);
  auto right = distinct.transform_delta(delta({{9, {Value::text("a")}, 1}, {10, {Value::text("b")}, 1}}), false);
  ASSERT_EQ(left.changes.size(), 1u);
  ASSERT_EQ(right.changes.size(), 2u);
  // The same values from either input are one row.
  EXPECT_EQ(left.changes[0].first.rowid(), right.changes[0].first.rowid());
  EXPECT_NE(right.changes[0].first.rowid(), right.changes[1].first.rowid());
  EXPECT_EQ(right.changes[1].first.values(), std::vector<Value>{Value::text("b")});
  // SQL-equal values are one row: 1 and 1.0, 0.0 and -0.0.
  EXPECT_EQ(inc::MergeOperator::union_rowid(std::vector<Value>{Value::integer(1)}),
            inc::MergeOperator::union_rowid(std::vector<Value>{Value::real(1.0)}));
  EXPECT_EQ(inc::MergeOperator::union_rowid(std::vector<Value>{Value::real(-0.0)}),
            inc::MergeOperator::union_rowid(std::vector<Value>{Value::integer(0)}));
  // A real with a fraction must not be cut down to an integer before its rowid is derived, or 1.5
  // would merge with 1.
  EXPECT_NE(inc::MergeOperator::union_rowid(std::vector<Value>{Value::real(1.5)}),
            inc::MergeOperator::union_rowid(std::vector<Value>{Value::integer(1)}));
  // Text that looks like a number is a different value from the number, so the type has to count
  // too.
  EXPECT_NE(inc::MergeOperator::union_rowid(std::vector<Value>{Value::integer(1)}),
            inc::MergeOperator::union_rowid(std::vector<Value>{Value::text("1")}));

  const inc::MergeOperator all(4, inc::UnionMode{inc::UnionMode::All{"t", "u"}});
  auto l = all.transform_delta(delta({{1, {Value::text("a")}, 1}}), true);
  auto r = all.transform_delta(delta({{1, {Value::text("a")}, 1}}), false);
  // Rows of the two inputs with one rowid stay apart.
  EXPECT_NE(l.changes[0].first.rowid(), r.changes[0].first.rowid());
  // A deletion of the row, or the same row seen by an operator built anew
  // (after a reopen), takes the rowid it had: no counter decides it.
  const inc::MergeOperator rebuilt(4, inc::UnionMode{inc::UnionMode::All{"t", "u"}});
  // The weight passes through unchanged while the rowid is derived again. Were the rowid
  // different, this -1 could not cancel the +1 that the first operator emitted for the same row.
  auto again = rebuilt.transform_delta(delta({{1, {Value::text("a")}, -1}}), true);
  EXPECT_EQ(again.changes[0].first.rowid(), l.changes[0].first.rowid());
  EXPECT_EQ(again.changes[0].second, -1);
}

TEST(JoinOperator, BuildKeysAndRows) {
  using JT = inc::JoinType;
  EXPECT_TRUE(inc::JoinOperator::create(2, JT::Inner, {0}, {0}, {"a"}, {"a"}).has_value());
  struct Refused {
    JT type;
    const char* message;
  };
  // The join type is checked at creation, so an unsupported join yields a ParseError instead of an
  // operator.
  for (const auto& r : {Refused{JT::Left, "LEFT OUTER JOIN is not yet supported in incremental views"},
                        Refused{JT::Right, "RIGHT OUTER JOIN is not yet supported in incremental views"},
                        Refused{JT::Full, "FULL OUTER JOIN is not yet supported in incremental views"},
                        Refused{JT::Cross, "CROSS JOIN is not yet supported in incremental views"}}) {
    auto op = inc::JoinOperator::create(2, r.type, {0}, {0}, {"a"}, {"a"});
    ASSERT_FALSE(op.has_value());
    EXPECT_TRUE(op.error().is(quarn_core::TolveError::Kind::ParseError));
    EXPECT_EQ(op.error().text(), r.message);
  }
  auto op = inc::JoinOperator::create(3, JT::Inner, {0}, {0}, {"a"}, {"a"});
  // For the first argument 3, the left number is 3 * 65536 = 196608 and the right is 4 above it,
  // so the two sides keep distinct stores.
  EXPECT_EQ((*op)->left_store(), 196608);
  EXPECT_EQ((*op)->right_store(), 196612);

  const std::vector<Value> row = {Value::integer(1), Value::text("x")};
  // The key follows the order of the index list, not of the row: index 1 gives 'x', index 5 is
  // past the two-column row and gives NULL, index 0 gives 1.
  auto key = inc::JoinOperator::extract_join_key(row, std::vector<size_t>{1, 5, 0});
  EXPECT_EQ(key.rowid(), 0);
  EXPECT_EQ(key.values(), (std::vector<Value>{Value::text("x"), Value::null(), Value::integer(1)}));

  // NULL keys match nothing, themselves included; 1 matches 1.0.
  auto k = [](std::vector<Value> v) { return v; };
  EXPECT_TRUE(inc::JoinOperator::keys_match(k({Value::integer(1)}), k({Value::real(1.0)})));
  EXPECT_FALSE(inc::JoinOperator::keys_match(k({Value::null()}), k({Value::null()})));
  // One NULL anywhere in a composite key is enough to prevent a match, even though the first
  // columns are equal.
  EXPECT_FALSE(inc::JoinOperator::keys_match(k({Value::integer(1), Value::null()}),
                                             k({Value::integer(1), Value::null()})));

  // Keys that SQL's = takes as equal hash alike (the stored rows of the
  // other side are found by the hash); NULL keys are never looked up.
  EXPECT_EQ(inc::JoinOperator::key_hash(k({Value::integer(1)})), inc::JoinOperator::key_hash(k({Value::real(1.0)})));
  EXPECT_EQ(inc::JoinOperator::key_hash(k({Value::integer(0)})), inc::JoinOperator::key_hash(k({Value::real(-0.0)})));
  EXPECT_NE(inc::JoinOperator::key_hash(k({Value::integer(1)})), inc::JoinOperator::key_hash(k({Value::real(1.5)})));
  EXPECT_TRUE(inc::JoinOperator::has_null(k({Value::integer(1), Value::null()})));

  inc::Delta out;
  const inc::HashableRow left(3, {Value::integer(1), Value::text("x")});
  const inc::HashableRow right(8, {Value::integer(1), Value::text("y")});
  // The weights multiply: 2 * -1 = -2. The next call joins the same pair with 1 * 1 = 1 and
  // appends its own entry instead of adding to this one, which is why three entries are expected
  // after three calls.
  inc::JoinOperator::combine_rows(left, 2, right, -1, out);
  inc::JoinOperator::combine_rows(left, 1, right, 1, out);
  // The same values from another pair of input rows: a row of its own.
  inc::JoinOperator::combine_rows(inc::HashableRow(4, {Value::integer(1), Value::text("x")}), 1, right, 1, out);
  ASSERT_EQ(out.changes.size(), 3u);
  // The left columns come first, then the right ones. The key column is not folded, so 1 appears
  // twice.
  EXPECT_EQ(out.changes[0].first.values(),
            (std::vector<Value>{Value::integer(1), Value::text("x"), Value::integer(1), Value::text("y")}));
  EXPECT_EQ(out.changes[0].second, -2);
  // The rowid is that of the pair of input rows: the same pair, the same
  // rowid; another pair with equal values, another rowid.
  EXPECT_EQ(out.changes[0].first.rowid(), out.changes[1].first.rowid());
  EXPECT_NE(out.changes[0].first.rowid(), out.changes[2].first.rowid());
  EXPECT_EQ(out.changes[0].first.values(), out.changes[2].first.values());
}

}  // namespace
}  // namespace quarn_test
