// SELECT statements compiled by translate and run end to end: the entry's
// dispatch and guards, PRAGMA pragma_list, the transaction instructions,
// planning messages and the plan's WHERE terms, LIMIT and OFFSET at run
// time, DISTINCT, VALUES and column names, each result compared with
// sqlite3 over the same data.
#include <gtest/gtest.h>

#include "quarn_core/schema.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/admin/pragma.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/select.h"
#include "sql_harness.h"

namespace quarn_test {
namespace {

using namespace quarn_core::translate;
namespace ast = quarn_parser::ast;

// The rows are picked for edge cases: b repeats 'x' and 'y' and holds a NULL, c repeats 1.5 and
// holds a NULL, and a is the rowid. In u, key 3 occurs twice and key 9 matches nothing in t, so
// joins both repeat and drop rows. The tables share only the column a, which USING and NATURAL
// JOIN rely on.
const char* const kSetup =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c REAL);\n"
    "INSERT INTO t VALUES (1, 'x', 1.5), (2, 'y', NULL), (3, 'x', 2.5), (4, NULL, 1.5), (5, 'y', -1);\n"
    "CREATE TABLE u(a, d);\n"
    "INSERT INTO u VALUES (1, 'one'), (3, 'three'), (3, 'drei'), (9, 'nine');\n";

TEST(TranslateEntry, GuardsAndUnbuiltStatements) {
  SqlDb db(kSetup);
  auto& conn = *db.connection();
  conn.query_only = true;
  for (const char* sql : {"INSERT INTO t VALUES (9, 'z', 0)", "CREATE TABLE v(x)", "CREATE VIEW w AS SELECT 1", "ANALYZE",
                          "CREATE SEQUENCE s", "DELETE FROM t", "UPDATE t SET b = 1"}) {
    EXPECT_EQ(db.error(sql), "Parse error: Cannot execute write statement in query_only mode") << sql;
  }
  EXPECT_EQ(db.error("VACUUM"), "Parse error: Cannot execute VACUUM in query_only mode");
  EXPECT_EQ(db.text("SELECT a FROM t WHERE a = 2"), "2");
  // The flags live on the connection and outlast each statement. With query_only still set, the
  // DELETE and UPDATE below would stop at the message of the loop above and never reach the
  // require_where test.
  conn.query_only = false;

  conn.require_where = true;
  EXPECT_EQ(db.error("DELETE FROM t"),
            "Parse error: DELETE without a WHERE clause is not allowed when require_where (or i_am_a_dummy) is "
            "enabled");
  EXPECT_EQ(db.error("UPDATE t SET b = 1"),
            "Parse error: UPDATE without a WHERE clause is not allowed when require_where (or i_am_a_dummy) is "
            "enabled");
  // ORDER BY is tested first; any WHERE satisfies the guard.
  EXPECT_EQ(db.error("DELETE FROM t ORDER BY a LIMIT 1"), "Parse error: ORDER BY clause is not supported in DELETE");
  // An empty error text means the statement was accepted. WHERE 1 matches every row, so the guard
  // looks at the presence of the clause and not at what it filters.
  EXPECT_EQ(db.error("UPDATE t SET b = 1 WHERE 1"), "");
  conn.require_where = false;

  EXPECT_EQ(db.error("DROP TYPE ty"), "Parse error: Custom types require --experimental-custom-types flag");
  EXPECT_EQ(db.error("CREATE MATERIALIZED VIEW v AS SELECT 1"),
            "Parse error: CREATE MATERIALIZED VIEW is an experimental feature. Enable with --experimental-views flag");
  EXPECT_EQ(db.error("ATTACH 'x' AS y"),
            "Parse error: ATTACH is an experimental feature. Enable with --experimental-attach flag");

  // A PRAGMA reaching the dispatcher (a trigger body's) is refused.
  Resolver resolver(db.connection()->schema(), nullptr, nullptr, {});
  auto b = new_builder();
  quarn_parser::parser::Parser parser("PRAGMA user_version");
  auto cmd = parser.next_cmd();
  // There are two layers to check: parsing can fail, and it can succeed without yielding a
  // command. The double dereference below needs both to hold, so this has to be an ASSERT that
  // ends the test.
  ASSERT_TRUE(cmd && *cmd);
  auto r = translate_inner(std::move((**cmd).stmt), resolver, b, db.connection());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Parse error: PRAGMA statement cannot be evaluated in a nested context");
}

TEST(TranslateEntry, PragmaListAndUnknownPragmas) {
  SqlDb db;
  for (const char* sql : {"PRAGMA pragma_list", "PRAGMA PRAGMA_LIST", "pragma main.Pragma_List"}) {
    auto r = db.query(sql);
    ASSERT_TRUE(r) << r.error().to_string();
    // The loop below uses the row number as an index into all_pragma_names(), so a wrong row count
    // must stop the test first.
    ASSERT_EQ(r->rows.size(), ast::kPragmaNameCount) << sql;
    EXPECT_EQ(r->columns, std::vector<std::string>{"pragma_list"});
    for (size_t i = 0; i < r->rows.size(); ++i) {
      EXPECT_EQ(r->rows[i][0].as_text().as_str(), ast::pragma_name_str(ast::all_pragma_names()[i]));
    }
  }
  auto unknown = db.query("PRAGMA no_such_pragma = 3");
  ASSERT_TRUE(unknown) << unknown.error().to_string();
  EXPECT_TRUE(unknown->rows.empty());
  // The eleven pragmas that take an argument as a query, the rest as a setting.
  size_t query_args = 0;
  for (ast::PragmaName p : ast::all_pragma_names()) query_args += pragma_value_is_query_argument(p);
  EXPECT_EQ(query_args, 11u);
  EXPECT_TRUE(pragma_value_is_query_argument(ast::PragmaName::TableInfo));
  EXPECT_FALSE(pragma_value_is_query_argument(ast::PragmaName::UserVersion));
}

TEST(TranslateEntry, TransactionInstructions) {
  SqlDb db(kSetup);
  // Compiles the statement without running it and collects the database index and mode of each
  // Transaction instruction, in program order.
  auto count_tx = [&](const char* sql) {
    auto p = db.prepare(sql);
    // gtest builds the streamed message only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(p) << p.error().to_string();
    std::vector<std::pair<size_t, TransactionMode>> tx;
    if (!p) return tx;
    for (const auto& i : p->prepared->insns) {
      if (const auto* t = get_if<insn::Transaction>(&i)) tx.emplace_back(t->db, t->tx_mode);
    }
    return tx;
  };
  // Statements that read no table open no transaction at all.
  EXPECT_TRUE(count_tx("SELECT 1").empty());
  EXPECT_TRUE(count_tx("VALUES (1), (2)").empty());
  const auto read = count_tx("SELECT * FROM t");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0], std::pair(size_t{0}, TransactionMode::Read));
}

// The same queries here and in sqlite3, rows in quote() form.
void expect_same_as_sqlite(const SqlDb& db, const std::vector<std::string>& queries) {
  // GTEST_SKIP returns from this helper only, not from the test that called it. Code placed after
  // a call to the helper would still run without sqlite3.
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  for (const auto& q : queries) EXPECT_EQ(db.text(q), db.sqlite_text(q)) << q;
}

// WHERE NULL drops the row just as WHERE 0 does. For the limits, -1 means no limit, the text '2'
// converts to an integer, and LIMIT 1 OFFSET 1 skips the only row.
TEST(SelectWithoutFrom, MatchesSqlite) {
  SqlDb db;
  expect_same_as_sqlite(
      db, {"SELECT 1", "SELECT 1, 'a', NULL, 2.5, x'00ff'", "SELECT 1 + 2 * 3, -7 / 2, 'a' || 'b'",
           "SELECT 1 WHERE 0", "SELECT 1 WHERE 1", "SELECT 1 WHERE NULL", "SELECT 'x' WHERE 1 AND 2 > 1",
           "SELECT 3 WHERE 2 BETWEEN 1 AND 3", "SELECT 3 WHERE 5 NOT BETWEEN 1 AND 3", "SELECT 1 LIMIT 1",
           "SELECT 1 LIMIT 0", "SELECT 1 LIMIT -1", "SELECT 1 LIMIT 1 OFFSET 1", "SELECT 1 LIMIT 5 OFFSET 0",
           "SELECT 1 LIMIT '2'", "SELECT 1 LIMIT 1 + 1 OFFSET 2 - 2", "SELECT DISTINCT 1", "SELECT DISTINCT 1, 1",
           "VALUES (1, 'a'), (2, 'b'), (1, 'a')", "VALUES (1)", "VALUES (1), (NULL), ('x'), (2.5)",
           "SELECT coalesce(NULL, 2), typeof(1.0)", "SELECT 1 AS x, 2 y"});
}

// A limit that cannot become an integer without loss compiles and then fails when run, so these
// cases go through text(). A column name in LIMIT has no table to resolve against and already
// fails in planning.
TEST(SelectWithoutFrom, LimitChecksAtRunTime) {
  SqlDb db;
  EXPECT_EQ(db.text("SELECT 1 LIMIT 2.5"), "error: Runtime error: datatype mismatch");
  EXPECT_EQ(db.text("SELECT 1 LIMIT 'abc'"), "error: Runtime error: datatype mismatch");
  EXPECT_EQ(db.text("SELECT 1 LIMIT 1 OFFSET 0.5"), "error: Runtime error: datatype mismatch");
  EXPECT_EQ(db.error("SELECT 1 LIMIT x"), "Parse error: no such column: x");
  // LIMIT 0 jumps over the row at once.
  auto p = db.prepare("SELECT 1 LIMIT 0");
  ASSERT_TRUE(p);
  bool has_ifnot = false;
  // Only the presence of the jump is checked, not its target or the register it tests.
  for (const auto& i : p->prepared->insns) has_ifnot = has_ifnot || get_if<insn::IfNot>(&i);
  EXPECT_TRUE(has_ifnot);
}

TEST(SelectPlanning, Messages) {
  SqlDb db(kSetup);
  std::string wide = "SELECT 1";
  // One column is there already and 1999 are added, which makes 2000, the largest width accepted.
  // The next check appends one more to cross the limit.
  for (int i = 1; i < 2000; ++i) wide += ", 1";
  auto ok = db.query(wide);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->rows[0].size(), 2000u);
  EXPECT_EQ(db.error(wide + ", 1"), "Parse error: too many columns in result set");
  std::string wide_values = "VALUES (1";
  // This loop runs to 2000 inclusive, so the row has 1 + 2000 = 2001 values, one too many.
  for (int i = 1; i <= 2000; ++i) wide_values += ", 1";
  EXPECT_EQ(db.error(wide_values + ")"), "Parse error: too many columns in result set");
  EXPECT_EQ(db.error("SELECT *"), "Parse error: no tables specified");
  EXPECT_EQ(db.error("SELECT 1 HAVING 1"), "Parse error: HAVING clause on a non-aggregate query");
  EXPECT_EQ(db.error("SELECT a FROM t ORDER BY count(*)"), "Parse error: misuse of aggregate: count()");
  // An alias hides the table's own name, so t.* finds nothing once t is called x.
  EXPECT_EQ(db.error("SELECT t.* FROM t AS x"), "Parse error: no such table: t");
  EXPECT_EQ(db.error("SELECT x.* FROM t AS x, u AS x"), "Parse error: ambiguous column name: x.a");
  // USING merges the two a columns, so b is the first name left that both sides hold.
  EXPECT_EQ(db.error("SELECT * FROM t JOIN t USING (a)"), "Parse error: ambiguous column name: t.b");
  // With both clauses present the ORDER BY message wins, so ORDER BY is tested before LIMIT.
  EXPECT_EQ(db.error("VALUES (1) ORDER BY 1 LIMIT 1"), "Parse error: ORDER BY clause is not allowed with VALUES clause");
  EXPECT_EQ(db.error("VALUES (1) LIMIT 1"), "Parse error: LIMIT clause is not allowed with VALUES clause");
  EXPECT_EQ(db.error("SELECT * FROM nosuch"), "Parse error: no such table: nosuch");
}

// The plan of one SELECT over the fixture.
SelectPlan plan_of(const SqlDb& db, const std::string& sql) {
  Resolver resolver(db.connection()->schema(), nullptr, nullptr, {});
  auto b = new_builder();
  quarn_parser::parser::Parser parser(sql);
  auto cmd = parser.next_cmd();
  EXPECT_TRUE(cmd && *cmd);
  // Both std::get calls throw on another alternative, so the text must be a SELECT that plans to a
  // single SelectPlan.
  auto plan = prepare_select_plan(std::move(std::get<ast::Select>((**cmd).stmt.v)), resolver, b, {},
                                  QueryDestination{QueryDestination::ResultRows{}}, db.connection());
  EXPECT_TRUE(plan) << plan.error().to_string();
  // A planning failure is already recorded above; the empty plan lets the caller go on to its own
  // checks.
  return plan ? std::get<SelectPlan>(std::move(plan->v)) : SelectPlan{};
}

// Describes each WHERE term as its expression kind, followed for a binary one by a colon and the
// operator's enum number. The order is that of the plan's where_clause.
std::vector<std::string> term_ops(const SelectPlan& p) {
  std::vector<std::string> out;
  for (const auto& t : p.where_clause) {
    const auto* b = t.expr.as<ast::Expr::Binary>();
    // kNames is indexed by the variant's position, so its entries must keep the order of the
    // expression alternatives.
    out.push_back(b ? std::string(ast::Expr::kNames[t.expr.v.index()]) + ":" + std::to_string(int(b->op))
                    : ast::Expr::kNames[t.expr.v.index()]);
  }
  return out;
}

TEST(SelectPlanning, WhereTermsAndOrderByTerms) {
  SqlDb db(kSetup);
  // Nested ANDs are flattened into one term each, three here, while an OR stays a single term
  // because neither side can filter alone.
  EXPECT_EQ(plan_of(db, "SELECT a FROM t WHERE (a = 1 AND b = 2) AND c = 3").where_clause.size(), 3u);
  EXPECT_EQ(plan_of(db, "SELECT a FROM t WHERE a = 1 OR b = 2").where_clause.size(), 1u);
  // BETWEEN becomes a >= 1 and a <= 5 as two separate terms, also inside parentheses. The negated
  // form below turns into one OR, which cannot be split.
  const auto between = plan_of(db, "SELECT a FROM t WHERE (a BETWEEN 1 AND 5)");
  const auto ge = std::to_string(int(ast::Operator::GreaterEquals)), le = std::to_string(int(ast::Operator::LessEquals));
  EXPECT_EQ(term_ops(between), (std::vector<std::string>{"Binary:" + ge, "Binary:" + le}));
  const auto nb = plan_of(db, "SELECT a FROM t WHERE a NOT BETWEEN 1 AND 5");
  EXPECT_EQ(term_ops(nb), (std::vector<std::string>{"Binary:" + std::to_string(int(ast::Operator::Or))}));
  // An alias standing for a conjunction is split after binding.
  EXPECT_EQ(plan_of(db, "SELECT a > 1 AND c > 1 AS p FROM t WHERE p").where_clause.size(), 2u);
  // The second b cannot change the order and is dropped, leaving b and c.
  EXPECT_EQ(plan_of(db, "SELECT a, b FROM t ORDER BY b, c, b").order_by.size(), 2u);
  // Values of a are unique, so no ties are left for b to break and only the first term stays.
  // Naming the same key as rowid gives the same result.
  EXPECT_EQ(plan_of(db, "SELECT a, b FROM t ORDER BY a, b").order_by.size(), 1u);
  EXPECT_EQ(plan_of(db, "SELECT a, b FROM t ORDER BY rowid, b").order_by.size(), 1u);
  // An aggregate without GROUP BY gives one row, so there is nothing to sort.
  EXPECT_EQ(plan_of(db, "SELECT 1 ORDER BY count(*)").order_by.size(), 0u);
  const auto limits = plan_of(db, "SELECT a FROM t LIMIT 10 OFFSET 5");
  EXPECT_TRUE(limits.limit && limits.offset);
  EXPECT_FALSE(plan_of(db, "SELECT a FROM t LIMIT 10").offset);
}

// NULL never compares as true: c BETWEEN 1 AND 2 keeps rows 1 and 4, its negation keeps 3 and 5,
// and row 2 is in neither. For the same reason the self join on a, b and c loses rows 2 and 4. The
// join with u on a gives three rows, one for key 1 and two for key 3.
TEST(SelectOneTable, MatchesSqlite) {
  SqlDb db(kSetup);
  expect_same_as_sqlite(
      db, {"SELECT * FROM t", "SELECT t.* FROM t", "SELECT x.* FROM t AS x", "SELECT b, a FROM t WHERE a > 2",
           "SELECT a FROM t WHERE b = 'x' AND c > 1", "SELECT a FROM t WHERE c BETWEEN 1 AND 2",
           "SELECT a FROM t WHERE c NOT BETWEEN 1 AND 2", "SELECT rowid, _rowid_, a * 2 FROM t",
           "SELECT a FROM t LIMIT 2", "SELECT a FROM t LIMIT 2 OFFSET 3", "SELECT a FROM t LIMIT -1 OFFSET 4",
           "SELECT a FROM t LIMIT 0", "SELECT a FROM t WHERE 0", "SELECT a AS k FROM t WHERE k > 3",
           "SELECT DISTINCT b FROM t", "SELECT DISTINCT b FROM t LIMIT 2 OFFSET 1", "SELECT DISTINCT c, b FROM t",
           "SELECT * FROM u", "SELECT * FROM t, u WHERE t.a = u.a", "SELECT * FROM t JOIN u USING (a)",
           "SELECT * FROM t NATURAL JOIN u", "SELECT u.* FROM t JOIN u USING (a)",
           "SELECT t.b, u.d FROM t JOIN u ON t.a = u.a AND u.d > 'e'", "SELECT * FROM t AS p JOIN t AS q USING (a, b, c)",
           "SELECT DISTINCT u.a FROM t, u"});
}

TEST(SelectOneTable, ColumnNames) {
  SqlDb db(kSetup);
  auto names = [&](const char* sql) {
    auto r = db.query(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
    return r ? r->columns : std::vector<std::string>{};
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names("SELECT * FROM t"), (V{"a", "b", "c"}));
  // An unnamed expression keeps its source text, spacing included, so a + 1 and 1+2 differ in
  // style. The rowid is reported under the name of the column that stands for it.
  EXPECT_EQ(names("SELECT a AS x, b y, a + 1, 1+2, rowid FROM t"), (V{"x", "y", "a + 1", "1+2", "a"}));
  EXPECT_EQ(names("VALUES (1, 2)"), (V{"column1", "column2"}));
  EXPECT_EQ(names("VALUES (1, 2), (3, 4)"), (V{"column1", "column2"}));
  EXPECT_EQ(names("SELECT * FROM t JOIN u USING (a)"), (V{"a", "b", "c", "d"}));
  auto& conn = *db.connection();
  conn.full_column_names = true;
  conn.short_column_names = false;
  // With full names on and short names off, columns expanded from the star get the table prefix,
  // but a column written out as a keeps its plain name.
  EXPECT_EQ(names("SELECT *, a FROM t"), (V{"t.a", "t.b", "t.c", "a"}));
  // full_column_names is still set here, so this shows that short names win when both flags are
  // on.
  conn.short_column_names = true;
  EXPECT_EQ(names("SELECT * FROM t"), (V{"a", "b", "c"}));
}

}  // namespace
}  // namespace quarn_test
