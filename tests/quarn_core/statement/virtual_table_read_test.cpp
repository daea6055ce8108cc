// Virtual tables read from SQL: json_each and json_tree (plain, correlated
// with the rows of another table, in joins and subqueries) and the pragma
// table functions give the rows sqlite3 gives for the same statements on the
// same file. json_each's id and parent number internal nodes and are left out.
#include <gtest/gtest.h>

#include "../vdbe/schema_program_harness.h"
#include "quarn_core/statement/prepare.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

// Rows in sqlite3's quote mode, "|" between values.
std::string quoted_rows(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  auto s = statement::prepare(conn, sql);
  if (!s) return "error: " + std::string(s.error().text());
  auto rows = (*s)->run_collect_rows();
  if (!rows) return "error: " + std::string(rows.error().text());
  std::string out;
  for (const auto& row : *rows) {
    if (!out.empty()) out += '\n';
    for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + quote(row[i]);
  }
  return out;
}

// Runs every statement here, closes the file and runs them in sqlite3.
void expect_same_rows_as_sqlite(const std::string& setup, const std::vector<std::string>& sqls) {
  SchemaDb db(setup);
  ASSERT_TRUE(db.conn);
  std::vector<std::string> ours;
  for (const auto& sql : sqls) ours.push_back(quoted_rows(db.conn, sql));
  db.close();
  for (size_t i = 0; i < sqls.size(); ++i) {
    std::string theirs = db.sqlite(".mode quote\n.separator |\n" + sqls[i] + ";");
    while (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
    EXPECT_EQ(ours[i], theirs) << sqls[i];
  }
}

constexpr const char* kJsonColumns = "key, value, type, atom, fullkey, path";

TEST(VirtualTableRead, JsonEachAndTreeRowsEqualSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  const std::string cols = kJsonColumns;
  const std::vector<std::string> docs = {
      "'[10,20,{\"a\":[1,2]}]'",
      "'{\"a\":1,\"b\":[2,3],\"c\":{\"d\":null,\"e\":true,\"f\":false}}'",
      "'{\"a b\":1,\"c.d\":\"x\\\"y\",\"e_f\":-1.5,\"\":[]}'",
      "'5'", "'\"text\"'", "'[]'", "'{}'", "NULL", "'[[[[1]]],{\"deep\":{\"er\":[null]}}]'"};
  std::vector<std::string> sqls;
  for (const auto& d : docs) {
    sqls.push_back("SELECT " + cols + " FROM json_each(" + d + ")");
    sqls.push_back("SELECT " + cols + " FROM json_tree(" + d + ")");
  }
  const std::vector<std::string> more = {
      "SELECT " + cols + " FROM json_each('{\"a\":{\"x\":[1,{\"y\":2}]}}', '$.a.x')",
      "SELECT " + cols + " FROM json_tree('{\"a\":{\"x\":[1,{\"y\":2}]}}', '$.a')",
      "SELECT " + cols + " FROM json_each('{\"a\":1}', '$.missing')",
      "SELECT key FROM json_each('[1,2,3,4]') WHERE value > 2",
      "SELECT count(*), sum(value) FROM json_each('[1,2,3]')",
      "SELECT j.value FROM json_each('[3,1,2]') AS j ORDER BY j.value DESC",
      "SELECT a.value, b.value FROM json_each('[1,2]') a, json_each('[\"x\",\"y\"]') b",
  };
  sqls.insert(sqls.end(), more.begin(), more.end());
  expect_same_rows_as_sqlite("", sqls);
}

TEST(VirtualTableRead, JsonArgumentsFromOtherTables) {
  if (!have_sqlite3()) GTEST_SKIP();
  const std::string setup =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, doc TEXT, root TEXT);"
      "INSERT INTO t VALUES (1, '[1,2,3]', '$[0]'), (2, '{\"k\":[2,{\"z\":9}]}', '$.k'), (3, NULL, '$'),"
      " (4, '[]', '$'), (5, '7', '$');";
  expect_same_rows_as_sqlite(
      setup, {
                 "SELECT t.id, j.key, j.value, j.type FROM t, json_each(t.doc) AS j",
                 "SELECT t.id, j.fullkey, j.atom FROM t JOIN json_tree(t.doc, t.root) j",
                 "SELECT t.id, j.value FROM t JOIN json_each(t.doc) j ON j.type = 'integer' WHERE t.id < 5",
                 "SELECT t.id, j.key, j.value FROM t LEFT JOIN json_each(t.doc) j",
                 "SELECT t.id, j.value FROM t LEFT JOIN json_each(t.doc) j ON j.value > 1",
                 "SELECT t.id, (SELECT count(*) FROM json_each(doc)) FROM t",
                 "SELECT t.id FROM t WHERE EXISTS (SELECT 1 FROM json_tree(t.doc) WHERE atom = 9 OR atom = 2)",
                 "SELECT t.id, value FROM t, json_each(t.doc) WHERE value IN (2, 3) ORDER BY value DESC, t.id",
                 "SELECT t.id, u.id FROM t, t AS u, json_each(u.doc) j WHERE j.value = t.id",
             });
}

TEST(VirtualTableRead, JsonArgumentErrors) {
  SchemaDb db("CREATE TABLE t(a);");
  ASSERT_TRUE(db.conn);
  EXPECT_EQ(quoted_rows(db.conn, "SELECT * FROM json_each('[1]', '$', 3)"),
            "error: Too many arguments for json_each: expected at most 2, got 3");
  EXPECT_EQ(quoted_rows(db.conn, "SELECT * FROM t(1)"), "error: 't' is not a function");
  EXPECT_EQ(quoted_rows(db.conn, "SELECT * FROM nosuch(1)"), "error: no such table: nosuch");
  EXPECT_NE(quoted_rows(db.conn, "SELECT * FROM json_each('[1,')").find("error: "), std::string::npos);
  EXPECT_EQ(quoted_rows(db.conn, "SELECT * FROM json_each('[1]', 5)"), "error: root path should be text");
}

const char* const kSchema =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT NOT NULL DEFAULT 'x', c REAL UNIQUE);"
    "CREATE INDEX tb ON t(b, c DESC);"
    "CREATE TABLE c(x, y REFERENCES t(a) ON DELETE CASCADE);"
    "CREATE TABLE 'q\"t'(\"col\"\"1\", z);";

TEST(VirtualTableRead, PragmaFunctionsEqualSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  expect_same_rows_as_sqlite(
      kSchema, {
                   "SELECT * FROM pragma_table_info('t')",
                   "SELECT name FROM pragma_table_info('t') WHERE pk = 0",
                   "SELECT *, arg FROM pragma_table_xinfo('c')",
                   "SELECT * FROM pragma_index_list('t')",
                   "SELECT * FROM pragma_index_info('tb')",
                   "SELECT * FROM pragma_index_xinfo('tb')",
                   "SELECT * FROM pragma_foreign_key_list('c')",
                   "SELECT name FROM pragma_database_list",
                   "SELECT * FROM pragma_table_info('q\"t')",
                   "SELECT * FROM pragma_table_info('nosuch')",
                   "SELECT m.name, p.name FROM sqlite_schema m JOIN pragma_table_info(m.name) p"
                   " WHERE m.type = 'table'",
                   "SELECT m.name, count(*) FROM sqlite_schema m, pragma_index_list(m.name) GROUP BY m.name",
                   "SELECT name FROM pragma_table_info WHERE arg = 't'",
                   "SELECT cid FROM pragma_table_info(NULL)",
               });
}

// The argument is one quoted identifier of the nested statement, whatever
// it holds; only text counts as an argument; the schema is refused.
TEST(VirtualTableRead, PragmaArgumentsAndRefusals) {
  SchemaDb db(kSchema);
  ASSERT_TRUE(db.conn);
  EXPECT_EQ(quoted_rows(db.conn, "SELECT count(*) FROM pragma_table_info('t\"; DROP TABLE t; --')"), "0");
  EXPECT_EQ(quoted_rows(db.conn, "SELECT count(*) FROM pragma_table_info('t') WHERE arg = 't'"), "3");
  EXPECT_EQ(quoted_rows(db.conn, "SELECT count(*) FROM pragma_table_info(5)"),
            quoted_rows(db.conn, "SELECT count(*) FROM (SELECT * FROM pragma_table_info)"));
  EXPECT_EQ(quoted_rows(db.conn, "SELECT * FROM pragma_table_info('t', 'main')"),
            "error: Schema argument is not supported yet (got schema: 'main')");
  EXPECT_EQ(quoted_rows(db.conn, "SELECT * FROM pragma_table_info('t', 'main', 1)"),
            "error: Too many arguments for pragma_table_info: expected at most 2, got 3");
  EXPECT_EQ(quoted_rows(db.conn, "SELECT * FROM pragma_database_list(1)"),
            "error: Too many arguments for pragma_database_list: expected at most 0, got 1");
  EXPECT_EQ(quoted_rows(db.conn, "SELECT name FROM sqlite_schema WHERE name = 't'"), "'t'");
}

}  // namespace
}  // namespace quarn_test
