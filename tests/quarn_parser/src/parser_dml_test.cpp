/*
 * Parses INSERT, UPDATE and DELETE statements and compares the resulting syntax tree, or the
 * error, with what is expected. Accepted SQL goes through stmt, and the test then picks the
 * statement kind with as<>() and reads its fields. Expressions are compared as the prefix text
 * that sx yields, and SET lists as the text built by sets_text. Rejected SQL is gathered in one
 * table at the end, which also pins down which clauses may follow each other.
 */
#include <gtest/gtest.h>

#include "parser_test_util.h"

namespace {

using namespace parser_test;

// A parse failure is recorded as a non-fatal failure and an empty Stmt comes back, so the calling
// test keeps running. The SQL passed in must therefore parse to the statement kind the caller asks
// for.
ast::Stmt stmt(std::string_view sql) {
  auto c = parse_one(sql);
  EXPECT_TRUE(c) << sql << ": " << (c ? "" : c.error().to_string());
  return c ? std::move(c->stmt) : ast::Stmt{};
}

// Renders each assignment as its column names, each with a trailing comma, then "=" and the value.
// SET (a, b) = (1, 2), c = 3 gives "a,b,=(paren 1 2); c,=3", so a column group stays distinct from
// single columns.
std::string sets_text(const std::vector<ast::Set>& sets) {
  std::string s;
  for (const auto& set : sets) {
    // Each entry adds at least "=", so s is empty only before the first one and no separator leads
    // the text.
    s += s.empty() ? "" : "; ";
    for (const auto& n : set.col_names) s += name_text(n) + ",";
    s += "=" + sx(*set.expr);
  }
  return s;
}

TEST(Insert, Forms) {
  // REPLACE INTO has no node of its own: it is an Insert whose conflict action is Replace.
  auto st = stmt("REPLACE INTO t VALUES (1)");
  EXPECT_EQ(st.as<ast::Stmt::Insert>()->or_conflict, ast::ResolveType::Replace);
  st = stmt("INSERT OR IGNORE INTO t VALUES (1)");
  EXPECT_EQ(st.as<ast::Stmt::Insert>()->or_conflict, ast::ResolveType::Ignore);
  st = stmt("INSERT INTO t VALUES (1)");
  // Without an OR clause the action stays unset instead of being filled with a default.
  EXPECT_FALSE(st.as<ast::Stmt::Insert>()->or_conflict);
  st = stmt("INSERT INTO main.t AS x (a, \"b\") VALUES (1, 2), (3, 4)");
  const auto* ins = st.as<ast::Stmt::Insert>();
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->tbl_name.db_name->value, "main");
  EXPECT_EQ(ins->tbl_name.alias->value, "x");
  EXPECT_EQ(ins->columns.size(), 2u);
  st = stmt("INSERT INTO t(a) SELECT * FROM u");
  EXPECT_TRUE(std::holds_alternative<ast::InsertBody::Select>(st.as<ast::Stmt::Insert>()->body.v));
  st = stmt("INSERT INTO t DEFAULT VALUES RETURNING *");
  // st now holds a new tree, so the earlier pointer must be fetched again before use.
  ins = st.as<ast::Stmt::Insert>();
  EXPECT_TRUE(std::holds_alternative<ast::InsertBody::DefaultValues>(ins->body.v));
  ASSERT_EQ(ins->returning.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ast::ResultColumn::Star>(ins->returning[0].v));
  st = stmt("WITH c AS (SELECT 1) INSERT INTO t SELECT * FROM c");
  EXPECT_TRUE(st.as<ast::Stmt::Insert>()->with);
  // A WITH placed after the table name is part of the SELECT, so the Insert's own with stays
  // empty.
  st = stmt("INSERT INTO t WITH c AS (SELECT 1) SELECT * FROM c");
  EXPECT_FALSE(st.as<ast::Stmt::Insert>()->with);
}

TEST(Insert, UpsertChain) {
  auto st = stmt(
      "INSERT INTO t VALUES (1) ON CONFLICT (a) DO NOTHING ON CONFLICT (b) DO UPDATE SET c = 1 "
      "ON CONFLICT DO NOTHING RETURNING a");
  const auto* ins = st.as<ast::Stmt::Insert>();
  // A VALUES list is stored under the Select alternative too, and the upsert chain hangs on that
  // body. DEFAULT VALUES is a separate alternative, and the error table shows it takes no ON
  // CONFLICT.
  const auto& body = std::get<ast::InsertBody::Select>(ins->body.v);
  ASSERT_TRUE(body.upsert);
  const ast::Upsert& first = **body.upsert;
  EXPECT_EQ(sx(*first.index->targets[0].expr), "a");
  EXPECT_TRUE(std::holds_alternative<ast::UpsertDo::Nothing>(first.do_clause.v));
  const ast::Upsert& second = **first.next;
  EXPECT_EQ(sx(*second.index->targets[0].expr), "b");
  EXPECT_EQ(sets_text(std::get<ast::UpsertDo::Set>(second.do_clause.v).sets), "c,=1");
  const ast::Upsert& third = **second.next;
  // A clause without a conflict target has no index. It must also end the chain, as the error
  // table rejects a further ON CONFLICT after it.
  EXPECT_FALSE(third.index);
  EXPECT_FALSE(third.next);
  EXPECT_EQ(ins->returning.size(), 1u);

  st = stmt("INSERT INTO t VALUES (1) ON CONFLICT (a) WHERE a > 0 DO UPDATE SET b = excluded.b WHERE b < 10");
  const auto& up = **std::get<ast::InsertBody::Select>(st.as<ast::Stmt::Insert>()->body.v).upsert;
  // The WHERE after the conflict target goes to the index, while the one after SET goes to the DO
  // UPDATE action.
  EXPECT_EQ(sx(**up.index->where_clause), "(> a 0)");
  EXPECT_EQ(sx(**std::get<ast::UpsertDo::Set>(up.do_clause.v).where_clause), "(< b 10)");
  EXPECT_EQ(sets_text(std::get<ast::UpsertDo::Set>(up.do_clause.v).sets), "b,=excluded.b");
}

TEST(Update, FormsAndAssignments) {
  auto st = stmt("UPDATE OR REPLACE t SET a = 1");
  EXPECT_EQ(st.as<ast::Update>()->or_conflict, ast::ResolveType::Replace);
  // Assigning to an element is rewritten as assigning the whole column: d[2] = 5 becomes d =
  // array_set_element(d, 2, 5). A leading bracket quotes a name, so [e] is column e and [f][1] is
  // element 1 of f. A string is accepted as a column name, and its text keeps a leading quote
  // mark.
  st = stmt("UPDATE t SET (a, b) = (1, 2), c = 3, d[2] = 5, [e] = 6, [f][1] = 7, 'g' = 8");
  EXPECT_EQ(sets_text(st.as<ast::Update>()->sets),
            "a,b,=(paren 1 2); c,=3; d,=(call array_set_element d 2 5); e,=6; "
            "f,=(call array_set_element f 1 7); 'g,=8");
  st = stmt("UPDATE main.t AS x INDEXED BY i SET a = 1 FROM u WHERE t.id = u.id RETURNING a ORDER BY a LIMIT 1");
  const auto* u = st.as<ast::Update>();
  EXPECT_EQ(u->tbl_name.alias->value, "x");
  EXPECT_TRUE(u->indexed);
  EXPECT_TRUE(u->from);
  EXPECT_TRUE(u->where_clause);
  EXPECT_EQ(u->returning.size(), 1u);
  EXPECT_EQ(u->order_by.size(), 1u);
  EXPECT_TRUE(u->limit);
  // LIMIT may stand without ORDER BY, but the reverse is an error.
  st = stmt("UPDATE t SET a = 1 LIMIT 1");
  EXPECT_TRUE(st.as<ast::Update>()->limit);
  st = stmt("WITH c AS (SELECT 1) UPDATE t SET x = 1");
  EXPECT_TRUE(st.as<ast::Update>()->with);
}

TEST(Delete, Forms) {
  auto st = stmt("DELETE FROM t RETURNING * LIMIT 1");
  const auto* d = st.as<ast::Stmt::Delete>();
  EXPECT_EQ(d->returning.size(), 1u);
  EXPECT_TRUE(d->limit);
  st = stmt("WITH c AS (SELECT 1) DELETE FROM main.t AS x NOT INDEXED WHERE a IN c ORDER BY a LIMIT 2 OFFSET 1");
  d = st.as<ast::Stmt::Delete>();
  EXPECT_TRUE(d->with);
  // NOT INDEXED also fills this field, so being set does not mean that an index was named.
  EXPECT_TRUE(d->indexed);
  // The parentheses after c hold table arguments, of which a plain table name has none.
  EXPECT_EQ(sx(**d->where_clause), "(IN a c( ))");
  EXPECT_TRUE(d->limit->offset);
}

TEST(DataChange, Errors) {
  // Each row gives the SQL, the message and the tokens acceptable at that point. Value counts are
  // checked while parsing: for a compound SELECT the first arm decides, so SELECT 1, 2, 3 UNION
  // SELECT 1 reports 3 values, and DEFAULT VALUES counts as 0 against a column list.
  const Rejected cases[] = {
      {"REPLACE OR IGNORE INTO t VALUES (1)", "near \"OR\": syntax error", "INTO"},
      {"INSERT INTO t", "incomplete input", ""},
      {"INSERT OR NOTHING INTO t VALUES (1)", "near \"NOTHING\": syntax error", "ROLLBACK, ABORT, or FAIL"},
      {"INSERT INTO t(a, b) VALUES (1)", "1 values for 2 columns", ""},
      {"INSERT INTO t(a, b) VALUES (1, 2), (3)", "all VALUES must have the same number of terms", ""},
      {"INSERT INTO t(a, b) SELECT 1, 2, 3 UNION SELECT 1", "3 values for 2 columns", ""},
      {"INSERT INTO t(a) DEFAULT VALUES", "0 values for 1 columns", ""},
      {"INSERT INTO t DEFAULT x", "near \"x\": syntax error", "VALUES"},
      {"INSERT INTO t() VALUES (1)", "near \")\": syntax error", ""},
      {"INSERT INTO t DEFAULT VALUES ON CONFLICT DO NOTHING", "near \"ON\": syntax error", ";"},
      {"INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING ON CONFLICT (a) DO NOTHING", "near \"ON\": syntax error", ";"},
      {"INSERT INTO t VALUES (1) ON CONFLICT WHERE a > 0 DO NOTHING", "near \"WHERE\": syntax error", "DO"},
      {"INSERT INTO t VALUES (1) ON x", "near \"x\": syntax error", "CONFLICT"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a DO NOTHING", "near \"DO\": syntax error", ")"},
      {"INSERT INTO t VALUES (1) ON CONFLICT DO SELECT", "near \"SELECT\": syntax error", "NOTHING or UPDATE"},
      {"INSERT INTO t VALUES (1) ON CONFLICT DO UPDATE a = 1", "near \"a\": syntax error", "SET"},
      {"UPDATE t SET a = 1 ORDER BY a", "ORDER BY without LIMIT on UPDATE", ""},
      {"UPDATE t a = 1", "near \"a\": syntax error", "SET"},
      {"UPDATE t SET 1 = 2", "near \"1\": syntax error", "(, identifier, string, JOIN, INDEXED, or ["},
      {"UPDATE t SET a 1", "near \"1\": syntax error", "="},
      {"UPDATE t SET a[1 2] = 3", "near \"2\": syntax error", "]"},
      {"UPDATE t SET (a, b = 1", "near \"=\": syntax error", ")"},
      {"DELETE FROM t ORDER BY a", "ORDER BY without LIMIT on DELETE", ""},
      {"DELETE t", "near \"t\": syntax error", "FROM"},
  };
  expect_rejected(cases);
}

}  // namespace
