// Schema texts the writer produces are stored in the schema table, which
// SQLite reads when it opens our files: the sqlite3 command must accept them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "quarn_parser/src/ast/sql_writer.h"
#include "tests/quarn_parser/ast/tree_builders.h"
#include "tests/quarn_core/sqlite_oracle.h"

namespace quarn_parser::ast {
namespace {

using namespace build;

// Runs the script through sqlite3 on an in-memory database; returns what it
// printed (errors included).
std::string run_sqlite(const std::string& script) {
  // The process id in the name keeps test processes that run at the same time from overwriting
  // each other's script.
  std::string path = ::testing::TempDir() + "writer_schema_" + std::to_string(getpid()) + ".sql";
  {
    // The stream lives in its own block so that it is closed, and its buffer flushed, before
    // sqlite3 opens the path.
    std::ofstream f(path);
    f << script;
  }
  // With -bail, sqlite3 stops at the first statement it refuses, and 2>&1 puts the error message
  // into the same pipe. A refusal therefore changes the returned text, so the caller needs no exit
  // status.
  std::string cmd = std::string(QUARN_SQLITE3) + " -bail :memory: < " + path + " 2>&1";
  std::string out;
  // If popen fails, the result stays empty. The caller's comparison with a non-empty listing then
  // fails, so a broken run can't pass.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  std::remove(path.c_str());
  return out;
}

// EXPECT doesn't end the test, so a statement that can't be written adds an empty string and the
// remaining statements still reach the script.
std::string text(const Stmt& s) {
  auto r = to_sql(s);
  EXPECT_TRUE(r.has_value());
  return r ? *r : "";
}

// Puts one statement of each kind into a single script, runs it, and compares the resulting schema
// listing. It checks that SQLite takes the texts; their exact spelling is checked in the statement
// tests.
TEST(SqlWriterSqliteTest, StoredSchemaTextsAreAcceptedBySqlite) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "sqlite3 not installed";

  // The order of this list is the order of execution. The index and the trigger name tables that
  // must already exist, so parent and child go in first.
  std::vector<Stmt> stmts;

  CreateTableBody::ColumnsAndConstraints parent;
  // AUTOINCREMENT makes SQLite create the sqlite_sequence table, which is why that name appears in
  // the expected listing.
  parent.columns.push_back(column("id", type("INTEGER"), {ColumnConstraint{ColumnConstraint::PrimaryKey{
                                                             SortOrder::Asc, ResolveType::Abort, true}}}));
  parent.columns.push_back(column("[my name]", type("TEXT"),
                                  {ColumnConstraint{ColumnConstraint::NotNull{false, std::nullopt}},
                                   ColumnConstraint{ColumnConstraint::Default{str("'it''s'")}},
                                   ColumnConstraint{ColumnConstraint::Collate{nm("nocase")}}}));
  // The column name is a keyword, so it has to come out quoted. The CHECK tree puts an addition
  // under a multiplication with no Parenthesized node: written flat, order + 1 * 2 would group as
  // order + (1 * 2).
  parent.columns.push_back(column("order", Type{"DECIMAL", TypeSize{TypeSize::Pair{num("10"), num("2")}}, 0},
                                  {ColumnConstraint{ColumnConstraint::Check{
                                      bin(bin(id("order"), Operator::Add, num("1")), Operator::Multiply, num("2"))}}}));
  parent.columns.push_back(column(
      "g", type("INT"),
      {ColumnConstraint{ColumnConstraint::Generated{bin(id("id"), Operator::Multiply, num("2")),
                                                    GeneratedColumnType::Virtual}}}));
  // This constraint is what yields sqlite_autoindex_parent_1. The INTEGER PRIMARY KEY on id is the
  // rowid itself and gets no index of its own, so the numbering starts here.
  parent.constraints.push_back(NamedTableConstraint{
      nm("u"), TableConstraint{TableConstraint::Unique{{sorted(id("[my name]"), SortOrder::Desc)}, ResolveType::Ignore}}});
  stmts.push_back(Stmt::CreateTable{false, false, qn("parent"), CreateTableBody{parent}});

  CreateTableBody::ColumnsAndConstraints child;
  child.columns.push_back(column("a", type("INTEGER"), {}));
  child.columns.push_back(column("p", type("INTEGER"),
                                 {ColumnConstraint{ColumnConstraint::ForeignKey{
                                     ForeignKeyClause{nm("parent"), {IndexedColumn{nm("id"), std::nullopt, std::nullopt}},
                                                      {RefArg{RefArg::OnDelete{RefAct::Cascade}}}},
                                     DeferSubclause{false, InitDeferredPred::InitiallyImmediate}}}}));
  // A WITHOUT ROWID table must declare a primary key. The key is the table's own storage, so the
  // listing has no automatic index for child.
  child.constraints.push_back(NamedTableConstraint{
      std::nullopt, TableConstraint{TableConstraint::PrimaryKey{{sorted(id("a"))}, false, std::nullopt}}});
  child.options.without_rowid_text = "WITHOUT ROWID";
  // STRICT admits only a few type names. Both columns here are INTEGER, whereas the DECIMAL column
  // of parent would be refused.
  child.options.strict_text = "STRICT";
  stmts.push_back(Stmt::CreateTable{false, true, qn("child"), CreateTableBody{child}});

  Stmt::CreateIndex idx;
  idx.unique = true;
  idx.idx_name = qn("i");
  idx.tbl_name = nm("parent");
  // The explicit collation overrides the nocase declared on the column, so the index term has both
  // a COLLATE and a sort order.
  idx.columns.push_back(sorted(Expr::Collate{id("[my name]"), nm("binary")}, SortOrder::Asc));
  idx.columns.push_back(sorted(bin(id("order"), Operator::Add, id("g"))));
  idx.where_clause = Box<Expr>(Expr::NotNull{id("order")});
  stmts.push_back(idx);

  // A view with joins, aggregates, windows, CASE, CAST and a CTE.
  FromClause f = from(table("parent", elided("p")));
  // 0x28 is written as LEFT OUTER JOIN. The ON clause uses the aliases c and p, one written with
  // AS and the other without.
  join(f, typed_join(0x28), table("child", as_("c")),
       JoinConstraint{JoinConstraint::On{bin(Expr::Qualified{nm("c"), nm("p")}, Operator::Equals,
                                             Expr::Qualified{nm("p"), nm("id")})}});
  // t1 and t2 are not tables in the schema: they are the two CTEs attached to view_q further down.
  // 0x03 gives CROSS INNER JOIN and 0x04 gives NATURAL JOIN.
  join(f, typed_join(0x03), table("t1"));
  join(f, typed_join(0x04), table("t2"));
  Expr::FunctionCallStar count_star{nm("count"), {}};
  Window w;
  w.partition_by = list({id("g")});
  w.order_by.push_back(sorted(id("order"), SortOrder::Desc, NullsOrder::Last));
  // The frame has both bounds, so it takes the BETWEEN form: from 1 PRECEDING to UNBOUNDED
  // FOLLOWING, with EXCLUDE TIES.
  w.frame_clause = FrameClause{FrameMode::Rows, FrameBound{FrameBound::Preceding{num("1")}},
                               FrameBound{FrameBound::UnboundedFollowing{}}, FrameExclude::Ties};
  Expr::FunctionCall sum_over{nm("sum"), {}, list({id("g")}), {}, {}, {}};
  sum_over.filter_over.filter_clause = Box<Expr>(bin(id("g"), Operator::Greater, num("0")));
  sum_over.filter_over.over_clause = Over{w};
  Expr::Case cs;
  cs.when_then_pairs.emplace_back(Expr::Like{id("[my name]"), true, LikeOperator::Glob, str("'a*'"), std::nullopt},
                                  Expr::Cast{id("order"), type("INTEGER")});
  cs.else_expr = Box<Expr>(Expr::Between{id("g"), false, num("1"), un(UnaryOperator::Negative, num("2"))});
  // The four result columns pair up with the names n, s, c3 and c4 in the view's column list. The
  // CASE and the IN test have no alias, so the view supplies their names.
  Select view_q = query(core({rcol(count_star, as_("n")), rcol(sum_over, elided("s")), rcol(cs),
                              rcol(Expr::InList{id("g"), true, list({num("1"), num("2")})})},
                             f));
  // This is a reference into view_q, so the GROUP BY must be set before view_q is copied into the
  // statement.
  auto& vc = std::get<OneSelect::Select>(view_q.body.select.v);
  vc.group_by = GroupBy{list({id("g"), id("order"), id("[my name]")}), std::nullopt};
  // The two CTEs cover both forms: t1 has a column list and a materialization hint, t2 has
  // neither.
  view_q.with = With{false, {CommonTableExpr{nm("t1"), {IndexedColumn{nm("x"), std::nullopt, std::nullopt}},
                                             Materialized::Yes, query(values({{num("1")}, {num("2")}}))},
                             CommonTableExpr{nm("t2"), {}, Materialized::Any, select_exprs({num("3")})}}};
  view_q.order_by.push_back(sorted(num("1")));
  view_q.limit = Limit{num("10"), Box<Expr>(num("2"))};
  stmts.push_back(Stmt::CreateView{false, false, qn("v"), {IndexedColumn{nm("n"), std::nullopt, std::nullopt},
                                                           IndexedColumn{nm("s"), std::nullopt, std::nullopt},
                                                           IndexedColumn{nm("c3"), std::nullopt, std::nullopt},
                                                           IndexedColumn{nm("c4"), std::nullopt, std::nullopt}},
                                   view_q});

  // A trigger with an upsert, a RAISE and line breaks.
  Stmt::CreateTrigger tr;
  tr.trigger_name = qn("tr");
  tr.time = TriggerTime::Before;
  tr.event = TriggerEvent{TriggerEvent::UpdateOf{{nm("order")}}};
  tr.tbl_name = qn("parent");
  tr.for_each_row = true;
  // IS NOT is used because a comparison with NULL through != yields NULL, and the WHEN condition
  // would then not hold for any row.
  tr.when_clause = Box<Expr>(bin(Expr::Qualified{nm("new"), nm("order")}, Operator::IsNot,
                                 Expr(Literal{Literal::Null{}})));
  UpsertDo::Set do_set;
  // In an upsert, excluded refers to the row whose insertion ran into the conflict.
  do_set.sets.push_back(Set{{nm("p")}, Expr(Expr::Qualified{nm("excluded"), nm("p")})});
  Upsert ups{UpsertIndex{{sorted(id("a"))}, std::nullopt}, UpsertDo{do_set}, std::nullopt};
  TriggerCmd::Insert ins{std::nullopt, nm("child"), {nm("a"), nm("p")},
                         select_exprs({Expr::Qualified{nm("new"), nm("id")}, num("1")}), Box<Upsert>(ups), {}};
  // A SELECT feeding an upsert needs a WHERE to be unambiguous for SQLite.
  std::get<OneSelect::Select>(ins.select.body.select.v).where_clause = Box<Expr>(num("1"));
  tr.commands.push_back(TriggerCmd{ins});
  // SQLite allows RAISE only inside a trigger program, so this is the one place in the script
  // where it can be tried.
  tr.commands.push_back(TriggerCmd{TriggerCmd::Select{select_exprs({Expr::Raise{ResolveType::Abort,
                                                                                 Box<Expr>(str("'bad'"))}})}});
  TriggerCmd::Update upd{ResolveType::Replace, nm("child"), {}, std::nullopt, Box<Expr>(bin(id("a"), Operator::Equals,
                                                                                            num("0")))};
  // Two target columns take a row value, giving (a, p) = (1, 2).
  upd.sets.push_back(Set{{nm("a"), nm("p")}, paren({num("1"), num("2")})});
  tr.commands.push_back(TriggerCmd{upd});
  tr.commands.push_back(TriggerCmd{TriggerCmd::Delete{nm("child"), std::nullopt}});
  stmts.push_back(tr);

  std::string script;
  // The written text has no closing semicolon, so the script adds one after each statement.
  for (const auto& s : stmts) script += text(s) + ";\n";
  // This query prints one type|name line per schema entry, and sorting by name fixes their order.
  // If an earlier statement is refused, -bail stops the run before this point and the listing is
  // absent.
  script += "SELECT type, name FROM sqlite_schema ORDER BY name;\n";
  EXPECT_EQ(run_sqlite(script),
            "table|child\nindex|i\ntable|parent\n"
            "index|sqlite_autoindex_parent_1\ntable|sqlite_sequence\ntrigger|tr\nview|v\n")
      << script;
}

}  // namespace
}  // namespace quarn_parser::ast
