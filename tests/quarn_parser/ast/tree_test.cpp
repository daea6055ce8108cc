/*
 * Exercises the syntax-tree value types on trees assembled by the builder helpers, without running
 * the parser. The tests cover structural equality, deep copying, assignment of a subtree over its
 * own ancestor, and freeing nodes on a thread other than the one that made them. The rest pin
 * derived values and text forms: column counts, join-type bit names and the debug rendering.
 * Equality failures print through debug, so the rendering tests also protect the messages of the
 * equality tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quarn_parser/src/ast/ast_debug.h"
#include "quarn_parser/src/ast/sql_writer.h"
#include "tests/quarn_parser/ast/tree_builders.h"

namespace quarn_parser::ast {
namespace {

using namespace build;

// The returned Case converts to an Expr. Without with_else the else_expr field stays empty, so the
// two forms differ in that one field and nothing else.
Expr case_of(bool with_else) {
  Expr::Case c;
  c.when_then_pairs.emplace_back(id("a"), num("1"));
  if (with_else) c.else_expr = Box<Expr>(num("2"));
  return c;
}

// The frame start is fixed at UNBOUNDED PRECEDING, so two results differ at most in the end bound.
// Passing nullopt models a frame written without BETWEEN, which has no end bound at all.
Expr frame_window_call(std::optional<FrameBound> end) {
  Window w;
  w.frame_clause = FrameClause{FrameMode::Rows, FrameBound{FrameBound::UnboundedPreceding{}}, std::move(end),
                               std::nullopt};
  Expr::FunctionCall f{nm("sum"), {}, list({id("x")}), {}, {}, {}};
  f.filter_over.over_clause = Over{w};
  return f;
}

// Two trees are equal when they have the same shape and the same stored text, with no folding of
// case, number spelling, operand order or parentheses. The exception in the table is identifier
// quoting: "abc" in double quotes equals abc, because the quote mark is left out of the
// comparison.
TEST(TreeEqualityTest, StructuralWithoutNormalisation) {
  struct Case {
    Expr a, b;
    bool equal;
  };
  const Case cases[] = {
      {Expr::InList{id("x"), false, {}}, Expr::InList{id("x"), false, {}}, true},
      {Expr::InList{id("x"), false, {}}, Expr::InList{id("x"), true, {}}, false},
      {id("\"abc\""), id("abc"), true},
      {id("abc"), id("ABC"), false},
      {num("1.0"), num("1.00"), false},
      {num("1.0"), num("1"), false},
      {num("1"), str("'1'"), false},
      {case_of(false), case_of(false), true},
      {case_of(false), case_of(true), false},
      {frame_window_call(std::nullopt), frame_window_call(std::nullopt), true},
      {frame_window_call(std::nullopt), frame_window_call(FrameBound{FrameBound::CurrentRow{}}), false},
      {bin(id("a"), Operator::Equals, id("b")), bin(id("b"), Operator::Equals, id("a")), false},
      {paren({id("a")}), id("a"), false},
      {Expr::Cast{id("x"), type("INTEGER")}, Expr::Cast{id("x"), type("integer")}, false},
      {Expr::Cast{id("x"), Type{"INT", std::nullopt, 1}}, Expr::Cast{id("x"), Type{"INT", std::nullopt, 0}}, false},
      {Expr::Cast{id("x"), Type{"VARCHAR", TypeSize{TypeSize::MaxSize{num("10")}}, 0}},
       Expr::Cast{id("x"), Type{"VARCHAR", TypeSize{TypeSize::MaxSize{num("10")}}, 0}}, true},
      {Expr(Variable{1, std::string(":a"), std::nullopt}), Expr(Variable{1, std::string(":a"), std::string("INT")}),
       false},
      {Expr::Default{}, Expr::Default{}, true},
      {Expr::Column{std::nullopt, TableInternalId(1), 2, false}, Expr::Column{std::nullopt, TableInternalId(1), 2, true},
       false},
      {Expr::Subquery{select_exprs({id("a")})}, Expr::Subquery{select_exprs({id("\"a\"")})}, true},
  };
  // Both trees go into the failure message, since a row of the table has no name or index of its
  // own to identify it.
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << debug(c.a) << " vs " << debug(c.b);
}

// The kind of alias counts as well as its name: x written with AS differs from x built by elided.
// Inside one kind, names compare as identifiers do, so x equals "x".
TEST(TreeEqualityTest, SelectsCompareAliasesAndImplicitNames) {
  auto with_alias = [](std::optional<As> a) { return query(core({rcol(id("a"), std::move(a))})); };
  EXPECT_NE(with_alias(as_("x")), with_alias(elided("x")));
  EXPECT_EQ(with_alias(as_("x")), with_alias(as_("\"x\"")));
  // An implicit name is compared character by character, so the spaces in a + b make it a
  // different name although the expression is the same.
  EXPECT_NE(with_alias(implicit("a+b")), with_alias(implicit("a + b")));
  EXPECT_NE(with_alias(std::nullopt), with_alias(implicit("a")));

  Select limited = select_exprs({id("a")});
  limited.limit = Limit{num("10"), Box<Expr>(num("5"))};
  Select other = limited;
  EXPECT_EQ(limited, other);
  // Dropping the offset from the copy must leave the original untouched. If both selects shared
  // one Limit they would still be equal here and the next check would fail.
  other.limit->offset.reset();
  EXPECT_NE(limited, other);
}

TEST(TreeCopyTest, DeepCopySharesOnlyThePlannedAffinityText) {
  Expr planned = Expr::SubqueryResult{TableInternalId(2), Box<Expr>(id("x")), true,
                                      SubqueryType{SubqueryType::In{4, SharedText("CD")}}};
  // The copy lives on the heap so that it can be destroyed while the source is still in use.
  auto copy = std::make_unique<Expr>(planned);
  // Both names are references into their trees. After copy.reset() below, b dangles and may not be
  // read; the later checks go through a alone.
  const auto& a = std::get<SubqueryType::In>(planned.as<Expr::SubqueryResult>()->query_type.v);
  const auto& b = std::get<SubqueryType::In>(copy->as<Expr::SubqueryResult>()->query_type.v);
  // Same pointer means the affinity text is shared by reference count, while the next check shows
  // that the boxed lhs node was duplicated.
  EXPECT_EQ(a.affinity_str.text.get(), b.affinity_str.text.get());
  EXPECT_NE(planned.as<Expr::SubqueryResult>()->lhs->get(), copy->as<Expr::SubqueryResult>()->lhs->get());
  EXPECT_EQ(planned, *copy);
  copy.reset();  // dropping the copy leaves the source intact
  EXPECT_EQ(a.affinity_str.str(), "CD");
  // The count returns to one, which shows that the destroyed copy gave back its reference to the
  // shared text.
  EXPECT_EQ(a.affinity_str.text.use_count(), 1);
}

// A child assigned over its own parent must be whole before the parent goes
// (the parent's memory is reused at once), by move and by copy alike.
TEST(TreeBoxTest, AssigningADescendantOverItsAncestorKeepsTheDescendant) {
  // This is a + 1, the subtree that has to survive. The loop wraps it in two negations, so root
  // starts as -(-(a + 1)).
  const Expr inner = bin(id("a"), Operator::Add, num("1"));
  for (const bool by_copy : {false, true}) {
    Box<Expr> root(un(UnaryOperator::Negative, un(UnaryOperator::Negative, inner)));
    Box<Expr>& child = std::get<Expr::Unary>(root->v).expr;
    // This refers to a box stored inside the child node, which root owns in turn. Assigning it to
    // root therefore destroys the very storage the right-hand side lives in, and child and
    // grandchild both dangle afterwards.
    Box<Expr>& grandchild = std::get<Expr::Unary>(child->v).expr;
    if (by_copy) {
      root = grandchild;
    } else {
      root = std::move(grandchild);
    }
    // Fresh nodes take the memory just given back; the kept tree must not.
    std::vector<Box<Expr>> churn;
    // Eight new allocations make it likely that a freed node is overwritten, so a tree that still
    // pointed at released memory would compare unequal below.
    for (int i = 0; i < 8; ++i) churn.emplace_back(num(std::to_string(i)));
    EXPECT_EQ(*root, inner) << (by_copy ? "copy" : "move");
  }
}

// Trees cross threads: one made here and dropped on another, one made there
// and dropped here after that thread has ended, and a thread that only
// frees. Each node goes back whole wherever it ends.
TEST(TreeBoxTest, NodesMadeOnOneThreadEndOnAnother) {
  // Builds a left-deep sum: tree(3) is ((0 + 1) + 2). A call with n makes n literals and n - 1
  // additions, so tree(20) has 39 nodes. Moving e into each step keeps the growing tree from being
  // copied every time.
  auto tree = [](int n) {
    Expr e = num("0");
    for (int i = 1; i < n; ++i) e = bin(std::move(e), Operator::Add, num(std::to_string(i)));
    return e;
  };
  std::vector<Box<Expr>> here;
  for (int i = 0; i < 100; ++i) here.emplace_back(tree(20));
  std::vector<Box<Expr>> there;
  // Capturing by reference is sound because join() follows at once: the two threads never touch
  // the vectors at the same time, and the worker has ended before there is read.
  std::thread([&] {
    here.clear();
    for (int i = 0; i < 100; ++i) there.emplace_back(tree(20));
  }).join();
  // An assertion rather than an expectation, because the next line indexes element 99.
  ASSERT_EQ(there.size(), 100u);
  EXPECT_EQ(*there[99], tree(20));
  // These nodes were allocated by a thread that no longer exists. The tree built afterwards checks
  // that allocation on this thread still works once they have been given back.
  there.clear();
  Box<Expr> again(tree(20));
  EXPECT_EQ(*again, tree(20));
}

// A star makes the width unknown without a schema, so the count is empty even when other columns
// are named. Otherwise the first select or the first row decides.
TEST(TreeTest, ColumnCount) {
  Select star_and_col = query(core({ResultColumn{ResultColumn::Star{}}, rcol(id("a"))}));
  Select table_star = query(core({ResultColumn{ResultColumn::TableStar{nm("t")}}}));
  // The second arm has three columns and the first has two. The expected count is 2, so the arms
  // are not compared with each other here.
  Select compound = select_exprs({id("a"), id("b")});
  compound.body.compounds.push_back(CompoundSelect{CompoundOperator::Union, core({rcol(id("c")), rcol(id("d")),
                                                                                 rcol(id("e"))})});
  // Rows of unequal length are built on purpose: the first row holds two values and the second
  // one, and the answer is 2.
  Select rows = query(values({{num("1"), num("2")}, {num("3")}}));
  EXPECT_EQ(star_and_col.column_count(), std::nullopt);
  EXPECT_EQ(table_star.column_count(), std::nullopt);
  EXPECT_EQ(compound.column_count(), 2u);
  EXPECT_EQ(rows.column_count(), 2u);
  EXPECT_EQ(query(values({})).column_count(), std::nullopt);  // never parsed; no crash
}

// Known bits print by name in ascending order, and what is left prints as one hex number. For
// example 0x2C is 0x04 + 0x08 + 0x20, giving NATURAL, LEFT and OUTER, while 0xC0 has two unnamed
// bits that are merged into 0xc0.
TEST(TreeTest, JoinTypeDisplayAndDebug) {
  const std::tuple<uint8_t, std::string_view, std::string_view> cases[] = {
      {0x2C, "NATURAL | LEFT | OUTER", "JoinType(NATURAL | LEFT | OUTER)"},
      {0x48, "LEFT | 0x40", "JoinType(LEFT | 0x40)"},
      {0xC0, "0xc0", "JoinType(0xc0)"},
      {0x00, "", "JoinType(0x0)"},
      {0x03, "INNER | CROSS", "JoinType(INNER | CROSS)"},
  };
  for (const auto& [bits, display, dbg] : cases) {
    EXPECT_EQ(JoinType(bits).to_string(), display);
    // The debug form differs for zero: the display text is empty, but debug prints 0x0 so that the
    // parentheses are not left bare.
    EXPECT_EQ(JoinType(bits).debug(), dbg);
  }
  JoinType left(0x28);
  EXPECT_TRUE(left.contains(JoinType(JoinType::OUTER)));
  EXPECT_FALSE(left.contains(JoinType(JoinType::RIGHT)));
  // Joining 0x28 with the NATURAL bit 0x04 gives 0x2C, and contains needs all of the asked bits to
  // be set, not just one.
  EXPECT_TRUE((left | JoinType(JoinType::NATURAL)).contains(0x2C));
  EXPECT_TRUE(JoinType().is_empty());
}

// These strings are compared whole, so renaming or reordering a printed field breaks them.
// Alternatives with named fields print in braces, those with positional fields in parentheses, and
// optional values as Some or None.
TEST(TreeDebugTest, PrintsVariantsAndFieldsInDeclarationOrder) {
  // The quote mark is held apart from the name, so value shows the bare text.
  EXPECT_EQ(debug(nm("\"a\"")), R"(Name { quote: Some('"'), value: "a" })");
  EXPECT_EQ(debug(bin(id("a"), Operator::Add, num("1"))),
            R"(Binary(Id(Name { quote: None, value: "a" }), Add, Literal(Numeric("1"))))");
  EXPECT_EQ(debug(Expr::Between{id("x"), true, num("1"), Expr(Literal{Literal::Null{}})}),
            R"(Between { lhs: Id(Name { quote: None, value: "x" }), not: true, start: Literal(Numeric("1")), )"
            R"(end: Literal(Null) })");
  EXPECT_EQ(debug(Expr::Default{}), "Default");
  EXPECT_EQ(debug(TableInternalId(3)), "TableInternalId(3)");
  EXPECT_EQ(debug(Expr::Column{std::nullopt, TableInternalId(3), 0, false}),
            "Column { database: None, table: TableInternalId(3), column: 0, is_rowid_alias: false }");
  // The name holds a real newline, and the expected raw string holds a backslash and an n, so the
  // debug text must escape it.
  EXPECT_EQ(debug(Expr(Variable{2, std::string(":a\n"), std::nullopt})),
            R"(Variable(Variable { index: 2, name: Some(":a\n"), col_type: None }))");
  EXPECT_EQ(debug(Cmd{Cmd::Kind::ExplainQueryPlan, Stmt::Commit{std::nullopt}}),
            "ExplainQueryPlan(Commit { name: None })");
  Stmt::CreateDomain dom{false, "d", "integer", Box<Expr>(num("0")), false, {}};
  EXPECT_EQ(debug(Stmt(dom)),
            R"(CreateDomain { if_not_exists: false, domain_name: "d", base_type: "integer", )"
            R"(default: Some(Literal(Numeric("0"))), not_null: false, constraints: [] })");
  // The first table has an alias and the joined one does not, so a single string covers both forms
  // of the alias field. The bits 0x28 print as LEFT | OUTER.
  FromClause f = from(table("t", elided("u")));
  join(f, typed_join(0x28), table("v"));
  EXPECT_EQ(debug(f),
            R"(FromClause { select: Table(QualifiedName { db_name: None, name: Name { quote: None, value: "t" }, )"
            R"(alias: None }, Some(Elided(Name { quote: None, value: "u" })), None), joins: [JoinedSelectTable { )"
            R"(operator: TypedJoin(Some(JoinType(LEFT | OUTER))), table: Table(QualifiedName { db_name: None, name: )"
            R"(Name { quote: None, value: "v" }, alias: None }, None, None), constraint: None }] })");
}

}  // namespace
}  // namespace quarn_parser::ast
