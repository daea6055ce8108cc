// Name binding against table references built from a catalog that the
// sqlite3 command wrote. One table of statements: each is bound as the
// planner will bind it (result columns only to columns, WHERE columns
// first, ORDER BY aliases first), and where sqlite3 rejects the same
// statement with the same check its message must equal ours.
#include <gtest/gtest.h>

#include "../../sqlite_oracle.h"
#include "quarn_core/column.h"
#include "quarn_core/translate/expr/binding.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/expr/expr_affinity.h"
#include "quarn_core/translate/ident_key.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_parser/src/ast/plan_context.h"
#include "../sql_harness.h"
#include "../translate_test_util.h"

namespace quarn_test {
namespace {

using namespace quarn_core;
using namespace quarn_core::translate;

// Checks name binding at two levels over this one schema. bind_select parses a statement, builds
// its table references through add_from, binds each clause in planner order and renders the bound
// expressions back to text. kCases drives it twice, first against expected text and sqlite3's
// messages, then as whole statements through SqlDb. The other tests look at name comparison, use
// marks, affinity and row value sizes. The tables are shaped for the cases: v has an ordinary
// column called rowid, w has no rowid, and t and u share only the column a.
constexpr const char* kSchema =
    "CREATE TABLE t(a, b, c COLLATE RTRIM);"
    "CREATE TABLE u(a, d, \"e'q\");"
    "CREATE TABLE v(x INTEGER PRIMARY KEY, rowid);"
    "CREATE TABLE w(k PRIMARY KEY, z) WITHOUT ROWID;"
    "CREATE TABLE s(n ANY, m REAL) STRICT;";

// Returns the name as written, while the alias comes back folded. Without an alias *alias is left
// untouched, so callers pass a fresh optional. A FROM item that is not a plain table makes
// std::get throw.
std::string table_name_of(const qast::SelectTable& st, std::optional<std::string>* alias) {
  const auto& t = std::get<qast::SelectTable::Table>(st.v);
  if (t.alias) *alias = util::normalize_ident(t.alias->name.value);
  return t.name.name.value;
}

// The FROM clause of a SELECT as joined tables (plain tables only), with
// NATURAL joins turned into their shared names.
void add_from(const TableFixture& f, const qast::FromClause& from, TableReferences& refs, size_t& next_id) {
  std::optional<std::string> alias;
  std::string name = table_name_of(*from.select, &alias);
  // The identifier is the alias if there is one, else the folded table name; this is why t AS x
  // can be reached as x.a but not as t.a. next_id is shared with the caller so that ids stay
  // unique across all scopes of one statement.
  refs.add_joined_table(f.joined(name, next_id++, alias.value_or(util::normalize_ident(name))));
  for (const auto& j : from.joins) {
    std::optional<std::string> a;
    std::string n = table_name_of(*j.table, &a);
    auto jt = f.joined(n, next_id++, a.value_or(util::normalize_ident(n)));
    JoinInfo info;
    bool has_info = false;
    if (j.constraint) {
      // An ON condition is neither stored nor bound here, so with t JOIN u ON t.a = u.a both a
      // columns stay visible and a bare a is ambiguous.
      if (const auto* u = std::get_if<qast::JoinConstraint::Using>(&j.constraint->v)) {
        info.using_ = u->names;
        has_info = true;
      }
    }
    if (const auto* tj = std::get_if<qast::JoinOperator::TypedJoin>(&j.op.v);
        tj && tj->join_type && tj->join_type->contains(qast::JoinType::NATURAL)) {
      // Set before looking for shared names, so a NATURAL join without any still carries join
      // info, with an empty list.
      has_info = true;
      for (const auto& col : jt.table.columns()) {
        // Only tables to the left are in refs at this point, since jt is added after the loop;
        // added earlier, it would match all its own columns. The break enters a name once even if
        // several left tables have it. For t NATURAL JOIN u the list is just a.
        for (const auto& left : refs.joined_tables) {
          if (col.name && left.table.get_column_by_name(*col.name)) {
            info.using_.push_back(qast::Name::bare(*col.name));
            break;
          }
        }
      }
    }
    if (has_info) jt.join_info = info;
    refs.add_joined_table(std::move(jt));
  }
}

// The refs are kept beside the text because binding records column and rowid use in them, which
// UseMarksAndModes reads. In text, result columns are joined by commas, then the WHERE and each
// ORDER BY term follow after a bar.
struct Bound {
  TableReferences refs;
  std::string text;
};

// Binds a SELECT (and its WHERE and ORDER BY) inside the scopes of the
// `outer` FROM clauses, nearest first.
Result<Bound> bind_select(const TableFixture& f, const std::string& sql, const std::vector<std::string>& outer,
                          const Resolver& resolver) {
  Bound out;
  size_t next_id = 1;
  for (size_t depth = 0; depth < outer.size(); ++depth) {
    // A FROM clause cannot be parsed alone, so it is wrapped in a throwaway SELECT.
    auto st = parse_stmt("SELECT * " + outer[depth]);
    TableReferences scope;
    add_from(f, *std::get<qast::OneSelect::Select>(st.as<qast::Select>()->body.select.v).from, scope, next_id);
    for (auto& jt : scope.joined_tables) {
      OuterQueryReference oq;
      oq.identifier = jt.identifier;
      oq.internal_id = jt.internal_id;
      oq.table = jt.table;
      // Carries over the columns that USING hides. Without it, a bare a under an outer FROM t JOIN
      // u USING (a) would find both t.a and u.a instead of t.a alone.
      oq.using_dedup_hidden_cols = jt.using_dedup_hidden_cols().value();
      // Depth 0 is the nearest scope: with outer FROM t and then FROM u, a binds to t.a and the
      // u.a further out is not ambiguous with it.
      oq.scope_depth = depth;
      out.refs.outer_query_refs.push_back(std::move(oq));
    }
  }
  auto st = parse_stmt(sql);
  // sel and core point into st, and binding rewrites that tree in place, so st has to live until
  // the expressions are copied out.
  auto* sel = st.as<qast::Select>();
  auto& core = std::get<qast::OneSelect::Select>(sel->body.select.v);
  // Stays null only when the statement has no FROM and no outer scope, as in SELECT a. With an
  // outer scope alone the references are still passed, so outer columns can be found.
  TableReferences* refs = nullptr;
  if (core.from) {
    add_from(f, *core.from, out.refs, next_id);
    refs = &out.refs;
  } else if (!out.refs.outer_query_refs.empty()) {
    refs = &out.refs;
  }
  std::vector<ResultSetColumn> results;
  for (auto& rc : core.columns) {
    auto& e = std::get<qast::ResultColumn::Expr>(rc.v);
    // No result list is passed, so one result column cannot use another's alias: SELECT a AS q, q
    // fails with no such column: q.
    QTRY(bind_and_rewrite_expr(*e.expr, refs, nullptr, resolver, IdentifierBindingMode::ColumnsOnly));
    // Copied after binding, so an alias used later expands to the bound form: b AS z ORDER BY z
    // renders as t.b | t.b.
    ResultSetColumn col{*e.expr, std::nullopt, std::nullopt, false};
    if (e.alias && e.alias->kind != qast::As::Kind::ImplicitColumnName) col.alias = e.alias->name.value;
    results.push_back(std::move(col));
  }
  std::vector<qast::Expr> rest;
  if (core.where_clause) {
    // A real column wins over an alias here: with 1 AS b, b > 0 becomes t.b > 0, while with 1 AS
    // q, where t has no q, it becomes 1 > 0.
    QTRY(bind_and_rewrite_expr(**core.where_clause, refs, &results, resolver, IdentifierBindingMode::ColumnsFirst));
    rest.push_back(**core.where_clause);
  }
  for (auto& o : sel->order_by) {
    QTRY(bind_and_rewrite_expr(*o.expr, refs, &results, resolver, IdentifierBindingMode::AliasesFirst));
    rest.push_back(*o.expr);
  }
  // Rendered with table identifiers and column names; a rowid as ID.ROWID.
  auto render = [&](qast::Expr e) {
    // Works on render's own copy, so the expressions in results stay as bound. The capital ROWID
    // keeps a true rowid apart from v's column of that name: rowid, oid on v render as v.rowid,
    // v.ROWID.
    auto mark_rowids = [&](qast::Expr& n) -> Result<WalkDecision> {
      if (const auto* r = n.as<qast::Expr::RowId>()) {
        // The id may belong to the statement's own FROM or to an outer scope, so both lists are
        // searched. oq is dereferenced when jt is null, which relies on the id being in one of
        // them.
        const auto* jt = out.refs.find_joined_table_by_internal_id(r->table);
        const auto* oq = out.refs.find_outer_query_ref_by_internal_id(r->table);
        n = qast::Expr::Qualified{qast::Name::bare(jt ? jt->identifier : oq->identifier), qast::Name::bare("ROWID")};
      }
      return WalkDecision::Descend;
    };
    (void)walk_expr_mut(e, mark_rowids);
    std::string s;
    qast::StringSink sink(s);
    qast::TokenStream ts(sink);
    // One entry is enough, because the outer scopes are held in the same TableReferences.
    const TableReferences* list[] = {&out.refs};
    qast::PlanContext<TableReferences> ctx(list);
    (void)qast::to_tokens(e, ts, ctx);
    return s;
  };
  for (const auto& r : results) out.text += (out.text.empty() ? "" : ", ") + render(r.expr);
  for (const auto& e : rest) out.text += " | " + render(e);
  return out;
}

struct Case {
  std::string sql;
  std::string expect;  // the bound form, or the error message after "Parse error: "
  // FROM clauses of the enclosing queries, nearest first.
  std::vector<std::string> outer = {};
  // When false, only expect is checked and sqlite3's answer is left out.
  bool compare_sqlite = true;
};

// Neighbouring cases differ in one respect. An unknown name in double quotes turns into a string
// literal, while the same name in brackets or backquotes is an error. rowid is ambiguous over two
// tables that have one and unknown on w. Qualified names are folded, so T.NoSuch is reported as
// nosuch.
const Case kCases[] = {
    {"SELECT a FROM t", "t.a"},
    {"SELECT A, T.B, \"c\" FROM t", "t.a, t.b, t.c"},
    {"SELECT a FROM t JOIN u USING (a)", "t.a"},
    {"SELECT a FROM t NATURAL JOIN u", "t.a"},
    {"SELECT a FROM t JOIN u ON t.a = u.a", "ambiguous column name: a"},
    {"SELECT t.a FROM t, t", "ambiguous column name: t.a"},
    {"SELECT t.a FROM t JOIN t USING (a)", "t.a"},
    {"SELECT rowid, OID, _ROWID_ FROM t", "t.ROWID, t.ROWID, t.ROWID"},
    {"SELECT rowid FROM t, u", "ROWID is ambiguous", {}, false},
    {"SELECT rowid FROM w", "no such column: rowid"},
    {"SELECT w.ROWID FROM w", "no such column: rowid", {}, false},
    {"SELECT rowid, x, oid FROM v", "v.rowid, v.x, v.ROWID"},
    {"SELECT rowid FROM v, t", "ROWID is ambiguous", {}, false},
    {"SELECT t.rowid FROM t", "t.ROWID"},
    {"SELECT \"nosuch\" FROM t", "'nosuch'", {}, false},
    {"SELECT \"it's\" FROM t", "'it''s'", {}, false},
    {"SELECT [nosuch] FROM t", "no such column: nosuch"},
    {"SELECT `nosuch` FROM t", "no such column: nosuch"},
    {"SELECT b AS z FROM t ORDER BY z", "t.b | t.b"},
    {"SELECT a + 1 AS z FROM t ORDER BY z", "t.a + 1 | t.a + 1"},
    {"SELECT 1 AS b FROM t WHERE b > 0", "1 | t.b > 0"},
    {"SELECT 1 AS q FROM t WHERE q > 0", "1 | 1 > 0"},
    {"SELECT a AS q, q FROM t", "no such column: q"},
    {"SELECT t.nosuch FROM t", "no such column: nosuch", {}, false},
    {"SELECT T.A FROM t", "t.a"},
    {"SELECT zz.x FROM t", "no such table: zz", {}, false},
    {"SELECT ZZ.x FROM t", "no such table: zz", {}, false},
    {"SELECT T.NoSuch FROM t", "no such column: nosuch", {}, false},
    {"SELECT X.A, x.b FROM t AS x", "x.a, x.b"},
    {"SELECT x.a FROM t AS x", "x.a"},
    {"SELECT t.a FROM t AS x", "no such table: t", {}, false},
    {"SELECT main.t.a FROM t", "t.a"},
    {"SELECT main.t.a FROM u", "table t is not in FROM clause \xE2\x80\x94 cross-database column references require "
                               "the table to be explicitly joined", {}, false},
    {"SELECT nodb.t.a FROM t", "no such column or database: nodb.t.a", {}, false},
    {"SELECT \"e'q\" FROM u", "u.e'q"},
    {"SELECT d FROM t", "u.d", {"FROM u"}},
    {"SELECT a FROM v", "t.a", {"FROM t", "FROM u"}},
    {"SELECT a FROM v", "ambiguous column name: a", {"FROM t, u"}},
    {"SELECT a FROM v", "t.a", {"FROM t JOIN u USING (a)"}},
    {"SELECT u.rowid FROM v", "u.ROWID", {"FROM u"}},
    {"SELECT a FROM t WHERE n > 0 AND m < 1", "t.a | s.n > 0 AND s.m < 1", {"FROM s"}},
    {"SELECT json_object(*) FROM t JOIN u", "json_object ('a', t.a, 'b', t.b, 'c', t.c, 'a', u.a, 'd', u.d, 'e''q', u.e'q)", {}, false},
    {"SELECT json_object(*)", "json_object (*)", {}, false},
    {"SELECT count(*) FROM t", "count (*)"},
    {"SELECT a", "no such column: a"},
};

TEST(Binding, TableOfStatements) {
  TableFixture f(kSchema);
  const std::string path = temp_db_path("binding_oracle.db");
  // A file left by an earlier run would make CREATE TABLE fail, and with it the assertion on empty
  // output below.
  std::remove(path.c_str());
  ASSERT_EQ(sqlite3_output(kSchema, path), "");
  Resolver resolver(f.schema, nullptr, nullptr, {});
  for (const auto& c : kCases) {
    auto b = bind_select(f, c.sql, c.outer, resolver);
    const std::string got = b ? b->text : std::string(b.error().text());
    EXPECT_EQ(got, c.expect) << c.sql;
    // Only failures are compared here, as sqlite3 has no bound form to show; rows are compared in
    // the end-to-end test. Statements with outer scopes are also left to that test, since c.sql
    // alone lacks those scopes.
    if (!b && c.compare_sqlite && c.outer.empty()) {
      const std::string out = sqlite3_output(c.sql + ";", path);
      // The message must be followed by a line end or an opening bracket, so that no such column:
      // a is not satisfied by a longer name starting with a.
      const bool same = out.find(": " + c.expect + "\n") != std::string::npos ||
                        out.find(": " + c.expect + " (") != std::string::npos;
      EXPECT_TRUE(same) << c.sql << "\nsqlite3: " << out;
    }
  }
  std::remove(path.c_str());
}

// The same table through whole statements: the outer FROM clauses become
// enclosing SELECTs around a scalar subquery. A statement that binds gives
// sqlite3's rows; one that fails fails with the binding's message, and with
// sqlite3's where sqlite3 makes the same check.
// A qualified name is matched against the FROM list's keys as written,
// without folding it first: the compare must agree with comparing the
// folded form, whatever the bytes.
TEST(Binding, NameAgainstKeyAgreesWithFoldedCompare) {
  // The pairs @ and `, [ and {, and the bytes C1 and E1 differ only in the bit that separates
  // upper from lower case ASCII letters. A compare that ignored that bit without checking for a
  // letter would wrongly accept them.
  struct Case {
    // Views rather than C strings, because some names contain a zero byte and need their length
    // given.
    std::string_view key, ident;
    bool want;
  } cases[] = {
      {"grains", "grains", true},     {"grains", "GRAINS", true},     {"grains", "GrAiNs", true},
      {"grains", "grain", false},     {"grains", "grainsx", false},   {"", "", true},
      {"a_1$", "A_1$", true},         {"a@", "A`", false},            {"a[", "A{", false},
      // Keys that are not folded (a table's own name kept as created).
      {"Grains", "grains", false},    {"Grains", "Grains", false},
      // Bytes outside ASCII stay as they are, on either side.
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9T\xC3\xA9", true}, {"\xC3\xA9", "\xC3\x89", false},
      {"\xE1", "\xC1", false},        {"\xC1", "\xC1", true},
      // Names that were quoted: the quotes are gone, case and spaces stay.
      {"my table", "My Table", true}, {"a\"b", "A\"B", true},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
      {std::string_view("a\0b", 3), std::string_view("A\0C", 3), false},
  };
  for (const auto& c : cases) {
    // Only the identifier is folded, never the key, so the key Grains does not match even Grains.
    // Checking want first pins the folding itself; the next check then ties ident_key_equals to
    // it.
    const bool folded = c.key == util::normalize_ident(c.ident);
    EXPECT_EQ(folded, c.want) << c.key << " / " << c.ident;
    EXPECT_EQ(ident_key_equals(c.key, c.ident), folded) << c.key << " / " << c.ident;
  }
}

TEST(Binding, TableOfStatementsEndToEnd) {
  if (!have_sqlite3()) GTEST_SKIP();
  const std::string setup = std::string(kSchema) +
                            "INSERT INTO t VALUES (1, 'b1', 'c1  '), (2, 'b2', NULL);"
                            "INSERT INTO u VALUES (1, 'd1', 'q');"
                            "INSERT INTO v VALUES (5, 50);"
                            "INSERT INTO w VALUES ('k', 'z');"
                            "INSERT INTO s VALUES (3, 0.5);";
  // The fixture needs the schema alone, since binding reads no rows; db gets the same schema with
  // rows to produce results.
  TableFixture f(kSchema);
  Resolver resolver(f.schema, nullptr, nullptr, {});
  SqlDb db(setup);
  for (const auto& c : kCases) {
    std::string sql = c.sql;
    // Wrapping in list order puts the first entry innermost, which matches depth 0 in bind_select.
    // For SELECT a FROM v with FROM t, FROM u this gives SELECT (SELECT (SELECT a FROM v) FROM t)
    // FROM u.
    for (const auto& from : c.outer) sql = "SELECT (" + sql + ") " + from;
    // The binder's verdict picks the check: a statement it refuses must fail in the whole pipeline
    // with the same message, and one it accepts must give sqlite3's text.
    const bool binds = bind_select(f, c.sql, c.outer, resolver).has_value();
    const std::string ours = db.text(sql);
    if (!binds) {
      EXPECT_EQ(ours, "error: Parse error: " + c.expect) << sql;
      if (c.compare_sqlite) {
        const std::string theirs = db.sqlite_text(sql);
        EXPECT_TRUE(theirs.find(": " + c.expect) != std::string::npos) << sql << "\nsqlite3: " << theirs;
      }
    } else if (c.compare_sqlite) {
      EXPECT_EQ(ours, db.sqlite_text(sql)) << sql;
    }
  }
}

TEST(Binding, UseMarksAndModes) {
  TableFixture f(kSchema);
  Resolver resolver(f.schema, nullptr, nullptr, {});
  auto b = bind_select(f, "SELECT a, a, t.b FROM t", {}, resolver).value();
  // a is used twice and b once. The list ends at the last used column, so c has no entry.
  EXPECT_EQ(b.refs.joined_tables[0].column_use_counts, (std::vector<uint32_t>{2, 1}));
  auto r = bind_select(f, "SELECT rowid FROM t", {}, resolver).value();
  // Reading the rowid marks no column as used.
  EXPECT_TRUE(r.refs.joined_tables[0].col_used_mask.empty());
  auto o = bind_select(f, "SELECT u.rowid, d FROM v", {"FROM u"}, resolver).value();
  // For an outer table the rowid has its own flag, and d is column 1 of u, counted from 0.
  EXPECT_TRUE(o.refs.outer_query_refs[0].rowid_referenced);
  EXPECT_TRUE(o.refs.outer_query_refs[0].col_used_mask.contains(1));

  // Without table references only UnboundAllowed leaves names alone.
  qast::Expr e = parse_expr("a + t.b + main.t.c");
  ASSERT_TRUE(bind_and_rewrite_expr(e, nullptr, nullptr, resolver, IdentifierBindingMode::UnboundAllowed));
  EXPECT_EQ(e, parse_expr("a + t.b + main.t.c"));
  qast::Expr q = parse_expr("t.b");
  EXPECT_EQ(bind_and_rewrite_expr(q, nullptr, nullptr, resolver, IdentifierBindingMode::AliasesFirst).error().text(),
            "no such column: t.b");

  // The strict-identifier flag turns the double-quote fallback off.
  Resolver strict(f.schema, nullptr, nullptr, {.disallow_double_quoted_strings = true});
  EXPECT_EQ(bind_select(f, "SELECT \"nosuch\" FROM t", {}, strict).error().text(), "no such column: nosuch");
}

TEST(Affinity, OfBoundExpressions) {
  TableFixture f(kSchema);
  Resolver resolver(f.schema, nullptr, nullptr, {});
  struct Case {
    std::string expr;
    std::optional<Affinity> affinity;
    // A set of bits, as the literals show: 1 for a number, 2 for text, 4 for a blob and 0 for
    // NULL. A CASE joins its branches, so 1 or 'x' gives 1 | 2 = 3, and a missing ELSE adds
    // nothing.
    uint8_t kinds;
  };
  const Case cases[] = {
      {"CAST(n AS TEXT)", Affinity::Text, 6},       {"CAST(n AS VARCHAR(10))", Affinity::Text, 6},
      {"1", std::nullopt, 1},                        {"rowid", Affinity::Integer, 5},
      {"n", Affinity::Blob, 7},                      {"m", Affinity::Real, 5},
      {"(m)", Affinity::Real, 5},                    {"m COLLATE nocase", Affinity::Real, 5},
      {"NULL", std::nullopt, 0},                     {"'a'", std::nullopt, 2},
      {"x'00'", std::nullopt, 4},                    {"1.5", std::nullopt, 1},
      {"'a' || 'b'", std::nullopt, 6},               {"CASE WHEN n THEN 1 ELSE 'x' END", std::nullopt, 3},
      {"CASE WHEN n THEN 1 END", std::nullopt, 1},   {"abs(m)", std::nullopt, 7},
      {"+'a'", std::nullopt, 2},                     {"-'a'", std::nullopt, 1},
      {"CURRENT_TIME", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    // Called for its table references; the bound expressions themselves are not returned, so the
    // statement is parsed and bound once more below to get one.
    auto b = bind_select(f, "SELECT " + c.expr + " FROM s", {}, resolver).value();
    auto st = parse_stmt("SELECT " + c.expr + " FROM s");
    auto& e = *std::get<qast::ResultColumn::Expr>(
                   std::get<qast::OneSelect::Select>(st.as<qast::Select>()->body.select.v).columns[0].v)
                   .expr;
    ASSERT_TRUE(bind_and_rewrite_expr(e, &b.refs, nullptr, resolver, IdentifierBindingMode::ColumnsOnly));
    auto info = get_expr_affinity_info(e, &b.refs, &resolver);
    // Having no affinity is a separate flag, so the affinity value is compared only where one is
    // expected.
    EXPECT_EQ(info.has_affinity, c.affinity.has_value()) << c.expr;
    if (c.affinity) {
      EXPECT_EQ(info.affinity, *c.affinity) << c.expr;
    }
    EXPECT_EQ(expr_data_type(e, &b.refs), c.kinds) << c.expr;
  }
}

TEST(Arity, RowValueSizes) {
  struct Case {
    const char* expr;
    std::string expect;  // the size, or the message
  };
  // A comparison of equally wide rows yields a single value, hence 1. Extra brackets do not change
  // a size: ((1, 2)) is 2 and ((1)) is 1. MATCH takes the row value that LIKE refuses.
  const Case cases[] = {
      {"(1, 2) = (3, 4)", "1"},
      {"(1, 2) + (3, 4)", "row value misused"},
      {"(1, 2) = 3", "all arguments to binary operator = must return the same number of values. Got: (2) = (1)"},
      {"(1, 2) IS NOT (3, 4)", "1"},
      {"(a, b) IN ((1, 2), (3, 4))", "1"},
      {"(a, b) IN (1, 2)", "all arguments to IN list must return the same number of values, got: (2) IN (1)"},
      {"abs((1, 2))", "argument 1 to function call abs must return 1 value. Got: (2)"},
      {"CASE WHEN (1, 2) THEN 1 END", "when expression in CASE must return 1 value. Got: (2)"},
      {"CASE (1, 2) WHEN 1 THEN 1 END", "base expression in CASE must return 1 value. Got: (2)"},
      {"CASE 1 WHEN 1 THEN 1 ELSE (1, 2) END", "else expression in CASE must return 1 value. Got: (2)"},
      {"(1, 2) BETWEEN 1 AND 2",
       "all arguments to BETWEEN must return the same number of values. Got: (2) BETWEEN (1) AND (1)"},
      {"(1, 2) LIKE 'a'", "left operand of LIKE must return 1 value. Got: (2)"},
      {"(1, 2) MATCH 'a'", "1"},
      {"CAST((1, 2) AS TEXT)", "argument to CAST must return 1 value. Got: (2)"},
      {"(1, 2) ISNULL", "argument to IS NULL must return 1 value. Got: (2)"},
      {"-(1, 2)", "argument to unary operator - must return 1 value. Got: (2)"},
      {"((1, 2))", "2"},
      {"((1))", "1"},
  };
  for (const auto& c : cases) {
    // Sizes come from the parsed expression alone, so a and b need no table behind them.
    auto r = expr_vector_size(parse_expr(c.expr));
    EXPECT_EQ(r ? std::to_string(*r) : std::string(r.error().text()), c.expect) << c.expr;
  }
  // The outer quotes go and each doubled quote inside becomes one.
  EXPECT_EQ(sanitize_string("'a''b'"), "a'b");
  EXPECT_EQ(sanitize_string("''"), "");
  // The count tells how many bracket pairs were removed, three here. A list such as (x, y) is a
  // row value and cannot be unwrapped to one expression, so it is an error.
  auto [inner, levels] = unwrap_parens_owned(parse_expr("(((x)))")).value();
  EXPECT_EQ(inner, qast::Expr::id("x"));
  EXPECT_EQ(levels, 3u);
  EXPECT_EQ(unwrap_parens_owned(parse_expr("(x, y)")).error().text(), "expected single expression in parentheses");
}

}  // namespace
}  // namespace quarn_test
