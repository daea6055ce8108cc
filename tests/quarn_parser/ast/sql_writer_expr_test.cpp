/*
 * Checks the text written for expression trees: spacing between tokens, the SQL of the node forms,
 * where parentheses are added and which trees are refused. Trees are put together with the builder
 * helpers and then go through to_sql, which fails on nodes that have no SQL text, or through
 * display_sql, which takes a context that can name tables and columns and writes such nodes as
 * nothing. Two tests drive the token stream directly, one of them into a sink that refuses a
 * write.
 */
#include <gtest/gtest.h>

#include "quarn_parser/src/ast/sql_writer.h"
#include "tests/quarn_parser/ast/tree_builders.h"

namespace quarn_parser::ast {
namespace {

using namespace build;

// A failed write is reported here, yet a marker text is returned, so a table of cases runs on to
// its end.
std::string sql(const Expr& e) {
  auto r = to_sql(e);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : "<error>";
}

// A destination that fails on its n-th write.
class FailingSink final : public TextSink {
 public:
  explicit FailingSink(int fail_at) : fail_at_(fail_at) {}
  bool write(std::string_view t) override {
    // Counts attempts from 1, the refused one included. Writes after the refused one succeed again
    // and add to text, so a caller that carries on after the failure gives itself away.
    if (++writes_ == fail_at_) return false;
    text += t;
    return true;
  }
  std::string text;

 private:
  int fail_at_;
  int writes_ = 0;
};

TEST(TokenStreamTest, SpacingFollowsTokenKinds) {
  std::string out;
  StringSink sink(out);
  TokenStream s(sink);
  ASSERT_TRUE(s.value("f"));
  // The opening parenthesis is set off by a blank after a value but takes none after itself, which
  // is why calls read as f (a).
  ASSERT_TRUE(s.punct(TokenKind::LP));
  ASSERT_TRUE(s.value("a"));
  ASSERT_TRUE(s.punct(TokenKind::Comma));
  ASSERT_TRUE(s.value("t"));
  // A dot joins both neighbours, as do the brackets here, so t, b and 1 come out as t.b[1].
  ASSERT_TRUE(s.punct(TokenKind::Dot));
  ASSERT_TRUE(s.value("b"));
  ASSERT_TRUE(s.punct(TokenKind::LBracket));
  ASSERT_TRUE(s.value("1"));
  ASSERT_TRUE(s.punct(TokenKind::RBracket));
  ASSERT_TRUE(s.punct(TokenKind::RP));
  // The caller passes the bare digits; the stream adds the X and the apostrophes.
  ASSERT_TRUE(s.append(TokenKind::Blob, {}, "0A"));
  ASSERT_TRUE(s.keyword("="));
  // The blank after = is already spent on the empty value, so x adds none and the text has one
  // blank there, not two.
  ASSERT_TRUE(s.value(""));  // empty value: the next token follows without a blank
  ASSERT_TRUE(s.value("x"));
  // The text given with the semicolon follows it directly, and END then starts the new line
  // without a leading blank.
  ASSERT_TRUE(s.append(TokenKind::Semi, {}, "\n"));
  ASSERT_TRUE(s.keyword("END"));
  EXPECT_EQ(out, "f (a, t.b[1]) X'0A' = x;\nEND");
}

TEST(TokenStreamTest, DestinationFailureStopsAtOnceAndKeepsWhatWasWritten) {
  auto e = bin(id("a"), Operator::Add, id("b"));  // tokens: "a", " ", "+", ...
  // The third write is the +, so the name and one blank have been accepted by then.
  FailingSink sink(3);
  TokenStream s(sink);
  auto r = to_tokens(e, s, BlankContext());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WriteError::Kind::Destination);
  // Had the stream gone on after the refusal, b would show up here too.
  EXPECT_EQ(sink.text, "a ");
}

TEST(SqlWriterExprTest, WritesEveryExpressionForm) {
  Expr::FunctionCallStar count_star{nm("count"), {}};
  Expr::FunctionCall count_distinct{nm("count"), Distinctness::Distinct, list({id("a")}), {}, {}, {}};
  Expr::FunctionCall group_concat{nm("group_concat"), {}, list({id("a")}), {}, {}, {}};
  // This order belongs to the arguments and is written inside the parentheses; the within_group
  // order of percentile_cont further down goes into a clause of its own after them.
  group_concat.order_by.push_back(sorted(id("b")));
  Expr::FunctionCall sum_filter{nm("sum"), {}, list({id("a")}), {}, {}, {}};
  sum_filter.filter_over.filter_clause = Box<Expr>(bin(id("a"), Operator::Greater, num("0")));
  // An over clause holds either the name of a window, written bare as here, or a whole window,
  // written in parentheses as for rank below.
  sum_filter.filter_over.over_clause = Over{nm("w")};
  Expr::FunctionCall pct{nm("percentile_cont"), {}, list({num("0.5")}), {}, {}, {}};
  pct.within_group.push_back(sorted(id("x"), SortOrder::Desc));
  Window win;
  win.partition_by = list({id("a")});
  win.order_by.push_back(sorted(id("b")));
  // With both bounds set the frame is written as BETWEEN start AND end, and the exclusion follows
  // it.
  win.frame_clause = FrameClause{FrameMode::Rows, FrameBound{FrameBound::Preceding{num("1")}},
                                 FrameBound{FrameBound::CurrentRow{}}, FrameExclude::NoOthers};
  Expr::FunctionCall rank{nm("rank"), {}, {}, {}, {}, {}};
  rank.filter_over.over_clause = Over{win};
  Expr::Case case_expr;
  case_expr.base = Box<Expr>(id("x"));
  case_expr.when_then_pairs.emplace_back(num("1"), str("'a'"));
  case_expr.else_expr = Box<Expr>(Expr(Literal{Literal::Null{}}));

  // Some forms are easy to break. An empty IN list is written as () and not refused. A variable is
  // written by its name if it has one, otherwise by its number, and the INTEGER given with ?1
  // leaves no trace. A string that is already a well-formed literal passes unchanged, and other
  // text is quoted as a whole: 'a' || 'b' starts and ends with an apostrophe, but those inside are
  // not doubled, so it becomes '''a'' || ''b'''. Function names follow the keyword rule too, hence
  // "replace".
  const std::pair<Expr, std::string_view> cases[] = {
      {id("a"), "a"},
      {count_star, "count (*)"},
      {call("f", {id("a"), id("b")}), "f (a, b)"},
      {call("replace", {id("a")}), R"("replace" (a))"},
      {Expr::Qualified{nm("t"), nm("c")}, "t.c"},
      {Expr::DoublyQualified{nm("main"), nm("t"), nm("select")}, R"(main.t."select")"},
      {Expr::Subscript{id("a"), num("1")}, "a[1]"},
      {Expr::InList{id("x"), false, list({num("1"), num("2")})}, "x IN (1, 2)"},
      {Expr::InList{id("x"), true, {}}, "x NOT IN ()"},
      {Expr::InTable{id("x"), false, QualifiedName::fullname(nm("main"), nm("f")), list({num("1")})},
       "x IN main.f (1)"},
      {Expr::InTable{id("x"), false, qn("t"), {}}, "x IN t"},
      {un(UnaryOperator::Negative, num("1")), "- 1"},
      {un(UnaryOperator::Not, id("a")), "NOT a"},
      {un(UnaryOperator::BitwiseNot, id("a")), "~ a"},
      {bin(Expr(Literal{Literal::Blob{"0A"}}), Operator::Equals, id("x")), "X'0A' = x"},
      {Expr(Literal{Literal::Blob{"0aFF"}}), "X'0aFF'"},
      {str("'it''s'"), "'it''s'"},
      {str("''"), "''"},
      {str("''''"), "''''"},
      // Text without the lexer's quoting is written as the literal it holds.
      {str("abc"), "'abc'"},
      {str("it's"), "'it''s'"},
      {str("'a' || 'b'"), "'''a'' || ''b'''"},
      {str("'"), "''''"},
      {num("1e3"), "1e3"},
      {num("0x1F"), "0x1F"},
      {num("-5"), "-5"},
      {Expr(Literal{Literal::True{}}), "TRUE"},
      {Expr(Literal{Literal::CurrentTimestamp{}}), "CURRENT_TIMESTAMP"},
      {Expr(Literal{Literal::Keyword{"on"}}), "on"},
      {Expr::Register{7}, "$r7"},
      {Expr(Variable{3, std::nullopt, std::nullopt}), "?3"},
      {Expr(Variable{1, std::nullopt, std::string("INTEGER")}), "?1"},
      {Expr(Variable{7, std::string(":name"), std::nullopt}), ":name"},
      {Expr::Cast{id("x"), type("INTEGER")}, "CAST (x AS INTEGER)"},
      {Expr::Cast{id("x"), std::nullopt}, "CAST (x AS)"},
      {Expr::Between{id("x"), true, num("1"), num("2")}, "x NOT BETWEEN 1 AND 2"},
      {count_distinct, "count (DISTINCT a)"},
      {group_concat, "group_concat (a ORDER BY b)"},
      {sum_filter, "sum (a) FILTER (WHERE a > 0) OVER w"},
      {pct, "percentile_cont (0.5) WITHIN GROUP (ORDER BY x DESC)"},
      {rank, "rank () OVER (PARTITION BY a ORDER BY b ROWS BETWEEN 1 PRECEDING AND CURRENT ROW EXCLUDE NO OTHERS)"},
      {bin(id("a"), Operator::IsNot, id("b")), "a IS NOT b"},
      {bin(id("a"), Operator::ArrowRightShift, str("'$.x'")), "a ->> '$.x'"},
      {bin(id("a"), Operator::NotEquals, id("b")), "a != b"},
      {bin(id("a"), Operator::ArrayContains, id("b")), "a @> b"},
      {Expr::Like{id("x"), true, LikeOperator::Like, str("'a%'"), Box<Expr>(str("'\\'"))},
       "x NOT LIKE 'a%' ESCAPE '\\'"},
      {Expr::Like{id("x"), false, LikeOperator::Glob, str("'a*'"), std::nullopt}, "x GLOB 'a*'"},
      {Expr::IsNull{id("x")}, "x ISNULL"},
      {Expr::NotNull{id("x")}, "x NOTNULL"},
      {Expr::Collate{id("x"), nm("nocase")}, "x COLLATE nocase"},
      {Expr::Collate{id("x"), nm("[my coll]")}, R"(x COLLATE "my coll")"},
      {case_expr, "CASE x WHEN 1 THEN 'a' ELSE NULL END"},
      {Expr::Raise{ResolveType::Abort, Box<Expr>(str("'no'"))}, "RAISE (ABORT, 'no')"},
      {Expr::Raise{ResolveType::Ignore, std::nullopt}, "RAISE (IGNORE)"},
      {Expr::Exists{select_exprs({num("1")})}, "EXISTS (SELECT 1)"},
      {Expr::Subquery{select_exprs({num("1")})}, "(SELECT 1)"},
      {Expr::InSelect{id("x"), false, select_exprs({num("1")})}, "x IN (SELECT 1)"},
      {Expr::Default{}, "DEFAULT"},
      {Expr::Array{list({num("1"), num("2")})}, "ARRAY[1, 2]"},
      {Expr::FieldAccess{id("p"), nm("x"), FieldAccessResolution{FieldAccessResolution::StructField{0}}}, "p.x"},
      {Expr::Name{nm("'wal'")}, "'wal'"},
      // Names in apostrophes would read back as strings where an
      // expression stands.
      {Expr::Qualified{nm("t"), nm("'a b'")}, R"(t."a b")"},
      {id("'it''s'"), R"("it's")"},
      {call("'f'", {}), R"("f" ())"},
      {Expr::Collate{id("x"), nm("'nocase'")}, "x COLLATE 'nocase'"},
      {paren({}), "()"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(sql(e), want);
}

TEST(SqlWriterExprTest, ParenthesesFollowTheTreeNotThePrecedence) {
  // Trees the parser builds come back without added parentheses; trees
  // whose shape precedence would not produce get the parentheses that keep
  // their meaning when the text is read again.
  const std::pair<Expr, std::string_view> cases[] = {
      {bin(num("1"), Operator::Add, bin(num("2"), Operator::Multiply, num("3"))), "1 + 2 * 3"},
      {bin(bin(num("1"), Operator::Subtract, num("2")), Operator::Subtract, num("3")), "1 - 2 - 3"},
      {bin(id("a"), Operator::Or, bin(id("b"), Operator::And, id("c"))), "a OR b AND c"},
      {bin(bin(id("a"), Operator::Equals, id("b")), Operator::Equals, id("c")), "a = b = c"},
      {bin(id("a"), Operator::And, un(UnaryOperator::Not, id("b"))), "a AND NOT b"},
      {bin(un(UnaryOperator::Not, id("a")), Operator::And, id("b")), "NOT a AND b"},
      {un(UnaryOperator::Not, bin(id("a"), Operator::Equals, id("b"))), "NOT a = b"},
      {bin(un(UnaryOperator::Negative, id("a")), Operator::Multiply, id("b")), "- a * b"},
      {bin(id("a"), Operator::Concat, Expr::Collate{id("b"), nm("nocase")}), "a || b COLLATE nocase"},
      {Expr::Between{id("x"), false, bin(num("1"), Operator::Add, num("1")), num("3")}, "x BETWEEN 1 + 1 AND 3"},
      {bin(Expr::Between{id("x"), true, num("1"), num("2")}, Operator::And, id("y")),
       "x NOT BETWEEN 1 AND 2 AND y"},
      {bin(paren({bin(id("a"), Operator::Add, id("b"))}), Operator::Multiply, id("c")), "(a + b) * c"},
      // Shapes that need parentheses.
      {bin(bin(id("a"), Operator::Add, id("b")), Operator::Multiply, id("c")), "(a + b) * c"},
      {bin(id("a"), Operator::Multiply, bin(id("b"), Operator::Add, id("c"))), "a * (b + c)"},
      {bin(id("a"), Operator::Subtract, bin(id("b"), Operator::Subtract, id("c"))), "a - (b - c)"},
      {bin(id("a"), Operator::And, bin(id("b"), Operator::Or, id("c"))), "a AND (b OR c)"},
      {bin(un(UnaryOperator::Not, id("a")), Operator::Equals, id("b")), "(NOT a) = b"},
      {bin(id("a"), Operator::Equals, un(UnaryOperator::Not, id("b"))), "a = (NOT b)"},
      {un(UnaryOperator::Not, bin(id("a"), Operator::Or, id("b"))), "NOT (a OR b)"},
      {un(UnaryOperator::Negative, bin(id("a"), Operator::Add, id("b"))), "- (a + b)"},
      {un(UnaryOperator::Negative, Expr::Collate{id("a"), nm("x")}), "- (a COLLATE x)"},
      {Expr::Collate{bin(id("a"), Operator::Concat, id("b")), nm("nocase")}, "(a || b) COLLATE nocase"},
      {Expr::IsNull{bin(id("a"), Operator::And, id("b"))}, "(a AND b) ISNULL"},
      {Expr::InList{bin(id("a"), Operator::Or, id("b")), false, list({num("1")})}, "(a OR b) IN (1)"},
      {Expr::Between{id("x"), false, bin(id("a"), Operator::And, id("b")), id("c")}, "x BETWEEN (a AND b) AND c"},
      {Expr::Between{id("x"), false, id("a"), bin(id("b"), Operator::Equals, id("c"))},
       "x BETWEEN a AND (b = c)"},
      {bin(id("a"), Operator::Equals, Expr::Between{id("b"), false, num("1"), num("2")}),
       "a = (b BETWEEN 1 AND 2)"},
      {Expr::Like{id("x"), false, LikeOperator::Like, bin(id("a"), Operator::Equals, id("b")), std::nullopt},
       "x LIKE (a = b)"},
      {Expr::Subscript{bin(id("a"), Operator::Add, id("b")), num("1")}, "(a + b)[1]"},
      {Expr::Subscript{num("-1"), num("0")}, "(-1)[0]"},
      {Expr::Subscript{num("1"), num("0")}, "1[0]"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(sql(e), want);
}

TEST(SqlWriterExprTest, PlanOnlyNodesAreRefusedInSqlText) {
  // The node without SQL text sits below a comparison, so its refusal has to travel up from the
  // operand; in planned it is the root itself.
  Expr rowid_cmp = bin(Expr::RowId{std::nullopt, TableInternalId(1)}, Operator::Equals, num("1"));
  SubqueryType in_type{SubqueryType::In{3, SharedText("C")}};
  Expr planned = Expr::SubqueryResult{TableInternalId(4), Box<Expr>(id("x")), false, in_type};
  for (const Expr* e : {&rowid_cmp, &planned}) {
    auto r = to_sql(*e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, WriteError::Kind::Unwritable);
  }
  // A statement holding such a node is refused as a whole.
  Stmt st = select_exprs({rowid_cmp});
  EXPECT_FALSE(to_sql(st).has_value());
  // Display text for plans keeps writing them as nothing.
  struct Display final : ToTokensContext {};
  // The dropped node leaves neither text nor a blank, so the operator comes first; the rest of the
  // comparison is still written.
  EXPECT_EQ(display_sql(rowid_cmp, Display()).value(), "= 1");
  EXPECT_EQ(display_sql(planned, Display()).value(), "");
}

TEST(SqlWriterExprTest, HalfBuiltTreesAreRefusedNotDereferenced) {
  Expr::Binary missing_rhs;
  missing_rhs.lhs = Box<Expr>(id("a"));
  FromClause no_table;
  const std::vector<Stmt> trees = {
      select_exprs({Expr(missing_rhs)}),
      query(core({ResultColumn{ResultColumn::Star{}}}, no_table)),
      Stmt::Pragma{qn("p"), PragmaBody{PragmaBody::Kind::Equals, Box<Expr>()}},
  };
  for (const auto& t : trees) {
    auto r = to_sql(t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, WriteError::Kind::Unwritable);
  }
}

TEST(SqlWriterExprTest, ColumnReferencesUseTheContextOrFallbackNames) {
  struct Plan final : ToTokensContext {
    std::optional<std::string> resolve_table_name(TableInternalId id) const override {
      // Table 2 and its column 5 are the only names this context knows; an empty result asks for
      // the fallback.
      if (id.id == 2) return "u";
      return std::nullopt;
    }
    std::optional<std::string> resolve_column_name(TableInternalId id, size_t i) const override {
      if (id.id == 2 && i == 5) return "email";
      return std::nullopt;
    }
  };
  // The stated return type turns the column node into an Expr; without it the lambda would return
  // Expr::Column.
  auto column = [](size_t table, size_t col) -> Expr {
    return Expr::Column{std::nullopt, TableInternalId(table), col, false};
  };
  // to_sql is given no context, so it writes fallback names even for a column that Plan can name.
  EXPECT_EQ(sql(column(2, 5)), "t2.c5");
  EXPECT_EQ(display_sql(column(2, 5), Plan()).value(), "u.email");
  EXPECT_EQ(display_sql(column(3, 5), Plan()).value(), "t3.c5");
  // Table and column fall back separately: the table is known and column 9 is not, which gives
  // u.c9.
  EXPECT_EQ(display_sql(column(2, 9), Plan()).value(), "u.c9");
  EXPECT_EQ(display_sql(bin(column(2, 5), Operator::Add, num("1")), Plan()).value(), "u.email + 1");
}

TEST(SqlWriterExprTest, OperatorTextForms) {
  EXPECT_EQ(to_sql(Operator::IsNot), "IS NOT");
  EXPECT_EQ(to_sql(Operator::Concat), "||");
  EXPECT_EQ(to_sql(Operator::ArrowRight), "->");
  EXPECT_EQ(to_sql(UnaryOperator::Negative), "-");
  EXPECT_EQ(to_sql(CompoundOperator::UnionAll), "UNION ALL");
  EXPECT_EQ(to_sql(TableInternalId(3)), "t3");
  // The written form keeps database, table and alias together, and the parts are quoted one by
  // one.
  EXPECT_EQ(to_sql(QualifiedName{nm("main"), nm("my tab"), nm("x")}), R"(main."my tab" AS x)");
}

}  // namespace
}  // namespace quarn_parser::ast
