/*
 * Exercises the dependency graph between a table's columns, the rules for expressions in generated
 * columns, and the upkeep of those expressions when columns are renamed, dropped or added. Tables
 * come from parsed CREATE TABLE statements, and column numbers are zero-based positions in them.
 * column_graph hands out a pointer to a graph that the table keeps in column_dependencies, and
 * repeated calls get the same one. Editing through ColumnsMut discards that graph, and
 * prepare_generated_columns then resolves names again before it is asked for anew.
 */
#include "quarn_core/generated_columns.h"

#include <gtest/gtest.h>

#include <thread>

#include "catalog_test_util.h"
#include "quarn_parser/src/ast/expr.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace {

using namespace quarn_core::schema;
using quarn_core::ColumnMask;
using quarn_test::parse_expr;
using quarn_test::table;
namespace qast = quarn_parser::ast;

// Joins the set's columns with commas, as in "0,2". kRowid is a marker and not a position, so it
// is printed by name; an empty set gives an empty string.
std::string members(const ColumnMask& m) {
  std::string s;
  for (size_t c : m.members()) s += (s.empty() ? "" : ",") + (c == ColumnMask::kRowid ? "rowid" : std::to_string(c));
  return s;
}

TEST(GeneratedColumns, GraphOrderAndClosures) {
  auto t = table("CREATE TABLE t(a, b, c AS (a + 1), e AS (c * 2))");
  auto g = column_graph(t);
  ASSERT_TRUE(g.has_value());
  // A column comes after everything it reads: c (2) after a (0), and e (3) after c. The exact
  // order is pinned, so another order that is equally valid would fail here.
  EXPECT_EQ((*g)->topological_sort, (std::vector<size_t>{1, 0, 2, 3}));
  // The sets are transitive: e names only c, yet a is included because c reads it.
  EXPECT_EQ(members((*g)->dependencies[3]), "0,2");
  EXPECT_EQ(members((*g)->dependents[0]), "2,3");
  EXPECT_EQ(members((*g)->dependencies[0]), "");

  auto plain = table("CREATE TABLE t(a, b, c)");
  // Columns with no ties between them come out last to first.
  EXPECT_EQ((*column_graph(plain))->topological_sort, (std::vector<size_t>{2, 1, 0}));

  auto chain = table("CREATE TABLE t(a, b AS (a), c AS (b))");
  auto cg = column_graph(chain);
  EXPECT_EQ(members((*cg)->dependencies[2]), "0,1");
  EXPECT_EQ(members((*cg)->dependents[0]), "1,2");
  EXPECT_EQ(*columns_topo_sort(chain), (std::vector<size_t>{0, 1, 2}));
}

TEST(GeneratedColumns, GraphIsBuiltOnceAndNotCopied) {
  auto t = table("CREATE TABLE t(a, b AS (a + 1))");
  const GeneratedColGraph* first = *column_graph(t);
  EXPECT_EQ(*column_graph(t), first);
  // A copied table starts without a graph and builds its own, so later changes to the copy's
  // columns aren't answered from the original's graph.
  BTreeTable copy = t;
  EXPECT_EQ(copy.column_dependencies.get(), nullptr);
  EXPECT_NE(*column_graph(copy), first);

  // Several threads build at once; all of them get the one published graph.
  auto shared = std::make_shared<BTreeTable>(table("CREATE TABLE t(a, b AS (a + 1), c AS (b + a), d AS (c))"));
  // Sized up front so that each thread writes only its own slot, with no lock and no reallocation.
  std::vector<const GeneratedColGraph*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] { seen[i] = column_graph(*shared).value_or(nullptr); });
  }
  // All threads must be joined before seen is read.
  for (auto& th : threads) th.join();
  for (const auto* g : seen) EXPECT_EQ(g, seen[0]);
  EXPECT_EQ(shared->column_dependencies.get(), seen[0]);
}

// A table without generated columns never builds the graph (a catalog of
// such tables held one per table): every question gets the graph's answer.
TEST(GeneratedColumns, PlainTablesBuildNoGraph) {
  auto plain = table("CREATE TABLE t(a, b, c)");
  auto built = table("CREATE TABLE t(a, b, c)");
  // Asking for the graph directly builds it even for a plain table, which gives a reference to
  // compare the graph-free answers with.
  const GeneratedColGraph* g = *column_graph(built);
  EXPECT_EQ(plain.column_dependencies.get(), nullptr);
  EXPECT_EQ(*columns_topo_sort(plain), g->topological_sort);
  ColumnMask assigned;
  ASSERT_TRUE(assigned.set(1) && assigned.set(ColumnMask::kRowid));
  EXPECT_EQ(*columns_affected_by_update(plain, assigned), *columns_affected_by_update(built, assigned));
  // 7 lies past the three columns; both paths must treat it alike.
  const size_t asked[] = {0, 2, 7};
  EXPECT_EQ(*dependencies_of_columns(plain, asked), *dependencies_of_columns(built, asked));
  EXPECT_EQ(plain.column_dependencies.get(), nullptr);
}

TEST(GeneratedColumns, Validation) {
  // Date functions are accepted as long as their result depends only on the row and constant
  // arguments.
  const char* accepted[] = {"a + 1", "abs(a)", "date(created)", "date(created, '+1 day')", "strftime('%Y', created)",
                            "timediff(a, b)", "CASE WHEN a THEN 1 ELSE 2 END", "a COLLATE nocase"};
  for (const char* e : accepted) {
    auto r = validate_generated_expr(parse_expr(e));
    EXPECT_TRUE(r.has_value()) << e << ": " << r.error().to_string();
  }
  // Date calls are refused when they would read the clock (no time value, 'now' in any letter
  // case, CURRENT_DATE) or the local time zone. strftime('%Y') has a format but no time, so it
  // counts as reading the clock. The check also descends into nested expressions, as in 1 + (a <
  // random()).
  struct Case {
    const char* expr;
    const char* error;
  } refused[] = {
      {"random()", "non-deterministic functions prohibited in generated columns"},
      {"date('now')", "non-deterministic functions prohibited in generated columns"},
      {"date('NOW')", "non-deterministic functions prohibited in generated columns"},
      {"datetime()", "non-deterministic functions prohibited in generated columns"},
      {"date(created, 'localtime')", "non-deterministic functions prohibited in generated columns"},
      {"date(created, 'UTC')", "non-deterministic functions prohibited in generated columns"},
      {"julianday(CURRENT_TIMESTAMP)", "non-deterministic functions prohibited in generated columns"},
      {"strftime('%Y')", "non-deterministic functions prohibited in generated columns"},
      {"strftime('%Y', 'now')", "non-deterministic functions prohibited in generated columns"},
      {"strftime('%Y', created, 'utc')", "non-deterministic functions prohibited in generated columns"},
      {"timediff(a, 'now')", "non-deterministic functions prohibited in generated columns"},
      {"CURRENT_DATE", "non-deterministic functions prohibited in generated columns"},
      {"abs(random())", "non-deterministic functions prohibited in generated columns"},
      {"count(*)", "aggregate functions prohibited in generated columns"},
      {"sum(a)", "aggregate functions prohibited in generated columns"},
      {"row_number() OVER ()", "window functions prohibited in generated columns"},
      {"abs(a) OVER ()", "window functions prohibited in generated columns"},
      {"?", "bind parameters prohibited in generated columns"},
      {":p", "bind parameters prohibited in generated columns"},
      {"(SELECT 1)", "subqueries prohibited in generated columns"},
      {"EXISTS (SELECT 1)", "subqueries prohibited in generated columns"},
      {"a IN (SELECT 1)", "subqueries prohibited in generated columns"},
      {"t.a", "the \".\" operator prohibited in generated columns"},
      {"nosuchfn(a)", "could not resolve function nosuchfn"},
      {"1 + (a < random())", "non-deterministic functions prohibited in generated columns"},
  };
  for (const auto& c : refused) {
    auto r = validate_generated_expr(parse_expr(c.expr));
    // ASSERT, since the next line reads the error, which a successful result doesn't have.
    ASSERT_FALSE(r.has_value()) << c.expr;
    EXPECT_EQ(r.error().to_string(), std::string("Parse error: ") + c.error) << c.expr;
  }
}

TEST(GeneratedColumns, ResolveRenderShift) {
  auto cols = table("CREATE TABLE t(a, b)").columns;
  // Names match without regard to case: B finds column b at position 1, and the reference is
  // marked with kSelfTable. The error for an unknown name shows it in lower case.
  qast::Expr e = parse_expr("B + 1");
  ASSERT_TRUE(resolve_gencol_expr_columns(e, cols).has_value());
  const auto* bin = e.as<qast::Expr::Binary>();
  ASSERT_NE(bin, nullptr);
  const auto* ref = bin->lhs->as<qast::Expr::Column>();
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->column, 1u);
  EXPECT_EQ(ref->table.id, kSelfTable);
  qast::Expr bad = parse_expr("Zz + 1");
  auto r = resolve_gencol_expr_columns(bad, cols);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Parse error: no such column: zz");

  // A resolved reference holds a position, so rendering takes whatever name the column has now. A
  // keyword used as a name is quoted.
  cols[1].name = "c";
  EXPECT_EQ(render_gencol_expr_sql_with_new_names(e, cols), "c + 1");
  cols[1].name = "select";
  EXPECT_EQ(render_gencol_expr_sql_with_new_names(e, cols), "\"select\" + 1");

  auto t = table("CREATE TABLE t(a, b, c, g AS (a + c))");
  // The column is erased first, and the shift then gets its old position. c moves from 2 to 1, and
  // g is now column 2; an unshifted reference would print g in place of c.
  t.columns.erase(t.columns.begin() + 1);
  ASSERT_TRUE(shift_generated_column_indices_after_drop(t, 1).has_value());
  EXPECT_EQ(render_gencol_expr_sql_with_new_names(*t.columns[2].generated_type.as_virtual()->expr, t.columns),
            "a + c");
  t = table("CREATE TABLE t(a, b, c, g AS (a + c))");
  // g still reads column 2, so the shift is refused.
  auto fail = shift_generated_column_indices_after_drop(t, 2);
  ASSERT_FALSE(fail.has_value());
  EXPECT_EQ(fail.error().to_string(), "Internal error: dropped column remained referenced by generated column");

  // Names are collected in lower case, with or without a table prefix; the column inside the
  // subquery is left out.
  auto deps = collect_column_dependencies_of_expr(parse_expr("A + t.B + lower(c) + (SELECT d)"), {});
  EXPECT_EQ(deps, (std::unordered_set<std::string>{"a", "b", "c"}));
}

TEST(GeneratedColumns, ColumnsMutRecomputesTheLayout) {
  auto t = table("CREATE TABLE t(a, g AS (a * 2), b)");
  ASSERT_NE(t.column_dependencies.get(), nullptr);  // built by CREATE TABLE
  {
    // The inner scope ends the guard's life before the table's derived fields are checked.
    ColumnsMut cols(t);
    cols->erase(cols->begin() + 1);
  }
  EXPECT_EQ(t.column_dependencies.get(), nullptr);
  EXPECT_FALSE(t.has_virtual_columns);
  EXPECT_TRUE(t.logical_to_physical_map.empty());  // every column in its own place
  {
    ColumnsMut cols(t);
    // In this helper table b sits at position 2, but in t it is at 1, so the resolved expression
    // is replaced by a freshly parsed one that still refers to b by name.
    Column g = table("CREATE TABLE x(a, g AS (b + 1), b)").columns[1];
    g.generated_type.as_virtual()->expr = quarn_parser::ast::Box<qast::Expr>(parse_expr("b + 1"));  // as ADD COLUMN has it
    cols->push_back(std::move(g));
  }
  EXPECT_TRUE(t.has_virtual_columns);
  EXPECT_TRUE(t.logical_to_physical_map.empty());
  EXPECT_EQ(ColumnLayout::from_btree(t).map, (std::vector<size_t>{0, 1, 2}));
  // Resolves the name b against t, after which the graph shows g depending on column 1.
  ASSERT_TRUE(prepare_generated_columns(t).has_value());
  EXPECT_EQ(members((*column_graph(t))->dependencies[2]), "1");

  auto bad = table("CREATE TABLE t(a, g AS (a + 1))");
  bad.columns.push_back(bad.columns[1]);
  bad.columns[2].generated_type.as_virtual()->expr = quarn_parser::ast::Box<qast::Expr>(parse_expr("a + x"));
  auto r = prepare_generated_columns(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Parse error: no such column: x");
  // After the failure the column still has its expression; it was not left emptied.
  EXPECT_TRUE(bad.columns[2].generated_type.as_virtual()->expr->is<qast::Expr::Binary>());
}

TEST(GeneratedColumns, UpdateDependencies) {
  auto plain = table("CREATE TABLE t(a, b)");
  ColumnMask assigned;
  ASSERT_TRUE(assigned.set(1));
  // Without generated columns, only the assigned column itself is affected.
  EXPECT_EQ(members(*columns_affected_by_update(plain, assigned)), "1");

  auto t = table("CREATE TABLE t(a, b, g AS (a + b), h AS (g * 2))");
  // Changing a reaches g directly and h through g; b is not affected.
  EXPECT_EQ(members(*columns_affected_by_update(t, size_t{0})), "0,2,3");
  EXPECT_EQ(members(*columns_affected_by_update(t, ColumnMask::kRowid)), "rowid");
  std::vector<size_t> g = {2};
  EXPECT_EQ(dependencies_of_columns(t, g)->count(), 2u);
  std::vector<size_t> gb = {3, 1};
  auto d = *dependencies_of_columns(t, gb);
  // h reads g, which reads a and b. The answer holds those two but not the generated g itself,
  // unlike the graph's dependencies, which do list generated columns.
  EXPECT_TRUE(d.contains(0) && d.contains(1) && !d.contains(2));
}

}  // namespace
