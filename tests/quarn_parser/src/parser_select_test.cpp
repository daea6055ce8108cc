/*
 * Feeds SQL text to the parser and checks either the syntax tree that comes back or the exact
 * error text. Tests for accepted input usually go through query, then pick nodes with core_of and
 * col and compare expressions in the compact prefix form that sx returns, such as (> a 1). Tests
 * for refused input compare error_of, which gives "OK" when the text parses. A Parser object is
 * built for one text and next_cmd is called on it once per command, in order. The last part reads
 * a corpus from disk, writes its trees back to SQL and parses that SQL again.
 */
#include <gtest/gtest.h>
#include <strings.h>

#include <cctype>
#include <sstream>

#include "parser_test_util.h"
#include "quarn_parser/src/ast/sql_writer.h"
#include "sql_corpus.h"
#include "tests/test_paths.h"

namespace {

using namespace parser_test;
using quarn_parser::error::Error;
using quarn_parser::parser::Parser;
using quarn_parser::token::TokenType;
using Kind = Error::Kind;
using enum TokenType;

// Looks only at the first SELECT of a compound; the others sit in body.compounds. std::get throws
// std::bad_variant_access when the query starts with VALUES, so such tests read the variant
// themselves.
const ast::OneSelect::Select& core_of(const ast::Select& s) { return std::get<ast::OneSelect::Select>(s.body.select.v); }

// The index is zero based and counts star columns too. Asking for a star column throws
// std::bad_variant_access, and an index past the end throws std::out_of_range. The result is a
// reference into s, so a temporary query may be passed only when the value is used within the same
// full expression.
const ast::ResultColumn::Expr& col(const ast::Select& s, size_t i) {
  return std::get<ast::ResultColumn::Expr>(core_of(s).columns.at(i).v);
}

// A parse failure is recorded with EXPECT because ASSERT macros need a function returning void.
// The caller then goes on with a default tree, so a later failure in the same test may be only a
// consequence of this one.
ast::Select query(std::string_view sql) {
  auto s = parse_query(sql);
  EXPECT_TRUE(s) << sql << ": " << (s ? "" : s.error().to_string());
  return s ? std::move(*s) : ast::Select{};
}

// next_cmd has three outcomes: an error, a command, or success with an empty value at the end of
// the input. The checks therefore test r and *r separately, and an input of only semicolons,
// blanks and comments must give the empty value, not an error.
TEST(CommandLoop, SplitsCommandsAndSkipsEmptyOnes) {
  Parser empty(" ;;  ; -- only a comment\n/* and another */");
  auto r = empty.next_cmd();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  Parser p("SELECT 1;;;SELECT 2");
  auto a = p.next_cmd();
  ASSERT_TRUE(a && *a);
  // "SELECT 1" fills bytes 0 to 7 and the three semicolons bytes 8 to 10, so offset 11 shows that
  // the whole run of semicolons was consumed with the first command.
  EXPECT_EQ(p.offset(), 11u);
  auto b = p.next_cmd();
  ASSERT_TRUE(b && *b);
  auto c = p.next_cmd();
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);

  Parser q("SELECT 1 -- comment");
  auto d = q.next_cmd();
  ASSERT_TRUE(d && *d);
  // The trailing comment must neither become part of a further command nor raise an error.
  auto e = q.next_cmd();
  ASSERT_TRUE(e && !*e);
}

// The prefix only sets the kind of the command. The lower-case case also shows that EXPLAIN, QUERY
// and PLAN are matched without regard to case.
TEST(CommandLoop, Explain) {
  auto a = parse_one("EXPLAIN SELECT 1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, ast::Cmd::Kind::Explain);
  auto b = parse_one("explain query plan SELECT 1");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, ast::Cmd::Kind::ExplainQueryPlan);
  auto c = parse_one("SELECT 1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, ast::Cmd::Kind::Stmt);
}

TEST(CommandLoop, Errors) {
  // Each entry holds the input, the message and the list of tokens that would have been accepted,
  // which is empty where no list is offered. Offsets count from the start of the whole input, not
  // of the current command: in "SELECT 1; 'abc" the quote is byte 10. An unterminated literal
  // after UNION is reported as such, although the parser has to look past UNION to decide whether
  // it is a keyword.
  const Rejected cases[] = {
      {"SELECT 1 SELECT 2", "near \"SELECT\": syntax error", ";"},
      {"EXPLAIN QUERY SELECT 1", "near \"SELECT\": syntax error", "PLAN"},
      {"EXPLAIN", "incomplete input", ""},
      {"EXPLAIN QUERY", "incomplete input", ""},
      {"EXPLAIN EXPLAIN SELECT 1", "near \"EXPLAIN\": syntax error",
       "BEGIN, COMMIT, END, ROLLBACK, SAVEPOINT, RELEASE, CREATE, SELECT, VALUES, WITH, ANALYZE, ATTACH, "
       "DETACH, PRAGMA, VACUUM, ALTER, DELETE, DROP, INSERT, REPLACE, UPDATE, REINDEX, or OPTIMIZE"},
      {"FOO", "near \"FOO\": syntax error", ""},
      {"SELECT 1; 'abc", "non-terminated literal ''abc' at offset 10", ""},
      {"SELECT 1 UNION 'abc", "non-terminated literal ''abc' at offset 15", ""},
      {"SELECT 1 ORDER BY 1 UNION SELECT 2", "near \"UNION\": syntax error", ";"},
      {"SELECT [a b", "incomplete input", ""},
      {"SELECT 1 !", "expected = sign '!' at offset 9", ""},
  };
  ASSERT_NO_FATAL_FAILURE(expect_rejected(cases));
  // The error after a complete statement covers one byte at the token's start.
  Parser p("SELECT 1 SELECT 2");
  // The second SELECT starts at byte 9, after "SELECT 1" and one blank. The span has length 1 even
  // though the word is six bytes long.
  auto r = p.next_cmd();
  EXPECT_EQ(r.error().parsed_offset(), (quarn_parser::error::SourceSpan{9, 1}));
  EXPECT_EQ(r.error().offset(), 9u);
}

// Whether such a word is a keyword depends on the tokens after it, so a change to the lookahead
// can break plain names. The first half covers the words as names, the second half the same words
// doing their keyword work.
TEST(ContextualKeywords, StayNamesOutsideTheirClauses) {
  // Words that are keywords only in particular surroundings.
  EXPECT_EQ(sx(*col(query("SELECT filter FROM t"), 0).expr), "filter");
  EXPECT_EQ(sx(*col(query("SELECT column FROM t"), 0).expr), "column");
  EXPECT_EQ(sx(*col(query("SELECT generated, within, over, window, without FROM t"), 4).expr), "without");
  // Nothing follows union here, so it cannot join two queries and has to be read as a table name.
  auto s = query("SELECT * FROM union");
  const auto& item = std::get<ast::SelectTable::Table>(core_of(s).from->select->v);
  EXPECT_EQ(item.name.name.value, "union");
  s = query("SELECT except FROM intersect");
  EXPECT_EQ(sx(*col(s, 0).expr), "except");
  // ... and keywords inside them.
  EXPECT_EQ(query("SELECT 1 UNION SELECT 2").body.compounds.size(), 1u);
  EXPECT_EQ(query("SELECT 1 UNION ALL SELECT 2").body.compounds.at(0).op, ast::CompoundOperator::UnionAll);
  EXPECT_EQ(sx(*col(query("SELECT count(*) FILTER (WHERE x) FROM t"), 0).expr), "(call* count filter x)");
  // A window named like a keyword word.
  s = query("SELECT sum(x) OVER win FROM t WINDOW win AS (ORDER BY x)");
  // Here WINDOW is followed by a name and AS, so it opens the clause and is not taken as an alias
  // of t; compare the next query, where it ends the input.
  EXPECT_EQ(core_of(s).window_clause.size(), 1u);
  // A table alias that is a contextual word.
  s = query("SELECT 1 FROM t window");
  EXPECT_EQ(std::get<ast::SelectTable::Table>(core_of(s).from->select->v).alias->name.value, "window");
}

TEST(Select, ResultColumnsAndAliases) {
  // One column for each way to get or lack an alias: with AS, without AS, made from the source
  // text, two kinds of star, a qualified name, and a string literal used as alias.
  auto s = query("SELECT a AS x, b y, c, t.*, *, t.a, \"q\" 'lit' FROM t");
  const auto& cols = core_of(s).columns;
  ASSERT_EQ(cols.size(), 7u);
  EXPECT_EQ(col(s, 0).alias->kind, ast::As::Kind::As);
  EXPECT_EQ(col(s, 0).alias->name.value, "x");
  EXPECT_EQ(col(s, 1).alias->kind, ast::As::Kind::Elided);
  EXPECT_EQ(col(s, 2).alias->kind, ast::As::Kind::ImplicitColumnName);
  EXPECT_EQ(col(s, 2).alias->name.value, "c");
  EXPECT_EQ(std::get<ast::ResultColumn::TableStar>(cols[3].v).name.value, "t");
  EXPECT_TRUE(std::holds_alternative<ast::ResultColumn::Star>(cols[4].v));
  EXPECT_EQ(sx(*col(s, 5).expr), "t.a");
  EXPECT_EQ(col(s, 6).alias->kind, ast::As::Kind::Elided);
  EXPECT_EQ(col(s, 6).alias->name.value, "lit");
  // The value holds the alias without its quotes, while the quote character is kept beside it, so
  // the written form can still be told apart from a bare name.
  EXPECT_EQ(col(s, 6).alias->name.quote, '\'');
  // Every spelling of a table name before `.*`, and names followed by a
  // dot that is no `.*`.
  s = query("SELECT [my t].*, \"q t\".*, `b`.*, main.t.a, t . * FROM t");
  // Taken anew after s is assigned, because references into the previous tree must not be used any
  // longer.
  const auto& named = core_of(s).columns;
  ASSERT_EQ(named.size(), 5u);
  EXPECT_EQ(std::get<ast::ResultColumn::TableStar>(named[0].v).name.value, "my t");
  EXPECT_EQ(std::get<ast::ResultColumn::TableStar>(named[1].v).name.value, "q t");
  EXPECT_EQ(std::get<ast::ResultColumn::TableStar>(named[2].v).name.value, "b");
  EXPECT_EQ(sx(*col(s, 3).expr), "main.t.a");
  EXPECT_EQ(std::get<ast::ResultColumn::TableStar>(named[4].v).name.value, "t");
  // Comments and line ends between the name, the dot and the star; a dot
  // before a name, and at the end of the input.
  s = query("SELECT t/* c */.*, t . -- d\n *, t. a, t\n.b, u.* FROM t");
  const auto& spaced = core_of(s).columns;
  ASSERT_EQ(spaced.size(), 5u);
  EXPECT_EQ(std::get<ast::ResultColumn::TableStar>(spaced[0].v).name.value, "t");
  EXPECT_EQ(std::get<ast::ResultColumn::TableStar>(spaced[1].v).name.value, "t");
  EXPECT_EQ(sx(*col(s, 2).expr), "t.a");
  EXPECT_EQ(sx(*col(s, 3).expr), "t.b");
  EXPECT_EQ(std::get<ast::ResultColumn::TableStar>(spaced[4].v).name.value, "u");
  // A dot at the end of the input has neither a name nor a star after it, so the lookahead must
  // stop there and the parse must fail.
  EXPECT_FALSE(parse_one("SELECT t."));

  struct Implicit {
    std::string sql;
    std::string name;
  } implicit[] = {
      {"SELECT  a + b  FROM t", "a + b"},
      {"SELECT count(*) FROM t", "count(*)"},
      {"SELECT a /* c */ , b", "a /* c */"},
      {"SELECT a+1 -- note", "a+1 -- note"},
      {"SELECT\t'x'\n", "'x'"},
      {"SELECT a\xC2\xA0", "a"},  // no-break space after the name is trimmed
      {"SELECT x'00'", "x'00'"},   // a blob token's text is its digits only, yet the name is the source
      {"SELECT X'ABCD' + 1 FROM t", "X'ABCD' + 1"},
      {"SELECT '\xC3\xA9t\xC3\xA9'", "'\xC3\xA9t\xC3\xA9'"},  // valid UTF-8 beyond ASCII is kept
  };
  for (const auto& c : implicit) {
    auto q = query(c.sql);
    ASSERT_TRUE(col(q, 0).alias) << c.sql;
    EXPECT_EQ(col(q, 0).alias->name.value, c.name) << c.sql;
    // The quote stays unset even for 'x', where the quote characters are part of the name's value.
    EXPECT_FALSE(col(q, 0).alias->name.quote);
  }
  // Text that is not valid UTF-8 gets no implicit name.
  auto bad = query("SELECT 'a\xFF' FROM t");
  EXPECT_FALSE(col(bad, 0).alias);
  // main.t.* is not a table star.
  EXPECT_EQ(error_of("SELECT main.t.* FROM t"), "near \"*\": syntax error");
  EXPECT_EQ(error_of("SELECT a, FROM t"), "near \"FROM\": syntax error");
  EXPECT_EQ(error_of("SELECT"), "incomplete input");
}

// Covers the clauses of a single SELECT first, then compounds, then VALUES.
TEST(Select, ClausesCompoundsAndValues) {
  auto s = query("SELECT DISTINCT a FROM t WHERE a > 1 GROUP BY a, b HAVING count(*) > 1 ORDER BY 1 LIMIT 2");
  EXPECT_EQ(core_of(s).distinctness, ast::Distinctness::Distinct);
  EXPECT_EQ(sx(**core_of(s).where_clause), "(> a 1)");
  EXPECT_EQ(core_of(s).group_by->exprs.size(), 2u);
  EXPECT_TRUE(core_of(s).group_by->having);
  // ORDER BY and LIMIT belong to the whole query, which is why they are read from s and not from
  // core_of(s).
  EXPECT_EQ(s.order_by.size(), 1u);
  EXPECT_EQ(sx(*s.limit->expr), "2");

  s = query("SELECT count(*) FROM t HAVING count(*) > 1");
  // HAVING without GROUP BY still creates the group_by node, with an empty expression list. Code
  // that reads the node must therefore not take its presence as proof of grouping expressions.
  EXPECT_TRUE(core_of(s).group_by->exprs.empty());
  EXPECT_TRUE(core_of(s).group_by->having);
  EXPECT_EQ(query("SELECT ALL a").body.select.v.index(), 0u);
  // A written ALL is kept apart from no word at all: the first gives Distinctness::All, the second
  // an empty optional.
  EXPECT_EQ(core_of(query("SELECT ALL a")).distinctness, ast::Distinctness::All);
  EXPECT_FALSE(core_of(query("SELECT a")).distinctness);

  s = query("SELECT 1 UNION ALL SELECT 2 EXCEPT SELECT 3 INTERSECT VALUES (4) ORDER BY 1 LIMIT 2");
  // Four queries give three entries, since the first one is body.select. Each entry pairs an
  // operator with the query to its right, in source order, and the list is flat with no nesting by
  // operator.
  ASSERT_EQ(s.body.compounds.size(), 3u);
  EXPECT_EQ(s.body.compounds[0].op, ast::CompoundOperator::UnionAll);
  EXPECT_EQ(s.body.compounds[1].op, ast::CompoundOperator::Except);
  EXPECT_EQ(s.body.compounds[2].op, ast::CompoundOperator::Intersect);
  EXPECT_TRUE(std::holds_alternative<ast::OneSelect::Values>(s.body.compounds[2].select.v));
  EXPECT_TRUE(s.limit);

  s = query("VALUES (1,2),(3,4)");
  const auto& v = std::get<ast::OneSelect::Values>(s.body.select.v);
  ASSERT_EQ(v.rows.size(), 2u);
  EXPECT_EQ(v.rows[1].size(), 2u);
  // The number of terms is compared with the first row. The next input lacks its closing
  // parenthesis as well, and the row of one term against two must be reported ahead of the
  // incomplete input.
  EXPECT_EQ(error_of("VALUES (1,2),(3)"), "all VALUES must have the same number of terms");
  EXPECT_EQ(error_of("VALUES (1,2),(3"), "all VALUES must have the same number of terms");
  EXPECT_EQ(error_of("VALUES 1"), "near \"1\": syntax error");
  EXPECT_EQ(error_of("SELECT 1 GROUP a"), "near \"a\": syntax error");
  EXPECT_EQ(error_of("SELECT 1 UNION ALL"), "incomplete input");
  // UNION is a keyword only before ALL, SELECT or VALUES: here it is an alias.
  EXPECT_EQ(col(query("SELECT 1 UNION"), 0).alias->name.value, "UNION");
  // The parser accepts two windows of the same name; no uniqueness check takes place at this
  // stage.
  EXPECT_EQ(error_of("SELECT a FROM t WINDOW w AS (ORDER BY a), w AS (PARTITION BY a)"), "OK");
}

// Materialized has three states: Yes, No, and Any when the query says nothing. A WITH inside a CTE
// belongs to that inner query and leaves the outer list alone.
TEST(Select, With) {
  auto s = query("WITH RECURSIVE c(n) AS NOT MATERIALIZED (SELECT 1) SELECT n FROM c");
  ASSERT_TRUE(s.with);
  EXPECT_TRUE(s.with->recursive);
  ASSERT_EQ(s.with->ctes.size(), 1u);
  EXPECT_EQ(s.with->ctes[0].columns.size(), 1u);
  EXPECT_EQ(s.with->ctes[0].materialized, ast::Materialized::No);
  s = query("WITH a AS MATERIALIZED (SELECT 1), b AS (WITH x AS (SELECT 2) SELECT * FROM x) SELECT * FROM a, b");
  EXPECT_EQ(s.with->ctes[0].materialized, ast::Materialized::Yes);
  EXPECT_EQ(s.with->ctes[1].materialized, ast::Materialized::Any);
  EXPECT_TRUE(s.with->ctes[1].select.with);

  // Duplicate names are found without regard to case or quotes, and the message shows the later
  // name as it was written: a and A clash and A is printed. After "WITH c (" a column list is
  // expected, so the error falls on SELECT and not on the missing AS.
  struct Case {
    std::string sql;
    std::string message;
  } cases[] = {
      {"WITH a AS (SELECT 1), A AS (SELECT 2) SELECT * FROM a", "duplicate WITH table name: A"},
      {"WITH a AS (SELECT 1), \"a\" AS (SELECT 2) SELECT * FROM a", "duplicate WITH table name: \"a\""},
      {"WITH c AS (SELECT 1) DROP TABLE t", "near \"DROP\": syntax error"},
      {"WITH c AS (SELECT 1)", "incomplete input"},
      {"WITH", "incomplete input"},
      {"WITH c (SELECT 1) SELECT 1", "near \"SELECT\": syntax error"},
      {"WITH c(x) (SELECT 1) SELECT 1", "near \"(\": syntax error"},
      {"WITH c AS NOT (SELECT 1) SELECT 1", "near \"(\": syntax error"},
      {"WITH c AS SELECT 1", "near \"SELECT\": syntax error"},
      {"WITH c AS (SELECT 1 SELECT 1", "near \"SELECT\": syntax error"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.sql), c.message) << c.sql;
}

TEST(Select, FromAndJoins) {
  // Table, alias and index hint are stored separately, and the hint comes after the alias.
  auto s = query("SELECT * FROM main.t AS x INDEXED BY i");
  const auto& t = std::get<ast::SelectTable::Table>(core_of(s).from->select->v);
  EXPECT_EQ(t.name.db_name->value, "main");
  EXPECT_EQ(t.alias->kind, ast::As::Kind::As);
  EXPECT_EQ(std::get<ast::Indexed::IndexedBy>(t.indexed->v).name.value, "i");

  s = query("SELECT * FROM t x NOT INDEXED");
  const auto& t2 = std::get<ast::SelectTable::Table>(core_of(s).from->select->v);
  EXPECT_EQ(t2.alias->kind, ast::As::Kind::Elided);
  EXPECT_TRUE(std::holds_alternative<ast::Indexed::NotIndexed>(t2.indexed->v));

  s = query("SELECT * FROM t LEFT JOIN u ON t.a = u.a");
  const auto& from = *core_of(s).from;
  // LEFT directly after the table name must start the join and not become an alias of t.
  EXPECT_FALSE(std::get<ast::SelectTable::Table>(from.select->v).alias);
  ASSERT_EQ(from.joins.size(), 1u);
  using J = ast::JoinType;
  // LEFT alone also sets OUTER, so LEFT JOIN and LEFT OUTER JOIN carry the same flags.
  EXPECT_EQ(std::get<ast::JoinOperator::TypedJoin>(from.joins[0].op.v).join_type, J(J::LEFT | J::OUTER));
  EXPECT_TRUE(std::holds_alternative<ast::JoinConstraint::On>(from.joins[0].constraint->v));

  // The flags are the union of what the words imply: full gives LEFT, RIGHT and OUTER, and CROSS
  // brings INNER along. A bare JOIN is still a TypedJoin but has no flags at all, which differs
  // from INNER JOIN with its INNER flag.
  struct JoinCase {
    std::string join;
    std::optional<J> flags;
  } joins[] = {
      {"NATURAL LEFT OUTER JOIN", J(J::NATURAL | J::LEFT | J::OUTER)},
      {"CROSS JOIN", J(J::INNER | J::CROSS)},
      {"full join", J(J::LEFT | J::RIGHT | J::OUTER)},
      {"INNER JOIN", J(J::INNER)},
      {"RIGHT OUTER JOIN", J(J::RIGHT | J::OUTER)},
      {"JOIN", std::nullopt},
  };
  for (const auto& c : joins) {
    auto q = query("SELECT * FROM a " + c.join + " b");
    const auto& op = core_of(q).from->joins.at(0).op;
    EXPECT_EQ(std::get<ast::JoinOperator::TypedJoin>(op.v).join_type, c.flags) << c.join;
  }
  s = query("SELECT * FROM a, b USING (x, y)");
  // The comma is an operator of its own, not a TypedJoin, yet it can carry a USING constraint like
  // the others.
  EXPECT_TRUE(std::holds_alternative<ast::JoinOperator::Comma>(core_of(s).from->joins[0].op.v));
  EXPECT_EQ(std::get<ast::JoinConstraint::Using>(core_of(s).from->joins[0].constraint->v).names.size(), 2u);

  s = query("SELECT * FROM generate_series(1, 10) s, f()");
  const auto& call = std::get<ast::SelectTable::TableCall>(core_of(s).from->select->v);
  EXPECT_EQ(call.args.size(), 2u);
  EXPECT_EQ(call.alias->name.value, "s");
  // The empty parentheses alone make f a table call; without them it would be a plain table name.
  EXPECT_TRUE(std::get<ast::SelectTable::TableCall>(core_of(s).from->joins[0].table->v).args.empty());

  s = query("SELECT * FROM (SELECT 1) AS s, (a JOIN b), (WITH c AS (SELECT 1) SELECT * FROM c)");
  EXPECT_TRUE(std::holds_alternative<ast::SelectTable::Select>(core_of(s).from->select->v));
  // Parentheses in FROM can hold a query or another FROM list. A leading SELECT or WITH gives
  // SelectTable::Select, while (a JOIN b) gives Sub with its own list of joins.
  const auto& sub = std::get<ast::SelectTable::Sub>(core_of(s).from->joins[0].table->v);
  EXPECT_EQ(sub.from.joins.size(), 1u);
  EXPECT_TRUE(std::get<ast::SelectTable::Select>(core_of(s).from->joins[1].table->v).select.with);

  // A join has room for three words, and the message prints unused places as empty strings. A word
  // that is no join word is reported alone, with its quotes escaped by backslashes. After LEFT
  // OUTER NATURAL the places are used up, so a fourth word is a plain syntax error.
  struct Case {
    std::string sql;
    std::string message;
  } cases[] = {
      {"SELECT * FROM a OUTER JOIN b", "unsupported JOIN type: \"OUTER\" \"\" \"\""},
      {"SELECT * FROM a INNER OUTER JOIN b", "unsupported JOIN type: \"INNER\" \"OUTER\" \"\""},
      {"SELECT * FROM a LEFT foo JOIN b", "unsupported JOIN type: \"foo\""},
      {"SELECT * FROM a LEFT \"x\"\"y\" JOIN b", "unsupported JOIN type: \"\\\"x\\\"\\\"y\\\"\""},
      {"SELECT * FROM a LEFT OUTER NATURAL INNER JOIN b", "near \"INNER\": syntax error"},
      {"SELECT * FROM a LEFT (b)", "near \"(\": syntax error"},
      {"SELECT * FROM t ON x", "near \"ON\": syntax error"},
      {"SELECT * FROM", "incomplete input"},
      {"SELECT * FROM a JOIN", "incomplete input"},
      {"SELECT * FROM 1", "near \"1\": syntax error"},
      {"SELECT * FROM f(1", "incomplete input"},
      {"SELECT * FROM a JOIN b USING x", "near \"x\": syntax error"},
      {"SELECT * FROM t INDEXED i", "near \"i\": syntax error"},
      {"SELECT * FROM t NOT x", "near \"x\": syntax error"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.sql), c.message) << c.sql;
}

TEST(Select, OrderByAndLimit) {
  auto s = query("SELECT 1 ORDER BY a DESC NULLS LAST, b, c NULLS FIRST");
  ASSERT_EQ(s.order_by.size(), 3u);
  EXPECT_EQ(s.order_by[0].order, ast::SortOrder::Desc);
  EXPECT_EQ(s.order_by[0].nulls, ast::NullsOrder::Last);
  // A direction that isn't written stays empty and isn't filled in as ascending; the same holds
  // for the position of nulls.
  EXPECT_FALSE(s.order_by[1].order);
  EXPECT_FALSE(s.order_by[1].nulls);
  EXPECT_FALSE(s.order_by[2].order);
  EXPECT_EQ(s.order_by[2].nulls, ast::NullsOrder::First);

  s = query("SELECT 1 LIMIT 10 OFFSET 5");
  EXPECT_EQ(sx(*s.limit->expr) + "/" + sx(**s.limit->offset), "10/5");
  // In the comma form the offset comes first, so "5, 10" must give the same tree values as "LIMIT
  // 10 OFFSET 5": limit 10 and offset 5.
  s = query("SELECT 1 LIMIT 5, 10");
  EXPECT_EQ(sx(*s.limit->expr) + "/" + sx(**s.limit->offset), "10/5");
  s = query("SELECT 1 LIMIT 10");
  EXPECT_FALSE(s.limit->offset);
  EXPECT_EQ(error_of("SELECT 1 ORDER BY a NULLS DESC"), "near \"DESC\": syntax error");
  EXPECT_EQ(error_of("SELECT 1 ORDER a"), "near \"a\": syntax error");
  EXPECT_EQ(error_of("SELECT 1 LIMIT"), "incomplete input");
}

TEST(Select, WindowFrames) {
  // Wraps the text in a WINDOW clause and returns the window by value, because the tree it comes
  // from dies with the lambda. An empty body is valid and gives a window with no parts set.
  auto window_of = [](std::string body) -> ast::Window {
    auto s = parse_query("SELECT 1 FROM t WINDOW w AS (" + body + ")");
    EXPECT_TRUE(s) << body << ": " << (s ? "" : s.error().to_string());
    if (!s) return {};
    return core_of(*s).window_clause.at(0).window;
  };
  auto w = window_of("");
  EXPECT_FALSE(w.base);
  EXPECT_FALSE(w.frame_clause);
  w = window_of("base ORDER BY x");
  EXPECT_EQ(w.base->value, "base");
  w = window_of("PARTITION BY a, b");
  EXPECT_EQ(w.partition_by.size(), 2u);
  w = window_of("ROWS UNBOUNDED PRECEDING");
  EXPECT_EQ(w.frame_clause->mode, ast::FrameMode::Rows);
  EXPECT_TRUE(std::holds_alternative<ast::FrameBound::UnboundedPreceding>(w.frame_clause->start.v));
  // With a single bound only start is filled; end is set by the BETWEEN form.
  EXPECT_FALSE(w.frame_clause->end);
  w = window_of("RANGE BETWEEN 1 PRECEDING AND CURRENT ROW EXCLUDE TIES");
  EXPECT_EQ(w.frame_clause->mode, ast::FrameMode::Range);
  EXPECT_TRUE(std::holds_alternative<ast::FrameBound::Preceding>(w.frame_clause->start.v));
  EXPECT_TRUE(std::holds_alternative<ast::FrameBound::CurrentRow>(w.frame_clause->end->v));
  EXPECT_EQ(w.frame_clause->exclude, ast::FrameExclude::Ties);
  w = window_of("GROUPS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING EXCLUDE NO OTHERS");
  EXPECT_EQ(w.frame_clause->mode, ast::FrameMode::Groups);
  EXPECT_TRUE(std::holds_alternative<ast::FrameBound::UnboundedFollowing>(w.frame_clause->end->v));
  EXPECT_EQ(w.frame_clause->exclude, ast::FrameExclude::NoOthers);
  // A lone FOLLOWING bound is accepted as the start of a frame, so this stage puts no limit on
  // which bound may stand alone.
  w = window_of("ROWS 5 FOLLOWING EXCLUDE CURRENT ROW");
  EXPECT_TRUE(std::holds_alternative<ast::FrameBound::Following>(w.frame_clause->start.v));
  EXPECT_EQ(w.frame_clause->exclude, ast::FrameExclude::CurrentRow);
  // A frame word never starts a base name.
  EXPECT_EQ(error_of("SELECT 1 FROM t WINDOW w AS (rows)"), "near \")\": syntax error");
  // PARTITION followed by BY must open the clause and not be taken for the name of a base window,
  // whatever its case.
  w = window_of("partition BY x");
  EXPECT_FALSE(w.base);

  // Pairs a broken window body with the tokens the parser says it would accept at that point. The
  // set depends on the position: UNBOUNDED as a start allows only PRECEDING, as the end of BETWEEN
  // only FOLLOWING, whereas a numeric bound allows both.
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {"ROWS UNBOUNDED FOLLOWING", "PRECEDING"},
      {"ROWS BETWEEN 1 PRECEDING AND UNBOUNDED PRECEDING", "FOLLOWING"},
      {"ROWS 2", "PRECEDING or FOLLOWING"},
      {"ROWS BETWEEN 1 PRECEDING 2 FOLLOWING", "AND"},
      {"ROWS 1 PRECEDING EXCLUDE CURRENT", "ROW"},
      {"ROWS 1 PRECEDING EXCLUDE ALL", "NO, CURRENT, GROUP, or TIES"},
      {"ROWS 1 PRECEDING EXCLUDE NO ROWS", "OTHERS"},
      {"PARTITION a", "BY"},
  };
  for (const auto& c : cases) {
    const std::string sql = "SELECT 1 FROM t WINDOW w AS (" + c.body + ")";
    Parser p(sql);
    auto r = p.next_cmd();
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().expected_display(), c.expected) << c.body;
  }
  EXPECT_EQ(error_of("SELECT 1 FROM t WINDOW w AS (ROWS"), "incomplete input");
  Parser p("SELECT 1 FROM t WINDOW w (PARTITION BY a)");
  auto r = p.next_cmd();
  ASSERT_FALSE(r);
  // WINDOW is a keyword only before "name AS", so here it is an alias and "w" is unexpected.
  EXPECT_EQ(r.error().to_string(), "near \"w\": syntax error");
}

TEST(Select, DeepNestingFailsCleanly) {
  // Queries and FROM lists nested in one another without any expression in
  // between are limited too, instead of exhausting the stack.
  const std::string too_deep = "Parse error: Query nesting is too deep (maximum depth 100)";
  // None of these texts closes its parentheses. The expected message thus also shows that the
  // depth limit is hit before the end of the input, otherwise "incomplete input" would come back.
  // The forms mix subqueries, CTEs, joins and compounds, since each nests by another route.
  for (std::string open : {"SELECT * FROM (", "WITH a AS (", "SELECT * FROM (SELECT * FROM (",
                           "SELECT 1 FROM t JOIN (", "SELECT * FROM (VALUES(1)) UNION SELECT * FROM ("}) {
    std::string s;
    for (int i = 0; i < 20000; ++i) s += open;
    EXPECT_EQ(error_of(s), too_deep) << open;
  }
  // nested_from(2) gives "SELECT * FROM ((t))". The two checks pin the limit on both sides: 100
  // levels parse and 101 are refused.
  auto nested_from = [](int n) {
    return "SELECT * FROM " + std::string(n, '(') + "t" + std::string(n, ')');
  };
  EXPECT_EQ(error_of(nested_from(100)), "OK");
  EXPECT_EQ(error_of(nested_from(101)), too_deep);
}

// Implicit column names come from the source text, which the writer
// normalises; they take no part in the comparison.
void strip_implicit_names(ast::OneSelect& one) {
  // VALUES has no result columns and is left as it is.
  if (auto* core = std::get_if<ast::OneSelect::Select>(&one.v)) {
    for (auto& c : core->columns) {
      if (auto* e = std::get_if<ast::ResultColumn::Expr>(&c.v)) {
        // Only names made from source text are dropped. Written aliases stay, so a writer that
        // lost one would still be caught.
        if (e->alias && e->alias->kind == ast::As::Kind::ImplicitColumnName) e->alias.reset();
      }
    }
  }
}

// Covers the first query and its compounds but doesn't go down into subqueries or CTEs, so callers
// must not rely on it for nested queries.
void strip_implicit_names(ast::Select& s) {
  strip_implicit_names(s.body.select);
  for (auto& c : s.body.compounds) strip_implicit_names(c.select);
}

size_t count_selects(std::string_view sql) {
  size_t n = 0;
  // Adding 6 to i, instead of subtracting it from the size, keeps the unsigned arithmetic from
  // wrapping for texts shorter than six bytes. The search is plain text: the word also counts
  // inside names, strings and comments.
  for (size_t i = 0; i + 6 <= sql.size(); ++i)
    if (strncasecmp(sql.data() + i, "select", 6) == 0) ++n;
  return n;
}

// Every query of the corpus parses, and so does every statement expected to
// succeed;
// the SQL text written for each tree parses back to the same text, and for
// plain queries to the same tree.
TEST(Corpus, StatementsParseAndRoundTripThroughTheWriter) {
  auto records = sql_corpus::read_dir(std::string(QUARN_SHARED_DIR) + "/sqllogictest");
  size_t checked = 0, statements = 0;
  for (const auto& rec : records) {
    // A statement that is expected to fail might do so in the parser, so it can't be required to
    // parse. Queries are checked whatever their flag says.
    if (!rec.is_query && rec.expect_error) continue;
    ++checked;
    if (!rec.is_query) ++statements;
    auto first = parse_one(rec.sql);
    ASSERT_TRUE(first) << rec.where << ": " << rec.sql << "\n" << first.error().to_string();
    auto text = ast::to_sql(first->stmt);
    ASSERT_TRUE(text) << rec.where;
    auto second = parse_one(*text);
    ASSERT_TRUE(second) << rec.where << ": " << *text << "\n" << second.error().to_string();
    auto text2 = ast::to_sql(second->stmt);
    ASSERT_TRUE(text2) << rec.where;
    // Compares the two written texts, not the text with the source, because the writer may change
    // spacing and spelling. What must hold is that writing, parsing and writing again changes
    // nothing more.
    ASSERT_EQ(*text, *text2) << rec.where << ": " << rec.sql;
    // With more than one SELECT, an inner query could keep implicit names that
    // strip_implicit_names doesn't reach, and equal queries would compare as different. Counting
    // too many only skips the tree comparison; the text comparison has already been made.
    if (rec.is_query && count_selects(rec.sql) == 1) {
      auto* a = first->stmt.as<ast::Select>();
      auto* b = second->stmt.as<ast::Select>();
      ASSERT_TRUE(a && b) << rec.where;
      strip_implicit_names(*a);
      strip_implicit_names(*b);
      ASSERT_TRUE(*a == *b) << rec.where << ": " << rec.sql << "\nwritten: " << *text;
    } else if (!rec.is_query) {
      // Nothing is stripped here, so for statements the trees must match as parsed.
      ASSERT_TRUE(first->stmt == second->stmt) << rec.where << ": " << rec.sql << "\nwritten: " << *text;
    }
  }
  // Guards against an empty or mostly unread corpus, with which the loop above would pass without
  // checking anything.
  EXPECT_GT(checked, 1000u);
  EXPECT_GT(statements, 1000u);
}

}  // namespace
