// The plan model: bit sets and column masks, use marks and covering tests
// of joined tables, result-column names, plan queries and seek affinities.
#include <gtest/gtest.h>

#include <unordered_set>

#include "quarn_core/btree_table.h"
#include "quarn_core/index.h"
#include "quarn_core/translate/plan.h"
#include "translate_test_util.h"

namespace quarn_test {
namespace {

using namespace quarn_core;
using namespace quarn_core::translate;

// Lists the members in iteration order, which the cases expect to be ascending even when bits were
// added out of order, as in {3, 70, 64, 1}.
std::vector<size_t> members(const BitSet& s) { return {s.begin(), s.end()}; }

TEST(BitSet, TableOfCases) {
  struct Case {
    std::vector<size_t> add;
    std::vector<size_t> clear;
    std::vector<size_t> expect;
    std::string debug;
  };
  // Bits 0 to 63 live in the inline word and bit n from 64 up in overflow word (n - 64) / 64. So
  // 63 is the top inline bit, 64 is bit 0 of the first overflow word, and 200 gives 136 = 2 * 64 +
  // 8, which is bit 8 (256) of the third word.
  const Case cases[] = {
      {{63}, {}, {63}, "BitSet { inline: 9223372036854775808, overflow: None }"},
      {{64}, {}, {64}, "BitSet { inline: 0, overflow: Some([1]) }"},
      {{200}, {}, {200}, "BitSet { inline: 0, overflow: Some([0, 0, 256]) }"},
      {{200}, {200}, {}, "BitSet { inline: 0, overflow: None }"},
      {{3, 70, 64, 1}, {}, {1, 3, 64, 70}, "BitSet { inline: 10, overflow: Some([65]) }"},
      {{70}, {500}, {70}, "BitSet { inline: 0, overflow: Some([64]) }"},
      {{5, 130}, {130}, {5}, "BitSet { inline: 32, overflow: None }"},
  };
  for (const auto& c : cases) {
    BitSet s;
    for (size_t i : c.add) ASSERT_TRUE(s.set(i));
    // Clearing 500 from {70} reaches past the stored words and must change nothing. Clearing the
    // last overflow bit must drop the overflow words altogether, which the debug text shows as
    // None.
    for (size_t i : c.clear) s.clear(i);
    EXPECT_EQ(members(s), c.expect);
    EXPECT_EQ(s.debug(), c.debug);
    // Canonical form: equal to and hashed like a set built from the members.
    auto fresh = BitSet::try_from_iter(c.expect).value();
    EXPECT_EQ(s, fresh);
    // Equal sets need equal hashes to serve as keys of an unordered container, so no trace of
    // cleared high bits may remain.
    EXPECT_EQ(std::hash<BitSet>()(s), std::hash<BitSet>()(fresh));
    EXPECT_EQ(BitSet(s), s);
  }
}

TEST(BitSet, IntersectsAndUnion) {
  auto of = [](std::vector<size_t> v) { return BitSet::try_from_iter(v).value(); };
  // 5 and 69 share bit position 5 but sit in different words, so a comparison that mixed up the
  // inline and overflow words would wrongly report an overlap.
  EXPECT_FALSE(of({5}).intersects(of({69})));
  EXPECT_TRUE(of({69, 200}).intersects(of({200})));
  EXPECT_FALSE(of({1, 2}).intersects(of({100})));
  BitSet u = of({1});
  // The target has no overflow yet and must gain it: 130 - 64 = 66 is bit 2 of the second word,
  // hence [0, 4].
  ASSERT_TRUE(u.union_with(of({130})));
  EXPECT_EQ(u.debug(), "BitSet { inline: 2, overflow: Some([0, 4]) }");
  BitSet long_one = of({64, 200});
  // Here the target is the longer set, and its tail with 200 must survive a union with a shorter
  // one.
  ASSERT_TRUE(long_one.union_with(of({65})));
  EXPECT_EQ(members(long_one), (std::vector<size_t>{64, 65, 200}));
  std::unordered_set<BitSet> keys{of({1, 100}), of({100, 1})};
  EXPECT_EQ(keys.size(), 1u);
}

TEST(ColumnMask, RowidSentinelIsAFlag) {
  // The sentinel is kept outside the bit set, so count() there sees only columns 0 and 2, while
  // members() lists the sentinel last.
  auto m = ColumnMask::try_from_iter(std::vector<size_t>{2, ColumnMask::kRowid, 0}).value();
  EXPECT_EQ(m.members(), (std::vector<size_t>{0, 2, ColumnMask::kRowid}));
  EXPECT_TRUE(m.contains(ColumnMask::kRowid));
  EXPECT_EQ(m.bitset.count(), 2u);
}

TEST(JoinedTable, UseMarksAndExpressionUsages) {
  TableFixture f("CREATE TABLE t(a, b, c, d, e, f); CREATE TABLE u(x);");
  TableReferences refs;
  refs.add_joined_table(f.joined("t", 1));
  refs.add_joined_table(f.joined("u", 2));
  ASSERT_TRUE(refs.mark_column_used(TableInternalId(1), 5));
  EXPECT_EQ(refs.joined_tables[0].column_use_counts, (std::vector<uint32_t>{0, 0, 0, 0, 0, 1}));
  ASSERT_TRUE(refs.mark_column_used(TableInternalId(1), 5));
  EXPECT_EQ(refs.joined_tables[0].column_use_counts[5], 2u);
  EXPECT_TRUE(refs.joined_tables[0].col_used_mask.contains(5));

  auto col = [](size_t t, size_t c) { return qast::Expr(qast::Expr::Column{std::nullopt, TableInternalId(t), c, false}); };
  // Wraps an expression in a call of lower(), so that the same expression can be built afresh for
  // registering and for comparing.
  auto lower_of = [](qast::Expr e) {
    qast::Expr::FunctionCall call;
    call.name = qast::Name::bare("lower");
    call.args.emplace_back(std::move(e));
    return qast::Expr(std::move(call));
  };
  ASSERT_TRUE(refs.register_expression_index_usage(lower_of(col(1, 1))));
  ASSERT_TRUE(refs.register_expression_index_usage(lower_of(col(1, 1))));
  // This expression reads tables 1 and 2, and an index expression belongs to one table. The call
  // succeeds but records nothing on either table, and the repeated lower(b) above adds no second
  // entry, so one usage is left.
  ASSERT_TRUE(refs.register_expression_index_usage(qast::Expr::binary(col(1, 0), qast::Operator::Add, col(2, 0))));
  ASSERT_EQ(refs.joined_tables[0].expression_index_usages.size(), 1u);
  EXPECT_EQ(refs.joined_tables[0].expression_index_usages[0].normalized_expr, lower_of(qast::Expr::id("b")));
  EXPECT_TRUE(refs.joined_tables[1].expression_index_usages.empty());
}

TEST(JoinedTable, UsingHidesColumnsOfTheJoinedSide) {
  TableFixture f("CREATE TABLE a(x, y); CREATE TABLE b(y, X);");
  JoinInfo ji;
  // The USING name is lower case while table b declares X, so the match ignores case and hides
  // column 1 of b. The left table has no join info and hides nothing.
  ji.using_.push_back(qast::Name::bare("x"));
  auto left = f.joined("a", 1);
  auto right = f.joined("b", 2);
  right.join_info = ji;
  EXPECT_TRUE(left.using_dedup_hidden_cols()->empty());
  EXPECT_EQ(right.using_dedup_hidden_cols()->members(), (std::vector<size_t>{1}));
}

TEST(JoinedTable, CoveringTests) {
  TableFixture f(
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c, g AS (b + 1));"
      "CREATE INDEX tb ON t(b); CREATE INDEX tl ON t(lower(b)); CREATE INDEX tg ON t(g);");
  auto index = [&](const char* name) { return f.schema->get_index("t", name); };
  struct Case {
    std::vector<size_t> used;
    const char* index;
    bool covering;
  };
  // Column a is the rowid alias, which an index entry carries beside its key, so tb on b alone
  // covers {0, 1}. An empty set and a alone are expected not to count as covering, column c is
  // absent from tb, and generated column g is not taken as covered even by tg, whose key it is.
  const Case cases[] = {
      {{}, "tb", false},  {{0}, "tb", false},  {{0, 1}, "tb", true},
      {{2}, "tb", false}, {{1, 2}, "tb", false}, {{3}, "tg", false},
  };
  for (const auto& c : cases) {
    auto jt = f.joined("t", 1);
    for (size_t u : c.used) ASSERT_TRUE(jt.mark_column_used(u));
    EXPECT_EQ(jt.index_is_covering(*index(c.index)), c.covering) << c.index << " " << c.used.size();
  }
  // b read only inside lower(b): the expression index supplies it.
  auto jt = f.joined("t", 1);
  // This one use of b is the one inside lower(b), and the mask {1} passed below ties the
  // expression to that column. A second use exceeds what the expression accounts for, and tl
  // stores no plain b to satisfy it.
  ASSERT_TRUE(jt.mark_column_used(1));
  ASSERT_TRUE(jt.register_expression_index_usage(parse_expr("lower(b)"),
                                                BitSet::try_from_iter(std::vector<size_t>{1}).value()));
  EXPECT_TRUE(jt.index_is_covering(*index("tl")));
  ASSERT_TRUE(jt.mark_column_used(1));  // b selected on its own as well
  EXPECT_FALSE(jt.index_is_covering(*index("tl")));
}

TEST(Plan, ResultColumnNames) {
  TableFixture f("CREATE TABLE t(a, b); CREATE TABLE k(id INTEGER PRIMARY KEY, v);");
  TableReferences refs;
  refs.add_joined_table(f.joined("t", 1));
  refs.add_joined_table(f.joined("k", 2));
  auto rc = [](qast::Expr e, std::optional<std::string> alias = {}, std::optional<std::string> implicit = {}) {
    return ResultSetColumn{std::move(e), std::move(alias), std::move(implicit), false};
  };
  const qast::Expr col_a = qast::Expr::Column{std::nullopt, TableInternalId(1), 0, false};
  // The order of preference is alias, then column name, then implicit name, and without any of
  // them name() is empty. A rowid takes the name of the INTEGER PRIMARY KEY column if there is
  // one, so table k gives id and table t gives rowid. Only name_or_expr falls back to the
  // expression's text.
  EXPECT_EQ(rc(col_a, "x").name(refs), "x");
  EXPECT_EQ(rc(col_a).name(refs), "a");
  EXPECT_EQ(rc(qast::Expr::RowId{std::nullopt, TableInternalId(1)}).name(refs), "rowid");
  EXPECT_EQ(rc(qast::Expr::RowId{std::nullopt, TableInternalId(2)}).name(refs), "id");
  EXPECT_EQ(rc(parse_expr("1+1"), {}, "1+1").name(refs), "1+1");
  EXPECT_EQ(rc(parse_expr("1+1")).name(refs), std::nullopt);
  EXPECT_EQ(rc(qast::Expr::binary(col_a, qast::Operator::Add, parse_expr("1"))).name_or_expr(refs), "t.a + 1");
}

TEST(Plan, ReadsTableAndOuterReferences) {
  TableFixture f("CREATE TABLE t(a); CREATE TABLE u(b);");
  SelectPlan inner;
  inner.table_references.add_joined_table(f.joined("u", 2));
  OuterQueryReference oq;
  oq.identifier = "t";
  oq.internal_id = TableInternalId(1);
  oq.table = *f.schema->get_table("t");
  // Reading just the outer row's rowid is enough to make the reference count as used; no column of
  // t is marked here.
  oq.rowid_referenced = true;
  inner.table_references.outer_query_refs.push_back(oq);
  Plan p{inner};
  EXPECT_TRUE(p.reads_table(0, "U"));
  EXPECT_FALSE(p.reads_table(1, "u"));
  EXPECT_EQ(p.used_outer_query_ref_ids(), (std::vector<TableInternalId>{TableInternalId(1)}));

  SelectPlan outer;
  outer.table_references.add_joined_table(f.joined("t", 1));
  NonFromClauseSubquery sub;
  sub.state.v = SubqueryState::Unevaluated{qast::Box<Plan>(p)};
  outer.non_from_clause_subqueries.push_back(std::move(sub));
  Plan q{outer};
  EXPECT_TRUE(q.reads_table(0, "u"));
  // The outer FROM clause has only t, so u was found through the unevaluated subquery's plan. An
  // evaluated subquery offers no plan to search. The state is changed inside q because q holds its
  // own copy of outer.
  std::get<SelectPlan>(q.v).non_from_clause_subqueries[0].state.v = SubqueryState::Evaluated{};
  EXPECT_FALSE(q.reads_table(0, "u"));

  DmlSafety safety;
  safety.require(DmlSafetyReason::Trigger);
  safety.require(DmlSafetyReason::UpdateFrom);
  safety.require(DmlSafetyReason::Trigger);
  // Reasons keep the order in which they were first required, and a repeated one is not added
  // again.
  EXPECT_EQ(safety.reasons, (std::vector<DmlSafetyReason>{DmlSafetyReason::Trigger, DmlSafetyReason::UpdateFrom}));
}

TEST(Operation, SeekAffinityStringAndIndex) {
  const qast::Expr one = qast::Expr::numeric("1");
  auto eq = [&](Affinity a) {
    SeekRangeConstraint c;
    // Only the address of the literal is stored, so it is declared before the seek definitions and
    // outlives them.
    c.eq = SeekConstraintTerm{qast::Operator::Equals, a, &one};
    return c;
  };
  SeekDef d;
  d.prefix = {eq(Affinity::Integer), eq(Affinity::Text)};
  d.start.last_component.v = SeekKeyComponent::Expr{&one};
  d.start.affinity = Affinity::Numeric;
  // The letters are D for integer, B for text, C for numeric and A for blob. The two prefix terms
  // give DB, the last component gives C, and A pads to five places, the four columns plus one for
  // the true flag.
  EXPECT_EQ(**synthesized_seek_affinity_str(4, true, d), "DBCAA");
  // Without a last component its Numeric affinity is ignored, and that place falls back to A.
  d.start.last_component.v = SeekKeyComponent::None{};
  EXPECT_EQ(**synthesized_seek_affinity_str(4, true, d), "DBAAA");
  SeekDef blob;
  blob.prefix = {eq(Affinity::Blob)};
  // When nothing but blob affinity is involved there is nothing to convert, so no string is made.
  EXPECT_FALSE(synthesized_seek_affinity_str(2, false, blob).has_value());

  Operation rowid_seek{Search{Search::Seek{nullptr, {}}}};
  EXPECT_EQ(rowid_seek.index(), nullptr);
  auto ix = std::make_shared<schema::Index>();
  Operation imq{IndexMethodQuery{ix, 0, {}, {}}};
  EXPECT_EQ(imq.index(), ix);

  std::vector<WhereTerm> terms;
  terms.push_back(WhereTerm{qast::Expr::parenthesized(parse_expr("a.x = b.y")), std::nullopt, false});
  // The key names the side of term 0 that feeds the hash table: Rhs makes b.y the build expression
  // and leaves a.x for probing. Both getters must look through the parentheses around the
  // comparison.
  HashJoinKey key{0, BinaryExprSide::Rhs};
  EXPECT_EQ(get_build_expr(key, terms), parse_expr("b.y"));
  EXPECT_EQ(get_probe_expr(key, terms), parse_expr("a.x"));
}

}  // namespace
}  // namespace quarn_test
